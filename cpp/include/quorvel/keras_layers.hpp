// Keras layers that own sub-layers: building them once on threaded shapes and applying them in
// order.
#pragma once

#include "py.hpp"

#include "context.hpp"
#include "function.hpp"
#include "tensorflow.hpp"

namespace quorvel {
namespace py = pybind11;

// The tensorflow module, for the private headers whose helpers need it outside a module's Uses.
inline py::object tf() { return tensorflow(); }

// Builds a sub-layer on `shape` and returns the shape it outputs. Keras builds a layer again on
// its first call and from compute_output_shape; a sub-layer that is already built is skipped, or
// Dense and BatchNormalization would add orphan variables. It builds under its own name scope,
// as Keras builds a sub-layer on its first call, so that weight names stay distinct
// ("block/block_Dense_0/kernel:0").
inline py::object build_once(py::handle layer, py::object shape) {
    if (!py::bool_(layer.attr("built"))) {
        with(tf().attr("name_scope")(layer.attr("name")),
             [&](py::object) { layer.attr("build")(py::arg("input_shape") = shape); });
    }
    return layer.attr("compute_output_shape")(py::arg("input_shape") = shape);
}

// Builds each sub-layer on the shape the one before it yields and returns the last shape.
inline py::object build_in_order(py::handle layers, py::object shape) {
    for (auto layer : layers) shape = build_once(layer, shape);
    return shape;
}

// Applies each layer to the running tensor alone; training mode comes from Keras's call context.
inline py::object apply_in_order(py::handle layers, py::object x) {
    for (auto layer : layers) x = layer(x);
    return x;
}

}  // namespace quorvel
