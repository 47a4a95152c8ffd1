// SamplingLayerCollection: the samplers of one model, keyed by feature name; turns the heads'
// outputs into the sampled feature dictionary.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

}  // namespace

QUORVEL_MODULE(draw_layer_collection, m) {
    py::object SamplingLayer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
    py::object factory = qv::import("quorvel3.layer.draw_layers.draw_layer_factory")
                             .attr("SamplingLayerFactory")
                             .attr("get_draw_layer");
    qv::LayerCollectionKind kind{"SamplingLayerCollection",
                                 "A read-only mapping from sampling name to sampling layer.",
                                 "draw_layers",
                                 "sampling_name",
                                 SamplingLayer,
                                 factory};
    auto builder = qv::layer_collection(m, kind);
    builder.method("__call__", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()},
                   [kind](const Args& a) {
                       const auto& inputs = a["inputs"];
                       py::dict sampled;
                       for (auto item : qv::collection_members(a["self"], kind))
                           sampled[item.first] = item.second(inputs[item.first]);
                       return py::object(sampled);
                   },
                   "Apply every sampler to the head output of its name; a dict from sampling name to the "
                   "sampled feature.");
    builder.build_into(m);
}
