import math

import numpy as np
import pytest

import _tovarin as tv
from acsf_helpers import acsf_options, angular, compute, fc, make_batch, random_structure, triple_terms
from batches import symmetry_variants
from thread_helpers import close_while_running, run_in_thread

BOX = np.eye(3) * 30.0
G2 = ((0.5, 0.0), (1.2, 1.5), (0.05, 3.0))
G3 = (0.7, 2.1)
G4 = ((0.01, 1.0, 1.0), (0.01, 2.0, -1.0), (0.2, 2.0, 1.0), (0.2, 4.5, -1.0), (0.01, 4.5, -1.0))
G5 = ((0.03, 1.0, -1.0), (0.1, 3.3, 1.0))


# --- registration ---------------------------------------------------------

def test_options_fields_defaults_and_order():
    o = tv.AcsfOptions()
    fields = [k for k, v in vars(tv.AcsfOptions).items() if isinstance(v, property)]
    assert fields == ["species", "r_cut", "g2_params", "g3_params", "g4_params", "g5_params",
                      "n_g2", "n_g3", "n_g4", "n_g5", "num_threads"]
    assert (o.species, o.r_cut, o.g2_params, o.g3_params, o.g4_params, o.g5_params) == (
        [], 6.0, [], [], [], [])
    assert (o.n_g2, o.n_g3, o.n_g4, o.n_g5, o.num_threads) == (0, 0, 0, 0, 0)


def test_count_fields_are_64_bit_and_num_threads_32_bit():
    o = tv.AcsfOptions()
    o.n_g2 = 2147483648
    assert o.n_g2 == 2147483648
    with pytest.raises(TypeError):
        o.num_threads = 2147483648
    assert o.num_threads == 0
    o.species = (1, 8)
    o.species.append(3)
    assert o.species == [1, 8]


def test_calculator_signature_and_properties():
    o = acsf_options([8, 1], g2=G2)
    calc = tv.AcsfCalculator(o)
    o.species = [3]
    o.n_g2 = 0
    assert calc.species == [8, 1]
    assert calc.feature_count == 2 * 4
    calc.species.append(5)
    assert calc.species == [8, 1]


@pytest.mark.parametrize("species, counts, expected", [
    ([1, 8], (3, 1, 2, 1), 19),
    ([1, 6, 8], (0, 0, 0, 0), 3),
    ([1, 6, 8], (1, 2, 1, 1), 3 * 4 + 2 * 6),
    ([], (5, 5, 5, 5), 0),
])
def test_feature_count(species, counts, expected):
    o = tv.AcsfOptions()
    o.species = species
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = counts
    assert tv.AcsfCalculator(o).feature_count == expected


def test_feature_count_that_does_not_fit_is_refused():
    o = acsf_options([1, 8])
    o.n_g4 = 2 ** 62
    with pytest.raises(OverflowError):
        tv.AcsfCalculator(o).feature_count
    # The result is never made with a wrapped width: the option check reports it.
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        compute(o, [([1], [[0, 0, 0]], BOX)])


def test_negative_width_is_reported_as_bad_options():
    o = acsf_options([1])
    o.n_g2 = -5
    assert tv.AcsfCalculator(o).feature_count == -4
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        compute(o, [([1], [[0, 0, 0]], BOX)])


@pytest.mark.parametrize("field", ["n_g2", "n_g3", "n_g4", "n_g5"])
def test_huge_count_without_its_parameters_is_reported_as_bad_options(field):
    # 2^40 + 1 columns would need 8 TiB; no result is sized from such options.
    o = acsf_options([1])
    setattr(o, field, 2 ** 40)
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        compute(o, [([1], [[0, 0, 0]], BOX)])


# --- validation -----------------------------------------------------------

def _bad(**changes):
    o = acsf_options([1, 8], g2=G2, g3=G3, g4=G4, g5=G5)
    for k, v in changes.items():
        setattr(o, k, v)
    return o


INVALID = "invalid ACSF parameters"
FINITE = "ACSF parameters must be finite"
WIDE_G4 = "ACSF G4 lambda must be within [-1, 1] for a non-integer zeta"
WIDE_G5 = "ACSF G5 lambda must be within [-1, 1] for a non-integer zeta"


@pytest.mark.parametrize("changes, message", [
    (dict(r_cut=0.0), INVALID),
    (dict(r_cut=float("inf")), INVALID),
    (dict(r_cut=float("nan")), INVALID),
    (dict(n_g2=-1, g2_params=[]), INVALID),
    (dict(n_g2=1, g2_params=[]), INVALID),
    (dict(n_g3=3), INVALID),
    (dict(n_g4=4), INVALID),
    (dict(n_g5=1), INVALID),
    (dict(num_threads=-1), INVALID),
    # 3 x n_g4 wraps to 2 in 64 bits; two entries must not pass.
    (dict(n_g4=6148914691236517206, g4_params=[0.1, 1.0]), INVALID),
    (dict(n_g5=6148914691236517206, g5_params=[0.1, 1.0]), INVALID),
    (dict(n_g2=-(2 ** 63), g2_params=[]), INVALID),
    (dict(g2_params=[0.5, float("nan"), 1.2, 1.5, 0.05, 3.0]), FINITE),
    (dict(g2_params=[0.0, 1.0, 1.2, 1.5, 0.05, 3.0]), "ACSF G2 eta parameters must be positive"),
    (dict(g2_params=[0.5, 1.0, 1.2, 1.5, -0.05, 3.0]), "ACSF G2 eta parameters must be positive"),
    (dict(g4_params=[0.1, 1.0, float("inf")] + [0.1] * 12), FINITE),
    (dict(g4_params=[0.1, 0.0, 1.0] + [0.1] * 12), "ACSF G4 eta and zeta parameters must be positive"),
    (dict(g4_params=[0.1] * 12 + [-0.1, 1.0, 1.0]), "ACSF G4 eta and zeta parameters must be positive"),
    # G4 checks come before the G3 finiteness check.
    (dict(g3_params=[float("nan"), 1.0], g4_params=[0.1, -1.0, 1.0] + [0.1] * 12),
     "ACSF G4 eta and zeta parameters must be positive"),
    (dict(g3_params=[float("nan"), 1.0]), FINITE),
    (dict(g5_params=[0.1, 1.0, 1.0, 0.1, float("nan"), 1.0]), FINITE),
    (dict(g5_params=[0.1, 1.0, 1.0, 0.1, 0.0, 1.0]), "ACSF G5 eta and zeta parameters must be positive"),
    (dict(g5_params=[0.0, 1.0, 1.0, 0.1, 1.0, 1.0]), "ACSF G5 eta and zeta parameters must be positive"),
    # |lambda| > 1 with a non-integer zeta: the base is negative at some angles.
    (dict(g4_params=[0.1] * 12 + [0.1, 1.5, 5.0]), WIDE_G4),
    (dict(g4_params=[0.1, 2.5, -1.0000000000000002] + [0.1] * 12), WIDE_G4),
    (dict(g5_params=[0.1, 1.0, 1.0, 0.1, 0.3, -2.0]), WIDE_G5),
    # Right after the eta and zeta check of its family: before G3 and G5 ...
    (dict(g3_params=[float("nan"), 1.0], g4_params=[0.1] * 12 + [0.1, 1.5, 5.0],
          g5_params=[0.0, 1.0, 1.0, 0.1, 1.0, 1.0]), WIDE_G4),
    # ... and after the eta and zeta checks themselves.
    (dict(g4_params=[0.1, 1.5, 5.0] + [0.1] * 9 + [-0.1, 1.0, 1.0]),
     "ACSF G4 eta and zeta parameters must be positive"),
    (dict(g5_params=[0.1, 1.5, 5.0, 0.1, 0.0, 1.0]), "ACSF G5 eta and zeta parameters must be positive"),
])
def test_option_messages(changes, message):
    with pytest.raises(ValueError) as err:
        compute(_bad(**changes), [([1, 8], [[0, 0, 0], [1, 0, 0]], BOX)])
    assert str(err.value) == message


def test_unconstrained_parameters_are_accepted():
    # Rs, kappa and lambda may take any finite value.
    o = acsf_options([1], g2=((0.5, -2.0),), g3=(-3.0,), g4=((0.1, 1.0, -7.0),),
                     g5=((0.1, 2.0, 0.0),))
    out = compute(o, [([1, 1, 1], [[0, 0, 0], [1, 0, 0], [0, 1, 0]], BOX)])
    assert out.shape == (3, o.n_g2 + o.n_g3 + 1 + 2)


def test_order_of_checks_and_control_left_alone():
    ok = [([1, 8], [[0, 0, 0], [1, 0, 0]], BOX)]
    control = tv.ComputeControl()
    control.reset(7)
    control.cancel()
    calc = tv.AcsfCalculator(_bad(r_cut=-1.0))
    numbers, positions, cells, pbc, offsets = make_batch(ok)
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calc.compute(numbers, positions, cells, pbc * 0, offsets, control)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(numbers * 0 + 6, positions, cells, pbc, offsets, control)
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        calc.compute(numbers * 0, positions, cells, pbc, offsets, control)
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.compute(numbers, positions, cells, pbc, offsets, control)
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        compute(acsf_options([1, 8, 1]), ok)
    assert control.cancelled() and control.total() == 7 and control.completed() == 0
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^ACSF calculator is closed$"):
        calc.compute(numbers, positions, cells, pbc * 0, offsets, control)
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        calc.compute(numbers, positions[:, :2], cells, pbc, offsets, control)


# --- closed-form values ---------------------------------------------------

def test_default_options_sum_cutoff_per_neighbour_species():
    # Species order decides the column: species [8, 1] puts O first.
    s = [([1, 8, 8], [[0, 0, 0], [1.2, 0, 0], [0, 2.5, 0]], BOX)]
    out = compute(acsf_options([8, 1], r_cut=3.0), s)
    f = lambda r: fc(r, 3.0)
    expected = [[f(1.2) + f(2.5), 0.0],
                [f(math.hypot(1.2, 2.5)), f(1.2)],
                [f(math.hypot(1.2, 2.5)), f(2.5)]]
    np.testing.assert_allclose(out, expected, rtol=1e-14)


def test_radial_functions_of_a_dimer():
    d, rc = 1.7, 5.0
    o = acsf_options([1, 8], r_cut=rc, g2=G2, g3=G3)
    out = compute(o, [([1, 8], [[3, 3, 3], [3, 3 + d, 3]], BOX)])
    f = fc(d, rc)
    block = [f] + [math.exp(((d - rs) * (-eta)) * (d - rs)) * f for eta, rs in G2] + [
        math.cos(d * k) * f for k in G3]
    zeros = [0.0] * len(block)
    np.testing.assert_allclose(out, [zeros + block, block + zeros], rtol=1e-14, atol=0)


def test_angular_functions_of_a_trimer():
    rc = 4.0
    vj, vk = np.array([1.1, 0.3, -0.2]), np.array([-0.4, 1.6, 0.5])
    o = acsf_options([1, 8], r_cut=rc, g4=G4, g5=G5)
    out = compute(o, [([8, 1, 1], np.array([[2.0, 2.0, 2.0]] * 3) + [[0, 0, 0], vj, vk], BOX)])
    g4, g5 = triple_terms(vj, vk, rc, G4, G5)
    b = 1  # block length per species: G1 only
    # Centre O (species 1) with two H neighbours: pair block (0, 0).
    start = 2 * b
    np.testing.assert_allclose(out[0, start:start + len(G4)], g4, rtol=1e-14)
    np.testing.assert_allclose(out[0, start + len(G4):start + len(G4) + len(G5)], g5, rtol=1e-14)
    # The pair blocks (0, 1) and (1, 1) of the centre stay empty.
    assert not out[0, start + len(G4) + len(G5):].any()
    # H neighbours of an H centre: one O and one H, pair block (0, 1).
    g4h, g5h = triple_terms(-vj, vk - vj, rc, G4, G5)
    pb = start + (len(G4) + len(G5))
    np.testing.assert_allclose(out[1, pb:pb + len(G4) + len(G5)], g4h + g5h, rtol=1e-14)


def test_pair_block_of_species_zero_and_two():
    o = acsf_options([1, 6, 8], r_cut=5.0, g4=((0.1, 1.0, 1.0),))
    out = compute(o, [([6, 1, 8], [[5, 5, 5], [6, 5, 5], [5, 6.2, 5]], BOX)])
    nonzero = np.flatnonzero(out[0, 3:])
    assert list(nonzero) == [3]


def test_far_apart_neighbours_feed_g5_only():
    rc = 3.0
    vj, vk = [2.5, 0, 0], [-2.5, 0.1, 0]
    o = acsf_options([1], r_cut=rc, g4=((0.01, 1.0, -1.0),), g5=((0.01, 1.0, -1.0),))
    out = compute(o, [([1, 1, 1], np.array([[10.0, 10, 10]] * 3) + [[0, 0, 0], vj, vk], BOX)])
    g4, g5 = triple_terms(vj, vk, rc, [(0.01, 1.0, -1.0)], [(0.01, 1.0, -1.0)])
    assert out[0, 1] == 0.0 and g4 == [0.0]
    np.testing.assert_allclose(out[0, 2], g5[0], rtol=1e-14)
    assert out[0, 2] > 0


def test_zeta_one_with_antiparallel_neighbours_is_zero():
    o = acsf_options([1], r_cut=5.0, g4=((0.1, 1.0, 1.0),))
    out = compute(o, [([1, 1, 1], [[5, 5, 5], [6, 5, 5], [4, 5, 5]], BOX)])
    assert out[0, 1] == 0.0


@pytest.mark.parametrize("zeta, lam", [(1.0, 5.0), (2.0, -3.5), (3.0, 2.0), (4.0, 1e6),
                                       (1.5, 1.0), (1.5, -1.0), (0.3, 0.5)])
def test_lambda_beyond_one_computes_with_an_integer_zeta(zeta, lam):
    # A 120 degree angle makes 1 + lambda cos(theta) negative for lambda > 2.
    c, s = math.cos(2 * math.pi / 3), math.sin(2 * math.pi / 3)
    positions = np.array([[5.0, 5, 5], [6.0, 5, 5], [5 + 1.3 * c, 5 + 1.3 * s, 5]])
    o = acsf_options([1], r_cut=4.0, g4=((0.1, zeta, lam),), g5=((0.1, zeta, lam),))
    out = compute(o, [([1, 1, 1], positions, BOX)])
    g4, g5 = triple_terms(positions[1] - positions[0], positions[2] - positions[0], 4.0,
                          [o.g4_params[0:3]], [o.g5_params[0:3]])
    np.testing.assert_allclose(out[0, 1:], g4 + g5, rtol=1e-13, atol=0)


@pytest.mark.parametrize("zeta", [1.5, 2.5, 0.3, 7.1])
def test_centrosymmetric_site_with_non_integer_zeta_is_finite(zeta):
    # Neighbours at +-v whose cosine rounds just below -1 without clamping.
    # Dyadic components keep 9 + v and 9 - v exact, so the vectors are exactly
    # opposite; r r then rounds below or above r^2 in some of them.
    rng = np.random.default_rng(5)
    vecs = rng.integers(-128, 128, (200, 3)) / 64.0
    vecs = vecs[(vecs ** 2).sum(axis=1) > 0.25]
    raw = [-(v @ v) / (math.sqrt(v @ v) * math.sqrt(v @ v)) for v in vecs]
    assert min(raw) < -1.0
    structures = [([1, 1, 1], np.array([[9.0, 9, 9], [9, 9, 9], [9, 9, 9]]) + [[0, 0, 0], v, -v], BOX)
                  for v in vecs]
    o = acsf_options([1], r_cut=6.0, g4=((0.05, zeta, 1.0), (0.05, zeta, -1.0)),
                     g5=((0.05, zeta, 1.0),))
    out = compute(o, structures)
    assert np.isfinite(out).all()
    g4_params, g5_params = o.g4_params, o.g5_params
    for row, v, u in zip(out[0::3], vecs, raw):
        g4, g5 = triple_terms(v, -v, 6.0, [g4_params[0:3], g4_params[3:6]], [g5_params])
        np.testing.assert_allclose(row[1:], g4 + g5, rtol=1e-13, atol=0)
        if u <= -1.0:
            # lambda = 1 at u = -1: A = 0 exactly.
            assert row[1] == 0.0 and row[3] == 0.0


def test_neighbour_exactly_at_cutoff_adds_nothing():
    o = acsf_options([1], r_cut=3.0, g2=((0.1, 3.0),), g3=(0.0,), g4=((0.1, 1.0, 1.0),),
                     g5=((0.1, 1.0, 1.0),))
    out = compute(o, [([1, 1], [[5, 5, 5], [8, 5, 5]], BOX)])
    assert not out.any()
    # Added to a neighbour inside, it changes no triple either.
    inside = compute(o, [([1, 1], [[5, 5, 5], [5, 6, 5]], BOX)])
    both = compute(o, [([1, 1, 1], [[5, 5, 5], [5, 6, 5], [8, 5, 5]], BOX)])
    np.testing.assert_array_equal(both[0], inside[0])


def test_atom_on_top_of_another_counts_radially_only():
    rc = 4.0
    o = acsf_options([1], r_cut=rc, g2=((0.5, 1.0),), g4=((0.1, 1.0, 1.0),), g5=((0.1, 1.0, 1.0),))
    out = compute(o, [([1, 1, 1], [[5, 5, 5], [5, 5, 5], [6.5, 5, 5]], BOX)])
    f = fc(1.5, rc)
    g2 = math.exp(((0.0 - 1.0) * -0.5) * (0.0 - 1.0)) * 1.0 + math.exp(((1.5 - 1.0) * -0.5) * 0.5) * f
    np.testing.assert_allclose(out[0], [1.0 + f, g2, 0.0, 0.0], rtol=1e-14)
    # The third atom sees the two as one direction: u = 1, rjk = 0.
    g4, g5 = triple_terms([-1.5, 0, 0], [-1.5, 0, 0], rc, [(0.1, 1.0, 1.0)], [(0.1, 1.0, 1.0)])
    np.testing.assert_allclose(out[2, 2:], g4 + g5, rtol=1e-14)


def test_lone_atom_in_a_large_cell_has_a_zero_row():
    o = acsf_options([1], r_cut=3.0, g2=G2, g4=G4)
    assert not compute(o, [([1], [[0.5, 0.5, 0.5]], np.eye(3) * 3.5)]).any()


def test_periodic_images_of_the_centre_are_neighbours():
    a, rc = 2.0, 3.0
    o = acsf_options([1], r_cut=rc)
    out = compute(o, [([1], [[0.3, 0.2, 0.1]], np.eye(3) * a)])
    np.testing.assert_allclose(out[0, 0], 6 * fc(a, rc) + 12 * fc(a * math.sqrt(2), rc), rtol=1e-13)


# --- caches ---------------------------------------------------------------

def test_shared_g4_parameters_give_the_bits_of_single_functions():
    # Shared etas and (zeta, lambda) pairs switch both caches on; a calculator
    # of one G4 function each has neither.
    rng = np.random.default_rng(3)
    structures = [random_structure(rng, 12) for _ in range(3)]
    g4 = [(eta, zeta, lam) for eta in (0.01, 0.3) for zeta in (1.0, 2.0, 3.7) for lam in (1.0, -1.0)]
    full = compute(acsf_options([1, 8], r_cut=4.5, g4=g4), structures)
    n = len(g4)
    for q, p in enumerate(g4):
        single = compute(acsf_options([1, 8], r_cut=4.5, g4=[p]), structures)
        for pair in range(3):
            np.testing.assert_array_equal(full[:, 2 + pair * n + q], single[:, 2 + pair])


def test_radial_cache_only_gives_the_same_bits():
    rng = np.random.default_rng(4)
    structures = [random_structure(rng, 12)]
    g4 = [(0.05, 1.0, 1.0), (0.05, 2.0, -1.0), (0.05, 5.5, 1.0)]  # one eta, distinct pairs
    full = compute(acsf_options([1, 8], r_cut=4.5, g4=g4), structures)
    for q, p in enumerate(g4):
        single = compute(acsf_options([1, 8], r_cut=4.5, g4=[p]), structures)
        np.testing.assert_array_equal(full[:, 2 + q::3], single[:, 2:])


# --- invariances and paths ------------------------------------------------

FULL = acsf_options([1, 8], r_cut=4.0, g2=G2, g3=G3, g4=G4, g5=G5)


@pytest.fixture(scope="module")
def structure():
    return random_structure(np.random.default_rng(11), 20)


def _close(a, b):
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12)


def test_rotation_reflection_translation_permutation_and_cells(structure):
    base = compute(FULL, [structure])
    for name, variant, rows in symmetry_variants(structure):
        _close(compute(FULL, [variant]), base[rows])


def test_batch_equals_structures_one_at_a_time_and_threads_agree():
    rng = np.random.default_rng(7)
    structures = [random_structure(rng, n) for n in (9, 1, 17, 4)]
    reference = compute(FULL, structures)
    singles = np.concatenate([compute(FULL, [s]) for s in structures])
    np.testing.assert_array_equal(reference, singles)
    for threads in (1, 2, 3, 5):
        o = acsf_options([1, 8], r_cut=4.0, g2=G2, g3=G3, g4=G4, g5=G5, num_threads=threads)
        np.testing.assert_array_equal(compute(o, structures), reference)
        np.testing.assert_array_equal(compute(o, structures[2:3]), reference[10:27])


def test_structure_without_atoms_in_a_batch():
    rng = np.random.default_rng(9)
    s = random_structure(rng, 6)
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5)
    out = compute(FULL, [empty, s, empty])
    np.testing.assert_array_equal(out, compute(FULL, [s]))


def test_input_conversion():
    rng = np.random.default_rng(10)
    numbers, pos, cell = random_structure(rng, 8)
    arrays = list(make_batch([(numbers, pos, cell)]))
    expected = tv.AcsfCalculator(FULL).compute(*arrays)
    for a in arrays:
        a.setflags(write=False)
    arrays[1] = np.asfortranarray(arrays[1])
    arrays[0] = arrays[0].astype(np.float64) + 0.4
    np.testing.assert_array_equal(tv.AcsfCalculator(FULL).compute(*arrays), expected)


# --- closing ---------------------------------------------

SLOW = acsf_options([1, 8], r_cut=6.0, g2=G2 * 4,
                    g4=[(eta, z, l) for eta in (0.001, 0.01, 0.1, 0.5) for z in (1.3, 2.7, 4.1)
                        for l in (1.0, -1.0)])


def test_close_lets_a_running_call_finish():
    # Over half a second of work on every core here: a machine ten times
    # quicker is still well inside the batch when the close comes.
    rng = np.random.default_rng(14)
    arrays = make_batch([random_structure(rng, 64, size=9.0) for _ in range(120)])
    calc = tv.AcsfCalculator(SLOW)
    control = tv.ComputeControl()
    box, running = close_while_running(calc, lambda: calc.compute(*arrays, control=control),
                                       control)
    assert running, "the call ended before the close"
    assert box["result"].shape == (120 * 64, calc.feature_count)
    with pytest.raises(RuntimeError, match="^ACSF calculator is closed$"):
        calc.compute(*arrays)


def test_two_calculators_side_by_side_match_their_serial_results():
    # Each thread has its own scratch; two calls at once must not share it.
    rng = np.random.default_rng(15)
    arrays = make_batch([random_structure(rng, 40, size=8.0) for _ in range(30)])
    single = make_batch([random_structure(rng, 300, size=14.0)])
    other = acsf_options([1, 8], r_cut=5.0, g4=[(0.02, 2.0, 1.0), (0.02, 3.0, -1.0)], g5=G5)
    jobs = [(tv.AcsfCalculator(SLOW), arrays), (tv.AcsfCalculator(other), arrays),
            (tv.AcsfCalculator(SLOW), single), (tv.AcsfCalculator(other), single)]
    expected = [calc.compute(*a) for calc, a in jobs]
    running = [run_in_thread(calc, a, None) for calc, a in jobs]
    for (thread, box), want in zip(running, expected):
        thread.join()
        np.testing.assert_array_equal(box["result"], want)
