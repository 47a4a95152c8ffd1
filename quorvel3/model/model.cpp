// Model: the abstract base of the table models (deep, sampling, enumeration). It keeps the meta
// collection and the name, gives a configuration map holding the name and no default callbacks,
// and declares what every model must provide.
#include <quorvel/support.hpp>

#include "models/learner_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
using qv::not_overridden;
namespace ql = qv::learners;

struct Uses {
    py::object abc = qv::import("abc");
    py::object typing = qv::import("typing");
    py::object str = qv::builtin("str");
    py::object meta_collection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object getattr_static = qv::import("inspect").attr("getattr_static");
    py::object property = qv::builtin("property");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Abstract base of the table models.\n"
    "\n"
    "Attributes:\n"
    "    profile_collection: MetaCollection of the columns that the model covers.\n"
    "    name: Name of the model.";

const char* const kInitDoc =
    "Initialise the model.\n"
    "\n"
    "Args:\n"
    "    profile_collection: MetaCollection of the columns that the model covers.\n"
    "    name: Name of the model, defaults to the class name.";

// A Keras model owns its name (a read-only property that its own constructor sets): the base
// leaves it alone there.
bool framework_owns_name(py::handle self) {
    py::object attribute = uses().getattr_static(py::type::handle_of(self), "name", none());
    return py::isinstance(attribute, uses().property);
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    // Stored past Keras's attribute tracking: a deep model calls this before the framework's
    // constructor has run.
    qv::set_untracked(self, "_profile_collection", a["profile_collection"]);
    if (!framework_owns_name(self)) {
        py::object name = a["name"];
        if (!qv::truthy(name)) name = py::type::handle_of(self).attr("__name__");
        qv::set_untracked(self, "name", name);
    }
    return none();
}

py::object profile_collection(const Args& a) { return a["self"].attr("_profile_collection"); }

py::object get_callbacks(const Args&) { return py::list(); }

// What the deep model's training step reads: every feature it covers.
py::object trained_cols(const Args& a) { return py::list(a["self"].attr("cols")); }

py::object get_config(const Args& a) {
    py::dict config;
    config["name"] = a["self"].attr("name");
    return std::move(config);
}

}  // namespace

QUORVEL_MODULE(model, m) {
    const auto& in = uses();
    qv::ClassBuilder(m, "Model", py::make_tuple(in.abc.attr("ABC")))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("profile_collection").annotated(in.meta_collection),
                 arg("name", none()).annotated(in.typing.attr("Optional")[in.str]).exact(qv::str_).or_none()},
                init, kInitDoc)
        .property("profile_collection", profile_collection, "MetaCollection of the columns that the model covers.")
        .property("cols", not_overridden, "Names of the features that the model covers.", true)
        .property("trained_cols", trained_cols,
                  "Names of the features that the model's fit reads from the training stream: its cols, unless it\n"
                  "fits from its metas alone.")
        .method("fit", ql::fit_params(), not_overridden, "Fit the model.", true)
        .method("fit_spark", ql::fit_spark_params(), not_overridden, "Fit the model on a Spark table.", true)
        .method("sample", {arg("self"), arg("num_rows"), arg("seed", none())}, not_overridden,
                "Sample a feature dictionary of num_rows rows.", true)
        .method("get_callbacks", {arg("self"), arg("distributed")}, get_callbacks,
                "Get the default keras callbacks for the model: none unless a model adds its own.")
        .method("get_config", {arg("self")}, get_config, "Get a dictionary of the attributes that define the model.")
        .classmethod("from_config", ql::from_config_params(), not_overridden,
                     "Create a model from a config dictionary of its attributes.", true)
        .build_into(m);
}
