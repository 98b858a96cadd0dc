"""Small batch builders shared by the Python tests and benchmarks."""

import itertools
import math

import numpy as np


def batch_dict(structures):
    """Flattens [(numbers, positions, cell), ...] into the five batch arrays, by name."""
    numbers = [np.asarray(n, dtype=np.int32).reshape(-1) for n, _, _ in structures]
    positions = [np.asarray(p, dtype=np.float64).reshape(-1, 3) for _, p, _ in structures]
    offsets = np.zeros(len(structures) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(n) for n in numbers])
    return dict(
        numbers=np.concatenate(numbers) if numbers else np.zeros(0, np.int32),
        positions=np.concatenate(positions) if positions else np.zeros((0, 3)),
        cells=np.array([np.asarray(c, dtype=np.float64) for _, _, c in structures]).reshape(-1, 3, 3),
        pbc=np.ones((len(structures), 3), dtype=np.int32),
        offsets=offsets,
    )


def make_batch(structures):
    """The five batch arrays in argument order: numbers, positions, cells, pbc, offsets."""
    return tuple(batch_dict(structures).values())


def random_structure(rng, n_atoms, species=(1, 8), cell=None, *, edges=None, skew=0.6):
    """A random triclinic cell with atoms inside it. Without a cell: the diagonal
    `edges` (drawn from [4, 6] when not given) plus a uniform skew in [-skew, skew].
    The draws come in one order (edges, skew, fractions, species), so a seed
    always gives the same structure."""
    if cell is None:
        if edges is None:
            edges = rng.uniform(4.0, 6.0, 3)
        cell = np.diag(np.broadcast_to(np.asarray(edges, dtype=np.float64), 3)) + rng.uniform(
            -skew, skew, (3, 3))
    frac = rng.uniform(0.0, 1.0, (n_atoms, 3))
    return np.array(rng.choice(species, n_atoms), dtype=np.int32), frac @ cell, cell


def tiny_supercell(edge, copies=1):
    """Atoms 1 and 8 at the corner and the centre of each of copies**3 cubes of
    `edge` A. More copies keep the density, so each atom's neighbours and the
    neighbour search's images stay the same, and multiply the atoms."""
    corners = np.stack(np.meshgrid(*[np.arange(copies)] * 3, indexing="ij"), -1).reshape(-1, 3)
    positions = np.concatenate([corners, corners + 0.5]) * edge
    return np.repeat([1, 8], len(corners)), positions, np.eye(3) * edge * copies


def dense_structure(rng, n_atoms, species=(1, 8), density=0.045):
    """Random atoms in a cubic cell at `density` atoms per cubic angstrom (about
    that of rock salt)."""
    return random_structure(rng, n_atoms, species, np.eye(3) * (n_atoms / density) ** (1 / 3))


def rotation(rng):
    """A random proper rotation."""
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def periodic_neighbours(positions, cell, centre, cutoff, *, limit=None, reach=None,
                        skip_self=False, min_distance=None, atom_major=False):
    """Brute force: (j, shift, vector, squared distance) of every image of every
    atom with squared distance <= `limit` (default cutoff**2) from atom `centre`.
    `skip_self` leaves out the centre itself at zero shift, `min_distance` every
    image at that distance or closer. Shifts run in lexicographic order over
    [-reach, reach] per axis (by default just past the cutoff), atoms in batch
    order inside each shift, or the other way round with `atom_major`."""
    positions = np.asarray(positions, dtype=np.float64)
    cell = np.asarray(cell, dtype=np.float64)
    if limit is None:
        limit = cutoff * cutoff
    if reach is None:
        inv = np.linalg.inv(cell)
        reach = [int(math.ceil(cutoff * np.linalg.norm(inv[:, k]))) + 1 for k in range(3)]
    elif np.ndim(reach) == 0:
        reach = [int(reach)] * 3
    shifts = list(itertools.product(*[range(-n, n + 1) for n in reach]))
    pairs = ([(j, s) for j in range(len(positions)) for s in shifts] if atom_major else
             [(j, s) for s in shifts for j in range(len(positions))])
    out = []
    for j, shift in pairs:
        if skip_self and j == centre and shift == (0, 0, 0):
            continue
        v = positions[j] + np.asarray(shift, dtype=np.float64) @ cell - positions[centre]
        d2 = float((v * v).sum())
        if d2 <= limit and (min_distance is None or d2 > min_distance * min_distance):
            out.append((j, shift, v, d2))
    return out


def image_neighbours(positions, cell, rc):
    """Per atom: (j, zero_shift, vector) of every image within rc, the atom itself left out."""
    return [[(j, shift == (0, 0, 0), v)
             for j, shift, v, _ in periodic_neighbours(positions, cell, t, rc, min_distance=1e-12)]
            for t in range(len(positions))]


def symmetry_variants(structure, seed=1):
    """Copies of a structure that every per-atom descriptor must map to the same
    rows: (name, structure, indices into the original rows)."""
    same = np.arange(len(structure[0]))
    names = ("rotation", "reflection", "translation", "permutation")
    variants = [(name, copy, order)
                for name, (copy, order) in zip(names, moved_copies(structure, seed))]
    return variants + [("supercell", supercell(structure), np.concatenate([same, same])),
                       ("change of cell", recell(structure), same)]


def supercell(structure, axis=0):
    """The structure doubled along one cell vector."""
    numbers, positions, cell = structure
    cell = np.asarray(cell, dtype=np.float64)
    doubled = cell.copy()
    doubled[axis] *= 2
    return (np.concatenate([numbers, numbers]),
            np.concatenate([positions, np.asarray(positions) + cell[axis]]), doubled)


def recell(structure, change=((1, 1, 0), (0, 1, 0), (-1, 0, 1))):
    """The same crystal in another cell (a unimodular change), atoms wrapped into it."""
    numbers, positions, cell = structure
    new_cell = np.asarray(change, dtype=np.float64) @ np.asarray(cell, dtype=np.float64)
    frac = np.mod(np.asarray(positions) @ np.linalg.inv(new_cell), 1.0)
    return numbers, frac @ new_cell, new_cell


def moved_copies(structure, seed=1):
    """(copy, order) pairs whose rows equal the original rows taken in `order`:
    rotated, reflected, translated, and with its atoms permuted."""
    numbers, positions, cell = structure
    positions, cell = np.asarray(positions, dtype=np.float64), np.asarray(cell, dtype=np.float64)
    rng = np.random.default_rng(seed)
    q = rotation(rng)
    identity = np.arange(len(numbers))
    perm = rng.permutation(len(numbers))
    return [((numbers, positions @ q.T, cell @ q.T), identity),
            ((numbers, -positions, -cell), identity),
            ((numbers, positions + [3.3, -12.0, 0.7], cell), identity),
            ((np.asarray(numbers)[perm], positions[perm], cell), perm)]
