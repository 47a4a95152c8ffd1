// SparkDataInterface: the table source over a Spark DataFrame that need not fit in the driver's
// memory. Statistics run as Spark jobs, planned in spark_jobs.hpp, on a preprocessed frame in which
// dates, timestamps and day-time intervals are plain numbers (seconds, seconds, microseconds, all in
// UTC); this file holds the contract's members, the checks of their arguments, the type tables, the
// time conversions, the row stream and the rebuilding of a sampled frame. Rows reach the driver one
// partition, of a bounded size, at a time; a sample's rows reach Spark one slice at a time, in pieces
// of a bounded size (spark_sample_handover.hpp), and come back as a Spark DataFrame with the caller's
// names, types and nullability, their values on the resolution that the census learned of the real
// columns and within their range (spark_sampled_values.hpp).
#include <quorvel/support.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../../column_kinds.hpp"
#include "source_support.hpp"
#include "spark_jobs.hpp"
#include "spark_sample_handover.hpp"
#include "spark_sampled_values.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qs = qv::table_sources;
using qs::annotated_text;
using qs::column_statistic;
using qs::Wording;
namespace sj = qv::spark_jobs;
namespace sv = qv::spark_sampled_values;
namespace sh = qv::spark_sample_handover;
using sh::fields_of;
using sh::has_present_values;
using sh::rows_within;
using sj::calendar_frames;
using sj::column_ref;
using sj::F;
using sj::is_datetime_type;
using sj::is_instance;
using sj::is_nan_entry;
using sj::is_numeric_type;
using sj::is_present;
using sj::kMicrosPerSecond;
using sj::kParts;
using sj::kSecondsPerDay;
using sj::lit;
using sj::part_column;
using sj::spark_type;
using sj::type_name_of;

struct Uses {
    py::object tf = qv::tensorflow();
    py::object np = qv::import("numpy");
    py::object data_frame = qv::import("pyspark.sql").attr("DataFrame");
    py::object column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
    py::object isin = qv::import("quorvel3.utils").attr("isin");
    py::object data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
    py::object replace_spaces = qv::import("quorvel3.table_source").attr("_replace_spaces");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

constexpr long long kMicrosPerDay = 86400LL * kMicrosPerSecond;

const char* const kDoc =
    "Data interface for spark dataframes.\n"
    "Allows the VKT to work with large datasets that do not fit entirely into memory.\n"
    "\n"
    "Example:\n"
    "    >>> spark = SparkSession.builder.master(\"local[4]\").appName(\"vkt-spark\").getOrCreate()\n"
    "    >>> df = spark.createDataFrame(load_dataset(\"adult\"))\n"
    "    >>> SparkDataInterface(df, buffer_size=10_000).columns\n"
    "    ['age', 'workclass', 'education', ...]";

// ---- construction and type tables ----------------------------------------------------------------

// The class's type tables, one row per Spark type.
enum class Missing { NanThenNull, Null };

struct TableRow {
    const char* spark_type;
    const char* tf_dtype;  // nullptr: no entry (the interval travels as a long)
    const char* np_dtype;
    const char* storage_kind;
    Missing missing;
    enum { Zero, ZeroFloat, Replacement, False } replacement;
};

// In the order the missing-value table declares its keys.
const TableRow kTable[] = {
    {"IntegerType", "int32", "int32", "INTEGER", Missing::Null, TableRow::Zero},
    {"LongType", "int64", "int64", "LONG", Missing::Null, TableRow::Zero},
    {"FloatType", "float32", "float32", "FLOAT", Missing::NanThenNull, TableRow::ZeroFloat},
    {"DoubleType", "float64", "float64", "DOUBLE", Missing::NanThenNull, TableRow::ZeroFloat},
    {"StringType", "string", "string_", "STRING", Missing::Null, TableRow::Replacement},
    {"BooleanType", "bool", "bool_", "BOOLEAN", Missing::Null, TableRow::False},
    {"DayTimeIntervalType", nullptr, nullptr, "LONG", Missing::Null, TableRow::Zero},
    {"TimestampType", "float64", "float64", "DATETIME", Missing::Null, TableRow::ZeroFloat},
    {"TimestampNTZType", "float64", "float64", "DATETIME", Missing::Null, TableRow::ZeroFloat},
    {"DateType", "int64", "int64", "DATE", Missing::Null, TableRow::Zero},  // whole seconds, as dates travel
};

py::object tf_dtype_of(const TableRow& row) {
    return row.tf_dtype ? py::object(uses().tf.attr(row.tf_dtype)) : py::object();
}

py::object np_dtype_of(const TableRow& row) {
    return row.np_dtype ? py::object(uses().np.attr(row.np_dtype)) : py::object();
}

py::object storage_kind_of(const TableRow& row) { return uses().column_type.attr(row.storage_kind); }

py::object missing_values_of(const TableRow& row) {
    py::list values;
    if (row.missing == Missing::NanThenNull) values.append(uses().np.attr("nan"));
    values.append(none());
    return std::move(values);
}

py::object replacement_of(const TableRow& row) {
    switch (row.replacement) {
        case TableRow::Zero: return py::int_(0);
        case TableRow::ZeroFloat: return py::float_(0.0);
        case TableRow::Replacement: return py::str("\xef\xbf\xbd");
        case TableRow::False: return py::bool_(false);
    }
    return none();
}

// One of the class's type tables: each Spark type's entry by `entry_of`, rows without one left out.
py::dict type_table(py::object (*entry_of)(const TableRow&)) {
    py::dict table;
    for (const auto& row : kTable) {
        py::object entry = entry_of(row);
        if (entry) table[spark_type(row.spark_type)] = entry;
    }
    return table;
}

// The constructor and the frame properties.

double quantile_error_of(py::handle value) {
    PyObject* number = PyNumber_Float(value.ptr());
    if (number == nullptr) {
        PyErr_Clear();
        qv::type_error(qv::cat("Argument 'quantile_error' must be a float, got ", Py_TYPE(value.ptr())->tp_name, "."));
    }
    double result = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return result;
}

py::object quantile_error_in_range(py::handle value) {
    double quantile_error = quantile_error_of(value);
    // Written so that NaN fails it too.
    if (!(quantile_error > 0.0 && quantile_error < 1.0))
        qv::value_error(qv::cat("`quantile_error` must obey 0 < x < 1. Provided: ", quantile_error));
    return py::float_(quantile_error);
}

// Each cleaned name mapped to the caller's name it comes from.
py::dict column_name_mapping(py::handle df) {
    py::list names(df.attr("columns"));
    py::list cleaned = qs::clean_column_names(names, uses().replace_spaces);
    py::dict mapping;
    for (size_t i = 0; i < py::len(names); ++i) mapping[cleaned[i]] = names[i];
    return mapping;
}

// The columns of `mapping` renamed: to the cleaned names on entry, back to the caller's names when a
// frame is rebuilt. By position, in one step: a cleaned name may be another column's caller name.
py::object renamed(py::object frame, py::handle mapping, bool to_caller_names) {
    py::dict names;  // each name of the frame to its new name
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        if (to_caller_names) names[item.first] = item.second;
        else names[item.second] = item.first;
    }
    py::list columns(frame.attr("columns")), labels;
    for (auto column : columns) labels.append(names.contains(column) ? names[column] : column);
    return labels.equal(columns) ? frame : frame.attr("toDF")(*labels);
}

void refuse_backtick_names(py::handle self, py::handle df) {
    py::list invalid = self.attr("_get_any_invalid_names")(df);
    if (py::len(invalid) > 0) qv::value_error(qv::cat("columns ", qv::Repr{invalid}, " cannot contain character '`'"));
}

// The Spark types of the type tables, as a cast names them.
std::string supported_types() {
    std::string text;
    const size_t count = std::size(kTable);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += i + 1 < count ? ", " : " and ";
        text += qv::str(spark_type(kTable[i].spark_type).attr("simpleString")());
    }
    return text;
}

// A column of a type outside the tables would only fail at its first statistic, deep into
// profiling and without its name: refused here, before any job, by the caller's names. A KeyError,
// as that lookup's was, so that a caller's `except KeyError` still catches it.
void refuse_unsupported_types(py::handle self, py::handle mapping) {
    py::object kinds = self.attr("_storage_kind_map");
    std::string refused;
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_schema_raw"))) {
        if (qv::contains(kinds, item.second)) continue;
        refused += qv::cat("SparkDataInterface cannot take column '", mapping[item.first], "' of Spark type ",
                           item.second.attr("simpleString")(), ".\n");
    }
    if (refused.empty()) return;
    py::object refusal =
        qv::late_bound("quorvel3.table_source.table_sources.spark_table_source", "UnsupportedColumnTypeError");
    qv::raise(refusal.ptr(), refused + "It takes the Spark types " + supported_types() +
                                 ": cast such a column to one of them first (to text, for example, with "
                                 ".cast(\"string\")), or rewrite it first with a mask of quorvel3.mask that "
                                 "writes text.");
}

// The refusal's text as written: a KeyError would show it quoted, its line breaks escaped.
py::object refusal_text(const Args& a) {
    py::tuple args = a["self"].attr("args");
    return py::len(args) == 1 ? py::str(args[0]) : a.super().attr("__str__")();
}

// The row count, one job; calendar parts expanded by another source have its rows, counted already.
void count_rows(py::handle self, py::handle callers_frame) {
    py::object origin = calendar_frames().attr("get")(callers_frame);
    self.attr("_calendar_origin") = origin;
    if (!origin.is_none()) self.attr("num_rows") = py::tuple(origin)[0].attr("num_rows");
    if (self.attr("num_rows").cast<long long>() < 1)
        qv::value_error("The PySpark DataFrame is empty. Cannot create SparkDataInterface.");
}

// The raw frame partitioned by the buffer size (or, without one, into partitions of a bounded number
// of cells, so that the stream holds one such slice on the driver at a time), and the preprocessed
// frames.
void set_frames(py::handle self, py::handle df, py::handle buffer_size) {
    py::object partitions = self.attr("_get_ideal_num_partitions")(
        self.attr("num_rows"), buffer_size, py::arg("num_columns") = py::len(df.attr("columns")),
        py::arg("max_cells") = self.attr("_max_partition_cells"));
    self.attr("_df_raw") = df.attr("repartition")(partitions);
    self.attr("_df") = self.attr("_apply_spark_preprocessing")(self.attr("_df_raw"));
    // Statistics read the same rows without the repartition: each of their jobs would otherwise
    // shuffle the whole table again, since neither frame is cached.
    self.attr("_df_statistics") = self.attr("_apply_spark_preprocessing")(df);
}

// The filter of one type: true for every cell that is none of its missing values.
py::object missing_value_filter(const std::string& module, py::object missing_values) {
    return qv::make_function(
        module, "SparkDataInterface._type_to_missing_value_filter_map.<locals>.filter", {arg("col")},
        [missing_values](const Args& f) { return is_present(f["col"], missing_values); },
        "True for every cell that is not one of the type's missing values.");
}

// One filter per key of the missing-value table.
py::dict missing_value_filters(py::handle self) {
    std::string module = qv::str(py::type::handle_of(self).attr("__module__"));
    py::dict filters;
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_missing_values_type_map")))
        filters[item.first] = missing_value_filter(module, py::reinterpret_borrow<py::object>(item.second));
    return filters;
}

// The census maps, none until the census runs, and the answers of the shared statistics jobs.
void clear_statistics(py::handle self) {
    self.attr("_count_all_missing_values_map") = none();
    self.attr("_missing_value_count_map") = none();
    self.attr("_missing_value_frequency_map") = none();
    self.attr("_census") = none();
    self.attr("_distinct_counts") = py::dict();
    self.attr("_frequency_groups") = py::dict();
    self.attr("_unique_gaps") = py::dict();
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    self.attr("_quantile_error") = quantile_error_in_range(a["quantile_error"]);
    py::dict mapping = column_name_mapping(a["df"]);
    self.attr("column_name_mapping") = mapping;
    py::object df = renamed(a["df"], mapping, /*to_caller_names=*/false);
    self.attr("_df_raw") = df;
    refuse_backtick_names(self, df);
    refuse_unsupported_types(self, mapping);
    count_rows(self, a["df"]);
    set_frames(self, df, a["buffer_size"]);
    self.attr("_type_to_missing_value_filter_map") = missing_value_filters(self);
    clear_statistics(self);
    return none();
}

py::object raw_dataframe(const Args& a) { return a["self"].attr("_df_raw"); }

py::object not_in_missing_values(const Args& a) {
    return py::bool_(!qv::truthy(uses().isin(a["col"], a["missing_values"])));
}

py::object schema_of(py::handle frame) {
    py::dict schema;
    for (auto field : frame.attr("schema").attr("fields")) schema[field.attr("name")] = field.attr("dataType");
    return std::move(schema);
}

py::object columns(const Args& a) { return py::list(a["self"].attr("_schema")); }

py::object num_rows(const Args& a) { return py::int_(a["self"].attr("_df_raw").attr("count")()); }

py::object schema_raw(const Args& a) { return schema_of(a["self"].attr("_df_raw")); }

py::object schema(const Args& a) { return schema_of(a["self"].attr("_df")); }

// The cells of one partition when the caller gives no buffer size: a few tens of MB on the driver.
constexpr long long kMaxPartitionCells = 1LL << 20;

py::object get_ideal_num_partitions(const Args& a) {
    long long rows = a["num_rows"].cast<long long>();
    long long buffer = a["buffer_size"].cast<long long>();
    if (buffer <= 0) buffer = rows_within(a["max_cells"].cast<long long>(), a["num_columns"].cast<long long>());
    return py::int_(std::max(1LL, (rows + buffer - 1) / buffer));
}

py::object get_any_invalid_names(const Args& a) {
    py::list invalid;
    for (auto name : a["df"].attr("columns"))
        if (qv::str(name).find('`') != std::string::npos) invalid.append(name);
    return std::move(invalid);
}

void require_column(const Args& a, const char* sentence) {
    a["self"].attr("assert_column_names_exist")(py::make_tuple(a["col"]), py::str(sentence));
}

py::object get_column_dtype(const Args& a) {
    require_column(a, "Cannot fetch dtype for columns that are not in the dataset.");
    // Every raw type has its kind: construction refuses the others.
    return a["self"].attr("_storage_kind_map")[a["self"].attr("_schema_raw")[a["col"]]];
}

// ---- statistics ---------------------------------------------------------------------------------
//
// The statistics read the answers of the planner's shared jobs (spark_jobs.hpp), which run for every
// column at once the first time one is asked; the checks of the caller's arguments are the source's.

// ---- categories and frequencies ---------------------------------------------------------------

// Shares are of the present cells.
py::object get_frequencies_as_dict(const Args& a) {
    std::vector<sj::Group> groups = sj::present_groups(a["self"], a["col"]);
    long long total = 0;
    for (const auto& group : groups) total += group.count;
    py::dict shares;
    for (const auto& group : groups)
        shares[group.value] = py::float_(static_cast<double>(group.count) / static_cast<double>(total));
    return std::move(shares);
}

py::object get_categories(const Args& a) {
    require_column(a, "Cannot fetch categories for columns that are not in the dataset.");
    return py::list(a["self"].attr("_get_frequencies_as_dict")(a["col"]));
}

py::object get_frequencies(const Args& a) {
    require_column(a, "Cannot fetch frequencies for columns that are not in the dataset.");
    const auto& self = a["self"];
    const auto& col = a["col"];
    if (self.attr("num_rows").cast<long long>() == self.attr("get_missing_value_count")(col).cast<long long>())
        qv::value_error(qv::cat("Cannot get frequencies for column '", col, "' which only contains missing values."));
    return py::list(self.attr("_get_frequencies_as_dict")(col).attr("values")());
}

py::object get_nunique(const Args& a) {
    require_column(a, "Cannot fetch nunique for columns that are not in the dataset.");
    return sj::distinct_count(a["self"], a["col"]);
}

// ---- the missing-value census ------------------------------------------------------------------

void ensure_census(py::handle self, const char* map) {
    py::object current = self.attr(map);
    if (current.is_none() || py::len(current) == 0) self.attr("_extract_missing_value_count_and_frequency_map")();
}

py::object get_missing_value_count(const Args& a) {
    require_column(a, "Cannot fetch nan count for columns that are not in the dataset.");
    ensure_census(a["self"], "_count_all_missing_values_map");
    return a["self"].attr("_count_all_missing_values_map")[a["col"]];
}

// The census entry of a column, its zero shares left out: (missing values, their shares).
std::pair<py::list, py::list> occurring_missing_values(const Args& a, const char* sentence) {
    require_column(a, sentence);
    ensure_census(a["self"], "_missing_value_frequency_map");
    py::dict entry = a["self"].attr("_missing_value_frequency_map")[a["col"]];
    py::list values, shares;
    for (auto item : entry) {
        if (item.second.cast<double>() == 0.0) continue;
        values.append(item.first);
        shares.append(item.second);
    }
    return {values, shares};
}

py::object get_unique_missing_values(const Args& a) {
    const char* sentence = "Cannot fetch unique missing values for columns that are not in the dataset.";
    return occurring_missing_values(a, sentence).first;
}

py::object get_missing_value_frequencies(const Args& a) {
    const char* sentence = "Cannot fetch missing value frequencies for columns that are not in the dataset.";
    return occurring_missing_values(a, sentence).second;
}

// Each missing value's share among the missing cells of a column.
py::dict missing_shares(py::handle counts, long long total) {
    py::dict shares;
    for (auto item : py::reinterpret_borrow<py::dict>(counts))
        shares[item.first] = py::float_(item.second.cast<double>() / static_cast<double>(total));
    return shares;
}

// The census's missing-value counts of every column, with each column's total and shares.
py::object extract_missing_value_census(const Args& a) {
    const auto& self = a["self"];
    py::dict census = sj::census_of(self);
    py::dict count_map, totals, frequencies;
    for (auto col : self.attr("columns")) {
        py::dict entry = census[col]["missing"];
        long long total = sj::missing_total(census[col]);
        count_map[col] = entry;
        totals[col] = py::int_(total);
        if (total != 0) frequencies[col] = missing_shares(entry, total);
    }
    self.attr("_missing_value_count_map") = count_map;
    self.attr("_count_all_missing_values_map") = totals;
    self.attr("_missing_value_frequency_map") = frequencies;
    return none();
}

// ---- numeric statistics -------------------------------------------------------------------------

// The checks every numeric statistic makes, in order: name, type, present values.
void require_numeric(const Args& a, const char* sentence, const char* what, const char* empty_what) {
    require_column(a, sentence);
    const auto& self = a["self"];
    const auto& col = a["col"];
    py::object type = self.attr("_schema")[col];
    if (!is_numeric_type(type)) qs::refuse_column_type(what, col, py::str(type_name_of(type)), Wording::spark);
    if (!has_present_values(self, col)) qs::refuse_no_numerical_values(empty_what, col);
}

py::object get_min_value(const Args& a) {
    require_numeric(a, "Cannot get min value for columns that are not in the dataset.", "min", "Cannot get min");
    return sj::census_of(a["self"])[a["col"]]["min"];
}

// The maximum over present cells: filling missing cells with -inf instead would overflow the
// cast of -inf to an integer type under ANSI mode.
py::object get_max_value(const Args& a) {
    require_numeric(a, "Cannot get max value for columns that are not in the dataset.", "max", "Cannot get max");
    return sj::census_of(a["self"])[a["col"]]["max"];
}

// get_quantiles' checks of the named columns: a column without present values is refused at once,
// the columns that are not numeric all together.
void require_quantifiable(py::handle self, py::handle cols) {
    std::string refused;
    for (auto col : cols) {
        py::object type = self.attr("_schema")[col];
        if (!is_numeric_type(type)) {
            if (!refused.empty()) refused += "\n";
            refused += qs::column_type_refusal("quantiles", col, py::str(type_name_of(type)), Wording::spark);
        }
        if (!has_present_values(self, col)) qs::refuse_no_numerical_values("Cannot calculate quantiles", col);
    }
    if (!refused.empty()) qv::value_error(refused);
}

// The one quantile of each column: its maximum.
py::dict maximum_quantiles(py::handle self, py::handle cols) {
    py::dict quantiles;
    for (auto col : cols) {
        py::list one;
        one.append(self.attr("get_max_value")(col));
        quantiles[col] = one;
    }
    return quantiles;
}

// Whether a census bound is an infinity (only a floating column's can be).
bool is_infinite(py::handle value) { return PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr())); }

// A column holding an infinite value is refused, as the pandas source refuses it; the census's
// minimum and maximum tell.
void refuse_infinite_values(py::handle self, py::handle cols) {
    py::dict census = sj::census_of(self);
    for (auto col : cols) {
        py::object entry = census[col];
        if (is_infinite(entry["min"]) || is_infinite(entry["max"])) qs::refuse_infinite_values(col);
    }
}

py::object get_quantiles(const Args& a) {
    const auto& self = a["self"];
    const auto& cols = a["cols"];
    const auto& num_quantiles = a["num_quantiles"];
    qs::require_quantile_count(num_quantiles, Wording::spark);
    long long n = num_quantiles.cast<long long>();
    self.attr("assert_column_names_exist")(cols, "Cannot fetch quantiles for columns that are not in the dataset.");
    require_quantifiable(self, cols);
    refuse_infinite_values(self, cols);
    return n == 1 ? maximum_quantiles(self, cols) : sj::quantiles_by_count(self, cols, n);
}

py::object get_unique_diff(const Args& a) {
    require_numeric(a, "Cannot fetch diffs for columns that are not in the dataset.", "diffs",
                    "Cannot calculate diffs");
    const auto& self = a["self"];
    const auto& col = a["col"];
    py::object gaps = sj::consecutive_gaps(self, col);
    if (!gaps.is_none()) return gaps;
    py::dict done = self.attr("_unique_gaps");
    if (!done.contains(col)) sj::run_gap_batch(self, sj::gap_plan(self, col));
    return done[col].attr("copy")();  // the caller's own list
}

// ---- time conversions (UTC, whatever the session's time zone) --------------------------------

py::object with_column(py::handle df, py::handle col, py::handle expression) {
    return df.attr("withColumn")(col, expression);
}

py::object field_type(py::handle df, py::handle col) { return df.attr("schema")[col].attr("dataType"); }

// A timestamp without time zone is a wall-clock value: it travels as the seconds of that wall clock
// counted in UTC, through the day-time interval since this one (arithmetic on wall clocks, which
// Spark does without the session's time zone).
py::object wall_clock_epoch() { return lit(py::str("1970-01-01 00:00:00")).attr("cast")("timestamp_ntz"); }

// A day-time interval's signed length in microseconds: whole seconds and the rest below one second,
// scaled apart (multiplying the whole interval first could overflow).
py::object interval_micros(const py::object& interval) {
    py::object seconds = interval.attr("cast")("long");
    py::object rest = interval - seconds.attr("cast")(spark_type("DayTimeIntervalType"));
    return seconds * py::int_(kMicrosPerSecond) + (rest * py::int_(kMicrosPerSecond)).attr("cast")("long");
}

// The day-time interval of a count of microseconds: days truncated toward zero and the signed rest
// as exact seconds with six decimals.
py::object interval_of_micros(const py::object& micros) {
    py::object days = F().attr("call_function")("div", micros, lit(py::int_(kMicrosPerDay)));
    py::object rest = qv::mod(micros, py::int_(kMicrosPerDay)).attr("cast")("decimal(18,0)");
    py::object seconds = rest / lit(py::int_(kMicrosPerSecond));
    return F().attr("make_dt_interval")(days, lit(py::int_(0)), lit(py::int_(0)), seconds);
}

py::object preprocess_datetime_column(const Args& a) {
    const auto& df = a["df"];
    const auto& col = a["col"];
    const auto& type = a["col_spark_type"];
    qv::check(is_datetime_type(field_type(df, col)), [&] {
        return qv::cat("Cannot run datetime preprocessing on column ", col, " of type ", field_type(df, col),
                       " as this is not a datetime column.");
    });
    py::object ref = column_ref(col);
    if (type.equal(spark_type("DateType")))
        return with_column(df, col, F().attr("unix_date")(ref).attr("cast")("long") * py::int_(kSecondsPerDay));
    if (type.equal(spark_type("TimestampType"))) return with_column(df, col, ref.attr("cast")("double"));
    // Divided as Spark divides a timestamp's microseconds into the seconds it casts it to.
    if (type.equal(spark_type("TimestampNTZType"))) {
        py::object micros = interval_micros(ref - wall_clock_epoch());
        return with_column(df, col, micros / lit(py::float_(static_cast<double>(kMicrosPerSecond))));
    }
    return df;
}

py::object preprocess_timedelta_column(const Args& a) {
    const auto& df = a["df"];
    const auto& col = a["col"];
    qv::check(is_instance(field_type(df, col), "DayTimeIntervalType"), [&] {
        return qv::cat("Cannot run timedelta preprocessing on column ", col, " of type ", field_type(df, col),
                       " as this is not a timedelta column.");
    });
    return with_column(df, col, interval_micros(column_ref(col)));
}

// Runs `on_datetime(df, col, type)` on every date or timestamp column of the raw schema and
// `on_interval(df, col)` on every day-time interval column, each on the frame the one before gave.
template <class OnDatetime, class OnInterval>
py::object convert_time_columns(py::handle self, py::object df, OnDatetime on_datetime, OnInterval on_interval) {
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_schema_raw"))) {
        py::handle type = item.second;
        if (is_datetime_type(type))
            df = on_datetime(df, item.first, type);
        else if (is_instance(type, "DayTimeIntervalType"))
            df = on_interval(df, item.first);
    }
    return df;
}

py::object apply_preprocessing(const Args& a) {
    py::handle cls = py::type::handle_of(a["self"]);
    return convert_time_columns(
        a["self"], a["df"],
        [&](const py::object& df, py::handle col, py::handle type) {
            return cls.attr("_preprocess_datetime_column")(df, col, type);
        },
        [&](const py::object& df, py::handle col) { return cls.attr("_preprocess_timedelta_column")(df, col); });
}

py::object postprocess_datetime_column(const Args& a) {
    const auto& self = a["self"];
    const auto& df = a["df"];
    const auto& col = a["col"];
    py::object current = self.attr("_schema")[col];
    if (!current.equal(spark_type("DoubleType")) && !current.equal(spark_type("FloatType")) &&
        !current.equal(spark_type("LongType")))
        qv::not_implemented(qv::cat("Unsupported type ", current,
                                    " for column conversion to TimestampType()/DateType(). Only supported for "
                                    "FloatType() and DoubleType(), LongType()."));
    py::object raw = self.attr("_schema_raw")[col];
    py::object ref = column_ref(col);
    // Seconds are read as their nearest microsecond (a cast would truncate a value just below it), on
    // the unit of the real column.
    if (raw.equal(spark_type("TimestampType"))) {
        py::object micros = sv::timestamp_micros_on_resolution(self, col, df.attr("sparkSession"));
        return with_column(df, col, F().attr("timestamp_micros")(micros));
    }
    if (raw.equal(spark_type("DateType")))
        return with_column(df, col, F().attr("date_from_unix_date")(ck::spark::whole_days(F(), ref)));
    if (raw.equal(spark_type("TimestampNTZType"))) {
        py::object micros = sv::timestamp_micros_on_resolution(self, col, df.attr("sparkSession"));
        return with_column(df, col, wall_clock_epoch() + interval_of_micros(micros));
    }
    qv::not_implemented(qv::cat("Column ", col, " - Conversion from ", current, " to ", raw,
                                " not yet supported during postprocessing."));
}

py::object postprocess_timedelta_column(const Args& a) {
    const auto& df = a["df"];
    const auto& col = a["col"];
    qv::check(is_instance(field_type(df, col), "LongType"), [&] {
        return qv::cat("Cannot run timedelta postprocessing on column ", col, " of type ", field_type(df, col),
                       " as this is not a long column.");
    });
    return with_column(df, col, interval_of_micros(column_ref(col)));
}

py::object apply_postprocessing(const Args& a) {
    const auto& self = a["self"];
    py::handle cls = py::type::handle_of(self);
    return convert_time_columns(
        self, a["df"],
        [&](const py::object& df, py::handle col, py::handle) {
            return self.attr("_postprocess_datetime_column")(df, col);
        },
        [&](const py::object& df, py::handle col) { return cls.attr("_postprocess_timedelta_column")(df, col); });
}

py::object expand_datetime(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    const auto& features = a["exogenous_features"];
    py::object type_name = self.attr("_schema_raw")[col].attr("typeName")();
    std::string name = qv::str(type_name);
    if (name != "timestamp" && name != "date" && name != "timestamp_ntz")
        qv::value_error(qv::cat("Cannot expand column ", col, " which has type ", type_name));
    qs::require_calendar_parts(col, features, kParts, [](const char* name) { return name; });
    py::object seconds = column_ref(col);
    py::list parts;
    for (auto feature : features)
        parts.append(part_column(qv::str(feature), seconds).attr("alias")(
            self.attr("get_safe_name")(py::arg("col") = col, py::arg("name_postfix") = feature)));
    py::object frame = self.attr("_df_statistics").attr("select")(*parts);
    sj::remember_calendar_frame(self, col, features, frame);
    return frame;
}

// ---- the row stream ------------------------------------------------------------------------------

py::object process_data_row(const Args& a) {
    const auto& cls = a.defining_class();
    return qs::encode_row_missing_values(a["row"], a["schema"], a["profile_collection"],
                                         cls.attr("_missing_values_type_map"),
                                         cls.attr("_missing_value_type_replacement"),
                                         uses().data_interface.attr("_process_missing_value_row"));
}

// How one column of a row travels: the value and, for a column with a missing-value profile, its
// code (a None cell and a NaN cell each have their place in the raw type's list).
struct Lane {
    py::object name, companion, replacement;
    int null_code = 0, nan_code = 0;
};

Lane lane_of(py::handle self, py::handle name, py::handle profile_collection) {
    Lane lane;
    lane.name = py::reinterpret_borrow<py::object>(name);
    py::object profile = profile_collection[name].attr("missing_value_profile");
    if (profile.is_none()) return lane;
    py::object type = self.attr("_schema_raw")[name];
    lane.companion = profile.attr("name");
    lane.replacement = self.attr("_missing_value_type_replacement")[type];
    int position = 0;
    for (auto value : self.attr("_missing_values_type_map")[type]) {
        ++position;
        if (value.is_none() && lane.null_code == 0) lane.null_code = position;
        if (is_nan_entry(value) && lane.nan_code == 0) lane.nan_code = position;
    }
    return lane;
}

// One pass over the rows of the preprocessed frame, one partition on the driver at a time. Every
// row trains: the last, partial batch is completed with the first rows of the table.
struct Pass {
    Pass(py::object self, py::object profile_collection, long long batch_size)
        : self(std::move(self)), profile_collection(std::move(profile_collection)), batch_size(batch_size) {}

    py::object self, profile_collection, rows, end;
    long long batch_size;
    bool started = false, finished = false;
    std::vector<Lane> lanes;
    std::vector<py::object> head;  // the first batch's rows, kept to complete the last batch

    void start() {
        started = true;
        qs::require_batch_size(batch_size, self.attr("num_rows").cast<long long>(), Wording::spark);
        for (auto name : self.attr("columns")) lanes.push_back(lane_of(self, name, profile_collection));
        rows = py::iter(self.attr("_df").attr("toLocalIterator")(py::arg("prefetchPartitions") = false));
    }

    py::object next_row() {
        PyObject* row = PyIter_Next(rows.ptr());
        if (row == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(row);
    }

    py::object pull() {
        if (finished) return end;
        try {
            if (!started) start();
            return next_batch();
        } catch (...) {
            finished = true;
            throw;
        }
    }

    py::object next_batch() {
        std::vector<py::list> values, codes;
        for (const auto& lane : lanes) {
            values.emplace_back(batch_size);
            codes.push_back(lane.companion ? py::list(batch_size) : py::list());
        }
        bool keep_head = head.empty();
        long long filled = 0;
        for (; filled < batch_size; ++filled) {
            py::object row = next_row();
            if (!row) break;
            if (keep_head) head.push_back(row);
            fill(row, filled, values, codes);
        }
        if (filled == 0) {
            finished = true;
            return end;
        }
        for (long long i = filled; i < batch_size; ++i) fill(head[i - filled], i, values, codes);
        py::dict batch;
        for (size_t c = 0; c < lanes.size(); ++c) {
            batch[lanes[c].name] = values[c];
            if (lanes[c].companion) batch[lanes[c].companion] = codes[c];
        }
        return std::move(batch);
    }

    void fill(const py::object& row, long long at, std::vector<py::list>& values, std::vector<py::list>& codes) {
        for (size_t c = 0; c < lanes.size(); ++c) {
            const Lane& lane = lanes[c];
            PyObject* cell = PyTuple_GET_ITEM(row.ptr(), static_cast<Py_ssize_t>(c));
            bool nan = PyFloat_Check(cell) && std::isnan(PyFloat_AS_DOUBLE(cell));
            if (!lane.companion && (cell == Py_None || nan)) qs::refuse_unprofiled_missing(lane.name);
            int code = 0;
            if (lane.companion) {
                if (cell == Py_None) code = lane.null_code;
                else if (nan) code = lane.nan_code;
                PyList_SET_ITEM(codes[c].ptr(), at, PyLong_FromLong(code));
            }
            PyObject* value = code != 0 ? lane.replacement.ptr() : cell;
            Py_INCREF(value);
            PyList_SET_ITEM(values[c].ptr(), at, value);
        }
    }
};

py::object generate_data(const Args& a) {
    const auto& self = a["self"];
    auto pass = std::make_shared<Pass>(self, a["profile_collection"], a["batch_size"].cast<long long>());
    return qs::batch_iterator(pass, qv::str(py::type::handle_of(self).attr("__module__")),
                              "SparkDataInterface._generate_data.<locals>.next_batch");
}

// Every stream, on the driver or on the workers, declares its signature on the driver once, before
// its first batch. There the source refuses a missing cell that no missing-value profile lets
// travel, wherever it lies in the table (refused only when its batch came, it would leave the
// batches before it trained), and learns the resolution that its from_tensors gives sampled values
// (a synthesizer samples through the source it was fitted with, not the one it profiled): the
// census answers both in one job, none when this source has taken it already.
void take_census_before_streaming(py::handle self, py::handle profile_collection) {
    py::list columns = qs::unprofiled_columns(self.attr("columns"), profile_collection);
    if (columns.empty() && !sj::has_resolved_columns(self)) return;
    py::dict census = sj::census_of(self);
    for (auto col : columns)
        if (sj::missing_total(census[col]) > 0) qs::refuse_unprofiled_missing(col);
}

py::object get_tf_signature(const Args& a) {
    take_census_before_streaming(a["self"], a["profile_collection"]);
    return a.super().attr("_get_tf_signature")(**a.keywords({"profile_collection", "batch_size"}));
}

// ---- rebuilding a frame -----------------------------------------------------------------------

// A value of a time type, for Spark's eyes only.
py::object time_value_of(py::handle type) {
    if (is_instance(type, "DayTimeIntervalType")) return lit(py::int_(0)).attr("cast")(type);
    return F().attr("timestamp_micros")(lit(py::int_(0))).attr("cast")(type);
}

// A time field that the caller declared non-nullable holds no null in a sample either, but Spark
// cannot tell that through the conversions back to its type: a coalesce with a value of that type,
// never taken, tells it.
py::object with_callers_nullability(py::handle self, py::object frame) {
    for (auto field : fields_of(self.attr("_df_raw"))) {
        py::object name = field.attr("name");
        if (qv::truthy(field.attr("nullable")) || !qv::truthy(frame.attr("schema")[name].attr("nullable"))) continue;
        frame = with_column(frame, name, F().attr("coalesce")(column_ref(name), time_value_of(field.attr("dataType"))));
    }
    return frame;
}

// Whether a session was stopped: its SparkContext has let go of the JVM's, and a frame made through it
// would fail deep inside pyspark.
bool is_stopped(py::handle spark) {
    py::object context = py::getattr(spark, "_sc", none());
    return !context.is_none() && py::hasattr(context, "_jsc") && context.attr("_jsc").is_none();
}

// The session the sample's frame is made in (whatever makes frames by createDataFrame, but a class),
// running, after the keywords that nothing takes are told.
void require_session(const Args& a) {
    qs::warn_untaken_keywords(a.var_kwargs(), "Spark");
    const auto& spark = a["spark"];
    if (spark.is_none())
        qv::value_error(
            "SparkSession required to create a PySpark Dataframe. Please supply via the 'spark' key word argument.");
    if (PyType_Check(spark.ptr()))
        qv::type_error(qv::cat("spark takes a SparkSession, got the class ", qv::type_name(spark), "."));
    if (!py::hasattr(spark, "createDataFrame"))
        qv::type_error(qv::cat("spark takes a SparkSession, got ", qv::type_name(py::type::handle_of(spark)), "."));
    if (is_stopped(spark)) qv::value_error("spark takes a running SparkSession: this one was stopped.");
}

// The handed-over rows in the caller's types, nullability and names.
py::object as_callers_frame(py::handle self, py::object frame) {
    frame = with_callers_nullability(self, self.attr("_apply_spark_postprocessing")(frame));
    return renamed(frame, self.attr("column_name_mapping"), /*to_caller_names=*/true);
}

py::object from_tensors(const Args& a) {
    const auto& self = a["self"];
    require_session(a);
    sh::Handover handover(self, a["spark"], a["profile_collection"]);
    handover.add(a["tensors"]);
    return as_callers_frame(self, handover.frame());
}

// A sample's decoded slices, taken one at a time: each slice is handed over and let go before the next
// is asked for, so that the driver holds one slice and one piece of rows, whatever the sample's size.
py::object from_tensor_slices(const Args& a) {
    const auto& self = a["self"];
    require_session(a);
    sh::Handover handover(self, a["spark"], a["profile_collection"]);
    qv::take_each_slice(a["slices"], [&](py::handle slice) { handover.add(slice); });
    return as_callers_frame(self, handover.frame());
}

}  // namespace

QUORVEL_MODULE(spark_table_source, m) {
    const auto& in = uses();
    calendar_frames();
    qv::ClassBuilder(m, "UnsupportedColumnTypeError", py::make_tuple(qv::builtin("KeyError")))
        .doc("Raised when SparkDataInterface is given a column of a Spark type it cannot take.")
        .method("__str__", {arg("self")}, refusal_text, "The refusal's text, as written.")
        .build_into(m);
    qv::ClassBuilder(m, "SparkDataInterface", py::make_tuple(in.data_interface))
        .doc(kDoc)
        .attr("_type_map_tf", type_table(tf_dtype_of))
        .attr("_type_map_np", type_table(np_dtype_of))
        .attr("_storage_kind_map", type_table(storage_kind_of))
        .attr("_missing_values_type_map", type_table(missing_values_of))
        .attr("_missing_value_type_replacement", type_table(replacement_of))
        .method("__init__",
                {arg("self"), arg("df").annotated(in.data_frame), arg("buffer_size", 0).exact(qv::int_),
                 arg("quantile_error", 0.1)},
                init, "Initialize the SparkDataInterface.")
        .property("raw_dataframe", raw_dataframe, "The raw spark dataframe.")
        .staticmethod("_not_in_missing_values", {arg("col"), arg("missing_values").exact(qv::list_)},
                      not_in_missing_values,
                      "Returns True if the value in the column is not in the missing values list.")
        .cached_property("columns", columns, "Column names in the dataset.")
        .cached_property("num_rows", num_rows, "Number of rows in the dataset.")
        .cached_property("_schema_raw", schema_raw,
                         "A dictionary mapping each column name to a corresponding spark data type.")
        .cached_property("_schema", schema, "A dictionary mapping each column name to a corresponding spark data type.")
        .method("expand_datetime", {arg("self"), annotated_text("col"), qs::calendar_parts_param()},
                expand_datetime,
                "Return a frame of the requested calendar parts (UTC, day of week Monday 0) of a datetime column.")
        .memoised_method("get_quantiles", qs::quantile_params(), get_quantiles,
                         "Return num_quantiles approximate quantiles of every column, time values as numbers.")
        .memoised_method("get_categories", column_statistic(), get_categories,
                         "Return the distinct present values of the column.")
        .memoised_method("get_frequencies", column_statistic(), get_frequencies,
                         "Return the share of each category among the present cells.")
        .memoised_method("_get_frequencies_as_dict", column_statistic(), get_frequencies_as_dict,
                         "Return each distinct present value with its share among the present cells.")
        .method("get_unique_diff", column_statistic(), get_unique_diff,
                "Returns a list of the unique intervals between entries in a column")
        .memoised_method("get_min_value", column_statistic(), get_min_value, "Return the smallest present value.")
        .memoised_method("get_max_value", column_statistic(), get_max_value, "Return the largest present value.")
        .memoised_method("get_missing_value_frequencies", column_statistic(), get_missing_value_frequencies,
                         "Return the share of each occurring missing value among the missing cells.")
        .method("_extract_missing_value_count_and_frequency_map", {arg("self")}, extract_missing_value_census,
                "Extract missing value count and frequency for all columns and save in object state.")
        .memoised_method("get_nunique", column_statistic(), get_nunique,
                         "Return the number of distinct present values.")
        .method("get_column_dtype", column_statistic(), get_column_dtype,
                "Return the internal ColumnType of the column.")
        .memoised_method("get_missing_value_count", column_statistic(), get_missing_value_count,
                         "Return the number of missing cells.")
        .method("get_unique_missing_values", column_statistic(), get_unique_missing_values,
                "Return the possible missing values that occur in the column.")
        .staticmethod("_get_any_invalid_names", {arg("df")}, get_any_invalid_names,
                      "Return the column names that contain a backtick.")
        .attr("_max_partition_cells", py::int_(kMaxPartitionCells))
        .staticmethod("_get_ideal_num_partitions",
                      {arg("num_rows").exact(qv::int_), arg("buffer_size").exact(qv::int_),
                       arg("num_columns", 1).exact(qv::int_), arg("max_cells", kMaxPartitionCells).exact(qv::int_)},
                      get_ideal_num_partitions,
                      "Return the number of partitions that hold at most buffer_size rows each; without a buffer\n"
                      "size (0 or less), at most max_cells cells of num_columns columns each.")
        .method("_apply_spark_preprocessing", {arg("self"), arg("df")}, apply_preprocessing,
                "Turn every date, timestamp and interval column into numbers.")
        .staticmethod("_preprocess_timedelta_column", {arg("df"), annotated_text("col")},
                      preprocess_timedelta_column,
                      "Turn a day-time interval column into its signed length in microseconds.")
        .staticmethod("_preprocess_datetime_column", {arg("df"), annotated_text("col"), arg("col_spark_type")},
                      preprocess_datetime_column,
                      "Turn a date into whole UTC seconds, a timestamp into seconds since the epoch (a wall clock's\n"
                      "counted in UTC).")
        .method("_apply_spark_postprocessing", {arg("self"), arg("df")}, apply_postprocessing,
                "Give every time column its raw Spark type back.")
        .staticmethod("_postprocess_timedelta_column", {arg("df"), annotated_text("col")},
                      postprocess_timedelta_column, "Turn microseconds into a day-time interval.")
        .method("_postprocess_datetime_column", {arg("self"), arg("df"), annotated_text("col")},
                postprocess_datetime_column, "Turn the seconds of a time column back into its raw type.")
        .staticmethod("process_data_row",
                      {arg("row").exact(qv::dict_), arg("schema").exact(qv::dict_), arg("profile_collection")},
                      process_data_row, "Encode the missing values of one row under the given raw schema.")
        .method("_get_tf_signature", {arg("self"), arg("profile_collection"), qs::signature_batch_size_param()},
                get_tf_signature,
                "Return the tensor spec of every entry of a column batch; refuses a column that holds a\n"
                "missing value but has no missing-value profile.")
        .method("_generate_data", {arg("self"), arg("profile_collection"), qs::batch_size_param()},
                generate_data, "Generator function used by get_tf_dataset.\nUses the size of 1 partition in memory.")
        .method("from_tensors",
                {arg("self"), qs::tensors_param(), arg("profile_collection"), arg("spark", none()), qv::varkw()},
                from_tensors, "Create a spark dataframe with the caller's names and types from a tensor dictionary.")
        .method("_from_tensor_slices",
                {arg("self"), arg("slices"), arg("profile_collection"), arg("spark", none()), qv::varkw()},
                from_tensor_slices,
                "Create a spark dataframe with the caller's names and types from an iterable of tensor\n"
                "dictionaries, the slices of one sample, each handed to Spark before the next is taken.")
        .build_into(m);
}
