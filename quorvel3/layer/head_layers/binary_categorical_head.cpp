// BinaryCategoricalOutput: one sigmoid unit per row, trained with a frequency-weighted binary
// cross-entropy. No factory selects it.
#include <quorvel/support.hpp>

#include "head_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qh = qv::heads;

// Builds a Keras head class from pieces shared with the other heads: the constructor makes the
// dense sub-layer and stores the class frequencies, call runs that sub-layer, and the loss
// property reads the stored frequencies back. from_meta is the way in from a column's meta: it
// picks the frequencies and calls the class, which ends in init. Uses holds the imported loss and
// base class they rely on.
struct Uses {
    py::object loss =
        qv::import("quorvel3.loss.frequency_weighted_binary_xent").attr("FrequencyWeightedBinaryCrossEntropy");
    py::object output_layer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::object init(const Args& a) {
    // Runs first because OutputLayer's constructor sets output_name, which then names the dense
    // layer. An output_name of "x" gives both the head and its dense layer the name
    // "x_OutputLayer".
    qh::init_head(a, py::int_(1), "sigmoid");
    // Kept past Keras's tracking: the binary loss refuses anything but a plain list.
    qv::set_untracked(a["self"], "frequencies", a["frequencies"]);
    return none();
}

py::object loss(const Args& a) { return qh::frequency_weighted_loss(uses().loss, a); }

py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    // A missing-value meta needs shares of all rows: proportion_missing 0.2 with frequencies [1.0]
    // gives [0.8, 0.2]. Both branches become py::object because the conditional operator needs one
    // common type.
    py::object frequencies = ck::is_of_kind(meta, ck::MetaKind::missing_value)
                                 ? py::object(qh::missing_value_frequencies(meta))
                                 : py::object(meta.attr("frequencies"));
    return a["cls"](py::arg("output_name") = meta.attr("name"), py::arg("frequencies") = frequencies,
                    py::arg("missing_value_col") = ck::companion_name(meta));
}

}  // namespace

QUORVEL_MODULE(binary_categorical_head, m) {
    qv::ClassBuilder(m, "BinaryCategoricalOutput", py::make_tuple(uses().output_layer))
        .doc("Output layer for binary data: one sigmoid unit.")
        .method("__init__",
                {arg("self"), arg("output_name").exact(qv::str_), arg("missing_value_col").exact(qv::str_).or_none(),
                 arg("frequencies").exact(qv::list_), qv::varkw()},
                init,
                "Initialise the BinaryCategoricalOutput.\n\n"
                "Args:\n"
                "    output_name: name of associated feature used to name the relevant OutputLayer.\n"
                "    missing_value_col: the column holding this output's missing-value representation.\n"
                "    frequencies: the frequencies of each class in the training dataset.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qh::call_head_layer,
                "Pass the inputs through the output layer.")
        .property("loss", loss, "Loss function to use for this output layer - Weighted BinaryCrossentropy.")
        .classmethod("from_meta", {arg("cls"), arg("meta")}, from_meta,
                     "Create a BinaryCategoricalOutput from a Meta object.")
        .build_into(m);
}
