// MissingValueSampling: draws for every row whether its value is present (slot 0) or which kind
// of missing value it gets (slot k).
#include <quorvel/support.hpp>

#include "draw_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

}  // namespace

QUORVEL_MODULE(missing_value_draw, m) {
    auto tf = qv::import("tensorflow");
    auto typing = qv::import("typing");
    py::object seed_type = typing.attr("Optional")[typing.attr("List")[qv::import("builtins").attr("int")]];
    py::object SamplingLayer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
    py::object Meta = qv::import("quorvel3.meta").attr("Meta");

    qv::ClassBuilder builder(m, "MissingValueSampling", py::make_tuple(SamplingLayer));
    auto cell = builder.class_cell();
    builder
        .doc("Sampling layer for categorical data.\n\n"
             "Samples from the input tensor whose elements are  probabilities before\n"
             "reshaping the output to remove the final dimension.\n"
             "Ensures shape is the same as the original input data.\n\n"
             "Attributes:\n"
             "    seed: Optional seed that can be used to deterministically control the sampling.")
        .method("__init__",
                {arg("self"), arg("sampling_name").annotated(qv::import("builtins").attr("str")),
                 arg("seed", none()).annotated(seed_type), qv::varkw()},
                [cell](const Args& a) {
                    qv::draws::keep_seed(a);
                    qv::super(*cell, a["self"]).attr("__init__")(py::arg("sampling_name") = a["sampling_name"],
                                                            **a.var_kwargs());
                    return none();
                },
                "Initialise the MissingValueSampling.\n\n"
                "Args:\n"
                "    sampling_name: Name of associated feature used to name the relevant SamplingLayer.\n"
                "    seed: Optional seed that can be used to deterministically control the sampling.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()},
                [tf](const Args& a) {
                    return qv::draws::draw_slots(a["inputs"], a["self"].attr("seed"), tf.attr("int32"));
                },
                "Sample from the input tensor.")
        .classmethod(
            "from_meta", {arg("cls"), arg("meta").annotated(Meta), arg("seed", none()).annotated(seed_type)},
            qv::draws::from_name_and_seed,
            "Create a MissingValueSampling from a Meta object.");
    builder.build_into(m);
}
