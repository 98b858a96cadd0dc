import math
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import _tovarin as tv
from batches import batch_dict, make_batch, random_structure, rotation
from thread_helpers import outputs_per_thread_count, start_thread, wait_for

SINE, EWALD, COULOMB = 0, 1, 2
INVALID = "^invalid matrix descriptor parameters$"
INVALID_COULOMB = "^invalid Coulomb matrix parameters$"
TOGETHER = "^r_cut and g_cut must be provided together$"
BOX = np.eye(3) * 10.0


def h2o_like():
    """H at the origin and O one unit away along x."""
    return [([1, 8], [[0, 0, 0], [1.0, 0, 0]], BOX)]


def coulomb_reference(numbers, positions, exponent=2.4):
    z = np.asarray(numbers, float)
    d = np.linalg.norm(positions[:, None, :] - positions[None, :, :], axis=-1)
    with np.errstate(divide="ignore"):
        m = np.outer(z, z) / d
    np.fill_diagonal(m, 0.5 * z ** exponent)
    return m


def by_magnitude(values):
    return np.array(sorted(values, key=lambda v: -abs(v)))


def fcc_rock_salt(edge, cation=11, anion=17):
    fcc = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    frac = np.vstack([fcc, (fcc + [0.5, 0, 0]) % 1.0])
    return [cation] * 4 + [anion] * 4, frac * edge, np.eye(3) * edge


def neutral_energy(matrix, numbers, signs):
    """Energy of charges +-1 on the sites, from an Ewald matrix of charges Z."""
    q = np.asarray(signs, float) / np.asarray(numbers, float)
    pair = np.triu(matrix * np.outer(q, q), 1).sum()
    return pair + (np.diag(matrix) * q * q).sum()


def ewald(structures, n_atoms_max, **kw):
    kw.setdefault("kind", EWALD)
    return tv.compute_matrix(**batch_dict(structures), n_atoms_max=n_atoms_max,
                             permutation=kw.pop("permutation", "none"), **kw)


# --- registration ---------------------------------------------------------

def test_registered_after_the_neighbour_graph():
    names = [n for n in vars(tv) if not n.startswith("__")]
    assert names[2:5] == ["build_neighbor_graph", "compute_coulomb_matrix", "compute_matrix"]


def test_signatures():
    doc = tv.compute_coulomb_matrix.__doc__
    assert doc.startswith("compute_coulomb_matrix(numbers: ")
    assert "permutation: str, exponent: typing.SupportsFloat | typing.SupportsIndex = 2.4, " \
           "control: _tovarin.ComputeControl = None) -> numpy.ndarray" in doc
    doc = tv.compute_matrix.__doc__
    for part in ("kind: typing.SupportsInt | typing.SupportsIndex = 0", "accuracy: ", "= 1e-05",
                 "w: typing.SupportsFloat | typing.SupportsIndex = 1.0", "r_cut: ", "g_cut: ",
                 "a: typing.SupportsFloat | typing.SupportsIndex = 0.0",
                 "control: _tovarin.ComputeControl = None) -> numpy.ndarray"):
        assert part in doc
    names = [p.split(":")[0].strip() for p in doc[doc.index("(") + 1:doc.index(") ->")].split(", ")
             if ":" in p]
    assert names == ["numbers", "positions", "cells", "pbc", "offsets", "n_atoms_max",
                     "permutation", "exponent", "kind", "accuracy", "w", "r_cut", "g_cut", "a",
                     "control"]


def test_defaults_and_keywords():
    arrays = make_batch(h2o_like())
    plain = tv.compute_matrix(*arrays, 2, "none")
    spelled = tv.compute_matrix(*arrays, n_atoms_max=2, permutation="none", exponent=2.4, kind=0,
                                accuracy=1e-05, w=1.0, r_cut=0.0, g_cut=0.0, a=0.0, control=None)
    assert np.array_equal(plain, spelled)
    by_keyword = tv.compute_matrix(*arrays, 2, "none", kind=EWALD, w=2.0, a=0.8)
    by_position = tv.compute_matrix(*arrays, 2, "none", 2.4, EWALD, 1e-05, 2.0, 0.0, 0.0, 0.8)
    assert np.array_equal(by_keyword, by_position)


def test_integer_parameter_widths():
    arrays = make_batch([])
    # n_atoms_max is 64-bit: its width only fits as an eigenspectrum.
    assert tv.compute_matrix(*arrays, 2 ** 40, "eigenspectrum").shape == (0, 2 ** 40)
    with pytest.raises(TypeError):
        tv.compute_matrix(*arrays, 2, "none", kind=2 ** 31)
    with pytest.raises(TypeError):
        tv.compute_coulomb_matrix(*arrays, 2.0, "none")


# --- Coulomb matrix and permutations -------------------------------------

def test_h2_closed_form():
    out = tv.compute_coulomb_matrix(*make_batch([([1, 1], [[0, 0, 0], [0.74, 0, 0]], BOX)]),
                                    3, "none")
    v = 1 / 0.74
    assert out.shape == (1, 9) and out.dtype == np.float64
    np.testing.assert_array_equal(out[0], [0.5, v, 0, v, 0.5, 0, 0, 0, 0])


def test_matrix_against_numpy(rng):
    structures = [random_structure(rng, n, species=(1, 6, 8)) for n in (1, 5, 7)]
    out = tv.compute_coulomb_matrix(*make_batch(structures), 8, "none", exponent=1.7)
    for row, (z, r, _) in zip(out, structures):
        block = row.reshape(8, 8)
        n = len(z)
        np.testing.assert_allclose(block[:n, :n], coulomb_reference(z, r, 1.7), rtol=1e-14)
        assert not block[n:].any() and not block[:, n:].any()


def test_sorted_l2_moves_rows_and_columns():
    out = tv.compute_coulomb_matrix(*make_batch(h2o_like()), 2, "sorted_l2")
    o = 0.5 * 8 ** 2.4
    np.testing.assert_allclose(out[0], [o, 8.0, 8.0, 0.5], rtol=1e-15)


def test_sorted_l2_keeps_atom_order_for_equal_norms():
    # Three hydrogens on a line: the two ends have equal norms, the middle one more.
    z, r = [1, 1, 1], np.array([[0, 0, 0], [1.0, 0, 0], [2.0, 0, 0]])
    out = tv.compute_coulomb_matrix(*make_batch([(z, r, BOX)]), 3, "sorted_l2")[0].reshape(3, 3)
    m = coulomb_reference(z, r)
    np.testing.assert_array_equal(out, m[np.ix_([1, 0, 2], [1, 0, 2])])


def test_sorted_l2_and_eigenspectrum_forget_the_atom_order(rng):
    z, r, cell = random_structure(rng, 9, species=(1, 6, 7, 8, 16))
    p = rng.permutation(9)
    arrays = make_batch([(z, r, cell), (z[p], r[p], cell)])
    for permutation, tol in (("sorted_l2", 0.0), ("eigenspectrum", 1e-12)):
        out = tv.compute_coulomb_matrix(*arrays, 10, permutation)
        np.testing.assert_allclose(out[0], out[1], rtol=tol, atol=tol * np.abs(out).max())


def test_eigenspectrum_closed_form_and_padding():
    out = tv.compute_coulomb_matrix(*make_batch(h2o_like()), 4, "eigenspectrum")
    o = 0.5 * 8 ** 2.4
    mean, half = (o + 0.5) / 2, math.hypot((o - 0.5) / 2, 8.0)
    np.testing.assert_allclose(out[0], [mean + half, mean - half, 0, 0], rtol=1e-14)


def test_eigenspectrum_against_numpy(rng):
    structures = [random_structure(rng, n, species=(1, 6, 8, 16)) for n in (2, 11, 30)]
    out = tv.compute_coulomb_matrix(*make_batch(structures), 32, "eigenspectrum")
    for row, (z, r, _) in zip(out, structures):
        ref = by_magnitude(np.linalg.eigvalsh(coulomb_reference(z, r)))
        np.testing.assert_allclose(row[:len(z)], ref, rtol=1e-12, atol=1e-12 * abs(ref[0]))
        assert not row[len(z):].any()


def test_eigenspectrum_is_rotation_and_translation_invariant(rng):
    z, r, cell = random_structure(rng, 8)
    q = rotation(rng)
    arrays = make_batch([(z, r, cell), (z, r @ q.T + [3.0, -1.0, 7.5], cell @ q.T)])
    out = tv.compute_coulomb_matrix(*arrays, 8, "eigenspectrum")
    np.testing.assert_allclose(out[0], out[1], rtol=1e-12)


@pytest.mark.parametrize("exponent, diagonal", [(0.0, 0.5), (-1.0, 0.5 / 8), (1.0, 4.0)])
def test_any_finite_exponent(exponent, diagonal):
    out = tv.compute_coulomb_matrix(*make_batch(h2o_like()), 2, "none", exponent=exponent)
    assert out[0, 3] == diagonal and out[0, 0] == 0.5


def test_coincident_atoms_give_infinity():
    out = tv.compute_coulomb_matrix(*make_batch([([1, 1], [[1, 1, 1], [1, 1, 1]], BOX)]),
                                    2, "none")
    assert out[0, 1] == out[0, 2] == math.inf


@pytest.mark.parametrize("n_atoms_max", [0, -1, 2 ** 32, 2 ** 62])
def test_n_atoms_max_refused_before_the_batch(n_atoms_max):
    d = batch_dict(h2o_like())
    d["pbc"][:] = 0
    with pytest.raises(ValueError, match="^n_atoms_max must be a positive value$"):
        tv.compute_coulomb_matrix(**d, n_atoms_max=n_atoms_max, permutation="none")


@pytest.mark.parametrize("change, message", [
    (dict(pbc=[[1, 0, 1]]), "^only fully periodic structures are supported$"),
    (dict(numbers=[0, 8]), "^atomic numbers must be positive$"),
    (dict(positions=[[0, 0, 0], [math.nan, 0, 0]]), "^positions must be finite$"),
    (dict(cells=np.zeros((1, 3, 3))), "^cell matrix is singular$"),
    (dict(offsets=[0, 1]), "^offsets do not describe the flattened arrays$"),
])
@pytest.mark.parametrize("function", ["coulomb", "matrix"])
def test_batch_checks_come_first(change, message, function):
    d = batch_dict(h2o_like())
    d.update({k: np.asarray(v, dtype=d[k].dtype) for k, v in change.items()})
    with pytest.raises(ValueError, match=message):
        if function == "coulomb":
            tv.compute_coulomb_matrix(**d, n_atoms_max=2, permutation="bad", exponent=math.nan)
        else:
            tv.compute_matrix(**d, n_atoms_max=0, permutation="bad", kind=EWALD, accuracy=2.0)


@pytest.mark.parametrize("permutation, exponent", [
    ("none", math.nan), ("none", math.inf), ("Eigenspectrum", 2.4), ("eigenspectrum\0", 2.4),
    (b"sorted_l2 ", 2.4), ("", 2.4)])
def test_coulomb_parameters_even_without_structures(permutation, exponent):
    with pytest.raises(ValueError, match=INVALID_COULOMB):
        tv.compute_coulomb_matrix(*make_batch([]), 3, permutation, exponent=exponent)


def test_empty_batch_gives_no_rows():
    for permutation, width in (("none", 9), ("sorted_l2", 9), ("eigenspectrum", 3)):
        assert tv.compute_coulomb_matrix(*make_batch([]), 3, permutation).shape == (0, width)


@pytest.mark.parametrize("structures, n_atoms_max, message", [
    ([([1, 1], [[0, 0, 0], [1.0, 0, 0]], BOX), ([], np.zeros((0, 3)), BOX)], 3,
     "^matrix descriptors do not accept empty structures$"),
    ([([1, 1, 1], [[0, 0, 0], [1.0, 0, 0], [2.0, 0, 0]], BOX)], 2,
     "^structure exceeds n_atoms_max$"),
])
def test_coulomb_structure_errors(structures, n_atoms_max, message):
    with pytest.raises(ValueError, match=message):
        tv.compute_coulomb_matrix(*make_batch(structures), n_atoms_max, "none")


def test_coulomb_clears_an_earlier_cancel_and_counts():
    control = tv.ComputeControl()
    control.cancel()
    out = tv.compute_coulomb_matrix(*make_batch(h2o_like() * 3), 2, "none", control=control)
    assert out.shape == (3, 4)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 3, 3)


def _run_in_thread(function, *args, **kw):
    return start_thread(lambda: function(*args, **kw))


# --- compute_matrix: Coulomb and sine kinds ------------------------------

def test_coulomb_kind_matches_compute_coulomb_matrix(rng):
    arrays = make_batch([random_structure(rng, n, species=(1, 6, 8)) for n in (3, 6)])
    for permutation in ("none", "sorted_l2", "eigenspectrum"):
        assert np.array_equal(tv.compute_matrix(*arrays, 6, permutation, kind=COULOMB),
                              tv.compute_coulomb_matrix(*arrays, 6, permutation))


def test_sine_half_cell_closed_form():
    out = tv.compute_matrix(*make_batch([([6, 8], [[0, 0, 0], [2.5, 0, 0]], np.eye(3) * 5.0)]),
                            2, "none", exponent=1.0)
    np.testing.assert_allclose(out[0], [3.0, 48 / 5.0, 48 / 5.0, 4.0], rtol=1e-15)


def test_sine_lattice_vector_apart_is_zero():
    cell = np.array([[4.0, 0, 0], [1.0, 5.0, 0], [0.5, 0.3, 6.0]])
    out = tv.compute_matrix(*make_batch([([1, 8], [[0.3, 0.2, 0.1], [5.3, 5.2, 0.1]], cell)]),
                            2, "none")
    np.testing.assert_array_equal(out[0], [0.5, 0.0, 0.0, 0.5 * 8 ** 2.4])


def test_sine_matrix_is_periodic_and_rotation_invariant(rng):
    z, r, cell = random_structure(rng, 6)
    shifted = r + np.array([2, -1, 0]) @ cell
    q = rotation(rng)
    arrays = make_batch([(z, r, cell), (z, shifted, cell), (z, r @ q.T, cell @ q.T)])
    out = tv.compute_matrix(*arrays, 6, "none", kind=SINE)
    np.testing.assert_allclose(out[1], out[0], rtol=1e-10)
    np.testing.assert_allclose(out[2], out[0], rtol=1e-10)


@pytest.mark.parametrize("kind", [SINE, COULOMB])
def test_empty_structure_gives_zero_row(kind):
    structures = [([], np.zeros((0, 3)), BOX)] + h2o_like()
    out = tv.compute_matrix(*make_batch(structures), 2, "sorted_l2", kind=kind)
    assert not out[0].any() and out[1].any()


# --- compute_matrix: errors and their order -------------------------------

@pytest.mark.parametrize("kw, message", [
    (dict(exponent=0.0), INVALID),
    (dict(exponent=-1.0), INVALID),
    (dict(exponent=math.inf), INVALID),
    (dict(n_atoms_max=0), INVALID),
    (dict(n_atoms_max=-2), INVALID),
    (dict(kind=3), INVALID),
    (dict(kind=-1), INVALID),
    (dict(kind=3, accuracy=5.0), INVALID),
    (dict(kind=EWALD, accuracy=1.0), "^accuracy must be between zero and one$"),
    (dict(kind=EWALD, accuracy=0.0), "^accuracy must be between zero and one$"),
    (dict(kind=EWALD, accuracy=math.nan), "^accuracy must be between zero and one$"),
    (dict(kind=EWALD, w=0.0), INVALID),
    (dict(kind=EWALD, w=-1.0), INVALID),
    (dict(kind=EWALD, w=math.inf), INVALID),
    (dict(kind=EWALD, w=math.nan, accuracy=2.0), INVALID),
    (dict(kind=EWALD, r_cut=5.0), TOGETHER),
    (dict(kind=EWALD, g_cut=5.0), TOGETHER),
    (dict(kind=EWALD, a=math.inf), TOGETHER),
    (dict(kind=EWALD, a=math.inf, r_cut=3.0, g_cut=3.0), INVALID),
    (dict(kind=EWALD, a=1e300), INVALID),
    (dict(kind=EWALD, r_cut=math.nan, g_cut=3.0), INVALID),
    (dict(kind=EWALD, r_cut=3.0, g_cut=math.inf), INVALID),
    (dict(kind=EWALD, r_cut=1e12, g_cut=1.0), INVALID),
    (dict(kind=EWALD, g_cut=1e12, r_cut=1.0), INVALID),
    (dict(permutation="sorted"), "^permutation must be 'none', 'sorted_l2', or 'eigenspectrum'$"),
])
def test_parameter_errors(kw, message):
    d = batch_dict(h2o_like())
    kw = {"n_atoms_max": 2, "permutation": "none", **kw}
    with pytest.raises(ValueError, match=message):
        tv.compute_matrix(**d, **kw)


@pytest.mark.parametrize("kw", [dict(kind=SINE, accuracy=5.0, w=math.nan),
                                dict(kind=COULOMB, accuracy=-1.0, w=-1.0)])
def test_other_kinds_never_read_accuracy_or_w(kw):
    assert tv.compute_matrix(*make_batch(h2o_like()), 2, "none", **kw).shape == (1, 4)


def test_position_far_outside_the_cell_is_refused():
    structures = [([1, 8], [[0, 0, 0], [10.0 * 2 ** 31 + 1.0, 0, 0]], BOX)]
    with pytest.raises(ValueError, match=INVALID):
        ewald(structures, 2)


@pytest.mark.parametrize("n_atoms_max", [2 ** 32, 3037000500, -3037000500, -2 ** 63])
def test_square_that_does_not_fit_is_refused_before_the_batch(n_atoms_max):
    d = batch_dict(h2o_like())
    d["pbc"][:] = 0
    with pytest.raises(ValueError, match=INVALID):
        tv.compute_matrix(**d, n_atoms_max=n_atoms_max, permutation="none")
    with pytest.raises(ValueError, match=INVALID):
        tv.compute_matrix(**d, n_atoms_max=n_atoms_max, permutation="eigenspectrum\0")


def test_small_negative_n_atoms_max_keeps_the_order():
    d = batch_dict(h2o_like())
    d["pbc"][:] = 0
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        tv.compute_matrix(**d, n_atoms_max=-2, permutation="none")
    # As an eigenspectrum the width itself is negative: NumPy refuses the array.
    with pytest.raises(ValueError) as error:
        tv.compute_matrix(**d, n_atoms_max=-2, permutation="eigenspectrum")
    assert "invalid matrix descriptor parameters" not in str(error.value)


@pytest.mark.parametrize("permutation, width", [
    ("eigenspectrum", 5), ("eigenspectrum\0", 25), (b"eigenspectrum\0tail", 25),
    ("eigenspectrum ", 25), ("none", 25), ("anything", 25)])
def test_width_follows_the_exact_permutation_bytes(permutation, width):
    assert tv.compute_matrix(*make_batch([]), 5, permutation).shape == (0, width)


def test_unknown_permutation_with_embedded_nul_is_refused():
    with pytest.raises(ValueError, match="^permutation must be"):
        tv.compute_matrix(*make_batch(h2o_like()), 2, "none\0")


def test_ewald_errors_of_the_parallel_loop_come_before_the_rows():
    # The empty structure derives alpha 0 and g_cut 0: its error is raised after
    # the loop, before the unknown permutation of structure 0 is seen.
    structures = h2o_like() * 20 + [([], np.zeros((0, 3)), BOX)] + h2o_like() * 20
    with pytest.raises(ValueError, match=TOGETHER):
        ewald(structures, 2, permutation="unknown")
    with pytest.raises(ValueError, match="^permutation must be"):
        ewald(structures, 2, permutation="unknown", kind=SINE)


def test_structure_exceeding_n_atoms_max():
    for kind in (SINE, EWALD, COULOMB):
        with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
            ewald(h2o_like(), 1, kind=kind)


# --- compute_matrix: Ewald sums -------------------------------------------

SC_MADELUNG = 2.837297479480620  # sc lattice of charges in a uniform background
NACL_MADELUNG = 1.747564594633182
CSCL_MADELUNG = 1.76267477307099


@pytest.mark.parametrize("edge, z", [(1.0, 1), (3.7, 8)])
def test_simple_cubic_madelung_with_background(edge, z):
    out = ewald([([z], [[0.3, 0.1, 0.2]], np.eye(3) * edge)], 1, accuracy=1e-12)
    np.testing.assert_allclose(out[0, 0] * edge / z ** 2, -SC_MADELUNG / 2, rtol=1e-10)


def test_rock_salt_madelung():
    numbers, positions, cell = fcc_rock_salt(5.64)
    out = ewald([(numbers, positions, cell)], 8, accuracy=1e-12)[0].reshape(8, 8)
    energy = neutral_energy(out, numbers, [1] * 4 + [-1] * 4)
    np.testing.assert_allclose(energy / 4 * (5.64 / 2), -NACL_MADELUNG, rtol=1e-10)


def test_caesium_chloride_madelung():
    edge = 4.12
    numbers = [55, 17]
    out = ewald([(numbers, [[0, 0, 0], [edge / 2] * 3], np.eye(3) * edge)], 2,
                accuracy=1e-12)[0].reshape(2, 2)
    energy = neutral_energy(out, numbers, [1, -1])
    np.testing.assert_allclose(energy * edge * math.sqrt(3) / 2, -CSCL_MADELUNG, rtol=1e-10)


def test_entries_do_not_depend_on_the_splitting_parameter(rng):
    structure = random_structure(rng, 5, species=(1, 6, 8))
    reference = ewald([structure], 5, accuracy=1e-13)
    for a in (0.35, 0.6, 1.1):
        out = ewald([structure], 5, accuracy=1e-13, a=a)
        np.testing.assert_allclose(out, reference, rtol=1e-9, atol=1e-9 * np.abs(reference).max())
    # A loose accuracy is visibly different from the converged value.
    loose = ewald([structure], 5, accuracy=1e-2)
    assert np.abs(loose - reference).max() > 1e-6 * np.abs(reference).max()


def test_splitting_parameter_nan_is_derived_like_zero(rng):
    structure = random_structure(rng, 4)
    assert np.array_equal(ewald([structure], 4, a=math.nan), ewald([structure], 4))


def sheared_cubic(edge=3.0, degrees=30.0):
    t = math.radians(degrees)
    return np.array([[edge, 0, 0], [edge * math.cos(t), edge * math.sin(t), 0], [0, 0, edge]])


def test_oblique_cell_keeps_every_reciprocal_vector(rng):
    # Three cells of one lattice, the first sheared to 30 degrees, the second
    # its reduced form, the third even more oblique: with fixed cutoffs all three
    # sum the same images and reciprocal vectors.
    cell = sheared_cubic()
    reduced = np.array([cell[0], cell[1] - cell[0], cell[2]])
    skewed = np.array([cell[0], cell[1] + 2 * cell[0], cell[2] - cell[1]])
    frac = rng.uniform(0, 1, (3, 3))
    positions = frac @ cell
    z = [1, 8, 6]
    kw = dict(a=3.0, r_cut=2.5, g_cut=20.0)
    out = ewald([(z, positions, c) for c in (cell, reduced, skewed)], 3, **kw)
    scale = np.abs(out[0]).max()
    np.testing.assert_allclose(out[1], out[0], rtol=0, atol=1e-11 * scale)
    np.testing.assert_allclose(out[2], out[0], rtol=0, atol=1e-11 * scale)


def test_ewald_invariant_under_rotation_and_translation(rng):
    z, r, cell = random_structure(rng, 5)
    q = rotation(rng)
    out = ewald([(z, r, cell), (z, r @ q.T + [0.7, -2.0, 9.0], cell @ q.T),
                 (z, r + np.array([1, 0, -3]) @ cell, cell)], 5, accuracy=1e-10)
    scale = np.abs(out[0]).max()
    for row in out[1:]:
        np.testing.assert_allclose(row, out[0], rtol=0, atol=1e-9 * scale)


def test_ewald_pair_entries_nearly_symmetric(rng):
    out = ewald([random_structure(rng, 6)], 6)[0].reshape(6, 6)
    np.testing.assert_allclose(out, out.T, rtol=1e-12, atol=1e-12 * np.abs(out).max())


def test_ewald_batch_matches_single_structures(rng):
    structures = [random_structure(rng, n) for n in (1, 4, 7, 3, 6, 2, 5, 8, 4, 3)]
    batch = ewald(structures, 8, permutation="eigenspectrum")
    for row, structure in zip(batch, structures):
        assert np.array_equal(row, ewald([structure], 8, permutation="eigenspectrum")[0])


# --- compute_matrix: control ----------------------------------------------

@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB])
@pytest.mark.parametrize("structures", [[], h2o_like() * 2])
def test_cancelled_before_the_call_is_refused(kind, structures):
    control = tv.ComputeControl()
    control.reset(9)
    control.cancel()
    with pytest.raises(tv.CancelledError, match="^descriptor computation cancelled$"):
        tv.compute_matrix(*make_batch(structures), 2, "none", kind=kind, control=control)
    assert control.cancelled() and control.total() == 9


def test_parameters_are_checked_before_the_cancel():
    control = tv.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match="^accuracy must be between zero and one$"):
        tv.compute_matrix(*make_batch(h2o_like()), 2, "none", kind=EWALD, accuracy=0.0,
                          control=control)


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB])
def test_progress_counts_every_structure(kind):
    control = tv.ComputeControl()
    tv.compute_matrix(*make_batch(h2o_like() * 5), 2, "none", kind=kind, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 5, 5)


def test_ewald_skip_is_never_forgotten(rng):
    # A cancel cleared again while the loop runs either left every structure
    # computed (and the full result is returned) or raises CancelledError. Half
    # a second of work on every core here: a machine ten times quicker is still
    # inside the loop when the cancel comes.
    arrays = make_batch([random_structure(rng, 96) for _ in range(240)])
    reference = tv.compute_matrix(*arrays, 96, "none", kind=EWALD, accuracy=1e-10)
    inside = 0
    for _ in range(3):
        control = tv.ComputeControl()
        thread, box = _run_in_thread(tv.compute_matrix, *arrays, 96, "none", kind=EWALD,
                                     accuracy=1e-10, control=control)
        wait_for(lambda: control.total() == 240, thread)
        inside += not box  # the call had not returned by the cancel
        control.cancel()
        time.sleep(0.002)
        control.reset(240)
        thread.join(timeout=60)
        if "error" in box:
            assert isinstance(box["error"], tv.CancelledError), box
        else:
            assert np.array_equal(box["result"], reference)
    assert inside > 0, "the call always ended before the cancel"


EWALD_THREADS_SCRIPT = """
import sys, numpy as np, _tovarin as tv
from batches import make_batch, random_structure
rng = np.random.default_rng(6)
# one structure (its centres and rows shared) and a batch (structures shared)
batches = [([random_structure(rng, 70, species=(1, 6, 8))], 70),
           ([random_structure(rng, int(rng.integers(1, 12))) for _ in range(9)], 12)]
out = [tv.compute_matrix(*make_batch(structures), n_max, permutation, kind=1, **kw)
       for structures, n_max in batches
       for permutation in ("none", "sorted_l2", "eigenspectrum")
       for kw in ({}, dict(accuracy=1e-9, w=0.3), dict(a=0.4, r_cut=7.0, g_cut=3.0))]
sys.stdout.write(np.concatenate([o.ravel() for o in out]).tobytes().hex())
"""


def test_ewald_bits_do_not_depend_on_the_thread_count():
    runs = outputs_per_thread_count(EWALD_THREADS_SCRIPT, counts=(1, 2, 8))
    assert runs[0] and runs[0] == runs[1] == runs[2]


# Sine and Coulomb: a lone structure shares its rows among the threads, a
# batch its structures; the rows do not depend on either.
ROW_THREADS_SCRIPT = """
import sys, numpy as np, _tovarin as tv
from batches import make_batch, random_structure
rng = np.random.default_rng(12)
batches = [([random_structure(rng, n, species=(1, 6, 8), edges=9.0)], n) for n in (97, 160)]
batches.append(([random_structure(rng, int(rng.integers(1, 30))) for _ in range(23)], 30))
out = []
for structures, n_max in batches:
    arrays = make_batch(structures)
    for permutation in ("none", "sorted_l2", "eigenspectrum"):
        out += [tv.compute_matrix(*arrays, n_max, permutation, kind=kind) for kind in (0, 2)]
        out.append(tv.compute_coulomb_matrix(*arrays, n_max, permutation, exponent=1.3))
sys.stdout.write(np.concatenate([o.ravel() for o in out]).tobytes().hex())
"""


def test_sine_and_coulomb_bits_do_not_depend_on_the_thread_count():
    runs = outputs_per_thread_count(ROW_THREADS_SCRIPT, counts=(1, 2, 8))
    assert runs[0] and runs[0] == runs[1] == runs[2]


@pytest.mark.parametrize("permutation", ["none", "sorted_l2", "eigenspectrum"])
@pytest.mark.parametrize("call", [
    lambda arrays, n, p: tv.compute_matrix(*arrays, n, p, kind=SINE),
    lambda arrays, n, p: tv.compute_matrix(*arrays, n, p, kind=COULOMB),
    lambda arrays, n, p: tv.compute_coulomb_matrix(*arrays, n, p),
], ids=["sine", "coulomb", "coulomb_matrix"])
def test_lone_structure_row_equals_its_row_in_a_batch(rng, call, permutation):
    large = random_structure(rng, 131, species=(1, 6, 8), edges=10.0)
    others = [random_structure(rng, 9) for _ in range(5)]
    lone = call(make_batch([large]), 131, permutation)
    batch = call(make_batch(others[:2] + [large] + others[2:]), 131, permutation)
    assert np.array_equal(batch[2], lone[0])


def coincident_pair():
    """Two atoms at one place: infinite Coulomb entries, whose eigenvalues fail."""
    return ([1, 1], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]], BOX)


EMPTY = ([], np.zeros((0, 3)), BOX)
TOO_LARGE = ([1, 1, 1], [[0, 0, 0], [1.0, 0, 0], [2.0, 0, 0]], BOX)


@pytest.mark.parametrize("structures, error, message, completed", [
    (h2o_like() * 2 + [EMPTY, TOO_LARGE], ValueError,
     "^matrix descriptors do not accept empty structures$", 2),
    (h2o_like() + [TOO_LARGE, EMPTY], ValueError, "^structure exceeds n_atoms_max$", 1),
    # The structures before the one refused still run, and fail first.
    (h2o_like() + [coincident_pair(), TOO_LARGE], RuntimeError,
     "^symmetric eigensolver failed to converge$", None),
])
def test_coulomb_first_refused_structure_after_good_ones(structures, error, message, completed):
    control = tv.ComputeControl()
    with pytest.raises(error, match=message):
        tv.compute_coulomb_matrix(*make_batch(structures), 2, "eigenspectrum", control=control)
    if completed is not None:
        assert control.completed() == completed


@pytest.mark.parametrize("kind", [SINE, COULOMB])
@pytest.mark.parametrize("structures, permutation, error, message", [
    (h2o_like() + [EMPTY] + h2o_like() + [TOO_LARGE] * 2, "none", ValueError,
     "^structure exceeds n_atoms_max$"),
    (h2o_like() * 3 + [TOO_LARGE], "unknown", ValueError, "^permutation must be"),
    ([TOO_LARGE] + h2o_like(), "unknown", ValueError, "^structure exceeds n_atoms_max$"),
])
def test_matrix_first_refused_structure_after_good_ones(kind, structures, permutation, error,
                                                       message):
    with pytest.raises(error, match=message):
        tv.compute_matrix(*make_batch(structures), 2, permutation, kind=kind)


def test_coulomb_kind_eigensolver_failure_comes_before_a_later_refusal():
    structures = h2o_like() + [coincident_pair(), TOO_LARGE]
    with pytest.raises(RuntimeError, match="^symmetric eigensolver failed to converge$"):
        tv.compute_matrix(*make_batch(structures), 2, "eigenspectrum", kind=COULOMB)


# --- bit-for-bit references in the library's order of evaluation ----------

def _invert(m):
    a = m[4] * m[8] - m[5] * m[7]
    b = m[3] * m[8] - m[5] * m[6]
    c = m[3] * m[7] - m[4] * m[6]
    det = (a * m[0] - b * m[1]) + c * m[2]
    inv = [(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
           (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
           (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
           (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
           (m[0] * m[4] - m[1] * m[3]) / det]
    return inv, det


def _fractional(inv, r, k):
    return (r[0] * inv[k] + r[1] * inv[3 + k]) + r[2] * inv[6 + k]


def _lattice(cell, u):
    return [(u[0] * cell[c] + u[1] * cell[3 + c]) + u[2] * cell[6 + c] for c in range(3)]


def _close_sine_entry(zz, m, inv, delta):
    """|v| <= 1e-14: from the sines over the largest; 0 for atoms about a lattice vector apart."""
    f = [_fractional(inv, delta, k) for k in range(3)]
    if any(round(x) != 0 for x in f):
        return 0.0
    s = [math.sin(x * 3.141592653589793) for x in f]
    t = max(abs(x) for x in s)
    if not t > 0:
        return 0.0
    v = _lattice(m, [(x / t) * (x / t) for x in s])
    length = math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])
    return ((zz / length) / t) / t if length > 0 else 0.0


def sine_reference(numbers, positions, cell, exponent):
    m = [float(x) for x in np.asarray(cell, float).reshape(9)]
    inv, _ = _invert(m)
    r = [[float(x) for x in p] for p in positions]
    z = [float(x) for x in numbers]
    n = len(z)
    out = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(n):
            delta = [r[i][c] - r[j][c] for c in range(3)]
            s2 = [math.sin(_fractional(inv, delta, k) * 3.141592653589793) ** 2 for k in range(3)]
            v = _lattice(m, s2)
            length = math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])
            out[i][j] = (z[j] * z[i]) / length if length > 1e-14 else \
                _close_sine_entry(z[j] * z[i], m, inv, delta)
        out[i][i] = math.pow(z[i], exponent) * 0.5
    return np.array(out)


def ewald_reference(numbers, positions, cell, accuracy=1e-5, w=1.0, r_cut=0.0, g_cut=0.0, a=0.0):
    """The Ewald sum matrix term by term, in the library's order of operations."""
    pi, two_pi, four_pi = 3.141592653589793, 6.283185307179586, 12.566370614359172
    m = [float(x) for x in np.asarray(cell, float).reshape(9)]
    inv, det = _invert(m)
    volume = abs(det)
    r = [[float(x) for x in p] for p in positions]
    z = [float(x) for x in numbers]
    n = len(z)
    alpha = a if a > 0 else math.pow((n * w) / (volume * volume), 0.16666666666666666) * math.sqrt(pi)
    if r_cut <= 0 and g_cut <= 0:
        t = math.sqrt(-math.log(accuracy))
        r_cut, g_cut = t / alpha, (alpha + alpha) * t
    c = [math.sqrt((inv[k] * inv[k] + inv[3 + k] * inv[3 + k]) + inv[6 + k] * inv[6 + k])
         for k in range(3)]
    wrapped = []
    for p in r:
        f = [_fractional(inv, p, k) for k in range(3)]
        wrapped.append(_lattice(m, [x - math.floor(x) for x in f]))
    # Reciprocal vectors, each index range bounded by g_cut |a_k| / 2 pi.
    b = [[inv[3 * cc + k] * two_pi for cc in range(3)] for k in range(3)]
    bound = []
    for k in range(3):
        ak = m[3 * k:3 * k + 3]
        length = math.sqrt((ak[0] * ak[0] + ak[1] * ak[1]) + ak[2] * ak[2])
        bound.append(math.ceil((g_cut * length) / two_pi) + 1)
    vectors = []
    for h in range(-bound[0], bound[0] + 1):
        for k in range(-bound[1], bound[1] + 1):
            for l in range(-bound[2], bound[2] + 1):
                g = [(h * b[0][cc] + k * b[1][cc]) + l * b[2][cc] for cc in range(3)]
                g2 = (g[0] * g[0] + g[1] * g[1]) + g[2] * g[2]
                if g2 > 1e-24 and g2 <= g_cut * g_cut:
                    vectors.append((g, math.exp(-g2 / ((alpha * 4.0) * alpha)) / g2))
    real = [[0.0] * n for _ in range(n)]
    margin = [ck * r_cut + 0.01 for ck in c]
    for i in range(n):
        f = [_fractional(inv, r[i], k) for k in range(3)]
        lo = [math.floor(f[k] - margin[k]) for k in range(3)]
        hi = [math.ceil(f[k] + margin[k]) for k in range(3)]
        index = [(e0, e1, e2) for e0 in range(lo[0], hi[0]) for e1 in range(lo[1], hi[1])
                 for e2 in range(lo[2], hi[2])]
        shifts = [_lattice(m, [float(e) for e in t]) for t in index]
        for j in range(n):
            s = 0.0
            home = tuple(math.floor(_fractional(inv, r[j], k)) for k in range(3))
            for e, t in zip(index, shifts):
                d = [(wrapped[j][cc] - r[i][cc]) + t[cc] for cc in range(3)]
                d2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]
                if not d2 <= r_cut * r_cut or (j == i and e == home):
                    continue  # the centre itself by its identity
                if not d2 > 1e-10:
                    if e == home:  # a close pair: from the stored positions
                        d = [r[j][cc] - r[i][cc] for cc in range(3)]
                        d2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]
                        if not d2 > 0:
                            continue
                    elif not d2 > 1e-16:
                        continue
                dist = math.sqrt(d2)
                s = s + math.erfc(alpha * dist) / dist
            real[j][i] = (s * z[j]) * z[i]
    recip = [[0.0] * n for _ in range(n)]
    q = 1.0 / math.sqrt(2.0)
    for g, weight in vectors:
        theta = [(g[0] * p[0] + g[1] * p[1]) + g[2] * p[2] for p in r]
        sn, cs = [math.sin(x) for x in theta], [math.cos(x) for x in theta]
        for row in range(n):
            for col in range(n):
                term = cs[row] * (cs[col] + sn[col]) + sn[row] * (sn[col] - cs[col])
                recip[row][col] = (term * weight) * q + recip[row][col]
    pf = math.sqrt(2.0) * (four_pi / volume)
    big_q = ((volume + volume) * alpha) * alpha
    p1 = pi / big_q
    out = [[0.0] * n for _ in range(n)]
    for row in range(n):
        for col in range(n):
            v = ((pf * recip[row][col]) * z[row]) * z[col] + real[row][col]
            if row != col:
                out[row][col] = v - ((p1 + p1) * z[row]) * z[col]
            else:
                zr = z[row]
                out[row][row] = ((((v * 0.5) - ((alpha / math.sqrt(pi)) * zr) * zr)
                                  - ((p1 + p1) * zr) * zr) - ((-pi / big_q) * zr) * zr)
    return np.array(out)


@pytest.mark.parametrize("kw", [dict(), dict(a=0.9, accuracy=1e-7), dict(r_cut=4.0, g_cut=3.5),
                                dict(w=3.0, accuracy=1e-3)])
def test_ewald_matches_its_formula_bit_for_bit(rng, kw):
    z, r, cell = random_structure(rng, 3, species=(1, 8, 11))
    r = r + np.array([1.0, -2.0, 0.0]) @ cell  # stored positions outside the cell
    out = ewald([(z, r, cell)], 4, **kw)[0].reshape(4, 4)
    assert np.array_equal(out[:3, :3], ewald_reference(z, r, cell, **kw))
    assert not out[3].any() and not out[:, 3].any()


def test_sine_matches_its_formula_bit_for_bit(rng):
    z, r, cell = random_structure(rng, 4, species=(1, 6, 8))
    out = tv.compute_matrix(*make_batch([(z, r, cell)]), 4, "none", exponent=1.3)
    assert np.array_equal(out[0].reshape(4, 4), sine_reference(z, r, cell, 1.3))


# --- two atoms nearly coinciding, against exact entries (mpmath) -----------

def _exact_ewald(z, r, cell, a, r_cut, g_cut):
    """The Ewald sum matrix at 30 digits for given a, r_cut, g_cut; a pair at
    distance 0 has no real-space term."""
    import mpmath as mp
    with mp.workdps(30):
        A = mp.matrix([[mp.mpf(float(x)) for x in row] for row in cell])
        R = [[mp.mpf(float(x)) for x in p] for p in r]
        V, B, a, n = abs(mp.det(A)), A ** -1, mp.mpf(a), len(z)
        M = [[mp.mpf(0)] * n for _ in range(n)]
        reach = [int(math.ceil(r_cut * np.linalg.norm(np.linalg.inv(cell)[:, k]))) + 1 for k in range(3)]
        for i in range(n):
            for j in range(n):
                for e in np.ndindex(*(2 * m + 1 for m in reach)):
                    e = [x - m for x, m in zip(e, reach)]
                    d = mp.sqrt(sum((R[j][c] - R[i][c] + sum(e[k] * A[k, c] for k in range(3))) ** 2
                                    for c in range(3)))
                    if 0 < d <= r_cut:
                        M[i][j] += mp.erfc(a * d) / d
        g_reach = [int(math.ceil(g_cut * np.linalg.norm(cell[k]) / (2 * math.pi))) + 1 for k in range(3)]
        for h in np.ndindex(*(2 * m + 1 for m in g_reach)):
            h = [x - m for x, m in zip(h, g_reach)]
            g = [2 * mp.pi * sum(h[k] * B[c, k] for k in range(3)) for c in range(3)]
            g2 = sum(x * x for x in g)
            if 0 < g2 <= g_cut ** 2:
                weight = 4 * mp.pi / V * mp.exp(-g2 / (4 * a * a)) / g2
                for i in range(n):
                    for j in range(n):
                        M[i][j] += weight * mp.cos(sum(g[c] * (R[i][c] - R[j][c]) for c in range(3)))
        return np.array([[float(z[i] * z[j] * (M[i][j] / 2 - a / mp.sqrt(mp.pi) - mp.pi / (2 * V * a * a))
                                if i == j else z[i] * z[j] * (M[i][j] - mp.pi / (V * a * a)))
                          for j in range(n)] for i in range(n)])


def _exact_sine(z, r, cell, exponent):
    import mpmath as mp
    with mp.workdps(30):
        A = mp.matrix([[mp.mpf(float(x)) for x in row] for row in cell])
        B = A ** -1
        R = [[mp.mpf(float(x)) for x in p] for p in r]
        out = np.diag(0.5 * np.asarray(z, float) ** exponent)
        for i, j in np.ndindex(len(z), len(z)):
            if i != j:
                s2 = [mp.sin(mp.pi * sum((R[i][c] - R[j][c]) * B[c, k] for c in range(3))) ** 2
                      for k in range(3)]
                v = mp.sqrt(sum(sum(s2[k] * A[k, c] for k in range(3)) ** 2 for c in range(3)))
                out[i, j] = float(z[i] * z[j] / v) if v > 0 else 0.0
        return out


CLOSE_CELL = np.array([[6.0, 0, 0], [0.4, 5.5, 0], [-0.3, 0.2, 6.3]])


def close_pair(d, at_origin=False):
    """Three atoms, the first two d apart along a slanted direction; at the
    origin, the second lies just outside the cell and is wrapped to its far side."""
    u = np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])
    base = np.zeros(3) if at_origin else np.array([1.234, 2.345, 3.456])
    return [8, 6, 1], np.array([base, base + d * u, base + [2.0, 1.0, 0.5]]), CLOSE_CELL


def row_error(out, exact):
    return float(np.max(np.abs(out - exact) / np.max(np.abs(exact), axis=1, keepdims=True)))


# 1e-8 is where a test d^2 > 1e-16 used to drop the pair, 1e-5 where the
# distance of a close pair is taken from the stored positions; 0: coincident.
CLOSE = [(d, False) for d in (1e-4, 1.01e-5, 0.99e-5, 1.01e-8, 0.99e-8, 1e-11, 1e-15, 0.0)] + \
    [(d, True) for d in (1.01e-8, 0.99e-8, 1e-15, 0.0)]


@pytest.mark.parametrize("d, at_origin", CLOSE)
def test_ewald_of_nearly_coinciding_atoms_matches_the_exact_entries(d, at_origin):
    kw = dict(a=0.6, r_cut=6.0, g_cut=3.0)
    z, r, cell = close_pair(d, at_origin)
    out = ewald([(z, r, cell)], 3, **kw)[0].reshape(3, 3)
    assert row_error(out, _exact_ewald(z, r, cell, **kw)) < 1e-11


@pytest.mark.parametrize("d, at_origin", CLOSE[3:] + [(1e-150, True)])
def test_sine_of_nearly_coinciding_atoms_matches_the_exact_entries(d, at_origin):
    z, r, cell = close_pair(d, at_origin)
    out = tv.compute_matrix(*make_batch([(z, r, cell)]), 3, "none", kind=SINE)[0].reshape(3, 3)
    exact = _exact_sine(z, r, cell, 2.4)
    assert row_error(out, exact) < 1e-12
    assert (out[0, 1] == 0) == (d == 0)


def test_ewald_leaves_out_the_centre_itself_far_from_the_cell(rng):
    # Wrapped back from 1e8 cells away, a centre's own image lies about 1e-8 A
    # from it: left out by its identity, it leaves the entries as in the cell.
    z, r, cell = random_structure(rng, 3, species=(1, 8, 11))
    far = r + np.array([1e8, -1e8, 1e8]) @ cell
    out = ewald([(z, r, cell), (z, far, cell)], 3)
    np.testing.assert_allclose(out[1], out[0], rtol=1e-5)


def test_given_cutoffs_ignore_the_accuracy(rng):
    structure = random_structure(rng, 4)
    kw = dict(r_cut=5.0, g_cut=4.0)
    assert np.array_equal(ewald([structure], 4, accuracy=1e-2, **kw),
                          ewald([structure], 4, accuracy=1e-12, **kw))


@pytest.mark.address_space
def test_allocation_failure_in_the_ewald_loop_is_memory_error():
    # r_cut 1e4 in a cell of edge 10 asks every centre for 2001^3 translations;
    # under a 4 GiB address-space limit that fails inside the parallel loop.
    script = f"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
sys.path.insert(0, {str(Path(__file__).parent)!r})
import numpy as np, _tovarin
from batches import batch_dict
box = np.eye(3) * 10.0
structures = [([1, 8], [[0, 0, 0], [1.0, 0, 0]], box)] * 8
control = _tovarin.ComputeControl()
try:
    _tovarin.compute_matrix(**batch_dict(structures), n_atoms_max=2, permutation="none",
                            kind=1, r_cut=1e4, g_cut=1.0, a=1.0, control=control)
except MemoryError:
    print("MemoryError", control.completed(), control.total())
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "0", "8"]


def eigenvalues_reference(matrix):
    """Householder reduction, then implicit QL, eigenvalues only, largest magnitude first."""
    n = len(matrix)
    z = [[float(x) for x in row] for row in matrix]
    d, e = [0.0] * n, [0.0] * n
    for i in range(n - 1, 0, -1):
        l = i - 1
        scale = 0.0
        for k in range(l + 1):
            scale = scale + abs(z[i][k])
        if scale == 0.0:
            e[i] = z[i][l]
            continue
        h = 0.0
        for k in range(l + 1):
            z[i][k] = z[i][k] / scale
            h = h + z[i][k] * z[i][k]
        f = z[i][l]
        g = -math.sqrt(h) if f > 0 else math.sqrt(h)
        e[i] = g * scale
        h = h - f * g
        z[i][l] = f - g
        f = 0.0
        for j in range(l + 1):
            g = 0.0
            for k in range(j + 1):
                g = g + z[j][k] * z[i][k]
            for k in range(j + 1, l + 1):
                g = g + z[k][j] * z[i][k]
            e[j] = g / h
            f = f + e[j] * z[i][j]
        hh = f / (h + h)
        for j in range(l + 1):
            f = z[i][j]
            g = e[j] - f * hh
            e[j] = g
            for k in range(j + 1):
                z[j][k] = z[j][k] - (g * z[i][k] + f * e[k])
    d = [z[i][i] for i in range(n)]
    e = e[1:] + [0.0]
    for l in range(n):
        iterations = 0
        while True:
            m = l
            while m < n - 1:
                dd = abs(d[m]) + abs(d[m + 1])
                if abs(e[m]) + dd == dd:
                    break
                m += 1
            if m == l:
                break
            iterations += 1
            assert iterations <= 100
            g = (d[l + 1] - d[l]) / (e[l] + e[l])
            r = math.hypot(g, 1.0)
            g = (d[m] - d[l]) + e[l] / (g + math.copysign(r, g))
            s, c, p = 1.0, 1.0, 0.0
            for i in range(m - 1, l - 1, -1):
                f = s * e[i]
                b = c * e[i]
                if abs(f) >= abs(g):
                    c = g / f
                    r = math.hypot(c, 1.0)
                    s = 1.0 / r
                    c = c * s
                    e[i + 1] = f * r
                else:
                    s = f / g
                    r = math.hypot(s, 1.0)
                    c = 1.0 / r
                    s = s * c
                    e[i + 1] = g * r
                g = d[i + 1] - p
                r = (d[i] - g) * s + (c + c) * b
                p = s * r
                d[i + 1] = g + p
                g = c * r - b
            d[l] = d[l] - p
            e[l] = g
            e[m] = 0.0
    return sorted(d, key=lambda v: -abs(v))


def test_eigenspectrum_matches_its_algorithm_bit_for_bit(rng):
    z, r, cell = random_structure(rng, 7, species=(1, 6, 8, 16))
    out = tv.compute_coulomb_matrix(*make_batch([(z, r, cell)]), 9, "eigenspectrum")[0]
    n = len(z)
    m = [[0.0] * n for _ in range(n)]
    for j in range(n):
        for k in range(j, n):
            if k == j:
                m[j][j] = math.pow(float(z[j]), 2.4) * 0.5
            else:
                dx, dy, dz = (float(r[j][c]) - float(r[k][c]) for c in range(3))
                m[j][k] = m[k][j] = (float(z[k]) * float(z[j])) / math.sqrt((dx * dx + dy * dy)
                                                                           + dz * dz)
    reference = eigenvalues_reference(m)
    assert np.array_equal(out[:7], reference) and not out[7:].any()


@pytest.mark.parametrize("kw, message", [
    (dict(exponent=0.0), INVALID), (dict(n_atoms_max=0), INVALID), (dict(kind=7), INVALID),
    (dict(kind=EWALD, w=-1.0), INVALID),
    (dict(kind=EWALD, accuracy=1.5), "^accuracy must be between zero and one$")])
def test_parameters_are_checked_without_structures(kw, message):
    kw = {"n_atoms_max": 2, "permutation": "none", **kw}
    with pytest.raises(ValueError, match=message):
        tv.compute_matrix(**batch_dict([]), **kw)


def test_no_structure_no_structure_messages():
    # Neither the cutoff message nor the permutation message can arise.
    out = tv.compute_matrix(*make_batch([]), 2, "unknown", kind=EWALD, r_cut=5.0)
    assert out.shape == (0, 4)
