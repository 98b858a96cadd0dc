import locale
import shutil
import subprocess

import numpy as np
import pytest

import _tovarin
from mlip4_helpers import (chebyshev, invariant_basis, mlip4_document, mlip4_reference,
                           mlip4_text, scalar_pair)
from mtp_helpers import batch_dict, mlip2_text, random_structure, rotation


def options(path, species=(1, 8), num_threads=0):
    o = _tovarin.MtpOptions()
    o.species = list(species)
    o.potential_path = path
    o.num_threads = num_threads
    return o


def write(tmp_path, doc, name="pot.json"):
    path = tmp_path / name
    path.write_text(doc if isinstance(doc, str) else mlip4_text(doc))
    return str(path)


def calculator(tmp_path, doc=None, species=(1, 8), num_threads=0, name="pot.json"):
    if doc is None:
        doc = mlip4_document(species_order=species)
    return _tovarin.MtpCalculator(options(write(tmp_path, doc, name), species, num_threads))


@pytest.fixture
def rng():
    return np.random.default_rng(83)


@pytest.fixture
def cells(rng):
    return [random_structure(rng, n) for n in (4, 1, 6)]


def reference_rows(cells, species, doc):
    return np.vstack([mlip4_reference(n, p, c, list(species), doc) for n, p, c in cells])


# --- summary ----------------------------------------------------------------

def test_summary_properties(tmp_path):
    doc = mlip4_document(radial_basis=chebyshev(5, 0.75, 4.5), basis_functions=[
        [0, 0], [2, 0], scalar_pair(1, 1, 1), [0, 2]])
    calc = calculator(tmp_path, doc)
    assert calc.official_model and calc.official_mlip4
    assert calc.official_format == "MLIP-4"
    assert calc.official_alpha_moment_mapping == []
    assert (calc.official_min_dist, calc.official_max_dist) == (0.75, 4.5)
    assert calc.official_radial_basis_size == 5
    assert calc.official_radial_funcs_count == 3
    assert calc.official_radial_basis_type == "RadialBasisChebyshev"
    assert calc.feature_count == 3  # the rank-2 moment gives no column
    assert calc.species == [1, 8]


def test_damped_summary_uses_cutoff(tmp_path):
    doc = mlip4_document(radial_basis=["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 3.5}],
                         basis_functions=[[0, 0], [1, 0]])
    calc = calculator(tmp_path, doc)
    assert (calc.official_min_dist, calc.official_max_dist) == (0.0, 3.5)
    assert calc.official_radial_basis_type == "RadialBasisVdwDamped"


# --- values -------------------------------------------------------------------

@pytest.mark.parametrize("radial, hypers", [
    (chebyshev(4, 0.6, 3.8), None),
    (chebyshev(3, 0.0, 3.2), [0.5, 9.0]),
    (["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 3.4,
                               "params": [-0.3, 2.5, 1.1, 1.5]}], None),
])
def test_matches_reference(tmp_path, cells, radial, hypers):
    basis = invariant_basis(2) + [
        [0, 0, 1, 1, 1, 0, 1, 2, 1, 0, 1, 1],  # v0 . M2_0 . v1
        [0, 0, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2],  # tr(M2_0 M2_0 M2_1)
        [1, 0, 3, 3, 3, 3],                    # M3_1 : M3_0
    ]
    doc = mlip4_document(radial_basis=radial, basis_functions=basis, hypers=hypers)
    got = calculator(tmp_path, doc).compute(**batch_dict(cells))
    want = reference_rows(cells, (1, 8), doc)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12)


def test_same_model_as_mlip2_file(tmp_path, cells):
    # The MLIP-2 invariant recipe and its MLIP-4 basis functions, with the same
    # radial coefficients: equal columns (MLIP-2 adds a leading 1).
    two = mlip2_text(species_count=2, min_dist=0.5, max_dist=4.0, basis_size=3, funcs_count=2)
    o2 = options(write(tmp_path, two, "pot.mtp"))
    four = mlip4_document(radial_basis=chebyshev(3, 0.5, 4.0), basis_functions=invariant_basis(2))
    batch = batch_dict(cells)
    rows2 = _tovarin.MtpCalculator(o2).compute(**batch)
    rows4 = calculator(tmp_path, four).compute(**batch)
    assert rows4.shape[1] == rows2.shape[1] - 1
    np.testing.assert_allclose(rows4, rows2[:, 1:], rtol=1e-12, atol=1e-13)


RADIALS = [chebyshev(4, 0.5, 3.6),
           ["RadialBasisCinf", {"basis_size": 6, "mindist": 1.0, "maxdist": 3.6}],
           ["RadialBasisVdw", {"basis_size": 5, "mindist": 0.6, "maxdist": 3.6}],
           ["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 3.6}]]


@pytest.mark.parametrize("radial", RADIALS, ids=lambda r: r[0])
def test_invariances(tmp_path, rng, radial):
    basis = invariant_basis(2) + [[0, 0, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2]]
    calc = calculator(tmp_path, mlip4_document(radial_basis=radial, basis_functions=basis))
    numbers, pos, cell = random_structure(rng, 6)
    base = calc.compute(**batch_dict([(numbers, pos, cell)]))
    assert np.all(np.isfinite(base)) and np.any(base != 0.0)
    q = rotation(rng)
    perm = rng.permutation(6)
    moved = (pos @ q.T + rng.normal(size=3))[perm]
    other = calc.compute(**batch_dict([(numbers[perm], moved, cell @ q.T)]))
    np.testing.assert_allclose(other, base[perm], rtol=1e-9, atol=1e-11)
    # A supercell repeats the rows.
    sup = np.vstack([pos + k * cell[0] for k in range(2)])
    double = calc.compute(**batch_dict([(np.tile(numbers, 2), sup,
                                         cell * np.array([[2], [1], [1]]))]))
    np.testing.assert_allclose(double, np.vstack([base, base]), rtol=1e-9, atol=1e-11)


def test_isolated_atom_and_thread_counts(tmp_path, rng):
    doc = mlip4_document()
    cells = [random_structure(rng, n) for n in (3, 5, 2, 4)]
    cells.append((np.array([8], np.int32), np.zeros((1, 3)), np.eye(3) * 9.0))
    rows = [calculator(tmp_path, doc, num_threads=t).compute(**batch_dict(cells))
            for t in (1, 0, 3, -2)]
    for r in rows[1:]:
        np.testing.assert_array_equal(r, rows[0])
    assert np.all(rows[0][-1] == 0.0)


def test_orthogonality_drops_dependent_columns(tmp_path, cells):
    basis = [[0, 0], [1, 0], [0, 1, 1, 1, 1, 1], [1, 0, 1, 1, 1, 1]]
    plain = calculator(tmp_path, mlip4_document(basis_functions=basis), name="a.json")
    orth = calculator(tmp_path, mlip4_document(basis_functions=basis, is_orth=True),
                      name="b.json")
    assert (plain.feature_count, orth.feature_count) == (4, 3)
    batch = batch_dict(cells)
    a, b = plain.compute(**batch), orth.compute(**batch)
    np.testing.assert_array_equal(a[:, 2], a[:, 3])
    np.testing.assert_array_equal(b, a[:, :3])


@pytest.mark.parametrize("tensor, scalar", [
    ([0, 0, 1, 0, 0, 1], [0, 0, 1, 1, 1, 1]),  # v (x) v before v . v
    ([0, 0, 2, 1, 1, 2], [0, 0, 2, 2, 2, 2]),  # M . M before M : M
    ([0, 0, 2, 0, 0, 2], [0, 0, 2, 2, 2, 2]),  # M (x) M before M : M
])
def test_orthogonality_sees_components_of_tensor_nodes(tmp_path, cells, tensor, scalar):
    # The scalar is the sum of diagonal components of an earlier tensor-valued
    # node: dependent on earlier candidates although no earlier column equals
    # it. Without that node nothing precedes it and it stays.
    batch = batch_dict(cells)
    alone = calculator(tmp_path, mlip4_document(basis_functions=[[0, 0], scalar], is_orth=True),
                       name="a.json")
    after = calculator(tmp_path, mlip4_document(basis_functions=[[0, 0], tensor, scalar],
                                                is_orth=True), name="b.json")
    plain = calculator(tmp_path, mlip4_document(basis_functions=[[0, 0], tensor, scalar]),
                       name="c.json")
    assert (alone.feature_count, after.feature_count, plain.feature_count) == (2, 1, 2)
    np.testing.assert_array_equal(after.compute(**batch), plain.compute(**batch)[:, :1])


def test_wrapped_document_and_repeats(tmp_path, cells):
    basis = invariant_basis(2)
    plain = calculator(tmp_path, mlip4_document(basis_functions=basis), name="a.json")
    wrapped = calculator(tmp_path, mlip4_document(basis_functions=basis + basis[:2], wrap=True,
                                                  key="PairDescriptorPot"), name="b.json")
    batch = batch_dict(cells)
    np.testing.assert_array_equal(wrapped.compute(**batch), plain.compute(**batch))


# --- construction errors ------------------------------------------------------

def load_error(tmp_path, text, error=ValueError):
    with pytest.raises(error) as info:
        _tovarin.MtpCalculator(options(write(tmp_path, text)))
    return str(info.value)


@pytest.mark.parametrize("text, message", [
    ("  [", "invalid MLIP-4 JSON at byte 3: unexpected end of input"),
    ("{\"a\": 1,}", "invalid MLIP-4 JSON at byte 8: expected '\"'"),
    ("[1, {}]", "MLIP-4 potential JSON must be an object or [class, object]"),
    ("{\"pair_descriptor_pot\": {}}", "MLIP-4 JSON is missing key 'mtp_basis'"),
    ("{\"mtp_basis\": {}, \"pair_descriptor_pot\": {}}",
     "MLIP-4 JSON is missing key 'species_order'"),
])
def test_document_errors(tmp_path, text, message):
    assert load_error(tmp_path, text) == message


def doc_with(**changes):
    doc = mlip4_document()
    pot = doc["pair_descriptor_pot"]
    for k, v in changes.items():
        if k in ("is_orth", "basis_functions"):
            doc["mtp_basis"][k] = v
        else:
            pot[k] = v
    return doc


@pytest.mark.parametrize("changes, message", [
    (dict(radial_basis=["RadialBasisCinf", {"basis_size": 3, "mindist": 3.3, "maxdist": 4.0}]),
     "invalid MLIP-4 radial basis parameters"),
    (dict(radial_basis=["RadialBasisVdw", {"basis_size": 3, "mindist": 0, "maxdist": 4.0}]),
     "RadialBasisVdw requires mindist > 0"),
    (dict(radial_basis=chebyshev(22)), "invalid MLIP-4 radial basis parameters"),
    (dict(radial_basis={"x": 1}), "invalid MLIP-4 radial_basis JSON"),
    (dict(is_orth=1), "MLIP-4 JSON value is not a boolean"),
    (dict(params=[0.5] * 10), "MLIP-4 MTP params is shorter than the parsed descriptor basis"),
    (dict(basis_functions=[[0, 0, 1, 1, 0, 1]]),
     "MLIP-4 basis function has an invalid contraction matrix"),
    (dict(basis_functions=[[0, 1, 1, 2, 2, 1]]),
     "MLIP-4 basis function has an invalid contraction matrix"),
    (dict(basis_functions=[[0] * 13 + [0] * 169]), "MLIP-4 basis is too large to load"),
])
def test_model_errors(tmp_path, changes, message):
    assert load_error(tmp_path, mlip4_text(doc_with(**changes))) == message


def test_missing_reduced_moment_is_index_error(tmp_path):
    text = mlip4_text(doc_with(basis_functions=[[0, 2], [0, 0, 1, 1, 1, 1]]))
    assert load_error(tmp_path, text, IndexError) == "invalid map<K, T> key"


# --- compute ------------------------------------------------------------------

def test_compute_errors(tmp_path, cells):
    batch = batch_dict(cells)
    calc = calculator(tmp_path)
    with pytest.raises(ValueError, match="^MLIP-4 potential species_order does not match "
                                         "calculator species$"):
        _tovarin.MtpCalculator(options(calc_path(tmp_path), species=(1,))).compute(**batch)
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        _tovarin.MtpCalculator(options(calc_path(tmp_path), species=(1, 1))).compute(**batch)
    outsider = dict(batch)
    outsider["numbers"] = batch["numbers"].copy()
    outsider["numbers"][-1] = 6
    with pytest.raises(ValueError, match="^batch contains an atomic number outside MLIP-4 "
                                         "species_order$"):
        calc.compute(**outsider)
    damped = mlip4_document(radial_basis=["RadialBasisVdwDamped", {
        "basis_size": 1, "cutoff": 3.0, "params": [-0.3, 2.5, 1.0]}],
        basis_functions=[[0, 0]])
    dcalc = calculator(tmp_path, damped, name="d.json")
    only_h = batch_dict([(np.ones(2, np.int32), np.eye(3)[:2] * 1.5, np.eye(3) * 5.0)])
    assert dcalc.compute(**only_h).shape == (2, 1)
    with pytest.raises(ValueError, match="^RadialBasisVdwDamped params do not cover MLIP-4 "
                                         "species$"):
        dcalc.compute(**batch)
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
        calc.compute(**batch)


def calc_path(tmp_path):
    return str(tmp_path / "pot.json")


def test_empty_batch_and_progress(tmp_path, rng):
    calc = calculator(tmp_path)
    control = _tovarin.ComputeControl()
    control.reset(99)
    empty = batch_dict([(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)] * 2)
    assert calc.compute(**empty, control=control).shape == (0, calc.feature_count)
    assert (control.completed(), control.total()) == (2, 99)
    calc.compute(**batch_dict([random_structure(rng, 3)] * 3), control=control)
    assert control.completed() == 5


@pytest.mark.parametrize("radial, inside", [
    (["RadialBasisVdwDamped", {"basis_size": 1, "cutoff": 3.0}], True),
    (chebyshev(2, 0.5, 3.0), False),
])
def test_pair_at_exactly_the_cutoff(tmp_path, radial, inside):
    # Two atoms 3.0 apart in a 10 A box: the pair enters the sums; the damped
    # basis is not 0 there, the Chebyshev one is. Just beyond, nothing counts.
    calc = calculator(tmp_path, mlip4_document(species_order=(1,), radial_basis=radial,
                                               basis_functions=[[0, 0]]), species=(1,))
    box = np.eye(3) * 10.0
    at = calc.compute(**batch_dict([(np.ones(2, np.int32), np.array([[1.0, 1, 1], [4.0, 1, 1]]),
                                     box)]))
    beyond = calc.compute(**batch_dict([(np.ones(2, np.int32),
                                         np.array([[1.0, 1, 1], [4.0 + 1e-9, 1, 1]]), box)]))
    assert np.all(beyond == 0.0)
    assert np.all(at != 0.0) if inside else np.all(at == 0.0)


# --- contraction graphs ---------------------------------------------------------

def random_scalar_function(rng, moments, contractions, radial_count):
    """A scalar basis function: random radial indices and a random multigraph of
    contractions between the moments (each rank is its moment's degree)."""
    mu = [int(x) for x in rng.integers(0, radial_count, moments)]
    M = np.zeros((moments, moments), int)
    for _ in range(contractions):
        i, j = rng.choice(moments, 2, replace=False)
        M[i, j] += 1
        M[j, i] += 1
    np.fill_diagonal(M, M.sum(axis=1))
    return mu + [int(x) for x in M.ravel()]


def permuted_function(rng, f):
    """f with its moments in another order (a non-identity permutation)."""
    d = int(round((np.sqrt(4 * len(f) + 1) - 1) / 2))
    p = np.roll(np.arange(d), 1)[rng.permutation(d)] if d > 2 else np.arange(d)[::-1]
    M = np.array(f[d:]).reshape(d, d)[np.ix_(p, p)]
    return [f[int(k)] for k in p] + [int(x) for x in M.ravel()]


def graph_basis(rng):
    basis = [[0, 0], [1, 0], [2, 0]]
    for moments, contractions in [(2, 3), (3, 3), (3, 4), (3, 5), (4, 4), (4, 5), (4, 6),
                                  (5, 5), (5, 6)]:
        f = random_scalar_function(rng, moments, contractions, 3)
        basis += [f, permuted_function(rng, f)]
    return basis


def test_random_contraction_graphs_match_reference(tmp_path):
    # Trees of functions written in any moment order (canonical halves, shared
    # sub-functions, moment maps) give the einsum contraction of the moments;
    # a function and a reordering of its moments give the same column.
    rng = np.random.default_rng(2026)
    basis = graph_basis(rng)
    doc = mlip4_document(radial_basis=chebyshev(3, 0.5, 3.5), basis_functions=basis)
    calc = calculator(tmp_path, doc)
    cells = [random_structure(rng, n) for n in (4, 5)]
    got = calc.compute(**batch_dict(cells))
    want = reference_rows(cells, (1, 8), doc)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12)
    column = {tuple(f): k for k, f in
              enumerate(sorted({tuple(f) for f in basis}, key=lambda f: (len(f), f)))}
    for f, g in zip(basis[3::2], basis[4::2]):
        np.testing.assert_allclose(got[:, column[tuple(f)]], got[:, column[tuple(g)]],
                                   rtol=1e-12, atol=1e-13)


def test_orthogonality_keeps_one_of_each_reordering(tmp_path, cells):
    rng = np.random.default_rng(2026)
    basis = graph_basis(rng)
    plain = calculator(tmp_path, mlip4_document(basis_functions=basis), name="a.json")
    orth = calculator(tmp_path, mlip4_document(basis_functions=basis, is_orth=True),
                      name="b.json")
    a, b = (c.compute(**batch_dict(cells)) for c in (plain, orth))
    # The kept columns are plain columns, in order, bit for bit ...
    kept = []
    for k in range(b.shape[1]):
        start = kept[-1] + 1 if kept else 0
        kept.append(next(j for j in range(start, a.shape[1])
                         if np.array_equal(a[:, j], b[:, k])))
    # ... and no two of them are the same function.
    for i in range(b.shape[1]):
        for j in range(i + 1, b.shape[1]):
            assert not np.allclose(b[:, i], b[:, j], rtol=1e-10, atol=1e-12)
    reordered = sum(f != g for f, g in zip(basis[3::2], basis[4::2]))
    assert reordered >= 5
    assert b.shape[1] <= a.shape[1] - reordered


# --- order of the compute checks --------------------------------------------------

def test_cancelled_control_before_duplicate_species(tmp_path, cells):
    # The neighbour list (which meets the cancel) runs before the species index.
    path = write(tmp_path, mlip4_document())
    control = _tovarin.ComputeControl()
    control.cancel()
    with pytest.raises(_tovarin.CancelledError):
        _tovarin.MtpCalculator(options(path, species=(1, 1))).compute(**batch_dict(cells),
                                                                       control=control)
    with pytest.raises(ValueError, match="^MLIP-4 potential species_order does not match "
                                         "calculator species$"):
        _tovarin.MtpCalculator(options(path, species=(1,))).compute(**batch_dict(cells),
                                                                     control=control)


@pytest.mark.parametrize("numbers, message", [
    ((8, 6), "RadialBasisVdwDamped params do not cover MLIP-4 species"),
    ((6, 8), "batch contains an atomic number outside MLIP-4 species_order"),
])
def test_atom_checks_run_in_batch_order(tmp_path, numbers, message):
    damped = mlip4_document(radial_basis=["RadialBasisVdwDamped", {
        "basis_size": 1, "cutoff": 3.0, "params": [-0.3, 2.5, 1.0]}], basis_functions=[[0, 0]])
    calc = calculator(tmp_path, damped)
    batch = batch_dict([(np.array(numbers, np.int32), np.array([[0.0, 0, 0], [1.0, 0, 0]]),
                         np.eye(3) * 5.0)])
    with pytest.raises(ValueError, match="^" + message + "$"):
        calc.compute(**batch)


def test_empty_batch_with_cancelled_control(tmp_path):
    # Without atoms the driver still runs: a cancelled control ends the call.
    calc = calculator(tmp_path)
    control = _tovarin.ComputeControl()
    control.cancel()
    empty = batch_dict([(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)] * 2)
    with pytest.raises(_tovarin.CancelledError):
        calc.compute(**empty, control=control)
    assert control.completed() == 0


# --- process locale -------------------------------------------------------------

def decimal_comma_locale(tmp_path):
    """A de_DE locale compiled into tmp_path (LOCPATH points there), or None."""
    if shutil.which("localedef") is None:
        return None
    target = tmp_path / "locales"
    target.mkdir()
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(target / "de_DE.UTF-8")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return str(target) if (target / "de_DE.UTF-8").exists() else None


def test_numbers_do_not_depend_on_the_process_locale(tmp_path, cells, monkeypatch):
    # With a decimal comma in the C library's numeric locale, "0.75" must still
    # read as 0.75 (a locale-bound conversion would stop at the dot).
    doc = mlip4_document(radial_basis=chebyshev(4, 0.75, 4.5), hypers=[0.5])
    path = write(tmp_path, doc)
    batch = batch_dict(cells)
    want = _tovarin.MtpCalculator(options(path)).compute(**batch)
    where = decimal_comma_locale(tmp_path)
    if where is None:
        pytest.skip("no decimal-comma locale can be built here")
    monkeypatch.setenv("LOCPATH", where)
    saved = locale.setlocale(locale.LC_NUMERIC)
    try:
        try:
            locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
        except locale.Error:
            pytest.skip("the decimal-comma locale cannot be selected")
        assert locale.localeconv()["decimal_point"] == ","
        calc = _tovarin.MtpCalculator(options(path))
        got = calc.compute(**batch)
    finally:
        locale.setlocale(locale.LC_NUMERIC, saved)
    assert (calc.official_min_dist, calc.official_max_dist) == (0.75, 4.5)
    np.testing.assert_array_equal(got, want)
