// The model schemas: validated records between a model override record and a model. A schema
// builds its model over a meta collection, and describes a built model as an override record.
#include <quorvel/records.hpp>
#include <quorvel/support.hpp>

namespace {

namespace rec = qv::records;
using qv::arg;
using qv::Args;
using qv::none;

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
    py::object given = a["profile_collection"];
    py::list columns;
    for (auto column : model.attr("profile_collection").attr("keys")())
        if (given.contains(column)) columns.append(column);
    py::dict config;
    config["columns"] = columns;
    config["type"] = py::type::handle_of(model).attr("__name__");
    config["name"] = model.attr("name");
    return config;
}

// The engine class a deep schema names: only the engines the library ships, exported by
// quorvel3.layer; any other name would let a record call an arbitrary object.
py::object engine_class(py::handle layer_package, py::handle name) {
    py::object layer_base = qv::import("keras").attr("layers").attr("Layer");
    auto is_engine = [&](py::handle candidate) {
        return PyType_Check(candidate.ptr()) && PyObject_IsSubclass(candidate.ptr(), layer_base.ptr()) == 1 &&
               py::str(candidate.attr("__module__")).attr("startswith")("quorvel3.layer.engines.").cast<bool>();
    };
    if (PyUnicode_Check(name.ptr())) {
        py::object found = py::getattr(layer_package, name, none());
        if (is_engine(found)) return found;
    }
    py::list known;
    for (auto attribute : qv::import("builtins").attr("dir")(layer_package))
        if (is_engine(py::getattr(layer_package, attribute))) known.append(attribute);
    qv::value_error(qv::cat("Unknown engine ", qv::Repr{name}, ": the engines are ", known, "."));
}

// A concrete schema: `type` narrowed to its model's class name.
qv::ClassBuilder concrete_schema(py::handle m, const char* name, py::handle base, const char* type,
                                 const char* doc) {
    qv::ClassBuilder builder(m, name, py::make_tuple(base));
    builder.doc(doc).annotate("type", rec::typing("Literal")[py::str(type)], py::str(type));
    return builder;
}

}  // namespace

QUORVEL_MODULE(base_learners, m) {
    py::object layer_package = qv::import("quorvel3.layer");
    py::object meta_collection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object model_class = qv::import("quorvel3.model.model").attr("Model");
    py::object deep_model = qv::import("quorvel3.model.models.deep_table_learner").attr("DeepTableModel");
    py::object sampling_model = qv::import("quorvel3.model.models.draw_learner").attr("SamplingModel");
    py::object enumeration_model = qv::import("quorvel3.model.models.enumeration_learner").attr("EnumerationModel");
    auto str = rec::builtin("str");
    auto integer = rec::builtin("int");
    auto config_type = rec::typing("Dict")[py::make_tuple(str, rec::typing("Any"))];
    auto get_config_params = [&] {
        return std::vector<qv::Param>{arg("model").annotated(model_class),
                                      arg("profile_collection").annotated(meta_collection)};
    };
    auto get_model_params = [&] { return std::vector<qv::Param>{arg("self"), arg("profile_collection").annotated(meta_collection)}; };

    qv::ClassBuilder base(m, "ModelSchema",
                          py::make_tuple(rec::pydantic().attr("BaseModel"), qv::import("abc").attr("ABC")));
    base.doc(kModelSchemaDoc)
        .attr("Config", rec::untouched_config(m, "ModelSchema"))
        .annotate("columns", rec::list_of(str), rec::field(rec::required(), "List of columns to be modelled"))
        .annotate("name", rec::optional(str), rec::field(none(), "Name of the model"))
        .annotate("type", str, py::str("Model"));
    base.attr("validate_columns_unique",
              rec::field_validator("columns", base.function("validate_columns_unique", {arg("cls"), arg("value")},
                                                            [](const Args& a) {
                                                                py::object value = a["value"];
                                                                if (py::len(py::set(value)) < py::len(value))
                                                                    qv::value_error(qv::cat(
                                                                        "Got repeated column names in Model ",
                                                                        a["cls"].attr("__name__"), ". Got ", value, "."));
                                                                return value;
                                                            },
                                                            "Validate that single model does not have repeated columns.")));
    base.classmethod(
            "get_subclasses", {arg("cls")}, [](const Args& a) { return py::object(py::tuple(a["cls"].attr("__subclasses__")())); },
            "Reports the subclasses of the parent.")
        .method("get_model", get_model_params(), [](const Args&) -> py::object { qv::not_implemented(); },
                "Factory method to create Model instance from GenerativeModel instance.", true)
        .staticmethod("get_config", get_config_params(), [](const Args& a) { return py::object(base_config(a)); },
                      "Convenience method to get dictionary that can be used for config generation.", config_type);
    py::object model_schema = base.build_into(m);
    auto base_config_of = [model_schema](const Args& a) {
        return py::dict(model_schema.attr("get_config")(a["model"], a["profile_collection"]));
    };

    auto deep = concrete_schema(m, "DeepTableModelSchema", model_schema, "DeepTableModel", kDeepDoc);
    deep.annotate("engine", rec::optional(str), py::str("LatentEngine"))
        .attr("Config", qv::ClassBuilder(m, "Config", py::tuple())
                            .qualname("DeepTableModelSchema.Config")
                            .attr("arbitrary_types_allowed", py::bool_(true))
                            .build())
        .method("get_model", get_model_params(),
                [layer_package, deep_model](const Args& a) {
                    const auto& self = a["self"];
                    py::object name = self.attr("engine");
                    // No engine named: the deep model makes its own default engine.
                    py::object engine = name.is_none() ? none() : engine_class(layer_package, name)();
                    return deep_model(py::arg("profile_collection") = a["profile_collection"],
                                      py::arg("engine") = engine, py::arg("name") = self.attr("name"));
                })
        .staticmethod("get_config", get_config_params(), [base_config_of](const Args& a) {
            py::dict config = base_config_of(a);
            config["engine"] = py::type::handle_of(a["model"].attr("engine")).attr("__name__");
            return py::object(config);
        }, {}, config_type);
    deep.build_into(m);

    auto enumeration = concrete_schema(m, "EnumerationModelSchema", model_schema, "EnumerationModel", kEnumerationDoc);
    enumeration.annotate("start", integer, py::int_(1))
        .annotate("step", integer, py::int_(1))
        .method("get_model", get_model_params(),
                [enumeration_model](const Args& a) {
                    const auto& self = a["self"];
                    return enumeration_model(py::arg("profile_collection") = a["profile_collection"],
                                             py::arg("start") = self.attr("start"), py::arg("step") = self.attr("step"),
                                             py::arg("name") = self.attr("name"));
                })
        .staticmethod("get_config", get_config_params(), [base_config_of](const Args& a) {
            py::dict config = base_config_of(a);
            config["start"] = a["model"].attr("start");
            config["step"] = a["model"].attr("step");
            return py::object(config);
        }, {}, config_type);
    enumeration.build_into(m);

    auto sampling = concrete_schema(m, "SamplingModelSchema", model_schema, "SamplingModel", kSamplingDoc);
    sampling.method("get_model", get_model_params(), [sampling_model](const Args& a) {
        return sampling_model(py::arg("profile_collection") = a["profile_collection"],
                              py::arg("name") = a["self"].attr("name"));
    });
    sampling.build_into(m);
}
