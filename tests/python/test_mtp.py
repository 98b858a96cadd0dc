import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _tovarin
from mtp_helpers import (invariant_recipe, batch_dict, mlip2_reference, mlip2_text,
                         native_reference, random_structure, rotation)


PREFIX = "invalid MLIP-2 MTP potential '"


def native_options(species=(1, 8), **fields):
    o = _tovarin.MtpOptions()
    o.species = list(species)
    for k, v in fields.items():
        setattr(o, k, v)
    return o


def write_potential(tmp_path, text, name="pot.mtp"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def mlip2_calculator(tmp_path, species=(1, 8), num_threads=0, **fields):
    fields.setdefault("species_count", len(species))
    o = native_options(species, num_threads=num_threads)
    o.potential_path = write_potential(tmp_path, mlip2_text(**fields))
    return _tovarin.MtpCalculator(o)


@pytest.fixture
def rng():
    return np.random.default_rng(61)


@pytest.fixture
def cells(rng):
    return [random_structure(rng, n) for n in (5, 1, 7, 3)]


# --- options and registration ----------------------------------------------

def test_options_defaults_and_field_order():
    o = _tovarin.MtpOptions()
    assert (o.species, o.potential_path, o.min_dist, o.max_dist) == ([], "", 0.0, 5.0)
    assert (o.radial_basis_size, o.radial_funcs_count, o.max_rank, o.num_threads) == (4, 1, 2, 0)
    fields = [k for k, v in vars(_tovarin.MtpOptions).items() if isinstance(v, property)]
    assert fields == ["species", "potential_path", "min_dist", "max_dist", "radial_basis_size",
                      "radial_funcs_count", "max_rank", "num_threads"]


def test_options_field_conversions():
    o = _tovarin.MtpOptions()
    o.species.append(3)
    assert o.species == []
    o.species = (1, 8)
    assert o.species == [1, 8]
    with pytest.raises(TypeError):
        o.max_rank = 2147483648
    with pytest.raises(TypeError):
        o.radial_basis_size = 2.0
    o.max_dist = 3
    assert o.max_dist == 3.0 and o.max_rank == 2


def test_calculator_registration():
    cls = _tovarin.MtpCalculator
    props = [k for k, v in vars(cls).items() if isinstance(v, property)]
    assert props == ["feature_count", "species", "official_model", "official_mlip4",
                     "official_format", "official_alpha_moment_mapping", "official_min_dist",
                     "official_max_dist", "official_radial_basis_size",
                     "official_radial_funcs_count", "official_radial_basis_type"]


def test_calculator_copies_options():
    o = native_options()
    calc = _tovarin.MtpCalculator(o)
    o.species = [1]
    o.max_rank = 0
    assert calc.species == [1, 8] and calc.feature_count == 124
    calc.species.append(5)
    assert calc.species == [1, 8]


def test_native_summary_properties():
    calc = _tovarin.MtpCalculator(native_options())
    assert calc.official_model is False and calc.official_mlip4 is False
    assert calc.official_format == "" and calc.official_alpha_moment_mapping == []
    assert (calc.official_min_dist, calc.official_max_dist) == (0.0, 0.0)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (0, 0)
    assert calc.official_radial_basis_type == ""


# --- native descriptor ------------------------------------------------------

@pytest.mark.parametrize("species,funcs,basis,rank,count", [
    ((1, 8), 1, 4, 2, 124),
    ((1, 8), 1, 4, -1, 8),
    ((1,), 1, 2, 0, 2 + 3),
    ((1,), 2, 3, 5, 6 * 21 + 6 * 3),
    ((1,), 1, -1, 2, -2),
])
def test_native_feature_count(species, funcs, basis, rank, count):
    calc = _tovarin.MtpCalculator(native_options(species, radial_funcs_count=funcs,
                                                 radial_basis_size=basis, max_rank=rank))
    assert calc.feature_count == count


def test_native_feature_count_overflow_is_refused():
    calc = _tovarin.MtpCalculator(native_options((1,), radial_funcs_count=2**31 - 1,
                                                 radial_basis_size=2**31 - 1, max_rank=2))
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        calc.feature_count


@pytest.mark.parametrize("fields", [
    dict(max_rank=6), dict(max_rank=-1), dict(min_dist=5.0), dict(min_dist=-0.5),
    dict(min_dist=float("nan")), dict(max_dist=float("inf")), dict(min_dist=3.0, max_dist=2.0),
    dict(radial_basis_size=0), dict(radial_funcs_count=0), dict(num_threads=-1),
])
def test_native_invalid_parameters(cells, fields):
    calc = _tovarin.MtpCalculator(native_options(**fields))
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        calc.compute(**batch_dict(cells))


def test_negative_feature_count_fails_in_array_creation(cells):
    calc = _tovarin.MtpCalculator(native_options((1,), radial_basis_size=-1))
    with pytest.raises(ValueError, match="negative dimensions"):
        calc.compute(**batch_dict(cells))


@pytest.mark.parametrize("min_dist,max_dist,basis,funcs,rank", [
    (0.0, 3.0, 4, 1, 2),
    (0.7, 3.5, 3, 3, 5),
    (0.5, 2.5, 1, 2, 0),
    (0.0, 4.0, 2, 1, 1),
])
def test_native_matches_closed_form(rng, min_dist, max_dist, basis, funcs, rank):
    z, r, cell = random_structure(rng, 6)
    calc = _tovarin.MtpCalculator(native_options(min_dist=min_dist, max_dist=max_dist,
                                                 radial_basis_size=basis,
                                                 radial_funcs_count=funcs, max_rank=rank))
    out = calc.compute(**batch_dict([(z, r, cell)]))
    ref = native_reference(list(z), r, cell, [1, 8], min_dist, max_dist, basis, funcs, rank)
    assert out.shape == (6, calc.feature_count) and out.dtype == np.float64
    np.testing.assert_allclose(out, ref, rtol=1e-11, atol=1e-12)


def pair_structure(d, z=(1, 1), box=20.0):
    """Two atoms at distance d along x in a cubic box too large for images."""
    return (list(z), np.array([[1.0, 1.0, 1.0], [1.0 + d, 1.0, 1.0]]), np.eye(3) * box)


@pytest.mark.parametrize("d", [3.0, 0.5, 0.3, 0.0])
def test_native_radial_window_edges(d):
    # At max_dist the cutoff is zero; below min_dist (and at distance 0) the
    # neighbour is ignored: the row is all zeros.
    calc = _tovarin.MtpCalculator(native_options((1,), min_dist=0.5, max_dist=3.0,
                                                 radial_funcs_count=3, radial_basis_size=3))
    out = calc.compute(**batch_dict([pair_structure(d)]))
    if d == 0.5:
        # h = 0: fc = 1, only the p = 0 channels survive, T_n(-1) = (-1)^n.
        t0 = np.array([1.0, -1.0, 1.0, 0, 0, 0, 0, 0, 0])
        np.testing.assert_array_equal(out[0, :18:2], t0)
        np.testing.assert_array_equal(out[0, 1:18:2], t0)
    else:
        np.testing.assert_array_equal(out, np.zeros_like(out))


def test_native_second_species_channels_stay_zero():
    calc = _tovarin.MtpCalculator(native_options((1, 8), max_rank=0, radial_basis_size=2))
    out = calc.compute(**batch_dict([pair_structure(1.5, z=(1, 1))]))
    assert np.all(out[:, 2:4] == 0.0) and np.all(out[:, :2] != 0.0)


# --- invariances and thread counts -----------------------------------------

def mlip2_or_native(tmp_path, kind, num_threads=0):
    if kind == "native":
        return _tovarin.MtpCalculator(native_options(min_dist=0.4, max_dist=3.2, max_rank=4,
                                                     radial_funcs_count=2, radial_basis_size=3,
                                                     num_threads=num_threads))
    return mlip2_calculator(tmp_path, num_threads=num_threads, max_dist=3.2, basis_size=4,
                            funcs_count=2, radial_basis_type="RBChebyshev_repuls")


@pytest.mark.parametrize("kind", ["native", "mlip2"])
def test_invariances(rng, tmp_path, kind):
    calc = mlip2_or_native(tmp_path, kind)
    z, r, cell = random_structure(rng, 8)
    base = calc.compute(**batch_dict([(z, r, cell)]))
    assert np.any(base[:, 1:] != 0.0)
    q = rotation(rng)
    q[:, 0] *= -1.0  # a reflection too
    shift = rng.normal(size=3)
    perm = rng.permutation(8)
    unimodular = np.array([[1, 1, 0], [0, 1, 0], [0, -1, 1]], float)
    variants = {
        "rotation+reflection": ((z, r @ q.T, cell @ q.T), np.arange(8)),
        "translation": ((z, r + shift, cell), np.arange(8)),
        "permutation": ((z[perm], r[perm], cell), perm),
        "cell choice": ((z, r, unimodular @ cell), np.arange(8)),
        "wrapped": ((z, r + cell[0] - 2.0 * cell[2], cell), np.arange(8)),
    }
    for name, (structure, order) in variants.items():
        out = calc.compute(**batch_dict([structure]))
        np.testing.assert_allclose(out, base[order], rtol=1e-9, atol=1e-11, err_msg=name)
    sup = calc.compute(**batch_dict([(np.tile(z, 2), np.vstack([r, r + cell[1]]),
                                      np.diag([1.0, 2.0, 1.0]) @ cell)]))
    np.testing.assert_allclose(sup, np.vstack([base, base]), rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("kind", ["native", "mlip2"])
def test_bit_identical_across_thread_counts_and_batching(rng, tmp_path, kind):
    structures = [random_structure(rng, n) for n in (6, 2, 9, 4, 5, 1, 8)]
    batch = batch_dict(structures)
    results = [mlip2_or_native(tmp_path, kind, n).compute(**batch) for n in (1, 2, 3, 0)]
    for out in results[1:]:
        np.testing.assert_array_equal(out, results[0])
    calc = mlip2_or_native(tmp_path, kind, 1)
    singles = np.vstack([calc.compute(**batch_dict([s])) for s in structures])
    np.testing.assert_array_equal(singles, results[0])


# --- compute frame, checks and control --------------------------------------

@pytest.mark.parametrize("kind", ["native", "mlip2"])
def test_empty_batch(tmp_path, kind):
    calc = mlip2_or_native(tmp_path, kind)
    batch = batch_dict([([], np.zeros((0, 3)), np.eye(3) * 5.0)])
    out = calc.compute(**batch)
    assert out.shape == (0, calc.feature_count)
    none = dict(numbers=np.zeros(0, np.int32), positions=np.zeros((0, 3)),
                cells=np.zeros((0, 3, 3)), pbc=np.zeros((0, 3), np.int32),
                offsets=np.zeros(1, np.int64))
    assert calc.compute(**none).shape == (0, calc.feature_count)


@pytest.mark.parametrize("kind", ["native", "mlip2"])
def test_check_order(tmp_path, cells, kind):
    calc = mlip2_or_native(tmp_path, kind)
    batch = batch_dict(cells)
    bad_pbc = dict(batch, pbc=np.zeros_like(batch["pbc"]))
    with pytest.raises(ValueError, match="only fully periodic"):
        calc.compute(**bad_pbc)
    stranger = dict(batch, numbers=np.where(batch["numbers"] == 8, 6, 1).astype(np.int32))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator"):
        calc.compute(**stranger)
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        calc.compute(**dict(batch, positions=batch["positions"][:, :2]))
    calc.close()
    assert calc.closed() is True
    with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
        calc.compute(**bad_pbc)


def test_duplicate_species_refused_native(cells):
    calc = _tovarin.MtpCalculator(native_options((1, 8, 1), max_rank=9))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        calc.compute(**batch_dict(cells))


# --- MLIP-2 files -----------------------------------------------------------

def test_mlip2_summary_properties(tmp_path):
    basic, times, mapping, count = invariant_recipe(2)
    calc = mlip2_calculator(tmp_path, min_dist=0.25, max_dist=4.5, basis_size=5, funcs_count=2,
                            radial_basis_type="RBChebyshev_repuls")
    assert calc.official_model is True and calc.official_mlip4 is False
    assert calc.official_format == "MLIP-2"
    assert calc.official_alpha_moment_mapping == mapping
    assert calc.feature_count == len(mapping) + 1
    assert (calc.official_min_dist, calc.official_max_dist) == (0.25, 4.5)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (5, 2)
    assert calc.official_radial_basis_type == "RBChebyshev_repuls"


@pytest.mark.parametrize("fields", [
    dict(),
    dict(radial_basis_type="RBChebyshev_repuls", min_dist=1.2),
    dict(scaling=1.5, basis_scaling=0.5, basis_size=1, funcs_count=1),
    dict(name=None, tag=None, basis_size=6, funcs_count=3),
])
def test_mlip2_matches_reference(rng, tmp_path, fields):
    species = [1, 8]
    text = mlip2_text(species_count=2, max_dist=3.5, **fields)
    o = native_options(species)
    o.potential_path = write_potential(tmp_path, text)
    calc = _tovarin.MtpCalculator(o)
    z, r, cell = random_structure(rng, 7, cell=np.diag([3.1, 3.6, 4.0]))
    out = calc.compute(**batch_dict([(z, r, cell)]))
    ref = mlip2_reference(list(z), r, cell, species, text)
    np.testing.assert_allclose(out, ref, rtol=1e-11, atol=1e-12)


def test_mlip2_single_pair_closed_form(tmp_path):
    # One species, B = 2, one radial function: f = c0 s (r - R)^2 + c1 s a (r - R)^2.
    text = mlip2_text(min_dist=1.0, max_dist=3.0, basis_size=2, funcs_count=1,
                      coeffs={(0, 0): [[0.5, 2.0]]}, basis_scaling=3.0,
                      basic=[(0, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0)],
                      times=[(1, 1, 2, 3), (0, 0, 1, 3)], mapping=[3, 0, 1, 2], moments_count=4)
    o = native_options((1,))
    o.potential_path = write_potential(tmp_path, text)
    out = _tovarin.MtpCalculator(o).compute(**batch_dict([pair_structure(2.5)]))
    a = (5.0 - 4.0) / 2.0
    f = 3.0 * (0.5 * 0.25 + 2.0 * a * 0.25)
    np.testing.assert_allclose(out[0], [1.0, 2 * f * f + f * f, f, f, 0.0], rtol=1e-15)
    np.testing.assert_allclose(out[1], [1.0, 2 * f * f + f * f, f, -f, 0.0], rtol=1e-15)


@pytest.mark.parametrize("z,positions", [
    ([1], [[0.0, 0.0, 0.0]]),
    ([1, 1], [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]),  # coincident atoms: d = 0 is skipped
])
def test_mlip2_atom_without_neighbors(tmp_path, z, positions):
    calc = mlip2_calculator(tmp_path, species=(1,), max_dist=2.0)
    out = calc.compute(**batch_dict([(z, positions, np.eye(3) * 5.0)]))
    expected = np.array([[1.0] + [0.0] * (calc.feature_count - 1)] * len(z))
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("basis_type,clamped", [("RBChebyshev_repuls", True),
                                                ("RBChebyshev", False)])
def test_mlip2_repulsive_basis_clamps_short_distances(tmp_path, basis_type, clamped):
    calc = mlip2_calculator(tmp_path, species=(1,), min_dist=1.0, max_dist=3.0,
                            radial_basis_type=basis_type)
    near, nearer = (calc.compute(**batch_dict([pair_structure(d)])) for d in (0.8, 0.4))
    assert np.allclose(near, nearer, rtol=1e-14, atol=0.0) == clamped


def test_mlip2_own_image_counts_as_neighbor(tmp_path):
    calc = mlip2_calculator(tmp_path, species=(1,), max_dist=3.0)
    out = calc.compute(**batch_dict([([1], [[0.0, 0.0, 0.0]], np.diag([2.5, 9.0, 9.0]))]))
    assert out[0, 1] != 0.0


def test_mlip2_species_count_mismatch_at_compute(tmp_path, cells):
    calc = mlip2_calculator(tmp_path, species=(1, 8), species_count=3)
    with pytest.raises(ValueError, match="^MLIP-2 potential species_count does not match "
                                         "calculator species$"):
        calc.compute(**batch_dict(cells))


def test_mlip2_crlf_file_reads_like_lf(rng, tmp_path, cells):
    lf = mlip2_calculator(tmp_path, name="a")
    o = native_options()
    o.potential_path = write_potential(tmp_path, mlip2_text(species_count=2, newline="\r\n"),
                                       "crlf.mtp")
    crlf = _tovarin.MtpCalculator(o)
    batch = batch_dict(cells)
    np.testing.assert_array_equal(lf.compute(**batch), crlf.compute(**batch))


def test_trailing_text_is_ignored(tmp_path, cells):
    plain = mlip2_calculator(tmp_path)
    o = native_options()
    o.potential_path = write_potential(
        tmp_path, mlip2_text(species_count=2) + "garbage {{{ = \n", "tail.mtp")
    batch = batch_dict(cells)
    np.testing.assert_array_equal(plain.compute(**batch), _tovarin.MtpCalculator(o).compute(**batch))


def load_error(tmp_path, text, name="pot.mtp"):
    o = native_options()
    o.potential_path = write_potential(tmp_path, text, name)
    with pytest.raises(ValueError) as info:
        _tovarin.MtpCalculator(o)
    return str(info.value)


def good():
    return mlip2_text(species_count=2)


def swap(old, new):
    return lambda: good().replace(old, new, 1)


@pytest.mark.parametrize("make,message", [
    (lambda: "", "file is not in MTP format"),
    (lambda: "   \n\t\n", "file is not in MTP format"),
    (lambda: "\n" + good(), "file is not in MTP format"),
    (swap("MTP\n", "MTP \n"), "file is not in MTP format"),
    (swap("version = 1.1.0", "version = 1.0.0"), "only MTP version 1.1.0 is supported"),
    (lambda: "MTP\nversion = 1.1.0\n", "missing potential header"),
    (lambda: "MTP\nversion = 1.1.0\npotential_name = x\n", "missing species_count"),
    (swap("potential_name = test", "potential_tag = x\npotential_name = test"),
     "expected species_count"),
    (swap("species_count = 2", "species_count = 0"), "species_count must be positive"),
    (swap("species_count = 2", "species_count = two"), "could not read species_count"),
    (swap("species_count = 2", "species_count 2"), "expected '='"),
    (swap("potential_tag = ", "potential_tag\n= "), "expected radial_basis_type"),
    (swap("RBChebyshev", "RBShapeev"),
     "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    (swap("\tmin_dist = 0.5", "\tmin_dist = 0.5 max_dist = 0.5 radial_basis_size = 3 #"),
     "invalid radial basis parameters"),
    (swap("radial_basis_size = 3", "radial_basis_size = 0"), "invalid radial basis parameters"),
    (swap("min_dist = 0.5", "min_dist = -0.5"), "invalid radial basis parameters"),
    (swap("min_dist = 0.5", "max_dist = 0.5"), "expected min_dist"),
    (swap("max_dist = 4.0", "max_dist = 1e999"), "could not read max_dist"),
    (swap("radial_funcs_count = 2", "radial_funcs_count = 0"),
     "radial_funcs_count must be positive"),
    (swap("\tradial_coeffs", "\tradial_coeffs ="), "unexpected radial coefficient block ="),
    (swap("0-1", "1-0"), "unexpected radial coefficient block 1-0"),
    (swap("{0.1, 0.09, 0.12}", "{0.1, 0.09}"), "could not read radial coefficients value"),
    (swap("{0.1, 0.09, 0.12}", "(0.1, 0.09, 0.12)"),
     "expected opening brace for radial coefficients"),
    (swap("{0.1, 0.09, 0.12}", "{0.1, 0.09, 0.12, 9}"),
     "expected closing brace for radial coefficients"),
    (swap("alpha_moments_count = 24", "alpha_moments_count = 0"), "alpha counts must be positive"),
    (swap("alpha_index_basic_count = 20", "alpha_index_basic_count = 0"),
     "alpha counts must be positive"),
    (swap("{0, 0, 0, 0}", "{0, 0, 0, 0, 0}"), "expected row closing brace for alpha_index_basic"),
    (swap("alpha_index_times_count = 18", "alpha_index_times_count = -1"),
     "alpha_index_times_count must not be negative"),
    (swap("alpha_scalar_moments = 6", "alpha_scalar_moments = 0"),
     "alpha_scalar_moments must be positive"),
    (swap("{0, 0, 0, 0}", "{2, 0, 0, 0}"), "alpha_index_basic contains an out-of-range value"),
    (swap("{0, 0, 0, 0}", "{0, 0, -1, 0}"), "alpha_index_basic contains an out-of-range value"),
    (swap("{1, 1, 1, 20}", "{1, 1, 1, 24}"), "alpha_index_times contains an out-of-range value"),
    (swap("alpha_moment_mapping = {0,", "alpha_moment_mapping = {-1,"),
     "alpha_moment_mapping contains an out-of-range value"),
    (swap("alpha_moment_mapping = {0,", "alpha_moment_mapping {0,"),
     "expected '='"),
    (lambda: good()[: good().index("alpha_moment_mapping")], "expected 'alpha_moment_mapping'"),
    (lambda: good()[: good().rindex("}")], "could not read alpha_moment_mapping closing brace"),
])
def test_mlip2_reader_messages(tmp_path, make, message):
    path = str(tmp_path / "pot.mtp")
    assert load_error(tmp_path, make()) == PREFIX + path + "': " + message


def test_mlip2_reader_check_order_and_scaling(tmp_path):
    path = str(tmp_path / "pot.mtp")
    text = mlip2_text(species_count=2, scaling=1e300, basis_scaling=1e300).replace(
        "{0, 0, 0, 0}", "{5, 0, 0, 0}", 1).replace("{1, 1, 1, 20}", "{1, 1, 1, 99}", 1)
    assert load_error(tmp_path, text) == (PREFIX + path +
                                          "': alpha_index_basic contains an out-of-range value")
    text = mlip2_text(species_count=2, scaling=1e300, basis_scaling=1e300)
    assert load_error(tmp_path, text) == PREFIX + path + "': scaling must be finite"


def test_two_scalings_multiply(tmp_path, cells):
    batch = batch_dict(cells)
    plain = mlip2_calculator(tmp_path).compute(**batch)
    o = native_options()
    o.potential_path = write_potential(tmp_path, mlip2_text(species_count=2, scaling=2.0,
                                                            basis_scaling=0.25), "s.mtp")
    scaled = _tovarin.MtpCalculator(o).compute(**batch)
    # Rank-0 moments scale by 0.5, the squared ones by 0.25.
    np.testing.assert_allclose(scaled[:, 1], 0.5 * plain[:, 1], rtol=1e-14)
    np.testing.assert_allclose(scaled[:, 3:5], 0.25 * plain[:, 3:5], rtol=1e-14)


def test_cannot_open(tmp_path):
    o = native_options()
    good_path = write_potential(tmp_path, good())
    for path, shown in [(str(tmp_path / "missing.mtp"), str(tmp_path / "missing.mtp")),
                        (good_path + "\0x", good_path + "\\0x")]:
        o.potential_path = path
        with pytest.raises(ValueError) as info:
            _tovarin.MtpCalculator(o)
        assert str(info.value) == PREFIX + shown + "': cannot open file"


# --- counts that must not be trusted ---------------------------------------

def test_huge_declared_sizes_are_refused_without_allocating(tmp_path):
    path = str(tmp_path / "pot.mtp")
    text = mlip2_text(species_count=1).replace("radial_basis_size = 3",
                                                "radial_basis_size = 2000000000")
    assert load_error(tmp_path, text) == (PREFIX + path +
                                          "': could not read radial coefficients value")
    text = mlip2_text(species_count=1).replace("species_count = 1", "species_count = 2000000000")
    assert load_error(tmp_path, text) == PREFIX + path + "': radial coefficient count is too large"
    text = mlip2_text(species_count=1, funcs_count=1).replace(
        "alpha_index_basic_count = 10", "alpha_index_basic_count = 2000000000").replace(
        "alpha_moments_count = 12", "alpha_moments_count = 2000000000")
    assert load_error(tmp_path, text) == PREFIX + path + "': could not read alpha_index_basic value"


def test_more_basic_rows_than_moments_refused(tmp_path):
    path = str(tmp_path / "pot.mtp")
    basic = [(0, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0)]
    text = mlip2_text(funcs_count=1, basic=basic, times=[], mapping=[0], moments_count=2)
    assert load_error(tmp_path, text) == (PREFIX + path +
                                          "': alpha_index_basic_count exceeds alpha_moments_count")


def test_moment_order_that_does_not_fit_is_refused(tmp_path):
    path = str(tmp_path / "pot.mtp")
    basic = [(0, 2**31 - 1, 1, 0)]
    text = mlip2_text(funcs_count=1, basic=basic, times=[], mapping=[0], moments_count=1)
    assert load_error(tmp_path, text) == (PREFIX + path +
                                          "': alpha_index_basic moment order is too large")


@pytest.mark.address_space
def test_allocation_failure_in_region_is_memory_error(tmp_path):
    # A moment order of 2^31 - 2 asks each atom for 2^31 powers of every kind;
    # under a 4 GiB address-space limit that allocation fails inside the loop.
    basic = [(0, 2**31 - 2, 0, 0)]
    path = write_potential(tmp_path, mlip2_text(
        species_count=2, funcs_count=1, basic=basic, times=[], mapping=[0], moments_count=1))
    script = f"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
sys.path.insert(0, {str(Path(__file__).parent)!r})
import numpy as np, _tovarin
from mtp_helpers import batch_dict, random_structure
o = _tovarin.MtpOptions()
o.species = [1, 8]
o.potential_path = {path!r}
o.num_threads = 2
calc = _tovarin.MtpCalculator(o)
control = _tovarin.ComputeControl()
rng = np.random.default_rng(3)
try:
    calc.compute(**batch_dict([random_structure(rng, 4) for _ in range(3)]), control=control)
except MemoryError:
    print("MemoryError", control.completed())
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "3"]


@pytest.mark.address_space
def test_declared_moment_count_beyond_the_tables_costs_nothing(tmp_path):
    # alpha_moments_count = 2^31 - 1 with a small recipe: moments past the
    # tables are never touched, so a 4 GiB address-space limit is no obstacle
    # and the rows equal those of the exact count.
    exact = mlip2_text(species_count=2)
    count = exact.split("alpha_moments_count = ")[1].split()[0]
    huge = exact.replace(f"alpha_moments_count = {count}", "alpha_moments_count = 2147483647")
    paths = [write_potential(tmp_path, t, n) for t, n in ((exact, "a.mtp"), (huge, "b.mtp"))]
    script = f"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
sys.path.insert(0, {str(Path(__file__).parent)!r})
import numpy as np, _tovarin
from mtp_helpers import batch_dict, random_structure
rng = np.random.default_rng(5)
batch = batch_dict([random_structure(rng, n) for n in (4, 6)])
rows = []
for path in {paths!r}:
    o = _tovarin.MtpOptions()
    o.species = [1, 8]
    o.potential_path = path
    o.num_threads = 2
    rows.append(_tovarin.MtpCalculator(o).compute(**batch))
print(bool(np.any(rows[0][:, 1:] != 0.0)), bool(np.array_equal(rows[0], rows[1])))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]
