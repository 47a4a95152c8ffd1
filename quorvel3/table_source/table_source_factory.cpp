// DataInterfaceFactory: the one place that picks the table source for a caller's DataFrame.
#include <quorvel/support.hpp>

namespace {

py::object get_table_source_from_df(const qv::Args& a) {
    const auto& df = a["df"];
    if (py::isinstance(df, qv::import("pyspark.sql").attr("DataFrame"))) {
        // Looked up only for a Spark frame, so that pandas callers never need the Spark source.
        return qv::import("quorvel3.table_source.table_sources.spark_table_source").attr("SparkDataInterface")(df);
    }
    if (py::isinstance(df, qv::import("pandas").attr("DataFrame")))
        return qv::import("quorvel3.table_source.table_sources").attr("PandasDataInterface")(df);
    qv::not_implemented(qv::cat("DataInterface for dataframe type ", qv::type_text(df), " is not supported."));
}

}  // namespace

QUORVEL_MODULE(table_source_factory, m) {
    auto typing = qv::import("typing");
    py::object frames =
        py::make_tuple(qv::import("pandas").attr("DataFrame"), qv::import("pyspark.sql").attr("DataFrame"));
    py::object DataFrameType = typing.attr("Union")[frames];
    m.attr("DataFrameType") = DataFrameType;
    py::object data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
    qv::import("quorvel3.table_source.table_sources").attr("PandasDataInterface");

    qv::ClassBuilder b(m, "DataInterfaceFactory", py::tuple());
    b.doc("Factory class for creating DataInterface objects")
        .staticmethod("get_table_source_from_df", {qv::arg("df").annotated(DataFrameType)}, get_table_source_from_df,
                      "Returns the correct DataInterface based on the dataframe type.", data_interface);
    b.build_into(m);
}
