// SamplingLayerCollection: the samplers of one model, keyed by feature name; turns the heads'
// outputs into the sampled feature dictionary.
#include <quorvel/support.hpp>

#include "../../column_kinds.hpp"

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    py::object sampling_layer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
    py::object get_draw_layer =
        qv::import("quorvel3.layer.draw_layers.draw_layer_factory").attr("SamplingLayerFactory").attr("get_draw_layer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The constructor argument; the collection keeps its members under "_" + it.
const char* const kMembersArg = "draw_layers";

// The samplers by sampling name, in order (the map the collection's constructor fills).
py::dict members(py::handle self) { return qv::collection_members(self, kMembersArg); }

// Each sampler on the head output of its name.
py::object call(const Args& a) {
    py::dict sampled;
    for (auto item : members(a["self"])) sampled[item.first] = item.second(a["inputs"][item.first]);
    return std::move(sampled);
}

}  // namespace

QUORVEL_MODULE(draw_layer_collection, m) {
    qv::LayerCollectionKind kind{"SamplingLayerCollection",
                                 "A read-only mapping from sampling name to sampling layer.",
                                 kMembersArg,
                                 "sampling_name",
                                 uses().sampling_layer,
                                 uses().get_draw_layer};
    kind.column_metas = ck::column_metas;
    qv::layer_collection(m, kind)
        .method("__call__", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, call,
                "Apply every sampler to the head output of its name; a dict from sampling name to the "
                "sampled feature.")
        .build_into(m);
}
