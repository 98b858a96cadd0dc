import math
import threading

import numpy as np
import pytest

import _tovarin as tv
import soap_helpers as h
from thread_helpers import close_while_running

# --- registration ------------------------------------------------------------

OPTION_DEFAULTS = [
    ("species", []), ("r_cut", 6.0), ("n_max", 8), ("l_max", 6), ("sigma", 1.0),
    ("radial_basis", 0), ("alphas", []), ("betas", []), ("radial_grid", []),
    ("radial_weights", []), ("radial_values", []), ("weighting_function", 0),
    ("weighting_has_w0", False), ("weighting_has_function", False), ("weighting_r0", 1.0),
    ("weighting_c", 1.0), ("weighting_d", 0.0), ("weighting_m", 1.0),
    ("weighting_threshold", 0.01), ("weighting_w0", 1.0), ("species_weights", []),
    ("compression", 0), ("inner_average", True), ("outer_average", False), ("num_threads", 0),
]


def test_options_fields_in_order_with_defaults():
    names = [n for n in tv.SoapOptions.__dict__ if not n.startswith("_")]
    assert names == [n for n, _ in OPTION_DEFAULTS]
    o = tv.SoapOptions()
    for name, default in OPTION_DEFAULTS:
        value = getattr(o, name)
        assert value == default and type(value) is type(default), name


def test_options_field_conversions():
    o = tv.SoapOptions()
    o.species.append(3)
    assert o.species == []
    o.species = (1, 8)
    assert o.species == [1, 8]
    with pytest.raises(TypeError):
        o.n_max = 2147483648
    with pytest.raises(TypeError):
        o.n_max = 2.0
    assert o.n_max == 8
    o.r_cut = 3
    assert o.r_cut == 3.0 and type(o.r_cut) is float
    o.inner_average = None
    assert o.inner_average is False
    with pytest.raises(TypeError):
        o.alphas = None


def test_calculator_keeps_its_own_copy_and_species_list():
    o = h.options()
    calc = tv.SoapCalculator(o)
    o.species = [5]
    o.n_max = 1
    assert calc.species == [1, 8]
    calc.species.append(7)
    assert calc.species == [1, 8]
    assert calc.feature_count == h.options().n_max * 2 * (3 * 2 + 1) // 2 * 4


# --- feature count and validation --------------------------------------------

@pytest.mark.parametrize("compression,count", [(0, 952), (1, 252), (2, 896), (3, 504), (4, 952), (-1, 952)])
def test_feature_count_defaults(compression, count):
    o = tv.SoapOptions()
    o.species = [1, 8]
    o.compression = compression
    assert tv.SoapCalculator(o).feature_count == count


def test_feature_count_overflow_is_reported_not_wrapped():
    o = tv.SoapOptions()
    o.species = list(range(1, 65))
    o.n_max = 2**31 - 1
    o.l_max = 2**31 - 1
    with pytest.raises(OverflowError):
        tv.SoapCalculator(o).feature_count
    o.species_weights = [1.0] * 64
    calc = tv.SoapCalculator(o)
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        calc.compute(*h.batch(h.crystal(species=(1, 2))))
    # A count that fits but is negative never sizes an array either.
    o.l_max, o.n_max = 6, -3
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        tv.SoapCalculator(o).compute(*h.batch(h.crystal(species=(1, 2))))


def _set(**fields):
    def apply(o):
        for k, v in fields.items():
            setattr(o, k, v)
    return apply


NAN, INF = float("nan"), float("inf")
P = "invalid SOAP parameters"
GTO_SIZE = "invalid SOAP radial basis size"
POLY_SIZE = "invalid SOAP polynomial radial basis size"
FINITE = "SOAP radial basis must be finite"
GRID = "SOAP polynomial radial grid must be finite and in range"
WEIGHTS = "SOAP polynomial radial weights must be positive and finite"
VALUES = "SOAP polynomial radial basis must be finite"
SPECIES_W = "SOAP species weights must be finite"
WEIGHTING = "invalid SOAP weighting parameters"
W0 = "invalid SOAP w0 weighting"

INVALID = [
    ("gto", _set(r_cut=NAN), P), ("gto", _set(sigma=INF), P), ("gto", _set(r_cut=0.0), P),
    ("gto", _set(sigma=-1.0), P), ("gto", _set(n_max=0), P), ("gto", _set(l_max=-1), P),
    ("gto", _set(l_max=21), P), ("gto", _set(num_threads=-1), P), ("gto", _set(radial_basis=2), P),
    ("gto", _set(compression=4), P), ("gto", _set(compression=-1), P),
    ("gto", _set(species_weights=[]), P), ("gto", _set(species_weights=[1.0, 1.0, 1.0]), P),
    ("gto", _set(alphas=[0.5] * 5), GTO_SIZE), ("gto", _set(betas=[0.0] * 11), GTO_SIZE),
    ("poly", _set(radial_grid=[1.0], radial_weights=[1.0], radial_values=[1.0] * 3), POLY_SIZE),
    ("poly", _set(radial_weights=[1.0]), POLY_SIZE), ("poly", _set(radial_values=[1.0]), POLY_SIZE),
    ("gto", _set(alphas=[NAN] + [0.5] * 5), FINITE), ("gto", _set(betas=[INF] * 12), FINITE),
    ("poly", _set(alphas=[NAN]), FINITE),
    # With sigma 0.5, c = 2: the norms pow(alpha + c, -l - 1.5) c^l of alpha <= -c are not finite.
    ("gto", _set(alphas=[0.5] * 5 + [-2.0]), FINITE), ("gto", _set(alphas=[-3.0] + [0.5] * 5), FINITE),
    ("gto", _set(alphas=[0.5, -2.5, 0.5, 0.5, 0.5, 0.5], radial_grid=[-1.0]), FINITE),
    ("gto", _set(radial_grid=[-0.1]), GRID), ("gto", _set(radial_grid=[3.0001]), GRID),
    ("poly", _set(radial_grid=[NAN] * 24), GRID),
    ("poly", _set(radial_weights=[0.0] * 24), WEIGHTS), ("gto", _set(radial_weights=[INF]), WEIGHTS),
    ("gto", _set(radial_values=[NAN]), VALUES),
    ("gto", _set(species_weights=[1.0, NAN]), SPECIES_W),
    ("gto", _set(weighting_has_function=True), WEIGHTING),
    ("gto", _set(weighting_has_function=True, weighting_function=4), WEIGHTING),
    ("gto", _set(weighting_has_function=True, weighting_function=1, weighting_r0=0.0), WEIGHTING),
    ("gto", _set(weighting_has_function=True, weighting_function=3, weighting_c=-1.0), WEIGHTING),
    ("gto", _set(weighting_has_function=True, weighting_function=3, weighting_d=NAN), WEIGHTING),
    ("gto", _set(weighting_has_function=True, weighting_function=1, weighting_m=INF), WEIGHTING),
    # The power law with d = 0 would give the centre itself an infinite weight.
    ("gto", _set(weighting_has_function=True, weighting_function=2, weighting_d=0.0), WEIGHTING),
    ("gto", _set(weighting_has_w0=True, weighting_w0=-0.5), W0),
    ("gto", _set(weighting_has_w0=True, weighting_w0=NAN), W0),
    # First failing step wins.
    ("gto", _set(n_max=0, alphas=[NAN]), P),
    ("gto", _set(alphas=[NAN], radial_grid=[-1.0]), GTO_SIZE),
    ("gto", _set(betas=[NAN] * 12, radial_grid=[-1.0]), FINITE),
    ("gto", _set(species_weights=[NAN, 1.0], weighting_has_function=True), SPECIES_W),
    ("gto", _set(weighting_has_w0=True, weighting_w0=-1.0, weighting_has_function=True), WEIGHTING),
]


@pytest.mark.parametrize("basis,change,message", INVALID)
def test_invalid_options_messages(basis, change, message):
    o = h.options(basis=basis, n_max=2, l_max=2)
    change(o)
    control = tv.ComputeControl()
    control.reset(99)
    calc = tv.SoapCalculator(o)
    with pytest.raises(ValueError) as info:
        calc.compute(*h.batch(h.crystal()), control)
    assert str(info.value) == message
    assert control.total() == 99  # not reset by a failed validation


VALID = [
    ("gto", _set(l_max=20, alphas=[0.5] * 42, betas=h.gto_betas(2, 20), n_max=2)),
    ("poly", _set(radial_grid=[0.0] + [1.0] * 22 + [3.0])),
    ("poly", _set(alphas=[], betas=[])),
    ("poly", _set(alphas=[-5.0] * 6)),
    ("gto", _set(alphas=[-1.0, 0.5, -0.3, 0.5, 0.5, -1.5])),
    ("gto", _set(weighting_has_function=False, weighting_function=9, weighting_r0=-1.0)),
    ("gto", _set(weighting_has_function=True, weighting_function=1, weighting_d=0.0)),
    ("gto", _set(weighting_has_function=True, weighting_function=2, weighting_d=0.0, weighting_has_w0=True)),
    ("gto", _set(weighting_has_function=True, weighting_function=2, weighting_d=0.0, weighting_m=0.0)),
    ("gto", _set(weighting_threshold=NAN)),
]


@pytest.mark.parametrize("basis,change", VALID)
def test_valid_edge_options_compute_finite_rows(basis, change):
    o = h.options(basis=basis, n_max=2, l_max=2)
    change(o)
    out = tv.SoapCalculator(o).compute(*h.batch(h.crystal()))
    assert out.shape == (1, tv.SoapCalculator(o).feature_count)
    assert np.isfinite(out).all() and np.abs(out).max() > 0


@pytest.mark.parametrize("argument", [0, 1, 4, -3])
def test_negative_thread_count_refused_whatever_the_argument(argument):
    o = h.options(num_threads=-1)
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        tv.SoapCalculator(o).compute(*h.batch(h.crystal()), num_threads=argument)


def test_weighting_threshold_changes_nothing():
    data = h.batch(h.crystal())
    a = tv.SoapCalculator(h.options()).compute(*data)
    b = tv.SoapCalculator(h.options(weighting_threshold=NAN)).compute(*data)
    assert np.array_equal(a, b)


def test_batch_errors_come_before_option_errors_and_closed_before_all():
    o = h.options(n_max=0)
    numbers, positions, cells, pbc, offsets = h.batch(h.crystal())
    calc = tv.SoapCalculator(o)
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calc.compute(numbers, positions, cells, np.zeros_like(pbc), offsets)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(numbers + 1, positions, cells, pbc, offsets)
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        calc.compute(numbers, positions[:, :2], cells, pbc, offsets)
    calc.close()
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute(numbers, positions, cells, np.zeros_like(pbc), offsets)


def test_repeated_species_refused():
    o = h.options(species=(1, 1))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        tv.SoapCalculator(o).compute(*h.batch(h.crystal(species=(1, 1))))


# --- values ------------------------------------------------------------------

@pytest.mark.parametrize("basis", ["gto", "poly"])
@pytest.mark.parametrize("l_max", [0, 1, 2, 3, 4, 5, 6, 7])
def test_per_atom_rows_match_independent_reference(basis, l_max):
    o = h.options(basis=basis, l_max=l_max, n_max=2, inner_average=False,
                  species_weights=[1.0, 1.7], weighting_has_w0=True, weighting_w0=0.6)
    numbers, positions, cell = h.crystal(3)
    out = tv.SoapCalculator(o).compute(*h.batch((numbers, positions, cell)))
    ref = np.array([h.reference_spectrum(o, h.reference_coefficients(o, numbers, positions, cell, i))
                    for i in range(len(numbers))])
    assert np.abs(out - ref).max() <= 1e-11 * np.abs(ref).max()


@pytest.mark.parametrize("weighting", [
    dict(weighting_function=1, weighting_r0=3.5, weighting_m=2.0, weighting_c=1.5),
    dict(weighting_function=1, weighting_r0=2.5, weighting_m=0.5, weighting_has_w0=True, weighting_w0=0.3),
    dict(weighting_function=2, weighting_r0=1.2, weighting_m=3.0, weighting_c=2.0, weighting_d=0.4),
    dict(weighting_function=2, weighting_r0=1.2, weighting_m=2.0, weighting_d=0.0, weighting_has_w0=True),
    dict(weighting_function=3, weighting_r0=0.8, weighting_c=0.7, weighting_d=0.2),
])
@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_weighting_functions_match_reference(weighting, basis):
    o = h.options(basis=basis, l_max=2, n_max=2, inner_average=False, weighting_has_function=True,
                  species_weights=[0.8, 1.3], **weighting)
    numbers, positions, cell = h.crystal(8)
    out = tv.SoapCalculator(o).compute(*h.batch((numbers, positions, cell)))
    ref = np.array([h.reference_spectrum(o, h.reference_coefficients(o, numbers, positions, cell, i))
                    for i in range(len(numbers))])
    assert np.abs(out - ref).max() <= 1e-11 * np.abs(ref).max()


def test_single_atom_in_large_cell_closed_form():
    # Only the centre itself is within reach: c[n'] = sum_k beta[n'][k] pi^1.5 Y00 norm_k.
    o = h.options(species=(6,), n_max=2, l_max=0, r_cut=2.0, sigma=0.5, inner_average=False)
    cell = np.eye(3) * 30.0
    out = tv.SoapCalculator(o).compute(*h.batch((np.array([6], np.int32), np.zeros((1, 3)), cell)))
    c = 1.0 / (2 * 0.25)
    alphas = np.array(o.alphas[:2])
    norms = (alphas + c) ** -1.5
    betas = np.array(o.betas[:4]).reshape(2, 2)
    coef = betas @ norms * math.pi ** 1.5 * 0.28209479177387814
    pref = math.pi * math.sqrt(8.0)
    expected = [coef[0] ** 2 * pref, coef[0] * coef[1] * pref, coef[1] ** 2 * pref]
    assert np.allclose(out[0], expected, rtol=1e-14, atol=0)


DIMER_DISTANCES = [0.0, 1e-14, 2e-14, 1e-12, 1e-10, 1e-8, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 0.05, 0.1, 0.3, 0.7]


@pytest.mark.parametrize("l_max, sigma", [(3, 0.5), (10, 0.5), (20, 1.0)])
def test_polynomial_basis_of_nearly_coincident_atoms_matches_exact_bessel_rows(l_max, sigma):
    # A site duplicated with rounding noise: the upward recurrence from i_0
    # cancels away every digit when 2 a r r_g is small, on the Gauss-Legendre
    # nodes near 0 as for atoms close together.
    o = h.options(n_max=3, l_max=l_max, r_cut=3.0, sigma=sigma, basis="poly", inner_average=False,
                  species_weights=[1.0, 0.7])
    o.radial_grid, o.radial_weights, o.radial_values = h.gauss_legendre_basis(3, 3.0)
    calc = tv.SoapCalculator(o)
    numbers = np.array([1, 8], np.int32)
    cell = np.eye(3) * 40.0
    for d in DIMER_DISTANCES:
        out = calc.compute(*h.batch((numbers, np.array([[0.0, 0, 0], [0, 0, d]]), cell)))
        exact = h.exact_z_dimer_rows(o, d)
        assert np.abs(out - exact).max() <= 1e-9 * np.abs(exact).max(), d


def test_polynomial_rows_do_not_jump_as_a_pair_merges():
    o = h.options(n_max=3, l_max=8, r_cut=3.0, basis="poly", inner_average=False)
    o.radial_grid, o.radial_weights, o.radial_values = h.gauss_legendre_basis(3, 3.0)
    calc = tv.SoapCalculator(o)
    numbers = np.array([1, 8], np.int32)
    rows = [calc.compute(*h.batch((numbers, np.array([[0.0, 0, 0], [0.3 * d, -0.5 * d, 0.81 * d]]),
                                   np.eye(3) * 40.0)))
            for d in (0.0, 1e-14, 1.1e-14, 1e-13, 1e-11, 1e-9)]
    scale = np.abs(rows[0]).max()
    for row in rows[1:]:
        assert np.abs(row - rows[0]).max() <= 1e-9 * scale


def _rows(o, *structures, **kw):
    return tv.SoapCalculator(o).compute(*h.batch(*structures), **kw)


def _rotation(seed):
    q, _ = np.linalg.qr(np.random.default_rng(seed).standard_normal((3, 3)))
    return q * np.sign(np.linalg.det(q))


TRANSFORMS = {
    "rotation": lambda n, p, c: (n, p @ _rotation(4).T, c @ _rotation(4).T, None),
    "reflection": lambda n, p, c: (n, p * [1, -1, 1], c * [1, -1, 1], None),
    "translation": lambda n, p, c: (n, h.wrap(p + [0.7, -1.3, 2.1], c), c, None),
    "permutation": lambda n, p, c: (n[::-1].copy(), p[::-1].copy(), c, np.arange(len(n))[::-1]),
    "cell_change": lambda n, p, c: (n, h.wrap(p, np.array([[1, 1, 0], [0, 1, 0], [0, -1, 1]]) @ c),
                                    np.array([[1, 1, 0], [0, 1, 0], [0, -1, 1]]) @ c, None),
    "supercell": lambda n, p, c: (np.concatenate([n, n]), np.vstack([p, p + c[1]]),
                                  np.diag([1.0, 2.0, 1.0]) @ c, np.concatenate([np.arange(len(n))] * 2)),
}


@pytest.mark.parametrize("name", list(TRANSFORMS))
@pytest.mark.parametrize("basis,l_max,compression", [("gto", 4, 0), ("gto", 6, 2), ("poly", 5, 1), ("gto", 7, 3)])
def test_descriptor_invariances(name, basis, l_max, compression):
    o = h.options(basis=basis, l_max=l_max, compression=compression, inner_average=False)
    numbers, positions, cell = h.crystal(7)
    base = _rows(o, (numbers, positions, cell))
    n2, p2, c2, order = TRANSFORMS[name](numbers, positions, cell)
    moved = _rows(o, (n2, p2, c2))
    expected = base if order is None else base[order]
    assert np.allclose(moved, expected, rtol=1e-10, atol=1e-10 * np.abs(base).max())


def test_species_weights_scale_pair_blocks():
    o1 = h.options(inner_average=False)
    o2 = h.options(inner_average=False, species_weights=[1.0, 2.0])
    data = h.crystal(1)
    a, b = _rows(o1, data), _rows(o2, data)
    block = (o1.l_max + 1) * o1.n_max * (o1.n_max + 1) // 2
    cross = (o1.l_max + 1) * o1.n_max ** 2
    scale = np.concatenate([np.full(block, 1.0), np.full(cross, 2.0), np.full(block, 4.0)])
    assert np.allclose(b, a * scale, rtol=1e-13)


def test_constant_power_law_weight_scales_rows():
    # m = 0: every density gets c / (1 + d) = 2.
    o = h.options(inner_average=False, weighting_has_function=True, weighting_function=2,
                  weighting_m=0.0, weighting_c=3.0, weighting_d=0.5)
    data = h.crystal(2)
    assert np.allclose(_rows(o, data), 4.0 * _rows(h.options(inner_average=False), data), rtol=1e-13)


def test_polynomial_weighting_rounding_never_gives_nan():
    # Two atoms 1 apart; r0 chosen just above 1 where ((2b b) b + 1) - 3b b
    # rounds below zero, and m = 0.5 would turn that into NaN.
    d = 1.0
    r0, candidate = None, d
    for _ in range(1000):
        candidate = math.nextafter(candidate, math.inf)
        b = d / candidate
        if ((2.0 * b * b) * b + 1.0) - (3.0 * b * b) < 0.0:
            r0 = candidate
            break
    assert r0 is not None
    o = h.options(species=(1,), inner_average=False, weighting_has_function=True,
                  weighting_function=1, weighting_r0=r0, weighting_m=0.5)
    numbers = np.array([1, 1], np.int32)
    positions = np.array([[0.0, 0.0, 0.0], [d, 0.0, 0.0]])
    out = _rows(o, (numbers, positions, np.eye(3) * 20.0))
    assert np.isfinite(out).all()


@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_compression_relations(basis):
    data = h.crystal(5)
    rows = {c: _rows(h.options(basis=basis, compression=c, inner_average=False), data) for c in range(4)}
    o = h.options()
    n, L = o.n_max, o.l_max + 1
    tri = L * n * (n + 1) // 2
    # compression 3 keeps the same-species blocks of compression 0.
    assert np.array_equal(rows[3][:, :tri], rows[0][:, :tri])
    assert np.array_equal(rows[3][:, tri:], rows[0][:, tri + L * n * n:])
    # One species: 0, 1 and 3 coincide, and 2 holds all n x n products.
    one = {c: _rows(h.options(basis=basis, species=(1,), compression=c, inner_average=False),
                    h.crystal(5, species=(1,))) for c in range(4)}
    assert np.array_equal(one[0], one[3]) and np.array_equal(one[0], one[1])
    full = one[2].reshape(-1, L, n, n)
    assert np.allclose(full, np.swapaxes(full, 2, 3), rtol=1e-13)
    upper = np.concatenate([full[:, l][:, np.triu_indices(n)[0], np.triu_indices(n)[1]] for l in range(L)], axis=1)
    assert np.allclose(upper, one[0], rtol=1e-13)


def test_compression_one_weights_each_neighbour_by_its_species():
    data = h.crystal(6)
    a = _rows(h.options(compression=1, inner_average=False), data)
    b = _rows(h.options(compression=1, inner_average=False, species_weights=[1.0, 2.0]), data)
    assert not np.allclose(a, b)
    # The same structure with every atom relabelled to one species of weight 1
    # must match the unweighted species-blind row.
    n1 = data[0].copy()
    n1[:] = 1
    c = _rows(h.options(species=(1,), compression=1, inner_average=False), (n1, data[1], data[2]))
    assert np.allclose(a, c, rtol=1e-13)


def test_absent_species_columns_are_zero():
    numbers, positions, cell = h.crystal(2, species=(1, 1))
    out = _rows(h.options(inner_average=False), (numbers, positions, cell))
    o = h.options()
    tri = (o.l_max + 1) * o.n_max * (o.n_max + 1) // 2
    assert np.abs(out[:, :tri]).min() >= 0 and np.abs(out[:, :tri]).max() > 0
    assert not out[:, tri:].any()
    comp2 = _rows(h.options(compression=2, inner_average=False), (numbers, positions, cell))
    nn = (o.l_max + 1) * o.n_max ** 2
    assert not comp2[:, nn:].any() and np.abs(comp2[:, :nn]).max() > 0


# --- averaging, paths and threads ---------------------------------------------

def test_paths_and_thread_counts_give_identical_per_atom_rows():
    structures = [h.crystal(s) for s in range(4)]
    for basis in ["gto", "poly"]:
        for compression in [0, 2]:
            o = h.options(basis=basis, compression=compression, inner_average=False)
            together = _rows(o, *structures)
            alone = np.vstack([_rows(o, s) for s in structures])
            assert np.array_equal(together, alone)
            for threads in [1, 2, 3, 8]:
                assert np.array_equal(_rows(o, *structures, num_threads=threads), together)
                assert np.array_equal(np.vstack([_rows(o, s, num_threads=threads) for s in structures]), alone)


@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_outer_and_inner_averages(basis):
    structures = [h.crystal(s) for s in range(3)]
    per_atom = _rows(h.options(basis=basis, inner_average=False), *structures)
    outer_opts = h.options(basis=basis, inner_average=False, outer_average=True)
    outer_batch = _rows(outer_opts, *structures)
    expected = per_atom.reshape(3, 8, -1).mean(axis=1)
    assert np.allclose(outer_batch, expected, rtol=1e-13)
    for threads in [1, 3]:
        outer_alone = np.vstack([_rows(outer_opts, s, num_threads=threads) for s in structures])
        assert np.allclose(outer_alone, outer_batch, rtol=1e-13)
    inner_opts = h.options(basis=basis)
    inner_batch = _rows(inner_opts, *structures)
    inner_alone = np.vstack([_rows(inner_opts, s, num_threads=3) for s in structures])
    assert inner_batch.shape == (3, per_atom.shape[1])
    assert np.allclose(inner_batch, inner_alone, rtol=1e-13)
    assert not np.allclose(inner_batch, outer_batch)
    # inner_average wins over outer_average.
    both = _rows(h.options(basis=basis, outer_average=True), *structures)
    assert np.array_equal(both, inner_batch)



@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_inner_average_at_one_thread_is_bit_identical_alone_and_in_a_batch(basis):
    # One thread sums a lone structure's atoms in the batch order, and both
    # paths scale the summed expansion the same way. Seven atoms: a count whose
    # reciprocal is inexact, so dividing and scaling would differ.
    structures = [(n[:7], p[:7], c) for n, p, c in (h.crystal(s) for s in range(3))]
    o = h.options(basis=basis, num_threads=1)
    alone = np.vstack([_rows(o, s) for s in structures])
    assert np.array_equal(alone, _rows(o, *structures))


def test_inner_average_of_one_atom_structure_is_its_row():
    one = (np.array([8], np.int32), np.array([[0.3, 0.2, 0.1]]), np.eye(3) * 3.1)
    per_atom = _rows(h.options(inner_average=False), one)
    assert np.abs(per_atom).max() > 0
    assert np.allclose(_rows(h.options(), one), per_atom, rtol=1e-14)


def test_empty_batch_and_empty_structures():
    o = h.options()
    fc = tv.SoapCalculator(o).feature_count
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
             np.zeros(1, np.int64))
    control = tv.ComputeControl()
    out = tv.SoapCalculator(o).compute(*empty, control)
    assert out.shape == (0, fc) and control.total() == 0
    void = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)
    full = h.crystal(1)
    for mode in [dict(), dict(inner_average=False, outer_average=True)]:
        rows = _rows(h.options(**mode), void, full, void)
        assert rows.shape == (3, fc)
        assert not rows[0].any() and not rows[2].any() and rows[1].any()
        alone = _rows(h.options(**mode), void)
        assert alone.shape == (1, fc) and not alone.any()
    per_atom = _rows(h.options(inner_average=False), void, full, void)
    assert np.array_equal(per_atom, _rows(h.options(inner_average=False), full))


def test_compute_arguments_do_not_change_the_mode():
    structures = [h.crystal(0), h.crystal(1)]
    data = h.batch(*structures)
    averaged = tv.SoapCalculator(h.options())
    reference = averaged.compute(*data)
    assert reference.shape[0] == 2
    for args in [(None, 0, True, False), (None, 0, False, False), (None, 2, False, True)]:
        assert np.allclose(averaged.compute(*data, *args), reference, rtol=1e-13)
    assert np.array_equal(averaged.compute(*data, inner_average=False, outer_average=False,
                                           num_threads=0, control=None), reference)
    per_atom = tv.SoapCalculator(h.options(inner_average=False))
    assert per_atom.compute(*data, None, 0, True, True).shape[0] == 16
    # Only a positive thread count is taken from the argument: a negative one
    # keeps the options' count, like 0.
    for d in [data, h.batch(structures[0])]:
        assert np.array_equal(per_atom.compute(*d, num_threads=-2), per_atom.compute(*d))


def test_input_conversions_accepted():
    numbers, positions, cells, pbc, offsets = h.batch(h.crystal(2))
    calc = tv.SoapCalculator(h.options(inner_average=False))
    ref = calc.compute(numbers, positions, cells, pbc, offsets)
    fortran = np.asfortranarray(positions)
    ro = positions.copy()
    ro.flags.writeable = False
    assert np.array_equal(calc.compute(numbers.astype(float) + 0.3, fortran, cells, pbc, offsets), ref)
    assert np.array_equal(calc.compute(numbers, ro, cells, pbc, offsets), ref)


# --- closing ------------------------------------------

def _big_batch(count, seed=0):
    return h.batch(*[h.crystal(seed + s) for s in range(count)])


def test_close_during_a_run_lets_it_finish():
    # About half a second of work here: a machine ten times quicker is still
    # well inside the batch when the close comes, right after the reset.
    o = h.options(n_max=6, l_max=6, r_cut=5.0, inner_average=False, num_threads=2)
    data = _big_batch(1200)
    calc = tv.SoapCalculator(o)
    control = tv.ComputeControl()
    box, running = close_while_running(calc, lambda: calc.compute(*data, control), control,
                                       started=lambda control: control.total() != 0)
    assert calc.closed()
    assert running, "the call ended before the close"
    assert box["result"].shape == (9600, calc.feature_count) and control.completed() == 1200
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute(*h.batch(h.crystal()))


# --- per-thread memos ---------------------------------------------------------

def _memo_pair(basis):
    """Two option sets whose memo rows differ (sigma), both using the memo."""
    a = h.options(basis=basis, compression=3, inner_average=False, sigma=0.5)
    b = h.options(basis=basis, compression=3, inner_average=False, sigma=0.55)
    return a, b


@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_alternating_calculators_never_share_memo_rows(basis):
    structures = [h.crystal(s) for s in range(6)]
    data = h.batch(*structures)
    refs = []
    for o in _memo_pair(basis):
        # One structure per call runs on fresh per-call workspaces.
        refs.append(np.vstack([_rows(o, s, num_threads=2) for s in structures]))
    calcs = [tv.SoapCalculator(o) for o in _memo_pair(basis)]
    for _ in range(3):
        for calc, ref in zip(calcs, refs):
            for threads in (1, 4):
                assert np.array_equal(calc.compute(*data, num_threads=threads), ref)


@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_two_python_threads_with_different_parameters(basis):
    structures = [h.crystal(s) for s in range(6)]
    data = h.batch(*structures)
    pair = _memo_pair(basis)
    refs = [np.vstack([_rows(o, s, num_threads=2) for s in structures]) for o in pair]
    failures = []

    def worker(o, ref):
        calc = tv.SoapCalculator(o)
        for i in range(12):
            if not np.array_equal(calc.compute(*data, num_threads=1 + i % 3), ref):
                failures.append(o.sigma)

    threads = [threading.Thread(target=worker, args=(o, r)) for o, r in zip(pair, refs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def test_gto_memo_rows_equal_fresh_rows():
    # compression 0 per atom never uses the GTO memo; compression 3 does and
    # must give the same bits for the same-species blocks.
    structures = [h.crystal(s) for s in range(4)]
    fresh = _rows(h.options(compression=0, inner_average=False), *structures)
    o = h.options()
    tri = (o.l_max + 1) * o.n_max * (o.n_max + 1) // 2
    for _ in range(2):
        memo = _rows(h.options(compression=3, inner_average=False), *structures)
        assert np.array_equal(memo[:, :tri], fresh[:, :tri])


@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_results_unchanged_when_memos_overflow_their_bound(basis):
    # Long memo rows make the bounded memos small: 2100 GTO values a row give
    # room for 998 rows, 7 x 2000 polynomial values for 149, while each of
    # these structures has some 700 distinct distances, so the thread that
    # computes all three fills and empties its memos within the call.
    if basis == "gto":
        o = h.options(n_max=100, l_max=20, r_cut=4.0, compression=3, inner_average=False)
    else:
        o = h.options(basis="poly", n_max=3, l_max=6, r_cut=4.0, compression=3, inner_average=False)
        o.radial_grid, o.radial_weights, o.radial_values = h.poly_basis(3, 4.0, n_grid=2000)
    structures = [h.crystal(s, jitter=0.4) for s in range(3)]
    alone = np.vstack([_rows(o, s, num_threads=2) for s in structures])
    for _ in range(2):
        assert np.array_equal(_rows(o, *structures, num_threads=1), alone)
