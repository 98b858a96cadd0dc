"""Structures shared by the benchmarks: jittered rock-salt supercells and their batches."""

import numpy as np


def rocksalt_supercell(k=2, a=5.64, jitter=0.1, seed=0):
    """A k x k x k supercell of NaCl (8 k^3 atoms) with Gaussian jitter on the positions."""
    fcc = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    frac = np.vstack([fcc, fcc + [0.5, 0, 0]]) % 1.0
    cells = np.array([[i, j, l] for i in range(k) for j in range(k) for l in range(k)], float)
    frac = ((frac[None] + cells[:, None]).reshape(-1, 3)) / k
    numbers = np.tile(np.array([11] * 4 + [17] * 4, dtype=np.int32), len(cells))
    rng = np.random.default_rng(seed)
    cell = np.eye(3) * a * k
    positions = (frac @ cell + jitter * rng.standard_normal((len(numbers), 3)))
    return numbers, positions, cell


def batch(count):
    """The five batch arrays of `count` 64-atom cells, seeds 0 .. count - 1."""
    structures = [rocksalt_supercell(seed=s) for s in range(count)]
    numbers = np.concatenate([s[0] for s in structures])
    positions = np.concatenate([s[1] for s in structures])
    cells = np.array([s[2] for s in structures])
    pbc = np.ones((count, 3), dtype=np.int32)
    offsets = np.arange(count + 1, dtype=np.int64) * len(structures[0][0])
    return numbers, positions, cells, pbc, offsets
