// Python's `with` statement for C++ code that drives Python context managers
// (tf.name_scope, tf.init_scope, tf.GradientTape, warnings.catch_warnings, ...).
#pragma once

#include "py.hpp"

#include <type_traits>
#include <utility>

namespace quorvel {
namespace py = pybind11;

// `with manager as entered: return body(entered)`, with the statement's exact semantics:
// __exit__ sees the exception raised by the body and may suppress it (then None is returned).
// `body` takes the entered value and returns a py::object or nothing.
template <class Body>
py::object with(py::handle manager, Body&& body) {
    auto type = py::reinterpret_borrow<py::object>(py::type::handle_of(manager));
    py::object exit = type.attr("__exit__");
    py::object entered = type.attr("__enter__")(manager);
    py::object result = py::none();
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body, py::object>>) {
            body(entered);
        } else {
            result = body(entered);
        }
    } catch (py::error_already_set& error) {
        py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::object(py::none());
        if (py::bool_(exit(manager, error.type(), error.value(), trace))) return py::none();
        throw;
    } catch (...) {
        exit(manager, py::none(), py::none(), py::none());
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

}  // namespace quorvel
