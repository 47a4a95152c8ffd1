// ColumnType, the storage type of a column, and the tensor dtype each storage type travels as.
#include <quorvel/support.hpp>

namespace {

// (member, value, TensorFlow dtype name) in definition order.
const char* const kStorageKinds[][3] = {
    {"BOOLEAN", "bool", "bool"},       {"DATETIME", "datetime", "float64"}, {"DATE", "date", "int64"},
    {"FLOAT", "float32", "float32"},   {"DOUBLE", "float64", "float64"},    {"INTEGER", "int32", "int32"},
    {"LONG", "int64", "int64"},        {"STRING", "string", "string"},
};

}  // namespace

QUORVEL_MODULE(storage_kind, m) {
    auto builtins = qv::import("builtins");
    auto enum_module = qv::import("enum");
    auto tf = qv::import("tensorflow");

    qv::ClassBuilder builder(m, "ColumnType", py::make_tuple(builtins.attr("str"), enum_module.attr("Enum")));
    builder.doc("Class to define the internal dtypes that can be handled.");
    for (const auto& kind : kStorageKinds) builder.attr(kind[0], py::str(kind[1]));
    // Messages format a member as its value ("int64"), as a str-valued enum formats on the
    // interpreter this library was first written for; str() keeps the language's own form.
    builder.method("__format__", {qv::arg("self"), qv::arg("format_spec")}, [](const qv::Args& a) {
        return qv::import("builtins").attr("format")(a["self"].attr("value"), a["format_spec"]);
    });
    auto column_type = builder.build_into(m);

    py::dict type_map;
    auto dtypes = tf.attr("dtypes");
    for (const auto& kind : kStorageKinds) type_map[column_type.attr(kind[0])] = dtypes.attr(kind[2]);
    m.attr("storage_kind_to_tf_type_map") = type_map;
}
