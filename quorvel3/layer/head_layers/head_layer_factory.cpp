// OutputLayerFactory: which output heads a meta gets.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

}  // namespace

QUORVEL_MODULE(head_layer_factory, m) {
    auto metas = qv::import("quorvel3.meta");
    auto typing = qv::import("typing");
    py::object ContinuousOutput = qv::import("quorvel3.layer.head_layers.continuous_head").attr("ContinuousOutput");
    py::object MultiCategoricalOutput =
        qv::import("quorvel3.layer.head_layers.multi_categorical_head").attr("MultiCategoricalOutput");
    py::object OutputLayer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");

    // First match wins; each entry builds the heads of one meta class.
    struct Rule {
        py::object meta_class;
        std::function<py::list(py::handle)> heads;
    };
    auto one = [](py::object head) {
        py::list heads;
        heads.append(head);
        return heads;
    };
    auto categorical = [=](py::handle meta) { return one(MultiCategoricalOutput.attr("from_meta")(meta)); };
    std::vector<Rule> rules = {
        {metas.attr("BooleanMeta"), categorical},
        {metas.attr("CategoricalMeta"), categorical},
        {metas.attr("DatetimeMeta"),
         [=](py::handle meta) { return one(ContinuousOutput.attr("from_meta")(meta.attr("unix_meta"))); }},
        {metas.attr("AffineMeta"), [=](py::handle meta) { return one(ContinuousOutput.attr("from_meta")(meta)); }},
        {metas.attr("MissingValueMeta"), categorical},
        {metas.attr("ConstantMeta"), [](py::handle) { return py::list(); }},
    };

    qv::ClassBuilder builder(m, "OutputLayerFactory", py::make_tuple());
    builder.doc("Factory for creating output layers")
        .staticmethod(
            "get_head_layer", {arg("meta").annotated(metas.attr("Meta"))},
            [rules](const Args& a) -> py::object {
                const auto& meta = a["meta"];
                for (const auto& rule : rules)
                    if (py::isinstance(meta, rule.meta_class)) return rule.heads(meta);
                qv::not_implemented(qv::cat("Unrecognized meta type ", meta));
            },
            "Returns the correct output layer based on the meta type.", typing.attr("List")[OutputLayer]);
    builder.build_into(m);
}
