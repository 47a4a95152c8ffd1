// Ready tables for the runnable examples in the package's documentation strings.
#include <quorvel/support.hpp>

namespace {

py::object load_example_table(py::handle datasets) { return datasets.attr("demographic").attr("people").attr("load")(); }

}  // namespace

QUORVEL_MODULE(docs, m) {
    m.doc() = "Module with util methods to make running doctests examples cleaner";
    auto datasets = qv::import("quorvel_datasets");
    auto spark_session = qv::import("pyspark.sql").attr("SparkSession");
    auto module_path = qv::module_name(m);

    qv::def(m, "get_example_spark_session", {},
            [spark_session](const qv::Args&) -> py::object {
                return spark_session.attr("builder").attr("master")("local[2]").attr("appName")("SparkExample").attr(
                    "getOrCreate")();
            },
            "Returns a SparkSession for running doctests");
    qv::def(m, "get_example_spark_df", {},
            [module_path, datasets](const qv::Args&) -> py::object {
                py::object spark = qv::import(module_path.c_str()).attr("get_example_spark_session")();
                py::object df = spark.attr("createDataFrame")(load_example_table(datasets));
                return py::make_tuple(df, spark);
            },
            "Returns a spark DataFrame and session for running doctests");
    qv::def(m, "get_example_pandas_df", {},
            [datasets](const qv::Args&) -> py::object { return load_example_table(datasets); },
            "Returns a pandas DataFrame for running doctests");
}
