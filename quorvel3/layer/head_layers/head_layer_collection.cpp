// OutputLayerCollection: the output heads of one model, keyed by feature name, with their losses
// and loss masks gathered for training.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

}  // namespace

QUORVEL_MODULE(head_layer_collection, m) {
    py::object OutputLayer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");
    py::object factory =
        qv::import("quorvel3.layer.head_layers.head_layer_factory").attr("OutputLayerFactory").attr("get_head_layer");
    qv::LayerCollectionKind kind{"OutputLayerCollection",
                                 "A read-only mapping from output name to output layer.",
                                 "head_layers",
                                 "output_name",
                                 OutputLayer,
                                 factory};
    auto builder = qv::layer_collection(m, kind);
    builder
        .method("__call__", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()},
                [kind](const Args& a) {
                    py::dict outputs;
                    for (auto item : qv::collection_members(a["self"], kind)) outputs[item.first] = item.second(a["inputs"]);
                    return py::object(outputs);
                },
                "Apply every head to the inputs; a dict from output name to the head's output.")
        .property(
            "losses",
            [kind](const Args& a) {
                py::dict losses;
                for (auto item : qv::collection_members(a["self"], kind)) losses[item.first] = item.second.attr("loss");
                return py::object(losses);
            },
            "A dict from output name to a new loss of that head.")
        .method("get_loss_masks", {arg("self"), arg("inputs")},
                [kind](const Args& a) {
                    qv::require_dict(a["inputs"], "inputs");
                    py::dict masks;
                    for (auto item : qv::collection_members(a["self"], kind)) {
                        if (item.second.attr("missing_value_col").is_none()) continue;
                        masks[item.first] = item.second.attr("get_loss_mask")(a["inputs"]);
                    }
                    return py::object(masks);
                },
                "A dict from output name to the loss mask of every head whose column has missing values.");
    builder.build_into(m);
}
