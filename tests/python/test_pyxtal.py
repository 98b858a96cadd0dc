import os
import re
import subprocess
import sys

import numpy as np
import pytest

import _tovarin as tv
from batches import batch_dict, make_batch, random_structure, rotation
from pyxtal_helpers import (BOX, pyxtal, relative_error, so3_pair_row_exact,
                            so3_reference, triples)

INVALID = "invalid PyXtal descriptor parameters"
FOUR_PI = 12.566370614359172

# kind and extra arguments of each descriptor flavour under test
KINDS = [
    dict(kind=0),
    dict(kind=0, n_max=4, l_max=5, cutoff=3.0, alpha=1.3, weight_on=True),
    dict(kind=1),
    dict(kind=2, weight_scale=0.7, normalize_u=True, rmin0=0.4),
    dict(kind=3, twojmax=5, diagonal=0, rfac0=0.99363),
    dict(kind=3, twojmax=4, diagonal=2),
]


def water_like(rng, n_atoms=6):
    return random_structure(rng, n_atoms, species=(1, 8))


# --- signature and shapes --------------------------------------------------

def test_signature_order_and_defaults():
    doc = tv.compute_pyxtal.__doc__
    names = re.findall(r"(?:\(|, )(\w+): ", doc)
    assert names[:5] == ["numbers", "positions", "cells", "pbc", "offsets"]
    assert names[5:] == ["kind", "n_max", "l_max", "cutoff", "alpha", "weight_on", "normalize_u",
                         "weight_scale", "twojmax", "diagonal", "control", "rfac0",
                         "neighbor_weights", "rmin0", "rcutfac", "neighbor_radii"]
    for text in ("kind: typing.SupportsInt | typing.SupportsIndex = 0", "cutoff: typing.SupportsFloat",
                 "= 3.5", "alpha: typing.SupportsFloat | typing.SupportsIndex = 2.0",
                 "weight_on: bool = False", "control: _tovarin.ComputeControl = None",
                 "neighbor_weights: collections.abc.Sequence", "] = []", "-> numpy.ndarray"):
        assert text in doc


def test_defaults_and_positional_control(rng):
    s = water_like(rng)
    base = pyxtal([s])
    assert base.shape == (6, 24) and base.dtype == np.float64 and base.flags.c_contiguous
    explicit = pyxtal([s], kind=0, n_max=3, l_max=3, cutoff=3.5, alpha=2.0,
                      neighbor_weights=[], neighbor_radii=[])
    np.testing.assert_array_equal(base, explicit)
    # rfac0 by position: the sixteenth argument is the control.
    args = make_batch([s]) + (2, 3, 3, 3.5, 2.0, False, False, 1.0, 3, 3, None, 0.5)
    np.testing.assert_array_equal(tv.compute_pyxtal(*args), pyxtal([s], kind=2, rfac0=0.5))
    with pytest.raises(TypeError):
        tv.compute_pyxtal(*make_batch([s]), n_max=2.0)


@pytest.mark.parametrize("kwargs, columns", [
    (dict(), 24),
    (dict(n_max=1, l_max=0), 1),
    (dict(n_max=5, l_max=2), 45),
    (dict(kind=1), 30),
    (dict(kind=2, l_max=1), 5),
    (dict(kind=7), 30),
    (dict(kind=-4, twojmax=-1), 30),
    (dict(kind=3), 8),
    (dict(kind=3, diagonal=2), 4),
    (dict(kind=3, diagonal=1), 7),
    (dict(kind=3, diagonal=0), 15),
    (dict(kind=3, twojmax=0), 1),
    (dict(kind=3, twojmax=9, diagonal=5), len(triples(9, 5, True))),
    (dict(kind=1, l_max=6), len(triples(12))),
])
def test_feature_counts(rng, kwargs, columns):
    assert pyxtal([water_like(rng, 3)], **kwargs).shape == (3, columns)


def test_diagonal_two_gives_zero_columns_for_odd_triples(rng):
    rows = pyxtal([water_like(rng)], kind=3, diagonal=2, twojmax=3)
    assert not rows[:, [1, 3]].any()
    assert np.all(rows[:, [0, 2]] != 0.0)


def test_unknown_kinds_behave_as_kind_two(rng):
    s = water_like(rng)
    np.testing.assert_array_equal(pyxtal([s], kind=5), pyxtal([s], kind=2))
    np.testing.assert_array_equal(pyxtal([s], kind=-1), pyxtal([s], kind=2))


# --- checks and their order ----------------------------------------------

GOOD = ([1, 8], [[0, 0, 0], [1.0, 0.2, 0]], BOX)


@pytest.mark.parametrize("kwargs, message", [
    (dict(cutoff=0.0), INVALID),
    (dict(cutoff=float("inf")), INVALID),
    (dict(alpha=0.0), INVALID),
    (dict(alpha=float("nan"), kind=1), INVALID),
    (dict(n_max=0), INVALID),
    (dict(n_max=0, kind=1), INVALID),
    (dict(l_max=-1), INVALID),
    (dict(rfac0=0.0), INVALID),
    (dict(rmin0=-0.1), INVALID),
    (dict(rcutfac=0.0), INVALID),
    (dict(weight_scale=float("-inf")), INVALID),
    (dict(kind=3, twojmax=-1), INVALID),
    (dict(neighbor_weights=[1.0]), "neighbor_weights must contain one value per atom"),
    (dict(neighbor_radii=[1.0, 1.0, 1.0]), "neighbor_radii must contain one value per atom"),
    (dict(neighbor_radii=[1.0, 0.0]), "neighbor_radii must be finite and positive"),
    (dict(neighbor_radii=[1.0, float("nan")]), "neighbor_radii must be finite and positive"),
    (dict(neighbor_radii=[1.0, 0.5], rmin0=1.0),
     "neighbor radii and rcutfac must define a cutoff larger than rmin0"),
    (dict(rmin0=3.5), "cutoff must be larger than rmin0"),
    (dict(rmin0=4.0, kind=1), "cutoff must be larger than rmin0"),
    (dict(neighbor_weights=[1.0, float("inf")]), "neighbor_weights must be finite"),
    # order: the earlier test wins
    (dict(neighbor_weights=[1.0], neighbor_radii=[0.0]),
     "neighbor_weights must contain one value per atom"),
    (dict(neighbor_radii=[1.0, -1.0], rmin0=9.0), "neighbor_radii must be finite and positive"),
    (dict(neighbor_weights=[float("nan"), 1.0], rmin0=3.5), "cutoff must be larger than rmin0"),
    (dict(neighbor_weights=[1.0], n_max=0), INVALID),
])
def test_parameter_messages(kwargs, message):
    with pytest.raises(ValueError) as err:
        pyxtal([GOOD], **kwargs)
    assert str(err.value) == message


def test_radii_allow_rmin0_above_cutoff_and_zero_rmin0():
    pyxtal([GOOD], kind=3, neighbor_radii=[2.0, 2.5], rmin0=3.6)
    pyxtal([GOOD], neighbor_radii=[0.5, 0.5])


def test_batch_messages_come_first():
    bad = batch_dict([GOOD])
    bad["pbc"] = np.array([[1, 0, 1]], dtype=np.int32)
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        tv.compute_pyxtal(**bad, n_max=0)
    bad = batch_dict([GOOD])
    bad["numbers"] = np.array([1, 0], dtype=np.int32)
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        tv.compute_pyxtal(**bad, neighbor_weights=[1.0])
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        tv.compute_pyxtal(**dict(batch_dict([GOOD]), positions=np.zeros((2, 2))))


@pytest.mark.parametrize("kwargs", [
    dict(kind=1, l_max=2 ** 30),                 # 2 l_max overflows 32 bits
    dict(kind=2, l_max=2 ** 31 - 1),
    dict(kind=3, twojmax=2 ** 31 - 1),           # jmax + 1 does not fit
    dict(kind=3, twojmax=2 ** 31 - 2),
    dict(kind=3, twojmax=4000),                  # U arrays beyond 32-bit indices
    dict(kind=1, l_max=5000, diagonal=0),
    dict(n_max=4635),                            # 100 n^2 rotations wrap in 32 bits
    dict(n_max=2 ** 31 - 1, l_max=2 ** 31 - 1),  # feature count beyond 64 bits
    dict(l_max=2 ** 31 - 1),                     # grid size
    dict(n_max=200, l_max=50000),                # Bessel table
])
def test_absurd_sizes_are_refused_before_any_work(kwargs):
    with pytest.raises(ValueError) as err:
        pyxtal([GOOD], **kwargs)
    assert str(err.value) == INVALID


def test_largest_sizes_are_counted_without_enumeration():
    # A call with no atoms builds no table: the closed-form count is all it needs.
    empty = ([], np.zeros((0, 3)), BOX)
    assert pyxtal([empty], kind=3, twojmax=1800, diagonal=2).shape == (0, 1801)
    assert pyxtal([empty], kind=3, twojmax=1800, diagonal=0).shape == (0, 901 ** 3)
    assert pyxtal([empty], n_max=4634, l_max=0).shape == (0, 4634 * 4635 // 2)


@pytest.mark.parametrize("kwargs", [
    dict(n_max=17, l_max=1),                  # the polynomial overlap's W exceeds 2^40
    dict(kind=3, twojmax=120, diagonal=2),    # factorials beyond 170! in the coefficients
])
def test_parameters_that_would_give_nan_rows_are_refused(kwargs):
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        pyxtal([GOOD], **kwargs)
    empty = ([], np.zeros((0, 3)), BOX)
    assert pyxtal([empty], **kwargs).shape[0] == 0


# One neighbour of the heaviest element, close enough that its quadrature
# arguments 2 alpha r r_k pass just above 1, where the upward recursion of i_l
# multiplies rounding errors by about (2l - 1)!!. Degrees from 93 are refused.
HEAVY_PAIR = ([118, 118], [[0, 0, 0], [0.3, 0.3, 0.2]], np.eye(3) * 40.0)


@pytest.mark.parametrize("l_max", [93, 100, 151, 1000])
def test_degrees_whose_power_spectrum_overflows_are_refused(l_max):
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        pyxtal([HEAVY_PAIR], l_max=l_max)


def test_the_last_accepted_degree_gives_finite_rows():
    rows = pyxtal([HEAVY_PAIR], l_max=92)
    assert np.isfinite(rows).all() and rows[:, 92::93].any()


# The bispectrum is cubic in the weights: beyond about 5.6e102 one neighbour
# gave NaN rows; the bound 1e90 leaves room for any neighbour count.
@pytest.mark.parametrize("kwargs", [
    dict(kind=2, weight_scale=1e103),
    dict(kind=2, weight_scale=-1e300),
    dict(kind=2, weight_scale=1e91, normalize_u=True),
    dict(kind=3, twojmax=4, weight_scale=1e200),
    dict(kind=7, weight_scale=-1e155),
])
def test_weight_scales_that_overflow_the_bispectrum_are_refused(kwargs):
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        pyxtal([GOOD], **kwargs)


@pytest.mark.parametrize("kind", [2, 3])
@pytest.mark.parametrize("weight_scale", [1e90, -1e90])
def test_the_largest_weight_scales_give_finite_rows(rng, kind, weight_scale):
    rows = pyxtal([water_like(rng, 8)], kind=kind, weight_scale=weight_scale, normalize_u=True)
    assert np.isfinite(rows).all() and np.abs(rows).max() > 1e200


@pytest.mark.parametrize("cutoff, alpha, refused", [
    (8.0, 709.0 / 128.0, False),        # (alpha + alpha) cutoff^2 = 709 exactly
    (8.0, 709.0 / 128.0 + 1e-12, True),
    (20.0, 2.0, True),
])
def test_bessel_arguments_beyond_709_are_refused(cutoff, alpha, refused):
    s = ([1, 1], [[0, 0, 0], [cutoff - 1e-3, 0, 0]], np.eye(3) * 40.0)
    if refused:
        with pytest.raises(ValueError, match=f"^{INVALID}$"):
            pyxtal([s], cutoff=cutoff, alpha=alpha)
    else:
        rows = pyxtal([s], cutoff=cutoff, alpha=alpha, n_max=2, l_max=3)
        assert np.isfinite(rows).all() and rows.any()


def test_the_bessel_limit_leaves_the_bispectrum_alone():
    s = ([1, 1], [[0, 0, 0], [5.0, 0, 0]], np.eye(3) * 40.0)
    assert np.isfinite(pyxtal([s], kind=1, cutoff=20.0, alpha=2.0)).all()


# --- closed forms ---------------------------------------------------------

def test_isolated_atoms_give_the_self_term_closed_form():
    s = ([8, 1], [[0, 0, 0], [5.0, 5.0, 5.0]], BOX)
    assert not pyxtal([s]).any()
    assert not pyxtal([s], weight_on=True, n_max=5, l_max=4).any()
    # T holds w times the identity on every layer: B(j1, j2, j) = w^3 (j + 1).
    jk = np.array([j for _, _, j in triples(6)], dtype=float)
    np.testing.assert_allclose(pyxtal([s], kind=1), np.outer([8.0 ** 3, 1.0], jk + 1), rtol=1e-13)
    np.testing.assert_allclose(pyxtal([s], kind=2, weight_scale=3.0), np.outer([1, 1], jk + 1),
                               rtol=1e-13)
    t = triples(5, 0, True)
    scale = FOUR_PI / np.sqrt(np.arange(6) + 1.0)
    expected = [scale[a] * scale[b] * scale[c] * (c + 1) for a, b, c in t]
    np.testing.assert_allclose(pyxtal([s], kind=3, twojmax=5, diagonal=0, normalize_u=True),
                               np.outer([1, 1], expected), rtol=1e-13)


def test_one_neighbour_against_an_independent_evaluation():
    centre = [0.1, -0.2, 0.3]
    others = [[1.2, 0.4, -0.5], [-0.6, 1.1, 0.9], [0.0, 0.0, 2.6]]
    numbers = [8, 1, 6, 1]
    s = (numbers, [centre] + others, BOX)
    for params in (dict(n_max=3, l_max=2, cutoff=3.5, alpha=2.0),
                   dict(n_max=4, l_max=1, cutoff=3.0, alpha=0.6, weight_on=True)):
        rows = pyxtal([s], **params)
        neighbours = [(np.subtract(o, centre), z) for o, z in zip(others, numbers[1:])
                      if np.linalg.norm(np.subtract(o, centre)) < params["cutoff"]]
        want = so3_reference(8, neighbours, **params)
        np.testing.assert_allclose(rows[0], want, rtol=1e-9, atol=1e-12 * np.abs(want).max())


# --- exact rows at the limits: high degrees, sharp Gaussians --------------------

def _pair(distance, direction=(0.6, 0.8, 0.0), number=1):
    v = np.asarray(direction, float) / np.linalg.norm(direction) * distance
    return ([number, number], [[0.0, 0.0, 0.0], list(v)], np.eye(3) * 40.0)


# The upward recursion of i_l lost everything from l_max 14 on (column (2, 2, 16)
# was 0.051 for an exact 8.9e-18), and from l = 87 the harmonics' factor
# sqrt((l - m)! / (l + m)!) fell to subnormals for a direction in the xy-plane.
@pytest.mark.parametrize("l_max", [14, 16, 40, 92])
def test_rows_at_high_degrees_are_exact(l_max):
    rows = pyxtal([_pair(1.0)], n_max=3, l_max=l_max, cutoff=3.5, alpha=2.0)
    exact = so3_pair_row_exact(1.0, 3, l_max, 3.5, 2.0, rule="chebyshev", dps=20)
    assert relative_error(rows[0], exact) < 1e-10
    assert relative_error(rows[1], exact) < 1e-10


# alpha from 0.05 to 30, neighbours from nearly on the centre to nearly on the cutoff.
@pytest.mark.parametrize("n_max, l_max, cutoff, alpha", [
    (2, 24, 10.0, 0.05),
    (3, 18, 6.0, 1.0),
    (2, 20, 3.4, 30.0),
])
@pytest.mark.parametrize("where", [0.01, 0.3, 0.999])
def test_rows_at_high_degrees_are_exact_over_widths_and_distances(n_max, l_max, cutoff, alpha,
                                                                 where):
    d = where * cutoff
    rows = pyxtal([_pair(d, (0.3, -0.5, 0.8), number=8)], n_max=n_max, l_max=l_max,
                  cutoff=cutoff, alpha=alpha)
    exact = so3_pair_row_exact(d, n_max, l_max, cutoff, alpha, number=8, rule="chebyshev",
                               dps=20)
    assert relative_error(rows[0], exact) < 1e-10


def test_rows_do_not_jump_where_a_grid_argument_crosses_one():
    # The series below 1 and the recursion above it met with a jump of 1.8 to 23
    # times the row at l_max 16.
    import pyxtal_exact
    n_max, l_max, cutoff, alpha = 3, 16, 3.5, 2.0
    _, radii = pyxtal_exact.grid(n_max, l_max, cutoff)
    r_k = radii[150]
    d = 1.0 / ((alpha + alpha) * r_k)
    below, above = d * (1.0 - 1e-13), d * (1.0 + 1e-13)
    assert ((alpha + alpha) * below) * r_k < 1.0 <= ((alpha + alpha) * above) * r_k
    rows = pyxtal([_pair(below), _pair(above)], n_max=n_max, l_max=l_max, cutoff=cutoff,
                  alpha=alpha)
    assert relative_error(rows[0], rows[2]) < 1e-11


# Ten points per basis function and degree left these Gaussians under-resolved
# (1.8e-3 at cutoff 10, 3.7e-2 at 13, 4.5e-2 and 2e-4 at alpha 28.9).
@pytest.mark.parametrize("n_max, l_max, cutoff, alpha, distances", [
    (1, 0, 10.0, 2.0, [5.0, 0.3, 9.9]),
    (1, 0, 13.0, 2.0, [5.0, 12.0]),
    (1, 0, 3.5, 28.9, [1.0, 3.3]),
    (2, 0, 3.5, 28.9, [0.05, 1.7]),
    (2, 1, 3.5, 28.9, [0.74, 2.9]),
])
def test_sharp_gaussians_on_small_bases_match_the_integral(n_max, l_max, cutoff, alpha,
                                                           distances):
    rows = pyxtal([_pair(d) for d in distances], n_max=n_max, l_max=l_max, cutoff=cutoff,
                  alpha=alpha)
    for i, d in enumerate(distances):
        exact = so3_pair_row_exact(d, n_max, l_max, cutoff, alpha, rule="integral", dps=20)
        assert relative_error(rows[2 * i], exact) < 1e-10, d


def test_the_default_grid_keeps_its_precision():
    # The defaults keep their Chebyshev rule: within 1e-8 of the integral for H-H.
    rows = pyxtal([_pair(0.74)])
    exact = so3_pair_row_exact(0.74, 3, 3, 3.5, 2.0, rule="integral", dps=20)
    chebyshev = so3_pair_row_exact(0.74, 3, 3, 3.5, 2.0, rule="chebyshev", dps=20)
    assert relative_error(rows[0], chebyshev) < 1e-13
    assert 1e-10 < relative_error(rows[0], exact) < 1e-8


def test_weight_on_flips_the_sign_of_other_elements():
    s = ([8, 1, 1], [[0, 0, 0], [0.9, 0.3, 0], [-0.3, 0.8, 0.2]], BOX)
    same = ([8, 8, 8], s[1], BOX)
    np.testing.assert_array_equal(pyxtal([same], weight_on=True), pyxtal([same]))
    assert not np.allclose(pyxtal([s], weight_on=True), pyxtal([s]))
    # Hydrogen neighbours of oxygen only: every coefficient flips sign, the spectrum does not.
    lone = ([8, 1], [[0, 0, 0], [0.9, 0.3, 0]], BOX)
    np.testing.assert_array_equal(pyxtal([lone], weight_on=True)[0], pyxtal([lone])[0])


# --- weights, radii and cutoffs -------------------------------------------

def test_neighbour_weights_by_atom_equal_a_uniform_scale(rng):
    s = water_like(rng)
    np.testing.assert_array_equal(pyxtal([s], kind=2, neighbor_weights=[0.8] * 6),
                                  pyxtal([s], kind=2, weight_scale=0.8))
    # Kind 1 weighs by atomic number and ignores both.
    np.testing.assert_array_equal(pyxtal([s], kind=1, neighbor_weights=[0.8] * 6, weight_scale=9.0),
                                  pyxtal([s], kind=1))


def test_radii_search_beyond_the_cutoff_only_for_kind_three():
    pair = ([1, 1], [[0, 0, 0], [3.0, 0, 0]], BOX)
    alone = ([1], [[0, 0, 0]], BOX)
    radii = dict(neighbor_radii=[2.0, 2.0], cutoff=2.5)
    np.testing.assert_array_equal(pyxtal([pair], kind=2, **radii)[0], pyxtal([alone], kind=2)[0])
    np.testing.assert_array_equal(pyxtal([pair], kind=1, **radii)[0], pyxtal([alone], kind=1)[0])
    seen = pyxtal([pair], kind=3, **radii)
    assert not np.allclose(seen[0], pyxtal([alone], kind=3)[0])
    # The pair cutoff of kind 3 is (r_i + r_j) rcutfac: 4.0 here, as with cutoff 4.0.
    np.testing.assert_allclose(seen, pyxtal([pair], kind=3, cutoff=4.0), rtol=1e-14)


def test_a_duplicated_atom_is_ignored_by_the_bispectrum():
    twin = ([1, 1, 8], [[0, 0, 0], [1e-9, 0, 0], [1.0, 0.5, 0.0]], BOX)
    single = ([1, 8], [[0, 0, 0], [1.0, 0.5, 0.0]], BOX)
    np.testing.assert_allclose(pyxtal([twin], kind=2)[0], pyxtal([single], kind=2)[0], rtol=1e-6)


def test_radius_cutoff_that_overflows_is_refused_by_the_search():
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        pyxtal([GOOD], kind=3, neighbor_radii=[1e308, 1e308])


# --- invariances ----------------------------------------------------------

def _scaled_lists(kwargs, perm=None, tiles=1):
    out = dict(kwargs)
    for key in ("neighbor_weights", "neighbor_radii"):
        if key in out:
            values = np.asarray(out[key])
            out[key] = list(np.tile(values if perm is None else values[perm], tiles))
    return out


@pytest.mark.parametrize("kwargs", KINDS + [dict(kind=3, twojmax=4, neighbor_weights=[
    0.5, 1.5, 0.9, 1.1, 2.0, 0.3], neighbor_radii=[1.0, 1.3, 0.8, 1.1, 0.9, 1.2], rcutfac=1.4)])
def test_invariances(rng, kwargs):
    numbers, positions, cell = water_like(rng)
    base = pyxtal([(numbers, positions, cell)], **kwargs)
    scale = np.abs(base).max()
    close = dict(rtol=0, atol=1e-12 * scale)
    r = rotation(rng)
    np.testing.assert_allclose(pyxtal([(numbers, positions @ r.T, cell @ r.T)], **kwargs), base, **close)
    mirror = np.diag([1.0, -1.0, 1.0])
    np.testing.assert_allclose(pyxtal([(numbers, positions @ mirror, cell @ mirror)], **kwargs),
                               base, **close)
    shift = rng.uniform(-3, 3, 3) + cell[0] * 2
    np.testing.assert_allclose(pyxtal([(numbers, positions + shift, cell)], **kwargs), base, **close)
    wrapped = positions + cell[1] - 2 * cell[2]
    np.testing.assert_allclose(pyxtal([(numbers, wrapped, cell)], **kwargs), base, **close)
    perm = rng.permutation(len(numbers))
    np.testing.assert_allclose(pyxtal([(numbers[perm], positions[perm], cell)],
                                      **_scaled_lists(kwargs, perm)), base[perm], **close)
    grid = np.array([[i, j, 0] for i in range(2) for j in range(2)])
    big = (np.tile(numbers, 4), np.concatenate([positions + g @ cell for g in grid]),
           np.diag([2.0, 2.0, 1.0]) @ cell)
    np.testing.assert_allclose(pyxtal([big], **_scaled_lists(kwargs, tiles=4)), np.tile(base, (4, 1)),
                               **close)
    other = np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 0.0], [0.0, -1.0, 1.0]]) @ cell
    np.testing.assert_allclose(pyxtal([(numbers, positions, other)], **kwargs), base, **close)


@pytest.mark.parametrize("kwargs", KINDS)
def test_batching_is_bit_identical(rng, kwargs):
    kwargs = {k: v for k, v in kwargs.items()}
    structures = [water_like(rng, n) for n in (4, 1, 6)]
    alone = [pyxtal([s], **kwargs) for s in structures]
    empty = ([], np.zeros((0, 3)), BOX)
    together = pyxtal(structures[:2] + [empty] + structures[2:], **kwargs)
    np.testing.assert_array_equal(together, np.concatenate(alone))


_THREAD_SCRIPT = """
import sys, numpy as np
sys.path.insert(0, {path!r})
from batches import make_batch, random_structure
import _tovarin as tv
rng = np.random.default_rng(5)
arrays = make_batch([random_structure(rng, 30, species=(1, 8)) for _ in range(2)])
out = [tv.compute_pyxtal(*arrays, kind=k, twojmax=4) for k in (0, 1, 3)]
np.save(sys.argv[1], np.concatenate([o.ravel() for o in out]))
"""


def test_thread_counts_give_identical_bits(tmp_path):
    script = _THREAD_SCRIPT.format(path=os.path.dirname(__file__))
    results = []
    for threads in ("1", "3", "8"):
        target = tmp_path / f"rows{threads}.npy"
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", script, str(target)], env=env, check=True, timeout=120)
        results.append(np.load(target))
    for other in results[1:]:
        np.testing.assert_array_equal(other, results[0])


def test_atoms_of_a_batch_without_structures_are_zero_rows():
    batch = dict(numbers=np.ones(3, dtype=np.int32), positions=np.zeros((3, 3)),
                 cells=np.zeros((0, 3, 3)), pbc=np.zeros((0, 3), dtype=np.int32),
                 offsets=np.zeros(1, dtype=np.int64))
    for kwargs in (dict(), dict(kind=1), dict(kind=3, neighbor_radii=[1.0] * 3)):
        rows = tv.compute_pyxtal(**batch, **kwargs)
        assert rows.shape[0] == 3 and not rows.any()


# --- control --------------------------------------------------------------

def test_progress_counts_structures(rng):
    control = tv.ComputeControl()
    structures = [water_like(rng, 3), ([], np.zeros((0, 3)), BOX), water_like(rng, 2)]
    for kind in (0, 1):
        control.reset(99)
        pyxtal(structures, kind=kind, control=control)
        assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)


@pytest.mark.parametrize("kind", [0, 1])
def test_a_structure_the_search_refuses_fails_the_batch_before_any_structure_counts(rng, kind):
    # The last structure needs too many periodic images: the call fails as a
    # search of the whole batch up front does, with no structure counted.
    thin = ([1], [[0.0, 0.0, 0.0]], np.diag([1e-4, 1e-4, 1e3]))
    control = tv.ComputeControl()
    with pytest.raises(ValueError, match="^neighbor search needs too many periodic images$"):
        pyxtal([water_like(rng, 3)] * 40 + [thin], kind=kind, control=control)
    assert (control.completed(), control.total()) == (0, 41)


def test_a_control_cancelled_before_the_call_is_refused_and_stays_cancelled(rng):
    control = tv.ComputeControl()
    control.reset(7)
    control.cancel()
    with pytest.raises(tv.CancelledError, match="^descriptor computation cancelled$"):
        pyxtal([water_like(rng)], control=control)
    assert control.cancelled() and control.total() == 7 and control.completed() == 0
    # Parameter errors still come first.
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        pyxtal([water_like(rng)], n_max=0, control=control)


# --- every operation in its order -------------------------------------------

_EXACT_CELL = np.array([[3.1, 0.3, 0.0], [0.1, 3.0, 0.2], [0.0, 0.4, 3.3]])


@pytest.mark.parametrize("kwargs", [
    dict(kind=0, n_max=2, l_max=2, cutoff=3.0, alpha=1.5),
    dict(kind=0, n_max=3, l_max=3, weight_on=True),
    dict(kind=1, l_max=2),
    dict(kind=2, l_max=1, normalize_u=True, rmin0=0.5, weight_scale=0.7),
    dict(kind=3, twojmax=4, diagonal=0, rfac0=0.99, neighbor_weights=[0.5, 1.5, 0.9, 1.1],
         neighbor_radii=[1.0, 1.3, 0.8, 1.1], rcutfac=1.4),
    dict(kind=3, twojmax=3, diagonal=2),
])
def test_rows_match_an_operation_by_operation_evaluation(kwargs):
    # A cell smaller than the cutoffs, so that images (also of the centre
    # itself) and the list order of the pairs take part; the reference follows the library's order of evaluation with
    # the C math library, so the rows must agree to the last bit.
    import pyxtal_exact
    numbers = [8, 1, 1, 6]
    positions = np.random.default_rng(1).uniform(0, 4, (4, 3))
    rows = pyxtal([(numbers, positions, _EXACT_CELL)], **kwargs)
    args = dict(kwargs)
    kind = args.pop("kind")
    if kind == 0:
        want = pyxtal_exact.so3_rows(numbers, positions, _EXACT_CELL, **args)
    else:
        want = pyxtal_exact.so4_rows(numbers, positions, _EXACT_CELL, kind=kind, **args)
    assert rows.any()
    np.testing.assert_array_equal(rows, want)


@pytest.mark.parametrize("kind", [2, 3])
def test_per_atom_lists_are_indexed_across_the_batch(rng, kind):
    structures = [water_like(rng, n) for n in (3, 5)]
    weights = list(rng.uniform(0.3, 2.0, 8))
    # Kind 3 searches at twice the largest radius of the batch, and the pair
    # order of the list depends on the search cutoff: both structures hold
    # that largest radius here, so their rows do not depend on the batching.
    radii = list(rng.uniform(0.8, 1.3, 8))
    radii[0] = radii[3] = 1.4
    lists = dict(kind=kind, twojmax=4, rcutfac=1.3)
    together = pyxtal(structures, neighbor_weights=weights, neighbor_radii=radii, **lists)
    first = pyxtal(structures[:1], neighbor_weights=weights[:3], neighbor_radii=radii[:3], **lists)
    second = pyxtal(structures[1:], neighbor_weights=weights[3:], neighbor_radii=radii[3:], **lists)
    np.testing.assert_array_equal(together, np.concatenate([first, second]))


def test_large_radial_bases_are_orthonormalised_by_the_exact_inverse_square_root():
    # From n_max 5 on (a float64 condition number above 1e7) W comes from the
    # overlap formed and inverted exactly: the rows are those of mpmath's W
    # rounded once, at the largest accepted n_max too.
    import pyxtal_exact
    numbers, positions = [8, 1], [[1.0, 1.2, 0.9], [2.1, 0.4, 2.3]]
    for n_max in (9, 16):
        rows = pyxtal([(numbers, positions, BOX)], n_max=n_max, l_max=1, cutoff=3.0, alpha=1.5)
        want = pyxtal_exact.so3_rows(numbers, positions, BOX, n_max=n_max, l_max=1, cutoff=3.0, alpha=1.5)
        assert rows.any()
        np.testing.assert_array_equal(rows, want)


def test_accepted_n_max_follow_the_exact_overlap():
    # The smallest exact eigenvalue falls with n_max: 1.3e-23 at 16, 4.2e-25
    # (below 2^-80) at 17. Every n_max up to 16 computes, none above.
    import pyxtal_exact
    for n_max in range(1, 21):
        lam = pyxtal_exact.exact_overlap_inverse_sqrt(n_max)[1]
        assert (lam > 2.0 ** -80) == (n_max <= 16)
        if n_max <= 16:
            assert np.isfinite(pyxtal([GOOD], n_max=n_max, l_max=1)).all()
        else:
            with pytest.raises(ValueError, match=f"^{INVALID}$"):
                pyxtal([GOOD], n_max=n_max, l_max=1)
