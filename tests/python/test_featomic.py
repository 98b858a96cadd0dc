import math
import threading
import time

import numpy as np
import pytest

import _tovarin as tv
from batches import batch_dict, make_batch, random_structure, rotation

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
    box = {}

    def run():
        try:
            box["result"] = fn(*args, **kwargs)
        except BaseException as e:  # noqa: BLE001 - reported to the test thread
            box["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    return thread, box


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
