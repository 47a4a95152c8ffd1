// The part of pybind11 the support library builds on: object handles, calls and casts.
// pybind11.h itself (its class and function binding machinery) is deliberately not included:
// nothing here needs it, and it would cost every module seconds of compile time.
#pragma once

#include <pybind11/cast.h>
#include <pybind11/pytypes.h>

// The two out-of-class members of error_already_set that pybind11 defines in pybind11.h; the
// exception's vtable is emitted with them. Both run with the GIL held and the Python error
// indicator saved, as pybind11's own do.
namespace pybind11 {

inline void error_already_set::m_fetched_error_deleter(detail::error_fetch_and_normalize* raw_ptr) {
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        error_scope scope;
        delete raw_ptr;
    }
    PyGILState_Release(gil);
}

inline const char* error_already_set::what() const noexcept {
    PyGILState_STATE gil = PyGILState_Ensure();
    const char* text;
    {
        error_scope scope;
        text = m_fetched_error->error_string().c_str();
    }
    PyGILState_Release(gil);
    return text;
}

}  // namespace pybind11

namespace quorvel {
namespace py = pybind11;

// import_module(name), as Python's import statement does it.
inline py::object import(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (module == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(module);
}

// module.name looked up through the interpreter at each call, never kept: for the calls a module
// makes to public functions (its own included) that callers and tests may replace on the module.
inline py::object late_bound(const char* module, const char* name) { return import(module).attr(name); }

// What a module uses from other modules: one struct T whose member initialisers import them. It is
// filled the first time it is asked for (the module body asks once, so that every import happens
// while the module loads, never from another thread later) and kept for the life of the process,
// since static destructors may run after the interpreter is gone.
template <class T>
const T& filled_once() {
    static const T* const uses = new T();
    return *uses;
}

// cls.__subclasses__(): the classes that name cls among their direct bases (the one spelling
// Python has for it), as a list.
inline py::list direct_subclasses(py::handle cls) { return cls.attr("__subclasses__")(); }

// builtins.<name>: str, int, object and the like.
inline py::object builtin(const char* name) { return import("builtins").attr(name); }

// bool(value): Python's truth test; an error raised by __bool__ or __len__ propagates.
inline bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// issubclass(cls, base): Python's subclass test; an error raised by __subclasscheck__ propagates.
inline bool is_subclass(py::handle cls, py::handle base) {
    int result = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// item in container: Python's membership test; an error raised by __contains__ propagates.
inline bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// a // b and a % b, as Python computes them (pybind11's object layer has the other operators).
inline py::object floordiv(py::handle a, py::handle b) {
    PyObject* result = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
inline py::object mod(py::handle a, py::handle b) {
    PyObject* result = PyNumber_Remainder(a.ptr(), b.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// None as an object (for defaults and for members that return nothing).
inline py::object none() { return py::none(); }

// set.add(item); unlike pybind11's set::add, an unhashable item raises its TypeError here.
inline void set_add(py::handle set, py::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) != 0) throw py::error_already_set();
}

}  // namespace quorvel
