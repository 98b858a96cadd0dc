// Python bindings of the MTP family.

#include "python/frame.hpp"
#include "python/registration.hpp"

namespace korvane::python {

void register_mtp_calculator(pybind11::module_&) {}
void register_mtp_options(pybind11::module_&) {}

}  // namespace korvane::python
