// Sample pandas columns of the fifteen dtypes the pandas table source accepts, as pytest fixtures:
// a requester supplies the values through the `values` fixture (indirect parametrisation) and gets
// a Series verified to carry the requested dtype.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

// The Python modules and the pytest fixture decorator that the functions below share; they reach
// them through uses().
struct Uses {
    py::object pandas = qv::import("pandas");
    py::object numpy = qv::import("numpy");
    py::object fixture = qv::import("pytest").attr("fixture");
    py::object typing = qv::import("typing");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

struct Sample {
    const char* stem;  // fixture names: <stem>_name_dtype and <stem>_series
    const char* name;
    const char* dtype;  // "pandas.X": a new instance of that dtype; "numpy.X": the scalar type; else text
};

// Each row yields two fixtures in the module body below. The fixture functions keep references to
// these rows, so the array must keep static storage.
const Sample kSamples[] = {
    {"boolean_dtype", "BooleanDtype", "pandas.BooleanDtype"},
    {"int_32_dtype", "Int32Dtype", "pandas.Int32Dtype"},
    {"int_64_dtype", "Int64Dtype", "pandas.Int64Dtype"},
    {"uns_int_32_dtype", "UInt32Dtype", "pandas.UInt32Dtype"},
    {"uns_int_64_dtype", "UInt64Dtype", "pandas.UInt64Dtype"},
    {"float_32_dtype", "Float32Dtype", "pandas.Float32Dtype"},
    {"float_64_dtype", "Float64Dtype", "pandas.Float64Dtype"},
    {"bool_np_dtype", "np.bool_", "numpy.bool_"},
    {"int_32_np_dtype", "np.int32", "numpy.int32"},
    {"int_64_np_dtype", "np.int64", "numpy.int64"},
    {"float_32_np_dtype", "np.float32", "numpy.float32"},
    {"float_64_np_dtype", "np.float64", "numpy.float64"},
    {"datetime_64_np_dtype", "np.datetime64", "datetime64[ns]"},
    {"timedelta_64_np_dtype", "np.timedelta64", "timedelta64[ns]"},
    {"string_dtype", "string", "string"},
};

// The prefix decides the form. "pandas.Int32Dtype" loses 7 characters and the class is called,
// giving an instance; "numpy.int32" loses 6 and the scalar type is returned uncalled;
// "datetime64[ns]" has neither prefix and stays a str.
py::object dtype_of(const std::string& spec) {
    if (spec.rfind("pandas.", 0) == 0) return uses().pandas.attr(spec.substr(7).c_str())();
    if (spec.rfind("numpy.", 0) == 0) return uses().numpy.attr(spec.substr(6).c_str());
    return py::str(spec);
}

// The series' dtype is the left operand, so its own equality decides: a NumPy dtype equals its
// scalar type or its name, which lets the three forms from dtype_of be compared alike.
void require_correct_type(py::handle series, py::handle dtype) {
    bool same = py::object(series.attr("dtype")).equal(dtype);
    qv::check(same, [&] {
        return qv::cat("Expected dtype ", qv::str(dtype), " but got ", qv::str(series.attr("dtype")),
                       ", ensure you used the correct allowed values for the dtype requested");
    });
}

py::object assert_correct_type(const Args& a) {
    require_correct_type(a["series"], a["dtype"]);
    return qv::none();
}

// pytest sets request.param only on a parametrised fixture, so without indirect parametrisation
// the attribute lookup raises. None is accepted besides a list.
py::object values(const Args& a) {
    py::object param = a["request"].attr("param");
    qv::require_exact(param, qv::list_, "values", /*none_allowed=*/true);
    return param;
}

// The order matters: series_of reads the label at index 0 and the dtype at index 1.
py::object name_and_dtype(const Sample& sample) { return py::make_tuple(py::str(sample.name), dtype_of(sample.dtype)); }

// The pair arrives under the name of the fixture that made it, so the argument is looked up by
// that name.
py::object series_of(const Args& a, const std::string& pair_fixture) {
    py::tuple pair = a[pair_fixture.c_str()];
    py::object series =
        uses().pandas.attr("Series")(a["values"], py::arg("name") = pair[0], py::arg("dtype") = pair[1]);
    require_correct_type(series, pair[1]);
    return series;
}

// With module scope, pytest shares one result among a module's tests for the same parameter, so a
// test that changes a series in place changes it for later ones. fixture(**options) returns a
// decorator, which is then applied to the function.
py::object module_fixture(py::object function, bool autouse = false) {
    py::dict options;
    options["scope"] = "module";
    if (autouse) options["autouse"] = true;
    return uses().fixture(**options)(function);
}

}  // namespace

QUORVEL_MODULE(pandas_sample_inputs, m) {
    const auto& u = uses();
    py::object pair_type = u.typing.attr("Tuple")[py::make_tuple(qv::builtin("str"), u.typing.attr("Any"))];
    std::string module = qv::module_name(m);
    qv::def(m, "assert_correct_type", {arg("series"), arg("dtype")}, assert_correct_type,
            "Assert that the series carries the requested dtype.");
    m.attr("values") = module_fixture(
        qv::make_function(module, "values", {arg("request")}, values,
                          "The values of the requested sample column, as the requester supplied them.",
                          qv::builtin("list")),
        /*autouse=*/true);
    // The stem "int_32_dtype" gives "int_32_dtype_name_dtype" and "int_32_dtype_series". The
    // lambdas outlive the iteration: sample may be captured by reference because it refers to a
    // row of kSamples, while pair_fixture is a local string and must be copied.
    for (const auto& sample : kSamples) {
        std::string pair_fixture = std::string(sample.stem) + "_name_dtype";
        std::string series_fixture = std::string(sample.stem) + "_series";
        m.attr(pair_fixture.c_str()) = module_fixture(qv::make_function(
            module, pair_fixture, {}, [&sample](const Args&) { return name_and_dtype(sample); },
            qv::cat("The label and dtype of the ", sample.name, " sample column."), pair_type));
        // pytest injects fixtures by parameter name, so these arguments must match the names under
        // which the values and pair fixtures are registered above.
        m.attr(series_fixture.c_str()) = module_fixture(qv::make_function(
            module, series_fixture, {arg("values"), arg(pair_fixture)},
            [pair_fixture](const Args& a) { return series_of(a, pair_fixture); },
            qv::cat("A sample column of the ", sample.name, " dtype built from the supplied values."),
            u.pandas.attr("Series")));
    }
}
