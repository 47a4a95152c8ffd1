// Memoisation with functools.lru_cache semantics (hashable arguments, per-call-site cache).
#pragma once

#include "py.hpp"

namespace quorvel {
namespace py = pybind11;

// Wraps a callable in functools.lru_cache; maxsize None means unbounded.
inline py::object lru_cache(py::object function, py::object maxsize = py::none()) {
    return import("functools").attr("lru_cache")(maxsize)(function);
}

}  // namespace quorvel
