// The resolution of a column: what every real value of it is written on, learned when the table is
// profiled and applied to the sampled values when a table source rebuilds a frame. Times (dates,
// timestamps, durations) lie on the coarsest of whole days, hours, minutes, seconds, milliseconds
// and microseconds that every value lies on; floats on the fewest decimal digits that write every
// value. Both sources learn the same codes by the same rules: the pandas source in the loops here,
// the Spark source in its statistics jobs, as expressions written from these tables.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvel::resolution {

// ---- times ---------------------------------------------------------------------------------------

struct TimeUnit {
    const char* name;
    int64_t microseconds;
};

// Coarsest first: a unit's code is its position; kNoTimeUnit stands for values finer than all.
inline constexpr TimeUnit kTimeUnits[] = {
    {"day", 86400000000LL}, {"hour", 3600000000LL}, {"minute", 60000000LL},
    {"second", 1000000LL},  {"millisecond", 1000LL}, {"microsecond", 1LL},
};
inline constexpr int kNoTimeUnit = static_cast<int>(sizeof kTimeUnits / sizeof kTimeUnits[0]);

// The code of the coarsest unit `ticks` lies on (ticks_per_microsecond: 1 for microseconds, 1000 for
// nanoseconds).
inline int time_unit_of(int64_t ticks, int64_t ticks_per_microsecond) {
    for (int code = 0; code < kNoTimeUnit; ++code)
        if (ticks % (kTimeUnits[code].microseconds * ticks_per_microsecond) == 0) return code;
    return kNoTimeUnit;
}

// `ticks` rounded to the nearest whole unit of `code` (halves away from zero); finer codes keep it.
inline int64_t round_ticks(int64_t ticks, int code, int64_t ticks_per_microsecond) {
    if (code < 0 || code >= kNoTimeUnit) return ticks;
    int64_t unit = kTimeUnits[code].microseconds * ticks_per_microsecond;
    int64_t whole = ticks / unit, rest = ticks % unit;
    if (2 * (rest < 0 ? -rest : rest) >= unit) whole += rest < 0 ? -1 : 1;
    return whole * unit;
}

// ---- floats --------------------------------------------------------------------------------------

// Values that need more digits than this are taken as they are: kNoDigits.
inline constexpr int kMaxDecimalDigits = 15;
inline constexpr int kNoDigits = kMaxDecimalDigits + 1;

// 2^52: every double of this magnitude or more is a whole number, so scaling it holds no more digits.
inline constexpr double kWholeAbove = 4503599627370496.0;

inline double power_of_ten(int digits) {
    static const double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    return powers[digits];
}

// The scaled value of `value` at `digits` decimal digits, rounded to a whole number (halves to even)
// and scaled back, in double arithmetic: the nearest value written with those digits.
inline double nearest_at_digits(double value, int digits) {
    double scale = power_of_ten(digits);
    return std::rint(value * scale) / scale;
}

// `value` rounded to `digits` decimal digits, the way the digits are found: scaled, rounded to a
// whole number (halves to even) and scaled back, so that a value written with those digits is kept.
// A value too large to hold so many digits keeps them all.
template <class T>
T round_to_digits(T value, int digits) {
    if (digits < 0 || digits >= kNoDigits || !std::isfinite(value)) return value;
    double scaled = static_cast<double>(value) * power_of_ten(digits);
    if (std::fabs(scaled) >= kWholeAbove) return value;  // already whole at this scale
    return static_cast<T>(nearest_at_digits(static_cast<double>(value), digits));
}

// Arithmetic leaves artefacts a few units in the last place off the decimal it stands for
// (0.1 + 0.2 is 0.30000000000000004): such a value counts as that decimal. Only a decimal of so few
// significant digits that a value this close to it cannot have been written with more by chance
// counts so; a value that truly has more digits (2.5 among whole numbers, 1.0000001) sets them.
template <class T>
struct Artefacts;
template <>
struct Artefacts<double> {
    static constexpr double kTolerance = 4.0 / 4503599627370496.0;  // 4 * 2^-52 of the value
    static constexpr int kMostSignificantDigits = 12;
};
template <>
struct Artefacts<float> {
    static constexpr double kTolerance = 4.0 / 8388608.0;  // 4 * 2^-23 of the value
    static constexpr int kMostSignificantDigits = 4;
};

// Whether `value` is an artefact of the decimal `nearest` at `digits` decimal digits, by the test
// the Spark census writes in SQL too: |nearest - value| <= tolerance * |value|, and nearest has at
// most the significant digits counted above (|nearest| < 10^(most - digits)).
template <class T>
bool stands_for(double value, double nearest, int digits) {
    int whole_digits = Artefacts<T>::kMostSignificantDigits - digits;
    if (whole_digits < 0) return false;
    return std::fabs(nearest - value) <= Artefacts<T>::kTolerance * std::fabs(value) &&
           std::fabs(nearest) < power_of_ten(whole_digits);
}

// The fewest decimal digits that write `value` (in its own type: a float32 is read as float32), or
// whose decimal it is an artefact of; kNoDigits when more than kMaxDecimalDigits would be needed.
template <class T>
int decimal_digits_of(T value) {
    for (int digits = 0; digits <= kMaxDecimalDigits; ++digits) {
        if (round_to_digits(value, digits) == value) return digits;
        double wide = static_cast<double>(value);
        if (std::isfinite(wide) && stands_for<T>(wide, nearest_at_digits(wide, digits), digits)) return digits;
    }
    return kNoDigits;
}

}  // namespace quorvel::resolution
