// Methods memoised with functools.lru_cache semantics: one cache per method, declared on the class
// and shared by all its instances, keyed by the instance and the call's arguments.
#pragma once

#include "py.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "class_builder.hpp"
#include "memo.hpp"

namespace quorvel {
namespace py = pybind11;

// Adds method `name` whose results are memoised (at most `maxsize` per method). `check` runs
// before the cache is asked, so that an argument of the wrong type is refused by name rather
// than by the cache's hashing; a call that raises stores nothing.
inline void memoised_method(ClassBuilder& b, const std::string& name, std::vector<Param> params, Impl impl,
                            const std::string& doc, std::function<void(const Args&)> check = {},
                            long maxsize = 128) {
    Impl cached = detail::through_memo(lru_cache(b.function(name, params, std::move(impl), doc), py::int_(maxsize)));
    b.method(name, std::move(params), [cached, check](const Args& a) {
        if (check) check(a);
        return cached(a);
    }, doc);
}

}  // namespace quorvel
