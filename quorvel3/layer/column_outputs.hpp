// What a column's meta gets at the network's output, one row per meta kind: the head and the
// sampler, built from the same meta. The output-head and sampling-layer factories read this one
// table, so every head has its sampler by construction.
#pragma once

#include <quorvel/support.hpp>

#include "../column_kinds.hpp"

namespace quorvel::column_outputs {

// A layer class: the module under quorvel3.layer that defines it, and its name.
struct LayerClass {
    const char* module;
    const char* name;
};

struct OutputRule {
    ck::MetaKind kind;
    bool from_timestamp;  // built from the datetime meta's timestamp meta rather than the meta itself
    std::optional<LayerClass> head, sampler;  // none: the meta has no output
};

// Tested in this order, first match wins.
inline const OutputRule kOutputRules[] = {
    {ck::MetaKind::boolean, false,
     LayerClass{"head_layers.multi_categorical_head", "MultiCategoricalOutput"},
     LayerClass{"draw_layers.multi_categorical_draw", "MultiCategoricalSampling"}},
    {ck::MetaKind::categorical, false,
     LayerClass{"head_layers.multi_categorical_head", "MultiCategoricalOutput"},
     LayerClass{"draw_layers.multi_categorical_draw", "MultiCategoricalSampling"}},
    {ck::MetaKind::datetime, true,
     LayerClass{"head_layers.continuous_head", "ContinuousOutput"},
     LayerClass{"draw_layers.continuous_draw", "ContinuousSampling"}},
    {ck::MetaKind::affine, false,
     LayerClass{"head_layers.continuous_head", "ContinuousOutput"},
     LayerClass{"draw_layers.continuous_draw", "ContinuousSampling"}},
    {ck::MetaKind::missing_value, false,
     LayerClass{"head_layers.multi_categorical_head", "MultiCategoricalOutput"},
     LayerClass{"draw_layers.missing_value_draw", "MissingValueSampling"}},
    {ck::MetaKind::constant, false, std::nullopt, std::nullopt},
};

// Which of a rule's layers a factory builds: its head or its sampler.
using Which = std::optional<LayerClass> OutputRule::*;

// The classes that a factory builds, by name, imported once (a factory's Uses asks for them).
inline py::dict layer_classes(Which which) {
    py::dict classes;
    for (const auto& rule : kOutputRules)
        if (const auto& layer = rule.*which)
            classes[layer->name] = import(cat("quorvel3.layer.", layer->module).c_str()).attr(layer->name);
    return classes;
}

// The factory's list for one meta: its layer of `which`, built by the class's from_meta, or none;
// an object of any other kind is refused, named by its text form.
inline py::list outputs_of(py::handle meta, Which which, const py::dict& classes) {
    const OutputRule* rule = ck::row_of_kind(kOutputRules, meta);
    if (rule == nullptr) ck::refuse_unrecognized(meta);
    py::list layers;
    if (const auto& layer = rule->*which) {
        py::object source = py::reinterpret_borrow<py::object>(meta);
        if (rule->from_timestamp) source = meta.attr("unix_meta");
        layers.append(classes[layer->name].attr("from_meta")(source));
    }
    return layers;
}

}  // namespace quorvel::column_outputs

namespace co = quorvel::column_outputs;
