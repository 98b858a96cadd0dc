// Python bindings of the SOAPTurbo family.

#include <optional>

#include <pybind11/stl.h>

#include "calculators/atom_centred/soapturbo/soapturbo_calculator.hpp"
#include "calculators/atom_centred/soapturbo/soapturbo_options.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

namespace {

// Computes one row per atom for the batch; the array is made only when the stored options pass
// both validation and the overflow-checked count.
py::array soap_turbo_calculator_compute(const SoapTurboCalculator& self, const Int32Array& numbers,
                                        const Float64Array& positions, const Float64Array& cells,
                                        const Int32Array& pbc, const Int64Array& offsets,
                                        const ControlPtr& control) {
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // Options that validation refuses, or whose count does not fit,
            // leave the array unmade; the work reports them after the closed test.
            if (!soapturbo_options_valid(self.options())) return std::nullopt;
            // The checked variant returns nothing when the column count cannot be represented, so
            // an oversized count leads to no allocation instead of a wrapped size.
            const std::optional<std::int64_t> cols = try_soapturbo_feature_count(self.options());
            if (!cols) return std::nullopt;
            // The rows are the batch's atoms, and the columns are the count just proved to fit in
            // 64 bits.
            return ResultShape{batch.n_atoms, *cols};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            // result.cols is handed on with the data pointer, so the calculator writes rows of the
            // width that was allocated.
            self.compute(batch, token, result.data, result.cols);
        });
}

}  // namespace

// Only feature_count and species are readable from the built calculator. close and closed are
// methods, and control defaults to None.
void register_soapturbo_calculator(py::module_& m) {
    py::class_<SoapTurboCalculator>(m, "SoapTurboCalculator")
        .def(py::init<const SoapTurboOptions&>())
        .def_property_readonly("feature_count", &SoapTurboCalculator::feature_count)
        .def_property_readonly("species", &SoapTurboCalculator::species)
        .def("close", &SoapTurboCalculator::close)
        .def("closed", &SoapTurboCalculator::closed)
        .def("compute", &soap_turbo_calculator_compute, py::arg("numbers"), py::arg("positions"),
             py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("control") = py::none());
}

// central_species is a field separate from species, so the two may be set apart. Every field is
// read-write and is copied into the calculator when it is built.
void register_soapturbo_options(py::module_& m) {
    py::class_<SoapTurboOptions>(m, "SoapTurboOptions")
        .def(py::init<>())
        .def_readwrite("species", &SoapTurboOptions::species)
        .def_readwrite("alpha_max", &SoapTurboOptions::alpha_max)
        .def_readwrite("central_species", &SoapTurboOptions::central_species)
        .def_readwrite("atom_sigma_r", &SoapTurboOptions::atom_sigma_r)
        .def_readwrite("atom_sigma_r_scaling", &SoapTurboOptions::atom_sigma_r_scaling)
        .def_readwrite("atom_sigma_t", &SoapTurboOptions::atom_sigma_t)
        .def_readwrite("atom_sigma_t_scaling", &SoapTurboOptions::atom_sigma_t_scaling)
        .def_readwrite("amplitude_scaling", &SoapTurboOptions::amplitude_scaling)
        .def_readwrite("central_weight", &SoapTurboOptions::central_weight)
        .def_readwrite("l_max", &SoapTurboOptions::l_max)
        .def_readwrite("rcut_hard", &SoapTurboOptions::rcut_hard)
        .def_readwrite("rcut_soft", &SoapTurboOptions::rcut_soft)
        .def_readwrite("nf", &SoapTurboOptions::nf)
        .def_readwrite("radial_enhancement", &SoapTurboOptions::radial_enhancement)
        .def_readwrite("basis", &SoapTurboOptions::basis)
        .def_readwrite("compression", &SoapTurboOptions::compression)
        .def_readwrite("num_threads", &SoapTurboOptions::num_threads);
}

}  // namespace korvane::python
