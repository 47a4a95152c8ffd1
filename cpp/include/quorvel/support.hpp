// The support library shared by every quorvel3 extension module (header-only).
#pragma once

#include "checks.hpp"
#include "arrays.hpp"
#include "class_builder.hpp"
#include "context.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "keras_layers.hpp"
#include "layer_collection.hpp"
#include "memo.hpp"
#include "py.hpp"
#include "records.hpp"
#include "seeds.hpp"
#include "slices.hpp"
#include "tensorflow.hpp"
#include "text.hpp"
#include "traced.hpp"

namespace quorvel {
namespace py = pybind11;

namespace detail {

// Runs a module's body as the exec step of multi-phase initialisation: the module is already in
// sys.modules, so modules that import it back during the body find it.
inline int run_module_body(PyObject* module, void (*body)(py::object&)) {
    auto done = py::reinterpret_steal<py::object>(guarded([&] {
        auto m = py::reinterpret_borrow<py::object>(module);
        function_type_object();
        body(m);
        return py::object(py::none());
    }));
    return done ? 0 : -1;
}

}  // namespace detail

}  // namespace quorvel

namespace qv = quorvel;
namespace py = pybind11;

// Defines an extension module whose body can use the support library:
//   QUORVEL_MODULE(storage_kind, m) { ... }
// A plain multi-phase module definition (PEP 489), without pybind11's module machinery.
#define QUORVEL_MODULE(name, variable)                                                             \
    static void quorvel_module_body(::pybind11::object& variable);                                \
    static int quorvel_module_exec(PyObject* module) {                                             \
        return ::quorvel::detail::run_module_body(module, quorvel_module_body);                    \
    }                                                                                              \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                         \
        static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(quorvel_module_exec)}, \
                                           {0, nullptr}};                                          \
        static PyModuleDef definition = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,  \
                                         nullptr, nullptr, nullptr};                               \
        return PyModuleDef_Init(&definition);                                                      \
    }                                                                                              \
    static void quorvel_module_body(::pybind11::object& variable)
