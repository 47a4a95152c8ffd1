// MissingValueSampling: draws for every row whether its value is present (slot 0) or which kind
// of missing value it gets (slot k).
#include <quorvel/support.hpp>

#include "draw_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qd = qv::draws;

struct Uses {
    py::object tf = qv::tensorflow();
    py::object typing = qv::import("typing");
    // The module body takes the base class from here, so draw_layer is imported before the class
    // below can be built.
    py::object sampling_layer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
    py::object meta = qv::import("quorvel3.meta").attr("Meta");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Sampling layer for categorical data.\n\n"
    "Samples from the input tensor whose elements are  probabilities before\n"
    "reshaping the output to remove the final dimension.\n"
    "Ensures shape is the same as the original input data.\n\n"
    "Attributes:\n"
    "    seed: Optional seed that can be used to deterministically control the sampling.";

const char* const kInitDoc =
    "Initialise the MissingValueSampling.\n\n"
    "Args:\n"
    "    sampling_name: Name of associated feature used to name the relevant SamplingLayer.\n"
    "    seed: Optional seed that can be used to deterministically control the sampling.";

// The sampling name and any extra keywords go on to SamplingLayer by name. Of the extras only
// dtype has an effect there, and it sets the Keras layer's dtype, not the type of the drawn slots,
// which call fixes at int32.
py::object init(const Args& a) {
    qd::keep_seed(a);
    a.super().attr("__init__")(**a.keywords({"sampling_name"}), **a.var_kwargs());
    return none();
}

// The slot index is returned as drawn, with no shift, because slot 0 is itself an answer here: the
// value is present. A row [0.9, 0.1, 0.0] gives 0 about nine times in ten and 1 otherwise; slot 2
// cannot come up, since its log is minus infinity. The result has one entry per row. With a seed,
// the same inputs give the same slots on each call.
py::object call(const Args& a) { return qd::draw_slots(a["inputs"], a["self"].attr("seed"), uses().tf.attr("int32")); }

}  // namespace

QUORVEL_MODULE(missing_value_draw, m) {
    const auto& typing = uses().typing;
    // Used for the signatures of both __init__ and from_meta, so that the two agree. The stateless
    // draw takes a seed of exactly two integers, such as [7, 42].
    py::object seed_type = typing.attr("Optional")[typing.attr("List")[qv::builtin("int")]];

    // from_meta passes only a name and a seed to cls, so a subclass that adds a required
    // constructor argument needs a from_meta of its own.
    qv::ClassBuilder(m, "MissingValueSampling", py::make_tuple(uses().sampling_layer))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("sampling_name").annotated(qv::builtin("str")).exact(qv::str_),
                 qd::seed_param().annotated(seed_type), qv::varkw()},
                init, kInitDoc)
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, call, "Sample from the input tensor.")
        .classmethod("from_meta",
                     {arg("cls"), arg("meta").annotated(uses().meta), qd::seed_param().annotated(seed_type)},
                     qd::from_name_and_seed, "Create a MissingValueSampling from a Meta object.")
        .build_into(m);
}
