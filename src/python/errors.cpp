// Translation of the library's standard exceptions into Python exceptions with
// their messages decoded leniently: a reader message may quote bytes of a file
// that are not UTF-8, and those arrive escaped (\xff) instead of turning the
// error into a UnicodeDecodeError that loses the message.

#include <cstring>
#include <new>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "core/control.hpp"
#include "python/registration.hpp"

namespace korvane::python {

namespace py = pybind11;

namespace {

void set_error(PyObject* type, const char* message) {
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                          "backslashreplace");
    if (text == nullptr) return;  // the decoding error stays set
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace

void register_error_translation() {
    // Module-local, so tried first; CancelledError passes on to its own translator.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            std::rethrow_exception(p);
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const py::error_already_set&) {
            throw;
        } catch (const CancelledError&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::invalid_argument& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const std::domain_error& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const std::length_error& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const std::out_of_range& e) {
            set_error(PyExc_IndexError, e.what());
        } catch (const std::range_error& e) {
            set_error(PyExc_ValueError, e.what());
        } catch (const std::overflow_error& e) {
            set_error(PyExc_OverflowError, e.what());
        } catch (const std::exception& e) {
            set_error(PyExc_RuntimeError, e.what());
        }
    });
}

}  // namespace korvane::python
