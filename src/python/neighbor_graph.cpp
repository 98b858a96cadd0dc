// build_neighbor_graph: the periodic neighbour list of one structure.

#include <algorithm>
#include <array>

#include "core/neighbors.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

namespace {

// Returns five NumPy arrays for one structure: row offsets with n + 1 entries, then neighbour
// indices, shifts, vectors and squared distances, each with one row per stored neighbour.
py::tuple build_neighbor_graph(const Int32Array& numbers, const Float64Array& positions,
                               const Float64Array& cell, const Int32Array& pbc, double cutoff) {
    // Shapes are checked before anything is copied. A 3×3 cell and a three-entry pbc are required,
    // and any mismatch throws invalid_argument.
    if (!(cell.ndim() == 2 && cell.shape(0) == 3 && cell.shape(1) == 3 && pbc.ndim() == 1 &&
          pbc.shape(0) == 3))
        throw std::invalid_argument("invalid single-structure neighbor graph shapes");
    if (!(positions.ndim() == 2 && positions.shape(1) == 3))
        throw std::invalid_argument("invalid single-structure neighbor positions");
    // The length of numbers fixes the atom count, and positions must have exactly that many rows.
    const py::ssize_t n = numbers.shape(0);  // pybind11's axis check for a 0-d array
    if (n != positions.shape(0))
        throw std::invalid_argument("invalid single-structure neighbor positions");

    // Copies the call owns: the caller's arrays may change once the lock is released.
    const std::vector<std::int32_t> own_numbers = copy_elements(numbers);
    const std::vector<double> own_positions = copy_elements(positions);
    const std::vector<double> own_cell = copy_elements(cell);
    const std::vector<std::int32_t> own_pbc = copy_elements(pbc);
    // The offsets pair {0, n} marks the whole atom range as structure 0, which matches
    // n_structures = 1 below.
    const std::array<std::int64_t, 2> offsets{0, static_cast<std::int64_t>(n)};
    StructureBatch view;
    view.numbers = own_numbers.data();
    view.positions = own_positions.data();
    view.cells = own_cell.data();
    view.pbc = own_pbc.data();
    view.offsets = offsets.data();
    view.n_structures = 1;
    view.n_atoms = static_cast<std::int64_t>(n);

    // build_neighbor_list runs without the GIL and reads only the owned vectors through view, so
    // no Python object is touched while the lock is released.
    NeighborList list =
        without_gil([&] { return build_neighbor_list(view, cutoff, nullptr, 0, false, true); });

    // m, the total number of stored neighbours, sizes all four per-pair arrays. row_offsets alone
    // is sized by the atom count, as n + 1.
    const auto m = static_cast<py::ssize_t>(list.neighbors.size());
    return py::make_tuple(copy_to_array(list.row_offsets, {n + 1}),
                          copy_to_array(list.neighbors, {m}),
                          copy_to_array(list.shifts, {m, 3}),
                          copy_to_array(list.vectors, {m, 3}),
                          copy_to_array(list.squared_distances, {m}));
}

}  // namespace

void register_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &build_neighbor_graph, py::arg("numbers"), py::arg("positions"),
          py::arg("cell"), py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace korvane::python
