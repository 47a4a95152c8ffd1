// What the common layers share: sub-layers kept, in order, in the layer's `layers` attribute and
// applied and built one after another, and the seeded kernel initialiser of their dense layers.
#pragma once

#include <quorvel/support.hpp>

namespace quorvel::stacks {

// call(inputs, *args, **kwargs): each sub-layer in turn on the running tensor alone.
inline py::object call(const Args& a) { return apply_in_order(a["self"].attr("layers"), a["inputs"]); }

// build(input_shape): each sub-layer on the shape the one before it yields.
inline py::object build(const Args& a) {
    build_in_order(a["self"].attr("layers"), a["input_shape"]);
    return none();
}

// A new Glorot-normal initialiser seeded by a fresh draw: each dense layer gets its own.
inline py::object seeded_glorot_normal() {
    py::object seed = late_bound("quorvel3.utils", "get_random_seed")();
    return tf().attr("keras").attr("initializers").attr("glorot_normal")(py::arg("seed") = seed);
}

}  // namespace quorvel::stacks
