// Python binding of compute_mbtr.

#include <optional>
#include <vector>

#include "functions/mbtr/mbtr_descriptor.hpp"
#include "functions/mbtr/mbtr_options.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

#include <pybind11/stl.h>

namespace korvane::python {

namespace {

// compute_mbtr copies every keyword argument into one MbtrOptions and passes compute_frame two
// callbacks: one sizes the output and one fills it. Both lambdas capture options by reference,
// which holds because options is a local that outlives the compute_frame call.
py::array compute_mbtr(const Int32Array& numbers, const Float64Array& positions,
                       const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                       const std::vector<std::int32_t>& species, std::int32_t geometry,
                       std::int32_t weighting, std::int32_t normalization, double grid_min,
                       double grid_max, double grid_sigma, std::int32_t grid_n,
                       bool normalize_gaussians, double scale, double threshold, double r_cut,
                       double sharpness, bool local, const ControlPtr& control) {
    MbtrOptions options;
    options.species = species;
    options.geometry = geometry;
    options.weighting = weighting;
    options.normalization = normalization;
    options.grid_min = grid_min;
    options.grid_max = grid_max;
    options.grid_sigma = grid_sigma;
    options.grid_n = grid_n;
    options.normalize_gaussians = normalize_gaussians;
    options.scale = scale;
    options.threshold = threshold;
    options.r_cut = r_cut;
    options.sharpness = sharpness;
    options.local = local;
    // With local set there is one row per atom, otherwise one per structure. For example,
    // structures of 3 and 5 atoms give 8 rows when local is true and 2 when false. The columns
    // come from the same options the work reads later.
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // A negative column count (negative grid_n) goes to NumPy, which
            // refuses it; a count past 64 bits throws here, before any array.
            return ResultShape{options.local ? batch.n_atoms : batch.n_structures,
                               mbtr_feature_count(options)};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            // The descriptor is written straight into result.data and is given the address of the
            // call's ComputeControl.
            compute_mbtr_descriptor(batch, options, result.data, &token);
        });
}

}  // namespace

void register_mbtr(py::module_& m) {
    // Only the five structure arrays and species have no default, so a Python caller must name
    // species but may leave out every grid, weighting and cutoff setting and the control.
    m.def("compute_mbtr", &compute_mbtr, py::arg("numbers"), py::arg("positions"),
          py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("species"),
          py::arg("geometry") = 1, py::arg("weighting") = 1, py::arg("normalization") = 0,
          py::arg("grid_min") = 0.0, py::arg("grid_max") = 6.0, py::arg("grid_sigma") = 0.1,
          py::arg("grid_n") = 50, py::arg("normalize_gaussians") = true, py::arg("scale") = 0.5,
          py::arg("threshold") = 0.001, py::arg("r_cut") = 6.0, py::arg("sharpness") = 2.0,
          py::arg("local") = false, py::arg("control") = py::none());
}

}  // namespace korvane::python
