// What the two frequency-weighted cross-entropies share: each row's cross-entropy is scaled by
// sqrt(1 / frequency) of its true class, so rare classes weigh more; they differ only in how
// they take the frequency list and which cross-entropy they weight.
#pragma once

#include <quorvel/support.hpp>

namespace quorvel::loss {

struct WeightedXentKind {
    const char* class_name;
    const char* doc;
    const char* frequencies_type;  // typing name for the annotation: "Sequence" or "List"
    const char* crossentropy;      // name in tf.keras.losses
    bool exact_list;               // true: refuse anything but a list and keep the caller's list
};

inline void define_weighted_xent(py::handle m, const WeightedXentKind& kind) {
    using qv::arg;
    using qv::Args;
    auto tf = qv::import("tensorflow");
    auto typing = qv::import("typing");
    py::object losses = tf.attr("keras").attr("losses");
    py::object Loss = losses.attr("Loss");
    py::object auto_reduction = losses.attr("Reduction").attr("AUTO");
    py::object crossentropy = losses.attr(kind.crossentropy);
    py::object make_list = qv::import("builtins").attr("list");
    py::object frequencies_type = typing.attr(kind.frequencies_type)[qv::import("builtins").attr("float")];
    // Frequencies at or below this floor (taken as float32) weigh 1000 rather than infinity.
    py::float_ floor(1e-6);

    qv::ClassBuilder builder(m, kind.class_name, py::make_tuple(Loss));
    auto cell = builder.class_cell();
    bool exact_list = kind.exact_list;
    builder.doc(kind.doc)
        .method("__init__",
                {arg("self"), arg("frequencies").annotated(frequencies_type), arg("reduction", auto_reduction),
                 arg("name", none()), arg("from_logits", py::bool_(false))},
                [=](const Args& a) {
                    const auto& self = a["self"];
                    if (exact_list) qv::require_list(a["frequencies"], "frequencies");
                    qv::super(*cell, self).attr("__init__")(a["reduction"], a["name"]);
                    // list(x) copies even a list; pybind11's py::list(x) would hand the same list back.
                    py::object frequencies = exact_list ? a["frequencies"] : make_list(a["frequencies"]);
                    self.attr("frequencies") = frequencies;
                    self.attr("frequencies_tensor") = tf.attr("constant")(frequencies, py::arg("dtype") = tf.attr("float32"));
                    self.attr("from_logits") = a["from_logits"];
                    return none();
                })
        .method("call", {arg("self"), arg("y_true"), arg("y_pred")},
                [=](const Args& a) {
                    const auto& self = a["self"];
                    py::object slots = tf.attr("argmax")(a["y_true"], py::arg("axis") = -1);
                    py::object frequency = tf.attr("gather")(self.attr("frequencies_tensor"), slots);
                    py::object weight = tf.attr("sqrt")(tf.attr("divide")(1.0, tf.attr("maximum")(frequency, floor)));
                    py::object values = crossentropy(py::arg("y_true") = a["y_true"], py::arg("y_pred") = a["y_pred"],
                                                     py::arg("from_logits") = self.attr("from_logits"));
                    return values * weight;
                })
        .method("get_config", {arg("self")},
                [=](const Args& a) {
                    const auto& self = a["self"];
                    py::dict config = qv::super(*cell, self).attr("get_config")();
                    config["frequencies"] = self.attr("frequencies");
                    config["from_logits"] = self.attr("from_logits");
                    return py::object(config);
                })
        .classmethod("from_config", {arg("cls"), arg("config")}, [](const Args& a) {
            const auto& config = a["config"];
            py::object name = config[py::str("name")];
            py::object reduction = config[py::str("reduction")];
            py::object frequencies = config[py::str("frequencies")];
            py::object from_logits = config[py::str("from_logits")];
            return a["cls"](py::arg("name") = name, py::arg("reduction") = reduction,
                            py::arg("frequencies") = frequencies, py::arg("from_logits") = from_logits);
        });
    builder.build_into(m);
}

}  // namespace quorvel::loss
