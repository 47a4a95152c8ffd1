// Residual: a linear projection refined by a dense block, added back and batch-normalised.
#include <quorvel/support.hpp>

#include "layer_stack.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qs = qv::stacks;

// Projects the input to `units` features, runs the projection through a dense block, adds the
// block's output back to the projection and batch-normalises the sum. The constructor stores the
// three sub-layers as attributes; call and build both go through them in that order, so a change
// to the order in one has to be made in the other. The skip path starts at the projection and not
// at the raw input, so the input need not be `units` wide.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object layer = tf.attr("keras").attr("layers").attr("Layer");
    py::object dense = tf.attr("keras").attr("layers").attr("Dense");
    py::object batch_normalization = tf.attr("keras").attr("layers").attr("BatchNormalization");
    py::object dense_block = qv::import("quorvel3.layer.common.dense_stack").attr("DenseBlock");
    py::object typing = qv::import("typing");
    py::object str = qv::builtin("str");
    py::object int_ = qv::builtin("int");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The constructor's arguments kept as attributes, which the configuration repeats.
const std::initializer_list<const char*> kFields = {"units", "dense_stack_depth", "activation"};

// The base constructor runs first because the sub-layer names are built from self.name, which it
// sets. A layer named "Residual" holds "Residual_Linear" and "Residual_DenseBlock", and the
// block's first dense layer is "Residual_DenseBlock_Dense_0".
py::object init(const Args& a) {
    const auto& self = a["self"];
    a.super().attr("__init__")(py::arg("name") = a["name"], **a.var_kwargs());
    for (const char* field : kFields) self.attr(field) = a[field];
    std::string name = qv::str(self.attr("name"));
    // The projection's seed is drawn first, before the dense block draws its own.
    self.attr("linear") = uses().dense(a["units"], py::arg("name") = name + "_Linear",
                                       py::arg("kernel_initializer") = qs::seeded_glorot_normal());
    // The block shares the projection's units because call adds the two outputs, which must be
    // equally wide. batch_norm stays at the block's default of true, so its dense layers have no
    // bias. The dropout rate of 0.2 is fixed here and is not among kFields.
    self.attr("dense_stack") =
        uses().dense_block(py::arg("name") = name + "_DenseBlock", **a.keywords({"units", "activation"}),
                           py::arg("n_layers") = a["dense_stack_depth"], py::arg("dropout_rate") = 0.2);
    self.attr("batch_norm") = uses().batch_normalization();
    return none();
}

py::object call(const Args& a) {
    const auto& self = a["self"];
    py::object projection = self.attr("linear")(a["inputs"]);
    py::object refined = self.attr("dense_stack")(projection);
    return self.attr("batch_norm")(refined + projection);
}

// The projection, the dense block and the batch normalisation, each on the shape the one before yields.
py::object build(const Args& a) {
    const auto& self = a["self"];
    // The addition in call needs no step here because it leaves the shape unchanged: with 10 input
    // features and 64 units, the last dimension goes 10, 64, 64, 64.
    qv::build_in_order(py::make_tuple(self.attr("linear"), self.attr("dense_stack"), self.attr("batch_norm")),
                       a["input_shape"]);
    return none();
}

// The names in kFields match constructor parameters, so their values can be passed back to build
// an equal layer.
py::object get_config(const Args& a) { return qv::config_with_attributes(a, kFields); }

}  // namespace

QUORVEL_MODULE(residual, m) {
    const auto& str = uses().str;
    const auto& int_ = uses().int_;
    const auto& typing = uses().typing;
    py::object activation_type = typing.attr("Union")[py::make_tuple(str, typing.attr("Callable"))];
    py::object any_map = typing.attr("Dict")[py::make_tuple(str, typing.attr("Any"))];

    qv::ClassBuilder(m, "Residual", py::make_tuple(uses().layer))
        .doc("A Residual layer formed of a dense block + residual connections between the layers.")
        .method("__init__",
                {arg("self"), arg("name", "Residual").annotated(str).exact(qv::str_),
                 arg("units", 64).annotated(int_).exact(qv::int_),
                 arg("dense_stack_depth", 2).annotated(int_).exact(qv::int_),
                 arg("activation", "relu").annotated(activation_type), qv::varkw()},
                init, "Initialise Residual layer.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, call,
                "Pass inputs through residual layer.")
        .method("build", {arg("self"), arg("input_shape").annotated(uses().tf.attr("TensorShape"))}, build,
                "Build the residual layer calling build on the dense block and batch norm layers.", false, none())
        .method("get_config", {arg("self")}, get_config, "Return config of residual layer.", false, any_map)
        .build_into(m);
}
