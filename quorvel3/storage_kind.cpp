// ColumnType, the storage type of a column, and the tensor dtype each storage type travels as.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    py::object enum_ = qv::import("enum").attr("Enum");
    py::object dtypes = qv::tensorflow().attr("dtypes");
    py::object str = qv::builtin("str");
    py::object format = qv::builtin("format");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// (member, value, TensorFlow dtype name) in definition order.
const char* const kStorageKinds[][3] = {
    {"BOOLEAN", "bool", "bool"},       {"DATETIME", "datetime", "float64"}, {"DATE", "date", "int64"},
    {"FLOAT", "float32", "float32"},   {"DOUBLE", "float64", "float64"},    {"INTEGER", "int32", "int32"},
    {"LONG", "int64", "int64"},        {"STRING", "string", "string"},
};

// Messages format a member as its value ("int64"), as a str-valued enum formats on the
// interpreter this library was first written for; str() keeps the language's own form.
py::object format(const Args& a) { return uses().format(a["self"].attr("value"), a["format_spec"]); }

py::dict tf_type_map(py::handle column_type) {
    py::dict type_map;
    for (const auto& kind : kStorageKinds) type_map[column_type.attr(kind[0])] = uses().dtypes.attr(kind[2]);
    return type_map;
}

}  // namespace

QUORVEL_MODULE(storage_kind, m) {
    qv::ClassBuilder column_type(m, "ColumnType", py::make_tuple(uses().str, uses().enum_));
    column_type.doc("Class to define the internal dtypes that can be handled.");
    for (const auto& kind : kStorageKinds) column_type.attr(kind[0], py::str(kind[1]));
    column_type.method("__format__", {arg("self"), arg("format_spec")}, format);
    m.attr("storage_kind_to_tf_type_map") = tf_type_map(column_type.build_into(m));
}
