// The pandas source's native loops, over typed values only: the keys and distinct values of a
// column, its quantile edges, time values in seconds, sampled times held within the real range, the
// filling of a training batch, the reading of sampled missing-value codes and a column's resolution
// (resolution.hpp), learned and applied.
// The source turns its frames into these arrays and the results back into Python objects. The
// quantile edges are the Spark source's too, for a column with fewer present values than quantiles
// (source_support.hpp's interpolated_quantiles).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include "resolution.hpp"

namespace quorvel::pandas_kernels {

// `size` values of T at `data`.
template <class T>
struct Span {
    T* data = nullptr;
    size_t size = 0;

    T& operator[](size_t i) const { return data[i]; }
};

// ---- keys ------------------------------------------------------------------------------------

// A text as its own code units: `length` units of `unit_size` bytes (1, 2 or 4). The interpreter
// keeps every text in the narrowest unit that holds it, so equal texts have equal units; embedded
// NULs and lone surrogates are units like any other.
struct Text {
    const void* units = nullptr;
    size_t length = 0;
    int unit_size = 1;
};

inline uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Equal values share a key: -0.0 counts as 0.0, and every NaN as one value (as pandas counts them).
template <class T>
uint64_t key_of(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        double d = std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value == 0 ? 0.0 : value;
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits;
    } else {
        return static_cast<uint64_t>(value);
    }
}

template <class T>
bool same_value(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) return a == b || (std::isnan(a) && std::isnan(b));
    return a == b;
}

// Every unit counts, and the length too: "x\0" and "x" differ. Eight bytes at a time, folded as
// FNV-1a folds bytes (the table mixes the key once more).
inline uint64_t key_of(const Text& text) {
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    const auto* bytes = static_cast<const unsigned char*>(text.units);
    size_t size = text.length * static_cast<size_t>(text.unit_size);
    uint64_t key = 0xcbf29ce484222325ULL ^ size;
    size_t i = 0;
    for (uint64_t word; i + sizeof word <= size; i += sizeof word) {
        std::memcpy(&word, bytes + i, sizeof word);
        key = (key ^ word) * kPrime;
    }
    uint64_t tail = 0;
    for (; i < size; ++i) tail = tail << 8 | bytes[i];
    return (key ^ tail) * kPrime;
}

// The same units (one text seen twice) need no comparison.
inline bool same_value(const Text& a, const Text& b) {
    if (a.unit_size != b.unit_size || a.length != b.length) return false;
    return a.units == b.units || std::memcmp(a.units, b.units, a.length * static_cast<size_t>(a.unit_size)) == 0;
}

// ---- distinct values ---------------------------------------------------------------------------

// The distinct values of a column in order of first appearance (each as first seen) and how often
// each occurs.
template <class T>
struct Distinct {
    std::vector<T> values;
    std::vector<int64_t> counts;
};

// The distinct values among `count` values, value_at(i) giving the i-th; T needs key_of and
// same_value. One pass over an open-addressing table.
template <class T, class ValueAt>
Distinct<T> distinct(size_t count, ValueAt value_at) {
    size_t capacity = 16;
    while (capacity < 2 * count) capacity <<= 1;
    std::vector<int64_t> slots(capacity, -1);
    Distinct<T> found;
    for (size_t i = 0; i < count; ++i) {
        T value = value_at(i);
        for (size_t h = mix(key_of(value)) & (capacity - 1);; h = (h + 1) & (capacity - 1)) {
            int64_t slot = slots[h];
            if (slot < 0) {
                slots[h] = static_cast<int64_t>(found.values.size());
                found.values.push_back(value);
                found.counts.push_back(1);
                break;
            }
            if (same_value(found.values[static_cast<size_t>(slot)], value)) {
                ++found.counts[static_cast<size_t>(slot)];
                break;
            }
        }
    }
    return found;
}

template <class T>
Distinct<T> distinct(Span<const T> values) {
    return distinct<T>(values.size, [&](size_t i) { return values[i]; });
}

// ---- quantiles ---------------------------------------------------------------------------------

// Puts the values at the given sorted positions where a full sort would put them, without sorting
// the rest: each step selects the middle position and splits the range there (n log k work).
inline void select_positions(std::vector<double>& values, size_t begin, size_t end,
                             const std::vector<size_t>& positions, size_t first, size_t last) {
    if (first >= last || begin >= end) return;
    size_t middle = first + (last - first) / 2;
    size_t at = positions[middle];
    std::nth_element(values.begin() + begin, values.begin() + at, values.begin() + end);
    select_positions(values, begin, at, positions, first, middle);
    select_positions(values, at + 1, end, positions, middle + 1, last);
}

// The point at `fraction` of the way from `low` to `high`: low + fraction (high - low), or, where
// that difference overflows (neighbours of opposite signs near the float64 maximum), the weighted
// mean of the two, which stays between them.
inline double between(double low, double high, double fraction) {
    double gap = high - low;
    if (std::isinf(gap)) return (1.0 - fraction) * low + fraction * high;
    return low + fraction * gap;
}

// `count` evenly spaced quantile edges of at least one value, with linear interpolation between the
// neighbours of each position: the value at probability p is x_j + (h - j) (x_{j+1} - x_j), with
// h = p (m - 1) and j = floor(h); p runs from 0 to exactly 1.
inline std::vector<double> quantiles(Span<const double> present, size_t count) {
    std::vector<double> values(present.data, present.data + present.size);
    double last = static_cast<double>(values.size() - 1);
    double step = count > 1 ? 1.0 / static_cast<double>(count - 1) : 0.0;
    std::vector<double> heights;
    std::vector<size_t> positions;
    for (size_t i = 0; i < count; ++i) {
        double p = i == count - 1 && count > 1 ? 1.0 : static_cast<double>(i) * step;
        double h = p * last;
        auto j = static_cast<size_t>(std::floor(h));
        heights.push_back(h);
        positions.push_back(j);
        if (h != static_cast<double>(j)) positions.push_back(j + 1);
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    select_positions(values, 0, values.size(), positions, 0, positions.size());
    std::vector<double> edges;
    for (double h : heights) {
        auto j = static_cast<size_t>(std::floor(h));
        double fraction = h - static_cast<double>(j);
        edges.push_back(fraction == 0.0 ? values[j] : between(values[j], values[j + 1], fraction));
    }
    return edges;
}

// ---- time values -------------------------------------------------------------------------------

// The time dtypes of a prepared frame: a time column in nanoseconds where its values fit them (the
// years 1677 to 2262), in microseconds beyond; the ticks of its unit to a microsecond.
struct TimeDtype {
    const char* name;
    const char* unit;
    bool duration;
    int64_t ticks_per_microsecond;
};
inline constexpr TimeDtype kTimeDtypes[] = {{"datetime64[ns]", "ns", false, 1000},
                                            {"datetime64[us]", "us", false, 1},
                                            {"timedelta64[ns]", "ns", true, 1000},
                                            {"timedelta64[us]", "us", true, 1}};

// The time dtype of that name; none for a dtype that is not one.
inline const TimeDtype* time_dtype(std::string_view name) {
    for (const auto& dtype : kTimeDtypes)
        if (name == dtype.name) return &dtype;
    return nullptr;
}

constexpr int64_t kMicrosPerSecond = 1000000;

// A duration in whole microseconds, floored as Python's // floors (the stream's unit for durations).
inline int64_t whole_micros(int64_t ticks, int64_t ticks_per_microsecond) {
    int64_t whole = ticks / ticks_per_microsecond;
    return whole - (ticks % ticks_per_microsecond < 0 ? 1 : 0);
}
// A timestamp in seconds since the epoch, with its fraction.
inline double float_seconds(int64_t ticks, int64_t ticks_per_microsecond) {
    return static_cast<double>(ticks) / (1e6 * static_cast<double>(ticks_per_microsecond));
}

template <class Out, class Convert>
void convert_all(Span<const int64_t> ticks, Span<Out> out, Convert convert) {
    for (size_t i = 0; i < ticks.size; ++i) out[i] = convert(ticks[i]);
}

// ---- sampled times -----------------------------------------------------------------------------

// Where a sampled time number lies against the real column's range.
enum class End : int8_t { Within, Low, High };

// Sampled time numbers (in place) held within the numbers that the real column's first and last
// value travel as, [low, high]: a number at or beyond an end is marked at it and set to 0, which
// every conversion to a time takes (beyond the ends a number may lie past what the time type
// holds), to be given that end's own ticks once the column is a time. NaN (a missing cell) stays.
template <class T>
std::vector<End> hold_at_ends(Span<T> numbers, T low, T high) {
    std::vector<End> ends(numbers.size, End::Within);
    for (size_t i = 0; i < numbers.size; ++i) {
        if (numbers[i] <= low) ends[i] = End::Low;
        else if (numbers[i] >= high) ends[i] = End::High;
        else continue;
        numbers[i] = 0;
    }
    return ends;
}

// The rows held at an end (hold_at_ends) given that end's ticks.
inline void put_ends(Span<int64_t> ticks, const std::vector<End>& ends, int64_t first, int64_t last) {
    for (size_t i = 0; i < ticks.size && i < ends.size(); ++i)
        if (ends[i] != End::Within) ticks[i] = ends[i] == End::Low ? first : last;
}

// ---- training batches --------------------------------------------------------------------------

// The missing cells of a column (none when `mask` is empty) and what stands in for them in a batch:
// the replacement and, in the column's codes, the code.
template <class Dst>
struct MissingCells {
    Span<const bool> mask;
    Dst replacement{};
    int32_t code = 0;
};

// One column of a batch of out.size rows: rows start, start + 1, ... wrapping round to row 0 once
// (a batch is never longer than the table). A present cell takes its value through `convert` and
// the code 0; `codes` is empty for a column without codes.
template <class Src, class Dst, class Convert>
void fill_batch(Span<const Src> values, const MissingCells<Dst>& missing, size_t start, Span<Dst> out,
                Span<int32_t> codes, Convert convert) {
    for (size_t i = 0, row = start; i < out.size; ++i, ++row) {
        if (row == values.size) row = 0;
        bool absent = missing.mask.size > 0 && missing.mask[row];
        if (codes.size > 0) codes[i] = absent ? missing.code : 0;
        out[i] = absent ? missing.replacement : convert(values[row]);
    }
}

// ---- sampled columns ---------------------------------------------------------------------------

// Marks the rows whose sampled code names a listed missing value (a code in 1..listed; the pandas
// lists are all of missing markers) and tells whether any does.
inline bool mark_missing_rows(Span<const int64_t> codes, size_t listed, Span<bool> missing) {
    bool any = false;
    for (size_t i = 0; i < codes.size; ++i) {
        missing[i] = codes[i] >= 1 && static_cast<uint64_t>(codes[i]) <= listed;
        any = any || missing[i];
    }
    return any;
}

// ---- resolution --------------------------------------------------------------------------------

// NaT, the smallest int64, is a missing time value.
constexpr int64_t kNotATime = std::numeric_limits<int64_t>::min();

// The coarsest time unit every present time value lies on.
inline int time_unit_of_all(Span<const int64_t> ticks, int64_t ticks_per_microsecond) {
    int finest = 0;
    for (size_t i = 0; i < ticks.size && finest < resolution::kNoTimeUnit; ++i)
        if (ticks[i] != kNotATime)
            finest = std::max(finest, resolution::time_unit_of(ticks[i], ticks_per_microsecond));
    return finest;
}

inline void round_all_ticks(Span<int64_t> ticks, int code, int64_t ticks_per_microsecond) {
    for (size_t i = 0; i < ticks.size; ++i)
        if (ticks[i] != kNotATime) ticks[i] = resolution::round_ticks(ticks[i], code, ticks_per_microsecond);
}

// The fewest decimal digits that write every present (not NaN) value.
template <class T>
int decimal_digits_of_all(Span<const T> values) {
    int most = 0;
    for (size_t i = 0; i < values.size && most < resolution::kNoDigits; ++i)
        if (!std::isnan(values[i])) most = std::max(most, resolution::decimal_digits_of(values[i]));
    return most;
}

template <class T>
void round_all_to_digits(Span<T> values, int digits) {
    for (size_t i = 0; i < values.size; ++i) values[i] = resolution::round_to_digits(values[i], digits);
}

}  // namespace quorvel::pandas_kernels
