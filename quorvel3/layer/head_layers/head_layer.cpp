// OutputLayer: the base of every output head, with the loss mask of a column's value head.
#include <quorvel/support.hpp>

#include "head_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
using qv::not_overridden;

}  // namespace

QUORVEL_MODULE(head_layer, m) {
    auto tf = qv::import("tensorflow");
    py::object Layer = tf.attr("keras").attr("layers").attr("Layer");
    qv::ClassBuilder builder(m, "OutputLayer", py::make_tuple(Layer));
    auto cell = builder.class_cell();
    builder
        .doc("Base class for the output heads: a head predicts one feature from the network's output and "
             "supplies that feature's loss and, for a column with missing values, its loss mask.")
        .method("__init__", {arg("self"), arg("output_name"), arg("missing_value_col"), qv::varkw()},
                [cell](const Args& a) {
                    const auto& self = a["self"];
                    qv::require_str(a["output_name"], "output_name");
                    qv::require_exact(a["missing_value_col"], &PyUnicode_Type, "missing_value_col", true);
                    self.attr("output_name") = a["output_name"];
                    self.attr("missing_value_col") = a["missing_value_col"];
                    // Other keywords are dropped: the layer is always named after its feature.
                    qv::super(*cell, self).attr("__init__")(py::arg("name") =
                                                                a["output_name"] + py::str("_OutputLayer"));
                    return none();
                })
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, not_overridden,
                "Turn the network's output into the prediction of this head's feature.", true)
        .method(
            "get_loss_mask", {arg("self"), arg("inputs")},
            [tf](const Args& a) {
                const auto& self = a["self"];
                const auto& inputs = a["inputs"];
                qv::require_dict(inputs, "inputs");
                py::object column = self.attr("missing_value_col");
                if (column.is_none())
                    qv::value_error(qv::cat("Missing value column not set. Cannot get loss mask of output layer ",
                                            self.attr("output_name"), "."));
                // Rows whose value is missing (slot 0 unset) hold filler values: they add nothing to
                // this head's loss, while the missing-value head learns from them.
                py::object feature = tf.attr("convert_to_tensor")(inputs[column]);
                py::object present = tf.attr("gather")(feature, 0, py::arg("axis") = -1);
                py::object float32 = tf.attr("float32");
                return tf.attr("cast")(tf.attr("not_equal")(tf.attr("cast")(present, float32), 0.0), float32);
            },
            "Per-row loss weights from the column's missing-value feature: 1.0 where the value is present, "
            "0.0 where it is missing.")
        .classmethod("from_meta", {arg("cls"), arg("meta")}, not_overridden, "Build the head of a meta.", true)
        .property("loss", not_overridden, "Loss functions must use reduction=tf.keras.losses.Reduction.NONE",
                  true)
        .method("get_config", {arg("self")}, [cell](const Args& a) {
            const auto& self = a["self"];
            py::dict config = qv::super(*cell, self).attr("get_config")();
            config["output_name"] = self.attr("output_name");
            config["missing_value_col"] = self.attr("missing_value_col");
            return py::object(config);
        });
    builder.build_into(m);
}
