// MultiCategoricalSampling: draws a category slot (1..K, never the reserved slot 0) per row from a
// categorical or boolean head's probabilities.
#include <quorvel/support.hpp>

#include "draw_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qd = qv::draws;

struct Uses {
    py::object tf = qv::tensorflow();
    // Maps a column's observed dtype to the TensorFlow type it travels as; from_meta uses it to
    // choose the slot type.
    py::object type_map = qv::import("quorvel3.storage_kind").attr("storage_kind_to_tf_type_map");
    py::object sampling_layer = qv::import("quorvel3.layer.draw_layers.draw_layer").attr("SamplingLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The dtype is handed to the base and not stored separately: call reads it back from the Keras
// dtype attribute, so it must be an integer type that the categorical draw can return.
py::object init(const Args& a) {
    qd::keep_seed(a);
    a.super().attr("__init__")(a["sampling_name"], a["dtype"], **a.var_kwargs());
    return none();
}

// inputs[:, 1:]: the categories' columns, without the reserved slot 0.
py::object category_columns(py::handle inputs) {
    // A row [0.2, 0.5, 0.3] becomes [0.5, 0.3]. It needs no rescaling, as the draw is
    // proportional: the chances are 0.625 and 0.375. A row [1.0, 0.0, 0.0] leaves only zeros,
    // which draw_slots then draws uniformly, so such a row still gets a category.
    return inputs[py::make_tuple(py::slice(), py::slice(py::int_(1), none(), none()))];
}

py::object call(const Args& a) {
    const auto& self = a["self"];
    const auto& tf = uses().tf;
    // One dtype serves both the draw and the constant added to it, because tf.add does not mix
    // integer types.
    py::object dtype = tf.attr("as_dtype")(self.attr("dtype"));
    py::object drawn = qd::draw_slots(category_columns(a["inputs"]), self.attr("seed"), dtype);
    // The draw counts from 0 over the columns that remain after the slice, so adding 1 restores
    // the head's own numbering: with K categories, 0..K-1 becomes 1..K. The shift and the slice in
    // category_columns must change together.
    return tf.attr("add")(drawn, tf.attr("constant")(1, py::arg("dtype") = dtype));
}

py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    const auto& tf = uses().tf;
    // The inverse categorical lookup takes int64 keys exactly where the column travels as int64.
    py::object kind = uses().type_map[meta.attr("observed_dtype")];
    // An identity test against tf.int64 itself; a column of any other kind gets int32 slots.
    bool wide = kind.is(tf.attr("int64"));
    return a["cls"](py::arg("sampling_name") = meta.attr("name"), py::arg("dtype") = tf.attr(wide ? "int64" : "int32"),
                    py::arg("seed") = a["seed"]);
}

}  // namespace

QUORVEL_MODULE(multi_categorical_draw, m) {
    // The default dtype equals the narrow choice of from_meta, so a sampler built directly must be
    // given int64 when its lookup has int64 keys.
    qv::ClassBuilder(m, "MultiCategoricalSampling", py::make_tuple(uses().sampling_layer))
        .doc("Sampling layer for categorical and boolean data: draws one category slot per row.")
        .method("__init__",
                {arg("self"), arg("sampling_name").exact(qv::str_), arg("dtype", uses().tf.attr("int32")),
                 qd::seed_param(), qv::varkw()},
                init)
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, call,
                "Draw one category slot per row, from 1 upwards.")
        .classmethod("from_meta", {arg("cls"), arg("meta"), qd::seed_param()}, from_meta,
                     "Create a MultiCategoricalSampling from a Meta object.")
        .build_into(m);
}
