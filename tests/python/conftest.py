import numpy as np
import pytest

import _tovarin


def make_batch(structures):
    """Flattens [(numbers, positions, cell), ...] into the five batch arrays."""
    numbers, positions, cells, offsets = [], [], [], [0]
    for z, r, cell in structures:
        numbers.extend(int(v) for v in z)
        positions.extend(np.asarray(r, dtype=float).reshape(-1, 3).tolist())
        cells.append(np.asarray(cell, dtype=float))
        offsets.append(len(numbers))
    return dict(
        numbers=np.array(numbers, dtype=np.int32),
        positions=np.array(positions, dtype=float).reshape(-1, 3),
        cells=np.array(cells, dtype=float).reshape(-1, 3, 3),
        pbc=np.ones((len(structures), 3), dtype=np.int32),
        offsets=np.array(offsets, dtype=np.int64),
    )


def random_structure(rng, n_atoms, species=(1, 8), cell=None):
    """A random triclinic cell with atoms inside it."""
    if cell is None:
        cell = np.diag(rng.uniform(4.0, 6.0, 3)) + rng.uniform(-0.6, 0.6, (3, 3))
    frac = rng.uniform(0.0, 1.0, (n_atoms, 3))
    return np.array(rng.choice(species, n_atoms), dtype=np.int32), frac @ cell, cell


def rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@pytest.fixture
def module():
    return _tovarin
