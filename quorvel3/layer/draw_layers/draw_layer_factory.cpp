// SamplingLayerFactory: which sampler a meta gets; it reads the output layer factory's table, so
// every head has one sampler of its name.
#include <quorvel/support.hpp>

#include "../column_outputs.hpp"

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    const ck::MetaClasses& meta_classes = ck::meta_classes();  // filled while the module loads
    py::dict samplers = co::layer_classes(&co::OutputRule::sampler);
    py::object meta = qv::import("quorvel3.meta").attr("Meta");
    py::object typing = qv::import("typing");
    py::object sampling_layer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kGetDrawLayerDoc =
    "Get the sampling layer for the given meta.\n\n"
    "Args:\n"
    "    meta: Meta to get the sampling layer for.\n\n"
    "Returns:\n"
    "    List containing the sampling layer for the meta.";

py::object get_draw_layer(const Args& a) {
    return co::outputs_of(a["meta"], &co::OutputRule::sampler, uses().samplers);
}

}  // namespace

QUORVEL_MODULE(draw_layer_factory, m) {
    qv::ClassBuilder(m, "SamplingLayerFactory", py::make_tuple())
        .doc("Factory for creating sampling layers from metas.")
        .staticmethod("get_draw_layer", {arg("meta").annotated(uses().meta)}, get_draw_layer, kGetDrawLayerDoc,
                      uses().typing.attr("List")[uses().sampling_layer])
        .build_into(m);
}
