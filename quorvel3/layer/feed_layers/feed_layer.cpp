// InputLayer: the entry of one feature into the generative network, owning its model input.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::varargs;
using qv::varkw;
using qv::none;
using qv::not_overridden;

}  // namespace

QUORVEL_MODULE(feed_layer, m) {
    py::object keras = qv::import("tensorflow").attr("keras");
    py::object Layer = keras.attr("layers").attr("Layer");
    py::object Input = keras.attr("Input");

    qv::ClassBuilder(m, "InputLayer", py::make_tuple(Layer))
        .doc("Base class for Input layers")
        .method("__init__", {arg("self"), arg("shape"), arg("input_name"), varkw()},
                [=](const Args& a) {
                    const auto& self = a["self"];
                    qv::require_tuple(a["shape"], "shape");
                    qv::require_str(a["input_name"], "input_name");
                    // Further keywords are accepted and dropped: the name is always derived.
                    Layer.attr("__init__")(self, py::arg("name") = qv::str(a["input_name"]) + "_InputLayer");
                    self.attr("shape") = a["shape"];
                    self.attr("_input_tensor") = Input(py::arg("shape") = a["shape"], py::arg("name") = a["input_name"]);
                    self.attr("input_name") = a["input_name"];
                    return none();
                })
        .property(
            "input_tensor", [](const Args& a) { return py::object(a["self"].attr("_input_tensor")); },
            "The model input of this layer's feature.")
        .method("call", {arg("self"), arg("inputs"), varargs(), varkw()}, not_overridden,
                "Hand the feature on to the model.", true)
        .classmethod("from_meta", {arg("cls"), arg("meta")}, not_overridden, "Make the input layer of a meta.", true)
        .method("get_config", {arg("self")},
                [Layer](const Args& a) {
                    const auto& self = a["self"];
                    py::dict config = Layer.attr("get_config")(self);
                    config["input_name"] = self.attr("input_name");
                    config["shape"] = self.attr("shape");
                    return py::object(config);
                })
        .build_into(m);
}
