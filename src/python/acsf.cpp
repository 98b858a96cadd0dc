// Python bindings of the ACSF family.

#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

void register_acsf_calculator(pybind11::module_&) {}
void register_acsf_options(pybind11::module_&) {}

}  // namespace korvane::python
