// The support library shared by every quorvel3 extension module (header-only).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "checks.hpp"
#include "class_builder.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "memo.hpp"
#include "text.hpp"

namespace quorvel {
namespace py = pybind11;

inline py::module_ import(const char* name) { return py::module_::import(name); }

namespace detail {
inline void prepare_module(py::module_& m) { register_function_type(m); }
}  // namespace detail

}  // namespace quorvel

namespace qv = quorvel;
namespace py = pybind11;

// Defines an extension module whose body can use the support library:
//   QUORVEL_MODULE(storage_kind, m) { ... }
#define QUORVEL_MODULE(name, variable)                                   \
    static void quorvel_module_body(::pybind11::module_& variable);      \
    PYBIND11_MODULE(name, variable) {                                    \
        ::quorvel::detail::prepare_module(variable);                     \
        quorvel_module_body(variable);                                   \
    }                                                                    \
    static void quorvel_module_body(::pybind11::module_& variable)
