"""Calls and independent reference formulas for the PyXtal descriptor tests."""

import math

import numpy as np

import _tovarin as tv
from batches import make_batch

BOX = np.eye(3) * 20.0


def pyxtal(structures, **kwargs):
    return tv.compute_pyxtal(*make_batch(structures), **kwargs)


def triples(jmax, diagonal=3, diagonal_mode=False):
    out = []
    for j1 in range(jmax + 1):
        if diagonal_mode and diagonal == 2:
            out.append((j1, j1, j1))
            continue
        for j2 in range(j1 + 1):
            for j in range(j1 - j2, min(j1 + j2, jmax) + 1, 2):
                if not diagonal_mode or diagonal == 3:
                    keep = j >= j1
                elif diagonal == 1:
                    keep = j2 == j1
                else:
                    keep = True
                if keep:
                    out.append((j1, j2, j))
    return out


# --- SO(3) reference: numpy eigensolver, series and closed forms ---------------

def _bessel_i(l, x):
    """Modified spherical Bessel i_l(x) = sqrt(pi)/2 sum_k (x/2)^(l+2k) / (k! Gamma(l+k+3/2))."""
    if x < 8.0:
        return sum(math.sqrt(math.pi) / 2 * (x / 2) ** (l + 2 * k)
                   / (math.factorial(k) * math.gamma(l + k + 1.5)) for k in range(60))
    if l == 0:
        return math.sinh(x) / x
    if l == 1:
        return (x * math.cosh(x) - math.sinh(x)) / x ** 2
    if l == 2:
        return ((x * x + 3) * math.sinh(x) - 3 * x * math.cosh(x)) / x ** 3
    raise ValueError(l)


def _harmonics(v):
    """Y(l, m) for l <= 2 with the Condon-Shortley phase, as {(l, m): complex}."""
    r = np.linalg.norm(v)
    ct, st = v[2] / r, math.hypot(v[0], v[1]) / r
    e = complex(v[0], v[1]) / math.hypot(v[0], v[1])
    pi = math.pi
    y = {(0, 0): 0.5 / math.sqrt(pi),
         (1, 0): math.sqrt(3 / (4 * pi)) * ct, (1, 1): -math.sqrt(3 / (8 * pi)) * st * e,
         (2, 0): math.sqrt(5 / (16 * pi)) * (3 * ct * ct - 1),
         (2, 1): -math.sqrt(15 / (8 * pi)) * st * ct * e,
         (2, 2): math.sqrt(15 / (32 * pi)) * st * st * e * e}
    for l in (1, 2):
        for m in range(1, l + 1):
            y[(l, -m)] = (-1) ** m * y[(l, m)].conjugate()
    return y


def so3_reference(centre_number, neighbours, n_max, l_max, cutoff, alpha, weight_on=False):
    """Power spectrum of one centre from (vector, atomic number) neighbours, l_max <= 2."""
    n = n_max
    idx = np.arange(1, n + 1, dtype=float)
    f = (2 * idx + 5) * (2 * idx + 6) * (2 * idx + 7)
    s = np.sqrt(np.outer(f, f)) / ((idx[:, None] + idx[None, :] + 5)
                                   * (idx[:, None] + idx[None, :] + 6)
                                   * (idx[:, None] + idx[None, :] + 7))
    lam, vec = np.linalg.eigh(s)
    w = vec @ np.diag(lam ** -0.5) @ vec.T
    grid = 10 * n_max + 10 * l_max + 10
    x = np.cos((2 * np.arange(1, grid + 1) - 1) * np.pi / (2 * grid))
    r_k = (x + 1) * cutoff / 2
    weight = np.exp(-alpha * r_k ** 2) * r_k ** 2 * np.sqrt(1 - x ** 2) * np.pi / grid * cutoff / 2
    norms = 2 * cutoff ** (2 * idx + 7) / ((2 * idx + 5) * (2 * idx + 6) * (2 * idx + 7))
    phi = (cutoff - r_k[None, :]) ** (idx[:, None] + 2) / np.sqrt(norms)[:, None]
    g = (w @ phi) * weight[None, :]
    c = np.zeros((n, l_max + 1, 2 * l_max + 1), dtype=complex)
    for v, number in neighbours:
        r = float(np.linalg.norm(v))
        y = _harmonics(np.asarray(v, dtype=float))
        sign = -1.0 if weight_on and number != centre_number else 1.0
        amp = math.exp(-alpha * r * r) * number * sign * 4 * math.pi * (math.cos(math.pi * r / cutoff) + 1) / 2
        for l in range(l_max + 1):
            bessel = np.array([_bessel_i(l, 2 * alpha * r * rk) for rk in r_k])
            scale = math.sqrt(2 * math.sqrt(2) * math.pi / math.sqrt(2 * l + 1))
            for b in range(n):
                u = float(bessel @ g[b]) * amp * scale
                for m in range(-l, l + 1):
                    c[b, l, m + l_max] += u * y[(l, m)]
    return np.array([np.sum((c[a, l] * c[b, l].conjugate()).real)
                     for a in range(n) for b in range(a + 1) for l in range(l_max + 1)])
