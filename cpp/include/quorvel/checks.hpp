// Exact-type argument checks: `type(x) is int`, so a bool or a NumPy integer is not an int; and the
// looser integer check of counts.
#pragma once

#include "py.hpp"

#include <string>

#include "errors.hpp"

namespace quorvel {
namespace py = pybind11;

inline bool is_exactly(py::handle value, PyTypeObject* type) { return Py_TYPE(value.ptr()) == type; }

// Refuses a value whose type is not exactly `type` with a TypeError naming the argument.
inline void require_exact(py::handle value, PyTypeObject* type, const char* argument, bool none_allowed = false) {
    if (is_exactly(value, type) || (none_allowed && value.is_none())) return;
    type_error(cat("Argument '", argument, "' must be of type ", type->tp_name, ", got ",
                   Py_TYPE(value.ptr())->tp_name, "."));
}

// An integer of any type but bool (a NumPy integer passes), as a Python int; anything else is refused
// with a TypeError naming the argument. For counts and seeds, which callers often compute with NumPy.
inline py::int_ require_integer(py::handle value, const char* argument) {
    py::object integral = import("numbers").attr("Integral");
    int is_integral = PyBool_Check(value.ptr()) ? 0 : PyObject_IsInstance(value.ptr(), integral.ptr());
    if (is_integral < 0) throw py::error_already_set();
    if (is_integral == 0)
        type_error(cat("Argument '", argument, "' must be an integer, got ", Py_TYPE(value.ptr())->tp_name, "."));
    PyObject* number = PyNumber_Index(value.ptr());
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(number);
}

inline void require_int(py::handle v, const char* argument) { require_exact(v, &PyLong_Type, argument); }
inline void require_str(py::handle v, const char* argument) { require_exact(v, &PyUnicode_Type, argument); }
inline void require_list(py::handle v, const char* argument) { require_exact(v, &PyList_Type, argument); }

}  // namespace quorvel
