import threading

import numpy as np
import pytest

import _tovarin
from batches import periodic_neighbours

CUBE = np.eye(3) * 3.0
PBC = np.ones(3, dtype=np.int32)


def graph(numbers, positions, cell=CUBE, pbc=PBC, cutoff=3.5):
    return _tovarin.build_neighbor_graph(numbers, positions, cell, pbc, cutoff)


def test_single_atom_closed_form():
    offsets, neighbors, shifts, vectors, d2 = graph(np.array([1]), np.zeros((1, 3)))
    expected = [(0, 0, -1), (0, -1, 0), (-1, 0, 0), (0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
    assert offsets.tolist() == [0, 7]
    assert neighbors.tolist() == [0] * 7
    assert [tuple(s) for s in shifts.tolist()] == expected
    np.testing.assert_array_equal(vectors, 3.0 * np.array(expected))
    assert d2.tolist() == [9, 9, 9, 0, 9, 9, 9]
    assert (offsets.dtype, neighbors.dtype, shifts.dtype, vectors.dtype, d2.dtype) == (
        np.int64, np.int32, np.int32, np.float64, np.float64)
    for a in (offsets, neighbors, shifts, vectors, d2):
        assert a.flags.c_contiguous


def test_numbers_and_flags_play_no_part():
    base = graph(np.array([1]), np.zeros((1, 3)))
    other = graph(np.array([-4]), np.zeros((1, 3)), pbc=np.zeros(3, dtype=np.int32))
    for a, b in zip(base, other):
        np.testing.assert_array_equal(a, b)


def test_no_atoms():
    out = graph(np.zeros(0, dtype=np.int32), np.zeros((0, 3)))
    assert out[0].tolist() == [0]
    assert [a.shape for a in out[1:]] == [(0,), (0, 3), (0, 3), (0,)]
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        graph(np.zeros(0, dtype=np.int32), np.zeros((0, 3)), cell=np.zeros((3, 3)))


@pytest.mark.parametrize("kwargs, message", [
    (dict(cell=np.eye(3).ravel()), "invalid single-structure neighbor graph shapes"),
    (dict(pbc=np.ones((1, 3), dtype=np.int32)), "invalid single-structure neighbor graph shapes"),
    (dict(positions=np.zeros((1, 2))), "invalid single-structure neighbor positions"),
    (dict(numbers=np.array([1, 1])), "invalid single-structure neighbor positions"),
    (dict(cutoff=0.0), "neighbor cutoff must be finite and positive"),
    (dict(cutoff=float("nan")), "neighbor cutoff must be finite and positive"),
    (dict(cell=np.diag([1e-5, 1e-5, 1e-5])), "cell matrix is singular"),
    (dict(cell=np.diag([1e-3, 1e-3, 1e3]), cutoff=1e3), "neighbor search needs too many periodic images"),
])
def test_refusals(kwargs, message):
    args = dict(numbers=np.array([1]), positions=np.zeros((1, 3)), cell=CUBE, pbc=PBC, cutoff=3.5)
    args.update(kwargs)
    with pytest.raises(ValueError) as err:
        _tovarin.build_neighbor_graph(**args)
    assert str(err.value) == message


def test_zero_dimensional_numbers_fail_the_axis_check():
    with pytest.raises(IndexError, match="^invalid axis"):
        graph(np.array(1), np.zeros((1, 3)))


def test_argument_conversion():
    # Floats given for int32 are truncated; strided positions are copied.
    a = graph(np.array([1.7, 8.2]), np.array([[0.1, 0.2, 0.3], [1.0, 1.1, 1.2]]))
    strided = np.zeros((2, 6))
    strided[:, ::2] = [[0.1, 0.2, 0.3], [1.0, 1.1, 1.2]]
    b = graph(np.array([1, 8]), strided[:, ::2])
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    ro = np.array([[0.1, 0.2, 0.3], [1.0, 1.1, 1.2]])
    ro.setflags(write=False)
    graph(np.array([1, 8]), ro)
    with pytest.raises(TypeError):
        graph(np.array([1]), np.zeros((1, 3)), cutoff="3")


def brute_force_pairs(positions, cell, cutoff, reach=4):
    return {(i, j, *shift) for i in range(len(positions))
            for j, shift, _, _ in periodic_neighbours(positions, cell, i, cutoff, reach=reach,
                                                      limit=cutoff**2 * (1 - 1e-12))}


def pair_set(out):
    offsets, neighbors, shifts = out[:3]
    return {(i, int(neighbors[k]), *shifts[k].tolist())
            for i in range(len(offsets) - 1) for k in range(offsets[i], offsets[i + 1])}


def test_matches_brute_force_and_vectors(rng):
    cell = np.array([[4.2, 0.0, 0.0], [1.1, 3.9, 0.0], [-0.7, 0.5, 4.6]])
    positions = rng.uniform(0, 1, (7, 3)) @ cell
    out = graph(np.ones(7, dtype=np.int32), positions, cell=cell, cutoff=5.0)
    assert pair_set(out) == brute_force_pairs(positions, cell, 5.0)
    offsets, neighbors, shifts, vectors, d2 = out
    centres = np.repeat(np.arange(7), np.diff(offsets))
    np.testing.assert_allclose(vectors, positions[neighbors] + shifts @ cell - positions[centres], atol=1e-12)
    np.testing.assert_array_equal(d2, (vectors[:, 0] ** 2 + vectors[:, 1] ** 2) + vectors[:, 2] ** 2)


def test_atoms_outside_the_cell_keep_their_neighbours(rng):
    cell = np.array([[3.0, 0.0, 0.0], [0.4, 3.2, 0.0], [0.0, 0.3, 3.5]])
    frac = rng.uniform(-1.5, 2.5, (5, 3))
    positions = frac @ cell
    out = graph(np.ones(5, dtype=np.int32), positions, cell=cell, cutoff=3.7)
    assert pair_set(out) == brute_force_pairs(positions, cell, 3.7, reach=6)


def test_translation_and_permutation(rng):
    cell = np.diag([4.0, 4.5, 5.0])
    positions = rng.uniform(0, 1, (6, 3)) @ cell
    base = pair_set(graph(np.ones(6, dtype=np.int32), positions, cell=cell, cutoff=4.0))
    perm = rng.permutation(6)
    moved = graph(np.ones(6, dtype=np.int32), positions[perm], cell=cell, cutoff=4.0)
    inverse = np.argsort(perm)
    assert {(int(perm[i]), int(perm[j]), *s) for i, j, *s in pair_set(moved)} == base
    assert inverse.size == 6


def test_runs_without_holding_the_interpreter_lock():
    # A second Python thread makes progress while a large search runs.
    positions = np.random.default_rng(1).uniform(0, 30.0, (20000, 3))
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        for _ in range(3):
            graph(np.ones(20000, dtype=np.int32), positions, cell=np.eye(3) * 30.0, cutoff=3.0)
    finally:
        done.set()
        t.join()
    assert len(ticks) > 3
