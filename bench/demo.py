"""Short demonstration: descriptors of a small crystal."""

import numpy as np

import _tovarin


def rocksalt(a=5.64):
    """Conventional NaCl cell: 4 Na and 4 Cl."""
    fcc = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    frac = np.vstack([fcc, fcc + [0.5, 0, 0]]) % 1.0
    numbers = np.array([11] * 4 + [17] * 4, dtype=np.int32)
    return numbers, frac * a, np.eye(3) * a


def main():
    numbers, positions, cell = rocksalt()
    offsets, neighbors, shifts, vectors, d2 = _tovarin.build_neighbor_graph(
        numbers, positions, cell, np.ones(3, dtype=np.int32), 3.0)
    print("NaCl conventional cell, 8 atoms, cutoff 3.0 A")
    print("pairs per atom (self included):", np.diff(offsets).tolist())
    print("nearest-neighbour distance: %.4f A" % np.sqrt(d2[d2 > 0].min()))


if __name__ == "__main__":
    main()
