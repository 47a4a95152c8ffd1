// What the Spark source gives back of a real column in a sampled one, on the driver, before the
// sampled frame is made: the resolution that the census learned of it and its real range.
#pragma once

#include <quorvel/support.hpp>

#include <cmath>
#include <cstdint>

#include "resolution.hpp"
#include "source_support.hpp"
#include "spark_jobs.hpp"

namespace quorvel::spark_sampled_values {

namespace qs = table_sources;
namespace qr = resolution;
namespace sj = spark_jobs;

// A new array of `dtype` holding each of `values` through `round`.
template <class T, class Round>
py::object each_rounded(const py::object& values, const char* dtype, Round round) {
    qv::ArrayView<T> given(values);
    qv::NewArray<T> rounded(given.size(), dtype);
    for (py::ssize_t i = 0; i < given.size(); ++i) rounded[i] = round(given[i]);
    return rounded.array();
}

// A timestamp's seconds on the time unit of `code`: the microsecond that the postprocessing reads
// them as, rounded to the unit, then the seconds that it reads as that microsecond.
inline double seconds_on_time_unit(double seconds, int code) {
    if (!std::isfinite(seconds)) return seconds;
    const double per_second = static_cast<double>(sj::kMicrosPerSecond);
    auto micros = static_cast<int64_t>(std::rint(seconds * per_second));
    return static_cast<double>(qr::round_ticks(micros, code, 1)) / per_second;
}

// A column's sampled values (an array of its preprocessed dtype) on the resolution that the census
// learned of the real column: floats on its decimal digits, timestamps (seconds) and intervals
// (microseconds) on its time unit. They stay within the real minimum and maximum, which lie on
// that resolution themselves.
inline py::object on_resolution(py::handle self, py::handle col, const py::object& values) {
    py::object raw = self.attr("_schema_raw")[col];
    sj::Resolved resolved = sj::resolved_by(raw);
    if (resolved == sj::Resolved::not_at_all) return values;
    py::object learned = sj::resolution_of(self, col);
    if (learned.is_none()) return values;
    const int code = learned.cast<int>();
    if (resolved == sj::Resolved::by_digits) {
        if (sj::type_name_of(raw) == "float")
            return each_rounded<float>(values, "float32", [code](float v) { return qr::round_to_digits(v, code); });
        return each_rounded<double>(values, "float64", [code](double v) { return qr::round_to_digits(v, code); });
    }
    if (sj::is_datetime_type(raw))
        return each_rounded<double>(values, "float64", [code](double s) { return seconds_on_time_unit(s, code); });
    return each_rounded<int64_t>(values, "int64", [code](int64_t m) { return qr::round_ticks(m, code, 1); });
}

// A column's sampled integers within the real minimum and maximum that the census found (but an
// enumerated column's, whose sequence goes on); other values as they are.
inline py::object within_real_range(py::handle self, py::handle col, py::handle meta, py::object values) {
    if (!qs::clipped_to_real_range(values, meta)) return values;
    py::dict entry = sj::census_of(self)[col];
    return qs::clip_integers(values, entry.attr("get")("min"), entry.attr("get")("max"));
}

}  // namespace quorvel::spark_sampled_values
