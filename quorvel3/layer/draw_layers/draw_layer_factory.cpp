// SamplingLayerFactory: which sampler a meta gets; it pairs with the output layer factory, so every
// head has one sampler of its name.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

}  // namespace

QUORVEL_MODULE(draw_layer_factory, m) {
    auto metas = qv::import("quorvel3.meta");
    auto typing = qv::import("typing");
    py::object ContinuousSampling = qv::import("quorvel3.layer.draw_layers.continuous_draw").attr("ContinuousSampling");
    py::object MissingValueSampling =
        qv::import("quorvel3.layer.draw_layers.missing_value_draw").attr("MissingValueSampling");
    py::object MultiCategoricalSampling =
        qv::import("quorvel3.layer.draw_layers.multi_categorical_draw").attr("MultiCategoricalSampling");
    py::object SamplingLayer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");

    // First match wins; each entry builds the samplers of one meta class.
    struct Rule {
        py::object meta_class;
        std::function<py::list(py::handle)> samplers;
    };
    auto one = [](py::object sampler) {
        py::list samplers;
        samplers.append(sampler);
        return samplers;
    };
    auto categorical = [=](py::handle meta) { return one(MultiCategoricalSampling.attr("from_meta")(meta)); };
    std::vector<Rule> rules = {
        {metas.attr("BooleanMeta"), categorical},
        {metas.attr("CategoricalMeta"), categorical},
        {metas.attr("DatetimeMeta"),
         [=](py::handle meta) { return one(ContinuousSampling.attr("from_meta")(meta.attr("unix_meta"))); }},
        {metas.attr("AffineMeta"), [=](py::handle meta) { return one(ContinuousSampling.attr("from_meta")(meta)); }},
        {metas.attr("MissingValueMeta"),
         [=](py::handle meta) { return one(MissingValueSampling.attr("from_meta")(meta)); }},
        {metas.attr("ConstantMeta"), [](py::handle) { return py::list(); }},
    };

    qv::ClassBuilder builder(m, "SamplingLayerFactory", py::make_tuple());
    builder.doc("Factory for creating sampling layers from metas.")
        .staticmethod(
            "get_draw_layer", {arg("meta").annotated(metas.attr("Meta"))},
            [rules](const Args& a) -> py::object {
                const auto& meta = a["meta"];
                for (const auto& rule : rules)
                    if (py::isinstance(meta, rule.meta_class)) return rule.samplers(meta);
                qv::not_implemented(qv::cat("Unrecognized meta type ", meta));
            },
            "Get the sampling layer for the given meta.\n\n"
            "Args:\n"
            "    meta: Meta to get the sampling layer for.\n\n"
            "Returns:\n"
            "    List containing the sampling layer for the meta.",
            typing.attr("List")[SamplingLayer]);
    builder.build_into(m);
}
