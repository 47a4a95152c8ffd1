// Residual: a linear projection refined by a dense block, added back and batch-normalised.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::varargs;
using qv::varkw;
using qv::none;
using qv::builtin;

}  // namespace

QUORVEL_MODULE(residual, m) {
    py::object tf = qv::import("tensorflow");
    py::object keras = tf.attr("keras");
    py::object layers = keras.attr("layers");
    py::object Layer = layers.attr("Layer");
    py::object Dense = layers.attr("Dense");
    py::object BatchNormalization = layers.attr("BatchNormalization");
    py::object DenseBlock = qv::import("quorvel3.layer.common.dense_stack").attr("DenseBlock");
    auto typing = qv::import("typing");
    py::object str = builtin("str"), int_ = builtin("int");
    py::object activation_type = typing.attr("Union")[py::make_tuple(str, typing.attr("Callable"))];
    py::object any_map = typing.attr("Dict")[py::make_tuple(str, typing.attr("Any"))];

    qv::ClassBuilder(m, "Residual", py::make_tuple(Layer))
        .doc("A Residual layer formed of a dense block + residual connections between the layers.")
        .method(
            "__init__",
            {arg("self"), arg("name", py::str("Residual")).annotated(str), arg("units", py::int_(64)).annotated(int_),
             arg("dense_stack_depth", py::int_(2)).annotated(int_),
             arg("activation", py::str("relu")).annotated(activation_type), varkw()},
            [=](const Args& a) {
                const auto& self = a["self"];
                qv::require_str(a["name"], "name");
                qv::require_int(a["units"], "units");
                qv::require_int(a["dense_stack_depth"], "dense_stack_depth");
                Layer.attr("__init__")(self, py::arg("name") = a["name"], **a.var_kwargs());
                for (const char* field : {"units", "dense_stack_depth", "activation"}) self.attr(field) = a[field];
                std::string name = qv::str(self.attr("name"));
                // The projection's seed is drawn first, before the dense block draws its own.
                py::object seed = qv::import("quorvel3.utils").attr("get_random_seed")();
                self.attr("linear") =
                    Dense(a["units"], py::arg("name") = name + "_Linear",
                          py::arg("kernel_initializer") =
                              keras.attr("initializers").attr("glorot_normal")(py::arg("seed") = seed));
                self.attr("dense_stack") =
                    DenseBlock(py::arg("name") = name + "_DenseBlock", py::arg("units") = a["units"],
                               py::arg("activation") = a["activation"], py::arg("n_layers") = a["dense_stack_depth"],
                               py::arg("dropout_rate") = 0.2);
                self.attr("batch_norm") = BatchNormalization();
                return none();
            },
            "Initialise Residual layer.")
        .method(
            "call", {arg("self"), arg("inputs"), varargs(), varkw()},
            [](const Args& a) {
                const auto& self = a["self"];
                py::object projection = self.attr("linear")(a["inputs"]);
                py::object refined = self.attr("dense_stack")(projection);
                return self.attr("batch_norm")(refined + projection);
            },
            "Pass inputs through residual layer.")
        .method(
            "build", {arg("self"), arg("input_shape").annotated(tf.attr("TensorShape"))},
            [](const Args& a) {
                const auto& self = a["self"];
                py::list sublayers;
                for (const char* field : {"linear", "dense_stack", "batch_norm"}) sublayers.append(self.attr(field));
                qv::build_in_order(sublayers, a["input_shape"]);
                return none();
            },
            "Build the residual layer calling build on the dense block and batch norm layers.", false, none())
        .method(
            "get_config", {arg("self")},
            [Layer](const Args& a) {
                const auto& self = a["self"];
                py::dict config = Layer.attr("get_config")(self);
                for (const char* field : {"units", "dense_stack_depth", "activation"}) config[field] = self.attr(field);
                return py::object(config);
            },
            "Return config of residual layer.", false, any_map)
        .build_into(m);
}
