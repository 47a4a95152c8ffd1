// A sample drawn in slices of rows, so that what one slice holds stays bounded: the slices' bounds,
// a slice's rows of a map of columns, a drawer that slices a sample drawn whole, and the freed heap
// handed back between slices.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "function.hpp"
#include "py.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quorvel {
namespace py = pybind11;

// The most rows of one slice: the deep model's decoder activations for that many rows stay within
// ~140 MB, and a seed's draws are those of slices of this size.
inline constexpr long long kMaxSliceRows = 1LL << 15;

// Rows [first, end) of slice `index` of a sample of `total` rows in slices of `slice_rows`.
inline std::pair<long long, long long> slice_bounds(long long index, long long slice_rows, long long total) {
    long long first = index * slice_rows;
    return {first, std::min(total, first + slice_rows)};
}

// Rows begin..end of every entry of `columns` (tensors or arrays, rows along the first axis).
inline py::dict rows_of(py::handle columns, long long begin, long long end) {
    py::slice rows(static_cast<py::ssize_t>(begin), static_cast<py::ssize_t>(end), 1);
    py::dict slice;
    for (auto item : py::reinterpret_borrow<py::dict>(columns)) slice[item.first] = item.second[rows];
    return slice;
}

// A drawer (slice index -> that slice's map) over a map of `total` rows drawn whole: what a model
// whose draws depend on all rows at once gives slice by slice. The map lives as long as the drawer.
inline py::object drawer_of_whole(const std::string& module, py::dict whole, long long total, long long slice_rows) {
    auto held = std::make_shared<py::dict>(std::move(whole));
    return make_function(module, "slice_of_whole_sample", {arg("index")}, [held, total, slice_rows](const Args& a) {
        auto [first, end] = slice_bounds(a["index"].cast<long long>(), slice_rows, total);
        return py::object(rows_of(*held, first, end));
    });
}

// Each slice of the iterable `slices` passed to `take`, and let go before the next is asked for (a
// range-for over py::iter would hold a slice until the next one is made: two at a time).
template <class Take>
void take_each_slice(py::handle slices, Take&& take) {
    py::object items = py::iter(slices);
    while (py::object slice = py::reinterpret_steal<py::object>(PyIter_Next(items.ptr()))) take(slice);
    if (PyErr_Occurred()) throw py::error_already_set();
}

// glibc keeps the pages of freed heap blocks: without handing them back, what one slice freed would
// stay resident under the next slices and under what is made of them.
inline void release_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace quorvel
