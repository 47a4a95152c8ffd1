// ContinuousSampling: a continuous head's prediction as the sampled value, one per row.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

}  // namespace

QUORVEL_MODULE(continuous_draw, m) {
    auto tf = qv::import("tensorflow");
    py::object SamplingLayer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
    qv::ClassBuilder builder(m, "ContinuousSampling", py::make_tuple(SamplingLayer));
    auto cell = builder.class_cell();
    builder
        .doc("Sampling layer for continuous data.\n\n"
             "Reshapes the output to remove the final dimension.\n"
             "Ensures shape is the same as the original input data.")
        .method("__init__", {arg("self"), arg("sampling_name"), qv::varkw()},
                [cell](const Args& a) {
                    qv::super(*cell, a["self"]).attr("__init__")(py::arg("sampling_name") = a["sampling_name"],
                                                                 **a.var_kwargs());
                    return py::object(py::none());
                },
                "Initialise ContinuousSampling.\n\n"
                "Args:\n"
                "    sampling_name: Name of the sampling layer.\n"
                "    **kwargs: Additional keyword arguments passed to SamplingLayer superclass.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()},
                [tf](const Args& a) { return tf.attr("squeeze")(a["inputs"], py::arg("axis") = -1); },
                "Reshape inputs to remove final dimension.")
        .classmethod(
            "from_meta", {arg("cls"), arg("meta")},
            [](const Args& a) { return a["cls"](py::arg("sampling_name") = a["meta"].attr("name")); },
            "Create ContinuousSampling from meta object.");
    builder.build_into(m);
}
