// PassThroughInput: an input layer that hands its feature on unchanged.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::varargs;
using qv::varkw;

// The width of a meta's feature: a one-hot row for categories and missing-value kinds (slot 0
// reserved), three slots for a boolean, one value for anything else.
long feature_width(py::handle meta, py::handle metas) {
    if (py::isinstance(meta, metas.attr("CategoricalMeta")) || py::isinstance(meta, metas.attr("MissingValueMeta")))
        return meta.attr("num_categories").cast<long>() + 1;
    if (py::isinstance(meta, metas.attr("BooleanMeta"))) return 3;
    return 1;
}

}  // namespace

QUORVEL_MODULE(pass_through_feed, m) {
    py::object InputLayer = qv::import("quorvel3.layer.feed_layers.feed_layer").attr("InputLayer");
    py::object metas = qv::import("quorvel3.meta.metas");

    qv::ClassBuilder(m, "PassThroughInput", py::make_tuple(InputLayer))
        .doc("An input layer that passes its feature through unchanged.")
        .method("__init__", {arg("self"), arg("input_name"), arg("nodes"), varkw()},
                [InputLayer](const Args& a) {
                    qv::require_str(a["input_name"], "input_name");
                    qv::require_int(a["nodes"], "nodes");
                    py::dict kwargs = a.var_kwargs();
                    if (kwargs.contains("shape"))
                        qv::type_error("PassThroughInput() got multiple values for argument 'shape'");
                    InputLayer.attr("__init__")(a["self"], py::arg("shape") = py::make_tuple(a["nodes"]),
                                                py::arg("input_name") = a["input_name"], **kwargs);
                    return py::object(py::none());
                })
        .method("call", {arg("self"), arg("inputs"), varargs(), varkw()},
                [](const Args& a) { return a["inputs"]; }, "Return the inputs unchanged.")
        .classmethod("from_meta", {arg("cls"), arg("meta")},
                     [metas](const Args& a) {
                         const auto& meta = a["meta"];
                         return a["cls"](py::arg("input_name") = meta.attr("name"),
                                         py::arg("nodes") = feature_width(meta, metas));
                     },
                     "Make the input layer of a meta, as wide as the meta's feature.")
        .build_into(m);
}
