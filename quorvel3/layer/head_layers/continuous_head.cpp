// ContinuousOutput: one linear unit per row for a continuous feature, scored by squared error.
#include <quorvel/support.hpp>

#include "head_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qh = qv::heads;

// Defines a head class whose constructor builds one dense unit, whose call runs it on the inputs,
// and whose loss leaves reduction to the caller. from_meta takes only a name and a companion
// column from the meta and calls the class, so construction goes through init and then
// OutputLayer's constructor, which declares the types both values must have.
struct Uses {
    py::object losses = qv::tensorflow().attr("keras").attr("losses");
    py::object output_layer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::object init(const Args& a) {
    qh::init_head(a, py::int_(1), "linear");
    return none();
}

// A new loss on every read.
py::object loss(const Args&) {
    const auto& losses = uses().losses;
    // Reduction NONE keeps one loss per row, so a row can still be masked or weighted before
    // averaging. A one-unit prediction of 1.0 against a target of 3.0 gives 4.0 for that row.
    return losses.attr("MeanSquaredError")(py::arg("reduction") = losses.attr("Reduction").attr("NONE"));
}

py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    return a["cls"](py::arg("output_name") = meta.attr("name"),
                    py::arg("missing_value_col") = ck::companion_name(meta));
}

}  // namespace

QUORVEL_MODULE(continuous_head, m) {
    qv::ClassBuilder(m, "ContinuousOutput", py::make_tuple(uses().output_layer))
        .doc("Output layer for continuous data. Applies a linear activation to the output.")
        .method("__init__", {arg("self"), arg("output_name"), arg("missing_value_col"), qv::varkw()}, init,
                "Initialise ContinuousOutput.\n\n"
                "Args:\n"
                "    output_name: name of the output layer.\n"
                "    missing_value_col: name of the column holding the missing value indicator.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qh::call_head_layer,
                "Call this layer.")
        .property("loss", loss, "Mean squared error loss.")
        .classmethod("from_meta", {arg("cls"), arg("meta")}, from_meta, "Build ContinuousOutput from meta.")
        .build_into(m);
}
