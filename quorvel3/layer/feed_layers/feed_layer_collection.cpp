// InputLayerCollection: the input layers of one model keyed by feature name, the front of its network.
#include <quorvel/support.hpp>

#include "../../column_kinds.hpp"

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    py::object input_layer = qv::import("quorvel3.layer.feed_layers.feed_layer").attr("InputLayer");
    py::object get_feed_layer =
        qv::import("quorvel3.layer.feed_layers.feed_layer_factory").attr("InputLayerFactory").attr("get_feed_layer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Container of InputLayers. Mapping between feature name and appropriate InputLayer.\n"
    "\n"
    "Attributes:\n"
    "    feed_layers: List of InputLayers that are called on individual features as\n"
    "        they enter the generative model.\n"
    "    input_dict: Dictionary of input names to keras.Input tensors.";

const char* const kInitDoc =
    "Initialise InputLayerCollection.\n"
    "\n"
    "Args:\n"
    "    feed_layers: Sequence of InputLayers that are called on individual features as\n"
    "        they enter the generative model.";

// The constructor argument; the collection keeps its members under "_" + it.
const char* const kMembersArg = "feed_layers";

// The input layers by input name, in order (the map the collection's constructor fills).
py::dict members(py::handle self) { return qv::collection_members(self, kMembersArg); }

py::object feed_layers(const Args& a) { return py::list(members(a["self"]).attr("values")()); }

// Each input layer on the inputs' entry of its name, in order.
py::object call(const Args& a) {
    py::list outputs;
    for (auto item : members(a["self"])) outputs.append(item.second(a["inputs"][item.first]));
    return std::move(outputs);
}

py::object input_dict(const Args& a) {
    py::dict inputs;
    for (auto item : members(a["self"])) inputs[item.first] = item.second.attr("input_tensor");
    return std::move(inputs);
}

}  // namespace

QUORVEL_MODULE(feed_layer_collection, m) {
    qv::LayerCollectionKind kind{"InputLayerCollection",
                                 kDoc,
                                 kMembersArg,
                                 "input_name",
                                 uses().input_layer,
                                 uses().get_feed_layer,
                                 "input layer",
                                 kInitDoc,
                                 "Create InputLayerCollection from MetaCollection."};
    kind.column_metas = ck::column_metas;
    qv::layer_collection(m, kind)
        .property("feed_layers", feed_layers, "Return list of input layers.")
        .method("__call__", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, call,
                "Call each input layer on the appropriate input.")
        .property("input_dict", input_dict, "Return dictionary of input names to keras.Input tensors.")
        .build_into(m);
}
