#pragma once
// Registration routines of every family, called by the module body in the
// order Python sees them: module functions, then calculators, then options.

#include <pybind11/pybind11.h>

namespace korvane::python {

void register_error_translation();
void register_compute_control(pybind11::module_& m);
void register_neighbor_graph(pybind11::module_& m);
void register_matrix_functions(pybind11::module_& m);  // Coulomb, then the general matrix
void register_mbtr(pybind11::module_& m);
void register_ead(pybind11::module_& m);
void register_pyxtal(pybind11::module_& m);
// The five Featomic functions, in their order of registration.
void register_featomic_functions(pybind11::module_& m);

void register_soap_calculator(pybind11::module_& m);
void register_soapturbo_calculator(pybind11::module_& m);
void register_acsf_calculator(pybind11::module_& m);
void register_c00ps_calculator(pybind11::module_& m);
void register_mtp_calculator(pybind11::module_& m);
void register_nep_calculator(pybind11::module_& m);

void register_soap_options(pybind11::module_& m);
void register_c00ps_options(pybind11::module_& m);
void register_soapturbo_options(pybind11::module_& m);
void register_acsf_options(pybind11::module_& m);
void register_mtp_options(pybind11::module_& m);
void register_nep_options(pybind11::module_& m);

}  // namespace korvane::python
