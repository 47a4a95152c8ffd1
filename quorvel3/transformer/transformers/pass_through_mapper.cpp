// PassThroughTransformer: the identity, for columns whose raw values are the feature.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::mapper;

}  // namespace

QUORVEL_MODULE(pass_through_mapper, m) {
    py::object base = qm::transformer_base();
    qv::ClassBuilder builder(m, "PassThroughTransformer", py::make_tuple(base));
    auto cls = builder.class_cell();
    // The identity is its own inverse: always built forward, for either collection.
    auto make = [cls](py::handle col, py::handle dtype) { return (*cls)(py::arg("col") = col, py::arg("dtype") = dtype); };
    builder
        .doc("Transformer that does nothing.\n\nThe column's values are its feature, unchanged in value, dtype and "
             "shape; it is its own inverse.")
        .method("__init__", {arg("self"), arg("col"), arg("dtype")},
                [cls](const Args& a) {
                    qv::require_str(a["col"], "col");
                    qv::super(*cls, a["self"]).attr("__init__")(py::arg("col") = a["col"],
                                                                py::arg("inverse") = false,
                                                                py::arg("dtype") = a["dtype"]);
                    return py::object(py::none());
                },
                "Initialize the PassThroughTransformer.")
        .property("columns", qm::own_column, "Column(s) that this transformer is associated to.")
        .property("features", qm::own_column, "Features that this transformer is associated to.")
        .method("call", {arg("self"), arg("xs"), qv::varargs(), qv::varkw()},
                [](const Args& a) {
                    qv::require_dict(a["xs"], "xs");
                    return a["xs"];
                },
                "Pass the inputs through unchanged.")
        .classmethod("from_dict", {arg("cls"), arg("d"), arg("inverse", py::bool_(false))},
                     [make](const Args& a) {
                         qv::require_dict(a["d"], "d");
                         py::dict d = py::reinterpret_borrow<py::dict>(a["d"]);
                         for (const char* key : {"col", "dtype"})
                             if (!d.contains(key)) qv::key_error(key);
                         return make(d["col"], d["dtype"]);
                     },
                     "Create a PassThroughTransformer from a dictionary of attributes that define it.")
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse", py::bool_(false))},
                     [make](const Args& a) { return make(a["meta"].attr("name"), qm::layer_dtype_of(a["meta"])); },
                     "Create a PassThroughTransformer from a Meta object.");
    builder.build_into(m);
}
