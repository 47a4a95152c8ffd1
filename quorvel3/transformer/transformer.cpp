// Transformer: the base of every column transformer, a non-trainable preprocessing layer that
// maps named tensors to named tensors in one direction, fixed when it is made.
#include <quorvel/support.hpp>

#include "mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::varargs;
using qv::varkw;

const char* const kDoc =
    "Base class for non-trainable processing layer.\n"
    "\n"
    "A transformer is fixed at construction as forward (table columns to model features) or inverse\n"
    "(features back to columns). Subclasses name the columns they read and the features they write,\n"
    "and provide the transformation and the two constructors from a meta and from a config.";

const char* const kInitDoc =
    "Initialise Transformer.\n"
    "\n"
    "Args:\n"
    "    col: name of the column the transformer is built for.\n"
    "    inverse: if true, the transformer maps features back to columns.\n"
    "    dtype: dtype of the layer.\n"
    "    sub_transformers: ordered transformers owned by this one.";

using qv::none;

// The layer name: the class name, then the columns (forward) or features (inverse) joined by "_".
py::str layer_name(py::handle self) {
    py::object names = qv::mapper::truthy(self.attr("inverse")) ? self.attr("features") : self.attr("columns");
    py::object joined = py::str("_").attr("join")(names);
    return py::str(qv::cat(qv::type_name(py::type::handle_of(self)), "_", joined));
}

py::object init(const std::shared_ptr<py::object>& cls, py::handle default_dtype, const Args& a) {
    const auto& self = a["self"];
    qv::require_str(a["col"], "col");
    self.attr("_col") = a["col"];
    self.attr("inverse") = a["inverse"];
    self.attr("_engine_dtype") = default_dtype;
    const auto& given = a["sub_transformers"];
    self.attr("_sub_transformers") = qv::mapper::truthy(given) ? given : py::object(py::list());
    py::str name = layer_name(self);
    if (a["dtype"].is_none())
        qv::type_error(qv::cat("None supplied for argument dtype for Transformer '", name,
                               "'. A tf.dtypes.DType must be supplied, e.g. tf.float64."));
    // No autocast: Keras would narrow float64 timestamps and columns to float32 before encoding.
    qv::super(*cls, self).attr("__init__")(py::arg("dtype") = a["dtype"], py::arg("name") = name,
                                           py::arg("trainable") = false, py::arg("autocast") = false);
    return none();
}

py::object get_config(const std::shared_ptr<py::object>& cls, const Args& a) {
    const auto& self = a["self"];
    py::dict config = qv::super(*cls, self).attr("get_config")();
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["col"] = self.attr("_col");
    config["dtype"] = self.attr("dtype");
    py::dict nested;
    for (auto sub : self.attr("_sub_transformers")) nested[sub.attr("name")] = sub.attr("get_config")();
    config["sub_transformers"] = nested;
    return std::move(config);
}

py::object get_sub_transformers(const std::shared_ptr<py::object>& cls, const Args& a) {
    qv::require_dict(a["d"], "d");
    py::object registry = qv::import("quorvel3.utils").attr("get_registry")(*cls);
    py::list rebuilt;
    for (auto entry : py::reinterpret_borrow<py::dict>(a["d"])) {
        py::object config = py::reinterpret_borrow<py::object>(entry.second);
        py::object sub_class = registry[config[py::str("__class__")]];
        rebuilt.append(sub_class.attr("from_dict")(config, a["inverse"]));
    }
    return std::move(rebuilt);
}

// Pickled as its config map and direction: a built layer holds resources (lookup tables) that
// cannot be pickled, and the config rebuilds everything else.
py::object reduce(py::handle rebuild, const Args& a) {
    const auto& self = a["self"];
    return py::make_tuple(rebuild, py::make_tuple(py::type::handle_of(self), self.attr("get_config")(),
                                                  self.attr("inverse")));
}

using qv::not_overridden;

}  // namespace

QUORVEL_MODULE(transformer, m) {
    auto typing = qv::import("typing");
    py::object tf = qv::import("tensorflow");
    py::object Meta = qv::import("quorvel3.meta").attr("Meta");
    py::object default_dtype = qv::import("quorvel3.layer.engines.latent_engine").attr("DEFAULT_TF_DTYPE");
    py::object preprocessing_layer =
        tf.attr("keras").attr("layers").attr("experimental").attr("preprocessing").attr("PreprocessingLayer");

    py::object MetaT = typing.attr("TypeVar")("MetaT", py::arg("bound") = Meta);
    py::object TransformerT = typing.attr("TypeVar")("TransformerT", py::arg("bound") = "Transformer");
    m.attr("MetaT") = MetaT;
    m.attr("TransformerT") = TransformerT;

    // Module-level, so that pickle finds it by name (a bound class method is no such thing).
    py::object rebuild = qv::def(m, "_rebuild", {arg("cls"), arg("config"), arg("inverse")}, [](const Args& a) {
        return a["cls"].attr("from_dict")(a["config"], a["inverse"]);
    });

    qv::ClassBuilder builder(m, "Transformer",
                             py::make_tuple(qv::import("abc").attr("ABC"), preprocessing_layer,
                                            typing.attr("Generic")[MetaT]));
    auto cls = builder.class_cell();
    builder.doc(kDoc)
        .method("__init__",
                {arg("self"), arg("col"), arg("inverse"), arg("dtype"), arg("sub_transformers", none())},
                [cls, default_dtype](const Args& a) { return init(cls, default_dtype, a); }, kInitDoc)
        .property("columns", not_overridden, "Input column names to be processed.", true)
        .property("features", not_overridden, "Features created by the transformer.", true)
        .property(
            "sub_transformers", [](const Args& a) { return a["self"].attr("_sub_transformers"); },
            "Ordered collection of sub-transformers.")
        .method("call", {arg("self"), arg("xs"), varargs(), varkw()},
                [](const Args& a) -> py::object {
                    qv::require_dict(a["xs"], "xs");
                    qv::not_implemented();
                },
                "Call the transformation on the input data.", true)
        .method("get_config", {arg("self")}, [cls](const Args& a) { return get_config(cls, a); },
                "Create a dictionary of attributes that fully define the layer.")
        .staticmethod("_get_sub_transformers", {arg("d"), arg("inverse")},
                      [cls](const Args& a) { return get_sub_transformers(cls, a); })
        .classmethod("from_dict", {arg("cls"), arg("d"), arg("inverse")},
                     [](const Args& a) -> py::object {
                         qv::require_dict(a["d"], "d");
                         qv::not_implemented();
                     },
                     "Create a Transformer from a dictionary of attributes that define it.", true)
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse")}, not_overridden,
                     "Create a Transformer from a Meta object.", true)
        .method("__reduce__", {arg("self")}, [rebuild](const Args& a) { return reduce(rebuild, a); });
    builder.build_into(m);
}
