// pandas to Spark: converts a pandas DataFrame through the caller's session and repairs the one
// failure it knows, columns that mix missing cells with values other than floats, by turning
// those columns into text and converting once more.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::truthy;

struct Uses {
    py::object pyspark_exception = qv::import("pyspark.errors.exceptions.base").attr("PySparkException");
    py::object str = qv::builtin("str");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::object column_to_text(const py::object& df, py::handle col_name) {
    df[col_name] = df[col_name].attr("astype")(uses().str);
    return df;
}

py::object handle_column_mismatch(const Args& a) { return column_to_text(a["df"], a["col_name"]); }

// NumPy's float64 derives from float, so one check covers both.
bool has_non_float(py::handle series) {
    for (auto value : series.attr("dropna")().attr("astype")("object").attr("tolist")())
        if (!PyFloat_Check(value.ptr())) return true;
    return false;
}

py::list problematic_columns(py::handle df) {
    py::list problematic;
    for (auto col : df.attr("columns")) {
        py::object series = df[col];
        bool has_nan = truthy(series.attr("isnull")().attr("any")());
        bool non_floats = has_non_float(series);
        if (has_nan && non_floats) problematic.append(col);
    }
    return problematic;
}

py::object detect_problematic_columns(const Args& a) { return problematic_columns(a["df"]); }

py::object pandas_spark_export_df(const Args& a) {
    py::object df = a["df"];
    const auto& session = a["spark_session"];
    try {
        return session.attr("createDataFrame")(df);
    } catch (py::error_already_set& first) {
        if (!first.matches(PyExc_TypeError) && !first.matches(uses().pyspark_exception)) throw;
        py::list problematic = problematic_columns(df);
        if (py::len(problematic) == 0) throw;
        for (auto col : problematic) {
            // A label that is not text stops the repair as handle_column_mismatch would refuse it.
            qv::require_str(col, "col_name");
            df = column_to_text(df, col);
        }
        try {
            return session.attr("createDataFrame")(df);
        } catch (py::error_already_set& second) {
            // Raised while the first failure was being handled: the first is its context.
            PyException_SetContext(second.value().ptr(), first.value().inc_ref().ptr());
            throw;
        }
    }
}

}  // namespace

QUORVEL_MODULE(spark_export, m) {
    uses();
    qv::def(m, "handle_column_mismatch", {arg("df"), arg("col_name").exact(qv::str_)}, handle_column_mismatch,
            "Handle the type mismatch in the specified column.");
    qv::def(m, "detect_problematic_columns", {arg("df")}, detect_problematic_columns,
            "Returns the list of columns which contain both np.nan and non-float values");
    qv::def(m, "pandas_spark_export_df", {arg("df"), arg("spark_session")}, pandas_spark_export_df,
            "Convert a pandas dataframe to a spark dataframe.");
}
