// What the random samplers share: the seed they take and the categorical draw over a head's
// probabilities.
#pragma once

#include <quorvel/support.hpp>

#include <cmath>

namespace quorvel::draws {

// A seed is a list (handed to the stateless draws as it is) or None (fresh draws every call).
inline Param seed_param() { return arg("seed", none()).exact(list_).or_none(); }

// The first step of a seeded sampler's __init__: the seed is kept where Keras does not track it.
inline void keep_seed(const Args& a) { set_untracked(a["self"], "seed", a["seed"]); }

// from_meta of a sampler built from the meta's name and the seed alone.
inline py::object from_name_and_seed(const Args& a) {
    return a["cls"](py::arg("sampling_name") = a["meta"].attr("name"), py::arg("seed") = a["seed"]);
}

// One slot per row, drawn with probability proportional to the row's entries: stateless under a
// seed, so that its draws repeat, else from the global random state. A row with no positive
// entry, or with a NaN, has nothing to draw from (TensorFlow would return the out-of-range index
// of a made-up slot): it is drawn uniformly instead. Returns shape (rows,) of `dtype`.
inline py::object draw_slots(py::handle probabilities, py::handle seed, py::handle dtype) {
    py::object tf = quorvel::tf();
    py::object logits = tf.attr("math").attr("log")(probabilities);
    py::object usable = tf.attr("logical_and")(
        tf.attr("reduce_any")(tf.attr("greater")(logits, py::float_(-INFINITY)), py::arg("axis") = -1),
        tf.attr("logical_not")(tf.attr("reduce_any")(tf.attr("math").attr("is_nan")(logits), py::arg("axis") = -1)));
    logits = tf.attr("where")(tf.attr("expand_dims")(usable, -1), logits, tf.attr("zeros_like")(logits));
    py::object random = tf.attr("random");
    py::object drawn = seed.is_none()
                           ? random.attr("categorical")(logits, 1, py::arg("dtype") = dtype)
                           : random.attr("stateless_categorical")(py::arg("logits") = logits,
                                                                 py::arg("num_samples") = 1,
                                                                 py::arg("dtype") = dtype, py::arg("seed") = seed);
    return tf.attr("squeeze")(drawn, py::arg("axis") = -1);
}

}  // namespace quorvel::draws
