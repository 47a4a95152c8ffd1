// PassThroughTransformer: the identity, for columns whose raw values are the feature.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;

// Builds a transformer class whose call returns the very dict it was given. Both factories take a
// column name and a dtype from their source, a dict or a meta object, and meet in
// forward_transformer, which goes through the Python constructor. They accept `inverse` but don't
// read it, and init hands the base a fixed false.
struct Uses {
    py::object transformer = qm::transformer_base();
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Transformer that does nothing.\n\nThe column's values are its feature, unchanged in value, dtype and shape; it "
    "is its own inverse.";

py::object init(const Args& a) {
    a.super().attr("__init__")(py::arg("col") = a["col"], py::arg("inverse") = false, py::arg("dtype") = a["dtype"]);
    return none();
}

// Nothing is copied, so a later change to the returned dict is also seen through the input.
py::object call(const Args& a) { return a["xs"]; }

// The identity is its own inverse: always built forward, as this class, for either collection.
py::object forward_transformer(const Args& a, py::handle col, py::handle dtype) {
    // Uses the defining class instead of `cls`, so calling a factory on a subclass still yields
    // the class registered here.
    return a.defining_class()(py::arg("col") = col, py::arg("dtype") = dtype);
}

py::object from_dict(const Args& a) {
    // The borrow does no type check of its own; it relies on the exact dict requirement in the
    // signature.
    py::dict d = py::reinterpret_borrow<py::dict>(a["d"]);
    // Keys are tested in this order, so when both are absent the error names "col". Extra entries
    // are ignored.
    for (const char* key : {"col", "dtype"})
        if (!d.contains(key)) qv::key_error(key);
    return forward_transformer(a, d["col"], d["dtype"]);
}

py::object from_meta(const Args& a) {
    return forward_transformer(a, a["meta"].attr("name"), qm::layer_dtype_of(a["meta"]));
}

}  // namespace

QUORVEL_MODULE(pass_through_mapper, m) {
    qv::ClassBuilder(m, "PassThroughTransformer", py::make_tuple(uses().transformer))
        .doc(kDoc)
        .method("__init__", {arg("self"), arg("col").exact(qv::str_), arg("dtype")}, init,
                "Initialize the PassThroughTransformer.")
        .property("columns", qm::own_column, "Column(s) that this transformer is associated to.")
        .property("features", qm::own_column, "Features that this transformer is associated to.")
        .method("call", {arg("self"), arg("xs").exact(qv::dict_), qv::varargs(), qv::varkw()}, call,
                "Pass the inputs through unchanged.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_), arg("inverse", false)}, from_dict,
                     "Create a PassThroughTransformer from a dictionary of attributes that define it.")
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse", false)}, from_meta,
                     "Create a PassThroughTransformer from a Meta object.")
        .build_into(m);
}
