// The model schemas: validated records between a model override record and a model. A schema
// builds its model over a meta collection, and describes a built model as an override record.
#include <quorvel/records.hpp>
#include <quorvel/support.hpp>

namespace {

namespace rec = qv::records;
using qv::arg;
using qv::Args;
using qv::none;

// The Python classes and modules that the schemas refer to, reached through uses(). The model
// classes are kept as objects to call or annotate with, while quorvel3.layer is kept as a module
// because engine_class looks engines up in it by name at each call.
struct Uses {
    py::object layer_package = qv::import("quorvel3.layer");
    py::object meta_collection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object model = qv::import("quorvel3.model.model").attr("Model");
    py::object deep_model = qv::import("quorvel3.model.models.deep_table_learner").attr("DeepTableModel");
    py::object sampling_model = qv::import("quorvel3.model.models.draw_learner").attr("SamplingModel");
    py::object enumeration_model = qv::import("quorvel3.model.models.enumeration_learner").attr("EnumerationModel");
    py::object layer = qv::tensorflow().attr("keras").attr("layers").attr("Layer");
    py::object base_model = rec::pydantic().attr("BaseModel");
    py::object abc = qv::import("abc").attr("ABC");
    py::object dir = qv::builtin("dir");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kModelSchemaDoc =
    "Base class for interface between SynthesizerConfig and Model implementations.\n"
    "\n"
    "Attributes:\n"
    "    columns (List(str)): List of columns to be modelled.\n"
    "    name (str): Name of model.\n"
    "    type (str): Type of model to be instantiated. Type is the name of the Model class.";

const char* const kDeepDoc =
    "A Table model and keras.Model for deep generative synthesis.\n"
    "\n"
    "Attributes:\n"
    "    engine: Engine to use for the model.";

const char* const kEnumerationDoc =
    "Model that enumerates row indexes.\n"
    "\n"
    "Attributes:\n"
    "    start: Start value of the enumeration.\n"
    "    step: Step value of the enumeration.";

const char* const kSamplingDoc =
    "Model that samples the unique values of one column.\n"
    "\n"
    "Metas corresponding to the column must be CategoricalMeta. The sampled values are category\n"
    "indices, which an inverse CategoricalTransformer turns back into categories.";

// The override record of any model: its columns that the given collection holds, its class, its name.
py::dict base_config(const Args& a) {
    const auto& model = a["model"];
    const auto& given = a["profile_collection"];
    py::list columns;
    // Walks the model's own keys, so the list follows the model's column order and silently drops
    // what the given collection lacks: a model over a, b, c with a collection of c and a yields
    // [a, c]. With no column in common the list is empty.
    for (auto column : model.attr("profile_collection").attr("keys")())
        if (given.contains(column)) columns.append(column);
    py::dict config;
    config["columns"] = columns;
    // The class name is what concrete_schema fixes as the only accepted `type`, so the record
    // validates against the schema of the same model. Renaming a model class without its schema's
    // string would break that match.
    config["type"] = py::type::handle_of(model).attr("__name__");
    config["name"] = model.attr("name");
    return config;
}

// The engine class a deep schema names: only the engines the library ships, exported by
// quorvel3.layer; any other name would let a record call an arbitrary object.
py::object engine_class(py::handle name) {
    const auto& layer_package = uses().layer_package;
    // The type check comes first, so that None from a failed lookup, or a submodule, is turned
    // down before the subclass test. The prefix ends in a dot: the class must be defined in a
    // module below quorvel3.layer.engines, so other layers exported by quorvel3.layer do not pass.
    auto is_engine = [&](py::handle candidate) {
        return PyType_Check(candidate.ptr()) && qv::is_subclass(candidate, uses().layer) &&
               py::str(candidate.attr("__module__")).attr("startswith")("quorvel3.layer.engines.").cast<bool>();
    };
    // A name that is not a string skips the lookup and ends in the same error as an unknown one,
    // instead of a TypeError from getattr.
    if (PyUnicode_Check(name.ptr())) {
        py::object found = py::getattr(layer_package, name, none());
        if (is_engine(found)) return found;
    }
    // Reached only on failure. The names go through the same test as the lookup, so the message
    // lists exactly what would have been accepted.
    py::list known;
    for (auto attribute : uses().dir(layer_package))
        if (is_engine(py::getattr(layer_package, attribute))) known.append(attribute);
    // No return follows, so this function relies on value_error throwing.
    qv::value_error(qv::cat("Unknown engine ", qv::Repr{name}, ": the engines are ", known, "."));
}

// Compares the count of distinct names with the count of names: [a, b, a] has 2 against 3 and is
// refused, while an empty list has 0 against 0 and passes.
py::object validate_columns_unique(const Args& a) {
    const auto& value = a["value"];
    if (py::len(py::set(value)) < py::len(value))
        qv::value_error(
            qv::cat("Got repeated column names in Model ", a["cls"].attr("__name__"), ". Got ", value, "."));
    // Pydantic stores what a validator returns, so the list must be handed back even though it is
    // unchanged.
    return value;
}

py::object get_subclasses(const Args& a) { return py::tuple(qv::direct_subclasses(a["cls"])); }

py::object get_config(const Args& a) { return base_config(a); }

// The engine name is resolved here, not when the record is validated, so an unknown name raises
// only once the model is built. The engine class is called without arguments, which gives each
// model a new engine with default settings.
py::object deep_get_model(const Args& a) {
    const auto& self = a["self"];
    py::object name = self.attr("engine");
    // No engine named: the deep model makes its own default engine.
    py::object engine = name.is_none() ? none() : engine_class(name)();
    // The model covers the whole collection passed in; the schema's `columns` is not consulted
    // here. A name of None is replaced by "DeepTableModel" in the model's constructor.
    return uses().deep_model(py::arg("profile_collection") = a["profile_collection"], py::arg("engine") = engine,
                             py::arg("name") = self.attr("name"));
}

py::object deep_get_config(const Args& a) {
    py::dict config = base_config(a);
    // Only the engine's class name is recorded, not its settings: a model rebuilt from this record
    // gets a default engine of that class. The name is in the form engine_class looks up.
    config["engine"] = py::type::handle_of(a["model"].attr("engine")).attr("__name__");
    return std::move(config);
}

py::object enumeration_get_model(const Args& a) {
    const auto& self = a["self"];
    return uses().enumeration_model(py::arg("profile_collection") = a["profile_collection"],
                                    py::arg("start") = self.attr("start"), py::arg("step") = self.attr("step"),
                                    py::arg("name") = self.attr("name"));
}

// Extends the common record with the two fields that enumeration_get_model passes back to the
// constructor, read from the built model since this is a static method without a schema instance.
py::object enumeration_get_config(const Args& a) {
    py::dict config = base_config(a);
    config["start"] = a["model"].attr("start");
    config["step"] = a["model"].attr("step");
    return std::move(config);
}

py::object sampling_get_model(const Args& a) {
    return uses().sampling_model(py::arg("profile_collection") = a["profile_collection"],
                                 py::arg("name") = a["self"].attr("name"));
}

// Shared by the base declaration and every override, so that their signatures stay the same.
std::vector<qv::Param> get_model_params() {
    return {arg("self"), arg("profile_collection").annotated(uses().meta_collection)};
}

std::vector<qv::Param> get_config_params() {
    return {arg("model").annotated(uses().model), arg("profile_collection").annotated(uses().meta_collection)};
}

// A concrete schema: `type` narrowed to its model's class name.
qv::ClassBuilder concrete_schema(py::handle m, const char* name, py::handle base, const char* type,
                                 const char* doc) {
    qv::ClassBuilder builder(m, name, py::make_tuple(base));
    // The class name serves as both the sole allowed value and the default: a record for
    // EnumerationModelSchema may omit `type`, but any value other than "EnumerationModel" fails
    // validation.
    builder.doc(doc).annotate("type", rec::typing("Literal")[py::str(type)], py::str(type));
    return builder;
}

}  // namespace

QUORVEL_MODULE(base_learners, m) {
    const auto& in = uses();
    auto str = rec::builtin("str");
    auto config_type = rec::typing("Dict")[py::make_tuple(str, rec::typing("Any"))];

    qv::ClassBuilder base(m, "ModelSchema", py::make_tuple(in.base_model, in.abc));
    base.doc(kModelSchemaDoc)
        .attr("Config", rec::untouched_config(m, "ModelSchema"))
        .annotate("columns", rec::list_of(str), rec::field(rec::required(), "List of columns to be modelled"))
        .annotate("name", rec::optional(str), rec::field(none(), "Name of the model"))
        .annotate("type", str, py::str("Model"));
    // Registered on the base for `columns`, so the concrete schemas inherit the check without
    // declaring it.
    base.attr("validate_columns_unique",
              rec::field_validator("columns", base.function("validate_columns_unique", {arg("cls"), arg("value")},
                                                            validate_columns_unique,
                                                            "Validate that single model does not have repeated "
                                                            "columns.")))
        .classmethod("get_subclasses", {arg("cls")}, get_subclasses, "Reports the subclasses of the parent.")
        .method("get_model", get_model_params(), qv::not_overridden,
                "Factory method to create Model instance from GenerativeModel instance.", true)
        .staticmethod("get_config", get_config_params(), get_config,
                      "Convenience method to get dictionary that can be used for config generation.", config_type);
    // The base must be built before the concrete schemas, which take the finished class as their
    // parent.
    py::object model_schema = base.build_into(m);

    // The default engine is a name, so an omitted `engine` goes through engine_class; only an
    // explicit None leaves the choice to the model's constructor.
    concrete_schema(m, "DeepTableModelSchema", model_schema, "DeepTableModel", kDeepDoc)
        .annotate("engine", rec::optional(str), py::str("LatentEngine"))
        .attr("Config", qv::ClassBuilder(m, "Config", py::tuple())
                            .qualname("DeepTableModelSchema.Config")
                            .attr("arbitrary_types_allowed", py::bool_(true))
                            .build())
        .method("get_model", get_model_params(), deep_get_model)
        .staticmethod("get_config", get_config_params(), deep_get_config, {}, config_type)
        .build_into(m);

    concrete_schema(m, "EnumerationModelSchema", model_schema, "EnumerationModel", kEnumerationDoc)
        .annotate("start", rec::builtin("int"), py::int_(1))
        .annotate("step", rec::builtin("int"), py::int_(1))
        .method("get_model", get_model_params(), enumeration_get_model)
        .staticmethod("get_config", get_config_params(), enumeration_get_config, {}, config_type)
        .build_into(m);

    // Keeps the inherited get_config, since a sampling model has nothing to record beyond columns,
    // type and name.
    concrete_schema(m, "SamplingModelSchema", model_schema, "SamplingModel", kSamplingDoc)
        .method("get_model", get_model_params(), sampling_get_model)
        .build_into(m);
}
