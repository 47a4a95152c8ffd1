// BinaryCategoricalOutput: one sigmoid unit per row, trained with a frequency-weighted binary
// cross-entropy. No factory selects it.
#include <quorvel/support.hpp>

#include "head_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

}  // namespace

QUORVEL_MODULE(binary_categorical_head, m) {
    auto tf = qv::import("tensorflow");
    py::object Loss =
        qv::import("quorvel3.loss.frequency_weighted_binary_xent").attr("FrequencyWeightedBinaryCrossEntropy");
    py::object MissingValueMeta = qv::import("quorvel3.meta").attr("MissingValueMeta");
    py::object OutputLayer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");
    py::object none_reduction = tf.attr("keras").attr("losses").attr("Reduction").attr("NONE");

    qv::ClassBuilder builder(m, "BinaryCategoricalOutput", py::make_tuple(OutputLayer));
    auto cell = builder.class_cell();
    builder.doc("Output layer for binary data: one sigmoid unit.")
        .method("__init__", {arg("self"), arg("output_name"), arg("missing_value_col"), arg("frequencies"), qv::varkw()},
                [cell](const Args& a) {
                    qv::require_str(a["output_name"], "output_name");
                    qv::require_exact(a["missing_value_col"], &PyUnicode_Type, "missing_value_col", true);
                    qv::require_list(a["frequencies"], "frequencies");
                    qv::heads::init_head(cell, a, py::int_(1), "sigmoid");
                    // Kept past Keras's tracking: the binary loss refuses anything but a plain list.
                    qv::set_untracked(a["self"], "frequencies", a["frequencies"]);
                    return none();
                },
                "Initialise the BinaryCategoricalOutput.\n\n"
                "Args:\n"
                "    output_name: name of associated feature used to name the relevant OutputLayer.\n"
                "    missing_value_col: the column holding this output's missing-value representation.\n"
                "    frequencies: the frequencies of each class in the training dataset.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qv::heads::call_head_layer,
                "Pass the inputs through the output layer.")
        .property(
            "loss",
            [Loss, none_reduction](const Args& a) {
                return Loss(py::arg("frequencies") = a["self"].attr("frequencies"),
                            py::arg("reduction") = none_reduction);
            },
            "Loss function to use for this output layer - Weighted BinaryCrossentropy.")
        .classmethod(
            "from_meta", {arg("cls"), arg("meta")},
            [MissingValueMeta](const Args& a) {
                const auto& meta = a["meta"];
                py::object frequencies = py::isinstance(meta, MissingValueMeta)
                                             ? py::object(qv::heads::missing_value_frequencies(meta))
                                             : py::object(meta.attr("frequencies"));
                return a["cls"](py::arg("output_name") = meta.attr("name"), py::arg("frequencies") = frequencies,
                                py::arg("missing_value_col") = qv::heads::missing_value_col(meta));
            },
            "Create a BinaryCategoricalOutput from a Meta object.");
    builder.build_into(m);
}
