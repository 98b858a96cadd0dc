// Python binding of compute_ead.

#include <optional>
#include <vector>

#include "functions/ead/ead_descriptor.hpp"
#include "functions/ead/ead_options.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

#include <pybind11/stl.h>

namespace korvane::python {

namespace {

py::array compute_ead(const Int32Array& numbers, const Float64Array& positions,
                      const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                      std::int32_t max_degree, double cutoff, const std::vector<double>& eta,
                      const std::vector<double>& rs, const ControlPtr& control) {
    EadOptions options;
    options.max_degree = max_degree;
    options.cutoff = cutoff;
    options.eta = eta;
    options.rs = rs;
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // Every size is checked here, before any array: a negative column
            // count (max_degree below -1) goes to NumPy, which refuses it.
            return ResultShape{batch.n_atoms, ead_sizes(options).columns};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            compute_ead_descriptor(batch, options, result.data, &token);
        });
}

}  // namespace

void register_ead(py::module_& m) {
    // eta and rs are required although they follow defaulted parameters.
    m.def("compute_ead", &compute_ead, py::arg("numbers"), py::arg("positions"), py::arg("cells"),
          py::arg("pbc"), py::arg("offsets"), py::arg("max_degree") = 3, py::arg("cutoff") = 6.0,
          py::arg("eta"), py::arg("rs"), py::arg("control") = py::none());
}

}  // namespace korvane::python
