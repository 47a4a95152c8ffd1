// SparkDataInterface: the table source over a Spark DataFrame that need not fit in the driver's
// memory. Statistics run as Spark jobs on a preprocessed frame in which dates, timestamps and
// day-time intervals are plain numbers (seconds, seconds, microseconds, all in UTC); rows reach
// the driver one partition at a time; sampled tensors come back as a Spark DataFrame with the
// caller's names and types.
#include <quorvel/support.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../column_kinds.hpp"
#include "source_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qs = qv::table_sources;
using qs::annotated_text;
using qs::column_statistic;
using qs::Wording;

struct Uses {
    py::object tf = qv::tensorflow();
    py::object np = qv::import("numpy");
    py::object functions = qv::import("pyspark.sql.functions");
    py::object types = qv::import("pyspark.sql.types");
    py::object window = qv::import("pyspark.sql").attr("Window");
    py::object data_frame = qv::import("pyspark.sql").attr("DataFrame");
    py::object column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
    py::object isin = qv::import("quorvel3.utils").attr("isin");
    py::object data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
    py::object replace_spaces = qv::import("quorvel3.table_source").attr("_replace_spaces");
    py::object weak_key_dictionary = qv::import("weakref").attr("WeakKeyDictionary");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The module's own registry, made while it loads: each frame of calendar parts that a source
// expanded, mapped to (that source, the keys of the parts there).
struct CalendarFrames {
    py::object by_frame = uses().weak_key_dictionary();
};
const py::object& calendar_frames() { return qv::filled_once<CalendarFrames>().by_frame; }

constexpr long long kMicrosPerSecond = 1000000LL;
constexpr long long kMicrosPerDay = 86400LL * kMicrosPerSecond;
constexpr long long kSecondsPerDay = 86400LL;

const char* const kDoc =
    "Data interface for spark dataframes.\n"
    "Allows the VKT to work with large datasets that do not fit entirely into memory.\n"
    "\n"
    "Example:\n"
    "    >>> spark = SparkSession.builder.master(\"local[4]\").appName(\"vkt-spark\").getOrCreate()\n"
    "    >>> df = spark.createDataFrame(load_dataset(\"adult\"))\n"
    "    >>> SparkDataInterface(df, buffer_size=10_000).columns\n"
    "    ['age', 'workclass', 'education', ...]";

// ---- Spark expressions ---------------------------------------------------------------------------

// Spark's SQL functions, under the name PySpark code gives them.
const py::object& F() { return uses().functions; }

py::object spark_type(const char* name) { return uses().types.attr(name)(); }

bool is_instance(py::handle value, const char* type_name) {
    return py::isinstance(value, uses().types.attr(type_name));
}

bool is_datetime_type(py::handle type) {
    return is_instance(type, "DateType") || is_instance(type, "TimestampType") || is_instance(type, "TimestampNTZType");
}

// The one way a column name enters a Spark expression: a quoted identifier, backticks doubled,
// so that dots and other characters of Spark's column syntax are taken literally.
std::string quoted_name(py::handle name) {
    std::string quoted = "`";
    for (char c : qv::str(name)) {
        quoted += c;
        if (c == '`') quoted += '`';
    }
    return quoted + '`';
}

py::object column_ref(py::handle name) { return F().attr("col")(quoted_name(name)); }

py::object lit(py::object value) { return F().attr("lit")(value); }

// The number of cells for which `condition` holds.
py::object count_where(py::handle condition) {
    return F().attr("count")(F().attr("when")(condition, lit(py::int_(1))));
}

// The one row of a frame of aggregates, collected to the driver.
py::tuple collect_one_row(py::handle frame) { return py::list(frame.attr("collect")())[0].cast<py::tuple>(); }

// The name of a numbered column of the shared jobs: "c<i>" the cells of probe i, "s<slot>" the
// cells of a slot of the stack, and the gap job's "p", "g" and "v" of a slot.
std::string numbered(const char* prefix, size_t number) { return qv::cat(prefix, number); }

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
        for (size_t n = 0; n < count; ++n) places.push_back((*this)[::numbered(prefix, n)]);
        return places;
    }

  private:
    std::map<std::string, size_t> places_;
};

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
    {"DateType", "int64", "int64", "DATE", Missing::Null, TableRow::ZeroFloat},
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

// The missing values of a type as Spark predicates: the census, the distinct counts and the
// missing-value filters read cells through them.

// Whether a value is a NaN-like entry of a missing-value list (the lists hold NaN and None only).
bool is_nan_entry(py::handle value) { return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())); }

// The boolean column "this cell is the missing value `entry`", with Spark's own predicates.
py::object is_missing_entry(py::handle column, py::handle entry) {
    if (entry.is_none()) return column.attr("isNull")();
    if (is_nan_entry(entry)) return F().attr("isnan")(column);
    qv::value_error(qv::cat("Unsupported missing value ", qv::Repr{entry}, "."));
}

// The boolean column "this cell is none of the listed missing values".
py::object is_present(py::handle column, py::handle missing_values) {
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
py::object part_column(const std::string& name, const py::object& seconds) {
    if (name == "second") return ck::spark::cycle(F(), F().attr("floor")(seconds), 60);
    if (name == "minute") return ck::spark::cycle(F(), F().attr("floor")(seconds / py::int_(60)), 60);
    return ck::calendar_part(name)->spark(F(), seconds);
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

// The columns of `mapping` whose two names differ renamed: to the cleaned names on entry, back to
// the caller's names when a frame is rebuilt.
py::object renamed(py::object frame, py::handle mapping, bool to_caller_names) {
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        if (py::reinterpret_borrow<py::object>(item.first).equal(item.second)) continue;
        frame = to_caller_names ? frame.attr("withColumnRenamed")(item.first, item.second)
                                : frame.attr("withColumnRenamed")(item.second, item.first);
    }
    return frame;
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

// The raw frame partitioned by the buffer size, and the preprocessed frames.
void set_frames(py::handle self, py::handle df, py::handle buffer_size) {
    py::object partitions = self.attr("_get_ideal_num_partitions")(self.attr("num_rows"), buffer_size);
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

py::object get_ideal_num_partitions(const Args& a) {
    long long rows = a["num_rows"].cast<long long>();
    long long buffer = a["buffer_size"].cast<long long>();
    if (buffer <= 0) return py::int_(1);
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
// Profiling reads the table a fixed number of times, whatever its width: one census counts every
// column's missing cells and the minimum and maximum of the numeric ones; one job counts the
// distinct values of every integer column; one group-by counts the values of every column that the
// meta inference describes by categories; one job, and the sampling job of its range
// partitioning, finds the gaps of the integer columns whose values are all distinct, each task
// ordering one range of their values; get_quantiles asks all continuous columns of one
// approximate-quantile job, but for those with fewer present values than quantiles, whose values
// one more job collects. A source built over the calendar parts that another source expanded
// reads that source's answers (its census and group-by cover the parts of every time column).

py::object missing_values_for(py::handle self, py::handle col) {
    return self.attr("_missing_values_type_map")[self.attr("_schema")[col]];
}

std::string type_name_of(py::handle type) { return qv::str(type.attr("typeName")()); }

bool is_integral_type(py::handle type) {
    std::string name = type_name_of(type);
    return name == "integer" || name == "long";
}

bool is_numeric_type(py::handle type) {
    std::string name = type_name_of(type);
    return is_integral_type(type) || name == "float" || name == "double";
}

bool is_date_column(py::handle self, py::handle col) { return is_instance(self.attr("_schema_raw")[col], "DateType"); }

// ---- what the shared jobs read ------------------------------------------------------------------

// A column of the preprocessed frame, or a calendar part of a time column (keyed by the pair
// (column, part)), as the shared jobs read it: its cells, their Spark type and missing values.
struct Probe {
    py::object key, cells, type, missing;
};

Probe column_probe(py::handle self, py::handle col) {
    py::object type = self.attr("_schema")[col];
    py::object missing = self.attr("_missing_values_type_map")[type];
    return {py::reinterpret_borrow<py::object>(col), column_ref(col), type, missing};
}

Probe part_probe(py::handle self, py::handle col, py::handle feature) {
    py::object type = spark_type("IntegerType");  // the type of every calendar part
    return {py::make_tuple(col, feature), part_column(qv::str(feature), column_ref(col)), type,
            self.attr("_missing_values_type_map")[type]};
}

Probe probe_of(py::handle self, py::handle key) {
    if (!PyTuple_Check(key.ptr())) return column_probe(self, key);
    py::tuple pair = py::reinterpret_borrow<py::tuple>(key);
    return part_probe(self, pair[0], pair[1]);
}

// The calendar parts by which the meta inference describes a time column.
py::list profiled_parts(py::handle raw_type) {
    if (!is_datetime_type(raw_type)) return py::list();
    return ck::calendar_part_names(is_instance(raw_type, "DateType"));
}

std::vector<Probe> part_probes(py::handle self) {
    std::vector<Probe> probes;
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_schema_raw")))
        for (auto part : profiled_parts(item.second)) probes.push_back(part_probe(self, item.first, part));
    return probes;
}

// A frame of calendar parts that the shared jobs of `self` cover is remembered with the key of
// each part: a source built over it (the meta inference builds one per time column) then reads
// the answers of `self` instead of reading the table again.
void remember_calendar_frame(py::handle self, py::handle col, py::handle features, py::handle frame) {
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
std::pair<py::object, py::object> origin_of(py::handle self, py::handle col) {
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

Stack stack_probes(py::handle frame, const std::vector<Probe>& probes, py::list kept) {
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
py::object select_probes(py::handle self, const std::vector<Probe>& probes, py::list first,
                         py::object (*cells_of)(const Probe&)) {
    for (size_t i = 0; i < probes.size(); ++i) first.append(cells_of(probes[i]).attr("alias")(numbered("c", i)));
    return self.attr("_df_statistics").attr("select")(*first);
}

// ---- the census -----------------------------------------------------------------------------------

// The present cells of a probe: none of its missing values.
py::object present_cells_of(const Probe& probe) {
    return F().attr("when")(is_present(probe.cells, probe.missing), probe.cells);
}

std::vector<Probe> census_probes(py::handle self) {
    std::vector<Probe> probes;
    for (auto col : self.attr("columns")) probes.push_back(column_probe(self, col));
    for (auto& probe : part_probes(self)) probes.push_back(std::move(probe));
    return probes;
}

// The census's names of probe i's aggregates: the count of its j-th possible missing value, and
// the minimum ("min") or maximum ("max") of its present cells.
std::string missing_count_name(size_t i, size_t j) { return qv::cat("m", i, "_", j); }
std::string bound_name(const char* bound, size_t i) { return qv::cat(bound, i); }

// Per probe: the count of each possible missing value and, for a numeric probe, the minimum and
// maximum of its present cells.
py::list census_aggregates(const std::vector<Probe>& probes) {
    py::list selected;
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& probe = probes[i];
        size_t j = 0;
        for (auto entry : probe.missing) {
            py::object count = count_where(is_missing_entry(probe.cells, entry));
            selected.append(count.attr("alias")(missing_count_name(i, j++)));
        }
        if (!is_numeric_type(probe.type)) continue;
        for (const char* bound : {"min", "max"})
            selected.append(F().attr(bound)(present_cells_of(probe)).attr("alias")(bound_name(bound, i)));
    }
    return selected;
}

// The row of census_aggregates read back: each key's "missing" counts and, if numeric, "min" and "max".
py::dict census_entries(const std::vector<Probe>& probes, const py::tuple& row, const Places& at) {
    py::dict census;
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& probe = probes[i];
        py::dict entry, missing;
        size_t j = 0;
        for (auto value : probe.missing) missing[value] = row[at[missing_count_name(i, j++)]];
        entry["missing"] = missing;
        if (is_numeric_type(probe.type))
            for (const char* bound : {"min", "max"}) entry[bound] = row[at[bound_name(bound, i)]];
        census[probe.key] = entry;
    }
    return census;
}

// One select of aggregates over every column and every profiled calendar part, one row collected.
py::dict run_census(py::handle self) {
    std::vector<Probe> probes = census_probes(self);
    py::object aggregates = self.attr("_df_statistics").attr("select")(*census_aggregates(probes));
    return census_entries(probes, collect_one_row(aggregates), Places(aggregates));
}

// The census of the source, run once: a source over remembered calendar parts takes its entries
// from the census of the source that expanded them.
py::dict census_of(py::handle self) {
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

long long missing_total(py::handle entry) {
    long long total = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(entry["missing"])) total += item.second.cast<long long>();
    return total;
}

// ---- distinct counts ------------------------------------------------------------------------------

// One job for the number of distinct present values of every probe: the present cells stacked,
// made distinct, and the filled slots counted per probe (a missing cell fills none).
void run_distinct_batch(py::handle self, const std::vector<Probe>& probes) {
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
py::object distinct_count(py::handle self, py::handle col) {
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
bool asks_categories(py::handle self, py::handle col) {
    py::object type = self.attr("_schema")[col];
    std::string name = type_name_of(type);
    if (name == "string" || name == "boolean") return true;
    py::dict distinct = self.attr("_distinct_counts");
    if (!is_integral_type(type) || is_date_column(self, col) || !distinct.contains(col)) return false;
    return distinct[col].cast<long long>() < kFewDistinctValues;
}

// The asked key and every key whose categories are still to come.
std::vector<Probe> frequency_plan(py::handle self, py::handle asked) {
    py::dict done = self.attr("_frequency_groups");
    std::vector<Probe> probes{probe_of(self, asked)};
    auto wanted = [&](py::handle key) { return !done.contains(key) && !key.equal(asked); };
    for (auto col : self.attr("columns"))
        if (wanted(col) && asks_categories(self, col)) probes.push_back(column_probe(self, col));
    for (auto& probe : part_probes(self))
        if (wanted(probe.key)) probes.push_back(std::move(probe));
    return probes;
}

py::object cells_of(const Probe& probe) { return probe.cells; }

// One group-by for every probe of the plan: each distinct cell (missing ones included) with its
// count and its first row, stored as (value, count, first) under the probe's key.
void run_frequency_batch(py::handle self, const std::vector<Probe>& probes) {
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

py::list frequency_groups_of_key(py::handle self, py::handle key) {
    py::dict done = self.attr("_frequency_groups");
    if (!done.contains(key)) run_frequency_batch(self, frequency_plan(self, key));
    return done[key];
}

py::list frequency_groups(py::handle self, py::handle col) {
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
std::vector<Group> present_groups(py::handle self, py::handle col) {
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

// Shares are of the present cells.
py::object get_frequencies_as_dict(const Args& a) {
    std::vector<Group> groups = present_groups(a["self"], a["col"]);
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
    return distinct_count(a["self"], a["col"]);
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
    py::dict census = census_of(self);
    py::dict count_map, totals, frequencies;
    for (auto col : self.attr("columns")) {
        py::dict entry = census[col]["missing"];
        long long total = missing_total(census[col]);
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

// Whether the column holds a present value, answered by the census.
bool has_present_values(py::handle self, py::handle col) {
    return self.attr("num_rows").cast<long long>() > self.attr("get_missing_value_count")(col).cast<long long>();
}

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
    return census_of(a["self"])[a["col"]]["min"];
}

// The maximum over present cells: filling missing cells with -inf instead would overflow the
// cast of -inf to an integer type under ANSI mode.
py::object get_max_value(const Args& a) {
    require_numeric(a, "Cannot get max value for columns that are not in the dataset.", "max", "Cannot get max");
    return census_of(a["self"])[a["col"]]["max"];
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

// The quantiles i / n, i = 1..n, of the columns in one approximate-quantile job.
py::dict approximate_quantiles(py::handle self, const py::list& cols, long long n) {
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
py::dict interpolated_quantiles(py::handle self, const py::list& cols, long long n) {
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

// Whether a census bound is an infinity (only a floating column's can be).
bool is_infinite(py::handle value) { return PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr())); }

// A column holding an infinite value is refused, as the pandas source refuses it; the census's
// minimum and maximum tell.
void refuse_infinite_values(py::handle self, py::handle cols) {
    py::dict census = census_of(self);
    for (auto col : cols) {
        py::object entry = census[col];
        if (is_infinite(entry["min"]) || is_infinite(entry["max"])) qs::refuse_infinite_values(col);
    }
}

long long present_count(py::handle self, py::handle col) {
    return self.attr("num_rows").cast<long long>() - self.attr("get_missing_value_count")(col).cast<long long>();
}

// Every column's quantiles: those with fewer present values than n interpolated, the others
// approximated, each kind in one job for all of its columns.
py::dict quantiles_by_count(py::handle self, py::handle cols, long long n) {
    py::list few, many;
    for (auto col : cols) (present_count(self, col) < n ? few : many).append(col);
    py::dict approximated = py::len(many) > 0 ? approximate_quantiles(self, many, n) : py::dict();
    py::dict interpolated = py::len(few) > 0 ? interpolated_quantiles(self, few, n) : py::dict();
    py::dict quantiles;
    for (auto col : cols) quantiles[col] = interpolated.contains(col) ? interpolated[col] : approximated[col];
    return quantiles;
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
    return n == 1 ? maximum_quantiles(self, cols) : quantiles_by_count(self, cols, n);
}

// ---- unique gaps --------------------------------------------------------------------------------

// n distinct values, all multiples of one unit, that span (n - 1) units are consecutive multiples:
// their only gap is the unit. Dates count in whole days of seconds, other integer columns in ones.
// None when the census cannot tell.
py::object consecutive_gaps(py::handle self, py::handle col) {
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
std::vector<Probe> gap_plan(py::handle self, py::handle asked) {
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
Probe subtracted_as_long(Probe probe) {
    if (type_name_of(probe.type) != "integer") return probe;
    probe.cells = probe.cells.attr("cast")("long");
    probe.type = spark_type("LongType");
    return probe;
}

// later - earlier, as Spark subtracts two values of the type (longs wrapping around, as outside ANSI
// mode; floats in single precision): a gap across a range boundary is the one Spark would have
// found inside a range.
py::object spark_difference(py::handle type, py::handle later, py::handle earlier) {
    std::string name = type_name_of(type);
    if (name == "long")
        return py::int_(static_cast<long long>(static_cast<unsigned long long>(later.cast<long long>()) -
                                               static_cast<unsigned long long>(earlier.cast<long long>())));
    if (name == "float") return py::float_(static_cast<double>(later.cast<float>() - earlier.cast<float>()));
    return py::float_(later.cast<double>() - earlier.cast<double>());
}

// The stack's present cells range-partitioned by (probe, value) across Spark's shuffle partitions,
// each with its "range": the partition it landed in, numbered in the order of the values.
py::object ranged_cells(const Stack& stack, const py::list& values) {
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
py::object with_neighbours(py::object ranged, const py::list& values) {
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
py::list gaps_and_range_ends(const py::list& values) {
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
void keep_gap(py::set& gaps, py::handle gap) {
    if (!gap.is_none() && !is_nan_entry(gap)) gaps.add(gap);
}

// The first and last value of a probe in one range.
struct RangeEnds {
    py::object first, last;
};

// The gaps of every probe of the plan, stored in ascending order under the probe's key. One job
// collects the distinct rows of gaps_and_range_ends; the range partitioning runs one more, which
// samples the cells for the range bounds.
void run_gap_batch(py::handle self, const std::vector<Probe>& plan) {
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

py::object get_unique_diff(const Args& a) {
    require_numeric(a, "Cannot fetch diffs for columns that are not in the dataset.", "diffs",
                    "Cannot calculate diffs");
    const auto& self = a["self"];
    const auto& col = a["col"];
    py::object gaps = consecutive_gaps(self, col);
    if (!gaps.is_none()) return gaps;
    py::dict done = self.attr("_unique_gaps");
    if (!done.contains(col)) run_gap_batch(self, gap_plan(self, col));
    return done[col].attr("copy")();  // the caller's own list
}

// ---- time conversions (UTC, whatever the session's time zone) --------------------------------

py::object with_column(py::handle df, py::handle col, py::handle expression) {
    return df.attr("withColumn")(col, expression);
}

py::object field_type(py::handle df, py::handle col) { return df.attr("schema")[col].attr("dataType"); }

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
    // The wall-clock value read in the session's time zone, as the reverse conversion writes it back.
    if (type.equal(spark_type("TimestampNTZType")))
        return with_column(df, col, ref.attr("cast")("timestamp").attr("cast")("double"));
    return df;
}

py::object preprocess_timedelta_column(const Args& a) {
    const auto& df = a["df"];
    const auto& col = a["col"];
    qv::check(is_instance(field_type(df, col), "DayTimeIntervalType"), [&] {
        return qv::cat("Cannot run timedelta preprocessing on column ", col, " of type ", field_type(df, col),
                       " as this is not a timedelta column.");
    });
    // Whole seconds and the rest below one second, scaled apart: multiplying the whole interval
    // first could overflow.
    py::object ref = column_ref(col);
    py::object seconds = ref.attr("cast")("long");
    py::object rest = ref - seconds.attr("cast")(spark_type("DayTimeIntervalType"));
    py::object micros = seconds * py::int_(kMicrosPerSecond) + (rest * py::int_(kMicrosPerSecond)).attr("cast")("long");
    return with_column(df, col, micros);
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
        qv::not_implemented(qv::cat("Unsupported type ", current, " for column conversion to TimestampType()/\n",
                                    std::string(16, ' '),
                                    "DateType().Only supported for FloatType() and DoubleType(), LongType()."));
    py::object raw = self.attr("_schema_raw")[col];
    py::object ref = column_ref(col);
    py::object timestamp = ref.attr("cast")(spark_type("TimestampType"));
    if (raw.equal(spark_type("TimestampType"))) return with_column(df, col, timestamp);
    if (raw.equal(spark_type("DateType")))
        return with_column(df, col, F().attr("date_from_unix_date")(ck::spark::whole_days(F(), ref)));
    if (raw.equal(spark_type("TimestampNTZType")))
        return with_column(df, col, timestamp.attr("cast")(spark_type("TimestampNTZType")));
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
    py::object ref = column_ref(col);
    // Days truncated toward zero and the signed rest as exact seconds with six decimals.
    py::object days = F().attr("call_function")("div", ref, lit(py::int_(kMicrosPerDay)));
    py::object micros = qv::mod(ref, py::int_(kMicrosPerDay)).attr("cast")("decimal(18,0)");
    py::object seconds = micros / lit(py::int_(kMicrosPerSecond));
    return with_column(df, col, F().attr("make_dt_interval")(days, lit(py::int_(0)), lit(py::int_(0)), seconds));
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
    remember_calendar_frame(self, col, features, frame);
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
// its first batch: the place to refuse a missing cell that no missing-value profile lets travel,
// wherever it lies in the table (refused only when its batch came, it would leave the batches
// before it trained). One job counts the missing cells of the columns without a profile.
void refuse_unprofiled_missing_cells(py::handle self, py::handle profile_collection) {
    py::list columns = qs::unprofiled_columns(self.attr("columns"), profile_collection);
    if (columns.empty()) return;
    py::list counts;
    for (size_t i = 0; i < py::len(columns); ++i) {
        py::object missing = ~is_present(column_ref(columns[i]), missing_values_for(self, columns[i]));
        counts.append(count_where(missing).attr("alias")(numbered("c", i)));
    }
    py::object counted = self.attr("_df_statistics").attr("select")(*counts);
    Places at(counted);
    py::tuple found = collect_one_row(counted);
    for (size_t i = 0; i < py::len(columns); ++i)
        if (found[at[numbered("c", i)]].cast<long long>() > 0) qs::refuse_unprofiled_missing(columns[i]);
}

py::object get_tf_signature(const Args& a) {
    refuse_unprofiled_missing_cells(a["self"], a["profile_collection"]);
    return a.super().attr("_get_tf_signature")(**a.keywords({"profile_collection", "batch_size"}));
}

// ---- rebuilding a frame -----------------------------------------------------------------------

// `rows` cells of the column's own missing value.
py::list every_row_missing(py::handle self, py::handle col, size_t rows) {
    py::object own = self.attr("get_unique_missing_values")(col)[py::int_(0)];
    py::list cells;
    for (size_t i = 0; i < rows; ++i) cells.append(own);
    return cells;
}

// One column's sampled values as plain values: cast to the array dtype of its preprocessed type,
// its missing values decoded, its texts decoded.
py::object sampled_values(py::handle self, py::handle tensors, py::handle col, py::handle meta) {
    const auto& np = uses().np;
    const auto& base = uses().data_interface;
    py::object array = np.attr("asarray")(tensors[col]);
    py::object dtype = np.attr("dtype")(self.attr("_type_map_np")[self.attr("_schema")[col]]);
    // Sampled texts stay the objects they are: a fixed-width byte string drops trailing NULs.
    bool text = qv::str(dtype.attr("kind")) == "S";
    if (!text && !py::object(array.attr("dtype")).equal(dtype)) array = array.attr("astype")(dtype);
    py::object values = array.attr("tolist")();
    py::object profile = meta.attr("missing_value_profile");
    if (!profile.is_none()) {
        // A column that held no value holds none in a sample either, whatever its companion drew.
        if (!has_present_values(self, col)) return every_row_missing(self, col, py::len(values));
        py::object codes = np.attr("asarray")(tensors[profile.attr("name")]).attr("tolist")();
        py::object possible = self.attr("_missing_values_type_map")[self.attr("_schema_raw")[col]];
        values = base.attr("impute_missing_values")(values, codes, possible);
    }
    if (text) values = base.attr("decode_byte_strings")(values);
    return values;
}

// Row i holds the i-th value of every column, as many rows as the shortest column has values.
py::list rows_of(const std::vector<py::list>& columns) {
    size_t length = columns.empty() ? 0 : py::len(columns.front());
    for (const auto& column : columns) length = std::min(length, py::len(column));
    py::list rows;
    for (size_t i = 0; i < length; ++i) {
        py::tuple row(columns.size());
        for (size_t c = 0; c < columns.size(); ++c) row[c] = columns[c][i];
        rows.append(row);
    }
    return rows;
}

py::object from_tensors(const Args& a) {
    const auto& self = a["self"];
    if (a["spark"].is_none())
        qv::value_error(
            "SparkSession required to create a PySpark Dataframe. Please supply via the 'spark' key word argument.");
    std::vector<py::list> columns;
    for (auto item : a["profile_collection"].attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        columns.push_back(py::reinterpret_borrow<py::list>(sampled_values(self, a["tensors"], pair[0], pair[1])));
    }
    py::object frame =
        a["spark"].attr("createDataFrame")(rows_of(columns), py::arg("schema") = self.attr("_df").attr("schema"));
    frame = self.attr("_apply_spark_postprocessing")(frame);
    return renamed(frame, self.attr("column_name_mapping"), /*to_caller_names=*/true);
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
        .staticmethod("_get_ideal_num_partitions",
                      {arg("num_rows").exact(qv::int_), arg("buffer_size").exact(qv::int_)}, get_ideal_num_partitions,
                      "Return the number of partitions that hold at most buffer_size rows each.")
        .method("_apply_spark_preprocessing", {arg("self"), arg("df")}, apply_preprocessing,
                "Turn every date, timestamp and interval column into numbers.")
        .staticmethod("_preprocess_timedelta_column", {arg("df"), annotated_text("col")},
                      preprocess_timedelta_column,
                      "Turn a day-time interval column into its signed length in microseconds.")
        .staticmethod("_preprocess_datetime_column", {arg("df"), annotated_text("col"), arg("col_spark_type")},
                      preprocess_datetime_column,
                      "Turn a date into whole UTC seconds, a timestamp into seconds since the epoch.")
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
        .build_into(m);
}
