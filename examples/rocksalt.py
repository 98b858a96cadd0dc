"""A first look: the neighbour graph and SOAP rows of a rock-salt crystal.

    python examples/rocksalt.py
"""

import numpy as np

import _tovarin


def rocksalt(a=5.64):
    """Conventional NaCl cell: 4 Na and 4 Cl."""
    fcc = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    frac = np.vstack([fcc, fcc + [0.5, 0, 0]]) % 1.0
    numbers = np.array([11] * 4 + [17] * 4, dtype=np.int32)
    return numbers, frac * a, np.eye(3) * a


def soap_of(numbers, positions, cell):
    """Per-atom SOAP: GTO basis, n_max 4, l_max 3, both species."""
    o = _tovarin.SoapOptions()
    o.species, o.species_weights = [11, 17], [1.0, 1.0]
    o.n_max, o.l_max, o.r_cut, o.sigma = 4, 3, 4.0, 0.5
    radii = [o.r_cut * (k + 1) / o.n_max for k in range(o.n_max)]
    o.alphas = [1.0 / (2.0 * r * r) for _ in range(o.l_max + 1) for r in radii]
    o.betas = [float(i == j) for _ in range(o.l_max + 1) for i in range(o.n_max) for j in range(o.n_max)]
    o.inner_average = False  # one row per atom
    calc = _tovarin.SoapCalculator(o)
    rows = calc.compute(numbers, positions, cell[None], np.ones((1, 3), dtype=np.int32),
                        np.array([0, len(numbers)], dtype=np.int64))
    return calc, rows


def main():
    numbers, positions, cell = rocksalt()
    offsets, neighbors, shifts, vectors, d2 = _tovarin.build_neighbor_graph(
        numbers, positions, cell, np.ones(3, dtype=np.int32), 3.0)
    pairs = np.diff(offsets)
    nearest = np.sqrt(d2[d2 > 0].min())
    print("NaCl conventional cell, 8 atoms, cutoff 3.0 A")
    print("pairs per atom (self included):", pairs.tolist())
    print("nearest-neighbour distance: %.4f A" % nearest)
    # Each atom: itself and its six nearest neighbours at half the lattice constant.
    assert pairs.tolist() == [7] * 8 and np.isclose(nearest, 5.64 / 2)
    calc, rows = soap_of(numbers, positions, cell)
    na_equal, cl_equal = np.allclose(rows[:4], rows[0]), np.allclose(rows[4:], rows[4])
    print("SOAP: %d atoms x %d features; equivalent Na rows equal: %s, Cl rows equal: %s" % (
        rows.shape[0], calc.feature_count, na_equal, cl_equal))
    print("first Na row, first 6 features:", np.array2string(rows[0, :6], precision=5))
    # Symmetry-equivalent atoms have equal rows; Na and Cl do not.
    assert rows.shape == (8, calc.feature_count) and na_equal and cl_equal
    assert not np.allclose(rows[0], rows[4])


if __name__ == "__main__":
    main()
