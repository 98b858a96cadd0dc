"""Calls and independent reference formulas for the PyXtal descriptor tests."""

import math

import numpy as np

import _tovarin as tv
from batches import make_batch
from overlap_oracle import inverse_sqrt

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


# --- SO(3) exact rows of one neighbour, in mpmath -------------------------------

def _mp():
    import mpmath
    return mpmath.mp.clone() if hasattr(mpmath.mp, "clone") else mpmath.mp


def bessel_i_exact(mp, x, L):
    """i_0(x) .. i_L(x): i_L and i_(L-1) from 0F1, the rest by the downward recurrence
    i_(l-1) = i_(l+1) + (2l + 1) / x i_l, which is stable for i_l."""
    x = mp.mpf(x)

    def top(l):
        return x ** l / mp.fac2(2 * l + 1) * mp.hyp0f1(l + mp.mpf(3) / 2, x * x / 4)

    out = [mp.mpf(0)] * (L + 1)
    out[L] = top(L)
    if L >= 1:
        out[L - 1] = top(L - 1)
    for l in range(L - 1, 0, -1):
        out[l - 1] = out[l + 1] + (2 * l + 1) / x * out[l]
    return out


def _so3_basis_exact(mp, n_max, cutoff):
    """r -> [basis function b at r for b < n_max], with W = S^(-1/2) in mpmath."""
    rc = mp.mpf(cutoff)
    S = mp.matrix(n_max, n_max)
    for i in range(1, n_max + 1):
        for j in range(1, n_max + 1):
            S[i - 1, j - 1] = (mp.sqrt(mp.mpf((2 * i + 5) * (2 * i + 6) * (2 * i + 7)
                                              * (2 * j + 5) * (2 * j + 6) * (2 * j + 7)))
                               / ((i + j + 5) * (i + j + 6) * (i + j + 7)))
    W = inverse_sqrt(S)[0]
    norms = [mp.sqrt(2 * rc ** (2 * m + 7) / ((2 * m + 5) * (2 * m + 6) * (2 * m + 7)))
             for m in range(1, n_max + 1)]

    def basis(r):
        phi = [(rc - r) ** (m + 2) / norms[m - 1] for m in range(1, n_max + 1)]
        return [mp.fsum(W[b, m] * phi[m] for m in range(n_max)) for b in range(n_max)]
    return basis


def so3_pair_row_exact(distance, n_max, l_max, cutoff, alpha, number=1, rule="integral",
                       dps=30):
    """Row of an atom whose only neighbour (atomic number `number`) lies at
    `distance`: p(n, n', l) = A^2 s_l^2 (2l + 1) / 4 pi t(n, l) t(n', l) by the
    addition theorem, t(n, l) = integral of basis_n(r) r^2 exp(-alpha r^2)
    i_l(2 alpha distance r) over [0, cutoff]. rule "integral": that integral by
    Gauss-Legendre in mpmath; rule "chebyshev": the same integrand on the
    N-point Gauss-Chebyshev rule with N = 10 (n_max + l_max + 1)."""
    import mpmath
    mp = mpmath.mp
    with mpmath.workdps(dps):
        rc, a, d = mp.mpf(cutoff), mp.mpf(alpha), mp.mpf(distance)
        basis = _so3_basis_exact(mp, n_max, cutoff)

        def integrand_values(r):
            w = r * r * mp.exp(-a * r * r)
            return [b * w for b in basis(r)], bessel_i_exact(mp, 2 * a * d * r, l_max)

        t = [[mp.mpf(0)] * (l_max + 1) for _ in range(n_max)]
        if rule == "chebyshev":
            size = 10 * (n_max + l_max + 1)
            points = []
            for k in range(size):
                theta = (2 * k + 1) * mp.pi / (2 * size)
                points.append(((mp.cos(theta) + 1) * rc / 2, mp.sin(theta) * mp.pi / size * rc / 2))
        else:
            # Gauss-Legendre on pieces split at the Gaussian's centre and a few widths round it.
            width = 1 / mp.sqrt(2 * a)
            cuts = sorted({mp.mpf(0), rc} | {c for c in (d - 6 * width, d - 2 * width, d,
                                                          d + 2 * width, d + 6 * width)
                                              if 0 < c < rc})
            nodes, weights = mpmath.calculus.quadrature.GaussLegendre(mp), None
            degree = 7
            rule_nodes = nodes.calc_nodes(degree, mp.prec)  # 3 * 2^(degree-1) points on [-1, 1]
            points = []
            for lo, hi in zip(cuts[:-1], cuts[1:]):
                half, mid = (hi - lo) / 2, (hi + lo) / 2
                points += [(mid + half * x, half * w) for x, w in rule_nodes]
        for r, w in points:
            g, i = integrand_values(r)
            for b in range(n_max):
                for l in range(l_max + 1):
                    t[b][l] += w * g[b] * i[l]
        amp = mp.exp(-a * d * d) * number * 4 * mp.pi * (mp.cos(mp.pi * d / rc) + 1) / 2
        row = []
        for b in range(n_max):
            for b2 in range(b + 1):
                for l in range(l_max + 1):
                    scale = 2 * mp.sqrt(2) * mp.pi / mp.sqrt(2 * l + 1)
                    row.append(amp * amp * scale * (2 * l + 1) / (4 * mp.pi) * t[b][l] * t[b2][l])
        return np.array([float(v) for v in row])


def relative_error(rows, exact):
    return float(np.max(np.abs(np.asarray(rows) - exact)) / np.max(np.abs(exact)))
