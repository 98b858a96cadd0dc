"""Builders for the SOAPTurbo tests and benchmark."""

import numpy as np

import _tovarin as tv
from batches import make_batch

PER_SPECIES = {
    "atom_sigma_r": 0.4,
    "atom_sigma_r_scaling": 0.05,
    "atom_sigma_t": 0.45,
    "atom_sigma_t_scaling": 0.03,
    "amplitude_scaling": 1.0,
    "central_weight": 1.0,
}


def options(species=(1, 8), alpha_max=None, l_max=3, rcut_hard=3.5, rcut_soft=3.0, nf=4.0,
            **fields):
    """A valid record: every per-species list filled with one value per species."""
    o = tv.SoapTurboOptions()
    o.species = list(species)
    o.alpha_max = list(alpha_max) if alpha_max is not None else [3] * len(species)
    for name, value in PER_SPECIES.items():
        setattr(o, name, [value] * len(species))
    o.l_max, o.rcut_hard, o.rcut_soft, o.nf = l_max, rcut_hard, rcut_soft, nf
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def compute(o, structures, control=None):
    return tv.SoapTurboCalculator(o).compute(*make_batch(structures), control=control)


def water(centre=(3.0, 3.0, 3.0), box=6.0):
    c = np.asarray(centre, dtype=float)
    positions = [c, c + [0.757, 0.586, 0.0], c + [-0.757, 0.586, 0.0]]
    return np.array([8, 1, 1], dtype=np.int32), np.array(positions), np.eye(3) * box


# --- independent reference ---------------------------------------------------
# Quadrature, NumPy's symmetric eigensolver, Legendre series and power series
# instead of the library's recurrences. Basis 0 and neighbours whose Gaussian
# ends more than four widths before rcut_soft (no buffer term) only.

import math

FOUR_PI = 4.0 * math.pi
_NODES, _WEIGHTS = np.polynomial.legendre.leggauss(200)


def _overlap_inverse_sqrt(n):
    s = np.array([[1.0 if i == j else math.sqrt((2 * i + 7) * (2 * j + 7)) / (i + j + 7)
                   for j in range(n)] for i in range(n)])
    w, v = np.linalg.eigh(s)
    return (v / np.sqrt(w)) @ v.T


def reference_radial(o, s, r, centre):
    rc, n = o.rcut_hard, o.alpha_max[s]
    x = r / rc
    sigma = x * o.atom_sigma_r_scaling[s] + o.atom_sigma_r[s] / rc
    xs = o.rcut_soft / rc
    assert xs - x >= 4 * sigma, "the reference has no buffer term"
    amp = 1.0 / sigma
    if o.amplitude_scaling[s] != 0.0:
        amp *= (1 + 2 * x ** 3 - 3 * x ** 2) ** o.amplitude_scaling[s]
    if centre:
        amp *= o.central_weight[s]
    nodes, weights = _NODES, _WEIGHTS
    y = 0.5 * xs * (nodes + 1.0)
    gauss = np.exp(-(y - x) ** 2 / (2 * sigma * sigma))
    c = np.array([0.5 * xs * np.sum(weights * (1 - y) ** (k + 3) * gauss) / math.sqrt(1.0 / (2 * k + 7))
                  for k in range(n)])
    return _overlap_inverse_sqrt(n) @ (c * amp) * math.sqrt(rc)


def _scaled_bessel(l, y):
    term = y ** l / math.prod(range(1, 2 * l + 2, 2))
    total = 0.0
    for k in range(200):
        total += term
        term *= y * y / (2.0 * (k + 1) * (2 * l + 2 * k + 3))
    return math.exp(-y) * total


def _legendre(l, m, x):
    derivative = np.polynomial.legendre.Legendre.basis(l).deriv(m)(x) if m <= l else 0.0
    return (-1) ** m * (1 - x * x) ** (m / 2) * derivative


def reference_angular(o, s, r, vector):
    lm = [(l, m) for l in range(o.l_max + 1) for m in range(l + 1)]
    if r == 0.0:
        ct, phi = 1.0, 0.0
    else:
        ct, phi = vector[2] / r, math.atan2(vector[1], vector[0])
    st = r * o.atom_sigma_t_scaling[s] + o.atom_sigma_t[s]
    ratio = o.rcut_hard ** 2 / st ** 2
    out = []
    for l, m in lm:
        norm = math.sqrt((2 * l + 1) / FOUR_PI * math.factorial(l - m) / math.factorial(l + m))
        out.append(_legendre(l, m, ct) * norm * ratio * _scaled_bessel(l, (r / st) ** 2)
                   * complex(math.cos(m * phi), -math.sin(m * phi)))
    return np.array(out)


def reference_rows(o, numbers, positions):
    """Uncompressed, normalised rows of atoms in a box far larger than rcut_hard."""
    index = {z: k for k, z in enumerate(o.species)}
    first = np.concatenate([[0], np.cumsum(o.alpha_max)])
    n, L = first[-1], o.l_max + 1
    rows = []
    for t, zt in enumerate(numbers):
        s = index[zt]
        c = np.zeros((n, L * (L + 1) // 2), dtype=complex)
        c[first[s]:first[s + 1]] += FOUR_PI * np.outer(reference_radial(o, s, 0.0, True),
                                                        reference_angular(o, s, 0.0, (0, 0, 0)))
        for u_atom, zu in enumerate(numbers):
            d = np.asarray(positions[u_atom], float) - np.asarray(positions[t], float)
            r = float(np.linalg.norm(d))
            if u_atom == t or r >= o.rcut_hard:
                continue
            u = index[zu]
            c[first[u]:first[u + 1]] += FOUR_PI * np.outer(reference_radial(o, u, r, False),
                                                            reference_angular(o, u, r, d))
        row = []
        for i in range(n):
            for j in range(i, n):
                for l in range(L):
                    p = slice(l * (l + 1) // 2, l * (l + 1) // 2 + l + 1)
                    w = np.array([1.0] + [2.0] * l) * (math.sqrt(2.0) if i != j else 1.0)
                    row.append(np.sum((c[i, p] * np.conj(c[j, p])).real * w))
        row = np.array(row)
        rows.append(row / np.linalg.norm(row))
    return np.array(rows)
