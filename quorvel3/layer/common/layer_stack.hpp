// What the stacking layers share: sub-layers kept, in order, in the layer's `layers` attribute,
// applied and built one after another, and a configuration of the base's plus the layer's fields.
#pragma once

#include <quorvel/support.hpp>

#include <vector>

namespace quorvel::stacks {

// Adds call, build and get_config; `layer_base` is the Keras Layer class the layer derives from.
inline void add_stack_members(ClassBuilder& b, py::object layer_base, std::vector<const char*> fields) {
    b.method("call", {arg("self"), arg("inputs"), varargs(), varkw()},
             [](const Args& a) { return apply_in_order(a["self"].attr("layers"), a["inputs"]); })
        .method("build", {arg("self"), arg("input_shape")},
                [](const Args& a) {
                    build_in_order(a["self"].attr("layers"), a["input_shape"]);
                    return none();
                })
        .method("get_config", {arg("self")}, [layer_base, fields](const Args& a) {
            const auto& self = a["self"];
            py::dict config = layer_base.attr("get_config")(self);
            for (const char* field : fields) config[field] = self.attr(field);
            return py::object(config);
        });
}

}  // namespace quorvel::stacks
