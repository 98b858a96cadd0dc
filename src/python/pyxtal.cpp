// Python binding of compute_pyxtal (SO(3) power spectrum and SO(4) bispectrum).

#include <optional>
#include <vector>

#include "functions/pyxtal/pyxtal_driver.hpp"
#include "functions/pyxtal/pyxtal_params.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

#include <pybind11/stl.h>

namespace korvane::python {

namespace {

// pybind11 binds the py::arg names in register_pyxtal to parameters by position. The name list
// there must therefore keep this exact order, with control between diagonal and rfac0.
py::array compute_pyxtal(const Int32Array& numbers, const Float64Array& positions,
                         const Float64Array& cells, const Int32Array& pbc,
                         const Int64Array& offsets, std::int32_t kind, std::int32_t n_max,
                         std::int32_t l_max, double cutoff, double alpha, bool weight_on,
                         bool normalize_u, double weight_scale, std::int32_t twojmax,
                         std::int32_t diagonal, const ControlPtr& control, double rfac0,
                         const std::vector<double>& neighbor_weights, double rmin0,
                         double rcutfac, const std::vector<double>& neighbor_radii) {
    // All parameters go into one PyXtalParams, which both callbacks capture by reference. The two
    // vectors are copied into it by assignment.
    PyXtalParams p;
    p.kind = kind;
    p.n_max = n_max;
    p.l_max = l_max;
    p.cutoff = cutoff;
    p.alpha = alpha;
    p.weight_on = weight_on;
    p.normalize_u = normalize_u;
    p.weight_scale = weight_scale;
    p.rfac0 = rfac0;
    p.rmin0 = rmin0;
    p.rcutfac = rcutfac;
    p.neighbor_weights = neighbor_weights;
    p.neighbor_radii = neighbor_radii;
    p.twojmax = twojmax;
    p.diagonal = diagonal;
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // Refused parameters leave the array unmade; the checks of the
            // work report them after the batch messages.
            PyXtalSizes sizes;
            // pyxtal_sizes receives the batch's atom count and fills sizes. A false return yields
            // nullopt, so no array is allocated for refused parameters.
            if (!pyxtal_sizes(p, batch.n_atoms, sizes)) return std::nullopt;
            return ResultShape{batch.n_atoms, sizes.feature_count};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            // Unlike MBTR and NEP, the token goes to the batch driver by reference, not by
            // address.
            compute_pyxtal_batch(batch, p, result.data, token);
        });
}

}  // namespace

void register_pyxtal(py::module_& m) {
    m.def("compute_pyxtal", &compute_pyxtal, py::arg("numbers"), py::arg("positions"),
          py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("kind") = 0,
          py::arg("n_max") = 3, py::arg("l_max") = 3, py::arg("cutoff") = 3.5,
          py::arg("alpha") = 2.0, py::arg("weight_on") = false, py::arg("normalize_u") = false,
          py::arg("weight_scale") = 1.0, py::arg("twojmax") = 3, py::arg("diagonal") = 3,
          py::arg("control") = py::none(), py::arg("rfac0") = 1.0,
          py::arg("neighbor_weights") = py::list(), py::arg("rmin0") = 0.0,
          py::arg("rcutfac") = 1.0, py::arg("neighbor_radii") = py::list());
}

}  // namespace korvane::python
