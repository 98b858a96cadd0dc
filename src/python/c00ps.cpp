// Python bindings of the C00PS-MLFF family.

#include <optional>

#include "calculators/atom_centred/c00ps/c00ps_calculator.hpp"
#include "calculators/atom_centred/c00ps/c00ps_options.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

#include <pybind11/stl.h>

namespace korvane::python {

namespace {

// Returns one row per atom with feature_count() columns. The lambdas capture the calculator by
// reference, so compute runs on the bound Python object while the interpreter lock is released.
py::array c00ps_mlff_calculator_compute(const C00PSMlffCalculator& calculator,
                                        const Int32Array& numbers, const Float64Array& positions,
                                        const Float64Array& cells, const Int32Array& pbc,
                                        const Int64Array& offsets, const ControlPtr& control) {
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // The shape is always known before the work, so the frame's "internal result shape
            // mismatch" branch cannot fire here.
            return ResultShape{batch.n_atoms, calculator.feature_count()};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            // result.cols is passed as the row width. The array arrives uninitialised, so every
            // entry must be written by the calculator's compute.
            calculator.compute(batch, token, result.data, result.cols);
        });
}

}  // namespace

// feature_count, species and radial_counts are read-only properties, while close and closed are
// methods. compute's control defaults to None, which becomes an empty pointer, so resolve_control
// gives that call a fresh control.
void register_c00ps_calculator(py::module_& m) {
    py::class_<C00PSMlffCalculator>(m, "C00PSMlffCalculator")
        .def(py::init<const C00PSMlffOptions&>())
        .def_property_readonly("feature_count", &C00PSMlffCalculator::feature_count)
        .def_property_readonly("species", &C00PSMlffCalculator::species)
        .def_property_readonly("radial_counts", &C00PSMlffCalculator::radial_counts)
        .def("close", &C00PSMlffCalculator::close)
        .def("closed", &C00PSMlffCalculator::closed)
        .def("compute", &c00ps_mlff_calculator_compute, py::arg("numbers"), py::arg("positions"),
             py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("control") = py::none());
}

void register_c00ps_options(py::module_& m) {
    // Fields are read and written directly, and nothing is validated here. Values reach the
    // calculator only through its constructor. Through pybind11/stl.h, a container field converts
    // by copy, so changing it takes an assignment, not an in-place edit of the returned list.
    py::class_<C00PSMlffOptions>(m, "C00PSMlffOptions")
        .def(py::init<>())
        .def_readwrite("species", &C00PSMlffOptions::species)
        .def_readwrite("r_cut", &C00PSMlffOptions::r_cut)
        .def_readwrite("n_radial", &C00PSMlffOptions::n_radial)
        .def_readwrite("l_max", &C00PSMlffOptions::l_max)
        .def_readwrite("cutoff_function", &C00PSMlffOptions::cutoff_function)
        .def_readwrite("include_radial", &C00PSMlffOptions::include_radial)
        .def_readwrite("include_angular", &C00PSMlffOptions::include_angular)
        .def_readwrite("normalize_radial", &C00PSMlffOptions::normalize_radial)
        .def_readwrite("normalize_angular", &C00PSMlffOptions::normalize_angular)
        .def_readwrite("super_vector", &C00PSMlffOptions::super_vector)
        .def_readwrite("radial_weight", &C00PSMlffOptions::radial_weight)
        .def_readwrite("angular_weight", &C00PSMlffOptions::angular_weight)
        .def_readwrite("exclude_self_interaction", &C00PSMlffOptions::exclude_self_interaction)
        .def_readwrite("num_threads", &C00PSMlffOptions::num_threads);
}

}  // namespace korvane::python
