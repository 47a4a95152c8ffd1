// ContinuousSampling: a continuous head's prediction as the sampled value, one per row.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

// Passes the head's prediction through as the sample, with no randomness: call just drops the last
// dimension, and from_meta names the layer after its meta.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object sampling_layer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::object init(const Args& a) {
    a.super().attr("__init__")(**a.keywords({"sampling_name"}), **a.var_kwargs());
    return none();
}

// Naming the axis protects the batch dimension: a batch of one goes from (1, 1) to (1,), where a
// squeeze without an axis would give a scalar. A last dimension other than 1 is an error.
py::object call(const Args& a) { return uses().tf.attr("squeeze")(a["inputs"], py::arg("axis") = -1); }

// Calling cls lets a subclass build its own type. For a datetime column, the output table passes
// the datetime's unix_meta, so the layer takes that meta's name.
py::object from_meta(const Args& a) { return a["cls"](py::arg("sampling_name") = a["meta"].attr("name")); }

}  // namespace

QUORVEL_MODULE(continuous_draw, m) {
    qv::ClassBuilder(m, "ContinuousSampling", py::make_tuple(uses().sampling_layer))
        .doc("Sampling layer for continuous data.\n\n"
             "Reshapes the output to remove the final dimension.\n"
             "Ensures shape is the same as the original input data.")
        .method("__init__", {arg("self"), arg("sampling_name"), qv::varkw()}, init,
                "Initialise ContinuousSampling.\n\n"
                "Args:\n"
                "    sampling_name: Name of the sampling layer.\n"
                "    **kwargs: Additional keyword arguments passed to SamplingLayer superclass.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, call,
                "Reshape inputs to remove final dimension.")
        .classmethod("from_meta", {arg("cls"), arg("meta")}, from_meta, "Create ContinuousSampling from meta object.")
        .build_into(m);
}
