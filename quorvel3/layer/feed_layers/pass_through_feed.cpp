// PassThroughInput: an input layer that hands its feature on unchanged.
#include <quorvel/support.hpp>

#include "../../column_kinds.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object input_layer = qv::import("quorvel3.layer.feed_layers.feed_layer").attr("InputLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The width of a meta's feature: a one-hot row, or one value for a meta of any other kind.
long feature_width(py::handle meta) { return ck::one_hot_width(meta).value_or(1); }

// The feature is described by a single width, from which the base's shape is derived: nodes 5
// becomes the one-element tuple (5,). Other keywords travel on to InputLayer, which drops them.
py::object init(const Args& a) {
    py::dict kwargs = a.var_kwargs();
    // Checked before the call below, where a shape among the keywords would clash with the derived
    // one.
    if (kwargs.contains("shape")) qv::type_error("PassThroughInput() got multiple values for argument 'shape'");
    a.super().attr("__init__")(py::arg("shape") = py::make_tuple(a["nodes"]), py::arg("input_name") = a["input_name"],
                               **kwargs);
    return none();
}

// The same object comes back, with no copy or cast, so the feature keeps the dtype and shape it
// arrived with.
py::object call(const Args& a) { return a["inputs"]; }

py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    // A meta with a one-hot width of 4 gives nodes 4 and an input of shape (None, 4); a meta
    // without one gives (None, 1). The meta's name becomes the input name, under which
    // InputLayerCollection looks up the feature.
    return a["cls"](py::arg("input_name") = meta.attr("name"), py::arg("nodes") = feature_width(meta));
}

}  // namespace

QUORVEL_MODULE(pass_through_feed, m) {
    qv::ClassBuilder(m, "PassThroughInput", py::make_tuple(uses().input_layer))
        .doc("An input layer that passes its feature through unchanged.")
        .method("__init__",
                {arg("self"), arg("input_name").exact(qv::str_), arg("nodes").exact(qv::int_), qv::varkw()}, init)
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, call, "Return the inputs unchanged.")
        .classmethod("from_meta", {arg("cls"), arg("meta")}, from_meta,
                     "Make the input layer of a meta, as wide as the meta's feature.")
        .build_into(m);
}
