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

inline py::object init(const WeightedXentKind& kind, const Args& a) {
    const auto& self = a["self"];
    const auto& tf = qv::tf();
    a.super().attr("__init__")(a["reduction"], a["name"]);
    // list(x) copies even a list; pybind11's py::list(x) would hand the same list back.
    py::object frequencies = kind.exact_list ? a["frequencies"] : builtin("list")(a["frequencies"]);
    self.attr("frequencies") = frequencies;
    self.attr("frequencies_tensor") = tf.attr("constant")(frequencies, py::arg("dtype") = tf.attr("float32"));
    self.attr("from_logits") = a["from_logits"];
    return none();
}

inline py::object call(py::handle crossentropy, const Args& a) {
    const auto& self = a["self"];
    const auto& tf = qv::tf();
    // Frequencies at or below this floor (taken as float32) weigh 1000 rather than infinity.
    py::float_ floor(1e-6);
    py::object slots = tf.attr("argmax")(a["y_true"], py::arg("axis") = -1);
    py::object frequency = tf.attr("gather")(self.attr("frequencies_tensor"), slots);
    py::object weight = tf.attr("sqrt")(tf.attr("divide")(1.0, tf.attr("maximum")(frequency, floor)));
    py::object values =
        crossentropy(**a.keywords({"y_true", "y_pred"}), py::arg("from_logits") = self.attr("from_logits"));
    return values * weight;
}

inline py::object get_config(const Args& a) { return config_with_attributes(a, {"frequencies", "from_logits"}); }

inline py::object from_config(const Args& a) {
    const auto& config = a["config"];
    py::object name = config[py::str("name")];
    py::object reduction = config[py::str("reduction")];
    py::object frequencies = config[py::str("frequencies")];
    py::object from_logits = config[py::str("from_logits")];
    return a["cls"](py::arg("name") = name, py::arg("reduction") = reduction, py::arg("frequencies") = frequencies,
                    py::arg("from_logits") = from_logits);
}

inline void define_weighted_xent(py::handle m, const WeightedXentKind& kind) {
    py::object losses = qv::tf().attr("keras").attr("losses");
    py::object crossentropy = losses.attr(kind.crossentropy);
    Param frequencies = arg("frequencies").annotated(import("typing").attr(kind.frequencies_type)[builtin("float")]);
    ClassBuilder(m, kind.class_name, py::make_tuple(losses.attr("Loss")))
        .doc(kind.doc)
        .method("__init__",
                {arg("self"), kind.exact_list ? frequencies.exact(list_) : frequencies,
                 arg("reduction", losses.attr("Reduction").attr("AUTO")), arg("name", none()),
                 arg("from_logits", false)},
                [kind](const Args& a) { return init(kind, a); })
        .method("call", {arg("self"), arg("y_true"), arg("y_pred")},
                [crossentropy](const Args& a) { return call(crossentropy, a); })
        .method("get_config", {arg("self")}, get_config)
        .classmethod("from_config", {arg("cls"), arg("config")}, from_config)
        .build_into(m);
}

}  // namespace quorvel::loss
