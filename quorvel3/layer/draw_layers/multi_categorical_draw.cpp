// MultiCategoricalSampling: draws a category slot (1..K, never the reserved slot 0) per row from a
// categorical or boolean head's probabilities.
#include <quorvel/support.hpp>

#include "draw_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

}  // namespace

QUORVEL_MODULE(multi_categorical_draw, m) {
    auto tf = qv::import("tensorflow");
    auto builtins = qv::import("builtins");
    py::object type_map = qv::import("quorvel3.storage_kind").attr("storage_kind_to_tf_type_map");
    py::object SamplingLayer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
    py::object categories = py::make_tuple(builtins.attr("slice")(py::none()), builtins.attr("slice")(1, py::none()));

    qv::ClassBuilder builder(m, "MultiCategoricalSampling", py::make_tuple(SamplingLayer));
    auto cell = builder.class_cell();
    builder.doc("Sampling layer for categorical and boolean data: draws one category slot per row.")
        .method("__init__",
                {arg("self"), arg("sampling_name"), arg("dtype", tf.attr("int32")), arg("seed", none()), qv::varkw()},
                [cell](const Args& a) {
                    qv::draws::keep_seed(a);
                    qv::super(*cell, a["self"]).attr("__init__")(a["sampling_name"], a["dtype"], **a.var_kwargs());
                    return none();
                })
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()},
                [tf, categories](const Args& a) {
                    const auto& self = a["self"];
                    py::object dtype = tf.attr("as_dtype")(self.attr("dtype"));
                    py::object drawn = qv::draws::draw_slots(a["inputs"][categories], self.attr("seed"), dtype);
                    return tf.attr("add")(drawn, tf.attr("constant")(1, py::arg("dtype") = dtype));
                },
                "Draw one category slot per row, from 1 upwards.")
        .classmethod(
            "from_meta", {arg("cls"), arg("meta"), arg("seed", none())},
            [tf, type_map](const Args& a) {
                const auto& meta = a["meta"];
                qv::draws::require_seed(a["seed"]);
                // The inverse categorical lookup takes int64 keys exactly where the column travels as int64.
                py::object kind = type_map[meta.attr("observed_dtype")];
                bool wide = kind.is(tf.attr("int64"));
                return a["cls"](py::arg("sampling_name") = meta.attr("name"),
                                py::arg("dtype") = tf.attr(wide ? "int64" : "int32"), py::arg("seed") = a["seed"]);
            },
            "Create a MultiCategoricalSampling from a Meta object.");
    builder.build_into(m);
}
