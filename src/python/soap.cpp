// Python bindings of the SOAP family.

#include <pybind11/stl.h>

#include "calculators/atom_centred/soap/soap_calculator.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

namespace {

// The options decide the averaging mode and so the row count; inner_average
// and outer_average are accepted for compatibility and not read. A positive
// num_threads replaces the options' thread count for this call.
py::array soap_calculator_compute(const SoapCalculator& self, const Int32Array& numbers,
                                  const Float64Array& positions, const Float64Array& cells,
                                  const Int32Array& pbc, const Int64Array& offsets,
                                  const ControlPtr& control, std::int32_t num_threads,
                                  bool /*inner_average*/, bool /*outer_average*/) {
    // The per-call options are built once, before compute_frame, so sizing and filling both read
    // the same object. A num_threads of 0 (the Python default) is not positive and so keeps the
    // options' own thread count.
    const SoapOptions options = self.call_options(num_threads);
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // Validity is tested on the calculator's stored options, not on the per-call copy. A
            // refusal returns nullopt, and no array is made.
            if (!soap_options_valid(self.options())) return std::nullopt;
            // Rows and columns are both derived from the per-call options. That keeps the shape
            // consistent with the rows and cols the work callback passes on below.
            return ResultShape{SoapCalculator::result_rows(options, batch),
                               soap_feature_count(options)};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            // rows and cols are both passed, so the calculator writes into exactly the shape that
            // was allocated.
            self.compute(batch, options, token, result.data, result.rows, result.cols);
        });
}

}  // namespace

// inner_average and outer_average keep their Python defaults, true and false, only so that older
// calls still bind; the averaging that counts comes from the options given to the constructor.
void register_soap_calculator(py::module_& m) {
    py::class_<SoapCalculator>(m, "SoapCalculator")
        .def(py::init<const SoapOptions&>())
        .def_property_readonly("feature_count", &SoapCalculator::feature_count)
        .def_property_readonly("species", &SoapCalculator::species)
        .def("close", &SoapCalculator::close)
        .def("closed", &SoapCalculator::closed)
        .def("compute", &soap_calculator_compute, py::arg("numbers"), py::arg("positions"),
             py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("control") = py::none(),
             py::arg("num_threads") = 0, py::arg("inner_average") = true,
             py::arg("outer_average") = false);
}

// Every SoapOptions field is read-write from Python. The radial and weighting fields are stored as
// given, and the calculator constructor receives the finished object.
void register_soap_options(py::module_& m) {
    py::class_<SoapOptions>(m, "SoapOptions")
        .def(py::init<>())
        .def_readwrite("species", &SoapOptions::species)
        .def_readwrite("r_cut", &SoapOptions::r_cut)
        .def_readwrite("n_max", &SoapOptions::n_max)
        .def_readwrite("l_max", &SoapOptions::l_max)
        .def_readwrite("sigma", &SoapOptions::sigma)
        .def_readwrite("radial_basis", &SoapOptions::radial_basis)
        .def_readwrite("alphas", &SoapOptions::alphas)
        .def_readwrite("betas", &SoapOptions::betas)
        .def_readwrite("radial_grid", &SoapOptions::radial_grid)
        .def_readwrite("radial_weights", &SoapOptions::radial_weights)
        .def_readwrite("radial_values", &SoapOptions::radial_values)
        .def_readwrite("weighting_function", &SoapOptions::weighting_function)
        .def_readwrite("weighting_has_w0", &SoapOptions::weighting_has_w0)
        .def_readwrite("weighting_has_function", &SoapOptions::weighting_has_function)
        .def_readwrite("weighting_r0", &SoapOptions::weighting_r0)
        .def_readwrite("weighting_c", &SoapOptions::weighting_c)
        .def_readwrite("weighting_d", &SoapOptions::weighting_d)
        .def_readwrite("weighting_m", &SoapOptions::weighting_m)
        .def_readwrite("weighting_threshold", &SoapOptions::weighting_threshold)
        .def_readwrite("weighting_w0", &SoapOptions::weighting_w0)
        .def_readwrite("species_weights", &SoapOptions::species_weights)
        .def_readwrite("compression", &SoapOptions::compression)
        .def_readwrite("inner_average", &SoapOptions::inner_average)
        .def_readwrite("outer_average", &SoapOptions::outer_average)
        .def_readwrite("num_threads", &SoapOptions::num_threads);
}

}  // namespace korvane::python
