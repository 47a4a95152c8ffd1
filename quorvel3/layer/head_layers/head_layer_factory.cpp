// OutputLayerFactory: which output heads a meta gets.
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
    py::object continuous_output = qv::import("quorvel3.layer.head_layers.continuous_head").attr("ContinuousOutput");
    py::object multi_categorical_output =
        qv::import("quorvel3.layer.head_layers.multi_categorical_head").attr("MultiCategoricalOutput");
    py::object output_layer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::list one(py::object head) {
    py::list heads;
    heads.append(head);
    return heads;
}

py::list categorical(py::handle meta) { return one(uses().multi_categorical_output.attr("from_meta")(meta)); }
py::list continuous(py::handle meta) { return one(uses().continuous_output.attr("from_meta")(meta)); }
py::list timestamp(py::handle meta) { return continuous(meta.attr("unix_meta")); }
py::list no_head(py::handle) { return py::list(); }

// First match wins; each entry builds the heads of one meta class.
struct Rule {
    py::object meta_class;
    py::list (*heads)(py::handle meta);
};
std::vector<Rule> rules() {
    const auto& u = uses();
    return {{u.boolean_meta, categorical}, {u.categorical_meta, categorical}, {u.datetime_meta, timestamp},
            {u.affine_meta, continuous},   {u.missing_value_meta, categorical}, {u.constant_meta, no_head}};
}

py::object get_head_layer(const Args& a) {
    const auto& meta = a["meta"];
    for (const auto& rule : rules())
        if (py::isinstance(meta, rule.meta_class)) return rule.heads(meta);
    qv::not_implemented(qv::cat("Unrecognized meta type ", meta));
}

}  // namespace

QUORVEL_MODULE(head_layer_factory, m) {
    qv::ClassBuilder(m, "OutputLayerFactory", py::make_tuple())
        .doc("Factory for creating output layers")
        .staticmethod("get_head_layer", {arg("meta").annotated(uses().metas.attr("Meta"))}, get_head_layer,
                      "Returns the correct output layer based on the meta type.",
                      uses().typing.attr("List")[uses().output_layer])
        .build_into(m);
}
