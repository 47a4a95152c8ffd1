// The seeds callers give to the package's random draws.
#pragma once

#include "py.hpp"

namespace quorvel {
namespace py = pybind11;

// Whether a call given `seed` draws afresh: None or 0 draws anew on every call, any other seed
// repeats the call's draws.
inline bool draws_afresh(py::handle seed) { return seed.is_none() || seed.equal(py::int_(0)); }

}  // namespace quorvel
