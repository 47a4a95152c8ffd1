// InputLayerCollection: the input layers of one model keyed by feature name, the front of its network.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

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

}  // namespace

QUORVEL_MODULE(feed_layer_collection, m) {
    py::object InputLayer = qv::import("quorvel3.layer.feed_layers.feed_layer").attr("InputLayer");
    py::object factory =
        qv::import("quorvel3.layer.feed_layers.feed_layer_factory").attr("InputLayerFactory").attr("get_feed_layer");
    qv::LayerCollectionKind kind{"InputLayerCollection",
                                 kDoc,
                                 "feed_layers",
                                 "input_name",
                                 InputLayer,
                                 factory,
                                 "input layer",
                                 kInitDoc,
                                 "Create InputLayerCollection from MetaCollection."};
    auto builder = qv::layer_collection(m, kind);
    builder
        .property(
            "feed_layers",
            [kind](const Args& a) { return py::object(py::list(qv::collection_members(a["self"], kind).attr("values")())); },
            "Return list of input layers.")
        .method("__call__", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()},
                [kind](const Args& a) {
                    py::list outputs;
                    for (auto item : qv::collection_members(a["self"], kind))
                        outputs.append(item.second(a["inputs"][item.first]));
                    return py::object(outputs);
                },
                "Call each input layer on the appropriate input.")
        .property(
            "input_dict",
            [kind](const Args& a) {
                py::dict inputs;
                for (auto item : qv::collection_members(a["self"], kind))
                    inputs[item.first] = item.second.attr("input_tensor");
                return py::object(inputs);
            },
            "Return dictionary of input names to keras.Input tensors.");
    builder.build_into(m);
}
