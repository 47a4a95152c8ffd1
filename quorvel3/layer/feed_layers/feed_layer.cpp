// InputLayer: the entry of one feature into the generative network, owning its model input.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    // The two members below are looked up through keras, so it must be declared before them.
    py::object keras = qv::tensorflow().attr("keras");
    py::object layer = keras.attr("layers").attr("Layer");
    py::object input = keras.attr("Input");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::object init(const Args& a) {
    const auto& self = a["self"];
    // Further keywords are accepted and dropped: the name is always derived.
    a.super().attr("__init__")(py::arg("name") = a["input_name"] + py::str("_InputLayer"));
    // The shape leaves out the batch dimension, as keras.Input expects: (3,) makes an input of
    // shape (None, 3).
    self.attr("shape") = a["shape"];
    // The input tensor is made once, here, and kept. A Keras model has to be built from the same
    // tensor its layers were called on, so making a new one at each read would break the graph. It
    // carries the bare name, for example "age", while this layer is "age_InputLayer", which keeps
    // the two names apart.
    self.attr("_input_tensor") = uses().input(py::arg("shape") = a["shape"], py::arg("name") = a["input_name"]);
    self.attr("input_name") = a["input_name"];
    return none();
}

// InputLayerCollection gathers these tensors by name into its input_dict.
py::object input_tensor(const Args& a) { return a["self"].attr("_input_tensor"); }

// The strings are the names of attributes set in init, so renaming one there means renaming it
// here.
py::object get_config(const Args& a) { return qv::config_with_attributes(a, {"input_name", "shape"}); }

}  // namespace

QUORVEL_MODULE(feed_layer, m) {
    // A concrete input layer supplies call and from_meta, both of which are bound to
    // qv::not_overridden here.
    qv::ClassBuilder(m, "InputLayer", py::make_tuple(uses().layer))
        .doc("Base class for Input layers")
        .method("__init__",
                {arg("self"), arg("shape").exact(qv::tuple_), arg("input_name").exact(qv::str_), qv::varkw()}, init)
        .property("input_tensor", input_tensor, "The model input of this layer's feature.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qv::not_overridden,
                "Hand the feature on to the model.", true)
        .classmethod("from_meta", {arg("cls"), arg("meta")}, qv::not_overridden, "Make the input layer of a meta.",
                     true)
        .method("get_config", {arg("self")}, get_config)
        .build_into(m);
}
