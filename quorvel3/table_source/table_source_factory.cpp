// DataInterfaceFactory: the one place that picks the table source for a caller's DataFrame.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

// Filling this struct imports both pandas and pyspark.sql, so both must be installed even for
// callers who use only one kind of frame.
struct Uses {
    py::object union_type = qv::import("typing").attr("Union");
    py::object pandas_frame = qv::import("pandas").attr("DataFrame");
    py::object spark_frame = qv::import("pyspark.sql").attr("DataFrame");
    py::object data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
    py::object pandas_source = qv::import("quorvel3.table_source.table_sources").attr("PandasDataInterface");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The checks use isinstance, so a subclass of either frame type is accepted too, and the frame
// goes as the sole argument to the chosen source's constructor.
py::object get_table_source_from_df(const Args& a) {
    const auto& df = a["df"];
    if (py::isinstance(df, uses().spark_frame)) {
        // Looked up only for a Spark frame, so that pandas callers never load the Spark source.
        py::object spark_source =
            qv::import("quorvel3.table_source.table_sources.spark_table_source").attr("SparkDataInterface");
        return spark_source(df);
    }
    if (py::isinstance(df, uses().pandas_frame)) return uses().pandas_source(df);
    // Anything that matched neither check ends here, None included, and the message names its
    // type.
    qv::not_implemented(qv::cat("DataInterface for dataframe type ", qv::type_text(df), " is not supported."));
}

}  // namespace

QUORVEL_MODULE(table_source_factory, m) {
    // This runs while the module loads, so quorvel3.table_source must already expose DataInterface
    // by then.
    const auto& u = uses();
    // Union takes its members as one subscript key, hence the tuple.
    py::object frame_type = u.union_type[py::make_tuple(u.pandas_frame, u.spark_frame)];
    m.attr("DataFrameType") = frame_type;
    qv::ClassBuilder(m, "DataInterfaceFactory", py::tuple())
        .doc("Factory class for creating DataInterface objects")
        .staticmethod("get_table_source_from_df", {arg("df").annotated(frame_type)}, get_table_source_from_df,
                      "Returns the correct DataInterface based on the dataframe type.", u.data_interface)
        .build_into(m);
}
