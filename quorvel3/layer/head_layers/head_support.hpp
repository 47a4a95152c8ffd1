// What the output heads share: the base's constructor steps, one dense sub-layer named like the
// head itself, the loss of a frequency-weighted head and the frequencies a missing-value
// feature's slots carry.
#pragma once

#include <quorvel/support.hpp>

#include "../../column_kinds.hpp"

namespace quorvel::heads {

// Runs the next __init__ in the MRO (OutputLayer's) with the head's names and extra keywords,
// then gives the head its one dense sub-layer.
inline void init_head(const Args& a, py::object units, const char* activation) {
    const auto& self = a["self"];
    a.super().attr("__init__")(**a.keywords({"output_name", "missing_value_col"}), **a.var_kwargs());
    py::object dense = tf().attr("keras").attr("layers").attr("Dense");
    self.attr("head_layer") = dense(units, py::arg("activation") = activation,
                                    py::arg("name") = py::object(self.attr("output_name")) + py::str("_OutputLayer"));
}

// call(inputs, *args, **kwargs): the dense sub-layer on the inputs alone.
inline py::object call_head_layer(const Args& a) { return a["self"].attr("head_layer")(a["inputs"]); }

// The loss of a frequency-weighted head: a new `loss_class` of the head's frequencies, one value
// per row, on every read.
inline py::object frequency_weighted_loss(py::handle loss_class, const Args& a) {
    py::object none_reduction = tf().attr("keras").attr("losses").attr("Reduction").attr("NONE");
    return loss_class(py::arg("frequencies") = a["self"].attr("frequencies"), py::arg("reduction") = none_reduction);
}

// Shares of all rows for a missing-value feature: present rows first, then each kind's.
inline py::list missing_value_frequencies(py::handle meta) {
    py::object p = meta.attr("proportion_missing");
    py::list frequencies;
    frequencies.append(py::float_(1.0) - p);
    for (auto f : meta.attr("frequencies")) frequencies.append(f * p);
    return frequencies;
}

}  // namespace quorvel::heads
