// compute_coulomb_matrix and compute_matrix: per-structure matrix descriptors.

#include <string>

#include "functions/matrices/coulomb_matrix.hpp"
#include "functions/matrices/matrix_descriptor.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

namespace {

// Gives one row per structure, with its width from n_atoms_max and permutation. exponent is used
// only by the kernel.
py::array compute_coulomb_matrix(const Int32Array& numbers, const Float64Array& positions,
                                 const Float64Array& cells, const Int32Array& pbc,
                                 const Int64Array& offsets, std::int64_t n_atoms_max,
                                 const std::string& permutation, double exponent,
                                 const ControlPtr& control) {
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // The width is computed with the lock held, after the batch copy but before the result
            // array is made and the work runs.
            return ResultShape{batch.n_structures, coulomb_matrix_width(n_atoms_max, permutation)};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            compute_coulomb_matrix_descriptor(batch, n_atoms_max, permutation, exponent,
                                              result.data, token);
        });
}

// Only n_atoms_max and permutation set the column count. kind, accuracy, w, r_cut, g_cut and a
// reach the kernel alone.
py::array compute_matrix(const Int32Array& numbers, const Float64Array& positions,
                         const Float64Array& cells, const Int32Array& pbc,
                         const Int64Array& offsets, std::int64_t n_atoms_max,
                         const std::string& permutation, double exponent, std::int32_t kind,
                         double accuracy, double w, double r_cut, double g_cut, double a,
                         const ControlPtr& control) {
    // Brace initialisation is positional. This list must follow the declared field order of
    // MatrixParameters, or adjacent doubles would be swapped silently.
    const MatrixParameters parameters{n_atoms_max, permutation, exponent, kind, accuracy,
                                      w,           r_cut,       g_cut,    a};
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            return ResultShape{batch.n_structures,
                               matrix_descriptor_width(n_atoms_max, permutation)};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            // The kernel receives the whole parameter set and writes one row per structure into
            // the uninitialised array.
            compute_matrix_descriptor(batch, parameters, result.data, token);
        });
}

}  // namespace

void register_matrix_functions(py::module_& m) {
    // n_atoms_max and permutation are required. exponent defaults to 2.4, and control to None,
    // which gets a fresh control.
    m.def("compute_coulomb_matrix", &compute_coulomb_matrix, py::arg("numbers"),
          py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
          py::arg("n_atoms_max"), py::arg("permutation"), py::arg("exponent") = 2.4,
          py::arg("control") = py::none());
    // Defaults match compute_coulomb_matrix for shared arguments, and r_cut, g_cut and a default
    // to 0.0.
    m.def("compute_matrix", &compute_matrix, py::arg("numbers"), py::arg("positions"),
          py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("n_atoms_max"),
          py::arg("permutation"), py::arg("exponent") = 2.4, py::arg("kind") = 0,
          py::arg("accuracy") = 1e-05, py::arg("w") = 1.0, py::arg("r_cut") = 0.0,
          py::arg("g_cut") = 0.0, py::arg("a") = 0.0, py::arg("control") = py::none());
}

}  // namespace korvane::python
