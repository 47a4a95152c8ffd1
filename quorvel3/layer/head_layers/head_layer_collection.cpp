// OutputLayerCollection: the output heads of one model, keyed by feature name, with their losses
// and loss masks gathered for training.
#include <quorvel/support.hpp>

#include "../../column_kinds.hpp"

namespace {

using qv::arg;
using qv::Args;

// Builds a mapping class over a model's heads and adds three passes over its members: predictions,
// losses and loss masks. Each pass returns a new dict under the heads' own output names, so the
// results line up by key. Predictions take the network's output, while masks take the dict of
// column features. The factory's get_head_layer is handed to the shared collection code along with
// the base class.
struct Uses {
    py::object output_layer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");
    py::object get_head_layer =
        qv::import("quorvel3.layer.head_layers.head_layer_factory").attr("OutputLayerFactory").attr("get_head_layer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The constructor argument; the collection keeps its members under "_" + it.
const char* const kMembersArg = "head_layers";

// The heads by output name, in order (the map the collection's constructor fills).
py::dict members(py::handle self) { return qv::collection_members(self, kMembersArg); }

py::object call(const Args& a) {
    py::dict outputs;
    for (auto item : members(a["self"])) outputs[item.first] = item.second(a["inputs"]);
    return std::move(outputs);
}

py::object losses(const Args& a) {
    py::dict losses;
    for (auto item : members(a["self"])) losses[item.first] = item.second.attr("loss");
    return std::move(losses);
}

py::object get_loss_masks(const Args& a) {
    py::dict masks;
    // A head without a companion column must be skipped, as OutputLayer's get_loss_mask raises
    // when missing_value_col is None. Such a head has no key in the result, so a caller must not
    // expect every output name here. For the others, a feature row [1, 0] gives 1.0 and [0, 1]
    // gives 0.0.
    for (auto item : members(a["self"]))
        if (!item.second.attr("missing_value_col").is_none())
            masks[item.first] = item.second.attr("get_loss_mask")(a["inputs"]);
    return std::move(masks);
}

}  // namespace

QUORVEL_MODULE(head_layer_collection, m) {
    qv::LayerCollectionKind kind{"OutputLayerCollection",
                                 "A read-only mapping from output name to output layer.",
                                 kMembersArg,
                                 "output_name",
                                 uses().output_layer,
                                 uses().get_head_layer};
    kind.column_metas = ck::column_metas;
    qv::layer_collection(m, kind)
        .method("__call__", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, call,
                "Apply every head to the inputs; a dict from output name to the head's output.")
        .property("losses", losses, "A dict from output name to a new loss of that head.")
        .method("get_loss_masks", {arg("self"), arg("inputs").exact(qv::dict_)}, get_loss_masks,
                "A dict from output name to the loss mask of every head whose column has missing values.")
        .build_into(m);
}
