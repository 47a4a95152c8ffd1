// ContinuousOutput: one linear unit per row for a continuous feature, scored by squared error.
#include <quorvel/support.hpp>

#include "head_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

}  // namespace

QUORVEL_MODULE(continuous_head, m) {
    auto tf = qv::import("tensorflow");
    py::object losses = tf.attr("keras").attr("losses");
    py::object OutputLayer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");

    qv::ClassBuilder builder(m, "ContinuousOutput", py::make_tuple(OutputLayer));
    auto cell = builder.class_cell();
    builder.doc("Output layer for continuous data. Applies a linear activation to the output.")
        .method("__init__", {arg("self"), arg("output_name"), arg("missing_value_col"), qv::varkw()},
                [cell](const Args& a) {
                    qv::heads::init_head(cell, a, py::int_(1), "linear");
                    return none();
                },
                "Initialise ContinuousOutput.\n\n"
                "Args:\n"
                "    output_name: name of the output layer.\n"
                "    missing_value_col: name of the column holding the missing value indicator.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qv::heads::call_head_layer,
                "Call this layer.")
        .property(
            "loss",
            [losses](const Args&) {
                return losses.attr("MeanSquaredError")(py::arg("reduction") = losses.attr("Reduction").attr("NONE"));
            },
            "Mean squared error loss.")
        .classmethod(
            "from_meta", {arg("cls"), arg("meta")},
            [](const Args& a) {
                const auto& meta = a["meta"];
                return a["cls"](py::arg("output_name") = meta.attr("name"),
                                py::arg("missing_value_col") = qv::heads::missing_value_col(meta));
            },
            "Build ContinuousOutput from meta.");
    builder.build_into(m);
}
