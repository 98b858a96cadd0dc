// Python bindings of the SOAP family.

#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

void register_soap_calculator(pybind11::module_&) {}
void register_soap_options(pybind11::module_&) {}

}  // namespace korvane::python
