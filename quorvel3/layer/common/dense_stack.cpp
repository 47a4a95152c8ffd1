// DenseBlock: a fixed number of repetitions of batch normalisation, dropout and a dense layer.
#include <quorvel/support.hpp>

#include "layer_stack.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qs = qv::stacks;

struct Uses {
    py::object layers = qv::tensorflow().attr("keras").attr("layers");
    py::object layer = layers.attr("Layer");
    py::object batch_normalization = layers.attr("BatchNormalization");
    py::object dropout = layers.attr("Dropout");
    py::object dense = layers.attr("Dense");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The constructor's arguments kept as attributes, which the configuration repeats.
const std::initializer_list<const char*> kFields = {"units", "n_layers", "activation", "batch_norm", "dropout_rate"};

// Per repetition: batch normalisation (when asked), dropout (when a rate is given) and a dense
// layer named after the block, with a bias only where no batch normalisation precedes it.
py::list repetitions(const Args& a, const std::string& name) {
    bool batch_norm = qv::truthy(a["batch_norm"]);
    const auto& dropout_rate = a["dropout_rate"];
    py::list sublayers;
    for (long i = 0; i < a["n_layers"].cast<long>(); ++i) {
        if (batch_norm) sublayers.append(uses().batch_normalization());
        if (!dropout_rate.is_none()) sublayers.append(uses().dropout(dropout_rate));
        sublayers.append(uses().dense(py::arg("units") = a["units"],
                                      py::arg("name") = name + "_Dense_" + std::to_string(i),
                                      py::arg("activation") = a["activation"], py::arg("use_bias") = !batch_norm,
                                      py::arg("kernel_initializer") = qs::seeded_glorot_normal()));
    }
    return sublayers;
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    a.super().attr("__init__")(py::arg("name") = a["name"], **a.var_kwargs());
    for (const char* field : kFields) self.attr(field) = a[field];
    self.attr("layers") = repetitions(a, qv::str(self.attr("name")));
    return none();
}

py::object get_config(const Args& a) { return qv::config_with_attributes(a, kFields); }

}  // namespace

QUORVEL_MODULE(dense_stack, m) {
    qv::ClassBuilder(m, "DenseBlock", py::make_tuple(uses().layer))
        .doc("A block of dense layers, each optionally preceded by batch normalisation and dropout.")
        .method("__init__",
                {arg("self"), arg("units").exact(qv::int_), arg("n_layers").exact(qv::int_), arg("activation"),
                 arg("name", "DenseBlock").exact(qv::str_).or_none(), arg("batch_norm", true),
                 arg("dropout_rate", none()).exact(qv::float_).or_none(), qv::varkw()},
                init)
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qs::call)
        .method("build", {arg("self"), arg("input_shape")}, qs::build)
        .method("get_config", {arg("self")}, get_config)
        .build_into(m);
}
