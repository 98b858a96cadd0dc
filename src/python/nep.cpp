// Python bindings of the NEP family.

#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

void register_nep_calculator(pybind11::module_&) {}
void register_nep_options(pybind11::module_&) {}

}  // namespace korvane::python
