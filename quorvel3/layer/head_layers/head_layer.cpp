// OutputLayer: the base of every output head, with the loss mask of a column's value head.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object tf = qv::tensorflow();
    py::object layer = tf.attr("keras").attr("layers").attr("Layer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::object init(const Args& a) {
    const auto& self = a["self"];
    self.attr("output_name") = a["output_name"];
    self.attr("missing_value_col") = a["missing_value_col"];
    // Other keywords are dropped: the layer is always named after its feature.
    a.super().attr("__init__")(py::arg("name") = a["output_name"] + py::str("_OutputLayer"));
    return none();
}

// Rows whose value is missing (slot 0 unset) hold filler values: they add nothing to this head's
// loss, while the missing-value head learns from them.
py::object get_loss_mask(const Args& a) {
    const auto& self = a["self"];
    const auto& tf = uses().tf;
    py::object column = self.attr("missing_value_col");
    if (column.is_none())
        qv::value_error(qv::cat("Missing value column not set. Cannot get loss mask of output layer ",
                                self.attr("output_name"), "."));
    py::object feature = tf.attr("convert_to_tensor")(a["inputs"][column]);
    py::object present = tf.attr("gather")(feature, 0, py::arg("axis") = -1);
    py::object float32 = tf.attr("float32");
    return tf.attr("cast")(tf.attr("not_equal")(tf.attr("cast")(present, float32), 0.0), float32);
}

py::object get_config(const Args& a) { return qv::config_with_attributes(a, {"output_name", "missing_value_col"}); }

}  // namespace

QUORVEL_MODULE(head_layer, m) {
    qv::ClassBuilder(m, "OutputLayer", py::make_tuple(uses().layer))
        .doc("Base class for the output heads: a head predicts one feature from the network's output and "
             "supplies that feature's loss and, for a column with missing values, its loss mask.")
        .method("__init__",
                {arg("self"), arg("output_name").exact(qv::str_),
                 arg("missing_value_col").exact(qv::str_).or_none(), qv::varkw()},
                init)
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qv::not_overridden,
                "Turn the network's output into the prediction of this head's feature.", true)
        .method("get_loss_mask", {arg("self"), arg("inputs").exact(qv::dict_)}, get_loss_mask,
                "Per-row loss weights from the column's missing-value feature: 1.0 where the value is present, "
                "0.0 where it is missing.")
        .classmethod("from_meta", {arg("cls"), arg("meta")}, qv::not_overridden, "Build the head of a meta.", true)
        .property("loss", qv::not_overridden, "Loss functions must use reduction=tf.keras.losses.Reduction.NONE",
                  true)
        .method("get_config", {arg("self")}, get_config)
        .build_into(m);
}
