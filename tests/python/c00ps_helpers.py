"""Options builder and an independent NumPy/SciPy reference for the C00PS-MLFF tests."""

import functools
import math

import mpmath
import numpy as np
from scipy.optimize import brentq
from scipy.special import eval_legendre, spherical_jn

import _tovarin as tv
from batches import make_batch, periodic_neighbours


def c00ps_options(species=(1, 8), **fields):
    o = tv.C00PSMlffOptions()
    o.species = list(species)
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def compute(options, structures, control=None):
    return tv.C00PSMlffCalculator(options).compute(*make_batch(structures), control=control)


def bessel_zeros(l, n):
    """The first n zeros of j_l: sign changes on a fine grid above x = l, refined by brentq."""
    zeros, x, step = [], max(float(l), 1e-3), 0.05
    f = lambda t: spherical_jn(l, t)
    while len(zeros) < n:
        if f(x) * f(x + step) < 0:
            zeros.append(brentq(f, x, x + step, xtol=1e-15, rtol=1e-15))
        x += step
    return zeros


class ReferenceBasis:
    """Zeros, counts and closed-form norms: the integral of j_l(z r / rc)^2 r^2
    over [0, rc] at a zero z of j_l is rc^3 j_(l+1)(z)^2 / 2."""

    def __init__(self, o):
        self.zeros = [bessel_zeros(l, o.n_radial) for l in range(o.l_max + 1)]
        largest = min(z[-1] for z in self.zeros)
        self.counts = [max(1, sum(1 for v in z if v <= largest)) for z in self.zeros]
        self.norms = [[math.sqrt(o.r_cut ** 3 / 2) * abs(spherical_jn(l + 1, z[k]))
                       for k in range(self.counts[l])] for l, z in enumerate(self.zeros)]


def _mp_j(l, x):
    return mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besselj(l + mpmath.mpf(1) / 2, x)


@functools.lru_cache(maxsize=None)
def exact_zero(l, k):
    """The k-th zero (from 1) of j_l at 30 digits: mpmath's for small k, else
    McMahon's start (k + l/2) pi - l (l + 1) / (2 (k + l/2) pi) refined."""
    with mpmath.workdps(30):
        if k < 10:
            return +mpmath.besseljzero(l + mpmath.mpf(1) / 2, k)
        b = (k + mpmath.mpf(l) / 2) * mpmath.pi
        return mpmath.findroot(lambda x: _mp_j(l, x), b - l * (l + 1) / (2 * b))


def exact_radial(o, l, k, r):
    """fc(r) j_l(z r / rc) / norm at the k-th zero z of j_l (k from 1), with the
    closed-form norm sqrt(rc^3 / 2) |j_(l+1)(z)|, at 30 digits."""
    with mpmath.workdps(30):
        z, rc = exact_zero(l, k), mpmath.mpf(o.r_cut)
        norm = mpmath.sqrt(rc ** 3 / 2) * abs(_mp_j(l + 1, z))
        return cutoff(o, r) * _mp_j(l, mpmath.mpf(r) * z / rc) / norm


def cutoff(o, r):
    rc = o.r_cut
    if r > rc:
        return 0.0
    if o.cutoff_function == 0:
        return (math.cos(r * math.pi / rc) + 1) / 2
    if o.cutoff_function == 1:
        y = 4 * r / rc - 3
        return 1.0 if y < -1 else (y ** 3 - 3 * y + 2) / 4 if y < 1 else 0.0
    ri = rc - 0.5 if rc > 0.5 else rc / 2
    fc = 1.0 if r <= ri else (2 * r * r + rc * rc - 3 * ri * ri) * (rc * rc - r * r) ** 2 / (
        rc * rc - ri * ri) ** 3
    return fc / ((r / 2) ** 7 + 1) if o.cutoff_function == 3 else fc


def neighbours(numbers, positions, cell, i, rc):
    """Vectors and numbers of every image within rc of atom i, itself excluded."""
    found = periodic_neighbours(positions, cell, i, rc, min_distance=1e-12)
    return (np.array([v for _, _, v, _ in found]).reshape(-1, 3),
            np.array([numbers[j] for j, _, _, _ in found], dtype=int))


def _normalise(v):
    s = float((v * v).sum())
    return v / math.sqrt(s) if s > 1e-20 else v


def reference_rows(o, structures):
    basis = ReferenceBasis(o)
    index = {z: s for s, z in enumerate(o.species)}
    S = len(o.species)
    degrees = o.l_max + 1 if o.include_angular else 1
    rows = []
    for numbers, positions, cell in structures:
        positions = np.asarray(positions, float)
        for i in range(len(numbers)):
            vec, nums = neighbours(numbers, positions, cell, i, o.r_cut)
            r = np.sqrt((vec ** 2).sum(axis=1))
            G = []
            for l in range(degrees):
                c = basis.counts[l]
                g = np.zeros((len(r), S * c))
                for p, (rp, z) in enumerate(zip(r, nums)):
                    fc = cutoff(o, rp)
                    for k in range(c):
                        g[p, index[z] * c + k] = fc * spherical_jn(l, rp * basis.zeros[l][k] / o.r_cut) / basis.norms[l][k]
                G.append(g)
            radial = G[0].sum(axis=0) / math.sqrt(4 * math.pi)
            if o.normalize_radial:
                radial = _normalise(radial)
            angular = []
            if o.include_angular:
                cos = np.clip(vec @ vec.T / np.outer(r, r), -1, 1) if len(r) else np.zeros((0, 0))
                for l in range(degrees):
                    P = eval_legendre(l, cos)
                    if o.exclude_self_interaction:
                        np.fill_diagonal(P, 0.0)
                    block = G[l].T @ P @ G[l] * (2 * l + 1) / (4 * math.pi) * math.sqrt(8 * math.pi ** 2 / (2 * l + 1))
                    angular.append(block[np.triu_indices(block.shape[0])])
            angular = np.concatenate(angular) if angular else np.zeros(0)
            if o.normalize_angular:
                angular = _normalise(angular)
            if not o.include_radial:
                radial = np.zeros(0)
            if o.super_vector:
                row = _normalise(np.concatenate([radial * math.sqrt(o.radial_weight),
                                                 angular * math.sqrt(o.angular_weight)]))
            else:
                row = np.concatenate([radial, angular])
            rows.append(row if len(r) else np.zeros_like(row))
    return np.array(rows)
