// SamplingLayer: the base of every sampler, which turns one head's output into a sampled feature.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::not_overridden;

}  // namespace

QUORVEL_MODULE(draw_layer, m) {
    auto tf = qv::import("tensorflow");
    py::object Layer = tf.attr("keras").attr("layers").attr("Layer");
    qv::ClassBuilder builder(m, "SamplingLayer", py::make_tuple(Layer));
    auto cell = builder.class_cell();
    builder.doc("Abstract base class for sampling layers.")
        .method("__init__",
                {arg("self"), arg("sampling_name").annotated(qv::import("builtins").attr("str")),
                 arg("dtype", py::none()).annotated(tf.attr("DType")), qv::varkw()},
                [cell](const Args& a) {
                    const auto& self = a["self"];
                    qv::require_str(a["sampling_name"], "sampling_name");
                    // Other keywords are dropped: the layer is always named after its feature.
                    qv::super(*cell, self).attr("__init__")(
                        py::arg("name") = a["sampling_name"] + py::str("_SamplingLayer"), py::arg("dtype") = a["dtype"]);
                    self.attr("sampling_name") = a["sampling_name"];
                    return py::object(py::none());
                },
                "Initialise SamplingLayer.\n\n"
                "Args:\n"
                "    sampling_name: Name of the sampling layer.\n"
                "    dtype: compute_dtype of layer. If None then tf.float32\n"
                "    **kwargs: Additional keyword arguments.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, not_overridden,
                "Subclasses can implement special operations for each sampling layer\n"
                "before they are output from the model.\n"
                "For example a categorical sampling procedure.",
                true)
        .classmethod("from_meta", {arg("cls"), arg("meta")}, not_overridden, "Create SamplingLayer from meta object.");
    builder.build_into(m);
}
