// The seeds callers give to the package's random draws.
#pragma once

#include <cstdint>
#include <string_view>

#include "py.hpp"

namespace quorvel {
namespace py = pybind11;

// Whether a call given `seed` draws afresh: None or 0 draws anew on every call, any other seed
// repeats the call's draws.
inline bool draws_afresh(py::handle seed) { return seed.is_none() || seed.equal(py::int_(0)); }

// The second number of the seed pair of one stream of stateless draws under a caller's seed, for
// stream `stream` of what is named `name` (a column's values, its missing flags): streams of other
// names or numbers draw other uniform numbers, so that one seed ties none of them to another. A
// 64-bit FNV-1a hash of the stream's number and the name's bytes, so that it is the same in every
// process (Python's hash of a text is salted per process), kept to 63 bits to fit an int64;
// TensorFlow scrambles the pair before drawing.
inline long long stream_seed(std::string_view name, std::uint64_t stream) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 0x100000001B3ULL; };
    // The number first, in a fixed width: no name and number run together as another pair's.
    for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(stream >> shift));
    for (char c : name) mix(static_cast<unsigned char>(c));
    return static_cast<long long>(hash >> 1);
}

}  // namespace quorvel
