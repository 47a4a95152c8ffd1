// Ready tables for the runnable examples in the package's documentation strings.
#include <quorvel/support.hpp>

namespace {

using qv::Args;

// Starts a small local Spark session and loads a table of people, as pandas or Spark data, for
// documentation examples. Both table functions go through load_example_table, and the Spark one
// also gets its session by name from this module. Importing the module already loads
// quorvel_datasets and pyspark, but no session starts until a function asks for it.
struct Uses {
    py::object datasets = qv::import("quorvel_datasets");
    py::object spark_session = qv::import("pyspark.sql").attr("SparkSession");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// Loaded anew on every call, never cached.
py::object load_example_table() { return uses().datasets.attr("demographic").attr("people").attr("load")(); }

py::object get_example_spark_session(const Args&) {
    py::object builder = uses().spark_session.attr("builder");
    // getOrCreate returns a session that is already active, so repeated examples share one;
    // local[2] means two worker threads on this machine.
    return builder.attr("master")("local[2]").attr("appName")("SparkExample").attr("getOrCreate")();
}

py::object get_example_spark_df(const Args&) {
    py::object spark = qv::late_bound("quorvel3.utils.docs", "get_example_spark_session")();
    py::object df = spark.attr("createDataFrame")(load_example_table());
    return py::make_tuple(df, spark);
}

py::object get_example_pandas_df(const Args&) { return load_example_table(); }

}  // namespace

QUORVEL_MODULE(docs, m) {
    uses();
    m.doc() = "Module with util methods to make running doctests examples cleaner";
    qv::def(m, "get_example_spark_session", {}, get_example_spark_session,
            "Returns a SparkSession for running doctests");
    qv::def(m, "get_example_spark_df", {}, get_example_spark_df,
            "Returns a spark DataFrame and session for running doctests");
    qv::def(m, "get_example_pandas_df", {}, get_example_pandas_df, "Returns a pandas DataFrame for running doctests");
}
