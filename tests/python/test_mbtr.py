import math

import numpy as np
import pytest

import _tovarin as tv
from batches import image_neighbours, make_batch, random_structure, rotation
from mbtr_helpers import (DEFAULTS, compute, exact_angle_rows, exact_gaussian, reference,
                          worst_error)
from thread_helpers import outputs_per_thread_count

BOX = np.eye(3) * 20.0
WATER = ([8, 1, 1], [[5.0, 5.0, 5.0], [5.76, 5.59, 5.0], [4.24, 5.59, 5.0]], BOX)
ANGLES = dict(grid_min=-10.0, grid_max=190.0, grid_sigma=2.0, grid_n=60)
COSINES = dict(grid_min=-1.2, grid_max=1.2, grid_sigma=0.05, grid_n=40)


def bin_means(v, grid_min, grid_max, sigma, n):
    e = (grid_max - grid_min) / (n - 1)
    s = math.sqrt(2.0) * sigma
    lefts = grid_min - e / 2 + np.arange(n) * e
    return np.array([(math.erf((x + e - v) / s) - math.erf((x - v) / s)) / (2 * e) for x in lefts])


def small_structures(rng, count=2, atoms=5):
    return [random_structure(rng, atoms, cell=np.diag([4.2, 4.6, 5.0]) + rng.uniform(-0.4, 0.4, (3, 3)))
            for _ in range(count)]


# --- signature ------------------------------------------------------------

def test_signature_order_and_defaults():
    doc = tv.compute_mbtr.__doc__
    names = ["numbers", "positions", "cells", "pbc", "offsets", "species", "geometry", "weighting",
             "normalization", "grid_min", "grid_max", "grid_sigma", "grid_n", "normalize_gaussians",
             "scale", "threshold", "r_cut", "sharpness", "local", "control"]
    assert [doc.index(n + ":") for n in names] == sorted(doc.index(n + ":") for n in names)
    for text in ("geometry: typing.SupportsInt | typing.SupportsIndex = 1", "grid_min: typing.SupportsFloat"
                 " | typing.SupportsIndex = 0.0", "normalize_gaussians: bool = True", "threshold: typing."
                 "SupportsFloat | typing.SupportsIndex = 0.001", "local: bool = False",
                 "control: _tovarin.ComputeControl = None) -> numpy.ndarray"):
        assert text in doc


def test_defaults_equal_explicit_arguments(rng):
    structures = small_structures(rng)
    arrays = make_batch(structures)
    out = tv.compute_mbtr(*arrays, [1, 8])
    explicit = tv.compute_mbtr(*arrays, species=[1, 8], geometry=1, weighting=1, normalization=0,
                               grid_min=0.0, grid_max=6.0, grid_sigma=0.1, grid_n=50,
                               normalize_gaussians=True, scale=0.5, threshold=0.001, r_cut=6.0,
                               sharpness=2.0, local=False, control=None)
    assert out.shape == (2, 3 * 50) and out.dtype == np.float64 and out.flags.c_contiguous
    assert np.array_equal(out, explicit)
    assert np.array_equal(out, compute(structures, (z for z in (1, 8))))


@pytest.mark.parametrize("geometry, local, blocks", [
    (0, False, 3), (0, True, 3), (1, False, 6), (2, True, 4), (3, False, 18), (4, True, 22),
    (9, False, 18), (-3, True, 22),
])
def test_column_counts(geometry, local, blocks):
    s = [([1, 6, 8], [[0, 0, 0], [1.1, 0, 0], [0, 1.2, 0]], BOX), ([1], [[1, 1, 1]], BOX)]
    out = compute(s, [1, 6, 8], geometry=geometry, local=local, grid_n=7, grid_max=200.0,
                  grid_min=-1.0)
    assert out.shape == (4 if local else 2, blocks * 7)


# --- closed forms ---------------------------------------------------------

def test_atomic_numbers_of_water():
    out = compute([WATER], [1, 8], geometry=0, grid_min=0.0, grid_max=10.0, grid_n=21)
    g = lambda v: bin_means(v, 0.0, 10.0, 0.1, 21)
    np.testing.assert_allclose(out[0], np.concatenate([2 * g(1.0), g(8.0)]), rtol=1e-13, atol=1e-15)


def test_unnormalised_gaussians_carry_their_height():
    a = compute([WATER], [1, 8], geometry=0, grid_n=21, grid_max=10.0)
    b = compute([WATER], [1, 8], geometry=0, grid_n=21, grid_max=10.0, normalize_gaussians=False)
    np.testing.assert_allclose(b, a * math.sqrt(2 * math.pi) * 0.1, rtol=1e-15)


def test_image_pair_adds_two_half_weight_gaussians():
    # One atom in a cube of edge 3: six images at distance 3, each seen from
    # both ends with half weight, so three whole Gaussians.
    s = [([8], [[0.3, 0.2, 0.1]], np.eye(3) * 3.0)]
    out = compute(s, [8], geometry=1, weighting=0, r_cut=3.5)
    np.testing.assert_allclose(out[0], 6 * 0.5 * bin_means(3.0, 0.0, 6.0, 0.1, 50),
                               rtol=1e-12, atol=1e-300)
    local = compute(s, [8], geometry=1, weighting=0, r_cut=3.5, local=True)
    assert not local[0, :50].any()
    np.testing.assert_allclose(local[0, 50:], 2 * out[0], rtol=1e-12, atol=1e-300)


def test_inverse_square_weight_of_a_symmetric_lattice():
    # Every neighbour of the simple cubic atom lies at 2: every angle weighs 1/8.
    s = [([1], [[0.0, 0.0, 0.0]], np.eye(3) * 2.0)]
    out = compute(s, [1], geometry=4, weighting=2, r_cut=2.5, **COSINES)
    g = lambda v: bin_means(v, -1.2, 1.2, 0.05, 40)
    # 15 pairs of the six neighbours: 12 at 90 degrees, 3 opposite.
    np.testing.assert_allclose(out[0], (12 * g(0.0) + 3 * g(-1.0)) / 8, rtol=1e-12, atol=1e-14)
    local = compute(s, [1], geometry=3, weighting=2, r_cut=2.5, local=True, **ANGLES)
    g = lambda v: bin_means(v, -10.0, 190.0, 2.0, 60)
    centre = (12 * g(90.0) + 3 * g(180.0)) / 8
    # At a neighbour: the right-angle pairs give 45 degrees twice, opposite pairs 0 twice.
    at_neighbour = (24 * g(45.0) + 6 * g(0.0)) / 8
    zero = 0 * g(0.0)
    np.testing.assert_allclose(local[0], np.concatenate([zero, zero, centre, zero, at_neighbour]),
                               rtol=1e-12, atol=1e-14)


def test_values_beyond_eight_sigma_add_nothing():
    s = [([1, 1], [[0, 0, 0], [3.0, 0, 0]], BOX)]
    assert not compute(s, [1], r_cut=4.0, grid_max=3.0 - 0.8 - 1e-9, grid_n=10).any()
    assert compute(s, [1], r_cut=4.0, grid_max=3.0 - 0.8 + 1e-9, grid_n=10).any()


def test_exponential_weighting_widens_the_search():
    # r_cut 0: the search reaches -ln(0.001) / 0.5 = 13.8 for distances.
    s = [([1, 1], [[0, 0, 0], [13.5, 0, 0]], np.eye(3) * 40.0)]
    out = compute(s, [1], r_cut=0.0, grid_max=15.0, grid_n=31)
    np.testing.assert_allclose(out[0], math.exp(-0.5 * 13.5) * bin_means(13.5, 0, 15.0, 0.1, 31),
                               rtol=1e-12, atol=1e-300)
    far = [([1, 1], [[0, 0, 0], [14.0, 0, 0]], np.eye(3) * 40.0)]
    assert not compute(far, [1], r_cut=0.0, grid_max=15.0, grid_n=31).any()


def test_threshold_zero_makes_the_search_unbounded():
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        compute([WATER], [1, 8], threshold=0.0)


# --- order of evaluation --------------------------------------------------
# Three atoms of three species in a box of 16 (far from their images) with
# coordinates whose differences are exact: every block of a row receives at
# most one term, so the rows can be rebuilt bit for bit from the formulas in
# their own order of evaluation.

TRIMER = ([1, 6, 8], [[5.0, 5.0, 5.0], [6.25, 5.0, 5.0], [5.5, 5.75, 5.5]], np.eye(3) * 16.0)


def _exact_gaussian(block, v, w, o):
    if w == 0.0 or v < o["grid_min"] - o["grid_sigma"] * 8.0 or v > o["grid_max"] + o["grid_sigma"] * 8.0:
        return
    n = o["grid_n"]
    e = (o["grid_max"] - o["grid_min"]) / (n - 1)
    s = math.sqrt(2.0) * o["grid_sigma"]
    for i in range(n):
        left = (o["grid_min"] - e * 0.5) + i * e
        g = (math.erf(((left + e) - v) / s) - math.erf((left - v) / s)) * 0.5 / e
        if not o["normalize_gaussians"]:
            g = g * (math.sqrt(6.283185307179586) * o["grid_sigma"])
        block[i] = g * w + block[i]


def _exact_weight(o, x, y, z):
    if o["weighting"] == 1:
        e = math.exp(-o["scale"] * ((x + y) + z))
        return 0.0 if e < o["threshold"] else e
    if o["weighting"] == 3:
        if x > o["r_cut"] or y > o["r_cut"]:
            return 0.0
        p = o["sharpness"]
        f = lambda u: (min(max(u / o["r_cut"], 0.0), 1.0) ** (p + 1) * p + 1.0) - \
            min(max(u / o["r_cut"], 0.0), 1.0) ** p * (p + 1)
        return f(y) * f(x)
    return 1.0


def _exact_angle(b, c, d, o):
    f = (b + b) * c
    cosine = min(max(((b * b + c * c) - d * d) / f, -1.0), 1.0) if f > 0.0 else 1.0
    return cosine if o["geometry"] == 4 else math.acos(cosine) * 180.0 / math.pi


def _exact_normalize(row, o, volume):
    """The trimer has one atom of each species."""
    if o["normalization"] == 1:
        total = 0.0
        for x in row:
            total = total + x * x
        return row / math.sqrt(total)
    if o["normalization"] == 2:
        return row / 3.0
    if o["normalization"] == 3 and not o["local"]:
        blocks = row.reshape(-1, o["grid_n"])
        # Pair blocks: e d = 0.5 on the diagonal (empty there), 1 off it; triples: 1.
        factor = volume / ((1.0 * 4.0) * math.pi) if o["geometry"] in (1, 2) else volume / 1.0
        return (blocks * factor).reshape(-1)
    return row


def exact_trimer_rows(**options):
    o = dict(DEFAULTS, **options)
    z, positions, _ = TRIMER
    p = [np.array(x) for x in positions]
    sq = lambda v: (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]
    n, S, T = o["grid_n"], 3, 6
    tri = lambda i, j, k: i * k + j - i * (i + 1) // 2
    pairs = o["geometry"] in (1, 2)
    blocks = (S + 1 if pairs else (S + 1) * (3 * S + 2) // 2) if o["local"] else (T if pairs else S * T)
    rows = np.zeros((3 if o["local"] else 1, blocks, n))
    for t in range(3):
        i, j = [a for a in range(3) if a != t]  # species index = atom index
        if pairs:
            for m in (i, j):
                r = math.sqrt(sq(p[m] - p[t]))
                v = r if o["geometry"] == 1 else 1.0 / r
                w = _exact_weight(o, r, 0.0, 0.0)
                if o["local"]:
                    _exact_gaussian(rows[t][m + 1], v, w, o)
                elif m > t:
                    _exact_gaussian(rows[0][tri(t, m, S)], v, w, o)
            continue
        vi, vj = p[i] - p[t], p[j] - p[t]
        ri, rj, d = math.sqrt(sq(vi)), math.sqrt(sq(vj)), vj - vi
        dij = math.sqrt((d[1] * d[1] + d[0] * d[0]) + d[2] * d[2])
        w = _exact_weight(o, ri, rj, dij)
        if not o["local"]:
            cosine = min(max(((sq(vj) + sq(vi)) - dij * dij) / ((ri + ri) * rj), -1.0), 1.0)
            v = math.acos(cosine) * 180.0 / math.pi if o["geometry"] == 3 else cosine
            _exact_gaussian(rows[0][t * T + tri(i, j, S)], v, w, o)
            continue
        at = (S + 1) * (S + 2) // 2
        _exact_gaussian(rows[t][tri(i + 1, j + 1, S + 1)], _exact_angle(ri, rj, dij, o), w, o)
        _exact_gaussian(rows[t][at + i * (S + 1) + j + 1], _exact_angle(ri, dij, rj, o), w, o)
        _exact_gaussian(rows[t][at + i + j * (S + 1) + 1], _exact_angle(rj, dij, ri, o), w, o)
    return np.array([_exact_normalize(r.reshape(-1), o, 16.0 ** 3) for r in rows])


EXACT_GRIDS = {1: dict(grid_max=3.0), 2: dict(grid_max=2.0),
               3: dict(grid_min=-10.0, grid_max=190.0, grid_sigma=3.0, grid_n=40),
               4: dict(grid_min=-1.2, grid_max=1.2, grid_sigma=0.05, grid_n=30)}


@pytest.mark.parametrize("geometry", [1, 2, 3, 4])
@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("weighting, normalization, unit_area", [
    (1, 0, True), (3, 1, False), (0, 2, True), (1, 3, True)])
def test_rows_follow_the_order_of_evaluation(geometry, local, weighting, normalization, unit_area):
    options = dict(geometry=geometry, local=local, weighting=weighting, normalization=normalization,
                   normalize_gaussians=unit_area, r_cut=3.0, sharpness=1.5, scale=0.7, threshold=0.01,
                   **EXACT_GRIDS[geometry])
    out = compute([TRIMER], [1, 6, 8], **options)
    assert out.any()
    np.testing.assert_array_equal(out, exact_trimer_rows(**options))


# --- against the direct definition ----------------------------------------

GEOMETRIES = [(g, loc) for g in (1, 2, 3, 4, 7) for loc in (False, True)]
CASES = [dict(geometry=g, local=loc, weighting=w, normalization=0) for g, loc in GEOMETRIES
         for w in (0, 1, 2, 3, 5)
         # inverse-square angle weights depend on which neighbour comes first in a row
         if not (w == 2 and g >= 3)] + [
         dict(geometry=g, local=loc, weighting=1, normalization=n) for g, loc in GEOMETRIES
         for n in (1, 2, 3, 6)]


@pytest.mark.parametrize("case", CASES, ids=lambda c: "g{geometry}-{local}-w{weighting}-n{normalization}".format(**c))
def test_matches_the_definition(case):
    rng = np.random.default_rng(7)
    structures = small_structures(rng)
    grid = ANGLES if case["geometry"] in (3, 7) else COSINES if case["geometry"] == 4 else {}
    # threshold 0.2 keeps the widened search of the exponential weighting short
    options = dict(case, r_cut=3.2, threshold=0.2, **grid)
    out = compute(structures, [1, 8], **options)
    np.testing.assert_allclose(out, reference(structures, [1, 8], **options), rtol=1e-9, atol=1e-12)


# --- against exact rows (mpmath) -------------------------------------------
# Angles near 0 and 180 degrees, where acos of a cosine loses half its digits,
# and Gaussians far beyond the grid, where the difference of two erfs cancels.

def _fcc_copper(seed):
    a = 3.615
    q = rotation(np.random.default_rng(seed))
    basis = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]]) * a
    return ([29] * 4, basis @ q.T, np.eye(3) * a @ q.T)


def _trimer(bend_degrees, seed=5):
    """Three atoms with the angle 180 - bend at the middle one, along a random direction."""
    rng = np.random.default_rng(seed)
    u, v = rotation(rng)[:2]
    t = math.radians(bend_degrees)
    middle = np.array([7.1, 6.9, 7.3])
    return ([1, 6, 8], [middle - 1.17 * u, middle, middle + 1.29 * (math.cos(t) * u + math.sin(t) * v)],
            np.eye(3) * 20.0)


NEAR_180 = dict(grid_min=175.0, grid_max=180.0)
NEAR_0 = dict(grid_min=0.0, grid_max=5.0)
STRAIGHT = [pytest.param(_fcc_copper(1), [29], False, NEAR_180, id="fcc-global"),
            pytest.param(_fcc_copper(2), [29], True, NEAR_180, id="fcc-local"),
            pytest.param(_trimer(0.0), [1, 6, 8], False, NEAR_180, id="line-global"),
            pytest.param(_trimer(0.0), [1, 6, 8], True, NEAR_180, id="line-local-180"),
            pytest.param(_trimer(0.0), [1, 6, 8], True, NEAR_0, id="line-local-0"),
            pytest.param(_trimer(1e-5), [1, 6, 8], True, NEAR_180, id="bent-local")]


@pytest.mark.parametrize("sigma", [0.1, 0.01])
@pytest.mark.parametrize("structure, species, local, grid", STRAIGHT)
def test_nearly_straight_angles_match_the_exact_rows(structure, species, local, grid, sigma):
    options = dict(geometry=3, local=local, weighting=0, r_cut=2.6, grid_sigma=sigma,
                   grid_n=101 if sigma >= 0.1 else 501, **grid)
    out = compute([structure], species, **options)
    assert worst_error(out, exact_angle_rows([structure], species, **options)) < 1e-9


# acos(0.999) is where the angle switches to atan2: bends on both sides of it.
SWITCH = math.degrees(math.acos(0.999))


@pytest.mark.parametrize("bend", [SWITCH * (1 - 1e-9), SWITCH * (1 + 1e-9), SWITCH * 0.9, SWITCH * 1.1])
@pytest.mark.parametrize("local", [False, True])
def test_angles_are_exact_on_both_sides_of_the_switch(bend, local):
    structure = _trimer(bend)
    options = dict(geometry=3, local=local, weighting=0, r_cut=3.0, grid_sigma=0.01,
                   grid_min=176.0, grid_max=178.5, grid_n=251)
    out = compute([structure], [1, 6, 8], **options)
    exact = exact_angle_rows([structure], [1, 6, 8], **options)
    assert worst_error(out[:1] if local else out, exact[:1] if local else exact) < 1e-9


def _dimer_row(r, **options):
    dimer = ([1, 1], [[5.0, 5.0, 5.0], [5.0 + r, 5.0, 5.0]], np.eye(3) * 40.0)
    o = dict(DEFAULTS, geometry=1, weighting=0, r_cut=r + 0.5, **options)
    return compute([dimer], [1], **o), exact_gaussian(r, 1.0, o)[None]


# Gaussians whose centre lies k sigma beyond the grid's outer bin edge, below or
# above the grid; k sqrt(2) = 3 is where the bins switch to erfc differences
# (for bins at least 0.01 sqrt(2) sigma wide), 6 to 8 sigma is where the erf
# difference loses most.
@pytest.mark.parametrize("side", [-1, 1])
@pytest.mark.parametrize("k", [3 * math.sqrt(2) * (1 - 1e-9), 3 * math.sqrt(2) * (1 + 1e-9), 5.0, 6.0, 7.0])
@pytest.mark.parametrize("sigma, n, width", [(0.1, 50, 5.0), (0.05, 400, 5.0), (0.3, 7, 5.0),
                                             (0.5, 301, 0.3)])  # the last: bins of 0.0014 s
def test_gaussians_far_beyond_the_grid_match_erfc(side, k, sigma, n, width):
    r, e = 2.3456789, width / (n - 1)
    if 8 * sigma < k * sigma + e / 2:
        pytest.skip("beyond the reach of 8 sigma")
    edge = r + side * (k * sigma + e / 2)
    grid_min, grid_max = (edge, edge + width) if side > 0 else (edge - width, edge)
    out, exact = _dimer_row(r, grid_min=grid_min, grid_max=grid_max, grid_sigma=sigma, grid_n=n)
    assert worst_error(out, exact) < 1e-9


def test_gaussians_far_beyond_the_grid_with_raw_heights():
    r, sigma = 2.3456789, 0.1
    out, exact = _dimer_row(r, grid_min=r + 7 * sigma, grid_max=r + 7 * sigma + 3.0,
                            grid_sigma=sigma, grid_n=30, normalize_gaussians=False)
    assert worst_error(out, exact) < 1e-9


def test_atomic_numbers_match_the_definition():
    rng = np.random.default_rng(8)
    structures = small_structures(rng, 3)
    for normalization in (0, 1, 2, 3):
        out = compute(structures, [8, 1], geometry=0, normalization=normalization, grid_max=9.0)
        np.testing.assert_allclose(out, reference(structures, [8, 1], geometry=0, grid_max=9.0,
                                                  normalization=normalization), rtol=1e-12, atol=1e-14)


def test_cell_volume_normalisation_of_a_dimer():
    cell = np.diag([7.0, 8.0, 9.0])
    s = [([1, 8], [[1, 1, 1], [2.0, 1, 1]], cell)]
    raw = compute(s, [1, 8], r_cut=3.0, weighting=0)
    scaled = compute(s, [1, 8], r_cut=3.0, weighting=0, normalization=3)
    v = 7.0 * 8.0 * 9.0
    np.testing.assert_allclose(scaled[0, 50:100], raw[0, 50:100] * v / (4 * math.pi), rtol=1e-14)
    assert not raw[0, :50].any() and not raw[0, 100:].any()
    local = compute(s, [1, 8], r_cut=3.0, weighting=0, local=True)
    assert np.array_equal(compute(s, [1, 8], r_cut=3.0, weighting=0, local=True, normalization=3), local)


def test_l2_normalisation_of_an_empty_row_stays_zero():
    s = [([1], [[0, 0, 0]], BOX), ([1, 1], [[0, 0, 0], [1, 0, 0]], BOX)]
    out = compute(s, [1], normalization=1)
    assert not out[0].any()
    assert np.linalg.norm(out[1]) == pytest.approx(1.0, rel=1e-14)


# --- sums over blocks -----------------------------------------------------

def test_block_sums_add_up_to_the_weights(rng):
    structures = small_structures(rng, 2, 6)
    counts = [[len(r) for r in _rows(s, 3.0)] for s in structures]
    e = (7.0 - -1.0) / 49
    pairs = compute(structures, [1, 8], weighting=0, r_cut=3.0, grid_min=-1.0, grid_max=7.0)
    np.testing.assert_allclose(pairs.sum(axis=1) * e, [0.5 * sum(c) for c in counts], rtol=1e-10)
    local = compute(structures, [1, 8], weighting=0, r_cut=3.0, grid_min=-1.0, grid_max=7.0, local=True)
    np.testing.assert_allclose(local.sum(axis=1) * e, sum(counts, []), rtol=1e-10)
    e = 200.0 / 59
    angles = compute(structures, [1, 8], geometry=3, weighting=0, r_cut=3.0, **ANGLES)
    np.testing.assert_allclose(angles.sum(axis=1) * e, [sum(n * (n - 1) / 2 for n in c) for c in counts],
                               rtol=1e-10)
    local = compute(structures, [1, 8], geometry=3, weighting=0, r_cut=3.0, local=True, **ANGLES)
    centre = local[:, :6 * 60].sum(axis=1) * e
    at_neighbours = local[:, 6 * 60:].sum(axis=1) * e
    triples = [n * (n - 1) / 2 for n in sum(counts, [])]
    np.testing.assert_allclose(centre, triples, rtol=1e-10)
    np.testing.assert_allclose(at_neighbours, 2 * np.array(triples), rtol=1e-10)
    e = 9.0 / 49
    species = compute(structures, [1, 8], geometry=0, grid_max=9.0)
    expected = [[np.sum(s[0] == 1), np.sum(s[0] == 8)] for s in structures]
    np.testing.assert_allclose(species.reshape(2, 2, 50).sum(axis=2) * e, expected, rtol=1e-10)


def _rows(structure, rc):
    return image_neighbours(np.asarray(structure[1], float), np.asarray(structure[2], float), rc)


# --- invariances ----------------------------------------------------------

@pytest.mark.parametrize("options", [dict(geometry=1), dict(geometry=2, local=True, weighting=3),
                                     dict(geometry=3, **ANGLES), dict(geometry=4, local=True, **COSINES)])
def test_rotation_translation_permutation_and_cell_choice(rng, options):
    structures = small_structures(rng, 2, 6)
    base = compute(structures, [1, 8], r_cut=3.5, **options)
    q = rotation(rng)
    moved = [(z, p @ q.T + rng.uniform(-3, 3, 3), c @ q.T) for z, p, c in structures]
    np.testing.assert_allclose(compute(moved, [1, 8], r_cut=3.5, **options), base, rtol=1e-9, atol=1e-11)
    order = [rng.permutation(len(z)) for z, _, _ in structures]
    permuted = [(z[o], p[o], c) for (z, p, c), o in zip(structures, order)]
    out = compute(permuted, [1, 8], r_cut=3.5, **options)
    if options.get("local"):
        back = np.concatenate([o + 6 * k for k, o in enumerate(order)])
        out = out[np.argsort(back)]
    np.testing.assert_allclose(out, base, rtol=1e-9, atol=1e-11)
    # Another basis of the same lattice, atoms wrapped by whole lattice vectors.
    m = np.array([[1, 1, 0], [0, 1, 0], [-1, 0, 1]])
    other = [(z, p + np.array([1, -2, 0]) @ c, m @ c) for z, p, c in structures]
    np.testing.assert_allclose(compute(other, [1, 8], r_cut=3.5, **options), base, rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("options", [dict(geometry=1), dict(geometry=3, **ANGLES)])
def test_supercell(rng, options):
    z, p, c = small_structures(rng, 1, 5)[0]
    big = (np.tile(z, 2), np.vstack([p, p + c[0]]), np.vstack([2 * c[0], c[1], c[2]]))
    local = compute([(z, p, c)], [1, 8], r_cut=3.5, local=True, **options)
    np.testing.assert_allclose(compute([big], [1, 8], r_cut=3.5, local=True, **options),
                               np.vstack([local, local]), rtol=1e-9, atol=1e-11)
    glob = compute([(z, p, c)], [1, 8], r_cut=3.5, **options)
    np.testing.assert_allclose(compute([big], [1, 8], r_cut=3.5, **options), 2 * glob, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(compute([big], [1, 8], r_cut=3.5, normalization=2, **options),
                               compute([(z, p, c)], [1, 8], r_cut=3.5, normalization=2, **options),
                               rtol=1e-9, atol=1e-11)


def test_other_geometry_codes():
    rng = np.random.default_rng(9)
    structures = small_structures(rng)
    assert not compute(structures, [1, 8], geometry=7, normalization=1).any()
    # With the exponential weighting the search cutoff of code 3 is halved; not with unity.
    np.testing.assert_array_equal(
        compute(structures, [1, 8], geometry=-2, local=True, weighting=0, **ANGLES),
        compute(structures, [1, 8], geometry=3, local=True, weighting=0, **ANGLES))


def test_batch_equals_structures_one_at_a_time(rng):
    structures = small_structures(rng, 3)
    for options in (dict(), dict(local=True, geometry=3, **ANGLES)):
        whole = compute(structures, [1, 8], **options)
        alone = np.vstack([compute([s], [1, 8], **options) for s in structures])
        assert np.array_equal(whole, alone)


THREADS_SCRIPT = """
import sys, numpy as np, _tovarin as tv
from batches import make_batch, random_structure
rng = np.random.default_rng(3)
# several structures (searched side by side) and one (searched atom-parallel)
batches = [make_batch([random_structure(rng, 12) for _ in range(4)]),
           make_batch([random_structure(rng, 30)])]
out = [tv.compute_mbtr(*arrays, [1, 8], geometry=g, local=loc, grid_max=180.0, grid_sigma=2.0)
       for arrays in batches for g in (1, 3) for loc in (False, True)]
sys.stdout.write(np.concatenate([o.ravel() for o in out]).tobytes().hex())
"""


def test_thread_count_does_not_change_bits():
    runs = outputs_per_thread_count(THREADS_SCRIPT)
    assert runs[0] and runs[0] == runs[1] == runs[2]


OPTIONS_THREADS_SCRIPT = """
import sys, numpy as np, _tovarin as tv
from batches import make_batch, random_structure
rng = np.random.default_rng(4)
empty = ([], np.zeros((0, 3)), np.eye(3) * 9.0)
small = lambda n: random_structure(rng, n, species=(1, 6, 8))
batches = [make_batch([small(7), empty, small(9), empty, empty, small(8), empty]),
           make_batch([small(1), empty, empty, small(2), empty])]
angles = dict(grid_min=-10.0, grid_max=190.0, grid_sigma=2.0, grid_n=30)
cases = [dict(geometry=0, local=False, normalization=1, grid_max=9.0),
         dict(geometry=0, local=True, normalization=2, grid_max=9.0),
         dict(geometry=1, weighting=3, normalization=3), dict(geometry=2, local=True, normalization=2),
         dict(geometry=3, weighting=1, normalization=3, **angles),
         dict(geometry=4, local=True, weighting=0, normalization=1, grid_min=-1.2, grid_max=1.2,
              grid_sigma=0.05, grid_n=20),
         dict(geometry=7, local=True, weighting=2, **angles)]
for arrays in batches:
    for case in cases:
        control = tv.ComputeControl()
        out = tv.compute_mbtr(*arrays, [1, 6, 8], r_cut=3.3, threshold=0.05, control=control, **case)
        print(out.shape, control.completed(), control.total(), out.tobytes().hex())
"""


LARGE_THREADS_SCRIPT = """
import hashlib, numpy as np, _tovarin as tv
from batches import dense_structure, make_batch, random_structure
rng = np.random.default_rng(9)
# Alone, the structure is searched (home-image filter included) and its atom
# rows computed on every thread; next to a small one, on one thread each.
large, small = dense_structure(rng, 1500), random_structure(rng, 6)
angles = dict(grid_min=-10.0, grid_max=190.0, grid_sigma=2.0, grid_n=30)
cases = [dict(geometry=1), dict(geometry=2, local=True, weighting=3, r_cut=7.0),
         dict(geometry=3, local=True, **angles), dict(geometry=4, weighting=0, r_cut=4.0,
         grid_min=-1.2, grid_max=1.2, grid_sigma=0.05, grid_n=20)]
for case in cases:
    alone = tv.compute_mbtr(*make_batch([large]), [1, 8], **case)
    together = tv.compute_mbtr(*make_batch([large, small]), [1, 8], **case)
    print(hashlib.sha256(alone.tobytes()).hexdigest(), np.array_equal(alone, together[:len(alone)]))
"""


def test_one_large_structure_alone_and_in_a_batch_on_every_thread_count():
    runs = outputs_per_thread_count(LARGE_THREADS_SCRIPT, counts=(1, 3, 8))
    assert runs[0].count(" True") == 4
    assert all(run == runs[0] for run in runs[1:])


LONE_ROW_SCRIPT = """
import hashlib, numpy as np, _tovarin as tv
from batches import dense_structure, make_batch, random_structure
rng = np.random.default_rng(12)
# Alone, the structure row is summed on every thread (in several chunks of
# terms at these cutoffs); next to a small structure, in order on one.
large, small = dense_structure(rng, 1500), random_structure(rng, 5)
angles = dict(grid_min=-10.0, grid_max=190.0, grid_sigma=2.0, grid_n=37)
cases = [dict(geometry=1), dict(geometry=1, weighting=0, grid_n=2, r_cut=9.0),
         dict(geometry=2, weighting=2, grid_max=1.0, grid_sigma=0.02, normalization=3),
         dict(geometry=3, normalization=1, **angles),
         dict(geometry=4, weighting=3, r_cut=5.0, grid_min=-1.0, grid_max=1.0, grid_sigma=0.02,
              normalize_gaussians=False, normalization=2)]
for case in cases:
    alone = tv.compute_mbtr(*make_batch([large]), [1, 8], **case)
    together = tv.compute_mbtr(*make_batch([large, small]), [1, 8], **case)
    print(hashlib.sha256(alone.tobytes()).hexdigest(), np.array_equal(alone, together[:1]),
          bool(alone.any()))
"""


def test_a_lone_structure_row_has_the_same_bits_on_every_thread_count():
    runs = outputs_per_thread_count(LONE_ROW_SCRIPT, counts=(1, 3, 8))
    assert runs[0].count(" True True") == 5
    assert runs[1] == runs[0] and runs[2] == runs[0]


def test_rows_and_progress_do_not_depend_on_the_thread_count():
    # Structure rows (one unit per structure) and atom rows (one unit per atom),
    # with empty structures and the atomic-number rows of a local result.
    runs = outputs_per_thread_count(OPTIONS_THREADS_SCRIPT, counts=(1, 2, 5, 8))
    assert runs[0].count(" 7 7 ") == 7 and runs[0].count(" 5 5 ") == 7
    assert all(run == runs[0] for run in runs[1:])


# --- local rows of the atomic-number geometry -----------------------------

def test_local_atomic_numbers_with_more_structures_than_atoms():
    s = [([1, 8], [[0, 0, 0], [1, 0, 0]], BOX), ([], np.zeros((0, 3)), BOX),
         ([], np.zeros((0, 3)), BOX), ([8], [[0, 0, 0]], BOX)]
    control = tv.ComputeControl()
    out = compute(s, [1, 8], geometry=0, local=True, grid_max=9.0, control=control)
    assert out.shape == (3, 100)
    glob = compute(s, [1, 8], geometry=0, grid_max=9.0)
    np.testing.assert_array_equal(out, glob[:3])
    assert control.completed() == control.total() == 4
    empty = [([], np.zeros((0, 3)), BOX)] * 3
    assert compute(empty, [1], geometry=0, local=True).shape == (0, 50)


@pytest.mark.parametrize("normalization", [1, 2, 3])
def test_local_atomic_numbers_are_normalised_as_the_structure_rows(normalization):
    # Rows past the structures stay zero; the cell-volume normalisation does
    # nothing to atomic numbers anyway.
    s = [([1, 8, 8], [[0, 0, 0], [1, 0, 0], [0, 1, 0]], BOX), ([], np.zeros((0, 3)), BOX),
         ([8, 1], [[0, 0, 0], [2, 0, 0]], BOX)]
    out = compute(s, [1, 8], geometry=0, local=True, grid_max=9.0, normalization=normalization)
    glob = compute(s, [1, 8], geometry=0, grid_max=9.0, normalization=normalization)
    assert out.shape == (5, 100)
    np.testing.assert_array_equal(out[:3], glob)
    assert not out[3:].any()
    raw = compute(s, [1, 8], geometry=0, grid_max=9.0)
    if normalization == 2:
        np.testing.assert_allclose(glob, raw / np.array([[3.0], [1.0], [2.0]]), rtol=1e-15)
    elif normalization == 3:
        np.testing.assert_array_equal(glob, raw)


# --- errors ---------------------------------------------------------------

def _messages():
    ok = make_batch([WATER])
    numbers, positions, cells, pbc, offsets = ok
    return [
        (dict(pbc=pbc * 0, species=[1, 1]), "only fully periodic structures are supported"),
        (dict(numbers=numbers * 0, species=[1, 1]), "atomic numbers must be positive"),
        (dict(species=[1, 8, 1], grid_n=1), "species must not contain duplicates"),
        (dict(species=[1], grid_n=1), "batch contains an atomic number outside calculator species"),
        (dict(grid_n=1, species=[1, 8, 0]), "invalid MBTR grid"),
        (dict(grid_min=6.0), "invalid MBTR grid"),
        (dict(grid_min=float("nan")), "invalid MBTR grid"),
        (dict(grid_sigma=0.0), "invalid MBTR grid"),
        (dict(grid_sigma=float("nan")), "invalid MBTR grid"),
        (dict(species=[1, 8, 0]), "species must contain unique positive atomic numbers"),
        (dict(species=[1, 8, -4], geometry=0), "species must contain unique positive atomic numbers"),
        (dict(r_cut=float("inf")), "neighbor cutoff must be finite and positive"),
    ]


@pytest.mark.parametrize("changes, message", _messages())
def test_messages_in_order(changes, message):
    arrays = dict(zip(["numbers", "positions", "cells", "pbc", "offsets"], make_batch([WATER])))
    species = changes.pop("species", [1, 8])
    arrays.update({k: changes.pop(k) for k in list(changes) if k in arrays})
    with pytest.raises(ValueError) as err:
        tv.compute_mbtr(species=species, **arrays, **changes)
    assert str(err.value) == message


def test_empty_species():
    empty = make_batch([([], np.zeros((0, 3)), BOX)])
    with pytest.raises(ValueError, match="^species must not be empty$"):
        tv.compute_mbtr(*empty, [])
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        compute([WATER], [])


def test_negative_grid_n_is_refused_before_the_batch():
    numbers, positions, cells, pbc, offsets = make_batch([WATER])
    with pytest.raises(ValueError, match="negative"):
        tv.compute_mbtr(numbers, positions, cells, pbc * 0, offsets, [1, 8], grid_n=-3)


def test_column_count_past_64_bits_is_refused_before_any_array():
    # 2^18 species of angles need 2^35 (2^18 + 1) blocks: times 2^29 points,
    # a multiple of 2^64.
    numbers, positions, cells, pbc, offsets = make_batch([WATER])
    species = list(range(1, 2 ** 18 + 1))
    with pytest.raises(OverflowError, match="^MBTR feature count does not fit in 64 bits$"):
        tv.compute_mbtr(numbers, positions, cells, pbc * 0, offsets, species, geometry=3,
                        grid_n=2 ** 29)
    with pytest.raises(OverflowError, match="^MBTR feature count does not fit in 64 bits$"):
        tv.compute_mbtr(numbers, positions, cells, pbc, offsets, species, geometry=3, local=True,
                        grid_n=2 ** 29)


def test_bad_shapes_and_conversions():
    numbers, positions, cells, pbc, offsets = make_batch([WATER])
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        tv.compute_mbtr(numbers, positions[:, :2], cells, pbc, offsets, [1, 8])
    with pytest.raises(TypeError):
        tv.compute_mbtr(numbers, positions, cells, pbc, offsets, [1, 8], grid_n=2.0)
    with pytest.raises(TypeError):
        tv.compute_mbtr(numbers, positions, cells, pbc, offsets)


# --- control --------------------------------------------------------------

def test_control_counts_structures_and_cancel_before_the_call(rng):
    structures = small_structures(rng, 3)
    control = tv.ComputeControl()
    control.reset(99)
    compute(structures, [1, 8], control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 3, 3)
    control.cancel()
    with pytest.raises(tv.CancelledError, match="^descriptor computation cancelled$"):
        compute(structures, [1, 8], control=control)
    with pytest.raises(tv.CancelledError):
        tv.compute_mbtr(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)),
                        np.zeros((0, 3), np.int32), np.zeros(1, np.int64), [1], geometry=0,
                        control=control)
    assert control.cancelled() and control.completed() == 3
    # Option errors come before the test of the flag.
    with pytest.raises(ValueError, match="^invalid MBTR grid$"):
        compute(structures, [1, 8], grid_n=1, control=control)


