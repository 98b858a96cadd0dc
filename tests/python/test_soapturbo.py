import math
import threading
import time

import numpy as np
import pytest

import _tovarin as tv
from batches import make_batch, moved_copies, random_structure, recell, supercell
from soapturbo_helpers import PER_SPECIES, compute, options, reference_rows, water
import soapturbo_exact
import soapturbo_transcript
from thread_helpers import shortest_run, wait_for

BOX = np.eye(3) * 30.0
FIELDS = ["species", "alpha_max", "central_species", "atom_sigma_r", "atom_sigma_r_scaling",
          "atom_sigma_t", "atom_sigma_t_scaling", "amplitude_scaling", "central_weight", "l_max",
          "rcut_hard", "rcut_soft", "nf", "radial_enhancement", "basis", "compression",
          "num_threads"]


def lone(z=1, box=BOX):
    return ([z], [[1.0, 2.0, 3.0]], box)


# --- registration ---------------------------------------------------------

def test_options_fields_defaults_and_order():
    o = tv.SoapTurboOptions()
    assert [k for k, v in vars(tv.SoapTurboOptions).items() if isinstance(v, property)] == FIELDS
    for name in FIELDS[:9]:
        assert getattr(o, name) == []
    assert (o.l_max, o.rcut_hard, o.rcut_soft, o.nf) == (6, 5.0, 5.0, 1.0)
    assert (o.radial_enhancement, o.basis, o.compression, o.num_threads) == (0, 0, "", 0)


def test_option_fields_convert_and_copy():
    o = tv.SoapTurboOptions()
    o.species = (1, 8)
    o.species.append(3)
    assert o.species == [1, 8]
    o.atom_sigma_r = [1, 2]
    assert o.atom_sigma_r == [1.0, 2.0]
    with pytest.raises(TypeError):
        o.l_max = 2 ** 31
    with pytest.raises(TypeError):
        o.basis = 1.0
    assert (o.l_max, o.basis) == (6, 0)
    # The compression is stored as given; it is normalised only when used.
    o.compression = " NONE"
    assert o.compression == " NONE"


def test_calculator_surface():
    o = options([8, 1], alpha_max=[2, 3], l_max=0)
    calc = tv.SoapTurboCalculator(o)
    o.species = [3]
    o.alpha_max = [9]
    assert calc.species == [8, 1] and calc.feature_count == 15
    calc.species.append(5)
    assert calc.species == [8, 1]
    with pytest.raises(AttributeError):
        calc.feature_count = 3
    with pytest.raises(TypeError):
        tv.SoapTurboCalculator(None)
    with pytest.raises(TypeError):
        tv.SoapTurboCalculator(options=o)
    with pytest.raises(TypeError):
        tv.SoapTurboCalculator(tv.SoapOptions())
    with pytest.raises(TypeError):
        calc.compute(*make_batch([lone()]), num_threads=1)


@pytest.mark.parametrize("compression, count", [
    ("", 15), ("none", 15), ("NoNe", 15), ("OFF", 15), ("off", 15),
    ("trivial", 9), ("TriVial", 9),
])
def test_feature_count_of_two_species(compression, count):
    o = options([1, 8], alpha_max=[2, 3], l_max=0, compression=compression)
    assert tv.SoapTurboCalculator(o).feature_count == count
    assert compute(o, [lone()]).shape == (1, count)


@pytest.mark.parametrize("recipe, count", [
    ("0_0", 4), ("0_1", 4 * 3), ("0_2", 4 * 6), ("1_0", 4 * 2), ("1_1", 4 * 3 * 2),
    ("1_2", 4 * 3 * 3 * 2), ("2_0", 4 * 3), ("2_1", 4 * 3 * 2 * 2), ("2_2", 4 * 21),
])
def test_recipe_feature_counts(recipe, count):
    o = options([1, 6, 8], alpha_max=[2, 2, 2], l_max=3, compression=recipe)
    assert tv.SoapTurboCalculator(o).feature_count == count
    assert compute(o, [lone(6)]).shape == (1, count)


@pytest.mark.parametrize("compression", ["", "none", "trivial", "0_0", "1_2", "2_2"])
def test_empty_record_counts_nothing_until_compute(compression):
    o = tv.SoapTurboOptions()
    o.compression = compression
    calc = tv.SoapTurboCalculator(o)
    assert calc.feature_count == 0
    with pytest.raises(ValueError, match="^SOAPTurbo species and alpha_max must have the same non-zero length$"):
        calc.compute(*make_batch([]))


def test_huge_unvalidated_counts():
    # "trivial" with alpha_max 10^6: closed form, no pair loop.
    o = tv.SoapTurboOptions()
    o.species, o.alpha_max, o.l_max, o.compression = [1], [10 ** 6], 0, "trivial"
    assert tv.SoapTurboCalculator(o).feature_count == 10 ** 6
    # Counts that do not fit in 64 bits are refused by the property, and
    # compute reports the options, not a NumPy or memory error.
    o.species, o.alpha_max, o.l_max, o.compression = [1, 2, 3], [2 ** 31 - 1] * 3, 20, ""
    with pytest.raises(OverflowError):
        tv.SoapTurboCalculator(o).feature_count
    for compression in ("", "trivial", "2_2"):
        o.compression = compression
        with pytest.raises(ValueError, match="^SOAPTurbo alpha_max exceeds the upstream stable range$"):
            tv.SoapTurboCalculator(o).compute(*make_batch([lone()]))
    # Negative sizes count no column, and compute names the bad field.
    o.species, o.alpha_max, o.l_max, o.compression = [1], [-4], 3, ""
    assert tv.SoapTurboCalculator(o).feature_count == 0
    o.alpha_max, o.l_max = [3], -7
    assert tv.SoapTurboCalculator(o).feature_count == 0
    with pytest.raises(ValueError, match="^invalid SOAPTurbo parameters$"):
        tv.SoapTurboCalculator(o).compute(*make_batch([lone()]))


# --- validation -----------------------------------------------------------

LENGTH = "SOAPTurbo species and alpha_max must have the same non-zero length"
INVALID = "invalid SOAPTurbo parameters"
RANGE = "SOAPTurbo alpha_max exceeds the upstream stable range"
POSITIVE = "SOAPTurbo species parameters must remain positive and finite"
COMPRESSION = "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"
EQUAL = "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max"
CENTRAL = "SOAPTurbo central_species must be contained in species"


@pytest.mark.parametrize("changes, message", [
    (dict(species=[]), LENGTH),
    (dict(alpha_max=[3]), LENGTH),
    (dict(species=[], alpha_max=[], l_max=-1), LENGTH),
    (dict(l_max=21), INVALID),
    (dict(l_max=-1), INVALID),
    (dict(rcut_hard=0.0), INVALID),
    (dict(rcut_hard=math.inf, rcut_soft=math.inf), INVALID),
    (dict(rcut_soft=3.6), INVALID),
    (dict(rcut_soft=0.0), INVALID),
    (dict(rcut_soft=math.nan), INVALID),
    (dict(nf=0.0), INVALID),
    (dict(nf=math.inf), INVALID),
    (dict(basis=2), INVALID),
    (dict(basis=-1), INVALID),
    (dict(radial_enhancement=3), INVALID),
    (dict(radial_enhancement=-1), INVALID),
    # The parameter checks come before the alpha_max range.
    (dict(alpha_max=[0, 3], basis=2), INVALID),
    (dict(alpha_max=[0, 3]), RANGE),
    (dict(alpha_max=[3, 11]), RANGE),
    (dict(alpha_max=[3, 12], basis=1), RANGE),
    (dict(alpha_max=[3, 3], atom_sigma_r=[0.4]), "SOAPTurbo atom_sigma_r must have one value per species"),
    (dict(atom_sigma_r=[0.4, math.nan]), "SOAPTurbo atom_sigma_r must be finite"),
    (dict(atom_sigma_r_scaling=[0.1, 0.1, 0.1]), "SOAPTurbo atom_sigma_r_scaling must have one value per species"),
    (dict(atom_sigma_t=[math.inf, 0.4]), "SOAPTurbo atom_sigma_t must be finite"),
    (dict(atom_sigma_t_scaling=[]), "SOAPTurbo atom_sigma_t_scaling must have one value per species"),
    (dict(amplitude_scaling=[-math.inf, 0.0]), "SOAPTurbo amplitude_scaling must be finite"),
    # Each list is tested whole (length, then values) before the next.
    (dict(atom_sigma_r=[math.nan, 0.4], central_weight=[1.0]), "SOAPTurbo atom_sigma_r must be finite"),
    (dict(central_weight=[1.0]), "SOAPTurbo central_weight must have one value per species"),
    (dict(central_weight=[1.0, math.nan], amplitude_scaling=[-1.0, 0.0]), "SOAPTurbo central_weight must be finite"),
    (dict(atom_sigma_r=[0.4, 0.0]), POSITIVE),
    (dict(atom_sigma_t=[-0.1, 0.4]), POSITIVE),
    (dict(amplitude_scaling=[1.0, -0.5]), POSITIVE),
    # rcut_hard x scaling + sigma must stay above 0; exactly 0 fails.
    (dict(atom_sigma_r=[0.35, 0.4], atom_sigma_r_scaling=[-0.1, 0.0]), POSITIVE),
    (dict(atom_sigma_t=[0.7, 0.4], atom_sigma_t_scaling=[-0.2, 0.0]), POSITIVE),
    (dict(compression="1_3"), COMPRESSION),
    (dict(compression="2_2 "), COMPRESSION),
    (dict(compression=" off"), COMPRESSION),
    (dict(compression="1"), COMPRESSION),
    (dict(compression="2_"), COMPRESSION),
    (dict(compression="1-1"), COMPRESSION),
    (dict(compression="\u0130_1"), COMPRESSION),
    (dict(compression="2_2", alpha_max=[3, 2]), EQUAL),
    (dict(compression="0_0", alpha_max=[3, 2], central_species=[5]), EQUAL),
    (dict(central_species=[8, 5]), CENTRAL),
    (dict(central_species=[5], compression="bad"), COMPRESSION),
])
def test_option_messages(changes, message):
    o = options([1, 8])
    for name, value in changes.items():
        setattr(o, name, value)
    with pytest.raises(ValueError) as err:
        compute(o, [([1, 8], [[0, 0, 0], [1, 0, 0]], BOX)])
    assert str(err.value) == message


def test_accepted_edges():
    ok = [([1, 8], [[0, 0, 0], [1, 0, 0]], BOX)]
    for changes in (dict(rcut_soft=3.5), dict(alpha_max=[11, 1], basis=1), dict(l_max=20, alpha_max=[1, 1]),
                    dict(atom_sigma_r_scaling=[-0.1, 0.0]), dict(amplitude_scaling=[0.0, 0.0]),
                    dict(compression="trivial", alpha_max=[3, 1]), dict(species=[1, 8, 1], alpha_max=[2, 2, 2],
                                                                        atom_sigma_r=[0.4] * 3)):
        o = options([1, 8])
        for name, value in changes.items():
            setattr(o, name, value)
        for name in PER_SPECIES:
            if len(getattr(o, name)) != len(o.species):
                setattr(o, name, [PER_SPECIES[name]] * len(o.species))
        if len(o.species) == 3:
            # Repeated species pass validation and are refused by the batch check.
            with pytest.raises(ValueError, match="^species must not contain duplicates$"):
                compute(o, ok)
            continue
        out = compute(o, ok)
        assert out.shape == (2, tv.SoapTurboCalculator(o).feature_count) and np.isfinite(out).all()


# --- order of errors ------------------------------------------------------

def singular(**fields):
    # Eleven functions whose Gaussian is too close to the polynomial span.
    return options([1, 8], alpha_max=[3, 11], basis=1, atom_sigma_r=[0.4, 1.0], rcut_hard=5.0,
                   rcut_soft=5.0, **fields)


def test_order_of_errors():
    control = tv.ComputeControl()
    control.reset(7)
    control.cancel()
    hydrogen = make_batch([lone(1)])
    numbers, positions, cells, pbc, offsets = hydrogen
    calc = tv.SoapTurboCalculator(singular(nf=-1.0))
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        calc.compute(numbers, positions[:, :2], cells, pbc, offsets, control)
    with pytest.raises(ValueError, match="^invalid SOAPTurbo parameters$"):
        calc.compute(numbers * 0, positions, cells * 0, pbc, offsets, control)
    calc = tv.SoapTurboCalculator(singular())
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        calc.compute(numbers * 0, positions, cells * 0, pbc, offsets, control)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(numbers + 5, positions, cells * 0, pbc, offsets, control)
    # None of these reset or touched the control.
    assert control.cancelled() and control.total() == 7 and control.completed() == 0
    # The singular overlap belongs to O, absent from the batch, and still wins
    # over the singular cell; it needs atoms.
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        calc.compute(numbers, positions, cells * 0, pbc, offsets, control)
    empty = calc.compute(*make_batch([]), control=control)
    assert empty.shape == (0, calc.feature_count)
    good = tv.SoapTurboCalculator(options([1, 8]))
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        good.compute(numbers, positions, cells * 0, pbc, offsets)
    closed = tv.SoapTurboCalculator(singular(nf=-1.0))
    closed.close()
    assert closed.closed()
    with pytest.raises(RuntimeError, match="^SOAPTurbo calculator is closed$"):
        closed.compute(*make_batch([]), control=control)
    with pytest.raises(ValueError, match="^StructureBatch arrays have inconsistent lengths$"):
        closed.compute(numbers, positions, cells, pbc, np.array([0, 1, 1], dtype=np.int64))


def test_pbc_is_never_read():
    rng = np.random.default_rng(3)
    numbers, positions, cells, pbc, offsets = make_batch([random_structure(rng, 7), random_structure(rng, 4)])
    o = options([1, 8])
    reference = compute(o, [])
    calc = tv.SoapTurboCalculator(o)
    base = calc.compute(numbers, positions, cells, pbc, offsets)
    for flags in (pbc * 0, pbc * 7 - 9):
        np.testing.assert_array_equal(calc.compute(numbers, positions, cells, flags, offsets), base)
    assert reference.shape == (0, calc.feature_count)


@pytest.mark.parametrize("offsets", [[0, 5, 3, 11], [1, 5, 8, 11], [0, 5, 8, 10], [0, 5, 8, 12]])
def test_offsets_that_do_not_describe_the_arrays_are_refused(offsets):
    rng = np.random.default_rng(4)
    numbers, positions, cells, pbc, _ = make_batch([random_structure(rng, n) for n in (5, 3, 3)])
    with pytest.raises(ValueError, match="^offsets (must be monotonic|do not describe the flattened arrays)$"):
        tv.SoapTurboCalculator(options()).compute(numbers, positions, cells, pbc,
                                                  np.array(offsets, dtype=np.int64))


# --- values ---------------------------------------------------------------

def spectrum_index(n, L):
    """(i, j, l) of each uncompressed column."""
    return [(i, j, l) for i in range(n) for j in range(i, n) for l in range(L)]


def test_lone_atom_holds_only_its_centre_term():
    o = options([1, 8], alpha_max=[3, 4], l_max=3)
    row = compute(o, [lone(8, np.eye(3) * 8.0)])[0]
    assert math.isclose(np.linalg.norm(row), 1.0, rel_tol=1e-14)
    index = spectrum_index(7, 4)
    for (i, j, l), v in zip(index, row):
        # Only the O block (radial 3..6) at l = 0 is non-zero, and it is rank one.
        assert (v != 0.0) == (i >= 3 and l == 0)
    block = {(i, j): v for (i, j, l), v in zip(index, row) if l == 0}
    for i in range(3, 7):
        for j in range(i + 1, 7):
            assert math.isclose(block[i, j] ** 2, 2 * block[i, i] * block[j, j], rel_tol=1e-12)
    # basis 1 with no central weight leaves nothing at all.
    o = options([1, 8], alpha_max=[3, 4], basis=1, central_weight=[1.0, 0.0])
    assert not compute(o, [lone(8, np.eye(3) * 8.0)]).any()
    o.central_weight = [0.0, 1.0]
    assert compute(o, [lone(8, np.eye(3) * 8.0)]).any()


def test_small_rows_are_left_unnormalised():
    o = options([1], central_weight=[1e-9], l_max=1)
    small = compute(o, [lone()])[0]
    o.central_weight = [2e-9]
    double = compute(o, [lone()])[0]
    assert 0 < np.linalg.norm(double) < 1e-5
    np.testing.assert_allclose(double, 4 * small, rtol=1e-13)
    o.central_weight = [1.0]
    unit = compute(o, [lone()])[0]
    np.testing.assert_allclose(unit, small / np.linalg.norm(small), rtol=1e-13)


def test_one_neighbour_spectrum_is_rank_one_above_degree_zero():
    o = options([1, 8], alpha_max=[2, 3], l_max=4)
    out = compute(o, [([1, 8], [[5, 5, 5], [6.1, 5.7, 4.2]], BOX)])
    index = spectrum_index(5, 5)
    for row in out:
        table = {(i, j, l): v for (i, j, l), v in zip(index, row)}
        for l in range(1, 5):
            for i in range(5):
                for j in range(i + 1, 5):
                    lhs = table[i, j, l] ** 2
                    assert math.isclose(lhs, 2 * table[i, i, l] * table[j, j, l], rel_tol=1e-10, abs_tol=1e-30)
        assert any(table[i, j, 2] != 0 for i in range(5) for j in range(i, 5))


def test_neighbour_at_exactly_rcut_hard_adds_nothing():
    o = options([1], rcut_hard=3.0, rcut_soft=2.5)
    alone = compute(o, [lone()])
    at_cutoff = compute(o, [([1, 1], [[1.0, 2.0, 3.0], [4.0, 2.0, 3.0]], BOX)])
    np.testing.assert_array_equal(at_cutoff, np.vstack([alone, alone]))
    inside = compute(o, [([1, 1], [[1.0, 2.0, 3.0], [3.999, 2.0, 3.0]], BOX)])
    assert not np.array_equal(inside[0], alone[0])


def pair(r):
    return ([1, 8], [[5.0, 5.0, 5.0], [5.0 + r * 0.6, 5.0 + r * 0.8, 5.0]], BOX)


def test_buffer_term_only_where_the_filter_reaches():
    # nf enters only through the buffer region [rcut_soft, rcut_hard]. With
    # rcut_soft 3.0 and widths 0.4 + 0.05 r, a neighbour closer than 7/6 ends
    # four widths before rcut_soft and gets no buffer term at all.
    def rows(r, **fields):
        return compute(options([1, 8], l_max=2, **fields), [pair(r)])

    np.testing.assert_array_equal(rows(1.1, nf=4.0), rows(1.1, nf=1.0))
    assert not np.array_equal(rows(1.3, nf=4.0), rows(1.3, nf=1.0))
    assert not np.array_equal(rows(3.2, nf=4.0), rows(3.2, nf=1.0))
    # rcut_soft equal to rcut_hard: no buffer region, whatever the distance.
    for r in (1.1, 2.9, 3.45):
        np.testing.assert_array_equal(rows(r, rcut_soft=3.5, nf=4.0), rows(r, rcut_soft=3.5, nf=0.3))


def test_central_species_keeps_rows_of_listed_species_only():
    everyone = compute(options([1, 8]), [water()])
    o = options([1, 8], central_species=[8])
    out = compute(o, [water()])
    assert not out[1:].any()
    np.testing.assert_array_equal(out[0], everyone[0])
    # The O row sees its H neighbours.
    assert not np.array_equal(out[0], compute(o, [([8], [[3.0, 3.0, 3.0]], np.eye(3) * 6.0)])[0])


def test_species_order_decides_the_blocks():
    s = [water()]
    a = compute(options([1, 8], alpha_max=[2, 3], l_max=2), s)
    b = compute(options([8, 1], alpha_max=[3, 2], l_max=2), s)
    L = 3
    ia, ib = spectrum_index(5, L), spectrum_index(5, L)
    # Radial index k of species order [1, 8] is (k + 3) % 5 in order [8, 1].
    move = lambda k: (k + 3) % 5
    column_b = {t: c for c, t in enumerate(ib)}
    for c, (i, j, l) in enumerate(ia):
        u, v = sorted((move(i), move(j)))
        np.testing.assert_allclose(a[:, c], b[:, column_b[u, v, l]], rtol=1e-12, atol=1e-15)


def test_recipes_relate_to_the_uncompressed_row():
    rng = np.random.default_rng(5)
    s = [random_structure(rng, 6)]
    full = compute(options([1, 8], alpha_max=[2, 2], l_max=2), s)
    index = spectrum_index(4, 3)
    np.testing.assert_array_equal(compute(options([1, 8], alpha_max=[2, 2], l_max=2, compression="2_2"), s), full)
    # 0_0: one column per l summing every pair (sqrt 2 once more off the diagonal).
    expected = np.zeros((len(full), 3))
    for c, (i, j, l) in enumerate(index):
        expected[:, l] += full[:, c] * (1.0 if i == j else math.sqrt(2.0))
    expected /= np.linalg.norm(expected, axis=1)[:, None]
    np.testing.assert_allclose(compute(options([1, 8], alpha_max=[2, 2], l_max=2, compression="0_0"), s),
                               expected, rtol=1e-12)
    # trivial: the pairs with a block start (radial 0 or 2), renormalised.
    chosen = [c for c, (i, j, l) in enumerate(index) if {i, j} & {0, 2}]
    trivial = compute(options([1, 8], alpha_max=[2, 2], l_max=2, compression="trivial"), s)
    sub = full[:, chosen]
    np.testing.assert_allclose(trivial, sub / np.linalg.norm(sub, axis=1)[:, None], rtol=1e-12)


def recipe_of_full_row(full, recipe, a, A, L):
    """The compressed rows of a recipe built from the uncompressed rows: every
    ordered pair (i, j) of combined radial indices adds its plain product to the
    column it reduces to; the columns of a symmetric recipe whose reduced members
    differ take the unordered pairs with sqrt 2 instead."""
    x, y = int(recipe[0]), int(recipe[2])
    dx, ex = (a if x > 0 else 1), (a if x == 2 else 1)
    dy, ey = (A if y > 0 else 1), (A if y == 2 else 1)
    m = dx * dy
    p = lambda k: ((k // a) % dy) * dx + (k % a) % dx
    q = lambda k: ((k // a) % ey) * ex + (k % a) % ex
    symmetric = 1 not in (x, y)
    n = a * A
    plain = {}
    for c, (i, j, l) in enumerate(spectrum_index(n, L)):
        plain[i, j, l] = plain[j, i, l] = full[:, c] / (1.0 if i == j else math.sqrt(2.0))
    width = L * (m * (m + 1) // 2 if symmetric else ey * dy * ex * dx)
    out = np.zeros((len(full), width))
    for i in range(n):
        for j in range(n):
            for l in range(L):
                if symmetric:
                    lo, hi = sorted((p(i), p(j)))
                    column = L * (lo * (2 * m - lo + 1) // 2 + hi - lo) + l
                    if lo == hi:
                        out[:, column] += plain[i, j, l]
                    elif i < j:
                        out[:, column] += math.sqrt(2.0) * plain[i, j, l]
                else:
                    out[:, L * (p(i) * ex * ey + q(j)) + l] += plain[i, j, l]
    return out / np.linalg.norm(out, axis=1)[:, None]


@pytest.mark.parametrize("recipe", ["0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2"])
def test_every_recipe_is_a_linear_image_of_the_full_row(recipe):
    rng = np.random.default_rng(21)
    s = [random_structure(rng, 7), water()]
    a, L = 3, 3
    full = compute(options([1, 8], alpha_max=[a, a], l_max=L - 1), s)
    out = compute(options([1, 8], alpha_max=[a, a], l_max=L - 1, compression=recipe), s)
    expected = recipe_of_full_row(full, recipe, a, 2, L)
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=1e-11, atol=1e-14)


@pytest.mark.parametrize("changes", [
    dict(basis=1), dict(radial_enhancement=1), dict(radial_enhancement=2),
    dict(basis=1, radial_enhancement=2), dict(amplitude_scaling=[0.0, 2.0]), dict(rcut_soft=3.5),
    dict(l_max=0), dict(compression="1_2"), dict(compression="2_1"),
])
def test_variants_give_finite_unit_rows(changes):
    rng = np.random.default_rng(6)
    out = compute(options([1, 8], **changes), [random_structure(rng, 8)])
    assert np.isfinite(out).all()
    np.testing.assert_allclose(np.linalg.norm(out, axis=1), 1.0, rtol=1e-13)


# --- invariances and paths ------------------------------------------------

FULL = options([1, 8], alpha_max=[3, 4], l_max=4, basis=1, radial_enhancement=1,
               atom_sigma_t_scaling=[0.05, -0.02], amplitude_scaling=[1.0, 0.5])


@pytest.fixture(scope="module")
def structure():
    return random_structure(np.random.default_rng(11), 16)


def _close(a, b):
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12)


def test_rotation_reflection_translation_permutation(structure):
    base = compute(FULL, [structure])
    for moved, order in moved_copies(structure):
        _close(compute(FULL, [moved]), base[order])


def test_supercell_and_change_of_cell(structure):
    base = compute(FULL, [structure])
    _close(compute(FULL, [supercell(structure, 1)]), np.concatenate([base, base]))
    _close(compute(FULL, [recell(structure)]), base)


def test_threads_and_batching_are_bit_identical():
    rng = np.random.default_rng(7)
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5)
    structures = [random_structure(rng, n) for n in (9, 1, 12, 4)] + [empty, random_structure(rng, 5)]
    reference = compute(FULL, structures)
    singles = np.concatenate([compute(FULL, [s]) for s in structures])
    np.testing.assert_array_equal(reference, singles)
    for threads in (1, 2, 3, 8, -2):
        o = options([1, 8], alpha_max=[3, 4], l_max=4, basis=1, radial_enhancement=1,
                    atom_sigma_t_scaling=[0.05, -0.02], amplitude_scaling=[1.0, 0.5], num_threads=threads)
        np.testing.assert_array_equal(compute(o, structures), reference)
        np.testing.assert_array_equal(compute(o, structures[2:4]), reference[10:26])


def test_a_large_single_cell_matches_its_serial_rows():
    # Enough atoms for the neighbour search of one structure to run in
    # parallel as well; serial, threaded and batched rows are the same bits.
    rng = np.random.default_rng(17)
    cell = np.diag([11.0, 10.0, 9.0]) + rng.uniform(-0.5, 0.5, (3, 3))
    big = random_structure(rng, 600, cell=cell)
    small = random_structure(rng, 5)
    fields = dict(alpha_max=[2, 2], l_max=2, rcut_hard=2.5, rcut_soft=2.0)
    serial = compute(options([1, 8], num_threads=1, **fields), [big])
    for threads in (2, 4, 0):
        np.testing.assert_array_equal(compute(options([1, 8], num_threads=threads, **fields), [big]), serial)
    batched = compute(options([1, 8], num_threads=3, **fields), [small, big])
    np.testing.assert_array_equal(batched[5:], serial)


@pytest.mark.parametrize("threads", [1, 4])
def test_a_structure_with_too_many_images_fails_before_any_structure_counts(threads):
    # Each structure is searched as the loop reaches it, but a search that
    # cannot be made is still refused before the first structure runs.
    rng = np.random.default_rng(5)
    spread = ([1, 1], [[0.0, 0.0, 0.0], [2.0e9, 0.0, 0.0]], np.eye(3) * 10.0)
    structures = [random_structure(rng, 8) for _ in range(30)] + [spread, random_structure(rng, 3)]
    control = tv.ComputeControl()
    with pytest.raises(ValueError, match="^neighbor search needs too many periodic images$"):
        compute(options([1, 8], num_threads=threads), structures, control)
    assert control.total() == 32 and control.completed() == 0 and not control.cancelled()


def test_input_conversion(structure):
    numbers, pos, cell = structure
    arrays = list(make_batch([structure]))
    calc = tv.SoapTurboCalculator(FULL)
    expected = calc.compute(*arrays)
    arrays[0] = arrays[0].astype(np.float64) + 0.3
    arrays[1] = np.asfortranarray(arrays[1])
    arrays[4] = arrays[4].astype(np.int32)
    for a in arrays:
        a.setflags(write=False)
    np.testing.assert_array_equal(calc.compute(*arrays), expected)


# --- threads ----------------------------------------------------------------

def big_batch(count=300, atoms=24):
    rng = np.random.default_rng(12)
    return make_batch([random_structure(rng, atoms) for _ in range(count)])


def test_close_lets_a_waiting_call_finish():
    # A call waits on the lock of a running one when the calculator is closed:
    # both finish. The waiting call is given fifty times the length of a whole
    # short call to reach the lock, a span that follows the machine's speed
    # (some 7 ms here); the running one has half a second of work on every
    # core here, 48 atoms to a cell.
    o = options([1, 8], alpha_max=[6, 6], l_max=6, rcut_hard=4.0, rcut_soft=3.5)
    long_batch = big_batch(600, atoms=48)
    short = make_batch([random_structure(np.random.default_rng(13), 5)])
    expected = tv.SoapTurboCalculator(o).compute(*short)
    to_the_lock = 50 * shortest_run(lambda: tv.SoapTurboCalculator(o).compute(*short))
    for attempt in range(3):
        calc = tv.SoapTurboCalculator(o)
        control = tv.ComputeControl()
        results = {}

        def first():
            results["first"] = calc.compute(*long_batch, control=control)

        def second():
            try:
                results["second"] = calc.compute(*short)
            except RuntimeError as error:
                results["second_error"] = error

        a = threading.Thread(target=first)
        a.start()
        wait_for(lambda: control.total() != 0, a)
        b = threading.Thread(target=second)
        b.start()
        time.sleep(to_the_lock)
        calc.close()
        # A structure still uncounted after close() returned: the first call was running.
        running = control.completed() < control.total()
        a.join(120)
        b.join(120)
        assert not a.is_alive() and not b.is_alive()
        assert results["first"].shape[0] == len(long_batch[0])
        with pytest.raises(RuntimeError, match="^SOAPTurbo calculator is closed$"):
            calc.compute(*short)
        if running and "second" in results:
            np.testing.assert_array_equal(results["second"], expected)
            return
    pytest.fail("no call waiting on a running one finished after close")


def test_two_calculators_run_side_by_side():
    o = options([1, 8], alpha_max=[4, 4], l_max=4)
    batch = big_batch(40, 12)
    expected = tv.SoapTurboCalculator(o).compute(*batch)
    results = [None, None]

    def run(k):
        results[k] = tv.SoapTurboCalculator(o).compute(*batch)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    for r in results:
        np.testing.assert_array_equal(r, expected)


# --- against an independent reference ---------------------------------------

@pytest.mark.parametrize("changes", [dict(), dict(l_max=0), dict(l_max=6), dict(amplitude_scaling=[0.0, 2.0]),
                                     dict(central_weight=[0.3, 1.7], atom_sigma_t_scaling=[0.1, -0.05])])
def test_small_clusters_match_the_reference(changes):
    # Every neighbour's Gaussian ends well before rcut_soft: no buffer term.
    o = options([1, 8], alpha_max=[2, 3], **(dict(l_max=3, rcut_hard=5.0, rcut_soft=4.5) | changes))
    numbers = [8, 1, 1]
    positions = np.array([[10.0, 10.0, 10.0], [10.55, 10.62, 10.3], [9.3, 10.45, 9.7]])
    out = compute(o, [(numbers, positions, BOX)])
    np.testing.assert_allclose(out, reference_rows(o, numbers, positions), rtol=1e-9, atol=1e-12)


# --- bit for bit against a transcription of the formulas ---------------------

@pytest.mark.parametrize("changes", [
    dict(),
    dict(l_max=8, rcut_soft=3.5),
    dict(basis=1, alpha_max=[3, 4], central_weight=[0.7, 1.3]),
    dict(basis=1, radial_enhancement=2, alpha_max=[4, 2]),
    dict(radial_enhancement=1, amplitude_scaling=[0.0, 2.5], atom_sigma_t_scaling=[0.08, -0.04]),
    dict(radial_enhancement=2, atom_sigma_r_scaling=[-0.02, 0.1], nf=1.5, rcut_soft=2.0),
    dict(l_max=0, alpha_max=[1, 5]),
    dict(central_species=[8], l_max=4),
    dict(compression="TriviaL", alpha_max=[2, 4]),
    # Radial widths about rcut_hard and beyond: the inner integrals by quadrature
    # for O (and, with the larger width, for H too).
    dict(atom_sigma_r=[1.2, 1.6], atom_sigma_r_scaling=[0.0, 0.0]),
    dict(atom_sigma_r=[4.0, 300.0], alpha_max=[2, 5], radial_enhancement=2),
    *[dict(compression=recipe, l_max=2) for recipe in ("0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2")],
])
@pytest.mark.parametrize("distance", [0.02, 0.9, 2.6, 3.4])
def test_rows_are_bit_identical_to_the_transcribed_formulas(changes, distance):
    # A pair alone in a large box: each atom sees its centre and one neighbour,
    # close enough for the Bessel leading terms, inside, at the edge of or
    # within the buffer region.
    o = options([1, 8], **changes)
    direction = np.array([0.3, -0.55, 0.78])
    positions = np.array([[11.0, 12.5, 9.75], [11.0, 12.5, 9.75] + distance * direction / np.linalg.norm(direction)])
    out = compute(o, [([1, 8], positions, BOX)])
    expected = np.array(soapturbo_transcript.rows(o, [1, 8], positions.tolist()))
    np.testing.assert_array_equal(out, expected)


# --- nearly singular radial bases -------------------------------------------

@pytest.mark.parametrize("changes", [
    dict(alpha_max=[10, 8]),
    dict(basis=1, alpha_max=[11, 10], atom_sigma_r=[0.2, 0.4]),
])
def test_large_bases_are_orthonormalised_by_the_exact_inverse_square_root(changes):
    # Beyond a float64 condition number of 1e7 W comes from the overlap formed
    # and inverted exactly: the rows are those of mpmath's W rounded once (the
    # float64 W is off by up to its own size at alpha_max 10).
    o = options([1, 8], **changes)
    direction = np.array([0.3, -0.55, 0.78])
    positions = np.array([[11.0, 12.5, 9.75], [11.0, 12.5, 9.75] + 2.6 * direction / np.linalg.norm(direction)])
    out = compute(o, [([1, 8], positions, BOX)])
    np.testing.assert_array_equal(out, np.array(soapturbo_transcript.rows(o, [1, 8], positions.tolist())))


@pytest.mark.parametrize("basis, sigma, rcut, largest", [
    (0, 0.4, 5.0, 10), (1, 0.4, 5.0, 10), (1, 0.2, 3.5, 11), (1, 1.0, 5.0, 8)])
def test_accepted_basis_sizes_follow_the_exact_overlap(basis, sigma, rcut, largest):
    # The smallest exact eigenvalue falls with alpha_max (interlacing): sizes up
    # to the last one above 2^-52 compute (the widest Gaussian, whose overlaps
    # lack the boundary term at x = 1, has a negative one from 9 on), every
    # larger one up to the options
    # limit (10, or 11 with the Gaussian) is refused.
    for alpha_max in range(1, 11 + basis):
        o = options([1], alpha_max=[alpha_max], basis=basis, atom_sigma_r=[sigma], rcut_hard=rcut,
                    rcut_soft=rcut)
        lam = soapturbo_transcript.exact_overlap_inverse_sqrt(alpha_max, basis == 1, sigma / rcut)[1]
        assert (lam > 2.0 ** -52) == (alpha_max <= largest)
        if alpha_max <= largest:
            assert np.isfinite(compute(o, [lone(1)])).all()
        else:
            with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
                compute(o, [lone(1)])


# --- against exact rows (mpmath) at the edges --------------------------------

def exact_errors(o, distance, direction=(0.3, -0.55, 0.78)):
    """Largest deviation of the module's rows from the exact rows of a pair."""
    u = np.asarray(direction) / np.linalg.norm(direction)
    positions = np.array([[11.0, 12.5, 9.75], [11.0, 12.5, 9.75] + distance * u])
    out = compute(o, [([1, 8], positions, BOX)])
    return soapturbo_exact.row_error(out, soapturbo_exact.rows(o, [1, 8], positions.tolist()))


@pytest.mark.parametrize("distance", [5e-8, 3e-7, 1e-6, 1e-5, 1e-3, 0.1])
def test_nearly_coincident_atoms_match_the_exact_rows(distance):
    # z = r / width from 1e-7 (the leading term of i_0 ends at 1e-7) up to
    # 0.2; the closed form of e^(-y) i_0(y) alone lost 1e-3 of the row here.
    assert max(exact_errors(options([1, 8], l_max=4), distance)) < 1e-11


def test_very_wide_angular_widths_match_the_exact_rows():
    # z = 1.5e-6 at 1.5 A: every degree but 0 is its leading term.
    o = options([1, 8], atom_sigma_t=[1e6, 1e6], atom_sigma_t_scaling=[0.0, 0.0])
    assert max(exact_errors(o, 1.5)) < 1e-11


@pytest.mark.parametrize("alpha_max, atom_sigma_r", [(4, 5.0), (4, 100.0), (4, 1e4), (5, 20.0)])
def test_wide_radial_widths_match_the_exact_rows(alpha_max, atom_sigma_r):
    # rcut_hard 5: the inner recurrence alone was 7e-5 off at 100 A and 0.99 at 1e4.
    o = options([1, 8], alpha_max=[alpha_max] * 2, rcut_hard=5.0, rcut_soft=4.5,
                atom_sigma_r=[atom_sigma_r] * 2, atom_sigma_r_scaling=[0.0, 0.0])
    assert max(exact_errors(o, 2.5)) < 1e-9


def test_rows_have_no_jump_where_the_inner_quadrature_takes_over():
    # alpha_max 4 takes the quadrature from 4 (width / rcut_hard)^2 = 0.5 on.
    edge = math.sqrt(0.5 / 4) * 5.0
    rows = [compute(options([1, 8], alpha_max=[4, 4], rcut_hard=5.0, rcut_soft=4.5,
                            atom_sigma_r=[edge * f] * 2, atom_sigma_r_scaling=[0.0, 0.0]), [pair(2.0)])
            for f in (1 - 1e-15, 1 + 1e-15)]
    np.testing.assert_allclose(rows[0], rows[1], rtol=0, atol=1e-13)
    assert not np.array_equal(rows[0], rows[1])
