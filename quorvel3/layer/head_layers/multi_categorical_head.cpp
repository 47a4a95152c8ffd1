// MultiCategoricalOutput: a softmax head over the slots of a one-hot feature (categorical,
// boolean or missing-value), trained with a frequency-weighted categorical cross-entropy.
#include <quorvel/support.hpp>

#include "head_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

using qv::truthy;

// The slot frequencies of a categorical or boolean feature: 1 for slot 0, then the categories'.
// A boolean feature's slots are fixed (1 False, 2 True) while its meta lists the categories in the
// order the table showed them, so each frequency goes to its category's truth value.
py::list category_frequencies(py::handle meta, bool boolean) {
    py::list frequencies;
    frequencies.append(py::int_(1));
    py::list own = meta.attr("frequencies");
    if (boolean) {
        py::list categories = meta.attr("categories");
        if (truthy(categories[0]) && !truthy(categories[1])) {
            frequencies.append(own[1]);
            frequencies.append(own[0]);
            return frequencies;
        }
    }
    for (auto f : own) frequencies.append(f);
    return frequencies;
}

}  // namespace

QUORVEL_MODULE(multi_categorical_head, m) {
    auto tf = qv::import("tensorflow");
    auto meta_package = qv::import("quorvel3.meta");
    py::object BooleanMeta = meta_package.attr("BooleanMeta");
    py::object MissingValueMeta = meta_package.attr("MissingValueMeta");
    py::object Loss = qv::import("quorvel3.loss.frequency_weighted_categorical_xent")
                          .attr("FrequencyWeightedCategoricalCrossEntropy");
    py::object OutputLayer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");
    py::object none_reduction = tf.attr("keras").attr("losses").attr("Reduction").attr("NONE");

    qv::ClassBuilder builder(m, "MultiCategoricalOutput", py::make_tuple(OutputLayer));
    auto cell = builder.class_cell();
    builder.doc("Output layer for one-hot features: a softmax over the feature's slots.")
        .method("__init__",
                {arg("self"), arg("nodes"), arg("output_name"), arg("frequencies"), arg("missing_value_col"),
                 qv::varkw()},
                [cell](const Args& a) {
                    qv::require_int(a["nodes"], "nodes");
                    qv::require_str(a["output_name"], "output_name");
                    qv::require_list(a["frequencies"], "frequencies");
                    qv::require_exact(a["missing_value_col"], &PyUnicode_Type, "missing_value_col", true);
                    qv::heads::init_head(cell, a, a["nodes"], "softmax");
                    // Kept past Keras's tracking so that the loss receives the plain list.
                    qv::set_untracked(a["self"], "frequencies", a["frequencies"]);
                    return none();
                })
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qv::heads::call_head_layer,
                "Pass the inputs through the softmax layer.")
        .property(
            "loss",
            [Loss, none_reduction](const Args& a) {
                return Loss(py::arg("frequencies") = a["self"].attr("frequencies"),
                            py::arg("reduction") = none_reduction);
            },
            "Frequency-weighted categorical cross-entropy, one value per row.")
        .classmethod(
            "from_meta", {arg("cls"), arg("meta")},
            [BooleanMeta, MissingValueMeta](const Args& a) {
                const auto& meta = a["meta"];
                bool boolean = py::isinstance(meta, BooleanMeta);
                py::object nodes = boolean ? py::object(py::int_(3))
                                           : py::object(meta.attr("num_categories")) + py::int_(1);
                py::list frequencies = py::isinstance(meta, MissingValueMeta)
                                           ? qv::heads::missing_value_frequencies(meta)
                                           : category_frequencies(meta, boolean);
                return a["cls"](py::arg("nodes") = nodes, py::arg("output_name") = meta.attr("name"),
                                py::arg("frequencies") = frequencies,
                                py::arg("missing_value_col") = qv::heads::missing_value_col(meta));
            },
            "Create a MultiCategoricalOutput from a Meta object.");
    builder.build_into(m);
}
