import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.special import eval_legendre, spherical_jn

import _tovarin as tv
from batches import make_batch, random_structure, symmetry_variants
from c00ps_exact import structure_rows
from c00ps_helpers import ReferenceBasis, c00ps_options, compute, exact_radial, reference_rows
from thread_helpers import child_env, close_while_running, run_in_thread

BOX = np.eye(3) * 30.0
SQRT_4PI = math.sqrt(4 * math.pi)


def small_cell(rng, n_atoms, size=5.5):
    return random_structure(rng, n_atoms, cell=np.diag([size, size + 0.4, size + 0.9]) +
                            rng.uniform(-0.5, 0.5, (3, 3)))


# --- registration ---------------------------------------------------------

FIELDS = ["species", "r_cut", "n_radial", "l_max", "cutoff_function", "include_radial",
          "include_angular", "normalize_radial", "normalize_angular", "super_vector",
          "radial_weight", "angular_weight", "exclude_self_interaction", "num_threads"]


def test_options_fields_defaults_and_order():
    o = tv.C00PSMlffOptions()
    assert [k for k, v in vars(tv.C00PSMlffOptions).items() if isinstance(v, property)] == FIELDS
    assert [getattr(o, f) for f in FIELDS] == [[], 6.0, 8, 4, 0, True, True, False, False, False,
                                               1.0, 1.0, True, 0]
    o.species = (1, 8)
    o.species.append(3)
    assert o.species == [1, 8]
    with pytest.raises(TypeError):
        o.n_radial = 2.0
    with pytest.raises(TypeError):
        o.l_max = 2 ** 31
    o.r_cut = 3
    assert o.r_cut == 3.0 and isinstance(o.r_cut, float)


def test_registration_places():
    names = [n for n in vars(tv) if not n.startswith("__")]
    calculators = [n for n in names if n.endswith("Calculator")]
    options = [n for n in names if n.endswith("Options")]
    assert calculators.index("C00PSMlffCalculator") == calculators.index("AcsfCalculator") + 1
    assert options.index("C00PSMlffOptions") == options.index("SoapOptions") + 1
    assert names.index(calculators[-1]) < names.index(options[0])


def test_calculator_signature_and_properties():
    o = c00ps_options([8, 1])
    calc = tv.C00PSMlffCalculator(o)
    o.species = [3]
    o.l_max = 1
    assert calc.species == [8, 1]
    assert calc.radial_counts == [8, 7, 7, 6, 6]
    calc.species.append(5)
    calc.radial_counts.append(5)
    assert calc.species == [8, 1] and len(calc.radial_counts) == 5
    with pytest.raises(AttributeError):
        calc.feature_count = 3
    with pytest.raises(AttributeError):
        calc.radial_counts = [1]
    with pytest.raises(TypeError):
        tv.C00PSMlffCalculator(None)
    with pytest.raises(TypeError):
        tv.C00PSMlffCalculator(tv.AcsfOptions())
    with pytest.raises(TypeError):
        tv.C00PSMlffCalculator(options=o)


# --- validation -----------------------------------------------------------

RADIAL = "invalid C00PS-MLFF radial or angular parameters"
CUTOFF = "invalid C00PS-MLFF cutoff function"
WEIGHTS = "C00PS-MLFF weights must be finite and non-negative"
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("changes, message", [
    # Each case also breaks every later check, so the order shows.
    (dict(species=[], r_cut=-1.0, cutoff_function=7), "C00PS-MLFF species must not be empty"),
    (dict(r_cut=0.0, cutoff_function=7), RADIAL),
    (dict(r_cut=INF), RADIAL),
    (dict(r_cut=NAN), RADIAL),
    (dict(n_radial=0), RADIAL),
    (dict(l_max=-1), RADIAL),
    (dict(cutoff_function=4, radial_weight=-1.0), CUTOFF),
    (dict(cutoff_function=-1), CUTOFF),
    (dict(radial_weight=-1.0, species=[0]), WEIGHTS),
    (dict(angular_weight=-0.5), WEIGHTS),
    (dict(radial_weight=NAN), WEIGHTS),
    (dict(angular_weight=INF), WEIGHTS),
    (dict(species=[1, 0, 1], include_radial=False, include_angular=False),
     "C00PS-MLFF species must be positive"),
    (dict(species=[-3]), "C00PS-MLFF species must be positive"),
    (dict(species=[8, 8], include_radial=False, include_angular=False),
     "species must not contain duplicates"),
    (dict(include_radial=False, include_angular=False),
     "at least one C00PS-MLFF descriptor block must be enabled"),
])
def test_constructor_messages(changes, message):
    with pytest.raises(ValueError) as err:
        tv.C00PSMlffCalculator(c00ps_options(**dict(dict(species=[1, 8]), **changes)))
    assert str(err.value) == message


def test_accepted_edges():
    # Zero weights, any thread count and a tiny cutoff are accepted.
    calc = tv.C00PSMlffCalculator(c00ps_options([1], radial_weight=0.0, angular_weight=0.0,
                                                num_threads=-7, r_cut=1e-3, n_radial=1, l_max=0))
    assert calc.radial_counts == [1] and calc.feature_count == 2


# l_max 2000 took 48 s with the interpreter lock held, 10^6 minutes, and n_radial
# 2^31 - 1 grew past 850 MB; each is refused before any work. A child
# interpreter keeps a construction that does start from stalling the suite.
@pytest.mark.parametrize("l_max, n_radial", [
    (2000, 8), (10 ** 6, 8), (4, 10 ** 6), (0, 2 ** 31 - 1), (2 ** 31 - 1, 2 ** 31 - 1),
    (1000, 1), (10, 10000), (100, 300),
    (0, 156251),  # the work estimate at l_max 0, 960 n_radial, just above 1.5e8
])
def test_radial_bases_beyond_about_a_second_of_work_are_refused(l_max, n_radial):
    code = textwrap.dedent(f"""
        import _tovarin as tv
        o = tv.C00PSMlffOptions()
        o.species, o.l_max, o.n_radial = [1], {l_max}, {n_radial}
        try:
            tv.C00PSMlffCalculator(o)
        except ValueError as err:
            print(err)
    """)
    out = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True,
                         text=True, timeout=120)
    assert (out.returncode, out.stdout.strip()) == (0, RADIAL), out.stderr


@pytest.mark.parametrize("l_max, n_radial", [(0, 70000), (400, 8)])
def test_radial_bases_of_under_a_second_still_build(l_max, n_radial):
    calc = tv.C00PSMlffCalculator(c00ps_options([1], l_max=l_max, n_radial=n_radial))
    assert len(calc.radial_counts) == l_max + 1 and calc.radial_counts[0] == n_radial


# --- basis and feature count ----------------------------------------------

@pytest.mark.parametrize("n_radial, l_max", [(8, 4), (3, 0), (6, 12), (10, 16), (1, 3)])
def test_radial_counts_match_the_zeros_of_the_bessel_functions(n_radial, l_max):
    o = c00ps_options([1], n_radial=n_radial, l_max=l_max)
    assert tv.C00PSMlffCalculator(o).radial_counts == ReferenceBasis(o).counts


@pytest.mark.parametrize("species, fields", [
    ([1], {}),
    ([1, 6, 8], {}),
    ([1, 8], dict(include_radial=False)),
    ([1, 8], dict(include_angular=False)),
    ([1, 8], dict(n_radial=5, l_max=9)),
])
def test_feature_count(species, fields):
    calc = tv.C00PSMlffCalculator(c00ps_options(species, **fields))
    o = c00ps_options(species, **fields)
    h = [len(species) * c for c in calc.radial_counts]
    expected = (h[0] if o.include_radial else 0) + (
        sum(x * (x + 1) // 2 for x in h) if o.include_angular else 0)
    assert calc.feature_count == expected
    if not fields and species == [1]:
        assert expected == 8 + sum(c * (c + 1) // 2 for c in (8, 7, 7, 6, 6))


# --- values against an independent reference --------------------------------

@pytest.mark.parametrize("fields", [
    dict(),
    dict(cutoff_function=1),
    dict(cutoff_function=2, r_cut=3.7),
    dict(cutoff_function=3),
    dict(normalize_radial=True),
    dict(normalize_angular=True, normalize_radial=True),
    dict(super_vector=True, radial_weight=0.3, angular_weight=2.5),
    dict(super_vector=True, normalize_angular=True, include_radial=False, angular_weight=0.0),
    dict(exclude_self_interaction=False),
    dict(include_radial=False),
    dict(include_angular=False, normalize_radial=True),
    # High degrees: below x = l the Bessel functions are tiny, never noise.
    dict(l_max=10, n_radial=4),
])
def test_rows_match_reference(fields):
    rng = np.random.default_rng(21)
    structures = [small_cell(rng, 7), small_cell(rng, 3, size=4.2)]
    o = c00ps_options([1, 8], r_cut=4.0, n_radial=5, l_max=4)
    for k, v in fields.items():
        setattr(o, k, v)
    got = compute(o, structures)
    ref = reference_rows(o, structures)
    assert got.shape == ref.shape
    np.testing.assert_allclose(got, ref, rtol=1e-10, atol=1e-13 * np.abs(ref).max())


# Three hydrogens 2.3-2.9 apart: every atom has two neighbours.
TRIMER = ([1, 1, 1], [[1.0, 1.0, 1.0], [3.3, 1.2, 1.1], [1.6, 3.4, 0.7]], BOX)


def trimer_neighbours(i):
    """(vector, distance) of the two neighbours of atom i of TRIMER."""
    p = np.asarray(TRIMER[1])
    return [(p[j] - p[i], float(np.linalg.norm(p[j] - p[i]))) for j in range(3) if j != i]


@pytest.mark.parametrize("n_radial", [127, 128, 150, 156250])
def test_radial_block_of_large_zeros_matches_the_exact_norms(n_radial):
    # The zeros above 400 (from k = 128) outgrow the norm quadrature: 1e-10 off
    # at n_radial 135 and 0.17 of the row from 300 up. 156250 is the largest
    # n_radial accepted at l_max 0.
    o = c00ps_options([1], r_cut=5.0, n_radial=n_radial, l_max=0, include_angular=False)
    got = compute(o, [TRIMER])
    ks = sorted(k for k in {*range(1, 6), *range(120, 136), *np.linspace(1, n_radial, 40).astype(int),
                            *range(n_radial - 5, n_radial + 1)} if k <= n_radial)
    want = np.array([[float(sum(exact_radial(o, 0, k, r) for _, r in trimer_neighbours(i)))
                      / SQRT_4PI for k in ks] for i in range(3)])
    # At z = 5e5 the argument z r / rc carries an absolute rounding of 3e-11.
    tolerance = 1e-9 if n_radial > 1000 else 1e-13
    np.testing.assert_allclose(got[:, np.array(ks) - 1], want, rtol=0,
                               atol=tolerance * np.abs(want).max())


def test_angular_blocks_of_large_zeros_match_the_exact_norms():
    o = c00ps_options([1], r_cut=5.0, n_radial=200, l_max=4, exclude_self_interaction=False)
    calc = tv.C00PSMlffCalculator(o)
    counts = calc.radial_counts
    rows = calc.compute(*make_batch([TRIMER]))
    start = counts[0]
    for l, h in enumerate(counts):
        picks = [0, 3, 100, 126, 127, 128, 129, 160, h - 1]
        scale = (2 * l + 1) / (4 * math.pi) * math.sqrt(8 * math.pi ** 2 / (2 * l + 1))
        got, want = [], []
        for atom in range(3):
            nb = trimer_neighbours(atom)
            g = {n: [exact_radial(o, l, n + 1, r) for _, r in nb] for n in picks}
            for i, j in ((i, j) for i in picks for j in picks if j >= i):
                want.append(scale * sum(
                    float(eval_legendre(l, float(u @ v) / (ru * rv)) * g[j][p] * g[i][k])
                    for k, (u, ru) in enumerate(nb) for p, (v, rv) in enumerate(nb)))
                got.append(rows[atom, start + i * h - i * (i - 1) // 2 + (j - i)])
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max(), err_msg=l)
        start += h * (h + 1) // 2
    assert start == rows.shape[1]


def exact_structures():
    rng = np.random.default_rng(40)
    cell = np.diag([3.1, 3.3, 3.6]) + rng.uniform(-0.3, 0.3, (3, 3))
    numbers, positions, _ = random_structure(rng, 4, species=(1, 6, 8), cell=cell)
    # A coincident atom of another species, and its own images inside r_cut.
    numbers = np.append(numbers, 6 if numbers[0] != 6 else 1).astype(np.int32)
    positions = np.vstack([positions, positions[0]])
    far = ([8, 1], [[1, 1, 1], [4.5, 1, 1]], np.eye(3) * 7.0)  # no neighbours
    return [(numbers, positions, cell), far]


@pytest.mark.parametrize("fields", [
    dict(),
    dict(cutoff_function=1, exclude_self_interaction=False),
    dict(cutoff_function=2, normalize_radial=True),
    dict(cutoff_function=3, normalize_angular=True, super_vector=True, radial_weight=0.3,
         angular_weight=2.5),
    dict(include_radial=False, l_max=7, n_radial=2),
    dict(include_angular=False, super_vector=True, radial_weight=2.0, n_radial=7),
    # Zeros above 400 take the closed-form norm.
    dict(include_angular=False, l_max=0, n_radial=135),
])
def test_rows_follow_the_order_of_evaluation_bit_for_bit(fields):
    # Every sum in its stated order, every product left to right: the rows of a
    # line-by-line transcription in Python floats are equal, not just close.
    o = c00ps_options([8, 1, 6], **dict(dict(r_cut=3.4, n_radial=4, l_max=3), **fields))
    structures = exact_structures()
    expected = np.concatenate([structure_rows(o, *s) for s in structures])
    got = compute(o, structures)
    assert got.shape == expected.shape
    assert np.abs(expected[:5]).max() > 0.0 and not expected[5:].any()
    np.testing.assert_array_equal(got, expected)


def test_high_degree_blocks_carry_signal():
    # With noisy Bessel functions the norms of degrees 6 and up were huge,
    # which zeroed those blocks.
    rng = np.random.default_rng(22)
    o = c00ps_options([1, 8], r_cut=4.0, n_radial=6, l_max=9, include_radial=False)
    calc = tv.C00PSMlffCalculator(o)
    out = calc.compute(*make_batch([small_cell(rng, 6)]))
    h = [2 * c for c in calc.radial_counts]
    starts = np.cumsum([0] + [x * (x + 1) // 2 for x in h])
    for l in range(6, 10):
        block = out[:, starts[l]:starts[l + 1]]
        assert np.abs(block).max() > 1e-3 * np.abs(out).max(), l


# --- closed forms -----------------------------------------------------------

def test_single_neighbour_with_self_products():
    # One neighbour, cos = 1: degree l holds f a g_i g_j with f a = sqrt(2l + 1) / sqrt(2).
    d, rc = 1.3, 3.0
    o = c00ps_options([1, 8], r_cut=rc, n_radial=3, l_max=2, exclude_self_interaction=False)
    calc = tv.C00PSMlffCalculator(o)
    out = calc.compute(*make_batch([([1, 8], [[3, 3, 3], [3, 3, 3 + d]], BOX)]))
    basis = ReferenceBasis(o)
    fc = (math.cos(d * math.pi / rc) + 1) / 2
    col = 2 * calc.radial_counts[0]
    for l, c in enumerate(calc.radial_counts):
        g = np.zeros(2 * c)  # the neighbour is O, species index 1
        g[c:] = [fc * spherical_jn(l, d * basis.zeros[l][k] / rc) / basis.norms[l][k] for k in range(c)]
        if l == 0:
            np.testing.assert_allclose(out[0, :2 * c], g / SQRT_4PI, rtol=1e-12)
        outer = np.outer(g, g)[np.triu_indices(len(g))]
        expected = outer * math.sqrt(2 * l + 1) / math.sqrt(2)
        np.testing.assert_allclose(out[0, col:col + len(outer)], expected, rtol=1e-12, atol=1e-15)
        col += len(outer)
    assert col == calc.feature_count
    # Excluding self products leaves a single neighbour no angular terms.
    o.exclude_self_interaction = True
    out = compute(o, [([1, 8], [[3, 3, 3], [3, 3, 3 + d]], BOX)])
    assert out[0, :6].any() and not out[0, 6:].any()


@pytest.mark.parametrize("fields", [dict(), dict(normalize_radial=True, normalize_angular=True),
                                    dict(super_vector=True)])
def test_atom_without_neighbours_has_a_zero_row(fields):
    o = c00ps_options([1], r_cut=3.0, n_radial=3, l_max=2, **fields)
    out = compute(o, [([1, 1], [[1, 1, 1], [10, 1, 1]], BOX)])
    assert not out.any()
    # And a lone atom in a small cell sees its own images.
    assert compute(o, [([1], [[0.3, 0.2, 0.1]], np.eye(3) * 2.0)]).all(axis=1).any()


def test_coincident_atoms_do_not_see_each_other():
    o = c00ps_options([1, 8], r_cut=3.0, n_radial=3, l_max=3)
    both = compute(o, [([1, 8, 1], [[5, 5, 5], [5, 5, 5], [6.1, 5.2, 4.3]], BOX)])
    alone_h = compute(o, [([1, 1], [[5, 5, 5], [6.1, 5.2, 4.3]], BOX)])
    alone_o = compute(o, [([8, 1], [[5, 5, 5], [6.1, 5.2, 4.3]], BOX)])
    np.testing.assert_array_equal(both[0], alone_h[0])
    np.testing.assert_array_equal(both[1], alone_o[0])


def test_neighbour_exactly_at_the_cutoff_adds_nothing():
    o = c00ps_options([1], r_cut=3.0, n_radial=3, l_max=3)
    inside = compute(o, [([1, 1], [[5, 5, 5], [5, 6, 5]], BOX)])
    both = compute(o, [([1, 1, 1], [[5, 5, 5], [5, 6, 5], [8, 5, 5]], BOX)])
    np.testing.assert_array_equal(both[0], inside[0])


@pytest.mark.parametrize("fields, switch, below, above", [
    (dict(include_angular=False), "normalize_radial", 0.9e-3, 1.2e-3),
    (dict(include_radial=False, exclude_self_interaction=False), "normalize_angular", 0.028, 0.036),
    (dict(exclude_self_interaction=False), "super_vector", 0.9e-3, 1.2e-3),
])
def test_rows_with_a_squared_sum_not_above_1e_20_are_not_normalised(fields, switch, below, above):
    # One neighbour just inside the cutoff: the smaller the gap, the smaller the row.
    for gap, scaled in ((below, False), (above, True)):
        s = [([1, 1], [[5, 5, 5], [5, 5, 8.0 - gap]], BOX)]
        raw = compute(c00ps_options([1], r_cut=3.0, n_radial=3, l_max=2, **fields), s)
        squares = (raw[0] ** 2).sum()
        assert (squares > 1e-20) == scaled and 1e-21 < squares < 1e-19, squares
        out = compute(c00ps_options([1], r_cut=3.0, n_radial=3, l_max=2, **{switch: True}, **fields), s)
        if scaled:
            np.testing.assert_allclose(out, raw / math.sqrt(squares), rtol=1e-13)
        else:
            np.testing.assert_array_equal(out, raw)


def test_radial_weight_under_super_vector_cancels_in_the_normalisation():
    rng = np.random.default_rng(23)
    s = [small_cell(rng, 5)]
    weighted = compute(c00ps_options([1, 8], r_cut=4.0, include_angular=False, super_vector=True,
                                     radial_weight=4.0), s)
    plain = compute(c00ps_options([1, 8], r_cut=4.0, include_angular=False, normalize_radial=True), s)
    np.testing.assert_allclose(weighted, plain, rtol=1e-14, atol=1e-16)
    np.testing.assert_allclose((weighted ** 2).sum(axis=1), 1.0, rtol=1e-14)
    # Without super_vector the weights change nothing.
    a = compute(c00ps_options([1, 8], r_cut=4.0, radial_weight=9.0, angular_weight=0.1), s)
    np.testing.assert_array_equal(a, compute(c00ps_options([1, 8], r_cut=4.0), s))


# --- invariances and paths ------------------------------------------------

FULL = c00ps_options([1, 8], r_cut=4.0, n_radial=5, l_max=6)


STRUCTURE = small_cell(np.random.default_rng(24), 14)
VARIANTS = symmetry_variants(STRUCTURE)


def _close(a, b):
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12 * np.abs(b).max())


@pytest.mark.parametrize("name, variant, rows", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_rotation_reflection_translation_permutation_and_cells(name, variant, rows):
    _close(compute(FULL, [variant]), compute(FULL, [STRUCTURE])[rows])


def test_bit_identical_across_threads_and_batching():
    rng = np.random.default_rng(27)
    structures = [small_cell(rng, n) for n in (9, 1, 17, 4)]
    reference = compute(FULL, structures)
    singles = np.concatenate([compute(FULL, [s]) for s in structures])
    np.testing.assert_array_equal(reference, singles)
    # Requests beyond the processor count, for the search too, are capped.
    for threads in (1, 2, 3, 5, 64, 2 ** 31 - 1, -3):
        o = c00ps_options([1, 8], r_cut=4.0, n_radial=5, l_max=6, num_threads=threads)
        np.testing.assert_array_equal(compute(o, structures), reference)
        np.testing.assert_array_equal(compute(o, structures[2:3]), reference[10:27])


def test_structure_without_atoms_in_a_batch():
    rng = np.random.default_rng(29)
    s = small_cell(rng, 6)
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5)
    np.testing.assert_array_equal(compute(FULL, [empty, s, empty]), compute(FULL, [s]))


def test_order_of_checks_and_control_left_alone():
    ok = [([1, 8], [[0, 0, 0], [1, 0, 0]], BOX)]
    control = tv.ComputeControl()
    control.reset(7)
    control.cancel()
    calc = tv.C00PSMlffCalculator(FULL)
    numbers, positions, cells, pbc, offsets = make_batch(ok)
    cases = [
        ((numbers, positions, cells, pbc * 0, offsets), "only fully periodic structures are supported"),
        ((numbers, positions, cells * 0, pbc, offsets), "cell matrix is singular"),
        ((numbers * 0 + 6, positions, cells, pbc, offsets),
         "batch contains an atomic number outside calculator species"),
        ((numbers * 0, positions, cells, pbc, offsets), "atomic numbers must be positive"),
    ]
    for arrays, message in cases:
        with pytest.raises(ValueError) as err:
            calc.compute(*arrays, control)
        assert str(err.value) == message
    assert control.cancelled() and control.total() == 7 and control.completed() == 0
    calc.close()
    assert calc.closed()
    # The closed test comes before the batch checks.
    with pytest.raises(RuntimeError, match="^C00PS-MLFF calculator is closed$"):
        calc.compute(numbers, positions, cells, pbc * 0, offsets, control)
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        calc.compute(numbers, positions[:, :2], cells, pbc, offsets, control)


# --- closing ---------------------------------------------

def test_close_lets_a_running_call_finish():
    # About half a second of work on every core here: a machine ten times
    # quicker is still well inside the batch when the close comes.
    rng = np.random.default_rng(32)
    arrays = make_batch([random_structure(rng, 32, cell=np.eye(3) * 8.0) for _ in range(160)])
    calc = tv.C00PSMlffCalculator(c00ps_options([1, 8]))
    control = tv.ComputeControl()
    box, running = close_while_running(calc, lambda: calc.compute(*arrays, control=control),
                                       control)
    assert running, "the call ended before the close"
    assert box["result"].shape == (160 * 32, calc.feature_count)
    with pytest.raises(RuntimeError, match="^C00PS-MLFF calculator is closed$"):
        calc.compute(*arrays)


def test_two_calculators_side_by_side_match_their_serial_results():
    # Each thread has its own scratch; two calls at once must not share it.
    rng = np.random.default_rng(33)
    many = make_batch([random_structure(rng, 24, cell=np.eye(3) * 7.0) for _ in range(12)])
    one = make_batch([random_structure(rng, 150, cell=np.eye(3) * 12.0)])
    a = tv.C00PSMlffCalculator(c00ps_options([1, 8]))
    b = tv.C00PSMlffCalculator(c00ps_options([1, 8], r_cut=4.5, n_radial=4, l_max=7,
                                             exclude_self_interaction=False))
    jobs = [(a, many), (b, many), (a, one), (b, one)]
    expected = [calc.compute(*arrays) for calc, arrays in jobs]
    running = [run_in_thread(calc, arrays, None) for calc, arrays in jobs[:2]] + [
        run_in_thread(tv.C00PSMlffCalculator(c00ps_options([1, 8])), one, None),
        run_in_thread(tv.C00PSMlffCalculator(c00ps_options([1, 8], r_cut=4.5, n_radial=4, l_max=7,
                                                            exclude_self_interaction=False)), one, None)]
    for (thread, box), want in zip(running, expected):
        thread.join()
        np.testing.assert_array_equal(box["result"], want)
