"""Builders and an independent NumPy reference for the SOAP tests."""

import math

import numpy as np

import _tovarin as tv
from batches import periodic_neighbours

FOUR_PI = 12.566370614359172


def gto_alphas(n_max, l_max, r_cut):
    """Exponents 1 / (2 r_k^2) for radii spread over (0, r_cut]."""
    radii = [r_cut * (k + 1) / n_max for k in range(n_max)]
    return [1.0 / (2.0 * r * r) for _ in range(l_max + 1) for r in radii]


def gto_betas(n_max, l_max):
    """A fixed, well-conditioned, non-symmetric mixing matrix per l."""
    out = []
    for l in range(l_max + 1):
        m = np.eye(n_max) + 0.1 * np.tri(n_max, n_max, -1) * (1.0 + 0.05 * l)
        out.extend(m.ravel().tolist())
    return out


def poly_basis(n_max, r_cut, n_grid=24):
    """Midpoint grid, its weights and n_max polynomial functions on it."""
    h = r_cut / n_grid
    grid = [(g + 0.5) * h for g in range(n_grid)]
    values = []
    for k in range(n_max):
        values.extend((r ** k) * (r_cut - r) ** 2 / r_cut ** (k + 2) for r in grid)
    return grid, [h] * n_grid, values


def options(species=(1, 8), n_max=3, l_max=3, r_cut=3.0, sigma=0.5, basis="gto", **fields):
    o = tv.SoapOptions()
    o.species = list(species)
    o.species_weights = [1.0] * len(species)
    o.n_max, o.l_max, o.r_cut, o.sigma = n_max, l_max, r_cut, sigma
    if basis == "gto":
        o.radial_basis = 0
        o.alphas = gto_alphas(n_max, l_max, r_cut)
        o.betas = gto_betas(n_max, l_max)
    else:
        o.radial_basis = 1
        o.radial_grid, o.radial_weights, o.radial_values = poly_basis(n_max, r_cut)
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def crystal(seed=0, a=3.6, species=(1, 8), jitter=0.25):
    """Rock-salt-like cubic cell of 8 atoms, positions jittered, inside the cell."""
    rng = np.random.default_rng(seed)
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    frac = np.vstack([base, base + 0.5]) % 1.0
    frac = (frac + jitter / a * rng.standard_normal(frac.shape)) % 1.0
    cell = np.eye(3) * a + 0.1 * rng.standard_normal((3, 3))
    numbers = np.array([species[0]] * 4 + [species[-1]] * 4, dtype=np.int32)
    return numbers, frac @ cell, cell


def batch(*structures):
    numbers = np.concatenate([s[0] for s in structures]).astype(np.int32)
    positions = np.concatenate([np.reshape(s[1], (-1, 3)) for s in structures])
    cells = np.array([s[2] for s in structures], dtype=float).reshape(-1, 3, 3)
    pbc = np.ones((len(structures), 3), dtype=np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


def wrap(positions, cell):
    frac = np.linalg.solve(cell.T, positions.T).T % 1.0
    return frac @ cell


# --- independent reference -------------------------------------------------

def _legendre_lm(l, m, x):
    """P_l^m(x) with the Condon-Shortley phase, from the explicit sum of P_l."""
    total = 0.0
    for k in range(l // 2 + 1):
        p = l - 2 * k
        if p < m:
            continue
        coef = (-1) ** k * math.comb(l, k) * math.comb(2 * l - 2 * k, l) / 2.0 ** l
        total += coef * math.factorial(p) / math.factorial(p - m) * x ** (p - m)
    return (-1) ** m * (1.0 - x * x) ** (m / 2.0) * total


def real_ylm(l, m, v):
    """Orthonormal real spherical harmonic of the direction of v (m < 0: cosine type)."""
    r = np.linalg.norm(v)
    if r == 0.0:
        return 1.0 / math.sqrt(FOUR_PI) if l == 0 else 0.0
    x = v[2] / r
    phi = math.atan2(v[1], v[0])
    am = abs(m)
    norm = math.sqrt((2 * l + 1) / FOUR_PI * math.factorial(l - am) / math.factorial(l + am))
    p = _legendre_lm(l, am, x)
    if m == 0:
        return norm * p
    trig = math.cos(am * phi) if m < 0 else math.sin(am * phi)
    return math.sqrt(2.0) * norm * p * trig


def neighbours(numbers, positions, cell, centre, cutoff):
    """Every image within the cutoff (inclusive), the centre itself included."""
    return [(j, v, j == centre and not any(shift))
            for j, shift, v, _ in periodic_neighbours(positions, cell, centre, cutoff,
                                                      atom_major=True)]


def _i_l(l, x):
    """Modified spherical Bessel i_l(x) (x an array) from its series of positive terms."""
    term = x ** l / math.prod(range(1, 2 * l + 2, 2))
    total = np.zeros_like(x)
    k = 0
    while k < 3 or np.any(term > 1e-17 * total):
        total = total + term
        k += 1
        term = term * (x * x / 2.0) / (k * (2 * l + 2 * k + 1))
    return total


def _weight(o, r):
    b, c, d, m = r / o.weighting_r0, o.weighting_c, o.weighting_d, o.weighting_m
    if o.weighting_function == 1:
        return 0.0 if r > o.weighting_r0 else max(2 * b ** 3 + 1 - 3 * b * b, 0.0) ** m * c
    if o.weighting_function == 2:
        return c / (b ** m + d)
    return c / (math.exp(-b) + d)


def reference_coefficients(o, numbers, positions, cell, centre):
    """Coefficients [species][n][slot] of one centre, compression 0 layout."""
    n, L, S = o.n_max, o.l_max + 1, len(o.species)
    c = 1.0 / (2.0 * o.sigma ** 2)
    cutoff = math.sqrt(-2.0 * math.log(0.001)) * o.sigma + o.r_cut
    coef = np.zeros((S, n, L * L))
    index = {z: s for s, z in enumerate(o.species)}
    for j, v, is_self in neighbours(numbers, positions, cell, centre, cutoff):
        s = index[int(numbers[j])]
        r = float(np.linalg.norm(v))
        if is_self and o.weighting_has_w0:
            w = o.weighting_w0
        else:
            w = _weight(o, r) if o.weighting_has_function else 1.0
        w *= o.species_weights[s]
        for l in range(L):
            if o.radial_basis == 0:
                alphas = np.array(o.alphas[l * n:(l + 1) * n])
                radial = (alphas + c) ** (-l - 1.5) * c ** l * np.exp(-alphas * c / (alphas + c) * r * r)
                betas = np.array(o.betas[l * n * n:(l + 1) * n * n]).reshape(n, n)
                projected = betas @ radial * math.pi ** 1.5 * r ** l * w
            else:
                grid = np.array(o.radial_grid)
                if r < 1e-12:
                    row = np.exp(-c * grid ** 2) if l == 0 else np.zeros_like(grid)
                else:
                    row = np.exp(-c * (r * r + grid ** 2)) * _i_l(l, 2 * c * r * grid)
                values = np.array(o.radial_values).reshape(n, len(grid))
                quad = values * (grid ** 2 * np.array(o.radial_weights))
                projected = quad @ row * FOUR_PI * w
            for m in range(-l, l + 1):
                coef[s, :, l * l + l + m] += projected * real_ylm(l, m, v)
    return coef


def reference_spectrum(o, coef):
    """Compression 0 power spectrum of coefficients [species][n][slot]."""
    n, L, S = o.n_max, o.l_max + 1, len(o.species)
    row = []
    for a in range(S):
        for b in range(a, S):
            for l in range(L):
                pref = math.pi * math.sqrt(8.0 / (2 * l + 1))
                sl = slice(l * l, l * l + 2 * l + 1)
                for k in range(n):
                    for kp in range(k if a == b else 0, n):
                        row.append(float(coef[a, k, sl] @ coef[b, kp, sl]) * pref)
    return np.array(row)


def gauss_legendre_basis(n_max, r_cut, n_grid=40):
    """Gauss-Legendre nodes on [0, r_cut], their weights and n_max smooth functions."""
    x, w = np.polynomial.legendre.leggauss(n_grid)
    grid = (x + 1.0) * (r_cut / 2.0)
    values = [(r / r_cut) ** k * (1.0 - r / r_cut) ** 2 for k in range(n_max) for r in grid]
    return grid.tolist(), (w * (r_cut / 2.0)).tolist(), values


def exact_z_dimer_rows(o, d):
    """Per-atom compression 0 rows of two atoms (species o.species[0], then
    o.species[-1]) at distance d along z in a cell too large for any image,
    with the polynomial basis, the exact radial rows exp(-a (r^2 + r_g^2))
    i_l(2 a r r_g) evaluated by mpmath. Along z only m = 0 harmonics are non-zero."""
    import mpmath

    n, L = o.n_max, o.l_max + 1
    grid = [mpmath.mpf(g) for g in o.radial_grid]
    with mpmath.workdps(40):
        a = 1 / (2 * mpmath.mpf(o.sigma) ** 2)
        r = mpmath.mpf(d)

        def radial(l, rr):
            out = []
            for g in grid:
                x = 2 * a * rr * g
                if x == 0:
                    bessel = mpmath.mpf(1) if l == 0 else mpmath.mpf(0)
                else:
                    bessel = mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besseli(l + 0.5, x)
                out.append(mpmath.exp(-a * (rr * rr + g * g)) * bessel)
            return out

        quad = [[mpmath.mpf(o.radial_values[k * len(grid) + q]) * grid[q] ** 2 * mpmath.mpf(o.radial_weights[q])
                 for q in range(len(grid))] for k in range(n)]
        own = [sum(qk * v for qk, v in zip(quad[k], radial(0, mpmath.mpf(0)))) for k in range(n)]
        other = [[sum(qk * v for qk, v in zip(quad[k], row)) for k in range(n)]
                 for row in (radial(l, r) for l in range(L))]
        rows = []
        for atom in (0, 1):
            coef = np.zeros((len(o.species), n, L * L))
            index = {z: s for s, z in enumerate(o.species)}
            species = (o.species[0], o.species[-1])
            me, them = index[species[atom]], index[species[1 - atom]]
            sign = 1 if atom == 0 else -1  # the other atom lies along +z, or along -z
            for k in range(n):
                coef[me, k, 0] += float(4 * mpmath.pi * own[k] / mpmath.sqrt(4 * mpmath.pi) * o.species_weights[me])
                for l in range(L):
                    ylm = mpmath.sqrt((2 * l + 1) / (4 * mpmath.pi)) * sign ** l
                    coef[them, k, l * l + l] += float(4 * mpmath.pi * other[l][k] * ylm * o.species_weights[them])
            rows.append(reference_spectrum(o, coef))
    return np.array(rows)
