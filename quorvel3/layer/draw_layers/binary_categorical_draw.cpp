// BinaryCategoricalSampling: turns each row's probability into 0 or 1 against a uniform draw.
// No factory selects it.
#include <quorvel/support.hpp>

#include "draw_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qd = qv::draws;

// Draws one uniform number per input entry and gives 0 where the probability is greater than the
// draw, 1 otherwise, so an input is the probability of a 0. The seed kept by the constructor
// decides in call whether the draws are repeatable. The result loses its last dimension, leaving
// one value per row.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object default_tf_dtype = qv::import("quorvel3.layer.engines.latent_engine").attr("DEFAULT_TF_DTYPE");
    py::object meta = qv::import("quorvel3.meta").attr("Meta");
    py::object sampling_layer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Sampling layer for binary data.\n\n"
    "Compares each probability with a uniform random number, giving 0 where the probability\n"
    "is larger and 1 otherwise, and removes the final dimension.\n\n"
    "Attributes:\n"
    "    sampling_name: name of associated feature used to name the relevant SamplingLayer\n"
    "    seed: Seed that can be used to deterministically control the sampling";

const char* const kInitDoc =
    "Initialise BinaryCategoricalSampling.\n\n"
    "Args:\n"
    "    sampling_name: Name of the sampling layer.\n"
    "    seed: Optional seed that can be used to deterministically control the sampling.\n"
    "    **kwargs: Additional keyword arguments passed to SamplingLayer superclass.";

// The seed stays with this class, where call reads it from self; the superclass receives just
// sampling_name and the extra keyword arguments.
py::object init(const Args& a) {
    qd::keep_seed(a);
    a.super().attr("__init__")(**a.keywords({"sampling_name"}), **a.var_kwargs());
    return none();
}

// A uniform number per entry, stateless under a seed.
py::object uniform(py::handle shape, py::handle seed) {
    // Without a seed, successive calls give new numbers. With one, the same seed and shape give
    // the same numbers at each call; TensorFlow's stateless generator needs a seed of two
    // integers. Both draw from [0, 1) as float32, the type the inputs must share for the
    // comparison in call.
    const auto& tf = uses().tf;
    py::object random = tf.attr("random");
    if (seed.is_none()) return random.attr("uniform")(shape, py::arg("dtype") = tf.attr("float32"));
    return random.attr("stateless_uniform")(shape, py::arg("seed") = seed, py::arg("dtype") = tf.attr("float32"));
}

py::object call(const Args& a) {
    const auto& inputs = a["inputs"];
    const auto& tf = uses().tf;
    const auto& dtype = uses().default_tf_dtype;
    // The shape is read at run time, so a batch size unknown when the graph is traced still works.
    py::object draws = uniform(tf.attr("shape")(inputs), a["self"].attr("seed"));
    py::object zero = tf.attr("constant")(0, py::arg("dtype") = dtype);
    py::object one = tf.attr("constant")(1, py::arg("dtype") = dtype);
    // A probability of 0.7 gives 0 against a draw of 0.4 and 1 against 0.8. As draws stay below 1,
    // a probability of 1 always gives 0, and a probability of 0 always gives 1.
    py::object drawn = tf.attr("where")(tf.attr("greater")(inputs, draws), zero, one);
    // The last dimension must have size 1, or TensorFlow raises an error.
    return tf.attr("squeeze")(drawn, py::arg("axis") = -1);
}

}  // namespace

QUORVEL_MODULE(binary_categorical_draw, m) {
    qv::ClassBuilder(m, "BinaryCategoricalSampling", py::make_tuple(uses().sampling_layer))
        .doc(kDoc)
        .method("__init__", {arg("self"), arg("sampling_name").exact(qv::str_), qd::seed_param(), qv::varkw()}, init,
                kInitDoc)
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, call,
                "Sample from uniform distribution to produce binary output.")
        .classmethod("from_meta", {arg("cls"), arg("meta").annotated(uses().meta), qd::seed_param()},
                     qd::from_name_and_seed, "Create BinaryCategoricalSampling from meta object.")
        .build_into(m);
}
