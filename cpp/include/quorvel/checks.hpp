// Exact-type argument checks: `type(x) is int`, so a bool or a NumPy integer is not an int.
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

inline void require_int(py::handle v, const char* argument) { require_exact(v, &PyLong_Type, argument); }
inline void require_str(py::handle v, const char* argument) { require_exact(v, &PyUnicode_Type, argument); }
inline void require_list(py::handle v, const char* argument) { require_exact(v, &PyList_Type, argument); }

}  // namespace quorvel
