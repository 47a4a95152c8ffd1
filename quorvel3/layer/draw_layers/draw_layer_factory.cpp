// SamplingLayerFactory: which sampler a meta gets; it pairs with the output layer factory, so every
// head has one sampler of its name.
#include <quorvel/support.hpp>

#include <vector>

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    py::object metas = qv::import("quorvel3.meta");
    py::object boolean_meta = metas.attr("BooleanMeta");
    py::object categorical_meta = metas.attr("CategoricalMeta");
    py::object datetime_meta = metas.attr("DatetimeMeta");
    py::object affine_meta = metas.attr("AffineMeta");
    py::object missing_value_meta = metas.attr("MissingValueMeta");
    py::object constant_meta = metas.attr("ConstantMeta");
    py::object typing = qv::import("typing");
    py::object continuous_sampling =
        qv::import("quorvel3.layer.draw_layers.continuous_draw").attr("ContinuousSampling");
    py::object missing_value_sampling =
        qv::import("quorvel3.layer.draw_layers.missing_value_draw").attr("MissingValueSampling");
    py::object multi_categorical_sampling =
        qv::import("quorvel3.layer.draw_layers.multi_categorical_draw").attr("MultiCategoricalSampling");
    py::object sampling_layer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kGetDrawLayerDoc =
    "Get the sampling layer for the given meta.\n\n"
    "Args:\n"
    "    meta: Meta to get the sampling layer for.\n\n"
    "Returns:\n"
    "    List containing the sampling layer for the meta.";

py::list one(py::object sampler) {
    py::list samplers;
    samplers.append(sampler);
    return samplers;
}

py::list categorical(py::handle meta) { return one(uses().multi_categorical_sampling.attr("from_meta")(meta)); }
py::list continuous(py::handle meta) { return one(uses().continuous_sampling.attr("from_meta")(meta)); }
py::list timestamp(py::handle meta) { return continuous(meta.attr("unix_meta")); }
py::list missing_value(py::handle meta) { return one(uses().missing_value_sampling.attr("from_meta")(meta)); }
py::list no_sampler(py::handle) { return py::list(); }

// First match wins; each entry builds the samplers of one meta class.
struct Rule {
    py::object meta_class;
    py::list (*samplers)(py::handle meta);
};
std::vector<Rule> rules() {
    const auto& u = uses();
    return {{u.boolean_meta, categorical}, {u.categorical_meta, categorical},      {u.datetime_meta, timestamp},
            {u.affine_meta, continuous},   {u.missing_value_meta, missing_value}, {u.constant_meta, no_sampler}};
}

py::object get_draw_layer(const Args& a) {
    const auto& meta = a["meta"];
    for (const auto& rule : rules())
        if (py::isinstance(meta, rule.meta_class)) return rule.samplers(meta);
    qv::not_implemented(qv::cat("Unrecognized meta type ", meta));
}

}  // namespace

QUORVEL_MODULE(draw_layer_factory, m) {
    qv::ClassBuilder(m, "SamplingLayerFactory", py::make_tuple())
        .doc("Factory for creating sampling layers from metas.")
        .staticmethod("get_draw_layer", {arg("meta").annotated(uses().metas.attr("Meta"))}, get_draw_layer,
                      kGetDrawLayerDoc, uses().typing.attr("List")[uses().sampling_layer])
        .build_into(m);
}
