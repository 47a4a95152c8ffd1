// Transformer: the base of every column transformer, a non-trainable preprocessing layer that
// maps named tensors to named tensors in one direction, fixed when it is made.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

// Building this struct imports TensorFlow and the modules named here. The module body needs it for
// the base classes and type variables, so it is filled before the class exists.
struct Uses {
    py::object typing = qv::import("typing");
    py::object preprocessing_layer = qv::tensorflow()
                                         .attr("keras").attr("layers").attr("experimental")
                                         .attr("preprocessing").attr("PreprocessingLayer");
    py::object meta = qv::import("quorvel3.meta").attr("Meta");
    py::object default_tf_dtype = qv::import("quorvel3.layer.engines.latent_engine").attr("DEFAULT_TF_DTYPE");
    py::object abc = qv::import("abc").attr("ABC");
    py::object get_registry = qv::import("quorvel3.utils").attr("get_registry");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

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

// The layer name: the class name, then the columns (forward) or features (inverse) joined by "_".
py::str layer_name(py::handle self) {
    // Reads the subclass's properties, so whatever they depend on must be set before the base
    // constructor runs. A forward transformer whose type name is T and whose columns are "a" and
    // "b" gets the name "T_a_b".
    py::object names = qv::truthy(self.attr("inverse")) ? self.attr("features") : self.attr("columns");
    py::object joined = py::str("_").attr("join")(names);
    return py::str(qv::cat(qv::type_name(py::type::handle_of(self)), "_", joined));
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    // The column and the direction come first because layer_name reads the direction and, through
    // the subclass's properties, usually the column as well.
    self.attr("_col") = a["col"];
    self.attr("inverse") = a["inverse"];
    // Taken from the engine's default and independent of the dtype argument, which goes to the
    // Keras layer further down.
    self.attr("_engine_dtype") = uses().default_tf_dtype;
    const auto& given = a["sub_transformers"];
    // None and an empty collection both become a new list, so the attribute can be iterated
    // without a None test and instances do not share a default.
    self.attr("_sub_transformers") = qv::truthy(given) ? given : py::object(py::list());
    // Computed before the dtype test because the error text quotes it.
    py::str name = layer_name(self);
    // Keras reads a None dtype as its default policy, so a forgotten dtype would otherwise pass
    // unnoticed.
    if (a["dtype"].is_none())
        qv::type_error(qv::cat("None supplied for argument dtype for Transformer '", name,
                               "'. A tf.dtypes.DType must be supplied, e.g. tf.float64."));
    // No autocast: Keras would narrow float64 timestamps and columns to float32 before encoding.
    a.super().attr("__init__")(py::arg("dtype") = a["dtype"], py::arg("name") = name, py::arg("trainable") = false,
                               py::arg("autocast") = false);
    return none();
}

// Hands out the stored collection itself, not a copy, so a change made through it also shows in
// get_config.
py::object sub_transformers(const Args& a) { return a["self"].attr("_sub_transformers"); }

py::object get_config(const Args& a) {
    const auto& self = a["self"];
    // Starts from the Keras layer's own config and then adds or replaces entries. The direction is
    // not among those written here, which is why from_dict takes inverse as a separate argument:
    // one config can serve either direction.
    py::dict config = a.super().attr("get_config")();
    // The bare class name is the key by which get_sub_transformers finds the class in the
    // registry.
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["col"] = self.attr("_col");
    config["dtype"] = self.attr("dtype");
    py::dict nested;
    // Keyed by layer name, in the order of the sub-transformers, which a dict preserves. Names
    // must be distinct: two equal ones would leave a single entry, and the rebuilt list would be
    // shorter.
    for (auto sub : self.attr("_sub_transformers")) nested[sub.attr("name")] = sub.attr("get_config")();
    config["sub_transformers"] = nested;
    return std::move(config);
}

py::object get_sub_transformers(const Args& a) {
    // A static method has no cls argument, so the registry is requested for the class that defines
    // this method.
    py::object registry = uses().get_registry(a.defining_class());
    py::list rebuilt;
    // The keys are ignored, since a transformer computes its name again when it is built. The
    // order of the map becomes the order of the list.
    for (auto entry : py::reinterpret_borrow<py::dict>(a["d"])) {
        py::object config = py::reinterpret_borrow<py::object>(entry.second);
        py::object sub_class = registry[config[py::str("__class__")]];
        // The parent's direction is handed to each child, so a nested tree is rebuilt facing one
        // way.
        rebuilt.append(sub_class.attr("from_dict")(config, a["inverse"]));
    }
    return std::move(rebuilt);
}

// Module-level, so that pickle finds it by name (a bound class method is no such thing).
py::object rebuild(const Args& a) { return a["cls"].attr("from_dict")(a["config"], a["inverse"]); }

// Pickled as its config map and direction: a built layer holds resources (lookup tables) that
// cannot be pickled, and the config rebuilds everything else.
py::object reduce(py::handle rebuild_function, const Args& a) {
    const auto& self = a["self"];
    // Pickle calls the function with this inner tuple, so its order must match the parameters of
    // _rebuild: class, config, direction. The class is that of the instance, which restores a
    // subclass as itself. The direction travels separately because get_config leaves it out.
    return py::make_tuple(rebuild_function,
                          py::make_tuple(py::type::handle_of(self), self.attr("get_config")(), self.attr("inverse")));
}

}  // namespace

QUORVEL_MODULE(transformer, m) {
    const auto& typing = uses().typing;
    // The type variable must exist before the class, whose Generic base is subscripted with it.
    // That base is also what lets subclasses write Transformer[SomeMeta].
    py::object meta_t = typing.attr("TypeVar")("MetaT", py::arg("bound") = uses().meta);
    m.attr("MetaT") = meta_t;
    // The bound is given as a string because the class is not defined yet at this point.
    m.attr("TransformerT") = typing.attr("TypeVar")("TransformerT", py::arg("bound") = "Transformer");
    // Defined ahead of the class because the __reduce__ lambda captures it by value.
    py::object rebuild_function = qv::def(m, "_rebuild", {arg("cls"), arg("config"), arg("inverse")}, rebuild);

    qv::ClassBuilder(m, "Transformer",
                     py::make_tuple(uses().abc, uses().preprocessing_layer, typing.attr("Generic")[meta_t]))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("col").exact(qv::str_), arg("inverse"), arg("dtype"),
                 arg("sub_transformers", none())},
                init, kInitDoc)
        .property("columns", qv::not_overridden, "Input column names to be processed.", true)
        .property("features", qv::not_overridden, "Features created by the transformer.", true)
        .property("sub_transformers", sub_transformers, "Ordered collection of sub-transformers.")
        .method("call", {arg("self"), arg("xs").exact(qv::dict_), qv::varargs(), qv::varkw()}, qv::not_overridden,
                "Call the transformation on the input data.", true)
        .method("get_config", {arg("self")}, get_config,
                "Create a dictionary of attributes that fully define the layer.")
        .staticmethod("_get_sub_transformers", {arg("d").exact(qv::dict_), arg("inverse")}, get_sub_transformers)
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_), arg("inverse")}, qv::not_overridden,
                     "Create a Transformer from a dictionary of attributes that define it.", true)
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse")}, qv::not_overridden,
                     "Create a Transformer from a Meta object.", true)
        .method("__reduce__", {arg("self")},
                [rebuild_function](const Args& a) { return reduce(rebuild_function, a); })
        .build_into(m);
}
