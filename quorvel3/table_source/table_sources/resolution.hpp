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

// The nearest double to 10^power, for a power of -15 to 15 (1 / 10^k is the double nearest 10^-k, as
// Java reads the literal 1.0E-4 too).
inline double ten_to(int power) { return power >= 0 ? power_of_ten(power) : 1.0 / power_of_ten(-power); }

// `value` rounded to `digits` decimal digits, the way the digits are found: scaled, rounded to a
// whole number (halves to even) and scaled back, so that a value written with those digits is kept.
// A value too large to hold so many digits keeps them all.
template <class T>
T round_to_digits(T value, int digits) {
    if (digits < 0 || digits >= kNoDigits || !std::isfinite(value)) return value;
    double scale = power_of_ten(digits), scaled = static_cast<double>(value) * scale;
    if (std::fabs(scaled) >= kWholeAbove) return value;  // already whole at this scale
    return static_cast<T>(std::rint(scaled) / scale);
}

// Arithmetic leaves artefacts a few units in the last place off the decimal they stand for (0.1 + 0.2
// is 0.30000000000000004). A value that lies that close to its rounding to the significant digits
// counted here, few enough that a value lies so close to such a decimal by chance about once in a
// thousand, is taken for that decimal; any other value for the digits it is written with, however
// few (2.5 among whole numbers, 1.0000001).
template <class T>
struct ShortDecimals;
template <>
struct ShortDecimals<double> {
    static constexpr double kTolerance = 4.0 / 4503599627370496.0;  // 4 * 2^-52 of the value
    static constexpr int kSignificantDigits = 12;
};
template <>
struct ShortDecimals<float> {
    static constexpr double kTolerance = 4.0 / 8388608.0;  // 4 * 2^-23 of the value
    static constexpr int kSignificantDigits = 4;
};

// The magnitude at or above which a value is scaled by 10^digits to ShortDecimals' significant
// digits before the decimal point, for digits 0 to kMaxDecimalDigits, the largest first; a value at
// or above 10^kSignificantDigits, or below the last of these, has no such scale.
template <class T>
double short_decimal_floor(int digits) {
    return ten_to(ShortDecimals<T>::kSignificantDigits - 1 - digits);
}

// The value `value` stands for: the short decimal it lies within the tolerance of (scaled by the
// first power of ten whose floor its magnitude reaches, that is nearly whole), else the value
// itself. The Spark census computes it in SQL by the same steps.
template <class T>
T written_value(T value) {
    double wide = static_cast<double>(value), magnitude = std::fabs(wide);
    if (!(magnitude < ten_to(ShortDecimals<T>::kSignificantDigits))) return value;
    for (int digits = 0; digits <= kMaxDecimalDigits; ++digits) {
        if (magnitude < short_decimal_floor<T>(digits)) continue;
        double scaled = wide * power_of_ten(digits), whole = std::rint(scaled);
        if (std::fabs(whole - scaled) > ShortDecimals<T>::kTolerance * std::fabs(scaled)) return value;
        return static_cast<T>(whole / power_of_ten(digits));
    }
    return value;
}

// The fewest decimal digits that write the value `value` stands for (in its own type: a float32 is
// read as float32); kNoDigits when more than kMaxDecimalDigits would be needed.
template <class T>
int decimal_digits_of(T value) {
    T written = written_value(value);
    for (int digits = 0; digits <= kMaxDecimalDigits; ++digits)
        if (round_to_digits(written, digits) == written) return digits;
    return kNoDigits;
}

}  // namespace quorvel::resolution
