// Python bindings of the ACSF family.

#include <optional>

#include "calculators/atom_centred/acsf/acsf_calculator.hpp"
#include "calculators/atom_centred/acsf/acsf_options.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

#include <pybind11/stl.h>

namespace korvane::python {

namespace {

// Gives compute_frame two callbacks. The first returns the output shape, one row per atom and one
// column per feature, or nothing when the option sizes are invalid. The second fills that output.
py::array acsf_calculator_compute(const AcsfCalculator& calculator, const Int32Array& numbers,
                                  const Float64Array& positions, const Float64Array& cells,
                                  const Int32Array& pbc, const Int64Array& offsets,
                                  const ControlPtr& control) {
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // Counts that disagree with their parameter lists (negative, not
            // fitting, or merely huge) leave the array unmade; the option
            // check in the work then reports them.
            if (!acsf_option_sizes_valid(calculator.options())) return std::nullopt;
            return ResultShape{batch.n_atoms, acsf_feature_count(calculator.options())};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            // The calculator writes into the view's buffer, result.cols values per row, and
            // receives the token as its control.
            calculator.compute(batch, token, result.data, result.cols);
        });
}

}  // namespace

void register_acsf_calculator(py::module_& m) {
    // compute takes the frame arrays as keyword arguments, and control defaults to None.
    py::class_<AcsfCalculator>(m, "AcsfCalculator")
        .def(py::init<const AcsfOptions&>())
        .def_property_readonly("feature_count", &AcsfCalculator::feature_count)
        .def_property_readonly("species", &AcsfCalculator::species)
        .def("close", &AcsfCalculator::close)
        .def("closed", &AcsfCalculator::closed)
        .def("compute", &acsf_calculator_compute, py::arg("numbers"), py::arg("positions"),
             py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("control") = py::none());
}

void register_acsf_options(py::module_& m) {
    // The n_g counts are fields of their own, not derived from the parameter lists; any
    // disagreement is found only when compute runs.
    py::class_<AcsfOptions>(m, "AcsfOptions")
        .def(py::init<>())
        .def_readwrite("species", &AcsfOptions::species)
        .def_readwrite("r_cut", &AcsfOptions::r_cut)
        .def_readwrite("g2_params", &AcsfOptions::g2_params)
        .def_readwrite("g3_params", &AcsfOptions::g3_params)
        .def_readwrite("g4_params", &AcsfOptions::g4_params)
        .def_readwrite("g5_params", &AcsfOptions::g5_params)
        .def_readwrite("n_g2", &AcsfOptions::n_g2)
        .def_readwrite("n_g3", &AcsfOptions::n_g3)
        .def_readwrite("n_g4", &AcsfOptions::n_g4)
        .def_readwrite("n_g5", &AcsfOptions::n_g5)
        .def_readwrite("num_threads", &AcsfOptions::num_threads);
}

}  // namespace korvane::python
