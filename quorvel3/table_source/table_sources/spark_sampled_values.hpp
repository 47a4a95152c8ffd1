// What the Spark source gives back of a real column in a sampled one: the resolution that the census
// learned of it and its real range, on the driver before the sampled frame is made, but for a
// timestamp's unit, which the frame's conversion back to its type applies on the clock it was learned
// on.
#pragma once

#include <quorvel/support.hpp>

#include <cstdint>
#include <string>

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

// A column's sampled values (an array of its preprocessed dtype) on the resolution that the census
// learned of the real column: floats on its decimal digits, intervals (microseconds) on its time unit;
// timestamps as they are (timestamp_micros_on_resolution rounds them). They stay within the real
// minimum and maximum, which lie on that resolution themselves.
inline py::object on_resolution(py::handle self, py::handle col, const py::object& values) {
    py::object raw = self.attr("_schema_raw")[col];
    sj::Resolved resolved = sj::resolved_by(raw);
    if (resolved == sj::Resolved::not_at_all || sj::is_datetime_type(raw)) return values;
    py::object learned = sj::resolution_of(self, col);
    if (learned.is_none()) return values;
    const int code = learned.cast<int>();
    if (resolved == sj::Resolved::by_digits) {
        if (sj::type_name_of(raw) == "float")
            return each_rounded<float>(values, "float32", [code](float v) { return qr::round_to_digits(v, code); });
        return each_rounded<double>(values, "float64", [code](double v) { return qr::round_to_digits(v, code); });
    }
    return each_rounded<int64_t>(values, "int64", [code](int64_t m) { return qr::round_ticks(m, code, 1); });
}

// ---- timestamps, on their unit as they become timestamps again -------------------------------------
//
// A sampled timestamp is rounded on the clock its unit was learned on: a timestamp on UTC's or on the
// clock of the zone the census kept (whose offsets only Spark knows), named in the plan, so that the
// sample's instants stay what they are whatever zone the session is set to when it is read; a
// timestamp_ntz on its own wall clock. SQL text, as the census's codes are.

// A clock's reading (microseconds, SQL text) rounded to the nearest whole `unit`: a reading halfway
// between two goes away from the epoch by its instant `micros`, so that on UTC's clock, and on a wall
// clock, halves go away from zero as resolution.hpp's round_ticks takes them.
inline std::string rounded_reading(const std::string& reading, const std::string& micros, int64_t unit) {
    std::string rest = qv::cat("pmod(", reading, ", ", unit, ")");
    std::string below = qv::cat("(", reading, " - ", rest, ")");
    return qv::cat("CASE WHEN 2 * ", rest, " > ", unit, " OR (2 * ", rest, " = ", unit, " AND ", micros,
                   " >= 0) THEN ", below, " + ", unit, " ELSE ", below, " END");
}

// The instant (microseconds, SQL text) at which `zone`'s clock reads `rounded`, a rounding of its
// reading `reading` at the instant `micros`: at that instant's own offset where the clock reads it
// there; where the rounding crossed a change of offset, the first instant that reads it, or for a
// reading that the clocks skip (the start of the skip, for a unit the skip begins on), the instant the
// skip ends (Spark's to_utc_timestamp).
inline std::string instant_of_reading(const std::string& rounded, const std::string& reading,
                                      const std::string& micros, const std::string& zone) {
    std::string own = qv::cat("(", rounded, " - (", reading, " - ", micros, "))");
    return qv::cat("CASE WHEN ", sj::zone_clock_micros(own, zone), " = ", rounded, " THEN ", own,
                   " ELSE unix_micros(to_utc_timestamp(timestamp_micros(", rounded, "), ", sj::sql_text(zone),
                   ")) END");
}

// The microseconds that a sampled timestamp or timestamp_ntz column of seconds becomes, on the unit
// that the census learned of the real column, in a frame of `session` (whose zone stands in for one
// that the census did not keep).
inline py::object timestamp_micros_on_resolution(py::handle self, py::handle col, py::handle session) {
    std::string micros = sj::micros_text(sj::quoted_name(col));
    py::object learned = sj::resolution_of(self, col);
    const int code = learned.is_none() ? qr::kNoTimeUnit : learned.cast<int>();
    const int microsecond = qr::kNoTimeUnit - 1;  // what the seconds are read as already
    if (code >= microsecond) return sj::F().attr("expr")(micros);
    const int64_t unit = qr::kTimeUnits[code].microseconds;
    if (sj::type_name_of(self.attr("_schema_raw")[col]) == "timestamp_ntz" || sj::resolved_on_utc_clock(self, col))
        return sj::F().attr("expr")(rounded_reading(micros, micros, unit));
    const std::string zone = sj::resolution_zone(self, col, session);
    std::string reading = sj::zone_clock_micros(micros, zone);
    return sj::F().attr("expr")(instant_of_reading(rounded_reading(reading, micros, unit), reading, micros, zone));
}

// A column's sampled integers within the real minimum and maximum that the census found (but an
// enumerated column's, whose sequence goes on); other values as they are.
inline py::object within_real_range(py::handle self, py::handle col, py::handle meta, py::object values) {
    if (!qs::clipped_to_real_range(values, meta)) return values;
    py::dict entry = sj::census_of(self)[col];
    return qs::clip_integers(values, entry.attr("get")("min"), entry.attr("get")("max"));
}

}  // namespace quorvel::spark_sampled_values
