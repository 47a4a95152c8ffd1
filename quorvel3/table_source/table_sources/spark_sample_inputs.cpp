// A five-row sample table for the Spark table source, as pytest fixtures: eight columns of eight
// Spark types handed out as row tuples (with a variant whose float column is all NaN), the values
// that count as possibly missing, and what the system is expected to make of each column. No Spark
// session or DataFrame is made here.
#include <quorvel/support.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

// Gathers the Python objects that registration and the fixture bodies both reach through uses(),
// so the expectation helpers can look up a type by its name in kColumns only when a fixture is
// run.
struct Uses {
    py::object builtins = qv::import("builtins");
    py::object typing = qv::import("typing");
    py::object tf = qv::tensorflow();
    py::object meta = qv::import("quorvel3.meta");
    py::object isin = qv::import("quorvel3.utils").attr("isin");
    py::object fixture = qv::import("pytest").attr("fixture");
    py::object mock = qv::import("unittest.mock").attr("Mock");
    py::object timezone = qv::import("pytz").attr("timezone");
    py::object datetime = qv::import("datetime").attr("datetime");
    py::object timedelta = qv::import("datetime").attr("timedelta");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// One row serves two purposes: `fixture` is the name that other fixtures take as a parameter,
// while `name` is the string that fixture returns and the key in the expectation maps.
struct Column {
    const char* fixture;
    const char* name;
    const char* spark_type;
    const char* python_type;  // nullptr: no entry
    const char* tf_dtype;
    // Three states in an int: 1 becomes True, 0 becomes False and -1 keeps the column out of the
    // map.
    int numeric;  // -1: no entry
    const char* meta_class;
};

// The row order is a contract: it sets the order of the fixture parameters, of the keys in each
// expectation map and so of the column names, and it must agree with the cell order that rows_of
// writes.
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

// stamp passes the pytz zone straight in as tzinfo, which suits UTC. A pytz zone whose offset
// changes over time needs its localize method instead, so swapping the name here alone is not
// enough.
constexpr const char* kTimezone = "UTC";
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// ---- fixtures from C++ functions ----------------------------------------------------------------

py::object module_scoped(py::object function, py::dict options = py::dict()) {
    // The dict is a handle to the caller's object, so this writes into that object and replaces
    // any scope already in it. With module scope the tests of a module share one value, and a test
    // that changes a list changes it for the later ones.
    options["scope"] = "module";
    return uses().fixture(**options)(function);
}

void define(py::handle m, const std::string& name, std::vector<qv::Param> params, qv::Impl impl, const std::string& doc,
            py::object returns = py::object(), py::dict options = py::dict()) {
    // The parameter names matter: pytest fills each one with the fixture of the same name, so they
    // must match names defined in this module or built into pytest, such as request.
    py::object function = qv::make_function(qv::module_name(m), name, std::move(params), std::move(impl), doc, returns);
    m.attr(name.c_str()) = module_scoped(function, std::move(options));
}

// An empty code object flagged as a generator's: inspect reads whether a function-like object is
// a generator function from its code's flags.
py::object generator_code(const std::string& module, const std::string& name) {
    PyCodeObject* empty = PyCode_NewEmpty(module.c_str(), name.c_str(), 0);
    // A null result comes with a Python exception already set, which this carries on as a C++ one.
    if (empty == nullptr) throw py::error_already_set();
    // The call gave a new reference, so it is stolen rather than borrowed; borrowing would leak
    // the code object.
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
    // Code objects cannot be changed in place, so replace builds a copy, with the generator flag
    // added to those already there.
    return code.attr("replace")(py::arg("co_flags") = code.attr("co_flags").cast<int>() | CO_GENERATOR);
}

// A fixture that hands out its value by yielding it once: pytest runs a generator function as
// one, and the call returns an iterator over the one value, so nothing runs after the yield.
void define_yielding(py::handle m, const std::string& name, std::vector<qv::Param> params, qv::Impl impl,
                     const std::string& doc) {
    // The value is wrapped in a one-element tuple so that the iterator yields the whole list;
    // iterating over the list itself would yield "Alice" first. The impl runs when the fixture is
    // called, not at the first next, and is captured by copy because it outlives this call.
    qv::Impl once = [impl](const Args& a) { return py::object(py::iter(py::make_tuple(impl(a)))); };
    py::object iterator = uses().typing.attr("Iterator")[uses().builtins.attr("list")];
    std::string module = qv::module_name(m);
    py::object function = qv::make_function(module, name, std::move(params), std::move(once), doc, iterator);
    // Without a code object carrying the generator flag, pytest would take this for a plain
    // function and hand tests the iterator instead of the list inside it.
    function.attr("__code__") = generator_code(module, name);
    // The other attributes by which inspect takes an object for a function.
    function.attr("__defaults__") = none();
    // None stands for "no defaults" here; inspect accepts it beside a tuple or a dict, but not a
    // missing attribute.
    function.attr("__kwdefaults__") = none();
    m.attr(name.c_str()) = module_scoped(function);
}

// ---- the columns and what is expected of them ----------------------------------------------------

qv::Impl column_name(const Column& column) {
    std::string name = column.name;
    return [name](const Args&) { return py::str(name); };
}

// Leaving out the timedelta column serves dtype_numeric, whose map has no entry for it. The
// parameters must be exactly the columns that get an entry, because expectation reads them by
// position.
std::vector<qv::Param> column_params(bool with_timedelta = true) {
    std::vector<qv::Param> params;
    for (const auto& column : kColumns)
        if (with_timedelta || std::string(column.fixture) != "timedelta_column") params.push_back(arg(column.fixture));
    return params;
}

// A new map from the column names the fixtures gave to what `value` says of each column (none: no entry).
qv::Impl expectation(std::function<py::object(const Column&)> value) {
    // The index i moves on only for columns that have an entry, so it counts fixture parameters,
    // not table rows. For python_dtypes, name, age, income and bool read a[0] to a[3], and the
    // four rows without a Python type are skipped. A parameter list that differs from the entries
    // would pair names with the wrong values.
    return [value](const Args& a) {
        py::dict expected;
        size_t i = 0;
        for (const auto& column : kColumns) {
            // An empty py::object holds no pointer at all and is not Python's None, which would
            // count as an entry.
            py::object entry = value(column);
            if (!entry) continue;
            expected[a[i++]] = entry;
        }
        return expected;
    };
}

py::object spark_type_of(const Column& c) { return py::str(c.spark_type); }

py::object meta_class_of(const Column& c) { return uses().meta.attr(c.meta_class); }

py::object python_type_of(const Column& c) {
    return c.python_type ? py::object(uses().builtins.attr(c.python_type)) : py::object();
}

py::object tf_dtype_of(const Column& c) { return uses().tf.attr("dtypes").attr(c.tf_dtype); }

py::object numeric_of(const Column& c) { return c.numeric < 0 ? py::object() : py::object(py::bool_(c.numeric == 1)); }

// A dict keeps insertion order, so its keys come out in the order of kColumns.
py::object columns(const Args& a) { return py::list(a["dtypes"]); }

// ---- the values -------------------------------------------------------------------------------

py::object stamp(int y, int mo, int d, int h, int mi, int s, int us) {
    return uses().datetime(y, mo, d, h, mi, s, us, py::arg("tzinfo") = uses().timezone(kTimezone));
}

py::object names(const Args&) {
    py::list names;
    for (const char* name : {"Alice", "Bruno", "Bruno", "Chiara", "Dmitri"}) names.append(py::str(name));
    return std::move(names);
}

py::object ages(const Args&) {
    py::list ages;
    for (int age : {20, 21, 22, 30}) ages.append(py::int_(age));
    ages.append(none());
    return std::move(ages);
}

py::object bools(const Args&) { return py::list(py::make_tuple(true, false, true, false, none())); }

// pytest sets request.param from the params in income_cases, so whatever depends on this fixture
// runs once per case.
py::object is_incomes_all_nan(const Args& a) { return a["request"].attr("param"); }

// The NaN and the None are kept as two different missing values, while 0.0 is a present value that
// happens to be falsy.
py::object incomes(const Args&) { return py::list(py::make_tuple(50000.0, 40000.0, 0.0, kNan, none())); }

py::object incomes_maybe_all_nan(const Args& a) {
    // In this case the very list of the incomes fixture is returned, not a copy.
    if (!py::cast<bool>(a["is_incomes_all_nan"])) return a["incomes"];
    py::list all_nan;
    // The length follows incomes, and the None cell becomes NaN too, so this variant has no None
    // among its incomes.
    for (size_t i = 0; i < py::len(a["incomes"]); ++i) all_nan.append(py::float_(kNan));
    return std::move(all_nan);
}

py::object timestamps(const Args&) {
    // The last argument is in microseconds: 1400 is 1.4 ms, 23000 is 23 ms and 60000 is 60 ms.
    return py::list(py::make_tuple(stamp(2023, 7, 30, 19, 5, 42, 1400), stamp(2023, 7, 30, 0, 5, 14, 23000),
                                   stamp(2023, 7, 30, 10, 35, 28, 60000), none(), none()));
}

py::object dates(const Args&) {
    // These are datetime objects at midnight, not date objects, although the column's Spark type
    // is date.
    return py::list(py::make_tuple(stamp(2023, 7, 30, 0, 0, 0, 0), stamp(2023, 7, 31, 0, 0, 0, 0),
                                   stamp(2023, 8, 1, 0, 0, 0, 0), none(), none()));
}

py::object timedeltas(const Args&) {
    const auto& timedelta = uses().timedelta;
    // The arguments are days, seconds, microseconds and milliseconds. The first value is 9999 days
    // less 50 microseconds, which Python stores as 9998 days, 86399 s and 999950 us; the fourth is
    // minus one microsecond, stored as -1 day, 86399 s and 999999 us.
    return py::list(py::make_tuple(timedelta(9999, 0, -50, 0), timedelta(30000), none(), timedelta(0, 0, -1), none()));
}

// Turns seven value lists into rows of eight cells. The lists must come in the order names, ages,
// incomes, bools, timestamps, dates, timedeltas, and there must be at least one, since the first
// is read for its length.
py::object rows_of(const std::vector<py::object>& lists) {
    // name, age, income, bool, timestamp, time_ntz (the timestamps again), date, timedelta
    const size_t order[] = {0, 1, 2, 3, 4, 4, 5, 6};
    size_t length = py::len(lists[0]);
    // The shortest list sets the row count, so a list that lost a value shortens the table without
    // an error.
    for (const auto& list : lists) length = std::min(length, py::len(list));
    py::list rows;
    for (size_t i = 0; i < length; ++i) {
        py::tuple row(8);
        // Index 4 appears twice in the order, so the timestamp and time_ntz cells of a row are the
        // same zone-aware object.
        for (size_t f = 0; f < 8; ++f) row[f] = lists[order[f]][py::int_(i)];
        rows.append(row);
    }
    return std::move(rows);
}

py::object data(const Args& a) {
    return rows_of({a["names"], a["ages"], a["incomes"], a["bools"], a["timestamps"], a["dates"], a["timedeltas"]});
}

py::object data_maybe_all_nan(const Args& a) {
    return rows_of({a["names"], a["ages"], a["incomes_maybe_all_nan"], a["bools"], a["timestamps"], a["dates"],
                    a["timedeltas"]});
}

py::object all_possible_missing_values(const Args&) {
    return py::list(py::make_tuple(none(), kNan, "None", "nan", ""));
}

// A mock meta of one column: its name and, if its cells hold missing values, a profile listing them.
py::object mock_meta(py::handle name, const py::list& missing) {
    // The name is set through configure_mock because Mock's own `name` argument names the mock
    // itself and would not give it a plain `name` attribute.
    py::object meta = uses().mock();
    meta.attr("configure_mock")(py::arg("name") = name);
    if (py::len(missing) == 0) {
        // Set explicitly, since reading an unset attribute of a Mock creates a new Mock, which
        // would look like a profile.
        meta.attr("missing_value_profile") = none();
        return meta;
    }
    py::object profile = uses().mock();
    profile.attr("configure_mock")(py::arg("name") = py::str(qv::cat(name, "_missing_value")));
    profile.attr("missing_values") = missing;
    meta.attr("missing_value_profile") = profile;
    return meta;
}

// Walks the table column by column, with i as the cell position, so the names in `columns` must
// follow the order of the row tuples.
py::object profile_collection(const Args& a) {
    py::list rows = a["data"];
    py::dict metas;
    size_t i = 0;
    for (auto name : a["columns"]) {
        py::list missing;
        for (auto row : rows) {
            py::object cell = py::reinterpret_borrow<py::tuple>(row)[i];
            // Matching cells are added one by one without removing repeats, so a column with two
            // matching None cells lists None twice.
            if (py::cast<bool>(uses().isin(cell, a["all_possible_missing_values"]))) missing.append(cell);
        }
        metas[name] = mock_meta(name, missing);
        ++i;
    }
    return std::move(metas);
}

// Params and ids pair up by position: True is the case shown as income_all_nan, False the one
// shown as income_some_nan.
py::dict income_cases() {
    py::dict cases;
    cases["params"] = py::make_tuple(true, false);
    cases["ids"] = py::make_tuple("income_all_nan", "income_some_nan");
    return cases;
}

}  // namespace

QUORVEL_MODULE(spark_sample_inputs, m) {
    const auto& in = uses();
    m.attr("TIMEZONE") = py::str(kTimezone);
    py::object str = in.builtins.attr("str"), list = in.builtins.attr("list"), dict = in.builtins.attr("dict");

    for (const auto& column : kColumns)
        define(m, column.fixture, {}, column_name(column),
               qv::cat("The name of the sample's ", column.name, " column."), str);
    define(m, "dtypes", column_params(), expectation(spark_type_of), "The Spark type name of each sample column.",
           dict);
    define(m, "meta_classes", column_params(), expectation(meta_class_of),
           "The meta class each sample column is expected to get.", dict);
    // These four are the rows of kColumns with a Python type, in the same order. Giving another
    // row a type means adding its fixture here as well.
    define(m, "python_dtypes", {arg("name_column"), arg("age_column"), arg("income_column"), arg("bool_column")},
           expectation(python_type_of), "The value type of the sample columns that hold plain values.", dict);
    define(m, "tf_dtypes", column_params(), expectation(tf_dtype_of), "The tensor dtype each sample column streams as.",
           dict);
    define(m, "dtype_numeric", column_params(false), expectation(numeric_of),
           "Whether each sample column counts as numeric.", dict);
    define(m, "columns", {arg("dtypes")}, columns, "The sample column names in table order.",
           in.typing.attr("List")[str]);

    define_yielding(m, "names", {}, names, "Five first names, one repeated, none missing.");
    define_yielding(m, "ages", {}, ages, "Five ages, the last missing.");
    define_yielding(m, "bools", {}, bools, "Five booleans, the last missing.");
    define(m, "is_incomes_all_nan", {arg("request")}, is_incomes_all_nan,
           "Whether the float column of the sample is all NaN in this case.", in.builtins.attr("bool"), income_cases());
    define_yielding(m, "incomes", {}, incomes, "Five incomes: a NaN and a missing cell beside present values.");
    define_yielding(m, "incomes_maybe_all_nan", {arg("is_incomes_all_nan"), arg("incomes")}, incomes_maybe_all_nan,
                    "The incomes, or as many NaN.");
    define_yielding(m, "timestamps", {}, timestamps,
                    "Five zone-aware timestamps, out of time order, the last two missing.");
    define_yielding(m, "dates", {}, dates, "Five zone-aware midnights across a month boundary, the last two missing.");
    define_yielding(m, "timedeltas", {}, timedeltas,
                    "Five durations: sub-second rest, whole days, negative, two missing.");
    define(m, "data",
           {arg("names"), arg("ages"), arg("incomes"), arg("bools"), arg("timestamps"), arg("dates"),
            arg("timedeltas")},
           data, "The sample table as five row tuples in column order.", list);
    // Differs from `data` only in its income source, and through that source it is built once for
    // each income case.
    define(m, "data_maybe_all_nan",
           {arg("names"), arg("ages"), arg("incomes_maybe_all_nan"), arg("bools"), arg("timestamps"), arg("dates"),
            arg("timedeltas")},
           data_maybe_all_nan, "The sample table with the incomes of the current case.", list);
    define(m, "all_possible_missing_values", {}, all_possible_missing_values,
           "The values that count as possibly missing.", list);
    // Built from `data`, not from data_maybe_all_nan, so the profiles stay the same whatever the
    // income case.
    define(m, "profile_collection", {arg("columns"), arg("data"), arg("all_possible_missing_values")},
           profile_collection, "A mock meta collection of the sample table: names and missing-value profiles only.",
           dict);
}
