import functools
import gc
import math

import numpy as np
import pytest

import _tovarin as tv
import featomic_exact
from batches import batch_dict, make_batch, random_structure, rotation
from thread_helpers import start_thread

BOX = np.eye(3) * 20.0


def cubic(side):
    return np.eye(3) * side


def composition(structures, species, **kw):
    return tv.compute_featomic_atomic_composition(*make_batch(structures), species, **kw)


def sorted_distances(structures, species, cutoff, max_neighbors, **kw):
    return tv.compute_featomic_sorted_distances(*make_batch(structures), species, cutoff,
                                                max_neighbors, **kw)


def pair_list(structures, cutoff, **kw):
    return tv.compute_featomic_neighbor_list(*make_batch(structures), cutoff, **kw)


def _run_in_thread(fn, *args, **kwargs):
    return start_thread(lambda: fn(*args, **kwargs))


WATER = ([1, 1, 8], [[0, 0, 0], [0.9, 0, 0], [0, 0.9, 0]], BOX)
EMPTY = ([], np.zeros((0, 3)), BOX)


# --- atomic composition -----------------------------------------------------

def test_composition_per_system_counts_and_column_order():
    out = composition([WATER, EMPTY], [1, 6, 8])
    np.testing.assert_array_equal(out, [[2.0, 0.0, 1.0], [0.0, 0.0, 0.0]])
    assert out.dtype == np.float64 and out.flags.c_contiguous
    np.testing.assert_array_equal(composition([WATER], [8, 1]), [[1.0, 2.0]])


def test_composition_per_atom_is_one_hot():
    out = composition([WATER, EMPTY, ([6, 8], [[0, 0, 0], [1, 1, 1]], BOX)], [1, 6, 8],
                      per_system=False)
    np.testing.assert_array_equal(out, [[1, 0, 0], [1, 0, 0], [0, 0, 1], [0, 1, 0], [0, 0, 1]])


def test_composition_empty_species_and_empty_batches():
    assert composition([EMPTY], []).shape == (1, 0)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        composition([WATER], [])
    control = tv.ComputeControl()
    control.cancel()
    out = tv.compute_featomic_atomic_composition(*make_batch([]), [1, 8], control=control)
    assert out.shape == (0, 2)
    assert (control.completed(), control.total(), control.cancelled()) == (0, 0, False)


def test_composition_control_is_reset_after_the_species_check():
    control = tv.ComputeControl()
    control.cancel()
    control.reset(-7)
    control.cancel()
    for species, numbers, message in [
            ([1, 1], [1, 1, 8], "species must not contain duplicates"),
            ([1, 8], [1, 0, 9], "atomic numbers must be positive"),
            ([1, 8], [1, 9, 0], "batch contains an atomic number outside calculator species")]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            composition([(numbers, WATER[1], BOX)], species, control=control)
    assert (control.cancelled(), control.total()) == (True, -7)
    # A cancel made before the call is cleared by the reset.
    composition([WATER] * 3, [1, 8], control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)


# --- sorted distances -----------------------------------------------------

def test_sorted_distances_blocks_pad_with_cutoff_and_leave_missing_species_zero():
    s = ([8, 1, 1], [[5, 5, 5], [6.5, 5, 5], [5, 7, 5]], BOX)
    out = sorted_distances([s], [1, 6, 8], 3.0, 4)
    assert out.shape == (3, 12)
    np.testing.assert_allclose(out[0], [1.5, 2.0, 3.0, 3.0] + [0.0] * 8, rtol=0, atol=1e-15)
    h2 = math.hypot(1.5, 2.0)
    np.testing.assert_allclose(out[1], [h2, 3, 3, 3, 0, 0, 0, 0, 1.5, 3, 3, 3], rtol=1e-15)
    merged = sorted_distances([s], [1, 6, 8], 3.0, 2, separate_neighbor_types=False)
    np.testing.assert_allclose(merged, [[1.5, 2.0], [1.5, h2], [2.0, h2]], rtol=1e-15)


def test_sorted_distances_keep_the_nearest_and_include_the_cutoff():
    s = ([1, 1, 1, 1], [[0, 0, 0], [1, 0, 0], [0, 2.5, 0], [0, 0, 3.0]], BOX)
    out = sorted_distances([s], [1], 3.0, 2)
    np.testing.assert_allclose(out[0], [1.0, 2.5])
    out = sorted_distances([s], [1], 3.0, 5)
    np.testing.assert_allclose(out[0], [1.0, 2.5, 3.0, 3.0, 3.0])
    assert out[3, 0] == 3.0  # the neighbour at exactly the cutoff is listed
    lonely = sorted_distances([([1], [[0, 0, 0]], BOX)], [1], 3.0, 3, separate_neighbor_types=False)
    np.testing.assert_array_equal(lonely, [[0.0, 0.0, 0.0]])


def test_sorted_distances_periodic_images_of_the_centre():
    out = sorted_distances([([1], [[0.3, 0.2, 0.1]], cubic(2.0))], [1], 2.5, 7)
    np.testing.assert_allclose(out, [[2.0] * 6 + [2.5]], rtol=1e-15)


def test_sorted_distances_argument_checks_in_order():
    control = tv.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match="^invalid Featomic descriptor parameters$"):
        sorted_distances([WATER], [1, 1], float("nan"), 0, control=control)
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        sorted_distances([WATER], [1, 1], 3.0, 0, control=control)
    with pytest.raises(ValueError, match="^max_neighbors must be positive$"):
        sorted_distances([WATER], [1, 8], 3.0, 0, control=control)
    assert control.cancelled()
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        sorted_distances([(WATER[0], WATER[1], np.zeros((3, 3)))], [1, 8], 3.0, 1, control=control)
    assert not control.cancelled() and control.total() == 1
    # A negative width is refused by NumPy before any check of the function.
    with pytest.raises(ValueError) as info:
        sorted_distances([WATER], [1, 1], -1.0, -1)
    assert "Featomic" not in str(info.value) and "duplicates" not in str(info.value)
    with pytest.raises(TypeError):
        tv.compute_featomic_sorted_distances(*make_batch([WATER]), [1, 8], 3.0)
    with pytest.raises(TypeError):
        tv.compute_featomic_sorted_distances(*make_batch([WATER]), [1, 8], max_neighbors=3)


def test_sorted_distances_do_not_depend_on_threads_or_atom_order():
    rng = np.random.default_rng(3)
    structures = [random_structure(rng, 12) for _ in range(5)]
    ref = sorted_distances(structures, [1, 8], 4.0, 6, num_threads=1)
    for threads in (2, 0, -3):
        np.testing.assert_array_equal(sorted_distances(structures, [1, 8], 4.0, 6,
                                                       num_threads=threads), ref)
    numbers, positions, cell = structures[0]
    perm = rng.permutation(len(numbers))
    shuffled = sorted_distances([(numbers[perm], positions[perm], cell)], [1, 8], 4.0, 6)
    np.testing.assert_allclose(shuffled, ref[:12][perm], rtol=1e-12)


# --- neighbour list -------------------------------------------------------

def test_neighbor_list_of_one_atom_in_a_small_cube():
    s = ([1], [[0.5, 0.5, 0.5]], cubic(2.0))
    pairs, offsets = pair_list([s], 2.5)
    assert pairs.shape == (6, 9) and offsets.dtype == np.int64
    np.testing.assert_array_equal(offsets, [0, 6])
    shifts = {tuple(r[2:5]) for r in pairs}
    assert shifts == {(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)}
    np.testing.assert_allclose(pairs[:, 5:8], 2.0 * pairs[:, 2:5], atol=1e-15)
    half, _ = pair_list([s], 2.5, full_neighbor_list=False)
    np.testing.assert_array_equal(half, pairs)


def test_neighbor_list_full_half_and_self_pairs():
    s = ([1, 8, 6], [[1, 1, 1], [2, 1, 1], [1, 3, 1]], BOX)
    full, offsets = pair_list([s, s], 2.0)
    rows = [tuple(r[:2]) for r in full]
    # Rows follow the centres; one centre's pairs follow the neighbour list.
    assert sorted(rows[:2]) == [(0, 1), (0, 2)] and sorted(rows[4:6]) == [(3, 4), (3, 5)]
    assert rows[2:4] == [(1, 0), (2, 0)] and rows[6:] == [(4, 3), (5, 3)]
    np.testing.assert_array_equal(offsets, [0, 4, 8])
    at = {tuple(r[:2]): r for r in full}
    assert at[(0, 2)][8] == 2.0  # at exactly the cutoff
    np.testing.assert_allclose(full[:, 8], np.linalg.norm(full[:, 5:8], axis=1), rtol=1e-15)
    np.testing.assert_allclose(at[(0, 1)][5:8], [1, 0, 0])
    np.testing.assert_allclose(at[(1, 0)][5:8], [-1, 0, 0])
    half, offsets = pair_list([s, s], 2.0, full_neighbor_list=False)
    assert [tuple(r[:2]) for r in half] == rows[:2] + rows[4:6]
    np.testing.assert_array_equal(offsets, [0, 2, 4])
    with_self, _ = pair_list([s], 2.0, self_pairs=True)
    assert len(with_self) == 7
    selfs = [r for r in with_self if r[0] == r[1]]
    np.testing.assert_array_equal(selfs, [[i, i] + [0.0] * 7 for i in range(3)])


def test_neighbor_list_empty_batch_and_any_atomic_number():
    pairs, offsets = pair_list([], 3.0)
    assert pairs.shape == (0, 9)
    np.testing.assert_array_equal(offsets, [0])
    pairs, _ = pair_list([([-4, 0], [[0, 0, 0], [1, 0, 0]], BOX)], 3.0)
    assert len(pairs) == 2


def test_neighbor_list_cutoff_check_comes_before_the_reset():
    control = tv.ComputeControl()
    control.cancel()
    for cutoff in (0.0, -1.0, float("inf"), float("nan")):
        with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
            pair_list([WATER], cutoff, control=control)
    assert control.cancelled()
    pair_list([WATER, WATER], 2.0, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (2, 2, False)


# --- batch offsets --------------------------------------------------------

CALLS = {
    "composition": lambda b, **kw: tv.compute_featomic_atomic_composition(**b, species=[1, 8], **kw),
    "composition_per_atom": lambda b, **kw: tv.compute_featomic_atomic_composition(
        **b, species=[1, 8], per_system=False, **kw),
    "sorted_distances": lambda b, **kw: tv.compute_featomic_sorted_distances(
        **b, species=[1, 8], cutoff=3.0, max_neighbors=2, **kw),
    "neighbor_list": lambda b, **kw: tv.compute_featomic_neighbor_list(**b, cutoff=3.0, **kw),
    "spherical": lambda b, **kw: tv.compute_featomic_spherical(**b, species=[1, 8], **kw),
    "lode": lambda b, **kw: tv.compute_featomic_spherical(**b, species=[1, 8], kind=4, **kw),
    "by_pair": lambda b, **kw: tv.compute_featomic_spherical_by_pair(**b, species=[1, 8], **kw),
}


@pytest.mark.parametrize("name", sorted(CALLS))
@pytest.mark.parametrize("offsets, message", [
    ([0, 3, 2], "offsets must be monotonic"),
    ([0, -1, 3], "offsets must be monotonic"),
    ([0, 2, 7], "offsets do not describe the flattened arrays"),
    ([1, 2, 3], "offsets do not describe the flattened arrays"),
    ([0, 1, 2], "offsets do not describe the flattened arrays"),
])
def test_bad_offsets_are_refused_before_any_read(name, offsets, message):
    b = batch_dict([WATER, EMPTY])
    b["offsets"] = np.array(offsets, dtype=np.int64)
    control = tv.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match=f"^{message}$"):
        CALLS[name](b, control=control)
    assert control.cancelled()


SEARCHED_PER_STRUCTURE = {
    "sorted_distances": lambda b, **kw: tv.compute_featomic_sorted_distances(
        **b, species=[1, 8], cutoff=3.0, max_neighbors=2, **kw),
    "spherical": lambda b, **kw: tv.compute_featomic_spherical(**b, species=[1, 8], **kw),
    "radial_spectrum": lambda b, **kw: tv.compute_featomic_spherical(
        **b, species=[1, 8], kind=2, **kw),
    "power_spectrum": lambda b, **kw: tv.compute_featomic_spherical(
        **b, species=[1, 8], kind=3, **kw),
}


@pytest.mark.parametrize("name", sorted(SEARCHED_PER_STRUCTURE))
@pytest.mark.parametrize("threads", [1, 0])
def test_a_structure_the_search_refuses_fails_the_batch_before_any_structure_counts(name, threads):
    # The last structure needs too many periodic images: the call fails as a
    # search of the whole batch up front does, with no structure counted.
    thin = ([1], [[0.0, 0.0, 0.0]], np.diag([1e-4, 1e-4, 1e3]))
    control = tv.ComputeControl()
    with pytest.raises(ValueError, match="^neighbor search needs too many periodic images$"):
        SEARCHED_PER_STRUCTURE[name](batch_dict([WATER] * 40 + [thin]), num_threads=threads,
                                     control=control)
    assert (control.completed(), control.total()) == (0, 41)


# --- spherical expansion ------------------------------------------------------

def spherical(structures, species, **kw):
    return tv.compute_featomic_spherical(*make_batch(structures), species, **kw)


def by_pair(structures, species, **kw):
    return tv.compute_featomic_spherical_by_pair(*make_batch(structures), species, **kw)


def expansion_blocks(out, n_species, max_radial, max_angular):
    """Rows of kind 0 / 4 as [atom, K, s, l^2 + l + m, n]."""
    return out.reshape(len(out), n_species, n_species, (max_angular + 1) ** 2, max_radial + 1)


def invariants(out, n_species, max_radial, max_angular):
    """sum_m c^2 per (atom, K, s, l, n): unchanged by rotations."""
    c = expansion_blocks(out, n_species, max_radial, max_angular)
    return np.stack([(c[:, :, :, l * l:(l + 1) ** 2, :] ** 2).sum(axis=3)
                     for l in range(max_angular + 1)], axis=-1)


SMALL = dict(cutoff=3.5, max_radial=3, max_angular=3)


@pytest.fixture
def mixed(rng):
    return [random_structure(rng, 7, species=(1, 6, 8)) for _ in range(3)]


def test_spherical_registration_and_signatures():
    names = [n for n in vars(tv) if n.startswith("compute_featomic") or n in (
        "build_neighbor_graph", "SoapCalculator")]
    featomic = ["compute_featomic_atomic_composition", "compute_featomic_sorted_distances",
                "compute_featomic_neighbor_list", "compute_featomic_spherical",
                "compute_featomic_spherical_by_pair"]
    assert names == ["build_neighbor_graph"] + featomic + ["SoapCalculator"]
    doc = tv.compute_featomic_spherical.__doc__
    for text in ("cutoff: typing.SupportsFloat | typing.SupportsIndex = 6.0",
                 "density_width: typing.SupportsFloat | typing.SupportsIndex = 0.3",
                 "max_radial: typing.SupportsInt | typing.SupportsIndex = 6",
                 "kind: typing.SupportsInt | typing.SupportsIndex = 0",
                 "exponent: typing.SupportsInt | typing.SupportsIndex = 1",
                 "radial_radius: typing.SupportsFloat | typing.SupportsIndex = 0.0",
                 "control: _tovarin.ComputeControl = None) -> numpy.ndarray"):
        assert text in doc
    assert "-> tuple" in tv.compute_featomic_spherical_by_pair.__doc__
    assert "-> tuple" in tv.compute_featomic_neighbor_list.__doc__


def test_spherical_argument_types():
    b = make_batch([WATER])
    assert spherical([WATER], [1, 8], kind=4, exponent=2, **SMALL).shape == (3, 2 * 2 * 16 * 4)
    with pytest.raises(TypeError):
        spherical([WATER], [1, 8], kind=4, exponent=2.0)
    for kw in ({"kind": 0}, {"k_cutoff": 2.5}, {"exponent": 1}):
        with pytest.raises(TypeError):
            tv.compute_featomic_spherical_by_pair(*b, [1, 8], **kw)


@pytest.mark.parametrize("field, value", [
    ("cutoff", 0.0), ("cutoff", float("inf")), ("cutoff", float("nan")),
    ("density_width", -0.1), ("density_width", float("nan")),
    ("max_radial", -1), ("max_angular", -1),
    ("k_cutoff", 0.0), ("k_cutoff", float("inf")),
    ("exponent", 0), ("radial_radius", float("inf")),
])
def test_spherical_parameter_checks(field, value):
    control = tv.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match="^invalid Featomic descriptor parameters$"):
        spherical([WATER], [], control=control, **{field: value})
    assert control.cancelled()


def test_spherical_species_checks_and_reset_order():
    control = tv.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match="^species must not be empty$"):
        spherical([WATER], [], control=control)
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        spherical([WATER], [1, 8, 1], control=control)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        spherical([WATER], [1], control=control)
    assert control.cancelled()
    spherical([WATER, WATER], [1, 8], control=control, **SMALL)
    assert (control.completed(), control.total(), control.cancelled()) == (2, 2, False)


@pytest.mark.parametrize("kind", [1, 5, -1, 2 ** 31 - 1])
def test_unknown_kinds_are_the_expansion(mixed, kind):
    np.testing.assert_array_equal(spherical(mixed, [1, 6, 8], kind=kind, **SMALL),
                                  spherical(mixed, [1, 6, 8], **SMALL))


def test_isolated_atom_has_only_its_own_l0_block():
    out = spherical([([6], [[1.0, 2.0, 3.0]], BOX)], [1, 6], **SMALL)
    c = expansion_blocks(out, 2, 3, 3)
    assert np.all(c[0, 1, 1, 0] != 0.0)
    c[0, 1, 1, 0] = 0.0
    assert not c.any()


def test_rows_are_zero_outside_the_centre_block(mixed):
    for kind, blocks in ((0, 3), (2, 3), (3, 3), (4, 3)):
        out = spherical(mixed, [1, 6, 8], kind=kind, **SMALL)
        numbers = make_batch(mixed)[0]
        per_block = out.reshape(len(out), blocks, -1)
        for i, z in enumerate(numbers):
            K = [1, 6, 8].index(z)
            assert np.abs(per_block[i, K]).max() > 0.0
            assert not np.delete(per_block[i], K, axis=0).any()


def test_radial_spectrum_is_the_l0_part_of_the_expansion(mixed):
    c = expansion_blocks(spherical(mixed, [1, 6, 8], **SMALL), 3, 3, 3)
    radial = spherical(mixed, [1, 6, 8], kind=2, **SMALL)
    assert radial.shape == (21, 4 * 3 * 3)
    np.testing.assert_array_equal(radial.reshape(21, 3, 3, 4), c[:, :, :, 0, :])


def test_power_spectrum_from_the_expansion(mixed):
    S, N, L = 3, 4, 3
    c = expansion_blocks(spherical(mixed, [1, 6, 8], **SMALL), S, N - 1, L)
    power = spherical(mixed, [1, 6, 8], kind=3, **SMALL)
    assert power.shape == (21, (L + 1) * N * N * S * (S + 1) // 2 * S)
    expected = np.zeros_like(power)
    numbers = make_batch(mixed)[0]
    for i, z in enumerate(numbers):
        K = [1, 6, 8].index(z)
        values = []
        for s1 in range(S):
            for s2 in range(s1, S):
                for l in range(L + 1):
                    m = slice(l * l, (l + 1) ** 2)
                    block = c[i, K, s1, m, :].T @ c[i, K, s2, m, :]
                    values.append((-1) ** l / math.sqrt(2 * l + 1) * (1 if s1 == s2 else math.sqrt(2)) * block)
        width = len(power[0]) // S
        expected[i, K * width:(K + 1) * width] = np.concatenate([v.ravel() for v in values])
    np.testing.assert_allclose(power, expected, rtol=1e-12, atol=1e-15)


def test_neighbour_direction_in_the_first_order(rng):
    v = np.array([0.7, -1.1, 0.4])
    values, _, pairs = by_pair([([1, 8], [[5, 5, 5], 5 + v], BOX)], [1, 8], **SMALL)
    row = values[[tuple(p[:2]) for p in pairs].index((0, 1))].reshape(16, 4)
    ratios = row[1:4] / np.linalg.norm(row[1:4], axis=0)
    np.testing.assert_allclose(ratios.T, np.tile(v[[1, 2, 0]] / np.linalg.norm(v), (4, 1)), rtol=1e-12)


def test_neighbour_at_the_cutoff_contributes_nothing():
    lone = spherical([([1], [[5, 5, 5]], BOX)], [1, 8], **SMALL)
    at_cutoff = spherical([([1, 8], [[5, 5, 5], [5, 5, 8.5]], BOX)], [1, 8], **SMALL)
    np.testing.assert_array_equal(at_cutoff[0], lone[0])


@pytest.mark.parametrize("kind", [0, 3, 4])
def test_rotation_translation_and_permutation(rng, kind):
    structures = [random_structure(rng, 9) for _ in range(2)]
    out = spherical(structures, [1, 8], kind=kind, **SMALL)
    R = rotation(rng)
    moved = [(n, (p + rng.normal(size=3)) @ R.T, c @ R.T) for n, p, c in structures]
    out2 = spherical(moved, [1, 8], kind=kind, **SMALL)
    if kind == 3:
        np.testing.assert_allclose(out2, out, rtol=1e-9, atol=1e-11)
    else:
        np.testing.assert_allclose(invariants(out2, 2, 3, 3), invariants(out, 2, 3, 3),
                                   rtol=1e-9, atol=1e-11)
    n, p, c = structures[0]
    perm = rng.permutation(len(n))
    out3 = spherical([(n[perm], p[perm], c)], [1, 8], kind=kind, **SMALL)
    np.testing.assert_allclose(out3, out[:9][perm], rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("kind", [0, 4])
def test_supercell_and_choice_of_cell(rng, kind):
    n, p, c = random_structure(rng, 6)
    out = spherical([(n, p, c)], [1, 8], kind=kind, **SMALL)
    # Twice along the first vector: each copy of an atom has the row of the original.
    sc = (np.concatenate([n, n]), np.concatenate([p, p + c[0]]), np.array([2 * c[0], c[1], c[2]]))
    np.testing.assert_allclose(spherical([sc], [1, 8], kind=kind, **SMALL), np.vstack([out, out]),
                               rtol=1e-8, atol=1e-10)
    # Another basis of the same lattice, atoms wrapped differently.
    other = np.array([c[0], c[1] + c[0], c[2] - c[1]])
    np.testing.assert_allclose(spherical([(n, p + c[2], other)], [1, 8], kind=kind, **SMALL), out,
                               rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize("kind", [0, 2, 3, 4])
def test_results_do_not_depend_on_the_thread_count(rng, kind):
    structures = [random_structure(rng, 10) for _ in range(6)]
    ref = spherical(structures, [1, 8], kind=kind, num_threads=1, **SMALL)
    for threads in (2, 0, -1):
        np.testing.assert_array_equal(spherical(structures, [1, 8], kind=kind,
                                                num_threads=threads, **SMALL), ref)
    one = spherical(structures[:1], [1, 8], kind=kind, num_threads=3, **SMALL)
    np.testing.assert_array_equal(one, ref[:10])


def test_caches_never_serve_other_parameters(rng):
    structures = [random_structure(rng, 8) for _ in range(3)]
    settings = [dict(cutoff=3.5, max_radial=3, max_angular=2), dict(cutoff=4.0, max_radial=3, max_angular=2),
                dict(cutoff=3.5, max_radial=4, max_angular=2), dict(cutoff=3.5, max_radial=3, max_angular=1)]
    for kind in (0, 4):
        first = [spherical(structures, [1, 8], kind=kind, **s) for s in settings]
        for s, want in zip(settings[::-1], first[::-1]):
            np.testing.assert_array_equal(spherical(structures, [1, 8], kind=kind, **s), want)
    # Only the density width changes: the cached bases serve both, and the results differ.
    a = spherical(structures, [1, 8], kind=4, density_width=0.3, **SMALL)
    b = spherical(structures, [1, 8], kind=4, density_width=0.5, **SMALL)
    assert not np.allclose(a, b)
    np.testing.assert_array_equal(spherical(structures, [1, 8], kind=4, density_width=0.3, **SMALL), a)


def test_tiny_density_width_fails_after_the_loop(rng):
    structures = [random_structure(rng, 5) for _ in range(4)]
    for threads in (1, 0):
        control = tv.ComputeControl()
        with pytest.raises(ValueError, match="^Featomic radial integral overflow$"):
            spherical(structures, [1, 8], density_width=1e-200, num_threads=threads,
                      control=control, **SMALL)
        assert control.completed() < 4


@pytest.mark.parametrize("call", [
    lambda b: tv.compute_featomic_spherical(*b, [1, 8], max_radial=2 ** 31 - 1),
    lambda b: tv.compute_featomic_spherical(*b, [1, 8], max_angular=2 ** 31 - 1),
    lambda b: tv.compute_featomic_spherical(*b, [1, 8], kind=3, max_radial=2 ** 30, max_angular=2 ** 30),
    lambda b: tv.compute_featomic_spherical_by_pair(*b, [1, 8], max_angular=2 ** 31 - 1),
    lambda b: tv.compute_featomic_spherical_by_pair(*b, [1, 8], max_radial=2 ** 31 - 1),
])
def test_absurd_sizes_are_refused_before_any_array(call):
    with pytest.raises(OverflowError, match="^Featomic descriptor size is too large$"):
        call(make_batch([WATER]))
    with pytest.raises(OverflowError, match="^Featomic descriptor size is too large$"):
        call(make_batch([]))


def test_large_radial_basis_is_singular():
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        spherical([WATER], [1, 8], max_radial=39, max_angular=0)


def test_accepted_max_radial_follow_the_exact_overlap():
    # The overlap depends on max_radial alone and its smallest exact eigenvalue
    # falls with it: 3.6e-16 at max_radial 22, 5.9e-17 (below 2^-52) at 23.
    for max_radial in range(0, 25):
        lam = _exact_gto_inverse_sqrt(max_radial + 1, 4.0)[1]
        assert (lam > 2.0 ** -52) == (max_radial <= 22)
        if max_radial <= 22:
            assert np.isfinite(spherical([WATER], [1, 8], cutoff=4.0, max_radial=max_radial, max_angular=0)).all()
        else:
            with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
                spherical([WATER], [1, 8], cutoff=4.0, max_radial=max_radial, max_angular=0)


@pytest.mark.parametrize("max_radial, bound", [(13, 1e-9), (16, 1e-8), (22, 1e-6)])
def test_large_bases_are_orthonormal(max_radial, bound):
    # A pair 3 A apart: the by-pair rows against the projection on the basis
    # orthonormalised by mpmath's W (the float64 W was off by 1.5e-8, 1.6e-6 and
    # refused there).
    v = np.array([1.0, 1.4, 2.4])
    v *= 3.0 / np.linalg.norm(v)
    rc, width, n_count = 6.0, 0.3, max_radial + 1
    values, _, pairs = by_pair([([1, 8], [[5, 5, 5], 5 + v], BOX)], [1, 8], cutoff=rc,
                               max_radial=max_radial, max_angular=1, density_width=width)
    row = values[[tuple(p[:2]) for p in pairs].index((0, 1))].reshape(4, n_count)
    for l in range(2):
        radial = _gaussian_projection(v, l, n_count, rc, width, exact=True)
        for m in range(-l, l + 1):
            want = radial * _real_harmonic(l, m, v)
            assert np.abs(row[l * l + l + m] - want).max() <= bound * np.abs(want).max()


# --- LODE -----------------------------------------------------------------

LODE = dict(kind=4, cutoff=3.5, max_radial=3, max_angular=3, k_cutoff=3.0)


@pytest.mark.parametrize("exponent", range(1, 10))
def test_lode_every_exponent_is_invariant(rng, exponent):
    n, p, c = random_structure(rng, 5)
    out = spherical([(n, p, c)], [1, 8], exponent=exponent, density_width=0.8, **LODE)
    assert np.isfinite(out).all() and np.abs(out).max() > 0
    shifted = spherical([(n, p + [0.3, -1.2, 2.0], c)], [1, 8], exponent=exponent,
                        density_width=0.8, **LODE)
    np.testing.assert_allclose(shifted, out, rtol=1e-9, atol=1e-12 * np.abs(out).max())


def test_lode_exponent_and_reciprocal_vector_checks():
    control = tv.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match="^invalid Featomic descriptor parameters$"):
        spherical([WATER], [1, 8], exponent=0, control=control, **LODE)
    assert control.cancelled()
    with pytest.raises(ValueError, match="^LODE exponent must be between 1 and 9$"):
        spherical([WATER, WATER], [1, 8], exponent=10, control=control, **LODE)
    assert (control.cancelled(), control.total()) == (False, 2)
    small_k = dict(LODE, k_cutoff=2 * math.pi / 20.0 * 0.99)
    with pytest.raises(ValueError, match="^no LODE reciprocal vectors for the current cell and k_cutoff$"):
        spherical([WATER], [1, 8], **small_k)
    flat = (WATER[0], WATER[1], np.diag([20.0, 20.0, 1e-20]))
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        spherical([WATER, flat], [1, 8], **LODE)
    # The first failing structure decides.
    with pytest.raises(ValueError, match="^no LODE reciprocal vectors for the current cell and k_cutoff$"):
        spherical([WATER, flat], [1, 8], **dict(LODE, k_cutoff=0.3))


def test_lode_reciprocal_vector_at_exactly_the_cutoff_is_not_used():
    # Side pi: the shortest reciprocal vectors have length exactly 2.
    b = make_batch([([1], [[0.1, 0.2, 0.3]], cubic(math.pi))])
    kw = dict(kind=4, max_radial=1, max_angular=1)
    with pytest.raises(ValueError, match="^no LODE reciprocal vectors for the current cell and k_cutoff$"):
        tv.compute_featomic_spherical(*b, [1], k_cutoff=2.0, **kw)
    assert np.abs(tv.compute_featomic_spherical(*b, [1], k_cutoff=np.nextafter(2.0, 3.0), **kw)).max() > 0


def test_lode_radial_radius_defaults_to_the_cutoff(rng):
    s = [random_structure(rng, 5)]
    ref = spherical(s, [1, 8], radial_radius=3.5, **LODE)
    for value in (0.0, -2.0, float("nan")):
        np.testing.assert_array_equal(spherical(s, [1, 8], radial_radius=value, **LODE), ref)
    assert not np.array_equal(spherical(s, [1, 8], radial_radius=5.0, **LODE), ref)


def test_lode_absent_species_keep_zero_blocks(rng):
    s = ([1, 1], [[1, 1, 1], [2, 3, 4]], cubic(7.0))
    c = expansion_blocks(spherical([s], [1, 8], **LODE), 2, 3, 3)
    assert np.abs(c[:, 0, 0]).max() > 0
    assert not c[:, :, 1].any() and not c[:, 1].any()


# --- spherical expansion by pair --------------------------------------------

def test_by_pair_rows_sum_to_the_expansion(mixed):
    species = [1, 6, 8]
    values, offsets, pairs = by_pair(mixed, species, **SMALL)
    full = spherical(mixed, species, **SMALL)
    numbers = make_batch(mixed)[0]
    V = 16 * 4
    summed = np.zeros_like(full)
    for p, row in zip(pairs, values):
        i, j = int(p[0]), int(p[1])
        K, s = species.index(numbers[i]), species.index(numbers[j])
        summed[i, (K * 3 + s) * V:(K * 3 + s + 1) * V] += row
    np.testing.assert_allclose(summed, full, rtol=1e-13, atol=1e-15)
    # One row per neighbour-list entry, self entries included, in list order.
    table, table_offsets = tv.compute_featomic_neighbor_list(*make_batch(mixed), 3.5, self_pairs=True)
    np.testing.assert_array_equal(pairs, table)
    np.testing.assert_array_equal(offsets, table_offsets)
    assert offsets.dtype == np.int64 and values.shape == (len(pairs), V)


def test_by_pair_self_row_and_row_at_the_cutoff():
    values, offsets, pairs = by_pair([([1, 8], [[5, 5, 5], [5, 5, 8.5]], BOX)], [1, 8], **SMALL)
    rows = [tuple(p[:2]) for p in pairs]
    self_row = rows.index((0, 0))
    np.testing.assert_array_equal(pairs[self_row], [0, 0, 0, 0, 0, 0, 0, 0, 0])
    v = values[self_row].reshape(16, 4)
    assert np.all(v[0] != 0) and not v[1:].any()
    assert pairs[rows.index((0, 1)), 8] == 3.5
    assert not values[rows.index((0, 1))].any()


def test_by_pair_rows_past_the_switch_are_zero_in_reused_memory():
    # Freed blocks of the table's size full of NaN, so that a row the call
    # leaves unwritten would show.
    for _ in range(3):
        junk = [np.full(4 * 64, np.nan) for _ in range(8)]
        del junk
        values, _, pairs = by_pair([([1, 8], [[5, 5, 5], [5, 5, 8.5]], BOX)], [1, 8], **SMALL)
        at_cutoff = pairs[:, 8] == 3.5
        assert at_cutoff.sum() == 2 and not values[at_cutoff].any()
        assert np.isfinite(values).all()


def test_by_pair_tables_are_writable_and_outlive_their_tuple():
    values, _, pairs = by_pair([WATER], [1, 8], **SMALL)
    again, _, again_pairs = by_pair([WATER], [1, 8], **SMALL)
    assert values.flags.c_contiguous and values.flags.writeable and pairs.flags.writeable
    rows, pair_rows = values[1:], pairs[1:]
    del values, pairs
    gc.collect()
    np.testing.assert_array_equal(rows, again[1:])
    np.testing.assert_array_equal(pair_rows, again_pairs[1:])
    rows[:] = 0.0
    assert not rows.any()


def test_by_pair_empty_batch_and_smallest_basis():
    values, offsets, pairs = by_pair([], [1], **SMALL)
    assert values.shape == (0, 64) and pairs.shape == (0, 9)
    np.testing.assert_array_equal(offsets, [0])
    values, _, pairs = by_pair([WATER], [1, 8], max_radial=0, max_angular=0, cutoff=2.0)
    assert values.shape == (len(pairs), 1)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        by_pair([WATER], [])


def test_by_pair_checks_and_control():
    control = tv.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match="^invalid Featomic descriptor parameters$"):
        by_pair([WATER], [1, 8], density_width=0.0, control=control)
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        by_pair([WATER], [8, 8], control=control)
    assert control.cancelled()
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        by_pair([(WATER[0], WATER[1], np.zeros((3, 3)))], [1, 8], control=control)
    assert not control.cancelled()
    by_pair([WATER, EMPTY], [1, 8], control=control, **SMALL)
    assert (control.completed(), control.total()) == (2, 2)


# --- cancellation from another thread -----------------------------------------


def test_one_structure_rows_do_not_depend_on_the_thread_count(rng):
    b = make_batch([random_structure(rng, 40, species=(1, 6, 8),
                                     cell=np.diag([7.0, 7.5, 8.0]) + rng.uniform(-0.5, 0.5, (3, 3)))])
    species = [1, 6, 8]
    calls = [lambda k=kind, **kw: tv.compute_featomic_spherical(*b, species, kind=k, **SMALL, **kw)
             for kind in (0, 2, 3)]
    calls += [lambda p=e, **kw: tv.compute_featomic_spherical(*b, species, exponent=p, **LODE, **kw)
              for e in (1, 4)]
    calls += [lambda **kw: tv.compute_featomic_spherical_by_pair(*b, species, **SMALL, **kw),
              lambda **kw: tv.compute_featomic_sorted_distances(*b, species, 4.0, 12, **kw),
              lambda **kw: tv.compute_featomic_sorted_distances(
                  *b, species, 4.0, 30, separate_neighbor_types=False, **kw)]
    for call in calls:
        ref = call(num_threads=1)
        for threads in (2, 3, 8, 0):
            out = call(num_threads=threads)
            for x, y in zip(out if isinstance(out, tuple) else (out,),
                            ref if isinstance(ref, tuple) else (ref,)):
                assert x.tobytes() == y.tobytes()


# --- values against quadrature oracles ------------------------------------------

def _gto_functions(n_count, radius, x, exact=False):
    """The orthonormal GTO radial functions on the points x, rebuilt with NumPy;
    with `exact`, W from the overlap formed and inverted in mpmath."""
    n = np.arange(n_count)
    sigma = np.maximum(1.0, np.sqrt(n)) * radius / n_count
    if exact:
        w = np.array(_exact_gto_inverse_sqrt(n_count, radius)[0])
        return w.T @ _gto_raw(sigma, x)
    grid, weights = _radial_grid(0.0, 12.0 * radius)
    on_grid = _gto_raw(sigma, grid)
    overlap = (on_grid * weights * grid ** 2) @ on_grid.T
    w, v = np.linalg.eigh(overlap)
    return (v @ np.diag(w ** -0.5) @ v.T).T @ _gto_raw(sigma, x)  # phi_j = sum_k W_kj raw_k


@functools.lru_cache(maxsize=None)
def _exact_gto_inverse_sqrt(n_count, radius):
    """(W, smallest eigenvalue) of the overlap of the library's float64 widths, in mpmath:
    Gamma(t) / ((1/2sk^2 + 1/2sj^2)^t sj^j sk^k (sj sk)^1.5 sqrt(Gamma(j+3/2) Gamma(k+3/2)))."""
    import mpmath
    from overlap_oracle import exact_inverse_sqrt
    widths = [(max(1.0, math.sqrt(n)) * radius) / n_count for n in range(n_count)]

    def entry(j, k):
        sj, sk, t = mpmath.mpf(widths[j]), mpmath.mpf(widths[k]), mpmath.mpf(j + k + 3) / 2
        return (mpmath.gamma(t) / ((0.5 / sk ** 2 + 0.5 / sj ** 2) ** t * sj ** j * sk ** k)
                / ((sk * sj) ** 1.5 * mpmath.sqrt(mpmath.gamma(j + 1.5) * mpmath.gamma(k + 1.5))))
    return exact_inverse_sqrt(entry, n_count)


def _gto_raw(sigma, x):
    """norm_n x^n exp(-x^2 / (2 sigma_n^2)), unit L2 norm with weight x^2."""
    from scipy.special import gamma
    n = np.arange(len(sigma))
    return (np.sqrt(2.0 / (sigma ** (2 * n + 3) * gamma(n + 1.5)))[:, None]
            * x[None, :] ** n[:, None] * np.exp(-x[None, :] ** 2 / (2 * sigma[:, None] ** 2)))


@functools.lru_cache(maxsize=None)
def _legendre_nodes(points):
    return np.polynomial.legendre.leggauss(points)


def _radial_grid(a, b, points=600):
    t, w = _legendre_nodes(points)
    return 0.5 * (b - a) * t + 0.5 * (b + a), 0.5 * (b - a) * w


def _real_harmonic(l, m, v):
    """Orthonormal real harmonics from SciPy's complex ones (Y_1,-1, Y_10, Y_11 ~ y, z, x),
    of one vector or of the rows of an array of them."""
    from scipy.special import sph_harm_y
    v = np.asarray(v, dtype=float)
    theta = np.arccos(v[..., 2] / np.linalg.norm(v, axis=-1))
    phi = np.arctan2(v[..., 1], v[..., 0])
    y = sph_harm_y(l, abs(m), theta, phi)
    if m == 0:
        return y.real
    return math.sqrt(2.0) * (-1) ** m * (y.real if m > 0 else y.imag)


def _gaussian_projection(v, l, n_count, radius, width, exact=False):
    """int phi_n(x) i_l-part of a unit-L2 Gaussian of `width` at v, for n = 0 .. N - 1,
    times 4 pi (pi width^2)^-3/4: the radial factor of the expansion coefficients."""
    from scipy.special import ive
    a = 1.0 / (2.0 * width * width)
    r = float(np.linalg.norm(v))
    x, w = _radial_grid(0.0, r + 20.0 * width)
    if r == 0.0:
        kernel = np.exp(-a * x * x) * (1.0 if l == 0 else 0.0)
    else:
        z = 2.0 * a * r * x
        kernel = np.exp(-a * (x - r) ** 2) * np.sqrt(np.pi / (2.0 * z)) * ive(l + 0.5, z)
    phi = _gto_functions(n_count, radius, x, exact)
    return 4.0 * math.pi * (math.pi * width * width) ** -0.75 * (phi * kernel * x * x * w).sum(axis=1)


@pytest.mark.parametrize("v, fc", [
    (np.array([0.9, -1.2, 0.7]), 1.0),
    # In the switching region: r = 3.2, cutoff 3.5, w = 0.5.
    (np.array([1.6, 0.0, -3.2 * math.sqrt(0.75)]), (math.cos((3.2 - 3.5 + 0.5) * math.pi / 0.5) + 1) / 2),
])
def test_expansion_is_the_projection_of_the_gaussian_densities(v, fc):
    N, L, width, rc = 4, 3, 0.4, 3.5
    out = spherical([([1, 8], [[5, 5, 5], 5 + v], BOX)], [1, 8], cutoff=rc, density_width=width,
                    max_radial=N - 1, max_angular=L)
    c = expansion_blocks(out, 2, N - 1, L)
    for l in range(L + 1):
        radial = _gaussian_projection(v, l, N, rc, width)
        self_radial = _gaussian_projection(np.zeros(3), l, N, rc, width)
        for m in range(-l, l + 1):
            col = l * l + l + m
            np.testing.assert_allclose(c[0, 0, 1, col], fc * radial * _real_harmonic(l, m, v),
                                       rtol=0, atol=1e-12)
            self_part = self_radial / math.sqrt(4 * math.pi) if l == 0 else 0.0 * self_radial
            np.testing.assert_allclose(c[0, 0, 0, col], self_part, rtol=0, atol=1e-12)
            # The oxygen sees the hydrogen in the opposite direction.
            np.testing.assert_allclose(c[1, 1, 0, col], fc * radial * _real_harmonic(l, m, -v),
                                       rtol=0, atol=1e-12)


def _lode_reference(numbers, positions, cell, species, exponent, width, k_cutoff, n_count,
                    max_angular, radius, exact_basis=False):
    """The expansion of the smeared 1/r^p potential of each species around every atom,
    from the full sphere of reciprocal vectors: sum_k 4 pi/V G(k) S(k) 4 pi i^l Y_lm(k) R_nl(|k|)."""
    import itertools
    import mpmath
    from scipy.special import spherical_jn

    def potential(k):
        x = k * k * width * width / 2.0
        if exponent == 1:
            return 4.0 * math.pi * math.exp(-x) / (k * k)
        with mpmath.workdps(30):
            g = float(mpmath.power(x, (exponent - 3) / 2.0) * mpmath.gammainc((3 - exponent) / 2.0, x))
        return (g * (2.0 * width * width) ** ((3 - exponent) / 2.0) * math.pi ** 1.5
                / math.gamma(exponent / 2.0))

    recip = 2.0 * math.pi * np.linalg.inv(cell).T
    bound = int(math.ceil(k_cutoff / np.linalg.norm(recip, axis=1).min())) + 2
    ks = [np.array(i) @ recip for i in itertools.product(range(-bound, bound + 1), repeat=3)
          if any(i)]
    ks = [k for k in ks if k @ k < k_cutoff * k_cutoff]
    x, w = _radial_grid(0.0, 12.0 * radius)
    phi = _gto_functions(n_count, radius, x, exact=exact_basis)
    volume = abs(np.linalg.det(cell))
    L1 = max_angular + 1
    S = len(species)
    out = np.zeros((len(numbers), S, S, L1 * L1, n_count))
    ks = np.array(ks)
    norms, which = np.unique(np.linalg.norm(ks, axis=1), return_inverse=True)
    scale = 4.0 * math.pi / volume * np.array([potential(k) for k in norms])[which]
    # R[q, l, n] by quadrature, once per distinct |k|; Y[q, l^2 + l + m].
    R = np.array([[(phi * spherical_jn(l, k * x) * x * x * w).sum(axis=1) for l in range(L1)]
                  for k in norms])[which]
    ls = np.repeat(np.arange(L1), 2 * np.arange(L1) + 1)
    Y = np.stack([_real_harmonic(l, m, ks) for l in range(L1) for m in range(-l, l + 1)], axis=1)
    for i, zi in enumerate(numbers):
        for s, zs in enumerate(species):
            sf = sum((np.exp(1j * (ks @ (positions[i] - positions[j])))
                      for j in range(len(numbers)) if numbers[j] == zs), np.zeros(len(ks)))
            part = (scale[:, None] * (1j ** ls)[None, :] * sf[:, None]).real
            out[i, species.index(zi), s] += np.einsum("ql,ql,qln->ln", part, Y, R[:, ls, :])
    return out


def _assert_lode_is_the_reference(structure, exponent, width, k_cutoff):
    numbers, positions, cell = structure
    N, L, radius = 3, 2, 3.0
    got = spherical([structure], [1, 8], kind=4, exponent=exponent, density_width=width,
                    k_cutoff=k_cutoff, cutoff=radius, max_radial=N - 1, max_angular=L)
    want = _lode_reference(numbers, positions, cell, [1, 8], exponent, width, k_cutoff, N, L, radius)
    np.testing.assert_allclose(expansion_blocks(got, 2, N - 1, L), want, rtol=0,
                               atol=1e-12 * np.abs(want).max())


@pytest.mark.parametrize("exponent", [1, 3, 6])
def test_lode_is_the_projection_of_the_smeared_potential(exponent):
    rng = np.random.default_rng(5)
    cell = np.array([[6.0, 0.3, 0.0], [0.4, 5.5, 0.2], [-0.3, 0.1, 6.5]])
    structure = (np.array([1, 8, 1]), rng.uniform(0.0, 5.0, size=(3, 3)), cell)
    _assert_lode_is_the_reference(structure, exponent, 0.6, 2.6)


@pytest.mark.parametrize("width", [2.5, 30.0, 45.0])
@pytest.mark.parametrize("exponent", range(4, 10))
def test_lode_wide_densities_keep_the_digits_of_the_potential(exponent, width):
    # k^2 width^2 / 2 is 1.2 to 800 here; the closed forms of the potential
    # cancelled to 2e-6 of the rows at width 45 (exponent 8) and 6e-8 at 30.
    structure = (np.array([1, 8, 1]),
                 np.array([[1.0, 2.0, 3.0], [2.2, 2.9, 3.4], [6.1, 4.0, 8.2]]), np.eye(3) * 10.0)
    _assert_lode_is_the_reference(structure, exponent, width, 1.0)


# --- rows at the limits against mpmath ---------------------------------------

DIRECTION = np.array([0.3, -0.5, 0.8]) / math.sqrt(0.98)


def _pair_row(v, origin=(10.0, 10.0, 10.0), cell=BOX, **kw):
    """The by-pair row of the hydrogen at `origin` seeing the oxygen at v from it,
    and the vector the module took."""
    positions = np.array([origin, np.add(origin, v)], dtype=float)
    values, _, pairs = by_pair([([1, 8], positions, cell)], [1, 8], **kw)
    keep = (pairs[:, 0] == 0) & (pairs[:, 1] == 1) & ~pairs[:, 2:5].any(axis=1)
    (row,) = values[keep]
    (vector,) = pairs[keep, 5:8]
    return row, vector


def _along_z_channels(row, max_angular, radius, width, r, n_count=7):
    """Worst error of each channel of a row along +z, where only Y_l0 = sqrt((2l + 1)/4 pi) is
    non-zero, over its own largest exact entry."""
    c = row.reshape((max_angular + 1) ** 2, n_count)
    zero_m = [l * l + l for l in range(max_angular + 1)]
    assert not np.delete(c, zero_m, axis=0).any()
    fc = featomic_exact.cutoff_switch(r, radius)
    return max(featomic_exact.error(c[l * l + l], fc * featomic_exact.radial(
        n_count, radius, l, r, width) * math.sqrt((2 * l + 1) / (4 * math.pi)))
        for l in range(max_angular + 1))


# z = (a r)^2 / (a + b_n) runs from 28 (across 30 between the functions at 2.4 A) to 170;
# every channel above 40 takes the power series there, channels 11 to 40 part of the way.
@pytest.mark.parametrize("max_angular", [40, 170])
def test_by_pair_rows_are_exact_at_high_max_angular(max_angular):
    for r in (2.4, 2.53, 3.1, 4.2, 5.9):
        row, v = _pair_row([0.0, 0.0, r], max_angular=max_angular)
        assert _along_z_channels(row, max_angular, 6.0, 0.3, float(v[2])) < 1e-10, r


def test_by_pair_rows_in_any_direction_at_high_max_angular():
    for r in (2.5, 3.5):
        row, v = _pair_row(r * DIRECTION, max_angular=40)
        assert featomic_exact.error(row, featomic_exact.pair_row(v, 7, 40, 6.0, 0.3)) < 1e-10, r


@pytest.mark.parametrize("n", [0, 6])
def test_by_pair_rows_do_not_jump_where_z_crosses_thirty(n):
    # Function n crosses z = 30 at r30; every channel above 10 switches series there.
    a, b = 1.0 / (2 * 0.3 ** 2), 1.0 / (2 * (max(1.0, math.sqrt(n)) * 6.0 / 7) ** 2)
    r30 = math.sqrt(30.0 * (a + b)) / a
    below, _ = _pair_row(r30 * (1 - 1e-13) * DIRECTION, max_angular=40)
    above, _ = _pair_row(r30 * (1 + 1e-13) * DIRECTION, max_angular=40)
    assert np.abs(above - below).max() < 1e-10 * np.abs(below).max()


@pytest.mark.parametrize("width", [5e-3, 1e-4, 1e-8, 1e-10, 1e-100, 1e-153])
def test_by_pair_rows_are_exact_for_narrow_densities(width):
    # -a r^2 and z, both about a r^2 = r^2 / (2 width^2), cancel in the exponent.
    for r in (1.3, 3.7, 5.9):
        row, v = _pair_row(r * DIRECTION, density_width=width)
        assert np.isfinite(row).all()
        assert featomic_exact.error(row, featomic_exact.pair_row(v, 7, 4, 6.0, width)) < 1e-10, r


def test_densities_too_narrow_for_finite_rows_are_refused():
    # pi / width^2 overflows below about 1.3e-154 A; a r^2 for r above about 1.9e154 width.
    for width, r in ((1e-154, 1.0), (1.4e-154, 3.0)):
        with pytest.raises(ValueError, match="^Featomic radial integral overflow$"):
            _pair_row([0.0, 0.0, r], density_width=width)
    row, _ = _pair_row([0.0, 0.0, 2.4], density_width=1.4e-154)
    assert np.isfinite(row).all()


# Cutoff, width and distances scaled together: q^l and A^-c leave the double range
# below z = 30 while their product does not.
@pytest.mark.parametrize("scale", [1e-12, 1e-6, 1e10, 1e15])
def test_by_pair_rows_are_exact_at_extreme_cutoffs(scale):
    cell = BOX * max(scale, 1.0)
    for r in (0.4, 1.5, 2.4, 5.9):
        row, v = _pair_row([0.0, 0.0, r * scale], origin=(0.0, 0.0, 0.0), cell=cell, max_angular=30,
                           cutoff=6.0 * scale, density_width=0.3 * scale)
        assert np.isfinite(row).all()
        assert _along_z_channels(row, 30, 6.0 * scale, 0.3 * scale, float(v[2])) < 1e-10, r


@pytest.mark.parametrize("kind", [0, 3])
@pytest.mark.parametrize("scale, reference", [(1e-9, 0.1), (1e15, 1.0)])
def test_rows_do_not_depend_on_the_length_scale(rng, kind, scale, reference):
    # A cluster well inside its cell, every length scaled: the rows stay those of an
    # ordinary scale with the same cutoff switch (fc = 1 up to 3.0 A at 1, the switch of
    # width rc whenever rc < 0.5), down to neighbours 1e-9 A apart.
    numbers, positions, _ = random_structure(rng, 6, cell=np.eye(3) * 1.7)  # all within 2.95 A
    kw = dict(kind=kind, max_radial=5, max_angular=16)

    def rows(x):
        return spherical([(numbers, positions * x, BOX * max(x, 1.0))], [1, 8], cutoff=3.5 * x,
                         density_width=0.3 * x, **kw)

    want = rows(reference)
    np.testing.assert_allclose(rows(scale), want, rtol=0, atol=1e-10 * np.abs(want).max())


@pytest.mark.parametrize("width", [0.3, 1e-5])
def test_by_pair_rows_of_very_close_neighbours_keep_their_direction(width):
    # The l >= 1 entries, of size (a r)^l, follow the true direction on both sides of 1e-6 A
    # and down to 1e-150 A.
    for r in (1.0000001e-6, 0.9999999e-6, 1e-9, 1e-30, 1e-150):
        row, v = _pair_row(r * DIRECTION, origin=(0.0, 0.0, 0.0), max_angular=6,
                           density_width=width)
        assert featomic_exact.error(row, featomic_exact.pair_row(v, 7, 6, 6.0, width)) < 1e-10, r


@pytest.mark.parametrize("max_angular", [30, 50])
def test_lode_is_exact_at_high_degree_and_wide_reach(max_angular):
    # k sigma_max up to 12: 1F1(c; l + 3/2; -(k sigma_n)^2 / 2) well past the
    # alternating sums, the recurrence in c and the asymptotic form, for every l.
    rng = np.random.default_rng(7)
    cell = np.diag([7.0, 7.0, 7.0])
    numbers = np.array([1, 8, 1])
    positions = rng.uniform(0.0, 7.0, size=(3, 3))
    N, width, k_cutoff, radius = 4, 0.3, 4.6, 6.0
    got = spherical([(numbers, positions, cell)], [1, 8], kind=4, density_width=width,
                    k_cutoff=k_cutoff, cutoff=radius, max_radial=N - 1, max_angular=max_angular)
    want = _lode_reference(numbers, positions, cell, [1, 8], 1, width, k_cutoff, N, max_angular,
                           radius)
    got = expansion_blocks(got, 2, N - 1, max_angular)
    for i in range(len(numbers)):
        np.testing.assert_allclose(got[i], want[i], rtol=0, atol=1e-12 * np.abs(want[i]).max())


@pytest.mark.parametrize("max_radial, k_cutoff", [(12, 7.0), (15, 6.5)])
def test_lode_is_exact_with_large_radial_bases(max_radial, k_cutoff):
    # k sigma_max about 11 and 9.4, on bases whose overlap is nearly singular:
    # W from the exact overlap and 1F1 at large negative arguments together.
    rng = np.random.default_rng(7)
    cell = np.diag([7.0, 7.0, 7.0])
    numbers = np.array([1, 8, 1])
    positions = rng.uniform(0.0, 7.0, size=(3, 3))
    N, width, radius, max_angular = max_radial + 1, 0.3, 6.0, 8
    got = spherical([(numbers, positions, cell)], [1, 8], kind=4, density_width=width,
                    k_cutoff=k_cutoff, cutoff=radius, max_radial=max_radial, max_angular=max_angular)
    want = _lode_reference(numbers, positions, cell, [1, 8], 1, width, k_cutoff, N, max_angular,
                           radius, exact_basis=True)
    got = expansion_blocks(got, 2, max_radial, max_angular)
    for i in range(len(numbers)):
        np.testing.assert_allclose(got[i], want[i], rtol=0, atol=1e-9 * np.abs(want[i]).max())


def test_lode_reads_the_cutoff_only_as_the_default_radius():
    # LODE reads the cutoff only as the default radial radius.
    cell = np.diag([4.0, 4.0, 0.5])
    s = [([1, 8], [[0.5, 0.5, 0.0], [2.0, 1.5, 0.3]], cell)]
    kw = dict(kind=4, max_radial=2, max_angular=2, k_cutoff=2.0)
    ref = spherical(s, [1, 8], radial_radius=3.0, **kw)
    assert np.abs(ref).max() > 0
    for cutoff in (0.5, 6.0, 40.0):
        np.testing.assert_array_equal(spherical(s, [1, 8], cutoff=cutoff, radial_radius=3.0, **kw), ref)
    np.testing.assert_array_equal(spherical(s, [1, 8], cutoff=3.0, **kw), ref)


def test_half_list_keeps_the_self_pairs_it_is_asked_for():
    s = ([1, 8], [[1, 1, 1], [2, 1, 1]], BOX)
    half, offsets = pair_list([s], 2.0, full_neighbor_list=False, self_pairs=True)
    assert sorted(tuple(r[:2]) for r in half) == [(0, 0), (0, 1), (1, 1)]
    np.testing.assert_array_equal(offsets, [0, 3])
    full, _ = pair_list([s], 2.0, self_pairs=True)
    # The half list is the full list without the entries whose neighbour index is smaller.
    np.testing.assert_array_equal(half, full[full[:, 1] >= full[:, 0]])


@pytest.mark.parametrize("kind", [0, 4])
def test_concurrent_calls_with_other_parameters_keep_their_own_caches(rng, kind):
    structures = [random_structure(rng, 8) for _ in range(4)]
    settings = [dict(cutoff=3.5, max_radial=3, max_angular=2, num_threads=2),
                dict(cutoff=4.0, max_radial=2, max_angular=3, num_threads=2)]
    want = [spherical(structures, [1, 8], kind=kind, **s) for s in settings]
    for _ in range(3):
        runs = [_run_in_thread(tv.compute_featomic_spherical, *make_batch(structures), [1, 8],
                               kind=kind, **s) for s in settings]
        for (thread, box), expected in zip(runs, want):
            thread.join()
            assert "error" not in box, box
            np.testing.assert_array_equal(box["result"], expected)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_cancel_made_before_the_call_is_cleared_by_the_reset(name):
    control = tv.ComputeControl()
    control.cancel()
    CALLS[name](batch_dict([WATER, EMPTY, WATER]), control=control, **(
        {} if name.startswith(("composition", "sorted", "neighbor")) else SMALL))
    assert (control.cancelled(), control.completed(), control.total()) == (False, 3, 3)
