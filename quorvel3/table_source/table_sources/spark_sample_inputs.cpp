// A five-row sample table for the Spark table source, as pytest fixtures: eight columns of eight
// Spark types handed out as row tuples (with a variant whose float column is all NaN), the values
// that count as possibly missing, and what the system is expected to make of each column. No Spark
// session or DataFrame is made here.
#include <quorvel/support.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using qv::arg;
using qv::Args;

struct Column {
    const char* fixture;
    const char* name;
    const char* spark_type;
    const char* python_type;  // nullptr: no entry
    const char* tf_dtype;
    int numeric;  // -1: no entry
    const char* meta_class;
};

const Column kColumns[] = {
    {"name_column", "name", "string", "str", "string", 0, "CategoricalMeta"},
    {"age_column", "age", "int", "int", "int32", 1, "AffineMeta"},
    {"income_column", "income", "float", "float", "float32", 1, "AffineMeta"},
    {"bool_column", "bool", "boolean", "bool", "bool", 1, "BooleanMeta"},
    {"timestamp_column", "timestamp", "timestamp", nullptr, "float64", 1, "DatetimeMeta"},
    {"timestamp_ntz_column", "time_ntz", "timestamp_ntz", nullptr, "float64", 1, "DatetimeMeta"},
    {"date_column", "date", "date", nullptr, "int64", 1, "DatetimeMeta"},
    {"timedelta_column", "timedelta", "interval day to second", nullptr, "int64", -1, "AffineMeta"},
};

constexpr const char* kTimezone = "UTC";

std::string module_name;

py::object fixture(py::object function, py::dict options = py::dict()) {
    options["scope"] = "module";
    return qv::import("pytest").attr("fixture")(**options)(function);
}

void define(py::handle m, const std::string& name, std::vector<qv::Param> params, qv::Impl impl, const std::string& doc,
            py::object returns = py::object(), py::dict options = py::dict()) {
    m.attr(name.c_str()) = fixture(qv::make_function(module_name, name, std::move(params), std::move(impl), doc, returns),
                                   std::move(options));
}

// An empty code object flagged as a generator's: inspect reads whether a function-like object is
// a generator function from its code's flags.
py::object generator_code(const std::string& name) {
    PyCodeObject* empty = PyCode_NewEmpty(module_name.c_str(), name.c_str(), 0);
    if (empty == nullptr) throw py::error_already_set();
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
    return code.attr("replace")(py::arg("co_flags") = code.attr("co_flags").cast<int>() | CO_GENERATOR);
}

// A fixture that hands out its value by yielding it once: pytest runs a generator function as
// one, and the call returns an iterator over the one value, so nothing runs after the yield.
void define_yielding(py::handle m, const std::string& name, std::vector<qv::Param> params, qv::Impl impl,
                     const std::string& doc) {
    qv::Impl once = [impl](const Args& a) { return py::object(py::iter(py::make_tuple(impl(a)))); };
    py::object iterator = qv::import("typing").attr("Iterator")[qv::import("builtins").attr("list")];
    py::object function = qv::make_function(module_name, name, std::move(params), std::move(once), doc, iterator);
    function.attr("__code__") = generator_code(name);
    // The other attributes by which inspect takes an object for a function.
    function.attr("__defaults__") = py::none();
    function.attr("__kwdefaults__") = py::none();
    m.attr(name.c_str()) = fixture(function);
}

std::vector<qv::Param> column_params(bool with_timedelta = true) {
    std::vector<qv::Param> params;
    for (const auto& column : kColumns)
        if (with_timedelta || std::string(column.fixture) != "timedelta_column") params.push_back(arg(column.fixture));
    return params;
}

// A new map from the column names the fixtures gave to what `value` says of each column (none: no entry).
qv::Impl expectation(std::function<py::object(const Column&)> value) {
    return [value](const Args& a) {
        py::dict expected;
        size_t i = 0;
        for (const auto& column : kColumns) {
            py::object entry = value(column);
            if (!entry) continue;
            expected[a[i++]] = entry;
        }
        return expected;
    };
}

py::object zone() { return qv::import("pytz").attr("timezone")(kTimezone); }

py::object stamp(py::object tz, int y, int mo, int d, int h, int mi, int s, int us) {
    return qv::import("datetime").attr("datetime")(y, mo, d, h, mi, s, us, py::arg("tzinfo") = tz);
}

py::object rows_of(const std::vector<py::object>& lists) {
    // name, age, income, bool, timestamp, time_ntz (the timestamps again), date, timedelta
    const size_t order[] = {0, 1, 2, 3, 4, 4, 5, 6};
    size_t length = py::len(lists[0]);
    for (const auto& list : lists) length = std::min(length, py::len(list));
    py::list rows;
    for (size_t i = 0; i < length; ++i) {
        py::tuple row(8);
        for (size_t f = 0; f < 8; ++f) row[f] = lists[order[f]][py::int_(i)];
        rows.append(row);
    }
    return std::move(rows);
}

py::object profile_collection(const Args& a) {
    py::object Mock = qv::import("unittest.mock").attr("Mock");
    py::object isin = qv::import("quorvel3.utils").attr("isin");
    py::list rows = a["data"];
    py::dict metas;
    size_t i = 0;
    for (auto name : a["columns"]) {
        py::object meta = Mock();
        meta.attr("configure_mock")(py::arg("name") = name);
        py::list missing;
        for (auto row : rows) {
            py::object cell = py::reinterpret_borrow<py::tuple>(row)[i];
            if (py::cast<bool>(isin(cell, a["all_possible_missing_values"]))) missing.append(cell);
        }
        if (py::len(missing) > 0) {
            py::object profile = Mock();
            profile.attr("configure_mock")(py::arg("name") = py::str(qv::cat(name, "_missing_value")));
            profile.attr("missing_values") = missing;
            meta.attr("missing_value_profile") = profile;
        } else {
            meta.attr("missing_value_profile") = py::none();
        }
        metas[name] = meta;
        ++i;
    }
    return std::move(metas);
}

}  // namespace

QUORVEL_MODULE(spark_sample_inputs, m) {
    module_name = qv::module_name(m);
    auto builtins = qv::import("builtins");
    auto typing = qv::import("typing");
    auto tf = qv::import("tensorflow");
    auto meta = qv::import("quorvel3.meta");
    qv::import("quorvel3.utils");
    m.attr("TIMEZONE") = py::str(kTimezone);
    py::object str = builtins.attr("str");
    py::object list = builtins.attr("list");
    py::object dict = builtins.attr("dict");
    double nan = std::numeric_limits<double>::quiet_NaN();

    for (const auto& column : kColumns) {
        std::string name = column.name;
        define(m, column.fixture, {}, [name](const Args&) { return py::str(name); },
               qv::cat("The name of the sample's ", name, " column."), str);
    }
    define(m, "dtypes", column_params(), expectation([](const Column& c) { return py::str(c.spark_type); }),
           "The Spark type name of each sample column.", dict);
    define(m, "meta_classes", column_params(), expectation([meta](const Column& c) { return meta.attr(c.meta_class); }),
           "The meta class each sample column is expected to get.", dict);
    define(m, "python_dtypes", {arg("name_column"), arg("age_column"), arg("income_column"), arg("bool_column")},
           expectation([builtins](const Column& c) {
               return c.python_type ? py::object(builtins.attr(c.python_type)) : py::object();
           }),
           "The value type of the sample columns that hold plain values.", dict);
    define(m, "tf_dtypes", column_params(), expectation([tf](const Column& c) { return tf.attr("dtypes").attr(c.tf_dtype); }),
           "The tensor dtype each sample column streams as.", dict);
    define(m, "dtype_numeric", column_params(false), expectation([](const Column& c) {
               return c.numeric < 0 ? py::object() : py::object(py::bool_(c.numeric == 1));
           }),
           "Whether each sample column counts as numeric.", dict);
    define(m, "columns", {arg("dtypes")}, [](const Args& a) { return py::list(a["dtypes"]); },
           "The sample column names in table order.", typing.attr("List")[str]);

    define_yielding(m, "names", {}, [](const Args&) {
        py::list names;
        for (const char* name : {"Alice", "Bruno", "Bruno", "Chiara", "Dmitri"}) names.append(py::str(name));
        return names;
    }, "Five first names, one repeated, none missing.");
    define_yielding(m, "ages", {}, [](const Args&) {
        py::list ages;
        for (int age : {20, 21, 22, 30}) ages.append(py::int_(age));
        ages.append(py::none());
        return ages;
    }, "Five ages, the last missing.");
    define_yielding(m, "bools", {}, [](const Args&) {
        return py::list(py::make_tuple(true, false, true, false, py::none()));
    }, "Five booleans, the last missing.");
    py::dict params;
    params["params"] = py::make_tuple(true, false);
    params["ids"] = py::make_tuple("income_all_nan", "income_some_nan");
    define(m, "is_incomes_all_nan", {arg("request")}, [](const Args& a) { return a["request"].attr("param"); },
           "Whether the float column of the sample is all NaN in this case.", builtins.attr("bool"), params);
    define_yielding(m, "incomes", {}, [nan](const Args&) {
        return py::list(py::make_tuple(50000.0, 40000.0, 0.0, nan, py::none()));
    }, "Five incomes: a NaN and a missing cell beside present values.");
    define_yielding(m, "incomes_maybe_all_nan", {arg("is_incomes_all_nan"), arg("incomes")}, [nan](const Args& a) -> py::object {
        if (!py::cast<bool>(a["is_incomes_all_nan"])) return a["incomes"];
        py::list all_nan;
        for (size_t i = 0; i < py::len(a["incomes"]); ++i) all_nan.append(py::float_(nan));
        return std::move(all_nan);
    }, "The incomes, or as many NaN.");
    define_yielding(m, "timestamps", {}, [](const Args&) {
        py::object tz = zone();
        return py::list(py::make_tuple(stamp(tz, 2023, 7, 30, 19, 5, 42, 1400), stamp(tz, 2023, 7, 30, 0, 5, 14, 23000),
                                       stamp(tz, 2023, 7, 30, 10, 35, 28, 60000), py::none(), py::none()));
    }, "Five zone-aware timestamps, out of time order, the last two missing.");
    define_yielding(m, "dates", {}, [](const Args&) {
        py::object tz = zone();
        return py::list(py::make_tuple(stamp(tz, 2023, 7, 30, 0, 0, 0, 0), stamp(tz, 2023, 7, 31, 0, 0, 0, 0),
                                       stamp(tz, 2023, 8, 1, 0, 0, 0, 0), py::none(), py::none()));
    }, "Five zone-aware midnights across a month boundary, the last two missing.");
    define_yielding(m, "timedeltas", {}, [](const Args&) {
        py::object timedelta = qv::import("datetime").attr("timedelta");
        return py::list(py::make_tuple(timedelta(9999, 0, -50, 0), timedelta(30000), py::none(), timedelta(0, 0, -1),
                                       py::none()));
    }, "Five durations: sub-second rest, whole days, negative, two missing.");
    define(m, "data", {arg("names"), arg("ages"), arg("incomes"), arg("bools"), arg("timestamps"), arg("dates"), arg("timedeltas")},
           [](const Args& a) {
               return rows_of({a["names"], a["ages"], a["incomes"], a["bools"], a["timestamps"], a["dates"], a["timedeltas"]});
           }, "The sample table as five row tuples in column order.", list);
    define(m, "data_maybe_all_nan",
           {arg("names"), arg("ages"), arg("incomes_maybe_all_nan"), arg("bools"), arg("timestamps"), arg("dates"),
            arg("timedeltas")},
           [](const Args& a) {
               return rows_of({a["names"], a["ages"], a["incomes_maybe_all_nan"], a["bools"], a["timestamps"], a["dates"],
                               a["timedeltas"]});
           }, "The sample table with the incomes of the current case.", list);
    define(m, "all_possible_missing_values", {}, [nan](const Args&) {
        return py::list(py::make_tuple(py::none(), nan, "None", "nan", ""));
    }, "The values that count as possibly missing.", list);
    define(m, "profile_collection", {arg("columns"), arg("data"), arg("all_possible_missing_values")}, profile_collection,
           "A mock meta collection of the sample table: names and missing-value profiles only.", dict);
}
