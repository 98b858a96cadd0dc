// The module _tovarin: multi-phase initialisation (pybind11 checks the
// interpreter version and keeps the per-interpreter module cache), then the
// module body in its fixed order of registration.

#include <pybind11/pybind11.h>

#include "python/registration.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tovarin, m, py::multiple_interpreters::not_supported()) {
    using namespace korvane::python;
    register_error_translation();
    m.doc() = "Korvane periodic SOAP and ACSF CPU descriptors";
    register_compute_control(m);  // CancelledError, then ComputeControl
    register_neighbor_graph(m);
    register_matrix_functions(m);  // compute_coulomb_matrix, compute_matrix
    register_mbtr(m);
    register_ead(m);
    register_pyxtal(m);
    register_featomic_functions(m);
    register_soap_calculator(m);
    register_soapturbo_calculator(m);
    register_acsf_calculator(m);
    register_c00ps_calculator(m);
    register_mtp_calculator(m);
    register_nep_calculator(m);
    register_soap_options(m);
    register_c00ps_options(m);
    register_soapturbo_options(m);
    register_acsf_options(m);
    register_mtp_options(m);
    register_nep_options(m);
}
