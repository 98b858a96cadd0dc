// Python bindings of the NEP family.

#include <pybind11/stl.h>

#include "calculators/potential_models/nep/nep_calculator.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

namespace {

// self is const here, so only const members of NepCalculator can be reached from this binding.
py::array nep_calculator_compute(const NepCalculator& self, const Int32Array& numbers,
                                 const Float64Array& positions, const Float64Array& cells,
                                 const Int32Array& pbc, const Int64Array& offsets,
                                 const ControlPtr& control) {
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) {
            // One row per atom times feature_count. This sizing never yields nullopt, so the array
            // is always made once compute_frame reaches this step.
            return std::optional<ResultShape>(ResultShape{batch.n_atoms, self.feature_count()});
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            // Unlike the MTP binding, no column count is passed; the token goes by address.
            self.compute(batch, result.data, &token);
        });
}

}  // namespace

// The cutoffs, basis sizes and l_max are read-only views of the built calculator, not settable
// options. compute takes control as an optional keyword defaulting to None.
void register_nep_calculator(py::module_& m) {
    py::class_<NepCalculator>(m, "NepCalculator")
        .def(py::init<const NepOptions&>())
        .def_property_readonly("feature_count", &NepCalculator::feature_count)
        .def_property_readonly("species", &NepCalculator::species)
        .def_property_readonly("model_path", &NepCalculator::model_path)
        .def_property_readonly("radial_cutoff", &NepCalculator::radial_cutoff)
        .def_property_readonly("angular_cutoff", &NepCalculator::angular_cutoff)
        .def_property_readonly("n_max_radial", &NepCalculator::n_max_radial)
        .def_property_readonly("n_max_angular", &NepCalculator::n_max_angular)
        .def_property_readonly("l_max", &NepCalculator::l_max)
        .def("close", &NepCalculator::close)
        .def("closed", &NepCalculator::closed)
        .def("compute", &nep_calculator_compute, py::arg("numbers"), py::arg("positions"),
             py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
             py::arg("control") = py::none());
}

// NepOptions carries only the model path and thread count. Everything else listed on NepCalculator
// is available only after construction.
void register_nep_options(py::module_& m) {
    py::class_<NepOptions>(m, "NepOptions")
        .def(py::init<>())
        .def_readwrite("model_path", &NepOptions::model_path)
        .def_readwrite("num_threads", &NepOptions::num_threads);
}

}  // namespace korvane::python
