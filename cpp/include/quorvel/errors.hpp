// Raising Python exceptions from C++ with the exact type and message the caller expects.
#pragma once

#include "py.hpp"

#include <string>

#include "text.hpp"

namespace quorvel {
namespace py = pybind11;

[[noreturn]] inline void raise(PyObject* exception_type, const std::string& message) {
    PyErr_SetString(exception_type, message.c_str());
    throw py::error_already_set();
}

// Raises exception_type(arg): the exception's args hold the object itself (KeyError('x') style).
[[noreturn]] inline void raise_with(PyObject* exception_type, py::handle arg) {
    PyErr_SetObject(exception_type, arg.ptr());
    throw py::error_already_set();
}

// Raises exception_type() with no arguments.
[[noreturn]] inline void raise_bare(PyObject* exception_type) {
    PyErr_SetNone(exception_type);
    throw py::error_already_set();
}

[[noreturn]] inline void value_error(const std::string& message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void type_error(const std::string& message) { raise(PyExc_TypeError, message); }
[[noreturn]] inline void key_error(py::handle key) { raise_with(PyExc_KeyError, key); }
[[noreturn]] inline void key_error(const std::string& key) { raise_with(PyExc_KeyError, py::str(key)); }
[[noreturn]] inline void not_implemented(const std::string& message = {}) {
    if (message.empty()) raise_bare(PyExc_NotImplementedError);
    raise(PyExc_NotImplementedError, message);
}

// True while the interpreter runs without -O: read at each call, as `assert` statements are.
inline bool assertions_enabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (flags == nullptr) return true;
    return py::handle(flags).attr("optimize").cast<long>() == 0;
}

// An `assert condition, message` statement: the message is built only when the check fails.
template <class MakeMessage>
inline void check(bool condition, MakeMessage&& make_message) {
    if (condition || !assertions_enabled()) return;
    raise(PyExc_AssertionError, make_message());
}

// Whether the call raises a Python error of the type; an error of any other type goes on up.
template <class Call>
inline bool raises(PyObject* exception_type, Call&& call) {
    try {
        call();
        return false;
    } catch (py::error_already_set& error) {
        if (!error.matches(exception_type)) throw;
        return true;
    }
}

}  // namespace quorvel
