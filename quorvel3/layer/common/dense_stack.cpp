// DenseBlock: a fixed number of repetitions of batch normalisation, dropout and a dense layer.
#include <quorvel/support.hpp>

#include "layer_stack.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::varkw;
using qv::none;

// Each dense layer gets its own Glorot-normal initialiser, seeded by a fresh draw.
py::object seeded_glorot_normal(py::handle keras) {
    py::object seed = qv::import("quorvel3.utils").attr("get_random_seed")();
    return keras.attr("initializers").attr("glorot_normal")(py::arg("seed") = seed);
}

}  // namespace

QUORVEL_MODULE(dense_stack, m) {
    py::object keras = qv::import("tensorflow").attr("keras");
    py::object layers = keras.attr("layers");
    py::object Layer = layers.attr("Layer");
    py::object BatchNormalization = layers.attr("BatchNormalization");
    py::object Dropout = layers.attr("Dropout");
    py::object Dense = layers.attr("Dense");

    qv::ClassBuilder builder(m, "DenseBlock", py::make_tuple(Layer));
    builder.doc("A block of dense layers, each optionally preceded by batch normalisation and dropout.")
        .method("__init__",
                {arg("self"), arg("units"), arg("n_layers"), arg("activation"), arg("name", py::str("DenseBlock")),
                 arg("batch_norm", py::bool_(true)), arg("dropout_rate", none()), varkw()},
                [=](const Args& a) {
                    const auto& self = a["self"];
                    qv::require_int(a["units"], "units");
                    qv::require_int(a["n_layers"], "n_layers");
                    qv::require_exact(a["name"], &PyUnicode_Type, "name", true);
                    qv::require_exact(a["dropout_rate"], &PyFloat_Type, "dropout_rate", true);
                    Layer.attr("__init__")(self, py::arg("name") = a["name"], **a.var_kwargs());
                    for (const char* field : {"units", "n_layers", "activation", "batch_norm", "dropout_rate"})
                        self.attr(field) = a[field];
                    bool batch_norm = py::bool_(a["batch_norm"]);
                    std::string prefix = qv::str(self.attr("name")) + "_Dense_";
                    py::list sublayers;
                    for (long i = 0; i < a["n_layers"].cast<long>(); ++i) {
                        if (batch_norm) sublayers.append(BatchNormalization());
                        if (!a["dropout_rate"].is_none()) sublayers.append(Dropout(a["dropout_rate"]));
                        sublayers.append(Dense(py::arg("units") = a["units"],
                                               py::arg("name") = prefix + std::to_string(i),
                                               py::arg("activation") = a["activation"],
                                               py::arg("use_bias") = !batch_norm,
                                               py::arg("kernel_initializer") = seeded_glorot_normal(keras)));
                    }
                    self.attr("layers") = sublayers;
                    return none();
                });
    qv::stacks::add_stack_members(builder, Layer, {"units", "n_layers", "activation", "batch_norm", "dropout_rate"});
    builder.build_into(m);
}
