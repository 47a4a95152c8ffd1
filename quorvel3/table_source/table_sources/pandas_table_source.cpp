// PandasDataInterface: the table source over an in-memory pandas DataFrame. It prepares one deep
// copy of the caller's frame, answers the per-column statistics (timestamps in seconds, durations in
// microseconds), streams column batches and rebuilds a frame from sampled tensors. The loops over
// the column arrays are the kernels of pandas_kernels.hpp; the members here turn frames into those
// arrays and back.
#include <quorvel/support.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../column_kinds.hpp"
#include "pandas_fitted_frame.hpp"
#include "pandas_kernels.hpp"
#include "source_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qs = qv::table_sources;
namespace pk = qv::pandas_kernels;
namespace fitted = qv::pandas_fitted_frame;
using fitted::is_masked_dtype;
using fitted::is_na;
using qs::annotated_text;
using qs::column_statistic;
using qs::Wording;

struct Uses {
    py::object tf = qv::tensorflow();
    py::object pandas = qv::import("pandas");
    py::object numpy = qv::import("numpy");
    py::object types = pandas.attr("api").attr("types");
    py::object datetime = qv::import("datetime").attr("datetime");
    py::object timedelta = qv::import("datetime").attr("timedelta");
    py::object epoch = datetime(1970, 1, 1);
    py::object column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
    py::object data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
    py::object replace_spaces = qv::import("quorvel3.table_source").attr("_replace_spaces");
    py::object apply_all_casts =
        qv::import("quorvel3.table_source.table_sources.pandas_tools").attr("apply_all_casts");
    py::object aggregate_records = qv::import("quorvel3.utils.aggregate").attr("aggregate_records");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Data interface for pandas dataframes.\n"
    "\n"
    "Example:\n"
    "    >>> df = pd.DataFrame({\"first name\": [\"Ann\", \"Bob\"], \"age\": [31, 45]})\n"
    "    >>> PandasDataInterface(df).columns\n"
    "    ['first_name', 'age']";

// ---- columns as arrays -------------------------------------------------------------------------

// The column of the prepared frame; pandas' KeyError names an unknown column.
py::object column_of(py::handle self, py::handle col) { return self.attr("_df")[col]; }

std::string dtype_name(py::handle series) { return qv::str(series.attr("dtype").attr("name")); }

// A NumPy or pandas scalar as the interpreter's own number.
py::object plain(py::object value) { return py::hasattr(value, "item") ? value.attr("item")() : value; }

struct DtypeClass {
    bool boolean, numeric, datetime, timedelta, unsigned_integer;
};

DtypeClass classify(py::handle dtype) {
    auto is = [&](const char* predicate) { return qv::truthy(uses().types.attr(predicate)(dtype)); };
    return {is("is_bool_dtype"), is("is_numeric_dtype"), is("is_datetime64_any_dtype"), is("is_timedelta64_dtype"),
            is("is_unsigned_integer_dtype")};
}

template <class T>
pk::Span<const T> span_of(const qv::ArrayView<T>& view) {
    return {view.data(), static_cast<size_t>(view.size())};
}

template <class T>
pk::Span<T> span_of(qv::NewArray<T>& array) {
    return {array.data(), static_cast<size_t>(array.size())};
}

// A str as its own code units.
pk::Text text_of(PyObject* text) {
    if (PyUnicode_READY(text) != 0) throw py::error_already_set();
    return {PyUnicode_DATA(text), static_cast<size_t>(PyUnicode_GET_LENGTH(text)), PyUnicode_KIND(text)};
}

// A time column's cells as int64 ticks of its unit.
py::object ticks_of(py::handle series) {
    return uses().numpy.attr("ascontiguousarray")(series.attr("to_numpy")().attr("view")("i8"));
}

template <class Out, class Convert>
py::object converted(py::object ticks, const char* dtype, Convert convert) {
    qv::ArrayView<int64_t> given(std::move(ticks));
    qv::NewArray<Out> out(given.size(), dtype);
    pk::convert_all(span_of(given), span_of(out), convert);
    return out.array();
}

// Present time cells in the statistics' unit: float seconds of timestamps, whole microseconds of
// durations (as the stream carries them); `as_float` gives durations as floats too.
py::object time_values(py::handle present, const pk::TimeDtype& time, bool as_float = false) {
    const int64_t per_micro = time.ticks_per_microsecond;
    py::object ticks = ticks_of(present);
    if (!time.duration)
        return converted<double>(ticks, "float64", [=](int64_t t) { return pk::float_seconds(t, per_micro); });
    if (as_float)
        return converted<double>(ticks, "float64", [=](int64_t t) { return static_cast<double>(t) / per_micro; });
    return converted<int64_t>(ticks, "int64", [=](int64_t t) { return pk::whole_micros(t, per_micro); });
}

// The present cells of a column as a NumPy array in the statistics' unit: plain values of the
// nullable dtypes, float seconds of timestamps, whole microseconds of durations. The dtype (and so
// the missing values) is the prepared frame's; the cells are those of `df`.
py::object present_values(py::handle self, py::handle col, py::handle df) {
    std::string name = dtype_name(column_of(self, col));
    py::object series = df[col];
    py::object non_nan = self.attr("_non_nan_missing_values")(py::str(name));
    py::object present = series.attr("dropna")();
    if (py::len(non_nan) > 0) present = present[~present.attr("isin")(non_nan)];
    if (const pk::TimeDtype* time = pk::time_dtype(name)) return time_values(present, *time);
    if (is_masked_dtype(name))
        return present.attr("to_numpy")(py::arg("dtype") = series.attr("dtype").attr("numpy_dtype"));
    if (name == "string") return present.attr("to_numpy")(py::arg("dtype") = "object");
    return present.attr("to_numpy")();
}

// A text cell, told apart from others by its own code units (a text with an embedded NUL stays
// apart from its prefix, where pandas' factorize merges them).
struct TextCell {
    pk::Text text;
    PyObject* object;
};

uint64_t key_of(const TextCell& cell) { return pk::key_of(cell.text); }
bool same_value(const TextCell& a, const TextCell& b) { return pk::same_value(a.text, b.text); }

// Cells that are not all texts are told apart by Python's own hash and equality.
struct PythonCell {
    PyObject* object;
};

uint64_t key_of(const PythonCell& cell) {
    Py_hash_t hash = PyObject_Hash(cell.object);
    if (hash == -1) throw py::error_already_set();
    return static_cast<uint64_t>(hash);
}

bool same_value(const PythonCell& a, const PythonCell& b) {
    int equal = PyObject_RichCompareBool(a.object, b.object, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

py::object counts_of(const std::vector<int64_t>& counts) {
    qv::NewArray<int64_t> out(static_cast<py::ssize_t>(counts.size()), "int64");
    std::copy(counts.begin(), counts.end(), out.data());
    return out.array();
}

template <class T>
py::tuple distinct_numbers(const py::object& array, const std::string& dtype) {
    qv::ArrayView<T> values(array);
    pk::Distinct<T> found = pk::distinct(span_of(values));
    qv::NewArray<T> uniques(static_cast<py::ssize_t>(found.values.size()), dtype.c_str());
    std::copy(found.values.begin(), found.values.end(), uniques.data());
    return py::make_tuple(uniques.array(), counts_of(found.counts));
}

// The distinct cells are the first-seen objects themselves.
template <class Cell, class CellAt>
py::tuple distinct_objects(size_t count, CellAt cell_at) {
    pk::Distinct<Cell> found = pk::distinct<Cell>(count, cell_at);
    qv::NewArray<PyObject*> uniques(static_cast<py::ssize_t>(found.values.size()), "object");
    for (size_t i = 0; i < found.values.size(); ++i) {
        Py_INCREF(found.values[i].object);
        Py_XSETREF(uniques[static_cast<py::ssize_t>(i)], found.values[i].object);
    }
    return py::make_tuple(uniques.array(), counts_of(found.counts));
}

py::tuple distinct_cells(const py::object& array) {
    qv::ArrayView<PyObject*> cells(array);
    auto count = static_cast<size_t>(cells.size());
    bool texts_only =
        std::all_of(cells.data(), cells.data() + count, [](PyObject* cell) { return PyUnicode_CheckExact(cell); });
    if (texts_only)
        return distinct_objects<TextCell>(count, [&](size_t i) { return TextCell{text_of(cells[i]), cells[i]}; });
    return distinct_objects<PythonCell>(count, [&](size_t i) { return PythonCell{cells[i]}; });
}

// (distinct values, counts) of a NumPy array of booleans, numbers or objects (text), in order of
// first appearance; each distinct value as first seen.
py::tuple distinct_with_counts(py::object array) {
    py::object dtype = array.attr("dtype");
    std::string kind = qv::str(dtype.attr("kind")), name = qv::str(dtype.attr("name"));
    long size = dtype.attr("itemsize").cast<long>();
    array = uses().numpy.attr("ascontiguousarray")(array);
    if (kind == "b") return distinct_numbers<uint8_t>(array, name);  // NumPy booleans are one byte
    if (kind == "i" && size == 4) return distinct_numbers<int32_t>(array, name);
    if (kind == "i" && size == 8) return distinct_numbers<int64_t>(array, name);
    if (kind == "u" && size == 4) return distinct_numbers<uint32_t>(array, name);
    if (kind == "u" && size == 8) return distinct_numbers<uint64_t>(array, name);
    if (kind == "f" && size == 4) return distinct_numbers<float>(array, name);
    if (kind == "f" && size == 8) return distinct_numbers<double>(array, name);
    if (kind == "O") return distinct_cells(array);
    throw std::logic_error("no distinct values for arrays of dtype " + name);
}

// ---- construction ------------------------------------------------------------------------------

py::object apply_pandas_preprocessing(const Args& a) {
    py::object df = a["df"];
    py::list cleaned = qs::clean_column_names(df.attr("columns"), uses().replace_spaces);
    df = uses().apply_all_casts(df);
    df.attr("columns") = cleaned;
    return a["self"].attr("_remove_timezones")(df);
}

// A zoned column is learned as its instants (its UTC wall clock): its wall clock in the zone skips
// and repeats readings where the zone changes its offset, so sampled readings could name no instant.
py::object remove_timezones(const Args& a) {
    const auto& df = a["df"];
    py::object zoned = uses().pandas.attr("DatetimeTZDtype");
    py::ssize_t position = 0;
    for (auto label : py::list(df.attr("columns"))) {
        py::object series = df[label];
        // Replaced by position: assigning by label from here would look like chained assignment to pandas.
        if (py::isinstance(series.attr("dtype"), zoned))
            df.attr("isetitem")(position,
                                series.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(py::none()));
        ++position;
    }
    return df;
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    const auto& df = a["df"];
    if (qv::truthy(df.attr("empty"))) qv::value_error("df can't be empty");
    fitted::refuse_untaken_dtypes(df);
    self.attr("_df") = self.attr("_apply_pandas_preprocessing")(df.attr("copy")(py::arg("deep") = true));
    fitted::keep_fitted_frame(self, df, self.attr("_df"));
    py::dict mapping;
    py::list originals(df.attr("columns"));
    size_t i = 0;
    for (auto name : self.attr("_df").attr("columns")) mapping[name] = originals[i++];
    self.attr("column_name_mapping") = mapping;
    return none();
}

// ---- statistics --------------------------------------------------------------------------------

py::object get_column_dtype(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    py::dict schema = self.attr("_schema");
    if (!schema.contains(col))
        qv::value_error(qv::cat("Cannot get ColumnType for ", col, " as it is not in dataframe"));
    py::object name = schema[col];
    py::object kinds = self.attr("_storage_kind_map");
    if (!qv::contains(kinds, name))
        qv::value_error(qv::cat("Cannot get ColumnType for ", col, " as dtype ", name, " is not supported."));
    return kinds[name];
}

// The source's list of missing values of a dtype; a dtype outside its table is not supported.
py::object missing_values_of_dtype(py::handle self, py::handle dtype) {
    py::object table = self.attr("_missing_values_type_map");
    if (!qv::contains(table, dtype)) qv::key_error(qv::cat("Unknown dtype '", dtype, "'; dtype not supported."));
    return table[dtype];
}

py::object non_nan_missing_values(const Args& a) {
    py::list kept;
    for (auto value : missing_values_of_dtype(a["self"], a["dtype"]))
        if (!is_na(value)) kept.append(value);
    return std::move(kept);
}

py::object get_categories_array(const Args& a) {
    return distinct_with_counts(present_values(a["self"], a["col"], a["df"]))[0];
}

py::object get_categories(const Args& a) {
    return a["self"].attr("_get_categories")(a["col"], a["self"].attr("_df")).attr("tolist")();
}

py::object get_frequencies(const Args& a) {
    py::object values = present_values(a["self"], a["col"], a["self"].attr("_df"));
    py::object counts = distinct_with_counts(values)[1];
    return (counts / py::float_(static_cast<double>(py::len(values)))).attr("tolist")();
}

py::object get_nunique(const Args& a) {
    return py::int_(py::len(a["self"].attr("get_categories")(a["col"])));
}

py::object get_missing_value_count(const Args& a) {
    const auto& self = a["self"];
    py::object series = column_of(self, a["col"]);
    py::object non_nan = self.attr("_non_nan_missing_values")(py::str(dtype_name(series)));
    py::object count = series.attr("isna")().attr("sum")();
    if (py::len(non_nan) > 0) count = count + series.attr("isin")(non_nan).attr("sum")();
    return py::int_(count);
}

py::object get_unique_missing_values(const Args& a) {
    const auto& self = a["self"];
    py::object series = column_of(self, a["col"]);
    py::object listed = missing_values_of_dtype(self, py::str(dtype_name(series)));
    bool has_null = qv::truthy(series.attr("isna")().attr("any")());
    py::list occurring;
    for (auto value : listed) {
        bool occurs = is_na(value) ? has_null : qv::truthy(series.attr("eq")(value).attr("any")());
        if (occurs) occurring.append(value);
    }
    return std::move(occurring);
}

py::object get_missing_value_frequencies(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    py::object series = column_of(self, col);
    double total = self.attr("get_missing_value_count")(col).cast<double>();
    py::list shares;
    for (auto value : self.attr("get_unique_missing_values")(col)) {
        py::object count = is_na(value) ? series.attr("isna")().attr("sum")() : series.attr("eq")(value).attr("sum")();
        shares.append(py::float_(count.cast<double>() * 1.0 / total));
    }
    return std::move(shares);
}

// Minimum and gaps measure numbers, timestamps and durations only.
void refuse_unmeasurable(const DtypeClass& kind, const char* statistic, py::handle col, const std::string& name) {
    bool measurable = !kind.boolean && (kind.numeric || kind.datetime || kind.timedelta);
    if (!measurable) qs::refuse_column_type(statistic, col, py::str(name), Wording::pandas);
}

bool has_no_present_value(py::handle self, py::handle col) {
    return self.attr("get_nunique")(col).cast<long long>() == 0;
}

py::object get_min_value(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    if (has_no_present_value(self, col)) qs::refuse_no_numerical_values("Cannot get minimum value", col);
    py::object series = column_of(self, col);
    DtypeClass kind = classify(series.attr("dtype"));
    refuse_unmeasurable(kind, "min value", col, dtype_name(series));
    if (kind.datetime || kind.timedelta) return plain(present_values(self, col, self.attr("_df")).attr("min")());
    return plain(series.attr("min")());
}

py::object get_unique_diff(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    if (has_no_present_value(self, col)) qs::refuse_no_numerical_values("Cannot calculate unique diff", col);
    py::object series = column_of(self, col);
    DtypeClass kind = classify(series.attr("dtype"));
    refuse_unmeasurable(kind, "unique diff", col, dtype_name(series));
    // An unsigned column's gaps are taken in Int64, where a step downwards is negative instead of
    // wrapping: its values fit (the source takes no UInt64 holding 2^63 or more), and so does every gap.
    if (kind.unsigned_integer) series = series.attr("astype")("Int64");
    py::object after_first = py::slice(py::int_(1), py::none(), py::none());
    py::object diffs = series.attr("dropna")().attr("diff")().attr("iloc")[after_first];
    if (kind.datetime || kind.timedelta)
        diffs = diffs / uses().numpy.attr("timedelta64")(1, kind.datetime ? "s" : "us");
    // Differences keep the frame's type: floats for NumPy columns, integers for nullable integers.
    py::object diff_dtype = diffs.attr("dtype");
    py::object plain_diffs = py::hasattr(diff_dtype, "numpy_dtype")
                                 ? diffs.attr("to_numpy")(py::arg("dtype") = diff_dtype.attr("numpy_dtype"))
                                 : diffs.attr("to_numpy")();
    return distinct_with_counts(plain_diffs)[0].attr("tolist")();
}

py::object get_quantiles(const Args& a) {
    const auto& self = a["self"];
    const auto& cols = a["cols"];
    const auto& num_quantiles = a["num_quantiles"];
    qs::require_quantile_count(num_quantiles, Wording::pandas);
    std::string empty_columns;
    for (auto col : cols) {
        if (!has_no_present_value(self, col)) continue;
        if (!empty_columns.empty()) empty_columns += "\n";
        empty_columns += qs::no_numerical_values("Cannot calculate quantiles", col);
    }
    if (!empty_columns.empty()) qv::value_error(empty_columns);
    py::dict quantiles;
    for (auto col : cols) {
        py::object series = column_of(self, col);
        DtypeClass kind = classify(series.attr("dtype"));
        py::object present = series.attr("dropna")();
        py::object values;
        if (kind.datetime || kind.timedelta) {
            values = time_values(present, *pk::time_dtype(dtype_name(series)), /*as_float=*/true);
        } else if (kind.numeric && !kind.boolean) {
            values = uses().numpy.attr("ascontiguousarray")(present.attr("to_numpy")(py::arg("dtype") = "float64"));
        } else {
            qv::value_error("Column must be numerical or interpretable as a datetime/timestamp.");
        }
        if (!qv::truthy(uses().numpy.attr("isfinite")(values).attr("all")())) qs::refuse_infinite_values(col);
        quantiles[col] = qs::interpolated_quantiles(values, num_quantiles.cast<long long>());
    }
    return std::move(quantiles);
}

// ---- resolution --------------------------------------------------------------------------------

bool is_zoned(py::handle self, py::handle col) {
    return fitted::kind_of(self.attr("_fitted_dtypes")[col]) == fitted::Kind::ZonedDatetime;
}

py::object on_utc_days_only(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    if (!is_zoned(self, col)) return py::bool_(false);
    py::object series = column_of(self, col);
    return py::bool_(fitted::on_utc_days_only(ticks_of(series), *pk::time_dtype(dtype_name(series)),
                                              self.attr("_fitted_dtypes")[col].attr("tz")));
}

// What every present value of a column lies on (resolution.hpp): the code of the coarsest time unit
// of a time column (a zoned one's read on its zone's wall clock, or whole days where it lies on UTC's
// days only), the decimal digits of a float column; None for the others.
py::object get_resolution(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    py::object series = column_of(self, col);
    std::string name = dtype_name(series);
    if (const pk::TimeDtype* time = pk::time_dtype(name)) {
        if (is_zoned(self, col)) {
            if (qv::truthy(self.attr("_on_utc_days_only")(col))) return py::int_(0);
            py::object zone = self.attr("_fitted_dtypes")[col].attr("tz");
            return py::int_(fitted::zoned_time_unit(ticks_of(series), *time, zone));
        }
        qv::ArrayView<int64_t> view(ticks_of(series));
        return py::int_(pk::time_unit_of_all(span_of(view), time->ticks_per_microsecond));
    }
    if (name == "float32" || name == "Float32") {
        qv::ArrayView<float> values(present_values(self, col, self.attr("_df")));
        return py::int_(pk::decimal_digits_of_all(span_of(values)));
    }
    if (name == "float64" || name == "Float64") {
        qv::ArrayView<double> values(present_values(self, col, self.attr("_df")));
        return py::int_(pk::decimal_digits_of_all(span_of(values)));
    }
    return none();
}

// ---- calendar parts ----------------------------------------------------------------------------

// The calendar parts that expand_datetime offers, in the order its refusal lists them. Second and
// minute are the expansion's own (no meta describes them); the others are the column kinds'.
const char* const kExogenousFeatures[] = {"second", "minute", "hour", "day", "dow", "month", "year"};

// The Series.dt accessor of a part of kExogenousFeatures; second and minute are named alike.
std::string accessor_of(const std::string& name) {
    const ck::CalendarPart* part = ck::calendar_part(name);
    return part ? part->pandas_accessor : name;
}

py::object expand_datetime(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    const auto& features = a["exogenous_features"];
    py::object series = column_of(self, col);
    qs::require_calendar_parts(col, features, kExogenousFeatures, [](const char* name) { return name; });
    py::dict parts;
    py::set seen;
    for (auto feature : features) {
        if (seen.contains(feature)) continue;
        qv::set_add(seen, feature);
        std::string accessor = accessor_of(qv::str(feature));
        parts[self.attr("get_safe_name")(col, feature)] = series.attr("dt").attr(accessor.c_str());
    }
    return uses().pandas.attr("DataFrame")(parts);
}

py::object infer_datetime_format_from_sample(const Args& a) {
    const auto& pd = uses().pandas;
    py::object sample = a["col"].attr("dropna")().attr("unique")()[py::slice(py::none(), a["sample_size"], py::none())];
    for (auto entry : sample) {
        try {
            return pd.attr("to_datetime")(entry, py::arg("errors") = "raise").attr("strftime")("%Y-%m-%d");
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        }
    }
    return none();
}

// ---- row processing ----------------------------------------------------------------------------

py::object process_missing_value_row(const Args& a) {
    const auto& possible = a["possible_missing_values"];
    py::object value = a["value"].is_none() ? uses().pandas.attr("NA") : a["value"];
    bool missing = is_na(value);
    if (!missing) {
        for (auto entry : possible)
            if (!is_na(entry) && value.equal(entry)) missing = true;
    }
    py::dict row;
    row[a["col"]] = missing ? a["missing_value_replacement"] : value;
    row[a["missing_value_col"]] = uses().data_interface.attr("_get_missing_value_repr")(
        py::arg("possible_missing_values") = possible, py::arg("value") = value);
    return std::move(row);
}

py::object process_data_row(const Args& a) {
    const auto& self = a["self"];
    return qs::encode_row_missing_values(a["row"], a["schema"], a["profile_collection"],
                                         self.attr("_missing_values_type_map"),
                                         self.attr("_missing_value_type_replacement"),
                                         self.attr("_process_missing_value_row"));
}

py::object cast_value_to_tf_acceptable_type(const Args& a) {
    const auto& value = a["value"];
    const auto& np = uses().numpy;
    if (value.is(uses().pandas.attr("NaT"))) return py::float_(std::numeric_limits<double>::quiet_NaN());
    if (py::isinstance(value, uses().datetime)) {
        if (!value.attr("utcoffset")().is_none()) return value.attr("timestamp")();
        // A naive wall-clock value counts as UTC.
        return (value - uses().epoch).attr("total_seconds")();
    }
    // Durations travel as whole microseconds, floored.
    if (py::isinstance(value, np.attr("timedelta64")))
        return py::int_(qv::floordiv(value, np.attr("timedelta64")(1, "us")));
    if (py::isinstance(value, np.attr("datetime64")) &&
        py::object(value.attr("dtype")).equal(np.attr("dtype")("datetime64[ns]")))
        return py::float_(value.attr("astype")("int64").cast<double>() / 1e9);
    if (py::isinstance(value, uses().timedelta)) return qv::floordiv(value, uses().timedelta(0, 0, 1));
    return value;
}

// ---- the training stream -----------------------------------------------------------------------

// How one column travels: its cells as a NumPy buffer, its missing cells as a mask, and what
// stands in for a missing cell.
struct Feed {
    enum class Kind { Bool, Int32, Int64, UInt32ToInt32, UInt64ToInt64, Float32, Float64, Timestamp, Duration, Text };
    Kind kind;
    py::object name, companion;  // companion: empty when the column has no missing-value profile
    py::object values, missing;  // missing: empty when the column holds no missing cell
    py::object replacement;
    int32_t code = 0;
    const char* out_dtype;
    int64_t ticks_per_microsecond = 1000;  // of a time column's unit
};

struct KindEntry {
    const char* dtype;
    Feed::Kind kind;
    const char* tf_dtype;
};

const KindEntry kKinds[] = {
    {"bool", Feed::Kind::Bool, "bool"},           {"boolean", Feed::Kind::Bool, "bool"},
    {"int32", Feed::Kind::Int32, "int32"},        {"Int32", Feed::Kind::Int32, "int32"},
    {"int64", Feed::Kind::Int64, "int64"},        {"Int64", Feed::Kind::Int64, "int64"},
    {"UInt32", Feed::Kind::UInt32ToInt32, "int32"}, {"UInt64", Feed::Kind::UInt64ToInt64, "int64"},
    {"float32", Feed::Kind::Float32, "float32"},  {"Float32", Feed::Kind::Float32, "float32"},
    {"float64", Feed::Kind::Float64, "float64"},  {"Float64", Feed::Kind::Float64, "float64"},
    {"datetime64[ns]", Feed::Kind::Timestamp, "float64"}, {"timedelta64[ns]", Feed::Kind::Duration, "int64"},
    {"datetime64[us]", Feed::Kind::Timestamp, "float64"}, {"timedelta64[us]", Feed::Kind::Duration, "int64"},
    {"string", Feed::Kind::Text, "string"},
};

Feed feed_for(py::handle self, py::handle name, py::handle profile_collection) {
    py::object series = column_of(self, name);
    std::string dtype = dtype_name(series);
    py::str type_key(dtype);
    std::string tf_dtype = qv::str(self.attr("_type_map_tf")[type_key].attr("name"));
    const KindEntry* entry = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const KindEntry& e) {
        return dtype == e.dtype && tf_dtype == e.tf_dtype;
    });
    if (entry == std::end(kKinds))
        qv::type_error(qv::cat("Column '", name, "' of dtype ", dtype, " cannot be streamed as ", tf_dtype, "."));
    Feed feed;
    feed.kind = entry->kind;
    feed.name = py::reinterpret_borrow<py::object>(name);
    feed.out_dtype = entry->tf_dtype == std::string("string") ? "object" : entry->tf_dtype;
    const auto& np = uses().numpy;
    switch (feed.kind) {
        case Feed::Kind::Timestamp:
        case Feed::Kind::Duration:
            feed.values = ticks_of(series);
            feed.ticks_per_microsecond = pk::time_dtype(dtype)->ticks_per_microsecond;
            break;
        // The string array's own cells (no copy).
        case Feed::Kind::Text: feed.values = np.attr("ascontiguousarray")(series.attr("array"), "object"); break;
        default:
            if (is_masked_dtype(dtype)) {
                py::object numpy_dtype = series.attr("dtype").attr("numpy_dtype");
                feed.values = series.attr("to_numpy")(py::arg("dtype") = numpy_dtype,
                                                      py::arg("na_value") = numpy_dtype.attr("type")(0));
            } else {
                feed.values = np.attr("ascontiguousarray")(series.attr("to_numpy")());
            }
    }
    py::object profile = profile_collection[name].attr("missing_value_profile");
    py::object missing = series.attr("isna")().attr("to_numpy")();
    if (qv::truthy(missing.attr("any")())) {
        // Refused when the pass starts, so that no batch of it trains.
        if (profile.is_none()) qs::refuse_unprofiled_missing(name);
        feed.missing = missing;
    }
    if (!profile.is_none()) {
        feed.companion = profile.attr("name");
        feed.replacement = self.attr("_missing_value_type_replacement")[type_key];
        // Every listed missing value of the pandas tables is NaN-like: a missing cell has the code
        // of the first NaN-like entry.
        int32_t position = 0;
        for (auto value : self.attr("_missing_values_type_map")[type_key]) {
            ++position;
            if (is_na(value)) {
                feed.code = position;
                break;
            }
        }
    }
    return feed;
}

[[noreturn]] void refuse_overflow(const Feed& feed) {
    qv::value_error(qv::cat("Column '", feed.name, "' holds a value which does not fit the column's stream type ",
                            feed.out_dtype, "."));
}

// A column's part of a batch: its missing cells and, with a missing-value profile, its codes.
template <class Dst>
struct BatchColumn {
    BatchColumn(const Feed& feed, py::ssize_t count) {
        if (feed.missing) mask = std::make_unique<qv::ArrayView<bool>>(feed.missing);
        if (feed.companion) codes = std::make_unique<qv::NewArray<int32_t>>(count, "int32");
        if (mask) missing.mask = span_of(*mask);
        missing.code = feed.code;
    }

    pk::Span<int32_t> code_span() { return codes ? span_of(*codes) : pk::Span<int32_t>{}; }

    void store(const Feed& feed, py::dict& batch, const py::object& values) {
        batch[feed.name] = values;
        if (codes) batch[feed.companion] = codes->array();
    }

    std::unique_ptr<qv::ArrayView<bool>> mask;
    std::unique_ptr<qv::NewArray<int32_t>> codes;
    pk::MissingCells<Dst> missing;
};

// Fills one column of a batch. Only a column with a missing-value profile holds missing cells here
// (feed_for refused the others).
template <class Src, class Dst, class Convert>
void fill(const Feed& feed, py::ssize_t start, py::ssize_t count, py::dict& batch, Convert convert) {
    qv::ArrayView<Src> values(feed.values);
    BatchColumn<Dst> column(feed, count);
    if (feed.companion) column.missing.replacement = feed.replacement.cast<Dst>();
    qv::NewArray<Dst> out(count, feed.out_dtype);
    pk::fill_batch(span_of(values), column.missing, static_cast<size_t>(start), span_of(out), column.code_span(),
                   convert);
    column.store(feed, batch, out.array());
}

// Text cells are the column's own str objects: the batch holds new references to them.
void fill_text(const Feed& feed, py::ssize_t start, py::ssize_t count, py::dict& batch) {
    qv::ArrayView<PyObject*> values(feed.values);
    BatchColumn<PyObject*> column(feed, count);
    column.missing.replacement = feed.replacement.ptr();
    std::vector<PyObject*> cells(static_cast<size_t>(count));
    pk::Span<PyObject*> borrowed{cells.data(), cells.size()};
    pk::fill_batch(span_of(values), column.missing, static_cast<size_t>(start), borrowed, column.code_span(),
                   [](PyObject* cell) { return cell; });
    qv::NewArray<PyObject*> out(count, "object");
    for (py::ssize_t i = 0; i < count; ++i) {
        Py_INCREF(cells[static_cast<size_t>(i)]);
        Py_XSETREF(out[i], cells[static_cast<size_t>(i)]);
    }
    column.store(feed, batch, out.array());
}

void fill_feed(const Feed& feed, py::ssize_t start, py::ssize_t count, py::dict& batch) {
    auto same = [](auto v) { return v; };
    switch (feed.kind) {
        case Feed::Kind::Bool: return fill<bool, bool>(feed, start, count, batch, same);
        case Feed::Kind::Int32: return fill<int32_t, int32_t>(feed, start, count, batch, same);
        case Feed::Kind::Int64: return fill<int64_t, int64_t>(feed, start, count, batch, same);
        case Feed::Kind::UInt32ToInt32:
            return fill<uint32_t, int32_t>(feed, start, count, batch, [&](uint32_t v) {
                if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) refuse_overflow(feed);
                return static_cast<int32_t>(v);
            });
        case Feed::Kind::UInt64ToInt64:
            return fill<uint64_t, int64_t>(feed, start, count, batch, [&](uint64_t v) {
                if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) refuse_overflow(feed);
                return static_cast<int64_t>(v);
            });
        case Feed::Kind::Float32: return fill<float, float>(feed, start, count, batch, same);
        case Feed::Kind::Float64: return fill<double, double>(feed, start, count, batch, same);
        case Feed::Kind::Timestamp:
            return fill<int64_t, double>(feed, start, count, batch,
                                         [&](int64_t t) { return pk::float_seconds(t, feed.ticks_per_microsecond); });
        case Feed::Kind::Duration:
            return fill<int64_t, int64_t>(feed, start, count, batch,
                                          [&](int64_t t) { return pk::whole_micros(t, feed.ticks_per_microsecond); });
        case Feed::Kind::Text: return fill_text(feed, start, count, batch);
    }
}

// The members through which a row becomes part of a batch. A class that overrides any of them
// streams row by row through its own members; the native batches stand for the members below.
const char* const kRowMembers[] = {"process_data_row", "_process_missing_value_row",
                                   "_cast_value_to_tf_acceptable_type"};

bool overrides_row_processing(py::handle self, py::handle own) {
    py::handle cls = py::type::handle_of(self);
    if (cls.is(own)) return false;
    for (const char* member : kRowMembers)
        if (!py::object(cls.attr(member)).is(own.attr(member))) return true;
    return false;
}

// One batch row by row: each row through process_data_row, time values through
// _cast_value_to_tf_acceptable_type, the rows stacked with aggregate_records.
py::object batch_row_by_row(py::handle self, py::handle profile_collection, long long first, long long batch_size,
                            long long rows) {
    py::object positions = uses().numpy.attr("remainder")(uses().numpy.attr("arange")(first, first + batch_size), rows);
    py::object schema = self.attr("_schema_raw");
    py::object cast = self.attr("_cast_value_to_tf_acceptable_type");
    py::list processed;
    for (auto record : self.attr("_df").attr("iloc")[positions].attr("to_dict")("records")) {
        py::dict row = self.attr("process_data_row")(record, schema, profile_collection);
        py::dict streamed;
        for (auto item : row) {
            py::object type_key = schema.attr("get")(item.first);
            bool is_time = !type_key.is_none() && pk::time_dtype(qv::str(type_key)) != nullptr;
            streamed[item.first] = is_time ? cast(item.second) : py::reinterpret_borrow<py::object>(item.second);
        }
        processed.append(streamed);
    }
    return uses().aggregate_records(processed);
}

// One pass of the stream. Nothing is read until the first pull; every row trains, the last
// batch being completed with rows from the start of the table.
struct Pass {
    Pass(py::object self, py::object profile_collection, long long batch_size, py::object own_class)
        : self(std::move(self)), profile_collection(std::move(profile_collection)), own_class(std::move(own_class)),
          batch_size(batch_size) {}

    py::object self, profile_collection, own_class, end;
    long long batch_size;
    bool started = false, finished = false, row_by_row = false;
    long long rows = 0, batches = 0, next = 0;
    std::vector<Feed> feeds;

    void start() {
        started = true;
        rows = self.attr("num_rows").cast<long long>();
        qs::require_batch_size(batch_size, rows, Wording::pandas);
        batches = (rows + batch_size - 1) / batch_size;
        row_by_row = overrides_row_processing(self, own_class);
        if (row_by_row) return;
        for (auto name : self.attr("_df").attr("columns")) feeds.push_back(feed_for(self, name, profile_collection));
    }

    py::object pull() {
        if (finished) return end;
        try {
            if (!started) start();
            if (next == batches) {
                finished = true;
                return end;
            }
            long long first = next++ * batch_size;
            if (row_by_row) return batch_row_by_row(self, profile_collection, first, batch_size, rows);
            py::dict batch;
            for (const auto& feed : feeds)
                fill_feed(feed, static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(batch_size), batch);
            return std::move(batch);
        } catch (...) {
            finished = true;
            throw;
        }
    }
};

py::object generate_data(const Args& a) {
    auto pass = std::make_shared<Pass>(a["self"], a["profile_collection"], a["batch_size"].cast<long long>(),
                                       a.defining_class());
    return qs::batch_iterator(pass, "quorvel3.table_source.table_sources.pandas_table_source",
                              "PandasDataInterface._generate_data.<locals>.next_batch");
}

// Every stream declares its signature once, before its first batch: the place to refuse a missing
// cell that no missing-value profile lets travel, wherever it lies in the table. Refused only when
// its batch came, it would leave the batches before it trained.
void refuse_unprofiled_missing_cells(py::handle self, py::handle profile_collection) {
    for (auto name : qs::unprofiled_columns(profile_collection.attr("keys")(), profile_collection))
        if (qv::truthy(column_of(self, name).attr("isna")().attr("any")())) qs::refuse_unprofiled_missing(name);
}

py::object get_tf_signature(const Args& a) {
    const auto& self = a["self"];
    const auto& batch_size = a["batch_size"];
    refuse_unprofiled_missing_cells(self, a["profile_collection"]);
    const auto& tf = uses().tf;
    py::object spec = tf.attr("TensorSpec");
    py::object shape = batch_size.is_none() ? py::object(py::list()) : py::object(py::make_tuple(batch_size));
    py::object schema = self.attr("_schema");
    py::object type_map = self.attr("_type_map_tf");
    py::dict signature;
    for (auto item : a["profile_collection"].attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        signature[pair[0]] = spec(shape, type_map[schema[pair[0]]]);
        py::object profile = pair[1].attr("missing_value_profile");
        if (!profile.is_none()) signature[profile.attr("name")] = spec(shape, tf.attr("int32"));
    }
    return std::move(signature);
}

// ---- rebuilding a frame ------------------------------------------------------------------------

// Sampled numbers (missing cells as any NaN-like marker) as numbers pandas can read.
py::object numbers_of(py::handle series) {
    return uses().pandas.attr("to_numeric")(series.attr("mask")(series.attr("isna")()));
}

// pandas reads float seconds through scratch rows that it leaves unset where a value is missing, and
// rounds them all: what they held may overflow (FloatingPointError). Missing rows are read as 0 and
// made NaT after.
py::object postprocess_datetime(const Args& a) {
    py::object numbers = numbers_of(a["series"]);
    py::object missing = numbers.attr("isna")();
    if (!qv::truthy(missing.attr("any")())) return uses().pandas.attr("to_datetime")(numbers, py::arg("unit") = "s");
    py::object times = uses().pandas.attr("to_datetime")(numbers.attr("mask")(missing, 0), py::arg("unit") = "s");
    return times.attr("mask")(missing);
}

py::object postprocess_timedelta(const Args& a) {
    return uses().pandas.attr("to_timedelta")(numbers_of(a["series"]), py::arg("unit") = "us");
}

// Sampled seconds of timestamps, or microseconds of durations, as a column in microseconds: pandas
// reads numbers into nanoseconds only, which such a column's values lie beyond.
py::object in_microseconds(py::handle series, const pk::TimeDtype& time) {
    py::object numbers = numbers_of(series).attr("to_numpy")(py::arg("dtype") = "float64",
                                                             py::arg("na_value") = uses().numpy.attr("nan"));
    qv::ArrayView<double> given(numbers);
    qv::NewArray<int64_t> ticks(given.size(), "int64");
    const double per_number = time.duration ? 1.0 : static_cast<double>(pk::kMicrosPerSecond);
    for (py::ssize_t i = 0; i < given.size(); ++i)
        ticks[i] = std::isnan(given[i]) ? pk::kNotATime : static_cast<int64_t>(std::rint(given[i] * per_number));
    return uses().pandas.attr("Series")(ticks.array().attr("view")(time.duration ? "m8[us]" : "M8[us]"),
                                        py::arg("index") = series.attr("index"));
}

py::object apply_pandas_postprocessing(const Args& a) {
    const auto& self = a["self"];
    const auto& df = a["df"];
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_schema_raw"))) {
        const pk::TimeDtype* time = pk::time_dtype(qv::str(item.second));
        if (time == nullptr) continue;
        py::object column = df[item.first];  // the frame's KeyError names a missing time column
        py::object converted =
            time->ticks_per_microsecond == 1 ? in_microseconds(column, *time)
            : self.attr(time->duration ? "_apply_pandas_column_postprocessing_timedelta"
                                       : "_apply_pandas_column_postprocessing_datetime")(column);
        df.attr("isetitem")(df.attr("columns").attr("get_loc")(item.first), converted);
    }
    return df;
}

// A sampled text cell as the stream's strings come back: byte strings decoded as UTF-8.
py::object decoded(py::handle value) {
    if (!PyBytes_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    PyObject* text = PyUnicode_FromEncodedObject(value.ptr(), "utf-8", "strict");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// Sampled byte strings, in place, as their texts (each released as soon as its text replaces it).
void decode_texts(py::handle cells) {
    qv::WritableView<PyObject*> slots(py::reinterpret_borrow<py::object>(cells));
    for (py::ssize_t i = 0; i < slots.size(); ++i) {
        py::object text = decoded(slots[i]);
        Py_XSETREF(slots[i], text.release().ptr());
    }
}

// A column as sampled, with the rows that its codes name missing. EagerTensor.numpy() hands out a
// copy of its own, which is written in place. Values and codes pair up to the shorter of the two; a
// code must be an integer. `code_tensor` is empty for a column without a missing-value profile.
fitted::Sampled sampled_of(py::handle tensor, py::handle code_tensor, size_t listed, bool text) {
    fitted::Sampled sampled{tensor.attr("numpy")(), py::object()};
    if (text) decode_texts(sampled.values);
    if (!code_tensor) return sampled;
    py::object sampled_codes = code_tensor.attr("numpy")();
    auto rows = static_cast<py::ssize_t>(std::min(py::len(sampled.values), py::len(sampled_codes)));
    std::string kind = qv::str(sampled_codes.attr("dtype").attr("kind"));
    if (rows > 0 && kind != "i" && kind != "u")
        qv::require_int(plain(sampled_codes[py::int_(0)]), "missing_value_repr");
    py::slice head(0, rows, 1);
    sampled.values = sampled.values[head];
    qv::ArrayView<int64_t> codes(
        uses().numpy.attr("ascontiguousarray")(sampled_codes[head], py::arg("dtype") = "int64"));
    qv::NewArray<bool> missing(rows, "bool");
    if (pk::mark_missing_rows(span_of(codes), listed, span_of(missing))) sampled.missing = missing.array();
    return sampled;
}

bool is_time_dtype(py::handle name) { return pk::time_dtype(qv::str(name)) != nullptr; }

// A time column's sampled numbers as the postprocessing reads them, NaN in its missing rows.
py::object numbers_of_sampled(const fitted::Sampled& sampled) {
    if (!sampled.missing) return sampled.values;
    py::object numbers = sampled.values.attr("astype")("float64");
    numbers[sampled.missing] = uses().numpy.attr("nan");
    return numbers;
}

// How many missing values a column's codes may name.
size_t listed_missing_values(py::handle self, py::handle name) {
    py::object listed = self.attr("_missing_values_type_map")[self.attr("_schema")[name]];
    qv::require_list(listed, "possible_missing_values");
    return py::len(listed);
}

// The codes a column is rebuilt with: those its companion drew, except in a column that held no
// value, which holds none in a sample either: every row takes the code of its own missing value.
py::object rebuilt_codes(py::handle self, py::handle name, py::object drawn) {
    if (!self.attr("get_missing_value_count")(name).equal(self.attr("num_rows"))) return drawn;
    py::object possible = self.attr("_missing_values_type_map")[self.attr("_schema")[name]];
    py::object own = self.attr("get_unique_missing_values")(name)[py::int_(0)];
    const auto& tf = uses().tf;
    return tf.attr("fill")(tf.attr("shape")(drawn), self.attr("_get_missing_value_repr")(possible, own));
}

// The real columns' ends that a sample is held within, read from the fitted frame once per sample
// rather than once per slice: an integer column's smallest and largest value, a time column's first
// and last ticks.
class RealEnds {
public:
    explicit RealEnds(py::handle self) : self_(self) {}
    const std::pair<py::object, py::object>& of_integers(py::handle name) {
        auto [entry, added] = integers_.try_emplace(qv::str(name));
        if (added) {
            py::object real = column_of(self_, name);
            entry->second = {real.attr("min")(), real.attr("max")()};
        }
        return entry->second;
    }
    std::optional<std::pair<int64_t, int64_t>> of_times(py::handle name) {
        auto [entry, added] = ticks_.try_emplace(qv::str(name));
        if (added) entry->second = fitted::real_tick_range(column_of(self_, name));
        return entry->second;
    }

private:
    py::handle self_;
    std::map<std::string, std::pair<py::object, py::object>> integers_;
    std::map<std::string, std::optional<std::pair<int64_t, int64_t>>> ticks_;
};

// One slice of a sample as the synthesizer was fitted on it, under the cleaned names: the columns
// sampled, time values as numbers to begin with (seconds of timestamps, microseconds of durations, held
// within the real range so that each turns into a time), then in pandas' time dtypes, then each column
// in its fitted dtype, on its resolution and within its real range. Each column is an array of its own
// (the frame is not consolidated), so that a slice's column can be kept without the others.
py::object fitted_slice(py::handle self, py::handle tensors, py::handle profile_collection, RealEnds& ends) {
    py::object string_dtype = uses().tf.attr("string");
    py::dict mapping = self.attr("column_name_mapping");
    py::dict schema = self.attr("_schema");
    py::dict columns;
    std::map<std::string, fitted::HeldTimes> held_times;
    for (auto item : profile_collection.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object name = pair[0];
        if (!mapping.contains(name)) qv::key_error(name);
        py::object tensor = tensors[name];
        py::object profile = pair[1].attr("missing_value_profile");
        py::object code_tensor =
            profile.is_none() ? py::object() : rebuilt_codes(self, name, tensors[profile.attr("name")]);
        size_t listed = profile.is_none() ? 0 : listed_missing_values(self, name);
        bool text = py::object(tensor.attr("dtype")).equal(string_dtype);
        fitted::Sampled sampled = sampled_of(tensor, code_tensor, listed, text);
        if (const pk::TimeDtype* time = pk::time_dtype(qv::str(schema[name]))) {
            py::object numbers = numbers_of_sampled(sampled);
            held_times[qv::str(name)] = fitted::hold_within_real_range(numbers, ends.of_times(name), *time);
            columns[name] = numbers;
            continue;
        }
        if (qs::clipped_to_real_range(sampled.values, pair[1]) && !has_no_present_value(self, name)) {
            const auto& [lowest, highest] = ends.of_integers(name);
            qs::clip_integers_in_place(sampled.values, lowest, highest);
        }
        columns[name] = fitted::fitted_column(self, name, sampled, self.attr("_get_resolution")(name));
    }
    py::object frame = self.attr("_apply_pandas_postprocessing")(
        uses().pandas.attr("DataFrame")(columns, py::arg("copy") = false));
    py::ssize_t position = 0;
    for (auto name : frame.attr("columns")) {
        if (is_time_dtype(schema[name])) {
            auto unit = static_cast<int>(self.attr("_get_resolution")(name).cast<long>());
            const pk::TimeDtype& time = *pk::time_dtype(qv::str(schema[name]));
            frame.attr("isetitem")(position, fitted::fitted_time_column(self, name, frame[name], time, unit,
                                                                        held_times[qv::str(name)]));
        }
        ++position;
    }
    return frame;
}

// A frame of cleaned names under the caller's names, in place.
py::object under_callers_names(py::handle self, py::object frame) {
    py::dict mapping = self.attr("column_name_mapping");
    py::list labels;
    for (auto name : frame.attr("columns")) labels.append(mapping[name]);
    frame.attr("columns") = labels;
    return frame;
}

py::object from_tensors(const Args& a) {
    qs::warn_untaken_keywords(a.var_kwargs(), "pandas");
    RealEnds ends(a["self"]);
    return under_callers_names(a["self"], fitted_slice(a["self"], a["tensors"], a["profile_collection"], ends));
}

// A sample's decoded slices, taken one at a time, as one frame: each slice's columns are kept in their
// fitted dtypes and the slice let go before the next is asked for; each column's pieces are then joined
// and let go in turn, so that beside the frame the source holds one slice, or one column's pieces.
py::object from_tensor_slices(const Args& a) {
    qs::warn_untaken_keywords(a.var_kwargs(), "pandas");
    const auto& self = a["self"];
    const auto& pandas = uses().pandas;
    py::list names;
    std::vector<py::list> pieces;
    RealEnds ends(self);
    qv::take_each_slice(a["slices"], [&](py::handle slice) {
        py::object frame = fitted_slice(self, slice, a["profile_collection"], ends);
        if (pieces.empty()) {
            names = py::list(frame.attr("columns"));
            pieces.resize(py::len(names));
        }
        for (size_t j = 0; j < pieces.size(); ++j) pieces[j].append(fitted::column_at(frame, j));
    });
    if (pieces.empty()) qv::value_error("A sample of no slice makes no frame.");
    py::dict columns;
    for (size_t j = 0; j < pieces.size(); ++j) {
        columns[names[j]] = pandas.attr("concat")(pieces[j], py::arg("ignore_index") = true,
                                                            py::arg("copy") = false);
        pieces[j] = py::list();
    }
    return under_callers_names(self, pandas.attr("DataFrame")(columns, py::arg("copy") = false));
}

// ---- class tables ------------------------------------------------------------------------------

struct TableRow {
    const char* dtype;
    const char* storage_kind;  // nullptr: no storage type
    const char* tf_dtype;      // nullptr: not streamed
};

const TableRow kTable[] = {
    {"boolean", "BOOLEAN", "bool"},   {"Int32", "INTEGER", "int32"},        {"Int64", "LONG", "int64"},
    {"UInt32", "INTEGER", "int32"},   {"UInt64", "LONG", "int64"},          {"Float32", "FLOAT", "float32"},
    {"Float64", "DOUBLE", "float64"}, {"string", "STRING", "string"},       {"bool", "BOOLEAN", "bool"},
    {"int32", "INTEGER", "int32"},    {"int64", "LONG", "int64"},           {"uint32", nullptr, nullptr},
    {"uint64", nullptr, nullptr},     {"float32", "FLOAT", "float32"},      {"float64", "DOUBLE", "float64"},
    {"datetime64[ns]", "DATETIME", "float64"}, {"timedelta64[ns]", "LONG", "int64"},
    {"datetime64[us]", "DATETIME", "float64"}, {"timedelta64[us]", "LONG", "int64"},
};

py::list default_missing_values(const std::string& dtype) {
    const auto& np = uses().numpy;
    py::list values;
    if (is_masked_dtype(dtype) || dtype == "string") values.append(uses().pandas.attr("NA"));
    if (dtype == "float32") values.append(np.attr("float32")("nan"));
    if (dtype == "float64") values.append(np.attr("float64")("nan"));
    if (const pk::TimeDtype* time = pk::time_dtype(dtype))
        values.append(np.attr(time->duration ? "timedelta64" : "datetime64")("NaT"));
    return values;
}

py::object replacement_of(const std::string& dtype) {
    if (dtype == "boolean" || dtype == "bool") return py::bool_(false);
    if (dtype == "string") return py::str("\xef\xbf\xbd");
    const pk::TimeDtype* time = pk::time_dtype(dtype);
    if (dtype.find("loat") != std::string::npos || (time && !time->duration)) return py::float_(0.0);
    return py::int_(0);
}

// The class tables, keyed by dtype name.
py::dict storage_kinds() {
    py::dict kinds;
    for (const auto& row : kTable)
        if (row.storage_kind != nullptr) kinds[py::str(row.dtype)] = uses().column_type.attr(row.storage_kind);
    return kinds;
}

py::dict stream_types() {
    py::dict types;
    for (const auto& row : kTable)
        if (row.tf_dtype != nullptr) types[py::str(row.dtype)] = uses().tf.attr(row.tf_dtype);
    return types;
}

py::dict missing_value_lists() {
    py::dict lists;
    for (const auto& row : kTable) lists[py::str(row.dtype)] = default_missing_values(row.dtype);
    return lists;
}

py::dict replacements() {
    py::dict replacements;
    for (const auto& row : kTable) replacements[py::str(row.dtype)] = replacement_of(row.dtype);
    return replacements;
}

py::object raw_dataframe(const Args& a) { return a["self"].attr("_df"); }
py::object columns(const Args& a) { return py::list(a["self"].attr("_df").attr("columns")); }
py::object num_rows(const Args& a) { return py::int_(py::len(a["self"].attr("_df"))); }

py::object schema(const Args& a) {
    py::dict schema;
    for (auto item : a["self"].attr("_df").attr("dtypes").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        schema[py::str(pair[0])] = pair[1].attr("name");
    }
    return std::move(schema);
}

py::object schema_raw(const Args& a) { return a["self"].attr("_schema"); }

}  // namespace

QUORVEL_MODULE(pandas_table_source, m) {
    const auto& u = uses();
    py::object frame = u.pandas.attr("DataFrame"), series = u.pandas.attr("Series");
    qv::ClassBuilder(m, "PandasDataInterface", py::make_tuple(u.data_interface))
        .doc(kDoc)
        .attr("_type_map_tf", stream_types())
        .attr("_storage_kind_map", storage_kinds())
        .attr("_missing_values_type_map", missing_value_lists())
        .attr("_missing_value_type_replacement", replacements())
        .method("__init__", {arg("self"), arg("df").annotated(frame)}, init, "Initialize the PandasDataInterface.")
        .memoised_method("_non_nan_missing_values", {arg("self"), annotated_text("dtype")}, non_nan_missing_values,
                         "The missing values of a dtype that pandas does not count as missing.")
        .staticmethod("_remove_timezones", {arg("df").annotated(frame)}, remove_timezones,
                      "Turn every zone-aware datetime column into its UTC instants, without a zone.")
        .method("_apply_pandas_preprocessing", {arg("self"), arg("df").annotated(frame)}, apply_pandas_preprocessing,
                "Cast the dtypes, clean the column names and remove time zones.")
        .staticmethod("_apply_pandas_column_postprocessing_datetime", {arg("series").annotated(series)},
                      postprocess_datetime, "Read numbers of seconds since the epoch as datetimes.")
        .staticmethod("_apply_pandas_column_postprocessing_timedelta", {arg("series").annotated(series)},
                      postprocess_timedelta, "Read numbers of microseconds as durations.")
        .method("_apply_pandas_postprocessing", {arg("self"), arg("df").annotated(frame)}, apply_pandas_postprocessing,
                "Give the time columns their pandas time dtypes back.")
        .property("raw_dataframe", raw_dataframe, "The raw dataframe of the connected dataset.")
        .property("columns", columns, "The columns of the connected dataset.")
        .property("num_rows", num_rows, "The number of rows in the connected dataset.")
        .method("expand_datetime", {arg("self"), annotated_text("col"), qs::calendar_parts_param()},
                expand_datetime, "Return a frame of the requested calendar parts of a datetime column.")
        .staticmethod("_infer_datetime_format_from_sample", {arg("col"), arg("sample_size", 10)},
                      infer_datetime_format_from_sample,
                      "Render the first parseable entry of a sample of the column as a year-month-day date.")
        .memoised_method("get_column_dtype", column_statistic(), get_column_dtype,
                         "Return the internal ColumnType of the column.")
        .memoised_method("_get_resolution", column_statistic(), get_resolution,
                         "Return what every present value lies on: the coarsest time unit of a time column, the\n"
                         "decimal digits of a float column (None for the others).")
        .memoised_method("_on_utc_days_only", column_statistic(), on_utc_days_only,
                         "Return whether every present value of a zoned column lies on a whole day in UTC, but not\n"
                         "every one on a day of its zone: such a column counts as days, sampled on UTC's days.")
        .method("_get_tf_signature", {arg("self"), arg("profile_collection"), qs::signature_batch_size_param()},
                get_tf_signature,
                "Return the tensor spec of every entry of a column batch; refuses a column that holds a\n"
                "missing value but has no missing-value profile.")
        .memoised_method("get_quantiles", qs::quantile_params(), get_quantiles,
                         "Return num_quantiles evenly spaced quantiles of every column (timestamps in seconds,\n"
                         "durations in microseconds).")
        .memoised_method("get_categories", column_statistic(), get_categories,
                         "Return the distinct present values of the column (timestamps in seconds, durations in\n"
                         "microseconds).")
        .method("_get_categories", {arg("self"), annotated_text("col"), arg("df").annotated(frame)},
                get_categories_array,
                "Return an array of the distinct present values of the column, in order of first appearance.")
        .memoised_method("get_frequencies", column_statistic(), get_frequencies,
                         "Return the share of each category among the column's present cells.")
        .method("get_unique_diff", column_statistic(), get_unique_diff,
                "Return the distinct differences between consecutive present values, in row order.")
        .memoised_method("get_min_value", column_statistic(), get_min_value,
                         "Return the smallest present value (timestamps in seconds, durations in microseconds).")
        .memoised_method("get_missing_value_frequencies", column_statistic(), get_missing_value_frequencies,
                         "Return the share of each occurring missing value among the missing cells.")
        .memoised_method("get_unique_missing_values", column_statistic(), get_unique_missing_values,
                         "Return the possible missing values of the column's dtype that occur in it.")
        .memoised_method("get_missing_value_count", column_statistic(), get_missing_value_count,
                         "Return the number of missing cells.")
        .memoised_method("get_nunique", column_statistic(), get_nunique,
                         "Return the number of distinct present values.")
        .cached_property("_schema", schema, "Column name to dtype name of the prepared frame.")
        .cached_property("_schema_raw", schema_raw,
                         "The schema: the prepared frame is also the frame before time conversion.")
        .method("process_data_row",
                {arg("self"), arg("row").exact(qv::dict_), arg("schema").exact(qv::dict_), arg("profile_collection")},
                process_data_row, "Encode the missing values of one row.")
        .staticmethod("_process_missing_value_row",
                      {annotated_text("col"), annotated_text("missing_value_col"), arg("value"),
                       arg("possible_missing_values").exact(qv::list_), arg("missing_value_replacement")},
                      process_missing_value_row, "Split one cell into its value cell and its missing-value code.")
        .staticmethod("_cast_value_to_tf_acceptable_type", {arg("value")}, cast_value_to_tf_acceptable_type,
                      "Turn a timestamp into seconds and a duration into whole microseconds; any other value stays.")
        .method("_generate_data", {arg("self"), arg("profile_collection"), qs::batch_size_param()},
                generate_data, "Generator function used by get_tf_dataset.")
        .method("from_tensors",
                {arg("self"), qs::tensors_param(), arg("profile_collection"), qv::varkw()},
                from_tensors,
                "Create a dataframe in the fitted frame's dtypes and resolution from a tensor dictionary.")
        .method("_from_tensor_slices", {arg("self"), arg("slices"), arg("profile_collection"), qv::varkw()},
                from_tensor_slices,
                "Create one dataframe, as from_tensors does, from an iterable of tensor dictionaries, the slices\n"
                "of one sample, each kept in the fitted dtypes and let go before the next is taken.")
        .build_into(m);
}
