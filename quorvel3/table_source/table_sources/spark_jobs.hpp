// The Spark source's job planner: the Spark expressions its jobs are written in, and the passes
// that answer the source's statistics.
//
// Profiling reads the table a fixed number of times, whatever its width: one census counts every
// column's missing cells, finds the minimum and maximum of the numeric ones and the resolution of
// the float, timestamp and interval ones; one job counts the
// distinct values of every integer column; one group-by counts the values of every column that the
// meta inference describes by categories; one job, and the sampling job of its range
// partitioning, finds the gaps of the integer columns whose values are all distinct, each task
// ordering one range of their values; get_quantiles asks all continuous columns of one
// approximate-quantile job, but for those with fewer present values than quantiles, whose values
// one more job collects. A source built over the calendar parts that another source expanded
// reads that source's answers (its census and group-by cover the parts of every time column).
//
// Each pass stores its answers on the source (`_census`, `_distinct_counts`, `_frequency_groups`,
// `_unique_gaps`); the source's statistics read them and check the caller's arguments.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../../column_kinds.hpp"
#include "resolution.hpp"
#include "source_support.hpp"

namespace quorvel::spark_jobs {

namespace qs = table_sources;
namespace qr = resolution;

// What the jobs take from PySpark, NumPy and the package; the module asks for it while it loads.
struct Uses {
    py::object functions = qv::import("pyspark.sql.functions"), types = qv::import("pyspark.sql.types");
    py::object window = qv::import("pyspark.sql").attr("Window");
    py::object np = qv::import("numpy"), isin = qv::import("quorvel3.utils").attr("isin");
    py::object weak_key_dictionary = qv::import("weakref").attr("WeakKeyDictionary");
};
inline const Uses& uses() { return qv::filled_once<Uses>(); }

// The module's own registry, made while it loads: each frame of calendar parts that a source
// expanded, mapped to (that source, the keys of the parts there).
struct CalendarFrames {
    py::object by_frame = uses().weak_key_dictionary();
};
inline const py::object& calendar_frames() { return qv::filled_once<CalendarFrames>().by_frame; }

constexpr long long kSecondsPerDay = 86400LL;
constexpr long long kMicrosPerSecond = 1000000LL;

// ---- Spark expressions ---------------------------------------------------------------------------

// Spark's SQL functions, under the name PySpark code gives them.
inline const py::object& F() { return uses().functions; }

inline py::object spark_type(const char* name) { return uses().types.attr(name)(); }

inline bool is_instance(py::handle value, const char* type_name) {
    return py::isinstance(value, uses().types.attr(type_name));
}

inline bool is_datetime_type(py::handle type) {
    return is_instance(type, "DateType") || is_instance(type, "TimestampType") || is_instance(type, "TimestampNTZType");
}

// The one way a column name enters a Spark expression: a quoted identifier, backticks doubled,
// so that dots and other characters of Spark's column syntax are taken literally.
inline std::string quoted_name(py::handle name) {
    std::string quoted = "`";
    for (char c : qv::str(name)) {
        quoted += c;
        if (c == '`') quoted += '`';
    }
    return quoted + '`';
}

inline py::object column_ref(py::handle name) { return F().attr("col")(quoted_name(name)); }

inline py::object lit(py::object value) { return F().attr("lit")(value); }

// The number of cells for which `condition` holds.
inline py::object count_where(py::handle condition) {
    return F().attr("count")(F().attr("when")(condition, lit(py::int_(1))));
}

// The one row of a frame of aggregates, collected to the driver.
inline py::tuple collect_one_row(py::handle frame) {
    return py::list(frame.attr("collect")())[0].cast<py::tuple>();
}

// The name of a numbered column of the shared jobs: "c<i>" the cells of probe i, "s<slot>" the
// cells of a slot of the stack, and the gap job's "p", "g" and "v" of a slot.
inline std::string numbered(const char* prefix, size_t number) { return qv::cat(prefix, number); }

// Where each column of a frame lies in its collected rows, found by the column's name: rows read
// through it give the value of the column named, whatever order the select lists its columns in.
class Places {
  public:
    explicit Places(py::handle frame) {
        size_t place = 0;
        for (auto name : frame.attr("columns")) places_[qv::str(name)] = place++;
    }
    size_t operator[](const std::string& name) const {
        auto found = places_.find(name);
        if (found == places_.end()) qv::key_error(name);
        return found->second;
    }
    // The places of the numbered columns prefix0 .. prefix<count - 1>.
    std::vector<size_t> numbered(const char* prefix, size_t count) const {
        std::vector<size_t> places;
        for (size_t n = 0; n < count; ++n) places.push_back((*this)[spark_jobs::numbered(prefix, n)]);
        return places;
    }

  private:
    std::map<std::string, size_t> places_;
};

// ---- types, missing values and calendar parts ---------------------------------------------------

// The missing values of a type as Spark predicates: the census, the distinct counts and the
// missing-value filters read cells through them.

// Whether a value is a NaN-like entry of a missing-value list (the lists hold NaN and None only).
inline bool is_nan_entry(py::handle value) {
    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
}

// The boolean column "this cell is the missing value `entry`", with Spark's own predicates.
inline py::object is_missing_entry(py::handle column, py::handle entry) {
    if (entry.is_none()) return column.attr("isNull")();
    if (is_nan_entry(entry)) return F().attr("isnan")(column);
    qv::value_error(qv::cat("Unsupported missing value ", qv::Repr{entry}, "."));
}

// The boolean column "this cell is none of the listed missing values".
inline py::object is_present(py::handle column, py::handle missing_values) {
    py::object present;
    for (auto entry : missing_values) {
        py::object kept = ~is_missing_entry(column, entry);
        present = present ? present & kept : kept;
    }
    return present ? present : lit(py::bool_(true));
}

// The calendar parts that expand_datetime offers, in the order its refusal lists them: parts of
// the preprocessed seconds in UTC, day of week Monday 0 ... Sunday 6, as the datetime transformer
// computes them from the same seconds. Second and minute are the expansion's own (no meta
// describes them); the others, which the shared statistics jobs compute too, are the column kinds'.
const char* const kParts[] = {"second", "minute", "hour", "dow", "day", "month", "year"};

// The part of that name, one of kParts, of a column of seconds.
inline py::object part_column(const std::string& name, const py::object& seconds) {
    if (name == "second") return ck::spark::cycle(F(), F().attr("floor")(seconds), 60);
    if (name == "minute") return ck::spark::cycle(F(), F().attr("floor")(seconds / py::int_(60)), 60);
    return ck::calendar_part(name)->spark(F(), seconds);
}

inline py::object missing_values_for(py::handle self, py::handle col) {
    return self.attr("_missing_values_type_map")[self.attr("_schema")[col]];
}

inline std::string type_name_of(py::handle type) { return qv::str(type.attr("typeName")()); }

inline bool is_integral_type(py::handle type) {
    std::string name = type_name_of(type);
    return name == "integer" || name == "long";
}

inline bool is_numeric_type(py::handle type) {
    std::string name = type_name_of(type);
    return is_integral_type(type) || name == "float" || name == "double";
}

inline bool is_date_column(py::handle self, py::handle col) {
    return is_instance(self.attr("_schema_raw")[col], "DateType");
}

// ---- what the shared jobs read ------------------------------------------------------------------

// A column of the preprocessed frame, or a calendar part of a time column (keyed by the pair
// (column, part)), as the shared jobs read it: its cells, their Spark type and missing values, and
// for the census, the code of each cell's resolution (none for a probe without one; a timestamp's on
// the session zone's clock, and on UTC's as `utc_resolution`) and, for a float or double column, the
// value each cell stands for, for a timestamp column its reading on the session zone's clock
// (`written`, a column of the census's frame), with that zone's name (`zone`).
struct Probe {
    py::object key, cells, type, missing, resolution, utc_resolution, written, zone;
};

inline Probe column_probe(py::handle self, py::handle col) {
    py::object type = self.attr("_schema")[col];
    py::object missing = self.attr("_missing_values_type_map")[type];
    return {py::reinterpret_borrow<py::object>(col), column_ref(col), type, missing};
}

inline Probe part_probe(py::handle self, py::handle col, py::handle feature) {
    py::object type = spark_type("IntegerType");  // the type of every calendar part
    return {py::make_tuple(col, feature), part_column(qv::str(feature), column_ref(col)), type,
            self.attr("_missing_values_type_map")[type]};
}

inline Probe probe_of(py::handle self, py::handle key) {
    if (!PyTuple_Check(key.ptr())) return column_probe(self, key);
    py::tuple pair = py::reinterpret_borrow<py::tuple>(key);
    return part_probe(self, pair[0], pair[1]);
}

// The calendar parts by which the meta inference describes a time column.
inline py::list profiled_parts(py::handle raw_type) {
    if (!is_datetime_type(raw_type)) return py::list();
    return ck::calendar_part_names(is_instance(raw_type, "DateType"));
}

inline std::vector<Probe> part_probes(py::handle self) {
    std::vector<Probe> probes;
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_schema_raw")))
        for (auto part : profiled_parts(item.second)) probes.push_back(part_probe(self, item.first, part));
    return probes;
}

// A frame of calendar parts that the shared jobs of `self` cover is remembered with the key of
// each part: a source built over it (the meta inference builds one per time column) then reads
// the answers of `self` instead of reading the table again.
inline void remember_calendar_frame(py::handle self, py::handle col, py::handle features, py::handle frame) {
    py::list profiled = profiled_parts(self.attr("_schema_raw")[col]);
    py::list keys;
    for (auto feature : features) {
        if (!qv::contains(profiled, feature)) return;
        keys.append(py::make_tuple(col, feature));
    }
    calendar_frames()[frame] = py::make_tuple(self, py::tuple(keys));
}

// For a source over remembered calendar parts: the source that expanded them and the key of the
// column there.
inline std::pair<py::object, py::object> origin_of(py::handle self, py::handle col) {
    py::tuple origin = self.attr("_calendar_origin");
    py::object position = self.attr("columns").attr("index")(col);
    return {origin[0], py::tuple(origin[1])[position.cast<size_t>()]};
}

// Stacks the cells of several probes so that one aggregation answers for all of them. `frame`
// holds the cells of probe i as column "c<i>"; the stack has one row per probe and row of `frame`:
// the probe's index ("probe"), its cell in the slot of its Spark type ("s<slot_of[i]>", the other
// slots null), and the `kept` columns of `frame`.
struct Stack {
    py::object frame;
    std::vector<size_t> slot_of;
    size_t slots = 0;
};

inline Stack stack_probes(py::handle frame, const std::vector<Probe>& probes, py::list kept) {
    Stack stack;
    std::vector<py::object> slot_types;
    for (const auto& probe : probes) {
        size_t slot = 0;
        while (slot < slot_types.size() && !slot_types[slot].equal(probe.type)) ++slot;
        if (slot == slot_types.size()) slot_types.push_back(probe.type);
        stack.slot_of.push_back(slot);
    }
    py::list rows;
    for (size_t i = 0; i < probes.size(); ++i) {
        py::list fields;
        fields.append(lit(py::int_(i)).attr("alias")("probe"));
        for (size_t slot = 0; slot < slot_types.size(); ++slot) {
            py::object cell = slot == stack.slot_of[i] ? F().attr("col")(numbered("c", i))
                                                       : lit(none()).attr("cast")(slot_types[slot]);
            fields.append(cell.attr("alias")(numbered("s", slot)));
        }
        rows.append(F().attr("struct")(*fields));
    }
    kept.append(F().attr("inline")(F().attr("array")(*rows)));
    stack.frame = frame.attr("select")(*kept);
    stack.slots = slot_types.size();
    return stack;
}

// Each probe's cells as column "c<i>" of the statistics frame, after the `first` columns.
inline py::object select_probes(py::handle self, const std::vector<Probe>& probes, py::list first,
                         py::object (*cells_of)(const Probe&)) {
    for (size_t i = 0; i < probes.size(); ++i) first.append(cells_of(probes[i]).attr("alias")(numbered("c", i)));
    return self.attr("_df_statistics").attr("select")(*first);
}

// ---- resolution ----------------------------------------------------------------------------------

// What a column's values are written on (resolution.hpp), learned by the census in the rules the
// pandas source loops over: each present cell's code, and the column's the largest of them (the
// coarsest unit, the fewest digits, on which every value lies). Floats by their decimal digits,
// timestamps and day-time intervals by their time unit; a date always lies on whole days, and other
// types have no resolution. The codes are Spark SQL over the column's quoted name: through the
// Column API, a chain of sixteen conditions would cost hundreds of calls into the JVM per column.

// A Spark SQL double literal of `value`, in the digits that Python writes it with (read back exactly).
inline std::string sql_double(double value) { return qv::cat(value, "D"); }

// The microseconds that the seconds of a timestamp (SQL text) stand for: their nearest whole number.
inline std::string micros_text(const std::string& seconds) {
    return qv::cat("CAST(rint(", seconds, " * ", sql_double(static_cast<double>(kMicrosPerSecond)), ") AS BIGINT)");
}

// A Spark SQL text literal of `text`, its quotes and backslashes escaped.
inline std::string sql_text(const std::string& text) {
    std::string literal = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') literal += '\\';
        literal += c;
    }
    return literal + "'";
}

// The reading of `zone`'s clock at a timestamp's microseconds (SQL text), as microseconds counted in
// UTC: a timestamp's unit is learned on the clock of the session's zone, as the pandas source reads a
// zoned column on its zone's, and on UTC's; it is the coarser of the two, and its sampled values are
// rounded on the clock that gives it. The zone is named, not read from the session as a plan runs:
// a sample read after the session's zone changed is the same sample.
inline std::string zone_clock_micros(const std::string& micros, const std::string& zone) {
    return qv::cat("unix_micros(from_utc_timestamp(timestamp_micros(", micros, "), ", sql_text(zone), "))");
}

// CASE WHEN holds(0) THEN 0 WHEN holds(1) THEN 1 ... ELSE count END: the first code that holds.
template <class Holds>
std::string first_code(int count, Holds holds) {
    std::string text = "CASE";
    for (int code = 0; code < count; ++code) text += qv::cat(" WHEN ", holds(code), " THEN ", code);
    return qv::cat(text, " ELSE ", count, " END");
}

// time_unit_of over microseconds (SQL text).
inline std::string time_unit_code(const std::string& micros) {
    return first_code(qr::kNoTimeUnit,
                      [&](int code) { return qv::cat(micros, " % ", qr::kTimeUnits[code].microseconds, " = 0"); });
}

// The local midnight (SQL text) of a reading of a clock.
inline std::string midnight_of_reading(const std::string& reading) {
    return qv::cat("(", reading, " - pmod(", reading, ", ", qr::kTimeUnits[0].microseconds, "))");
}

// time_unit_of a timestamp on `zone`'s clock, from its seconds and its reading (SQL text): a value at
// the first instant of its local day (the microsecond before it read on the day before) counts as a
// whole day (where clocks go forward at midnight, that day starts at 01:00).
inline std::string zone_time_unit_code(const std::string& seconds, const std::string& reading,
                                       const std::string& zone) {
    std::string before = zone_clock_micros(qv::cat("(", micros_text(seconds), " - 1)"), zone);
    return qv::cat("CASE WHEN ", midnight_of_reading(reading), " != ", midnight_of_reading(before), " THEN 0 ELSE ",
                   time_unit_code(reading), " END");
}

// written_value over a float or double column (`type`): the short decimal a value lies within a few
// units in the last place of, scaled by the power of ten for its magnitude, else the value. The
// census computes it once per cell, in a column of its own before the aggregates that read it many
// times (inlined into each, it would make methods too long for the JVM to compile).
template <class T>
std::string written_value_code(const std::string& value, const std::string& type) {
    using Short = qr::ShortDecimals<T>;
    std::string scale =
        qv::cat("CASE WHEN abs(", value, ") >= ", sql_double(qr::ten_to(Short::kSignificantDigits)), " THEN NULL");
    for (int digits = 0; digits <= qr::kMaxDecimalDigits; ++digits)
        scale += qv::cat(" WHEN abs(", value, ") >= ", sql_double(qr::short_decimal_floor<T>(digits)), " THEN ",
                         sql_double(qr::power_of_ten(digits)));
    scale += " END";
    std::string scaled = qv::cat("(", value, " * ", scale, ")");
    std::string decimal = qv::cat("rint(", scaled, ") / ", scale);
    if (type == "float") decimal = qv::cat("CAST(", decimal, " AS FLOAT)");
    return qv::cat("CASE WHEN abs(rint(", scaled, ") - ", scaled, ") <= ", sql_double(Short::kTolerance), " * abs(",
                   scaled, ") THEN ", decimal, " ELSE ", value, " END");
}

// decimal_digits_of over the values a float or double column (`type`) stands for: rint(x * 10^k) /
// 10^k == x in double arithmetic (a float widened to double by the product), as Java evaluates it
// too, a float's brought back to float before the comparison; a value too large to hold k more
// digits (at or past kWholeAbove at that scale) is written with them.
inline std::string decimal_digits_code(const std::string& value, const std::string& type) {
    return first_code(qr::kNoDigits, [&](int digits) {
        std::string scaled = qv::cat(value, " * ", sql_double(qr::power_of_ten(digits)));
        std::string back = qv::cat("rint(", scaled, ") / ", sql_double(qr::power_of_ten(digits)));
        if (type == "float") back = qv::cat("CAST(", back, " AS FLOAT)");
        return qv::cat("(", back, " = ", value, " OR abs(", scaled, ") >= ", sql_double(qr::kWholeAbove), ")");
    });
}

// How the values of a column of that raw type are resolved.
enum class Resolved { not_at_all, by_digits, by_time_unit };

inline Resolved resolved_by(py::handle raw_type) {
    std::string name = type_name_of(raw_type);
    if (name == "float" || name == "double") return Resolved::by_digits;
    if (name == "timestamp" || name == "timestamp_ntz" || is_instance(raw_type, "DayTimeIntervalType"))
        return Resolved::by_time_unit;
    return Resolved::not_at_all;
}

// Whether the source holds a column of a type that has a resolution.
inline bool has_resolved_columns(py::handle self) {
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_schema_raw")))
        if (resolved_by(item.second) != Resolved::not_at_all) return true;
    return false;
}

// The census frame's column of the values that probe i's cells stand for.
inline std::string written_name(size_t i) { return qv::cat("written value ", i); }

// The time zone a session is set to now.
inline std::string zone_of_session(py::handle session) {
    return qv::str(session.attr("conf").attr("get")("spark.sql.session.timeZone"));
}

// Whether a zone is UTC by one of its usual names: a timestamp's unit is then learned on one clock
// (under another name of UTC, on both, to the same result).
inline bool is_utc(const std::string& zone) {
    for (const char* utc : {"UTC", "Etc/UTC", "GMT", "Etc/GMT", "Z", "+00:00"})
        if (zone == utc) return true;
    return false;
}

// The probe's resolution, for a column of the preprocessed frame and its raw type, as probe i of the
// census: none for a type without one. Timestamps arrive as seconds (a timestamp_ntz's are its wall
// clock's), intervals as microseconds; a timestamp is read on the clock of `zone`, the session's, too
// unless that is UTC.
inline void resolve(Probe& probe, size_t i, py::handle col, py::handle raw_type, const std::string& zone) {
    std::string cells = quoted_name(col), type = type_name_of(raw_type);
    std::string written = quoted_name(py::str(written_name(i)));
    switch (resolved_by(raw_type)) {
        case Resolved::by_digits: {
            std::string value = type == "float" ? written_value_code<float>(cells, type)
                                                : written_value_code<double>(cells, type);
            probe.written = F().attr("expr")(value).attr("alias")(written_name(i));
            probe.resolution = F().attr("expr")(decimal_digits_code(written, type));
            break;
        }
        case Resolved::by_time_unit: {
            if (type == "timestamp" && !is_utc(zone)) {
                py::object reading = F().attr("expr")(zone_clock_micros(micros_text(cells), zone));
                probe.written = reading.attr("alias")(written_name(i));
                probe.resolution = F().attr("expr")(zone_time_unit_code(cells, written, zone));
                probe.utc_resolution = F().attr("expr")(time_unit_code(micros_text(cells)));
                probe.zone = py::str(zone);
                break;
            }
            std::string micros = is_datetime_type(raw_type) ? micros_text(cells) : cells;
            probe.resolution = F().attr("expr")(time_unit_code(micros));
            break;
        }
        case Resolved::not_at_all: break;
    }
}

// ---- the census -----------------------------------------------------------------------------------

// The present cells of a probe: none of its missing values.
inline py::object present_cells_of(const Probe& probe) {
    return F().attr("when")(is_present(probe.cells, probe.missing), probe.cells);
}

inline std::vector<Probe> census_probes(py::handle self) {
    std::vector<Probe> probes;
    const std::string zone = zone_of_session(self.attr("_df_raw").attr("sparkSession"));
    for (auto col : self.attr("columns")) {
        Probe probe = column_probe(self, col);
        resolve(probe, probes.size(), col, self.attr("_schema_raw")[col], zone);
        probes.push_back(std::move(probe));
    }
    for (auto& probe : part_probes(self)) probes.push_back(std::move(probe));
    return probes;
}

// The census's names of probe i's aggregates: the count of its j-th possible missing value, the
// minimum ("min") or maximum ("max") of its present cells, and its resolution ("resolution", and a
// timestamp's on UTC's clock, "utc resolution").
inline std::string missing_count_name(size_t i, size_t j) { return qv::cat("m", i, "_", j); }
inline std::string bound_name(const char* bound, size_t i) { return qv::cat(bound, i); }

// Per probe: the count of each possible missing value, for a numeric probe the minimum and maximum
// of its present cells, and for a probe with a resolution the largest code of its present cells
// (none when it has none).
inline py::list census_aggregates(const std::vector<Probe>& probes) {
    py::list selected;
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& probe = probes[i];
        size_t j = 0;
        for (auto entry : probe.missing) {
            py::object count = count_where(is_missing_entry(probe.cells, entry));
            selected.append(count.attr("alias")(missing_count_name(i, j++)));
        }
        const std::pair<py::object, const char*> resolutions[] = {{probe.resolution, "resolution"},
                                                                 {probe.utc_resolution, "utc resolution"}};
        for (const auto& [codes, name] : resolutions) {
            if (!codes) continue;
            py::object present = F().attr("when")(is_present(probe.cells, probe.missing), codes);
            selected.append(F().attr("max")(present).attr("alias")(bound_name(name, i)));
        }
        if (!is_numeric_type(probe.type)) continue;
        for (const char* bound : {"min", "max"})
            selected.append(F().attr(bound)(present_cells_of(probe)).attr("alias")(bound_name(bound, i)));
    }
    return selected;
}

// A timestamp's resolution: the coarser of its codes on the session zone's clock and on UTC's (a
// column of UTC midnights shown in another zone is a column of days too), with whether it is UTC's
// ("on utc clock"), as it is where both give one unit, and else the zone's name ("zone"), kept so that
// its sampled values are rounded on that clock whatever zone the session is set to later.
inline void on_coarser_clock(py::dict& entry, py::object utc_code, const py::object& zone) {
    py::object session_code = entry["resolution"];
    bool utc = session_code.is_none() || (!utc_code.is_none() && utc_code <= session_code);
    if (utc) entry["resolution"] = utc_code;
    else entry["zone"] = zone;
    entry["on utc clock"] = py::bool_(utc);
}

// The row of census_aggregates read back: each key's "missing" counts, if numeric "min" and "max",
// and if it has one, its "resolution" (for a timestamp, with its clock).
inline py::dict census_entries(const std::vector<Probe>& probes, const py::tuple& row, const Places& at) {
    py::dict census;
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& probe = probes[i];
        py::dict entry, missing;
        size_t j = 0;
        for (auto value : probe.missing) missing[value] = row[at[missing_count_name(i, j++)]];
        entry["missing"] = missing;
        if (is_numeric_type(probe.type))
            for (const char* bound : {"min", "max"}) entry[bound] = row[at[bound_name(bound, i)]];
        if (probe.resolution) entry["resolution"] = row[at[bound_name("resolution", i)]];
        if (probe.utc_resolution) on_coarser_clock(entry, row[at[bound_name("utc resolution", i)]], probe.zone);
        census[probe.key] = entry;
    }
    return census;
}

// One select of aggregates over every column and every profiled calendar part, one row collected,
// over the statistics frame with the values that float cells stand for beside it.
inline py::dict run_census(py::handle self) {
    std::vector<Probe> probes = census_probes(self);
    py::list columns;
    columns.append("*");
    for (const auto& probe : probes)
        if (probe.written) columns.append(probe.written);
    py::object frame = self.attr("_df_statistics").attr("select")(*columns);
    py::object aggregates = frame.attr("select")(*census_aggregates(probes));
    return census_entries(probes, collect_one_row(aggregates), Places(aggregates));
}

// The census of the source, run once: a source over remembered calendar parts takes its entries
// from the census of the source that expanded them.
inline py::dict census_of(py::handle self) {
    py::object census = self.attr("_census");
    if (!census.is_none()) return census;
    py::dict made;
    if (self.attr("_calendar_origin").is_none()) {
        made = run_census(self);
    } else {
        for (auto col : self.attr("columns")) {
            auto origin = origin_of(self, col);
            made[col] = census_of(origin.first)[origin.second];
        }
    }
    self.attr("_census") = made;
    return made;
}

inline long long missing_total(py::handle entry) {
    long long total = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(entry["missing"])) total += item.second.cast<long long>();
    return total;
}

// The resolution code that the census learned of a column: none for a column whose type has none,
// or that holds no present value.
inline py::object resolution_of(py::handle self, py::handle col) {
    return census_of(self)[col].attr("get")("resolution");
}

// Whether the census learned a timestamp column's resolution on UTC's clock (else on the session
// zone's).
inline bool resolved_on_utc_clock(py::handle self, py::handle col) {
    return qv::truthy(census_of(self)[col].attr("get")("on utc clock", true));
}

// The zone on whose clock the census learned a timestamp column's resolution, where that was not
// UTC's; a census that did not keep it (made by an earlier version) leaves it to `session`'s zone now.
inline std::string resolution_zone(py::handle self, py::handle col, py::handle session) {
    py::object zone = census_of(self)[col].attr("get")("zone");
    return zone.is_none() ? zone_of_session(session) : qv::str(zone);
}

// ---- distinct counts ------------------------------------------------------------------------------

// One job for the number of distinct present values of every probe: the present cells stacked,
// made distinct, and the filled slots counted per probe (a missing cell fills none).
inline void run_distinct_batch(py::handle self, const std::vector<Probe>& probes) {
    Stack stack = stack_probes(select_probes(self, probes, py::list(), present_cells_of), probes, py::list());
    py::list filled;
    for (size_t slot = 0; slot < stack.slots; ++slot)
        filled.append(F().attr("count")(F().attr("col")(numbered("s", slot))).attr("alias")(numbered("n", slot)));
    py::object grouped = stack.frame.attr("distinct")().attr("groupBy")("probe").attr("agg")(*filled);
    Places at(grouped);
    const size_t probe = at["probe"];
    std::vector<size_t> counted = at.numbered("n", stack.slots);
    std::vector<long long> counts(probes.size(), 0);
    for (auto item : grouped.attr("collect")()) {
        py::tuple fields = py::reinterpret_borrow<py::tuple>(item);
        for (size_t place : counted) counts[fields[probe].cast<size_t>()] += fields[place].cast<long long>();
    }
    py::dict done = self.attr("_distinct_counts");
    for (size_t i = 0; i < probes.size(); ++i) done[probes[i].key] = py::int_(counts[i]);
}

// The distinct count of a column; the first one asked counts every integer column too (the meta
// inference asks them all).
inline py::object distinct_count(py::handle self, py::handle col) {
    py::dict done = self.attr("_distinct_counts");
    if (!done.contains(col)) {
        std::vector<Probe> probes{column_probe(self, col)};
        for (auto other : self.attr("columns"))
            if (!other.equal(col) && !done.contains(other) && is_integral_type(self.attr("_schema")[other]))
                probes.push_back(column_probe(self, other));
        run_distinct_batch(self, probes);
    }
    return done[col];
}

// ---- categories and frequencies ---------------------------------------------------------------

// Integer columns with fewer distinct values than this join the shared group-by: the meta
// inference describes an integer column by categories below a threshold of its own (10 by
// default); a column past this bound that it asks anyway is grouped on its own.
constexpr long long kFewDistinctValues = 100;

// Whether the meta inference will ask the categories of a column: texts and booleans always,
// integers (not dates) with few distinct values once they are counted.
inline bool asks_categories(py::handle self, py::handle col) {
    py::object type = self.attr("_schema")[col];
    std::string name = type_name_of(type);
    if (name == "string" || name == "boolean") return true;
    py::dict distinct = self.attr("_distinct_counts");
    if (!is_integral_type(type) || is_date_column(self, col) || !distinct.contains(col)) return false;
    return distinct[col].cast<long long>() < kFewDistinctValues;
}

// The asked key and every key whose categories are still to come.
inline std::vector<Probe> frequency_plan(py::handle self, py::handle asked) {
    py::dict done = self.attr("_frequency_groups");
    std::vector<Probe> probes{probe_of(self, asked)};
    auto wanted = [&](py::handle key) { return !done.contains(key) && !key.equal(asked); };
    for (auto col : self.attr("columns"))
        if (wanted(col) && asks_categories(self, col)) probes.push_back(column_probe(self, col));
    for (auto& probe : part_probes(self))
        if (wanted(probe.key)) probes.push_back(std::move(probe));
    return probes;
}

inline py::object cells_of(const Probe& probe) { return probe.cells; }

// One group-by for every probe of the plan: each distinct cell (missing ones included) with its
// count and its first row, stored as (value, count, first) under the probe's key.
inline void run_frequency_batch(py::handle self, const std::vector<Probe>& probes) {
    py::list row;
    row.append(F().attr("monotonically_increasing_id")().attr("alias")("row"));
    py::list kept;
    kept.append(F().attr("col")("row"));
    Stack stack = stack_probes(select_probes(self, probes, row, cells_of), probes, kept);
    py::list keys;
    keys.append("probe");
    for (size_t slot = 0; slot < stack.slots; ++slot) keys.append(py::str(numbered("s", slot)));
    py::object grouped = stack.frame.attr("groupBy")(*keys).attr("agg")(
        F().attr("count")(lit(py::int_(1))).attr("alias")("count"),
        F().attr("min")(F().attr("col")("row")).attr("alias")("first"));
    Places at(grouped);
    const size_t probe = at["probe"], count = at["count"], first = at["first"];
    std::vector<size_t> cell = at.numbered("s", stack.slots);
    std::vector<py::list> groups(probes.size());
    for (auto item : grouped.attr("collect")()) {
        py::tuple fields = py::reinterpret_borrow<py::tuple>(item);
        size_t i = fields[probe].cast<size_t>();
        groups[i].append(py::make_tuple(fields[cell[stack.slot_of[i]]], fields[count], fields[first]));
    }
    py::dict done = self.attr("_frequency_groups");
    for (size_t i = 0; i < probes.size(); ++i) done[probes[i].key] = groups[i];
}

inline py::list frequency_groups_of_key(py::handle self, py::handle key) {
    py::dict done = self.attr("_frequency_groups");
    if (!done.contains(key)) run_frequency_batch(self, frequency_plan(self, key));
    return done[key];
}

inline py::list frequency_groups(py::handle self, py::handle col) {
    if (self.attr("_calendar_origin").is_none()) return frequency_groups_of_key(self, col);
    auto origin = origin_of(self, col);
    return frequency_groups_of_key(origin.first, origin.second);
}

// A category of a column: its value, its count and its first row.
struct Group {
    py::object value;
    long long count, first;
};

// The categories of a column in order of first appearance, the table's missing values left out.
inline std::vector<Group> present_groups(py::handle self, py::handle col) {
    py::object possible = missing_values_for(self, col);
    std::vector<Group> groups;
    for (auto row : frequency_groups(self, col)) {
        py::tuple fields = py::reinterpret_borrow<py::tuple>(row);
        if (qv::truthy(uses().isin(fields[0], possible))) continue;
        groups.push_back({fields[0], fields[1].cast<long long>(), fields[2].cast<long long>()});
    }
    std::sort(groups.begin(), groups.end(), [](const Group& x, const Group& y) { return x.first < y.first; });
    return groups;
}

// ---- quantiles ------------------------------------------------------------------------------------

// The quantiles i / n, i = 1..n, of the columns in one approximate-quantile job.
inline py::dict approximate_quantiles(py::handle self, const py::list& cols, long long n) {
    py::list probabilities, names;
    for (long long i = 1; i <= n; ++i)
        probabilities.append(py::float_(static_cast<double>(i) / static_cast<double>(n)));
    for (auto col : cols) names.append(py::str(quoted_name(col)));
    double relative_error = self.attr("_quantile_error").cast<double>() / static_cast<double>(n);
    py::list lists = self.attr("_df_statistics").attr("approxQuantile")(
        py::arg("col") = names, py::arg("probabilities") = probabilities, py::arg("relativeError") = relative_error);
    py::dict quantiles;
    size_t i = 0;
    for (auto col : cols) quantiles[col] = lists[i++];
    return quantiles;
}

// Approximate quantiles are values of the column: for a column with fewer present values than
// quantiles they would repeat its values, onto which the inverse mapping would then land. Such
// columns get the pandas source's quantiles, interpolated between their present values, which one
// job collects for all of them (fewer than n per column) from the rows that hold one.
inline py::dict interpolated_quantiles(py::handle self, const py::list& cols, long long n) {
    py::list cells;
    py::object holds_one;
    for (size_t i = 0; i < py::len(cols); ++i) {
        py::object present = present_cells_of(column_probe(self, cols[i]));
        cells.append(present.attr("alias")(numbered("c", i)));
        py::object held = present.attr("isNotNull")();
        holds_one = holds_one ? holds_one | held : held;
    }
    py::object held = self.attr("_df_statistics").attr("select")(*cells).attr("where")(holds_one);
    Places at(held);
    py::list rows = held.attr("collect")();
    py::dict quantiles;
    for (size_t i = 0; i < py::len(cols); ++i) {
        size_t place = at[numbered("c", i)];
        py::list values;
        for (auto row : rows) {
            py::object value = py::reinterpret_borrow<py::tuple>(row)[place];
            if (!value.is_none()) values.append(value);
        }
        quantiles[cols[i]] = qs::interpolated_quantiles(uses().np.attr("array")(values, "float64"), n);
    }
    return quantiles;
}

inline long long present_count(py::handle self, py::handle col) {
    return self.attr("num_rows").cast<long long>() - self.attr("get_missing_value_count")(col).cast<long long>();
}

// Every column's quantiles: those with fewer present values than n interpolated, the others
// approximated, each kind in one job for all of its columns.
inline py::dict quantiles_by_count(py::handle self, py::handle cols, long long n) {
    py::list few, many;
    for (auto col : cols) (present_count(self, col) < n ? few : many).append(col);
    py::dict approximated = py::len(many) > 0 ? approximate_quantiles(self, many, n) : py::dict();
    py::dict interpolated = py::len(few) > 0 ? interpolated_quantiles(self, few, n) : py::dict();
    py::dict quantiles;
    for (auto col : cols) quantiles[col] = interpolated.contains(col) ? interpolated[col] : approximated[col];
    return quantiles;
}

// ---- unique gaps --------------------------------------------------------------------------------

// n distinct values, all multiples of one unit, that span (n - 1) units are consecutive multiples:
// their only gap is the unit. Dates count in whole days of seconds, other integer columns in ones.
// None when the census cannot tell.
inline py::object consecutive_gaps(py::handle self, py::handle col) {
    if (!is_integral_type(self.attr("_schema")[col])) return none();
    py::dict entry = census_of(self)[col];
    long long distinct = distinct_count(self, col).cast<long long>();
    if (distinct != self.attr("num_rows").cast<long long>() - missing_total(entry)) return none();
    py::int_ unit(is_date_column(self, col) ? kSecondsPerDay : 1);
    py::object span = entry["max"] - entry["min"];
    if (!span.equal(unit * py::int_(distinct - 1))) return none();
    py::list gaps;
    if (distinct > 1) gaps.append(unit);
    return std::move(gaps);
}

// The asked column and every other counted integer column whose values are all distinct and
// present (the meta inference asks their gaps) when the census cannot tell their gaps.
inline std::vector<Probe> gap_plan(py::handle self, py::handle asked) {
    std::vector<Probe> probes{column_probe(self, asked)};
    py::dict done = self.attr("_unique_gaps");
    py::dict distinct = self.attr("_distinct_counts");
    py::object num_rows = self.attr("num_rows");
    for (auto col : self.attr("columns")) {
        if (col.equal(asked) || done.contains(col) || !distinct.contains(col)) continue;
        // A caller may have counted the distinct values of any column; only integers have gaps.
        if (!is_integral_type(self.attr("_schema")[col])) continue;
        if (py::object(distinct[col]).equal(num_rows) && consecutive_gaps(self, col).is_none())
            probes.push_back(column_probe(self, col));
    }
    return probes;
}

// The gaps are those of a column's present values in ascending order. One window over a whole
// column would move it into one task; instead the batch's present cells are range-partitioned by
// (probe, value), each task orders the values of its own ranges, and the driver adds the gap across
// each range boundary: the next range's first value of a probe minus the last value before it.

// A probe's cells as the gap job subtracts them: an int column's as longs, so that a gap wider
// than an int can hold does not wrap around.
inline Probe subtracted_as_long(Probe probe) {
    if (type_name_of(probe.type) != "integer") return probe;
    probe.cells = probe.cells.attr("cast")("long");
    probe.type = spark_type("LongType");
    return probe;
}

// later - earlier, as Spark subtracts two values of the type (longs wrapping around, as outside ANSI
// mode; floats in single precision): a gap across a range boundary is the one Spark would have
// found inside a range.
inline py::object spark_difference(py::handle type, py::handle later, py::handle earlier) {
    std::string name = type_name_of(type);
    if (name == "long")
        return py::int_(static_cast<long long>(static_cast<unsigned long long>(later.cast<long long>()) -
                                               static_cast<unsigned long long>(earlier.cast<long long>())));
    if (name == "float") return py::float_(static_cast<double>(later.cast<float>() - earlier.cast<float>()));
    return py::float_(later.cast<double>() - earlier.cast<double>());
}

// The stack's present cells range-partitioned by (probe, value) across Spark's shuffle partitions,
// each with its "range": the partition it landed in, numbered in the order of the values.
inline py::object ranged_cells(const Stack& stack, const py::list& values) {
    py::object filled;
    for (auto value : values) {
        py::object cell = value.attr("isNotNull")();
        filled = filled ? filled | cell : cell;
    }
    return stack.frame.attr("where")(filled)
        .attr("repartitionByRange")(F().attr("col")("probe"), *values)
        .attr("withColumn")("range", F().attr("spark_partition_id")());
}

// Each ranged cell with its neighbours in its range and probe, in the order of the values: the
// probe of the cell before it ("before") and after it ("after"), null at the range's ends, and the
// value before it ("p<slot>").
inline py::object with_neighbours(py::object ranged, const py::list& values) {
    py::object probe = F().attr("col")("probe");
    py::object within = uses().window.attr("partitionBy")("range", "probe").attr("orderBy")(*values);
    ranged = ranged.attr("withColumn")("before", F().attr("lag")(probe).attr("over")(within));
    ranged = ranged.attr("withColumn")("after", F().attr("lead")(probe).attr("over")(within));
    for (size_t slot = 0; slot < py::len(values); ++slot)
        ranged = ranged.attr("withColumn")(numbered("p", slot), F().attr("lag")(values[slot]).attr("over")(within));
    return ranged;
}

// Per cell: its probe, its gap to the value before it ("g<slot>") and, for the first and last cells
// of a range and probe, the range, which end the cell is ("starts", "ends") and its value
// ("v<slot>"). The other cells' ends are null, so that distinct rows keep one row per gap.
inline py::list gaps_and_range_ends(const py::list& values) {
    py::object starts = F().attr("col")("before").attr("isNull")();
    py::object ends = F().attr("col")("after").attr("isNull")();
    py::object end = starts | ends;
    py::list columns;
    columns.append(F().attr("col")("probe"));
    columns.append(F().attr("when")(end, F().attr("col")("range")).attr("alias")("range"));
    columns.append(F().attr("when")(end, starts).attr("alias")("starts"));
    columns.append(F().attr("when")(end, ends).attr("alias")("ends"));
    for (size_t slot = 0; slot < py::len(values); ++slot)
        columns.append(
            (py::object(values[slot]) - F().attr("col")(numbered("p", slot))).attr("alias")(numbered("g", slot)));
    for (size_t slot = 0; slot < py::len(values); ++slot)
        columns.append(F().attr("when")(end, values[slot]).attr("alias")(numbered("v", slot)));
    return columns;
}

// A gap kept unless a missing value or an infinity minus itself made it.
inline void keep_gap(py::set& gaps, py::handle gap) {
    if (!gap.is_none() && !is_nan_entry(gap)) gaps.add(gap);
}

// The first and last value of a probe in one range.
struct RangeEnds {
    py::object first, last;
};

// The gaps of every probe of the plan, stored in ascending order under the probe's key. One job
// collects the distinct rows of gaps_and_range_ends; the range partitioning runs one more, which
// samples the cells for the range bounds.
inline void run_gap_batch(py::handle self, const std::vector<Probe>& plan) {
    std::vector<Probe> probes;
    for (const auto& probe : plan) probes.push_back(subtracted_as_long(probe));
    Stack stack = stack_probes(select_probes(self, probes, py::list(), present_cells_of), probes, py::list());
    py::list values;
    for (size_t slot = 0; slot < stack.slots; ++slot) values.append(F().attr("col")(numbered("s", slot)));
    py::object cells = with_neighbours(ranged_cells(stack, values), values);
    py::object distinct = cells.attr("select")(*gaps_and_range_ends(values)).attr("distinct")();
    Places at(distinct);
    const size_t probe = at["probe"], range_number = at["range"], starts = at["starts"], ends = at["ends"];
    std::vector<size_t> gap = at.numbered("g", stack.slots), end_value = at.numbered("v", stack.slots);
    std::vector<py::set> gaps(probes.size());
    std::vector<std::map<long long, RangeEnds>> ranges(probes.size());
    for (auto item : distinct.attr("collect")()) {
        py::tuple fields = py::reinterpret_borrow<py::tuple>(item);
        size_t i = fields[probe].cast<size_t>();
        size_t slot = stack.slot_of[i];
        keep_gap(gaps[i], fields[gap[slot]]);
        if (fields[range_number].is_none()) continue;
        RangeEnds& range = ranges[i][fields[range_number].cast<long long>()];
        py::object value = fields[end_value[slot]];
        if (qv::truthy(fields[starts])) range.first = value;
        if (qv::truthy(fields[ends])) range.last = value;
    }
    py::dict done = self.attr("_unique_gaps");
    for (size_t i = 0; i < probes.size(); ++i) {
        const RangeEnds* before = nullptr;
        for (const auto& range : ranges[i]) {
            if (before) keep_gap(gaps[i], spark_difference(probes[i].type, range.second.first, before->last));
            before = &range.second;
        }
        py::list ascending(gaps[i]);
        ascending.attr("sort")();
        done[probes[i].key] = ascending;
    }
}

}  // namespace quorvel::spark_jobs
