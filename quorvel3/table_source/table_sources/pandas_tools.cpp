// Normalises the column dtypes of a pandas frame before it is profiled: whole-number floats become
// nullable integers, nullable UInt32 columns beyond int32 Int64, object columns nullable booleans or
// strings, time columns nanosecond units (or microseconds, for a column beyond the years nanoseconds hold).
#include <quorvel/support.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    py::object pandas = qv::import("pandas");
    py::object numpy = qv::import("numpy");
    py::object types = pandas.attr("api").attr("types");
    py::object numpy_bool = numpy.attr("bool_");
    py::object typing = qv::import("typing");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

std::string dtype_kind(py::handle series) { return qv::str(series.attr("dtype").attr("kind")); }

// Every present value whole and inside [low, high]; NaN marks a missing cell and is skipped.
template <class T>
bool all_whole_within(const qv::ArrayView<T>& values, double low, double high) {
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        double v = static_cast<double>(values[i]);
        if (std::isnan(v)) continue;
        if (!(v >= low && v <= high) || std::trunc(v) != v) return false;
    }
    return true;
}

template <class T>
const char* integer_dtype_for(py::object values) {
    qv::ArrayView<T> view(std::move(values));
    if (all_whole_within(view, -2147483648.0, 2147483647.0)) return "Int32";
    // 2^63 itself is a double, so the upper bound is exclusive.
    if (all_whole_within(view, -9223372036854775808.0, std::nextafter(9223372036854775808.0, 0.0))) return "Int64";
    return nullptr;
}

// The test runs on the values in the column's own precision (float32 stays float32).
py::object float_to_int(py::object series) {
    const auto& u = uses();
    py::object dtype = series.attr("dtype");
    py::object values;
    std::string width;
    if (dtype.equal(u.pandas.attr("Float32Dtype")()) || dtype.equal(u.pandas.attr("Float64Dtype")())) {
        py::object numpy_dtype = dtype.attr("numpy_dtype");
        values = series.attr("to_numpy")(py::arg("dtype") = numpy_dtype, py::arg("na_value") = u.numpy.attr("nan"));
        width = qv::str(numpy_dtype.attr("name"));
    } else if (dtype.equal(u.numpy.attr("dtype")("float32")) || dtype.equal(u.numpy.attr("dtype")("float64"))) {
        values = u.numpy.attr("ascontiguousarray")(series.attr("to_numpy")());
        width = qv::str(dtype.attr("name"));
    } else {
        qv::value_error(qv::cat("Expected series with float-like dtype. Received dtype: ", dtype));
    }
    const char* target = width == "float32" ? integer_dtype_for<float>(values) : integer_dtype_for<double>(values);
    if (target == nullptr) return series;
    return series.attr("astype")(target);
}

// A cell counts as boolean only when it is a bool or a numpy.bool_ (1 and 0 do not).
bool is_boolean(py::handle value) {
    return PyBool_Check(value.ptr()) || py::type::handle_of(value).is(uses().numpy_bool);
}

// The cast is built natively: present cells give the values, missing and declared missing cells
// the mask of a nullable boolean array. Unhashable cells (lists, dicts) simply make it decline.
py::object object_to_bool(py::object series, py::handle missing_values) {
    if (dtype_kind(series) != "O")
        qv::value_error(qv::cat("Expected series with object-like dtype. Received dtype: ", series.attr("dtype")));
    const auto& pd = uses().pandas;
    qv::ArrayView<PyObject*> cells(series.attr("to_numpy")(py::arg("dtype") = "object"));
    qv::ArrayView<bool> missing(series.attr("isna")().attr("to_numpy")());
    py::ssize_t length = cells.size();
    qv::NewArray<bool> values(length, "bool");
    qv::NewArray<bool> mask(length, "bool");
    for (py::ssize_t i = 0; i < length; ++i) {
        py::handle cell(cells[i]);
        bool absent = missing[i] || qv::contains(missing_values, cell);
        if (!absent && !is_boolean(cell)) return series;
        mask[i] = absent;
        values[i] = !absent && qv::truthy(cell);
    }
    py::object array = pd.attr("arrays").attr("BooleanArray")(values.array(), mask.array());
    return pd.attr("Series")(array, py::arg("index") = series.attr("index"), py::arg("name") = series.attr("name"));
}

// Bytes cells written as their repr (b'\xff'), as other values are written as their str: pandas would
// decode them as UTF-8, failing on other bytes and merging the others with the texts they spell.
py::object bytes_as_reprs(py::object series) {
    qv::ArrayView<PyObject*> cells(series.attr("to_numpy")(py::arg("dtype") = "object"));
    if (std::none_of(cells.data(), cells.data() + cells.size(), [](PyObject* cell) { return PyBytes_Check(cell); }))
        return series;
    qv::NewArray<PyObject*> written(cells.size(), "object");
    for (py::ssize_t i = 0; i < cells.size(); ++i) {
        PyObject* text = PyBytes_Check(cells[i]) ? PyObject_Repr(cells[i]) : Py_NewRef(cells[i]);
        if (text == nullptr) throw py::error_already_set();
        Py_XSETREF(written[i], text);
    }
    return uses().pandas.attr("Series")(written.array(), py::arg("index") = series.attr("index"),
                                        py::arg("name") = series.attr("name"));
}

py::object object_to_string(py::object series) {
    if (dtype_kind(series) != "O")
        qv::value_error(qv::cat("Expected series with object-like dtype. Received dtype: ", series.attr("dtype")));
    return bytes_as_reprs(series).attr("astype")(uses().pandas.attr("StringDtype")());
}

// A nullable UInt32 column holding 2**31 or more, which is learned as Int64, holding its values: UInt32
// travels in the stream as int32 (a sample gives the column back as UInt32).
bool unsigned_beyond_int32(py::handle series) {
    return qv::str(series.attr("dtype").attr("name")) == "UInt32" &&
           qv::truthy(series.attr("gt")(std::numeric_limits<int32_t>::max()).attr("any")());
}

bool is_timelike(py::handle dtype) {
    const auto& types = uses().types;
    return qv::truthy(types.attr("is_datetime64_any_dtype")(dtype)) ||
           qv::truthy(types.attr("is_timedelta64_dtype")(dtype));
}

// How many nanoseconds a tick of a time unit of pandas is.
int64_t nanoseconds_per_tick(const std::string& unit) {
    if (unit == "s") return 1000000000;
    if (unit == "ms") return 1000000;
    if (unit == "us") return 1000;
    return 1;
}

// Every present tick, times `scale`, an int64 other than NaT's.
bool all_fit(const qv::ArrayView<int64_t>& ticks, int64_t scale) {
    constexpr int64_t kNotATime = std::numeric_limits<int64_t>::min();
    for (py::ssize_t i = 0; i < ticks.size(); ++i) {
        int64_t scaled;
        if (ticks[i] == kNotATime) continue;
        if (__builtin_mul_overflow(ticks[i], scale, &scaled) || scaled == kNotATime) return false;
    }
    return true;
}

// A time column's unit in the prepared frame: nanoseconds, which hold the years 1677 to 2262, and
// microseconds for a column with a value beyond them (a "valid until 9999-12-31"). A column beyond
// those too (about 290,000 years from 1970) is refused by its name, showing no value.
const char* prepared_unit(py::handle series) {
    std::string unit = qv::str(series.attr("dt").attr("unit"));
    int64_t per_tick = nanoseconds_per_tick(unit);
    if (per_tick == 1) return "ns";
    qv::ArrayView<int64_t> ticks(series.attr("array").attr("asi8"));
    if (all_fit(ticks, per_tick)) return "ns";
    if (per_tick == 1000 || all_fit(ticks, per_tick / 1000)) return "us";
    qv::value_error(qv::cat("Column ", qv::Repr{series.attr("name")}, " of dtype ", series.attr("dtype"),
                            " holds a value beyond what microseconds hold (about 290,000 years from 1970), the unit "
                            "the pandas source learns a time column in beyond the years 1677 to 2262."));
}

// Zone-aware columns change only their unit here (pandas refuses to cast them to a naive dtype);
// the pandas source drops their zone afterwards, keeping the wall time.
py::object timelike_units(py::object series) {
    const auto& types = uses().types;
    py::object dtype = series.attr("dtype");
    if (qv::truthy(types.attr("is_datetime64_any_dtype")(dtype))) {
        const char* unit = prepared_unit(series);
        if (py::isinstance(dtype, uses().pandas.attr("DatetimeTZDtype")))
            return series.attr("dt").attr("as_unit")(unit).attr("copy")();
        return series.attr("astype")(qv::cat("datetime64[", unit, "]"));
    }
    if (qv::truthy(types.attr("is_timedelta64_dtype")(dtype)))
        return series.attr("astype")(qv::cat("timedelta64[", prepared_unit(series), "]"));
    qv::value_error(qv::cat("Expected series with datetime64 or timedelta64 dtypes. Received dtype: ", dtype));
}

py::object cast_float_to_int(const Args& a) { return float_to_int(a["series"]); }
py::object cast_object_to_bool(const Args& a) { return object_to_bool(a["series"], a["missing_values"]); }
py::object cast_object_to_string(const Args& a) { return object_to_string(a["series"]); }
py::object cast_timelike_units(const Args& a) { return timelike_units(a["series"]); }

py::object apply_all_casts(const Args& a) {
    py::object mapping = a["missing_values_mapping"];
    if (!qv::truthy(mapping)) mapping = py::dict();
    py::object frame = a["df"].attr("copy")(py::arg("deep") = false);
    py::ssize_t position = 0;
    for (auto col_name : py::list(frame.attr("columns"))) {
        auto column = [&]() -> py::object {
            return frame.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), col_name)];
        };
        auto kind = [&] { return dtype_kind(frame[col_name]); };
        // By position: assigning by label from here would look like chained assignment to pandas.
        auto store = [&](py::object cast) { frame.attr("isetitem")(position, cast); };
        if (kind() == "f") store(float_to_int(column()));
        if (unsigned_beyond_int32(frame[col_name])) store(column().attr("astype")("Int64"));
        if (kind() == "O") {
            py::object missing_values = mapping.attr("get")(col_name, py::list());
            qv::require_list(missing_values, "missing_values");  // as the boolean cast's own argument
            store(object_to_bool(column(), missing_values));
        }
        if (kind() == "O") store(object_to_string(column()));
        if (is_timelike(frame[col_name].attr("dtype"))) store(timelike_units(column()));
        ++position;
    }
    return frame;
}

}  // namespace

QUORVEL_MODULE(pandas_tools, m) {
    const auto& u = uses();
    py::object series = u.pandas.attr("Series"), frame = u.pandas.attr("DataFrame");
    py::object list = qv::builtin("list");
    py::object mapping = u.typing.attr("Optional")[u.typing.attr("Dict")[py::make_tuple(qv::builtin("str"), list)]];
    qv::def(m, "cast_float_to_int", {arg("series").annotated(series)}, cast_float_to_int,
            "Try to cast a float series to integer type.", series);
    qv::def(m, "cast_object_to_bool",
            {arg("series").annotated(series), arg("missing_values").annotated(list).exact(qv::list_)},
            cast_object_to_bool,
            "Try to cast an object series to a pandas nullable boolean series.\n\n"
            "This is for scenarios where an object array contains only True, False and missing_values.",
            series);
    qv::def(m, "cast_object_to_string", {arg("series").annotated(series)}, cast_object_to_string,
            "Try to cast an object series to a pandas StringDtype series.\n\n"
            "This is the last resort for object columns that no other cast took: they are turned into\n"
            "strings to fix their dtype (bytes as their repr, which pandas would decode as UTF-8).",
            series);
    qv::def(m, "cast_timelike_units", {arg("series").annotated(series)}, cast_timelike_units,
            "Cast the units of a datetime or timedelta object to nanoseconds (to microseconds where a value lies\n"
            "beyond the years 1677 to 2262)",
            series);
    qv::def(m, "apply_all_casts",
            {arg("df").annotated(frame), arg("missing_values_mapping", qv::none()).annotated(mapping)},
            apply_all_casts, "Apply all supported automated casting to whole dataframe based on column dtype.", frame);
}
