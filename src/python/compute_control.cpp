// The Python types of cancellation and progress: CancelledError and ComputeControl.

#include <memory>

#include "core/control.hpp"
#include "python/registration.hpp"

namespace korvane::python {

namespace py = pybind11;

void register_compute_control(py::module_& m) {
    // Base Exception, not RuntimeError; the translator goes to the front of the list.
    py::register_exception<CancelledError>(m, "CancelledError", PyExc_Exception);
    py::class_<ComputeControl, std::shared_ptr<ComputeControl>>(m, "ComputeControl")
        .def(py::init<>())
        .def("cancel", &ComputeControl::cancel)
        .def("cancelled", &ComputeControl::cancelled)
        .def("completed", &ComputeControl::completed)
        .def("total", &ComputeControl::total)
        .def("reset", [](ComputeControl& control, std::int64_t total) { control.reset(total); });
}

}  // namespace korvane::python
