#pragma once
// Registration routines of every family, called by the module body in the
// order Python sees them: module functions, then calculators, then options.

#include <pybind11/pybind11.h>

namespace korvane::python {

void register_control(pybind11::module_& m);
void register_neighbor_graph(pybind11::module_& m);

void register_soap_calculator(pybind11::module_& m);
void register_soapturbo_calculator(pybind11::module_& m);
void register_acsf_calculator(pybind11::module_& m);
void register_mtp_calculator(pybind11::module_& m);
void register_nep_calculator(pybind11::module_& m);

void register_soap_options(pybind11::module_& m);
void register_soapturbo_options(pybind11::module_& m);
void register_acsf_options(pybind11::module_& m);
void register_mtp_options(pybind11::module_& m);
void register_nep_options(pybind11::module_& m);

}  // namespace korvane::python
