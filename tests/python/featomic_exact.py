"""Exact Featomic rows from mpmath: the orthonormal GTO basis from the closed-form
overlap, the radial integrals f q^l exp(-a r^2) Gamma(c)/Gamma(l + 3/2) A^-c
M(c; l + 3/2; z) with mpmath's hyp1f1, and the real harmonics of the exact
direction from mpmath's spherharm. Small bases only (tens of digits, cached).
"""

import functools
import math

import mpmath as mp
import numpy as np

from overlap_oracle import inverse_sqrt

DIGITS = 40


@functools.lru_cache(maxsize=None)
def basis(n_count, radius):
    """transform[j][k] = (S^-1/2)_jk norm_j and the exponents b_n, as mpf."""
    with mp.workdps(DIGITS):
        radius = mp.mpf(radius)
        sigma = [max(1, mp.sqrt(n)) * radius / n_count for n in range(n_count)]
        norm = [mp.sqrt(2 / (s ** (2 * n + 3) * mp.gamma(n + 1.5))) for n, s in enumerate(sigma)]
        overlap = mp.matrix(n_count, n_count)
        for j in range(n_count):
            for k in range(n_count):
                t = mp.mpf(j + k + 3) / 2
                overlap[j, k] = (norm[j] * norm[k] * mp.gamma(t) / 2
                                 * (1 / (2 * sigma[j] ** 2) + 1 / (2 * sigma[k] ** 2)) ** -t)
        inv_sqrt = inverse_sqrt(overlap)[0]
        transform = [[inv_sqrt[j, k] * norm[j] for k in range(n_count)] for j in range(n_count)]
        return transform, [1 / (2 * s * s) for s in sigma]


@functools.lru_cache(maxsize=None)
def radial(n_count, radius, l, r, width):
    """The orthonormalised radial integrals of channel l at distance r, as floats."""
    transform, exponents = basis(n_count, radius)
    # exp(-a r^2) and M(z) are each about e^(a r^2): its digits come on top.
    with mp.workdps(DIGITS + max(0, int(math.log10(max(r * r / (2 * width * width), 1.0))))):
        r, d = mp.mpf(r), mp.mpf(width)
        a = 1 / (2 * d * d)
        q = a * r
        raw = []
        for n, b in enumerate(exponents):
            A = a + b
            c = mp.mpf(n + l + 3) / 2
            beta = l + mp.mpf(3) / 2
            raw.append((mp.pi / d ** 2) ** 0.75 * q ** l * mp.exp(-a * r * r) * mp.gamma(c)
                       / mp.gamma(beta) * A ** -c * mp.hyp1f1(c, beta, q * q / A))
        return np.array([float(mp.fsum(transform[k][j] * raw[k] for k in range(n_count)))
                         for j in range(n_count)])


def harmonics(l, v):
    """Y_lm, m = -l .. l, of the direction of v (Y_1,-1, Y_10, Y_11 ~ y, z, x)."""
    with mp.workdps(DIGITS):
        x, y, z = (mp.mpf(float(c)) for c in v)
        theta = mp.acos(z / mp.sqrt(x * x + y * y + z * z))
        phi = mp.atan2(y, x)
        out = []
        for m in range(-l, l + 1):
            s = mp.spherharm(l, abs(m), theta, phi)
            if m == 0:
                out.append(float(mp.re(s)))
            else:
                out.append(float(mp.sqrt(2) * (-1) ** m * (mp.re(s) if m > 0 else mp.im(s))))
        return np.array(out)


def cutoff_switch(r, cutoff):
    w = min(cutoff, 0.5)
    if r >= cutoff:
        return 0.0
    if r <= cutoff - w:
        return 1.0
    return (math.cos(((r - cutoff) + w) * math.pi / w) + 1.0) * 0.5


def pair_row(v, n_count, max_angular, cutoff, width):
    """The by-pair row of one neighbour at vector v: fc Y_lm R_n at (l^2 + l + m) N + n."""
    r = math.hypot(*(float(c) for c in v))
    fc = cutoff_switch(r, cutoff)
    out = np.zeros(((max_angular + 1) ** 2, n_count))
    for l in range(max_angular + 1):
        y = harmonics(l, v if r > 0 else (0.0, 0.0, 1.0))
        out[l * l:(l + 1) ** 2] = fc * np.outer(y, radial(n_count, cutoff, l, r, width))
    return out.ravel()


def error(got, exact):
    """max |got - exact| over the largest |exact| entry."""
    return float(np.max(np.abs(np.asarray(got) - exact)) / np.max(np.abs(exact)))
