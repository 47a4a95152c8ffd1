// ModelFactory: gives every column of a meta collection to exactly one model. User overrides
// first, then frequency samplers and enumerators for the columns that qualify, then one
// default model over every column left.
#include <quorvel/support.hpp>

#include <cmath>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

void require_optional_list(py::handle value, const char* argument) {
    qv::require_exact(value, &PyList_Type, argument, true);
}

struct Imports {
    py::object meta_collection, affine_meta, categorical_meta, constant_meta, model_collection;
    py::object model_schema, deep_schema, sampling_schema, enumeration_schema, get_registry;
};

py::object sub_collection(const Imports& in, py::list metas, py::handle num_rows) {
    return in.meta_collection(py::arg("metas") = metas, py::arg("num_rows") = num_rows);
}

// A single-valued column without missing values is rebuilt by its inverse transformer alone: a
// model over such columns only would have no output to learn.
bool needs_a_model(const Imports& in, py::handle meta) {
    return !py::isinstance(meta, in.constant_meta) || !meta.attr("missing_value_profile").is_none();
}

// "type" value -> schema class, rebuilt on every call so that subclasses defined later are found.
// Two classes with one "type": the one nearer to ModelSchema wins, then the first in name order.
py::dict schema_lookup(const Imports& in) {
    py::dict registry = in.get_registry(in.model_schema);
    py::list names = py::list(registry.attr("keys")());
    names.attr("sort")();
    py::dict lookup;
    for (auto name : names) {
        py::object cls = registry[name];
        py::object type = py::dict(cls.attr("__fields__"))["type"].attr("default");
        if (lookup.contains(type) &&
            py::len(lookup[type].attr("__mro__")) <= py::len(cls.attr("__mro__")))
            continue;
        lookup[type] = cls;
    }
    return lookup;
}

const char* const kDoc =
    "Factory methods for creating models from meta collections.\n"
    "\n"
    "Columns named by a model override record go to the model the record names; of the columns\n"
    "left, categorical columns with many categories get a SamplingModel and evenly spaced,\n"
    "all-distinct integer columns without missing values an EnumerationModel; every column still\n"
    "left goes to one model of the default type, unless each of them is single-valued without\n"
    "missing values: their transformers rebuild such columns without any model.";

}  // namespace

QUORVEL_MODULE(learner_factory, m) {
    auto meta = qv::import("quorvel3.meta");
    auto models = qv::import("quorvel3.model.models");
    Imports in{meta.attr("MetaCollection"),
               meta.attr("AffineMeta"),
               meta.attr("CategoricalMeta"),
               meta.attr("ConstantMeta"),
               qv::import("quorvel3.model.learner_collection").attr("ModelCollection"),
               models.attr("ModelSchema"),
               models.attr("DeepTableModelSchema"),
               models.attr("SamplingModelSchema"),
               models.attr("EnumerationModelSchema"),
               qv::import("quorvel3.utils").attr("get_registry")};
    py::object real = qv::import("numbers").attr("Real");

    qv::ClassBuilder(m, "ModelFactory", py::make_tuple())
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("default_model_type", in.deep_schema), arg("default_model_kwargs", none()),
                 arg("max_deep_categories", py::int_(10)), arg("category_threshold_multiplier", py::float_(2.5))},
                [real](const Args& a) {
                    const auto& self = a["self"];
                    qv::require_exact(a["default_model_kwargs"], &PyDict_Type, "default_model_kwargs", true);
                    qv::require_int(a["max_deep_categories"], "max_deep_categories");
                    const auto& multiplier = a["category_threshold_multiplier"];
                    if (!py::isinstance(multiplier, real))
                        qv::type_error(qv::cat("Argument 'category_threshold_multiplier' must be a real number, got ",
                                               qv::type_name(py::type::handle_of(multiplier)), "."));
                    self.attr("default_model_type") = a["default_model_type"];
                    self.attr("default_model_kwargs") =
                        a["default_model_kwargs"].is_none() ? py::dict() : py::dict(a["default_model_kwargs"]);
                    self.attr("max_deep_categories") = a["max_deep_categories"];
                    self.attr("category_threshold_multiplier") = py::float_(multiplier);
                    return none();
                })
        .method("build_learner_collection", {arg("self"), arg("profile_collection"), arg("model_overrides", none())},
                [in](const Args& a) {
                    require_optional_list(a["model_overrides"], "model_overrides");
                    py::object chosen = a["self"].attr("from_profile_collection")(
                        py::arg("profile_collection") = a["profile_collection"],
                        py::arg("model_overrides") = a["model_overrides"]);
                    return in.model_collection(py::arg("models") = chosen);
                },
                "Build the ModelCollection of the models chosen for every column of the meta collection.")
        .method("from_profile_collection", {arg("self"), arg("profile_collection"), arg("model_overrides", none())},
                [](const Args& a) {
                    require_optional_list(a["model_overrides"], "model_overrides");
                    const auto& self = a["self"];
                    py::object collection = a["profile_collection"];
                    py::object num_rows = collection.attr("num_rows");
                    py::dict metas_dict;
                    for (auto meta : collection.attr("metas")) metas_dict[meta.attr("name")] = meta;
                    py::object overrides = a["model_overrides"];
                    if (overrides.is_none() || py::len(overrides) == 0) overrides = py::list();
                    py::object deletion = self.attr("_meta_dict_deletion");

                    py::list chosen = self.attr("get_override_models")(
                        py::arg("metas_dict") = metas_dict, py::arg("num_rows") = num_rows,
                        py::arg("model_overrides") = overrides);
                    deletion(chosen, metas_dict);
                    py::list inferred =
                        self.attr("get_inferred_models")(py::arg("metas_dict") = metas_dict, py::arg("num_rows") = num_rows);
                    deletion(inferred, metas_dict);
                    py::list fallback =
                        self.attr("get_default_model")(py::arg("metas_dict") = metas_dict, py::arg("num_rows") = num_rows);
                    py::list result;
                    for (const py::list& part : {chosen, inferred, fallback})
                        for (auto model : part) result.append(model);
                    return py::object(result);
                },
                "A new list of models covering every column of the meta collection: override models in\n"
                "record order, inferred models in column order, then the default model.")
        .method("get_override_models", {arg("self"), arg("model_overrides"), arg("metas_dict"), arg("num_rows")},
                [in](const Args& a) {
                    qv::require_list(a["model_overrides"], "model_overrides");
                    qv::require_dict(a["metas_dict"], "metas_dict");
                    qv::require_int(a["num_rows"], "num_rows");
                    py::dict lookup = schema_lookup(in);
                    py::object metas_dict = a["metas_dict"];
                    py::list result;
                    // The records are consumed: each loses "type" and "columns" as it is read.
                    for (auto handle : a["model_overrides"]) {
                        py::object record = py::reinterpret_borrow<py::object>(handle);
                        py::list metas;
                        for (auto column : record[py::str("columns")]) metas.append(metas_dict[column]);
                        py::object profile_collection = sub_collection(in, metas, a["num_rows"]);
                        py::object schema_class = record.attr("pop")("type");
                        if (PyUnicode_Check(schema_class.ptr())) {
                            if (!lookup.contains(schema_class)) qv::key_error(schema_class);
                            schema_class = lookup[schema_class];
                        }
                        py::object columns = record.attr("pop")("columns");
                        py::object schema = schema_class(py::arg("columns") = columns, **py::dict(record));
                        result.append(schema.attr("get_model")(py::arg("profile_collection") = profile_collection));
                    }
                    return py::object(result);
                },
                "One model per model override record, in record order. Consumes the records' \"type\" and\n"
                "\"columns\".")
        .method("get_inferred_models", {arg("self"), arg("metas_dict"), arg("num_rows")},
                [in](const Args& a) {
                    qv::require_dict(a["metas_dict"], "metas_dict");
                    qv::require_int(a["num_rows"], "num_rows");
                    const auto& self = a["self"];
                    py::list result;
                    for (auto item : py::dict(a["metas_dict"])) {
                        py::object name = py::reinterpret_borrow<py::object>(item.first);
                        py::object meta = py::reinterpret_borrow<py::object>(item.second);
                        auto single = [&] {
                            py::list metas;
                            metas.append(meta);
                            return sub_collection(in, metas, a["num_rows"]);
                        };
                        py::list columns;
                        columns.append(name);
                        if (py::isinstance(meta, in.categorical_meta) &&
                            py::bool_(self.attr("_use_draw_learner")(meta, a["num_rows"]))) {
                            py::object schema = in.sampling_schema(py::arg("columns") = columns);
                            result.append(schema.attr("get_model")(py::arg("profile_collection") = single()));
                        }
                        if (py::isinstance(meta, in.affine_meta) &&
                            py::bool_(self.attr("_use_enumeration_learner")(meta))) {
                            py::object min_value = meta.attr("min_value");
                            py::object start = (min_value.is_none() || !py::bool_(min_value)) ? py::int_(0) : min_value;
                            py::object schema = in.enumeration_schema(py::arg("columns") = columns,
                                                                      py::arg("start") = start,
                                                                      py::arg("step") = meta.attr("intervals")[py::int_(0)]);
                            result.append(schema.attr("get_model")(py::arg("profile_collection") = single()));
                        }
                    }
                    return py::object(result);
                },
                "Frequency samplers and enumerators for the columns that qualify, in column order.")
        .method("get_default_model", {arg("self"), arg("metas_dict"), arg("num_rows")},
                [in](const Args& a) {
                    qv::require_dict(a["metas_dict"], "metas_dict");
                    qv::require_int(a["num_rows"], "num_rows");
                    py::dict metas_dict = a["metas_dict"];
                    py::list result;
                    py::list metas(metas_dict.attr("values")());
                    bool any_needed = false;
                    for (auto meta : metas) any_needed = any_needed || needs_a_model(in, meta);
                    if (!any_needed) return py::object(result);
                    const auto& self = a["self"];
                    py::object schema = self.attr("default_model_type")(
                        py::arg("columns") = py::list(metas_dict.attr("keys")()),
                        **py::dict(self.attr("default_model_kwargs")));
                    py::object profile_collection = sub_collection(in, metas, a["num_rows"]);
                    result.append(schema.attr("get_model")(py::arg("profile_collection") = profile_collection));
                    return py::object(result);
                },
                "The default model over every column of metas_dict, in a list; empty when no column is left\n"
                "or every column left is single-valued without missing values.")
        .staticmethod("_meta_dict_deletion", {arg("models"), arg("metas_dict")},
                      [](const Args& a) {
                          qv::require_list(a["models"], "models");
                          qv::require_dict(a["metas_dict"], "metas_dict");
                          py::object metas_dict = a["metas_dict"];
                          // A column two models claim fails here, on its second removal.
                          for (auto model : a["models"])
                              for (auto meta : model.attr("profile_collection").attr("metas"))
                                  metas_dict.attr("pop")(meta.attr("name"));
                          return none();
                      },
                      "Remove the columns of the models from metas_dict.")
        .method("_use_draw_learner", {arg("self"), arg("meta"), arg("num_rows")},
                [](const Args& a) {
                    const auto& self = a["self"];
                    double floor = py::float_(self.attr("max_deep_categories"));
                    double scaled = py::float_(self.attr("category_threshold_multiplier")).cast<double>() *
                                    std::log(py::float_(a["num_rows"]).cast<double>());
                    double threshold = scaled > floor ? scaled : floor;
                    return py::object(py::bool_(static_cast<double>(py::len(a["meta"].attr("categories"))) > threshold));
                },
                "Whether the categorical column has too many categories for the deep model.")
        .staticmethod("_use_enumeration_learner", {arg("meta")},
                      [](const Args& a) {
                          const auto& meta = a["meta"];
                          py::object intervals = meta.attr("intervals");
                          bool evenly_spaced = !intervals.is_none() && py::len(intervals) == 1;
                          return py::object(py::bool_(evenly_spaced && meta.attr("missing_value_profile").is_none()));
                      },
                      "Whether the affine column is evenly spaced and has no missing values.")
        .build_into(m);
}
