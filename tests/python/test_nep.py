import ctypes
import ctypes.util

import numpy as np
import pytest

import _tovarin
from nep_helpers import (calculator, make_batch, network_size, random_structure,
                         reference_structure, write_model)

ALL_FLAGS = (4, 1, 1, 1, 1, 1, 1)


@pytest.fixture
def model_path(tmp_path):
    return tmp_path / "model.txt"


def rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


# ------------------------------------------------------------ registration

def test_options_defaults_and_fields():
    options = _tovarin.NepOptions()
    assert options.model_path == "" and options.num_threads == 0
    options.model_path = b"abc"
    options.num_threads = 3
    assert options.model_path == "abc" and options.num_threads == 3
    with pytest.raises(TypeError):
        options.num_threads = 2.0
    with pytest.raises(TypeError):
        options.num_threads = 2 ** 31
    assert options.num_threads == 3
    with pytest.raises(TypeError):
        _tovarin.NepOptions("model.txt")


def test_calculator_registration(model_path):
    names = [n for n in vars(_tovarin.NepCalculator) if not n.startswith("_")]
    assert names == ["feature_count", "species", "model_path", "radial_cutoff", "angular_cutoff",
                     "n_max_radial", "n_max_angular", "l_max", "close", "closed", "compute"]
    spec = write_model(model_path)
    calc = calculator(spec)
    with pytest.raises(AttributeError):
        calc.feature_count = 3
    with pytest.raises(TypeError):
        _tovarin.NepCalculator(None)
    options = _tovarin.NepOptions()
    options.model_path = str(model_path)
    with pytest.raises(TypeError):
        _tovarin.NepCalculator(options=options)


# ------------------------------------------------------------ reading models

@pytest.mark.parametrize("kwargs, expected", [
    (dict(version=3, symbols=("Si",), n_max=(4, 4), basis=(8, 8), l_max=(4, 2, 1), ann=(30, 0)),
     dict(features=35, species=[14], radial=5.0, angular=4.0, l_max=4)),
    (dict(version=4, symbols=("C", "H"), ann=(5, 3), zbl=True, comments=True),
     dict(features=4 + 4 * 6, species=[6, 1], radial=5.0, angular=4.0, l_max=4)),
    (dict(version=5, symbols=("O", "H", "Pu"), per_type=[(6, 4), (5, 3.5), (4, 4.5)],
          l_max=(2, 0, 0), n_max=(2, 1)),
     dict(features=3 + 2 * 2, species=[8, 1, 94], radial=6.0, angular=4.5, l_max=2)),
    (dict(version=4, symbols=("Ge",), l_max=(0, 1, 0), n_max=(0, 0), basis=(0, 0)),
     dict(features=2, species=[32], radial=5.0, angular=4.0, l_max=0)),
])
def test_model_properties(model_path, kwargs, expected):
    spec = write_model(model_path, extra=5, **kwargs)
    calc = calculator(spec)
    assert calc.feature_count == expected["features"] == spec.features
    assert calc.species == expected["species"]
    assert calc.species is not calc.species
    assert calc.model_path == str(model_path)
    assert calc.radial_cutoff == expected["radial"]
    assert calc.angular_cutoff == expected["angular"]
    assert calc.l_max == expected["l_max"]
    assert calc.n_max_radial == spec.n_radial and calc.n_max_angular == spec.n_angular
    assert not calc.closed()


HEADER_ERRORS = [
    ("ne4 1 Si", ValueError, "invalid NEP model header"),
    ("Nep4 1 Si", ValueError, "invalid NEP model header"),
    ("nep4 1", ValueError, "invalid NEP model header"),
    ("nep6 1 Si", ValueError, "unsupported NEP model version"),
    ("nepx 1 Si", ValueError, "invalid NEP version: x"),
    ("nep4_spin 1 Si", ValueError, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("nep3_dipole 1 Si", ValueError, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("nep5polar 1 Si", ValueError, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("nep2_charge 1 Si", ValueError, "unsupported NEP model version"),
    ("nep4 2 Si O N", ValueError, "NEP model header has an invalid atom type list"),
    ("nep4 0 Si", ValueError, "NEP model header has an invalid atom type list"),
    ("nep4 1.0 Si", ValueError, "invalid number of NEP atom types: 1.0"),
    ("nep4 4294967297 Si", ValueError, "invalid number of NEP atom types: 4294967297"),
    ("nep4 99999999999999999999 Si", ValueError,
     "invalid number of NEP atom types: 99999999999999999999"),
    ("nep4 1 si", ValueError, "unknown element in NEP model: si"),
    ("nep4 1 Am", ValueError, "unknown element in NEP model: Am"),
]


@pytest.mark.parametrize("header, error, message", HEADER_ERRORS)
def test_header_errors(model_path, header, error, message):
    write_model(model_path, symbols=("Si",))
    lines = model_path.read_text().splitlines()
    lines[0] = header
    model_path.write_text("\n".join(lines) + "\n")
    with pytest.raises(error) as info:
        calculator(model_path)
    assert str(info.value) == message


def test_bare_nep_token_reports_empty_version(model_path):
    write_model(model_path, symbols=("Si",))
    lines = model_path.read_text().splitlines()
    lines[0] = "nep 1 Si"
    model_path.write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError, match=r"^invalid NEP version: $"):
        calculator(model_path)


def replace_line(path, keyword, text):
    lines = path.read_text().splitlines()
    index = next(i for i, line in enumerate(lines) if line.split() and line.split()[0] == keyword)
    if text is None:
        del lines[index]
    else:
        lines[index] = text
    path.write_text("\n".join(lines) + "\n")


BODY_ERRORS = [
    ("cutoff", "spin_cutoff 5 4 1 1", "spin NEP descriptors are not supported by NepCalculator"),
    ("cutoff", "cutof 5 4 1 1", "NEP model is missing cutoff"),
    ("cutoff", "cutoff 5 4 1 1 1", "NEP cutoff line has an invalid number of values"),
    ("cutoff", "cutoff 5 4 1", "NEP cutoff line has an invalid number of values"),
    ("cutoff", "cutoff 5 -4 1 1", "NEP cutoffs must be positive"),
    ("cutoff", "cutoff 5 4 5 0 x y", "NEP cutoffs must be positive"),
    ("cutoff", "cutoff 5 4,5 x y", "invalid angular cutoff: 4,5"),
    ("cutoff", "cutoff 1e999 4 x y", "invalid radial cutoff: 1e999"),
    ("cutoff", "cutoff 5 nan x y", "invalid angular cutoff: nan"),
    ("cutoff", "cutoff 5 1e-400 x y", "invalid angular cutoff: 1e-400"),
    ("n_max", "n_max 3", "invalid NEP n_max line"),
    ("n_max", "n_max 3 x", "invalid angular n_max: x"),
    ("n_max", "n_max -1 3", "invalid NEP descriptor dimensions"),
    ("n_max", "n_max 3 100", "invalid NEP descriptor dimensions"),
    ("basis_size", "basis 5 5", "invalid NEP basis_size line"),
    ("basis_size", "basis_size 5 -2", "invalid NEP descriptor dimensions"),
    ("basis_size", "basis_size 5 2147483648", "invalid angular basis size: 2147483648"),
    ("l_max", "l_max 4 1", "invalid NEP l_max line"),
    ("l_max", "l_max 9 0 0", "NEP l_max must be in [0, 8]"),
    ("l_max", "l_max -1 0 0", "NEP l_max must be in [0, 8]"),
    ("l_max", "l_max 4 1 z", "invalid NEP angular flag: z"),
    ("ANN", "ANN 4", "invalid NEP ANN line"),
    ("ANN", "ANN 0 0", "invalid NEP ANN sizes"),
    ("ANN", "ANN 4 -1", "invalid NEP ANN sizes"),
    ("ANN", "ANN 4 0x10", "invalid NEP second hidden layer size: 0x10"),
]


@pytest.mark.parametrize("keyword, text, message", BODY_ERRORS)
def test_body_errors(model_path, keyword, text, message):
    write_model(model_path, symbols=("C", "H"), n_max=(3, 3), l_max=(4, 1, 1))
    replace_line(model_path, keyword, text)
    with pytest.raises(ValueError) as info:
        calculator(model_path)
    assert str(info.value) == message


def test_zero_radial_features_are_refused(model_path):
    # l_max 0 without flags and n_max -1 would give D = 0.
    write_model(model_path, l_max=(0, 0, 0), n_max=(0, 0))
    replace_line(model_path, "n_max", "n_max -1 0")
    with pytest.raises(ValueError, match="^invalid NEP descriptor dimensions$"):
        calculator(model_path)


@pytest.mark.parametrize("keyword", ["cutoff", "n_max", "basis_size", "l_max", "ANN"])
def test_missing_lines(model_path, keyword):
    write_model(model_path)
    lines = model_path.read_text().splitlines()
    index = next(i for i, line in enumerate(lines) if line.split()[0] == keyword)
    model_path.write_text("\n".join(lines[:index]) + "\n")
    with pytest.raises(ValueError, match="^unexpected end of NEP model$"):
        calculator(model_path)


@pytest.mark.parametrize("text, message", [
    ("nep4 1 Si\nzbl 1 2\n", "unexpected end of NEP model"),
    ("# only a header\n\nnep4 1 Si # comment\n", "unexpected end of NEP model"),
    ("# nothing\n\n", "invalid NEP model header"),
    ("", "invalid NEP model header"),
])
def test_short_files(model_path, text, message):
    model_path.write_text(text)
    with pytest.raises(ValueError) as info:
        calculator(model_path)
    assert str(info.value) == message


@pytest.mark.parametrize("version, ann", [(3, (6, 0)), (4, (6, 0)), (5, (6, 0)), (4, (6, 3))])
def test_parameter_block_exact_truncated_and_extra(model_path, version, ann):
    base = dict(version=version, symbols=("N", "O"), ann=ann)
    spec = write_model(model_path, **base)
    assert calculator(spec).feature_count == spec.features
    write_model(model_path, missing=1, **base)
    with pytest.raises(ValueError, match="^NEP model parameter block is truncated$"):
        calculator(model_path)
    write_model(model_path, extra=17, **base)
    calculator(model_path)


def test_bad_parameter_token(model_path):
    write_model(model_path, symbols=("Si",))
    with open(model_path, "a") as out:
        out.write("1.0 2.5e0.3\n")
    with pytest.raises(ValueError, match=r"^invalid NEP parameter: 2\.5e0\.3$"):
        calculator(model_path)


def test_two_layer_network_needs_version_4(model_path):
    write_model(model_path, version=3, symbols=("Si",), ann=(30, 20))
    replace_line(model_path, "ANN", "ANN 30 20")
    with pytest.raises(ValueError, match="^unsupported two-layer NEP model$"):
        calculator(model_path)


def test_unread_tokens_may_be_any_text(model_path):
    spec = write_model(model_path, symbols=("C", "H"), per_type=[(6, 4), (5, 3.5)])
    replace_line(model_path, "cutoff", "cutoff 6 4 5 3.5 zz @@")
    calc = calculator(spec)
    assert calc.radial_cutoff == 6.0 and calc.angular_cutoff == 4.0
    replace_line(model_path, "cutoff", "cutoff 6 4 junk junk")
    assert calculator(spec).angular_cutoff == 4.0


# ------------------------------------------------------------ counts that overflow

def overflow_header(types, l_max_line="l_max 4 0 0", ann="ANN 1 0", basis="basis_size 3 3",
                    n_max="n_max 4 4"):
    symbols = " ".join(["H"] * types)
    return (f"nep4 {types} {symbols}\ncutoff 5 4 0 0\n{n_max}\n{basis}\n{l_max_line}\n"
            f"{ann}\n1 2 3\n")


def test_network_size_overflow(model_path):
    model_path.write_text(overflow_header(4, ann="ANN 2147483647 2147483647"))
    with pytest.raises(OverflowError, match="^NEP network is too large$"):
        calculator(model_path)


def test_coefficient_count_overflow(model_path):
    # (n_max + 1)(basis + 1) = 201 * 2^31, times T^2 above 2^64 for T = 7000.
    model_path.write_text(overflow_header(7000, basis="basis_size 2147483647 3",
                                          n_max="n_max 200 0", l_max_line="l_max 0 0 0"))
    with pytest.raises(OverflowError, match="^NEP radial coefficients is too large$"):
        calculator(model_path)


def test_parameter_total_overflow(model_path):
    j, d, t = 2147483647, 25, 4
    k = ((2 ** 64 - 1) // t - j * (d + 1)) // (j + 2)
    network = network_size(4, j, k, d, t)
    assert network < 2 ** 64 <= network + 1 + 5 * 2 ** 31 * 16
    model_path.write_text(overflow_header(t, ann=f"ANN {j} {k}", basis="basis_size 2147483647 3"))
    with pytest.raises(OverflowError, match="^NEP parameter block is too large$"):
        calculator(model_path)


# ------------------------------------------------------------ construction

def test_open_failures(tmp_path):
    missing = str(tmp_path / "absent.txt")
    with pytest.raises(RuntimeError) as info:
        calculator(missing, num_threads=-1)
    assert str(info.value) == "could not open NEP model: " + missing
    with pytest.raises(RuntimeError, match="^could not open NEP model: $"):
        calculator("")


def test_path_with_nul_is_refused(model_path):
    write_model(model_path, symbols=("Si",))
    path = str(model_path) + "\0.ignored"
    with pytest.raises(RuntimeError) as info:
        calculator(path)
    # The message carries the whole path; Python's copy of it ends at the NUL.
    assert str(info.value) == "could not open NEP model: " + str(model_path)


def test_negative_thread_count_after_reading(model_path):
    write_model(model_path, symbols=("Si",))
    with pytest.raises(ValueError, match="^NEP num_threads must be non-negative$"):
        calculator(model_path, num_threads=-1)


def test_options_are_copied(model_path, tmp_path):
    spec = write_model(model_path, symbols=("Si",))
    options = _tovarin.NepOptions()
    options.model_path = spec.path
    calc = _tovarin.NepCalculator(options)
    options.model_path = str(tmp_path / "other")
    assert calc.model_path == spec.path


# ------------------------------------------------------------ descriptor values

MODELS = {
    "v3-one-type": dict(version=3, symbols=("Si",), n_max=(4, 4), basis=(8, 8),
                        l_max=(4, 2, 1)),
    "v4-pairs-all-flags": dict(version=4, symbols=("C", "H"), per_type=[(5.0, 4.2), (3.9, 3.1)],
                               n_max=(3, 2), basis=(5, 6), l_max=ALL_FLAGS),
    "v5-three-types-l8": dict(version=5, symbols=("O", "H", "N"), cutoff=(4.5, 4.5),
                              n_max=(2, 3), basis=(8, 4), l_max=(8, 0, 1, 0, 1, 0, 1)),
    "radial-only": dict(version=4, symbols=("Si", "Ge"), cutoff=(4.0, 3.0), n_max=(5, 0),
                        basis=(3, 0), l_max=(0, 0, 0)),
    "angular-reach": dict(version=4, symbols=("C", "H"), cutoff=(3.0, 5.0), n_max=(1, 2),
                          basis=(2, 3), l_max=(3, 1, 0, 1, 1, 0, 0)),
}


def model_batch(spec, seed, sizes=(7, 1, 0, 11)):
    rng = np.random.default_rng(seed)
    return [random_structure(rng, spec.species, n) for n in sizes]


@pytest.mark.parametrize("name", sorted(MODELS))
def test_matches_reference_bit_for_bit(model_path, name):
    spec = write_model(model_path, seed=3, **MODELS[name])
    structures = model_batch(spec, 5)
    expected = np.concatenate([reference_structure(spec, *s) for s in structures])
    batch = make_batch(structures)
    serial = calculator(spec, 1).compute(*batch)
    parallel = calculator(spec, 3).compute(*batch)
    assert serial.dtype == np.float64 and serial.flags.c_contiguous
    assert serial.shape == (len(batch[0]), spec.features)
    np.testing.assert_array_equal(serial, expected)
    np.testing.assert_array_equal(parallel, expected)


@pytest.mark.parametrize("num_threads", [1, 0, 2, 5])
def test_paths_agree_on_a_larger_batch(model_path, num_threads):
    spec = write_model(model_path, **MODELS["v4-pairs-all-flags"])
    rng = np.random.default_rng(11)
    batch = make_batch([random_structure(rng, spec.species, n) for n in (20, 3, 17, 0, 9)])
    reference = calculator(spec, 1).compute(*batch)
    np.testing.assert_array_equal(calculator(spec, num_threads).compute(*batch), reference)


@pytest.fixture(scope="module")
def invariance_case(tmp_path_factory):
    path = tmp_path_factory.mktemp("nep") / "model.txt"
    spec = write_model(path, version=4, symbols=("C", "H"), per_type=[(4.6, 4.0), (3.8, 3.3)],
                       n_max=(3, 3), basis=(6, 6), l_max=(8, 1, 1, 1, 1, 1, 1), seed=8)
    rng = np.random.default_rng(2)
    numbers, positions, cell = random_structure(rng, spec.species, 10, edge=6.5)
    base = calculator(spec).compute(*make_batch([(numbers, positions, cell)]))
    assert np.abs(base).max() > 1e-3
    return spec, numbers, positions, cell, base


def rows(spec, structure):
    return calculator(spec).compute(*make_batch([structure]))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_rotation_and_reflection(invariance_case, seed):
    spec, numbers, positions, cell, base = invariance_case
    rot = rotation(seed)
    for q in (rot, -rot, rot @ np.diag([1.0, -1.0, 1.0])):
        moved = rows(spec, (numbers, positions @ q.T, cell @ q.T))
        np.testing.assert_allclose(moved, base, rtol=1e-9, atol=1e-11)


def test_translation_wrapping_and_cell_choice(invariance_case):
    spec, numbers, positions, cell, base = invariance_case
    shifted = positions + np.array([0.3, -1.7, 2.2])
    np.testing.assert_allclose(rows(spec, (numbers, shifted, cell)), base, rtol=1e-9, atol=1e-11)
    images = positions + np.array([[1, 0, -1], [0, 2, 0]] * 5)[:len(positions)] @ cell
    np.testing.assert_allclose(rows(spec, (numbers, images, cell)), base, rtol=1e-9, atol=1e-11)
    other_cell = np.array([[1, 0, 0], [1, 1, 0], [0, -1, 1]]) @ cell
    np.testing.assert_allclose(rows(spec, (numbers, positions, other_cell)), base,
                               rtol=1e-9, atol=1e-11)


def test_permutation_and_supercell(invariance_case):
    spec, numbers, positions, cell, base = invariance_case
    order = np.random.default_rng(4).permutation(len(numbers))
    np.testing.assert_allclose(rows(spec, (numbers[order], positions[order], cell)), base[order],
                               rtol=1e-9, atol=1e-11)
    shifts = np.array([[i, j, 0] for i in range(2) for j in range(2)]) @ cell
    big = (np.tile(numbers, 4), np.concatenate([positions + s for s in shifts]),
           np.diag([2.0, 2.0, 1.0]) @ cell)
    np.testing.assert_allclose(rows(spec, big), np.tile(base, (4, 1)), rtol=1e-9, atol=1e-11)


def test_lone_atom_and_strict_pair_cutoff(model_path):
    spec = write_model(model_path, symbols=("Si",), cutoff=(3.0, 3.0), n_max=(2, 2),
                       basis=(3, 3), l_max=(2, 1, 1))
    calc = calculator(spec)
    lone = calc.compute(*make_batch([([14], [[0.0, 0.0, 0.0]], np.eye(3) * 10.0)]))
    np.testing.assert_array_equal(lone, np.zeros((1, spec.features)))
    # Neighbour at exactly the cutoff: listed by the search, not counted.
    exact = calc.compute(*make_batch([([14, 14], [[0, 0, 0], [3.0, 0, 0]], np.eye(3) * 10.0)]))
    np.testing.assert_array_equal(exact, np.zeros((2, spec.features)))
    near = calc.compute(*make_batch([([14, 14], [[0, 0, 0], [2.999, 0, 0]], np.eye(3) * 10.0)]))
    assert np.all(near[:, 0] != 0.0)


def test_closed_form_radial_feature(model_path):
    # One type, n_max 0, basis 0: the radial feature is scale * c * sum fc(r).
    spec = write_model(model_path, symbols=("Si",), cutoff=(4.0, 2.0), n_max=(0, 0),
                       basis=(0, 0), l_max=(0, 0, 0))
    r = 1.5
    out = calculator(spec).compute(*make_batch([([14, 14], [[0, 0, 0], [r, 0, 0]],
                                                 np.eye(3) * 20.0)]))
    fc = np.cos(np.pi * r / 4.0) * 0.5 + 0.5
    expected = spec.scale[0] * spec.raw_radial[0] * fc
    np.testing.assert_allclose(out[:, 0], [expected, expected], rtol=1e-15)


def test_closed_form_angular_features(model_path):
    # One neighbour along u, basis 0: every slot is g times a harmonic of u, so
    # q_1 = 3 g^2 / (4 pi), q_2 = 4 w_20 g^2, the cubic is 8 c1 g^3 and the
    # quartic w g^4, whatever the direction.
    spec = write_model(model_path, symbols=("Si",), cutoff=(4.0, 3.0), n_max=(0, 0),
                       basis=(0, 0), l_max=(2, 1, 1))
    r = 2.2
    u = np.array([0.48, -0.6, 0.64])
    out = calculator(spec).compute(*make_batch([([14, 14], [[0, 0, 0], r * u],
                                                 np.eye(3) * 20.0)]))
    g = (np.cos(np.pi * r / 3.0) * 0.5 + 0.5) * spec.raw_angular[0]
    fc = np.cos(np.pi * r / 4.0) * 0.5 + 0.5
    values = [spec.raw_radial[0] * fc, 0.238732414637843 * g ** 2,
              4 * 0.099471839432435 * g ** 2, 8 * -0.007499480826664 * g ** 3,
              0.026596810706114 * g ** 4]
    expected = np.array(values) * np.array(spec.scale)
    np.testing.assert_allclose(out, [expected, expected], rtol=1e-12)


def test_order_invariants_of_one_neighbour(model_path):
    # For a single neighbour, q_l = (2l + 1) / (4 pi) g^2 for every l and
    # direction (the addition theorem); this checks every polynomial and weight.
    spec = write_model(model_path, symbols=("Si",), cutoff=(4.0, 3.0), n_max=(0, 0),
                       basis=(0, 0), l_max=(8, 0, 0))
    r = 2.2
    positions = [[0, 0, 0], r * np.array([0.48, -0.6, 0.64])]
    out = calculator(spec).compute(*make_batch([([14, 14], positions, np.eye(3) * 20.0)]))
    g = (np.cos(np.pi * r / 3.0) * 0.5 + 0.5) * spec.raw_angular[0]
    expected = np.array([(2 * l + 1) / (4 * np.pi) * g ** 2 for l in range(1, 9)])
    np.testing.assert_allclose(out[:, 1:] / np.array(spec.scale[1:]), [expected, expected],
                               rtol=1e-9)


def test_l_max_zero_with_flag_gives_zero_block(model_path):
    spec = write_model(model_path, symbols=("C",), l_max=(0, 1, 0), n_max=(2, 1))
    assert spec.features == 3 + 2
    rng = np.random.default_rng(0)
    out = calculator(spec).compute(*make_batch([random_structure(rng, [6], 6)]))
    assert np.all(out[:, :3] != 0.0)
    np.testing.assert_array_equal(out[:, 3:], 0.0)


def test_repeated_element_takes_its_first_type(model_path):
    spec = write_model(model_path, symbols=("C", "C"), per_type=[(4.0, 3.0), (3.0, 2.5)],
                       n_max=(1, 1), basis=(2, 2), l_max=(2, 0, 0))
    calc = calculator(spec)
    assert calc.species == [6, 6]
    rng = np.random.default_rng(3)
    structure = random_structure(rng, [6], 8)
    out = calc.compute(*make_batch([structure]))
    # The reference maps C to type 0; type 1 would use other cutoffs and coefficients.
    np.testing.assert_array_equal(out, reference_structure(spec, *structure))


# ------------------------------------------------------------ batches and errors

def test_empty_batches(model_path):
    spec = write_model(model_path, symbols=("Si",))
    calc = calculator(spec)
    for structures in ([], [([], np.zeros((0, 3)), np.eye(3)), ([], np.zeros((0, 3)), np.eye(3))]):
        out = calc.compute(*make_batch(structures))
        assert out.shape == (0, spec.features) and out.dtype == np.float64


def test_element_missing_from_model(model_path):
    spec = write_model(model_path, symbols=("C", "H"))
    batch = make_batch([([6, 8, 1], np.eye(3), np.eye(3) * 5.0)])
    for threads in (1, 0):
        with pytest.raises(ValueError) as info:
            calculator(spec, threads).compute(*batch)
        assert str(info.value) == "structure contains an element not present in the NEP model: 8"


def test_singular_cell(model_path):
    spec = write_model(model_path, symbols=("C",))
    batch = make_batch([([6], [[0, 0, 0]], np.zeros((3, 3)))])
    for threads in (1, 0):
        with pytest.raises(ValueError, match="^cell matrix is singular$"):
            calculator(spec, threads).compute(*batch)


@pytest.mark.parametrize("num_threads", [1, 2, 0])
@pytest.mark.parametrize("singular", [0, 1])
def test_control_cancelled_before_the_call_skips_every_structure(model_path, num_threads, singular):
    # The skipped structures are never searched, so a singular cell among them
    # is never met, whatever the thread count.
    spec = write_model(model_path, symbols=("C",))
    cells = [np.eye(3) * 5.0, np.eye(3) * 5.0]
    cells[singular] = np.zeros((3, 3))
    batch = make_batch([([6, 6], [[0, 0, 0], [1.2, 0, 0]], cells[0]),
                        ([6], [[0, 0, 0]], cells[1])])
    control = _tovarin.ComputeControl()
    control.cancel()
    with pytest.raises(_tovarin.CancelledError):
        calculator(spec, num_threads).compute(*batch, control=control)


@pytest.mark.parametrize("offsets, message", [
    ([0, 5], "offsets do not describe the flattened arrays"),
    ([0, 1], "offsets do not describe the flattened arrays"),
    ([1, 3], "offsets do not describe the flattened arrays"),
    ([0, 3, 1, 3], "offsets must be monotonic"),
    ([-4, 3], "offsets do not describe the flattened arrays"),
])
@pytest.mark.parametrize("num_threads", [1, 0])
def test_offsets_that_do_not_describe_the_arrays(model_path, offsets, message, num_threads):
    spec = write_model(model_path, symbols=("C",))
    n = len(offsets) - 1
    numbers = np.full(3, 6, dtype=np.int32)
    positions = np.random.default_rng(0).uniform(0, 4, (3, 3))
    cells = np.tile(np.eye(3) * 6.0, (n, 1, 1))
    pbc = np.ones((n, 3), dtype=np.int32)
    with pytest.raises(ValueError) as info:
        calculator(spec, num_threads).compute(numbers, positions, cells, pbc,
                                              np.array(offsets, dtype=np.int64))
    assert str(info.value) == message


def test_shape_errors_before_work(model_path):
    spec = write_model(model_path, symbols=("C",))
    calc = calculator(spec)
    numbers, positions, cells, pbc, offsets = make_batch([([6], [[0, 0, 0]], np.eye(3) * 5)])
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        calc.compute(numbers, positions[:, :2], cells, pbc, offsets)
    with pytest.raises(ValueError, match="^StructureBatch arrays have inconsistent lengths$"):
        calc.compute(numbers, positions, cells, pbc, np.array([0, 1, 1], dtype=np.int64))


def test_close(model_path):
    spec = write_model(model_path, symbols=("C",))
    calc = calculator(spec)
    calc.close()
    assert calc.closed()
    for structures in ([], [([6], [[0, 0, 0]], np.eye(3) * 5.0)]):
        with pytest.raises(RuntimeError, match="^NEP calculator is closed$"):
            calc.compute(*make_batch(structures))


def test_thread_count_leaves_global_openmp_setting(model_path):
    name = ctypes.util.find_library("gomp") or "libgomp.so.1"
    try:
        gomp = ctypes.CDLL(name)
    except OSError:
        pytest.skip("OpenMP runtime not loadable")
    spec = write_model(model_path, symbols=("C",))
    rng = np.random.default_rng(0)
    batch = make_batch([random_structure(rng, [6], 12) for _ in range(3)])
    before = gomp.omp_get_max_threads()
    calculator(spec, 3).compute(*batch)
    calculator(spec, 0).compute(*batch)
    assert gomp.omp_get_max_threads() == before


def test_input_conversions(model_path):
    spec = write_model(model_path, symbols=("C", "H"))
    rng = np.random.default_rng(9)
    structure = random_structure(rng, spec.species, 9)
    numbers, positions, cells, pbc, offsets = make_batch([structure])
    calc = calculator(spec)
    expected = calc.compute(numbers, positions, cells, pbc, offsets)
    fortran = np.asfortranarray(positions)
    numbers_float = numbers.astype(np.float64) + 0.4
    for array in (numbers, positions, cells, pbc, offsets):
        array.setflags(write=False)
    got = calc.compute(numbers=numbers_float, positions=fortran, cells=cells, pbc=pbc,
                       offsets=offsets, control=None)
    np.testing.assert_array_equal(got, expected)
