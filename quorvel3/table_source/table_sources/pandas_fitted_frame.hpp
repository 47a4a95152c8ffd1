// What the pandas source gives back of the frame it was built on. It learns that frame as its casts
// leave it (whole floats as nullable integers, object, category, period and interval columns as
// booleans or texts, times in nanoseconds or, beyond the years those hold, microseconds, a zoned
// column as its UTC instants); a sample gets every column back in the fitted frame's own dtype, its
// missing cells as that dtype writes them, the real values that an object, category, period or
// interval column's texts stand for, and its times and floats on the resolution the source learned
// of the column (resolution.hpp) and within the real range.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pandas_kernels.hpp"

namespace quorvel::pandas_fitted_frame {

namespace pk = pandas_kernels;

struct Uses {
    py::object pandas = qv::import("pandas");
    py::object numpy = qv::import("numpy");
    py::object isna = pandas.attr("isna");
    py::object na = pandas.attr("NA");
    py::object zoned = pandas.attr("DatetimeTZDtype");
    py::object categorical = pandas.attr("CategoricalDtype");
    py::object text = pandas.attr("StringDtype");
    py::object extension = pandas.attr("api").attr("extensions").attr("ExtensionDtype");
    py::object numpy_dtype = numpy.attr("dtype");
    py::object numpy_bool = numpy.attr("bool_");
    py::object ndarray = numpy.attr("ndarray");
    py::object deepcopy = qv::import("copy").attr("deepcopy");
};
inline const Uses& uses() { return qv::filled_once<Uses>(); }

// pandas' isna for one value, answered without the call for the plain scalars a cell usually is. A
// cell that holds several values (a list, an array) is a value, never missing: isna answers it cell
// by cell.
inline bool is_na(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None || v == uses().na.ptr()) return true;
    if (PyFloat_CheckExact(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || PyBool_Check(v)) return false;
    py::object answer = uses().isna(value);
    if (!PyBool_Check(answer.ptr()) && !py::isinstance(answer, uses().numpy_bool)) return false;
    return qv::truthy(answer);
}

// The nullable dtypes the source takes, whose arrays are values with a mask of missing cells.
inline bool is_masked_dtype(const std::string& name) {
    static const char* const names[] = {"boolean", "Int32", "Int64", "UInt32", "UInt64", "Float32", "Float64"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

inline py::object column_at(py::handle df, size_t position) {
    return df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
}

// ---- the dtypes the source takes -------------------------------------------------------------

// The integer dtypes the training stream has no type for, each with the dtype to cast it to.
struct Untaken {
    const char* dtype;
    const char* cast_to;
};
inline constexpr Untaken kUntakenDtypes[] = {
    {"int8", "int32"},   {"int16", "int32"},  {"uint8", "int32"}, {"uint16", "int32"}, {"uint32", "int64"},
    {"uint64", "int64"}, {"Int8", "Int32"},   {"Int16", "Int32"}, {"UInt8", "Int32"},  {"UInt16", "Int32"},
};

// An unsigned 64-bit column holding 2^63 or more: its values do not fit int64, the widest integers
// the stream carries (a cast to int64 would wrap them).
inline bool beyond_int64(py::handle df, size_t position, const std::string& dtype) {
    if (dtype != "uint64" && dtype != "UInt64") return false;
    py::object present = column_at(df, position).attr("dropna")();
    return py::len(present) > 0 && py::int_(present.attr("max")()) > py::int_(std::numeric_limits<int64_t>::max());
}

// Refused by the caller's column names, every such column in one error, before any work: deep in
// the profile they would fail by the cleaned name, or by none.
inline void refuse_untaken_dtypes(py::handle df) {
    std::string refusals;
    size_t position = 0;
    for (auto item : df.attr("dtypes").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        std::string name = qv::str(pair[1].attr("name"));
        std::string refusal;
        if (beyond_int64(df, position++, name)) {
            refusal = qv::cat("Column ", qv::Repr{pair[0]}, " has dtype ", name,
                              " and values of 2**63 or more, which do not fit int64, the widest integers the pandas "
                              "source takes: cast it to float64 or to string first.");
        } else {
            auto untaken = std::find_if(std::begin(kUntakenDtypes), std::end(kUntakenDtypes),
                                        [&](const Untaken& u) { return name == u.dtype; });
            if (untaken == std::end(kUntakenDtypes)) continue;
            py::dict cast;
            cast[pair[0]] = untaken->cast_to;
            refusal = qv::cat("Column ", qv::Repr{pair[0]}, " has dtype ", name,
                              ", which the pandas source does not take: cast it to ", untaken->cast_to,
                              " first (df.astype(", qv::Repr{cast}, ")).");
        }
        refusals += qv::cat(refusals.empty() ? "" : "\n", refusal);
    }
    if (!refusals.empty()) qv::value_error(refusals);
}

// ---- what the source keeps of the fitted frame -------------------------------------------------
//
// `_fitted_dtypes`: each cleaned name's dtype in the caller's frame. `_fitted_values`: for an object,
// category or boxed column (below) that the casts made texts of values of other types, each text
// mapped to the real value it stands for: values that write one text (1 and '1') are each given a
// text of their own in the prepared frame, so that each is learned, and comes back, as itself.
// `_fitted_missing`: an object column's own missing marker (None, NaN or pandas' NA, as its first
// missing cell holds it).

// A value that can be changed in place (a list, a dict, a set, an array): each cell that gives it
// back holds a copy of its own, so that changing one changes neither another cell nor what the
// source keeps of the fitted frame, nor the caller's frame.
inline bool is_mutable_value(PyObject* value) {
    return PyList_Check(value) || PyDict_Check(value) || PySet_Check(value) || PyByteArray_Check(value) ||
           PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(uses().ndarray.ptr()));
}

struct FittedColumn {
    py::object values_by_text, missing;
    py::object texts;  // the column's texts, where values that wrote one text were given their own; else empty
};

// Two cells are one real value when they are of one type and equal: 1 and '1', or True and 'True', write
// one text and are two values. Containers (lists, dicts, arrays), and values whose equality fails, are told
// apart by their texts alone.
inline bool same_real_value(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (is_mutable_value(a)) return true;
    int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal >= 0) return equal == 1;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return true;
}

// The distinct real values that write one text, in order of first appearance, and the text each is
// learned by.
struct ValuesOfText {
    py::object text;
    std::vector<PyObject*> values;  // borrowed from the column's cells
    std::vector<py::object> texts;
};

// A column's present cells grouped by the text the casts made of them: each cell's group and its
// value's place there.
struct RealValues {
    static constexpr size_t kMissing = static_cast<size_t>(-1);
    std::vector<ValuesOfText> groups;
    std::vector<std::pair<size_t, size_t>> places;
    bool merged = false;  // some text is written by two values
};

inline RealValues real_values(const qv::ArrayView<PyObject*>& cells, const qv::ArrayView<PyObject*>& texts) {
    RealValues real;
    real.places.assign(static_cast<size_t>(cells.size()), {RealValues::kMissing, 0});
    py::dict group_of_text;
    for (py::ssize_t i = 0; i < cells.size(); ++i) {
        if (is_na(cells[i])) continue;
        PyObject* known = PyDict_GetItemWithError(group_of_text.ptr(), texts[i]);
        if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
        size_t group = known ? PyLong_AsSize_t(known) : real.groups.size();
        if (!known) {
            group_of_text[py::handle(texts[i])] = py::int_(group);
            real.groups.push_back({py::reinterpret_borrow<py::object>(texts[i]), {}, {}});
        }
        std::vector<PyObject*>& values = real.groups[group].values;
        auto found =
            std::find_if(values.begin(), values.end(), [&](PyObject* v) { return same_real_value(v, cells[i]); });
        real.places[static_cast<size_t>(i)] = {group, static_cast<size_t>(found - values.begin())};
        if (found == values.end()) values.push_back(cells[i]);
        real.merged = real.merged || values.size() > 1;
    }
    return real;
}

// A text no other value of the column writes, for a value other than its text's own: the text followed by
// the value's type, "1 (int)".
inline py::object own_text(const py::object& text, PyObject* value, const py::set& taken) {
    py::object base = text + py::str(qv::cat(" (", Py_TYPE(value)->tp_name, ")"));
    py::object candidate = base;
    for (int k = 2; taken.contains(candidate); ++k) candidate = base + py::str(qv::cat(" ", k));
    qv::set_add(taken, candidate);
    return candidate;
}

// Each value's text: a text's str keeps it (or, where no str writes it, its first value), every other value
// is given its own.
inline void choose_texts(RealValues& real) {
    py::set taken;
    if (real.merged)
        for (const auto& group : real.groups) qv::set_add(taken, group.text);
    for (auto& group : real.groups) {
        const auto& values = group.values;
        auto str = std::find_if(values.begin(), values.end(), [](PyObject* v) { return PyUnicode_CheckExact(v); });
        size_t keeper = str == values.end() ? 0 : static_cast<size_t>(str - values.begin());
        for (size_t j = 0; j < values.size(); ++j)
            group.texts.push_back(j == keeper ? group.text : own_text(group.text, values[j], taken));
    }
}

// The column's texts with each cell's own (an object array, missing cells as they were).
inline py::object texts_of_cells(const RealValues& real, const py::object& texts) {
    py::object rewritten = texts.attr("copy")();
    qv::WritableView<PyObject*> slots(rewritten);
    for (size_t i = 0; i < real.places.size(); ++i) {
        auto [group, value] = real.places[i];
        if (group == RealValues::kMissing) continue;
        Py_XSETREF(slots[static_cast<py::ssize_t>(i)], real.groups[group].texts[value].inc_ref().ptr());
    }
    return rewritten;
}

// An object or category column's cells paired with what the casts made of them (`made`): where they
// made texts (`made_texts`) of values of other types, the value each text stands for (and the texts, where
// some were given); and the column's first missing marker.
inline FittedColumn fitted_cells(py::handle callers, py::handle made, bool made_texts) {
    FittedColumn fitted{py::object(), py::none(), py::object()};
    bool stand_for_others = false;
    qv::ArrayView<PyObject*> cells(callers.attr("to_numpy")(py::arg("dtype") = "object"));
    for (py::ssize_t i = 0; i < cells.size(); ++i) {
        if (!is_na(cells[i])) {
            stand_for_others = stand_for_others || !PyUnicode_CheckExact(cells[i]);
        } else if (fitted.missing.is_none()) {
            fitted.missing = py::reinterpret_borrow<py::object>(cells[i]);
        }
    }
    if (!made_texts || !stand_for_others) return fitted;
    py::object made_cells = made.attr("to_numpy")(py::arg("dtype") = "object");
    RealValues real = real_values(cells, qv::ArrayView<PyObject*>(made_cells));
    choose_texts(real);
    py::dict values_by_text;
    for (const auto& group : real.groups)
        for (size_t j = 0; j < group.values.size(); ++j) {
            py::handle cell(group.values[j]);
            values_by_text[group.texts[j]] =
                is_mutable_value(cell.ptr()) ? uses().deepcopy(cell) : py::reinterpret_borrow<py::object>(cell);
        }
    fitted.values_by_text = values_by_text;
    if (real.merged) fitted.texts = texts_of_cells(real, made_cells);
    return fitted;
}

// A pandas array of boxed scalars other than categories and texts (periods, intervals): the casts
// take its cells as texts, and a sample gives back the real cells in the array's dtype.
inline bool is_boxed_dtype(py::handle dtype) {
    const auto& u = uses();
    return py::isinstance(dtype, u.extension) && !py::isinstance(dtype, u.categorical) &&
           !py::isinstance(dtype, u.text) && qv::str(dtype.attr("kind")) == "O";
}

// Keeps what a sample gives back of the caller's frame `df`; where two values of a column write one text,
// the prepared frame's column takes the texts each was given.
inline void keep_fitted_frame(py::handle self, py::handle df, py::handle prepared) {
    py::dict dtypes, values, missing;
    py::object object_dtype = uses().numpy_dtype("object");
    py::list names(prepared.attr("columns"));
    for (size_t i = 0; i < py::len(names); ++i) {
        py::object callers = column_at(df, i), made = column_at(prepared, i);
        py::object dtype = callers.attr("dtype");
        dtypes[names[i]] = dtype;
        bool object = dtype.equal(object_dtype), category = py::isinstance(dtype, uses().categorical);
        if (!object && !category && !is_boxed_dtype(dtype)) continue;
        FittedColumn fitted = fitted_cells(callers, made, qv::str(made.attr("dtype").attr("name")) == "string");
        if (fitted.values_by_text) values[names[i]] = fitted.values_by_text;
        if (fitted.texts) prepared.attr("isetitem")(i, uses().pandas.attr("array")(fitted.texts, made.attr("dtype")));
        if (object) missing[names[i]] = fitted.missing;
    }
    self.attr("_fitted_dtypes") = dtypes;
    self.attr("_fitted_values") = values;
    self.attr("_fitted_missing") = missing;
}

// ---- zoned times -------------------------------------------------------------------------------

inline py::object as_times(py::handle ticks, const pk::TimeDtype& time) {
    return py::reinterpret_borrow<py::object>(ticks).attr("view")(qv::cat("M8[", time.unit, "]"));
}

// The wall-clock readings in `zone` of UTC instants, both as int64 ticks of the column's unit (NaT
// kept).
inline py::object wall_clock_ticks(py::handle utc_ticks, py::handle zone, const pk::TimeDtype& time) {
    py::object instants = uses().pandas.attr("DatetimeIndex")(as_times(utc_ticks, time)).attr("tz_localize")("UTC");
    return instants.attr("tz_convert")(zone).attr("tz_localize")(py::none()).attr("asi8");
}

// The UTC instants of wall-clock readings in `zone`: a reading the zone skips (clocks going forward)
// is the instant the skip ends, a reading it repeats (clocks going back) the one in standard time.
inline py::object instants_of_wall_clock(py::handle wall_ticks, py::handle zone, const pk::TimeDtype& time) {
    const auto& np = uses().numpy;
    py::object readings = uses().pandas.attr("DatetimeIndex")(as_times(wall_ticks, time));
    py::object standard = np.attr("zeros")(py::len(readings), py::arg("dtype") = "bool");
    py::object zoned = readings.attr("tz_localize")(zone, py::arg("ambiguous") = standard,
                                                     py::arg("nonexistent") = "shift_forward");
    return zoned.attr("tz_convert")("UTC").attr("tz_localize")(py::none()).attr("asi8");
}

// The coarsest unit every present value of a zoned column (UTC instants) lies on, read on the zone's
// clock. A value at the first instant of its local day counts as a whole day: where clocks go
// forward at midnight, that day starts at 01:00.
inline int zoned_time_unit(py::handle utc_ticks, const pk::TimeDtype& time, py::handle zone) {
    qv::ArrayView<int64_t> utc(py::reinterpret_borrow<py::object>(utc_ticks));
    qv::ArrayView<int64_t> wall(wall_clock_ticks(utc_ticks, zone, time));
    const int64_t day = resolution::kTimeUnits[0].microseconds * time.ticks_per_microsecond;
    std::vector<int> codes(static_cast<size_t>(utc.size()), 0);
    std::vector<py::ssize_t> within_day;  // the present values after their local midnight
    for (py::ssize_t i = 0; i < utc.size(); ++i) {
        if (utc[i] == pk::kNotATime) continue;
        codes[static_cast<size_t>(i)] = resolution::time_unit_of(wall[i], time.ticks_per_microsecond);
        if (codes[static_cast<size_t>(i)] != 0) within_day.push_back(i);
    }
    qv::NewArray<int64_t> midnights(static_cast<py::ssize_t>(within_day.size()), "int64");
    for (size_t k = 0; k < within_day.size(); ++k) {
        int64_t reading = wall[within_day[k]];
        midnights[static_cast<py::ssize_t>(k)] = reading - (reading % day + day) % day;
    }
    qv::ArrayView<int64_t> day_starts(instants_of_wall_clock(midnights.array(), zone, time));
    for (size_t k = 0; k < within_day.size(); ++k) {
        py::ssize_t i = within_day[k];
        if (day_starts[static_cast<py::ssize_t>(k)] == utc[i]) codes[static_cast<size_t>(i)] = 0;
    }
    return codes.empty() ? 0 : *std::max_element(codes.begin(), codes.end());
}

// Whether every present value of a zoned column (UTC instants) lies on a whole day in UTC, but not
// every one on a day of its zone: days stored as UTC midnights and shown in a zone, which count as
// days too, and are sampled on UTC's days.
inline bool on_utc_days_only(py::handle utc_ticks, const pk::TimeDtype& time, py::handle zone) {
    qv::ArrayView<int64_t> utc(py::reinterpret_borrow<py::object>(utc_ticks));
    int utc_unit = pk::time_unit_of_all({utc.data(), static_cast<size_t>(utc.size())}, time.ticks_per_microsecond);
    return utc_unit == 0 && zoned_time_unit(utc_ticks, time, zone) != 0;
}

// UTC instants (int64 ticks, in place) moved to the nearest instant whose wall-clock reading in
// `zone` lies on the unit of `code`: each reading is rounded and taken at the instant's own UTC
// offset; where the rounding crossed a change of offset, the rounded reading is placed in the zone.
inline void round_wall_clock(py::object utc_ticks, py::handle zone, const pk::TimeDtype& time, int code) {
    qv::WritableView<int64_t> utc(utc_ticks);
    qv::ArrayView<int64_t> wall(wall_clock_ticks(utc_ticks, zone, time));
    qv::NewArray<int64_t> wanted(utc.size(), "int64");
    for (py::ssize_t i = 0; i < utc.size(); ++i) {
        if (utc[i] == pk::kNotATime) {
            wanted[i] = pk::kNotATime;
            continue;
        }
        int64_t offset = wall[i] - utc[i];
        wanted[i] = resolution::round_ticks(wall[i], code, time.ticks_per_microsecond);
        utc[i] = wanted[i] - offset;
    }
    qv::ArrayView<int64_t> reached(wall_clock_ticks(utc_ticks, zone, time));
    qv::NewArray<bool> crossed(utc.size(), "bool");
    bool any_crossed = false;
    for (py::ssize_t i = 0; i < utc.size(); ++i) {
        crossed[i] = reached[i] != wanted[i];
        any_crossed = any_crossed || crossed[i];
    }
    if (any_crossed)
        utc_ticks[crossed.array()] = instants_of_wall_clock(wanted.array()[crossed.array()], zone, time);
}

// ---- the real range ------------------------------------------------------------------------------

// The smallest and largest present ticks of a time column; none for a column without any.
inline std::optional<std::pair<int64_t, int64_t>> tick_range(py::handle ticks) {
    qv::ArrayView<int64_t> view(py::reinterpret_borrow<py::object>(ticks));
    std::optional<std::pair<int64_t, int64_t>> range;
    for (py::ssize_t i = 0; i < view.size(); ++i) {
        if (view[i] == pk::kNotATime) continue;
        if (!range) range.emplace(view[i], view[i]);
        range->first = std::min(range->first, view[i]);
        range->second = std::max(range->second, view[i]);
    }
    return range;
}

// Present ticks (in place) kept within [first, last].
inline void clip_ticks(py::handle ticks, std::pair<int64_t, int64_t> range) {
    qv::WritableView<int64_t> view(py::reinterpret_borrow<py::object>(ticks));
    for (py::ssize_t i = 0; i < view.size(); ++i)
        if (view[i] != pk::kNotATime) view[i] = std::min(std::max(view[i], range.first), range.second);
}

// A time column's real range (none for a column without a present value) and the sampled rows held
// at its ends.
struct HeldTimes {
    std::optional<std::pair<int64_t, int64_t>> range;
    std::vector<pk::End> ends;
};

template <class T>
std::vector<pk::End> hold_at_ends(py::handle numbers, T low, T high) {
    qv::WritableView<T> view(py::reinterpret_borrow<py::object>(numbers));
    return pk::hold_at_ends(pk::Span<T>{view.data(), static_cast<size_t>(view.size())}, low, high);
}

// The first and last ticks of a real time column (`real`); none for a column without a present value.
inline std::optional<std::pair<int64_t, int64_t>> real_tick_range(py::handle real) {
    return tick_range(uses().numpy.attr("ascontiguousarray")(real.attr("to_numpy")().attr("view")("i8")));
}

// A time column's sampled numbers (in place: the stream's float64 seconds of timestamps, its int64
// microseconds of durations, float64 ones with missing cells) held within the numbers that the real
// column's ends (`range`, its real_tick_range) travel as, so that each turns into a time of the
// column's unit: beyond them a number may lie past what the unit holds (a sentinel at
// pd.Timestamp.max lies at its end).
inline HeldTimes hold_within_real_range(py::handle numbers, std::optional<std::pair<int64_t, int64_t>> range,
                                        const pk::TimeDtype& time) {
    HeldTimes held{range, {}};
    if (!held.range) return held;
    const int64_t per_micro = time.ticks_per_microsecond;
    auto micros = [&](int64_t ticks) { return pk::whole_micros(ticks, per_micro); };
    auto number = [&](int64_t ticks) -> double {
        return time.duration ? static_cast<double>(micros(ticks)) : pk::float_seconds(ticks, per_micro);
    };
    auto [first, last] = *held.range;
    std::string dtype = qv::str(numbers.attr("dtype").attr("name"));
    if (dtype == "float64") held.ends = hold_at_ends<double>(numbers, number(first), number(last));
    if (dtype == "int64" && time.duration) held.ends = hold_at_ends<int64_t>(numbers, micros(first), micros(last));
    return held;
}

// ---- a sampled column in the fitted dtype ----------------------------------------------------------

enum class Kind { Numpy, Masked, Text, Object, Category, Boxed, Datetime, ZonedDatetime, Duration, Other };

inline Kind kind_of(py::handle dtype) {
    const auto& u = uses();
    if (py::isinstance(dtype, u.zoned)) return Kind::ZonedDatetime;
    if (py::isinstance(dtype, u.categorical)) return Kind::Category;
    if (py::isinstance(dtype, u.text)) return Kind::Text;
    if (is_boxed_dtype(dtype)) return Kind::Boxed;
    if (is_masked_dtype(qv::str(dtype.attr("name")))) return Kind::Masked;
    if (!py::isinstance(dtype, u.numpy_dtype)) return Kind::Other;
    std::string kind = qv::str(dtype.attr("kind"));
    if (kind == "M") return Kind::Datetime;
    if (kind == "m") return Kind::Duration;
    if (kind == "O") return Kind::Object;
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return Kind::Numpy;
    return Kind::Other;
}

inline bool is_time_kind(Kind kind) {
    return kind == Kind::Datetime || kind == Kind::ZonedDatetime || kind == Kind::Duration;
}

// A column as sampled: its values in the stream's dtype (texts decoded), and the rows whose codes
// name them missing (empty: none).
struct Sampled {
    py::object values, missing;
};

// Object cells, in place, replaced by the real values their texts stand for.
inline void put_real_values(py::handle cells, py::handle values_by_text) {
    qv::WritableView<PyObject*> slots(py::reinterpret_borrow<py::object>(cells));
    for (py::ssize_t i = 0; i < slots.size(); ++i) {
        PyObject* real = PyDict_GetItemWithError(values_by_text.ptr(), slots[i]);
        if (real == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (real == nullptr) continue;
        py::object value = py::reinterpret_borrow<py::object>(real);
        if (is_mutable_value(real)) value = uses().deepcopy(value);
        Py_XSETREF(slots[i], value.release().ptr());
    }
}

// The sampled values as object cells (booleans and texts as they are), the texts standing for
// other values replaced by them and the missing rows set to `missing_value`.
inline py::object object_cells(py::handle self, py::handle name, const Sampled& sampled, py::handle missing_value) {
    py::object cells = sampled.values.attr("astype")("object", py::arg("copy") = false);
    py::dict by_name = self.attr("_fitted_values");
    if (by_name.contains(name)) put_real_values(cells, by_name[name]);
    if (sampled.missing) cells[sampled.missing] = missing_value;
    return cells;
}

inline py::object missing_mask(const Sampled& sampled) {
    if (sampled.missing) return sampled.missing;
    return uses().numpy.attr("zeros")(py::len(sampled.values), py::arg("dtype") = "bool");
}

template <class T>
void round_all_to_digits(py::object values, int digits) {
    qv::WritableView<T> view(std::move(values));
    pk::round_all_to_digits(pk::Span<T>{view.data(), static_cast<size_t>(view.size())}, digits);
}

// The decimal digits of a float column, applied to its sampled values in place.
inline void round_floats(py::handle values, int digits) {
    if (digits >= resolution::kNoDigits) return;
    py::object array = py::reinterpret_borrow<py::object>(values);
    if (qv::str(array.attr("dtype").attr("name")) == "float32") round_all_to_digits<float>(array, digits);
    else round_all_to_digits<double>(array, digits);
}

// An object column's own missing marker; None for a column that held no missing cell.
inline py::object missing_marker_of(py::handle self, py::handle name) {
    py::dict markers = self.attr("_fitted_missing");
    return markers.contains(name) ? py::object(markers[name]) : py::object(py::none());
}

// Sampled signed integers given back in an unsigned nullable dtype (UInt32 is learned as Int64 beyond int32):
// a value outside it (an enumerated column counts on past its real values) is refused, never wrapped.
inline void require_within_unsigned(py::handle callers_name, const py::object& values, py::handle dtype) {
    py::object numpy_dtype = dtype.attr("numpy_dtype");
    if (qv::str(numpy_dtype.attr("kind")) != "u" || qv::str(values.attr("dtype").attr("kind")) != "i") return;
    py::object highest = uses().numpy.attr("iinfo")(numpy_dtype).attr("max");
    bool beyond = values.attr("min")(py::arg("initial") = 0) < py::int_(0) ||
                  values.attr("max")(py::arg("initial") = 0) > highest;
    if (beyond)
        qv::value_error(qv::cat("Column ", qv::Repr{callers_name}, " was sampled beyond the range of its dtype ",
                                dtype, ": an enumerated column counts on past its real values, so sample fewer rows."));
}

// A column other than a time column in its fitted dtype. `resolution` is the decimal digits of a
// float column, None for the others.
inline py::object fitted_column(py::handle self, py::handle name, const Sampled& sampled,
                                const py::object& resolution) {
    const auto& u = uses();
    py::object dtype = self.attr("_fitted_dtypes")[name];
    if (!resolution.is_none()) round_floats(sampled.values, static_cast<int>(resolution.cast<long>()));
    switch (kind_of(dtype)) {
        case Kind::Numpy: {
            py::object column = sampled.values.attr("astype")(dtype, py::arg("copy") = false);
            if (sampled.missing && qv::str(dtype.attr("kind")) == "f") column[sampled.missing] = u.numpy.attr("nan");
            return column;
        }
        case Kind::Masked: {
            require_within_unsigned(self.attr("column_name_mapping")[name], sampled.values, dtype);
            py::object values = sampled.values.attr("astype")(dtype.attr("numpy_dtype"), py::arg("copy") = false);
            return dtype.attr("construct_array_type")()(values, missing_mask(sampled));
        }
        case Kind::Text: return u.pandas.attr("array")(object_cells(self, name, sampled, py::none()), dtype);
        case Kind::Object: return object_cells(self, name, sampled, missing_marker_of(self, name));
        case Kind::Category: {
            py::object cells = object_cells(self, name, sampled, py::none());
            return u.pandas.attr("Categorical")(cells, py::arg("dtype") = dtype);
        }
        case Kind::Boxed: return u.pandas.attr("array")(object_cells(self, name, sampled, py::none()), dtype);
        default: return sampled.values;
    }
}

// A time column, given back in the prepared frame's unit (`time`), in its fitted dtype: on the
// resolution's unit (`code`), within the real column's first and last value (`held`: the rows held at
// either one take it), and in its fitted unit; a zoned column (the prepared frame holds its UTC
// instants) in its zone, rounded on its zone's clock unless it lies on UTC's days only.
inline py::object fitted_time_column(py::handle self, py::handle name, py::handle series, const pk::TimeDtype& time,
                                     int code, const HeldTimes& held) {
    const auto& u = uses();
    py::object dtype = self.attr("_fitted_dtypes")[name];
    Kind kind = kind_of(dtype);
    if (!is_time_kind(kind)) return py::reinterpret_borrow<py::object>(series);
    py::object ticks = u.numpy.attr("array")(series.attr("to_numpy")().attr("view")("i8"));
    if (kind == Kind::ZonedDatetime && !qv::truthy(self.attr("_on_utc_days_only")(name))) {
        if (code < resolution::kNoTimeUnit) round_wall_clock(ticks, dtype.attr("tz"), time, code);
    } else {
        qv::WritableView<int64_t> view(ticks);
        pk::round_all_ticks(pk::Span<int64_t>{view.data(), static_cast<size_t>(view.size())}, code,
                            time.ticks_per_microsecond);
    }
    if (held.range) {
        clip_ticks(ticks, *held.range);
        qv::WritableView<int64_t> view(ticks);
        pk::put_ends(pk::Span<int64_t>{view.data(), static_cast<size_t>(view.size())}, held.ends, held.range->first,
                     held.range->second);
    }
    if (kind != Kind::ZonedDatetime)
        return ticks.attr("view")(qv::cat(time.duration ? "m8[" : "M8[", time.unit, "]")).attr("astype")(dtype);
    py::object instants = u.pandas.attr("DatetimeIndex")(as_times(ticks, time)).attr("tz_localize")("UTC");
    return instants.attr("tz_convert")(dtype.attr("tz")).attr("as_unit")(dtype.attr("unit")).attr("array");
}

}  // namespace quorvel::pandas_fitted_frame
