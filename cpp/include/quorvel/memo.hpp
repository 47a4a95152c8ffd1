// Memoisation with functools.lru_cache semantics (hashable arguments, per-call-site cache).
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel {
namespace py = pybind11;

// Wraps a callable in functools.lru_cache; maxsize None means unbounded.
inline py::object lru_cache(py::object function, py::object maxsize = py::none()) {
    return py::module_::import("functools").attr("lru_cache")(maxsize)(function);
}

}  // namespace quorvel
