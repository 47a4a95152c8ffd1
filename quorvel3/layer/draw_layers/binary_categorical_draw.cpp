// BinaryCategoricalSampling: turns each row's probability into 0 or 1 against a uniform draw.
// No factory selects it.
#include <quorvel/support.hpp>

#include "draw_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

}  // namespace

QUORVEL_MODULE(binary_categorical_draw, m) {
    auto tf = qv::import("tensorflow");
    py::object dtype = qv::import("quorvel3.layer.engines.latent_engine").attr("DEFAULT_TF_DTYPE");
    py::object Meta = qv::import("quorvel3.meta").attr("Meta");
    py::object SamplingLayer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");

    qv::ClassBuilder builder(m, "BinaryCategoricalSampling", py::make_tuple(SamplingLayer));
    auto cell = builder.class_cell();
    builder
        .doc("Sampling layer for binary data.\n\n"
             "Compares each probability with a uniform random number, giving 0 where the probability\n"
             "is larger and 1 otherwise, and removes the final dimension.\n\n"
             "Attributes:\n"
             "    sampling_name: name of associated feature used to name the relevant SamplingLayer\n"
             "    seed: Seed that can be used to deterministically control the sampling")
        .method("__init__", {arg("self"), arg("sampling_name"), arg("seed", none()), qv::varkw()},
                [cell](const Args& a) {
                    qv::draws::keep_seed(a);
                    qv::super(*cell, a["self"]).attr("__init__")(py::arg("sampling_name") = a["sampling_name"],
                                                            **a.var_kwargs());
                    return none();
                },
                "Initialise BinaryCategoricalSampling.\n\n"
                "Args:\n"
                "    sampling_name: Name of the sampling layer.\n"
                "    seed: Optional seed that can be used to deterministically control the sampling.\n"
                "    **kwargs: Additional keyword arguments passed to SamplingLayer superclass.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()},
                [tf, dtype](const Args& a) {
                    const auto& inputs = a["inputs"];
                    py::object seed = a["self"].attr("seed");
                    py::object random = tf.attr("random");
                    py::object shape = tf.attr("shape")(inputs);
                    py::object uniform = seed.is_none()
                                             ? random.attr("uniform")(shape, py::arg("dtype") = tf.attr("float32"))
                                             : random.attr("stateless_uniform")(shape, py::arg("seed") = seed,
                                                                                py::arg("dtype") = tf.attr("float32"));
                    py::object zero = tf.attr("constant")(0, py::arg("dtype") = dtype);
                    py::object one = tf.attr("constant")(1, py::arg("dtype") = dtype);
                    py::object drawn = tf.attr("where")(tf.attr("greater")(inputs, uniform), zero, one);
                    return tf.attr("squeeze")(drawn, py::arg("axis") = -1);
                },
                "Sample from uniform distribution to produce binary output.")
        .classmethod(
            "from_meta", {arg("cls"), arg("meta").annotated(Meta), arg("seed", none())},
            qv::draws::from_name_and_seed,
            "Create BinaryCategoricalSampling from meta object.");
    builder.build_into(m);
}
