// Python bindings of the MTP family.

#include <pybind11/stl.h>

#include "calculators/potential_models/mtp/mtp_calculator.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

namespace {

// Serves as the Python constructor. Returning a unique_ptr hands ownership of the calculator built
// from the options to the pybind11 holder.
std::unique_ptr<MtpCalculator> mtp_calculator_init(const MtpOptions& options) {
    return std::make_unique<MtpCalculator>(options);
}

// Sizes and fills one output array for a whole batch through compute_frame. self is taken by
// non-const reference, so the work callback calls compute on a mutable MtpCalculator.
py::array mtp_calculator_compute(MtpCalculator& self, const Int32Array& numbers,
                                 const Float64Array& positions, const Float64Array& cells,
                                 const Int32Array& pbc, const Int64Array& offsets,
                                 const ControlPtr& control) {
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // One row per atom across the whole batch, with the calculator's feature_count as
            // columns. This callback never returns nullopt, so sizing itself refuses nothing.
            return ResultShape{batch.n_atoms, self.feature_count()};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            // result.cols goes along with the data pointer, so the calculator gets the row width
            // the array was made with rather than working it out again.
            self.compute(batch, token, result.data, result.cols);
        });
}

}  // namespace

// All model details are read-only properties taken from the built calculator. closed is bound as a
// method, not a property, so Python must call it. control defaults to None.
void register_mtp_calculator(py::module_& m) {
    py::class_<MtpCalculator>(m, "MtpCalculator")
        .def(py::init(&mtp_calculator_init))
        .def_property_readonly("feature_count", &MtpCalculator::feature_count)
        .def_property_readonly("species", &MtpCalculator::species)
        .def_property_readonly("official_model", &MtpCalculator::official_model)
        .def_property_readonly("official_mlip4", &MtpCalculator::official_mlip4)
        .def_property_readonly("official_format", &MtpCalculator::official_format)
        .def_property_readonly("official_alpha_moment_mapping",
                               &MtpCalculator::official_alpha_moment_mapping)
        .def_property_readonly("official_min_dist", &MtpCalculator::official_min_dist)
        .def_property_readonly("official_max_dist", &MtpCalculator::official_max_dist)
        .def_property_readonly("official_radial_basis_size",
                               &MtpCalculator::official_radial_basis_size)
        .def_property_readonly("official_radial_funcs_count",
                               &MtpCalculator::official_radial_funcs_count)
        .def_property_readonly("official_radial_basis_type",
                               &MtpCalculator::official_radial_basis_type)
        .def("close", &MtpCalculator::close)
        .def("closed", &MtpCalculator::closed)
        .def("compute", &mtp_calculator_compute, py::arg("numbers"), py::arg("positions"),
             py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("control") = py::none());
}

// MtpOptions starts default-built and is filled field by field from Python. The finished object is
// what mtp_calculator_init copies into a new MtpCalculator.
void register_mtp_options(py::module_& m) {
    py::class_<MtpOptions>(m, "MtpOptions")
        .def(py::init<>())
        .def_readwrite("species", &MtpOptions::species)
        .def_readwrite("potential_path", &MtpOptions::potential_path)
        .def_readwrite("min_dist", &MtpOptions::min_dist)
        .def_readwrite("max_dist", &MtpOptions::max_dist)
        .def_readwrite("radial_basis_size", &MtpOptions::radial_basis_size)
        .def_readwrite("radial_funcs_count", &MtpOptions::radial_funcs_count)
        .def_readwrite("max_rank", &MtpOptions::max_rank)
        .def_readwrite("num_threads", &MtpOptions::num_threads);
}

}  // namespace korvane::python
