// Sample pandas columns of the fifteen dtypes the pandas table source accepts, as pytest fixtures:
// a requester supplies the values through the `values` fixture (indirect parametrisation) and gets
// a Series verified to carry the requested dtype.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

struct Sample {
    const char* stem;  // fixture names: <stem>_name_dtype and <stem>_series
    const char* name;
    const char* dtype;  // "pandas.X": a new instance of that dtype; "numpy.X": the scalar type; else text
};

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

py::object dtype_of(const std::string& spec) {
    if (spec.rfind("pandas.", 0) == 0) return qv::import("pandas").attr(spec.substr(7).c_str())();
    if (spec.rfind("numpy.", 0) == 0) return qv::import("numpy").attr(spec.substr(6).c_str());
    return py::str(spec);
}

void assert_correct_type(py::handle series, py::handle dtype) {
    bool same = py::object(series.attr("dtype")).equal(dtype);
    qv::check(same, [&] {
        return qv::cat("Expected dtype ", qv::str(dtype), " but got ", qv::str(series.attr("dtype")),
                       ", ensure you used the correct allowed values for the dtype requested");
    });
}

py::object module_fixture(py::object function, bool autouse = false) {
    py::dict options;
    options["scope"] = "module";
    if (autouse) options["autouse"] = true;
    return qv::import("pytest").attr("fixture")(**options)(function);
}

}  // namespace

QUORVEL_MODULE(pandas_sample_inputs, m) {
    auto typing = qv::import("typing");
    auto builtins = qv::import("builtins");
    py::object Series = qv::import("pandas").attr("Series");
    py::object pair_type = typing.attr("Tuple")[py::make_tuple(builtins.attr("str"), typing.attr("Any"))];
    std::string module = qv::module_name(m);

    qv::def(m, "assert_correct_type", {arg("series"), arg("dtype")}, [](const Args& a) {
        assert_correct_type(a["series"], a["dtype"]);
        return py::none();
    }, "Assert that the series carries the requested dtype.");

    m.attr("values") = module_fixture(
        qv::make_function(module, "values", {arg("request")}, [](const Args& a) -> py::object {
            py::object param = a["request"].attr("param");
            qv::require_exact(param, &PyList_Type, "values", /*none_allowed=*/true);
            return param;
        }, "The values of the requested sample column, as the requester supplied them.", builtins.attr("list")),
        /*autouse=*/true);

    for (const auto& sample : kSamples) {
        std::string pair_fixture = std::string(sample.stem) + "_name_dtype";
        std::string series_fixture = std::string(sample.stem) + "_series";
        std::string name = sample.name, spec = sample.dtype;
        m.attr(pair_fixture.c_str()) = module_fixture(qv::make_function(
            module, pair_fixture, {}, [name, spec](const Args&) -> py::object {
                return py::make_tuple(py::str(name), dtype_of(spec));
            }, qv::cat("The label and dtype of the ", name, " sample column."), pair_type));
        m.attr(series_fixture.c_str()) = module_fixture(qv::make_function(
            module, series_fixture, {arg("values"), arg(pair_fixture)}, [pair_fixture](const Args& a) -> py::object {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(a[pair_fixture.c_str()]);
                py::object series = qv::import("pandas").attr("Series")(a["values"], py::arg("name") = pair[0],
                                                                        py::arg("dtype") = pair[1]);
                assert_correct_type(series, pair[1]);
                return series;
            }, qv::cat("A sample column of the ", name, " dtype built from the supplied values."), Series));
    }
}
