// InputLayerFactory: the input layers one meta contributes to the generative network.
#include <quorvel/support.hpp>

#include "../../column_kinds.hpp"

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    py::object input_layer = qv::import("quorvel3.layer.feed_layers.feed_layer").attr("InputLayer");
    py::object pass_through_input = qv::import("quorvel3.layer.feed_layers.pass_through_feed").attr("PassThroughInput");
    const ck::MetaClasses& meta_classes = ck::meta_classes();  // filled while the module loads
    py::object meta = qv::import("quorvel3.meta").attr("Meta");
    py::object typing = qv::import("typing");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// One pass-through input per meta through which the column reaches the inputs, in their order.
py::object get_feed_layer(const Args& a) {
    py::list layers;
    for (auto meta : ck::fed_metas(a["meta"])) layers.append(uses().pass_through_input.attr("from_meta")(meta));
    return std::move(layers);
}

}  // namespace

QUORVEL_MODULE(feed_layer_factory, m) {
    qv::ClassBuilder(m, "InputLayerFactory", py::make_tuple())
        .doc("Factory for creating input layers.")
        .staticmethod("get_feed_layer", {arg("meta").annotated(uses().meta)}, get_feed_layer,
                      "Return the input layers of a meta.", uses().typing.attr("List")[uses().input_layer])
        .build_into(m);
}
