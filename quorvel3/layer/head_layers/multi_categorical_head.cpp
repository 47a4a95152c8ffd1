// MultiCategoricalOutput: a softmax head over the slots of a one-hot feature (categorical,
// boolean or missing-value), trained with a frequency-weighted categorical cross-entropy.
#include <quorvel/support.hpp>

#include "head_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qh = qv::heads;

struct Uses {
    py::object loss = qv::import("quorvel3.loss.frequency_weighted_categorical_xent")
                          .attr("FrequencyWeightedCategoricalCrossEntropy");
    py::object output_layer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The slot frequencies of a categorical or boolean feature: 1 for slot 0, then the categories'.
// A boolean feature's slots are fixed (1 False, 2 True) while its meta lists the categories in the
// order the table showed them, so each frequency goes to its category's truth value.
py::list category_frequencies(py::handle meta, bool boolean) {
    py::list frequencies;
    frequencies.append(py::int_(1));
    py::list own = meta.attr("frequencies");
    if (boolean) {
        py::list categories = meta.attr("categories");
        if (qv::truthy(categories[0]) && !qv::truthy(categories[1])) {
            frequencies.append(own[1]);
            frequencies.append(own[0]);
            return frequencies;
        }
    }
    for (auto f : own) frequencies.append(f);
    return frequencies;
}

py::object init(const Args& a) {
    qh::init_head(a, a["nodes"], "softmax");
    // Kept past Keras's tracking so that the loss receives the plain list.
    qv::set_untracked(a["self"], "frequencies", a["frequencies"]);
    return none();
}

py::object loss(const Args& a) { return qh::frequency_weighted_loss(uses().loss, a); }

py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    std::optional<long> nodes = ck::one_hot_width(meta);
    if (!nodes)
        qv::type_error(qv::cat("MultiCategoricalOutput is built from a categorical, boolean or missing-value meta, "
                               "not ", qv::type_name(py::type::handle_of(meta))));
    bool boolean = ck::is_of_kind(meta, ck::MetaKind::boolean);
    py::list frequencies = ck::is_of_kind(meta, ck::MetaKind::missing_value) ? qh::missing_value_frequencies(meta)
                                                                             : category_frequencies(meta, boolean);
    return a["cls"](py::arg("nodes") = *nodes, py::arg("output_name") = meta.attr("name"),
                    py::arg("frequencies") = frequencies, py::arg("missing_value_col") = ck::companion_name(meta));
}

}  // namespace

QUORVEL_MODULE(multi_categorical_head, m) {
    qv::ClassBuilder(m, "MultiCategoricalOutput", py::make_tuple(uses().output_layer))
        .doc("Output layer for one-hot features: a softmax over the feature's slots.")
        .method("__init__",
                {arg("self"), arg("nodes").exact(qv::int_), arg("output_name").exact(qv::str_),
                 arg("frequencies").exact(qv::list_), arg("missing_value_col").exact(qv::str_).or_none(), qv::varkw()},
                init)
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qh::call_head_layer,
                "Pass the inputs through the softmax layer.")
        .property("loss", loss, "Frequency-weighted categorical cross-entropy, one value per row.")
        .classmethod("from_meta", {arg("cls"), arg("meta")}, from_meta,
                     "Create a MultiCategoricalOutput from a Meta object.")
        .build_into(m);
}
