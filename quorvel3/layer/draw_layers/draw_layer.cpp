// SamplingLayer: the base of every sampler, which turns one head's output into a sampled feature.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    // Members initialise in declaration order, and the next line reads tf, so tf has to stay
    // first.
    py::object tf = qv::tensorflow();
    py::object layer = tf.attr("keras").attr("layers").attr("Layer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// Only the name and dtype reach Keras. With sampling_name "age" the Keras layer is called
// "age_SamplingLayer"; the suffix is joined on as a string, which is why the parameter is declared
// with exact(qv::str_).
py::object init(const Args& a) {
    // Other keywords are dropped: the layer is always named after its feature.
    a.super().attr("__init__")(py::arg("name") = a["sampling_name"] + py::str("_SamplingLayer"),
                               py::arg("dtype") = a["dtype"]);
    // The bare feature name, without the suffix. SamplingLayerCollection names this attribute as
    // the key of its members, so it must match the name of the head whose output the sampler
    // reads.
    a["self"].attr("sampling_name") = a["sampling_name"];
    return none();
}

}  // namespace

QUORVEL_MODULE(draw_layer, m) {
    // Both call and from_meta are bound to qv::not_overridden here, so a concrete sampler supplies
    // its own pair, as MissingValueSampling and MultiCategoricalSampling do.
    qv::ClassBuilder(m, "SamplingLayer", py::make_tuple(uses().layer))
        .doc("Abstract base class for sampling layers.")
        .method("__init__",
                {arg("self"), arg("sampling_name").annotated(qv::builtin("str")).exact(qv::str_),
                 arg("dtype", none()).annotated(uses().tf.attr("DType")), qv::varkw()},
                init,
                "Initialise SamplingLayer.\n\n"
                "Args:\n"
                "    sampling_name: Name of the sampling layer.\n"
                "    dtype: compute_dtype of layer. If None then tf.float32\n"
                "    **kwargs: Additional keyword arguments.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qv::not_overridden,
                "Subclasses can implement special operations for each sampling layer\n"
                "before they are output from the model.\n"
                "For example a categorical sampling procedure.",
                true)
        .classmethod("from_meta", {arg("cls"), arg("meta")}, qv::not_overridden,
                     "Create SamplingLayer from meta object.")
        .build_into(m);
}
