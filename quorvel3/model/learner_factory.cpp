// ModelFactory: gives every column of a meta collection to exactly one model. User overrides
// first, then frequency samplers and enumerators for the columns that qualify, then one
// default model over every column left.
#include <quorvel/support.hpp>

#include "../column_kinds.hpp"
#include "../override_entries.hpp"
#include "models/learner_support.hpp"

#include <algorithm>
#include <cmath>

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace ql = qv::learners;

struct Uses {
    py::object meta_collection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object affine_meta = qv::import("quorvel3.meta").attr("AffineMeta");
    py::object categorical_meta = qv::import("quorvel3.meta").attr("CategoricalMeta");
    py::object model_schema = qv::import("quorvel3.model.models").attr("ModelSchema");
    py::object deep_schema = qv::import("quorvel3.model.models").attr("DeepTableModelSchema");
    py::object sampling_schema = qv::import("quorvel3.model.models").attr("SamplingModelSchema");
    py::object enumeration_schema = qv::import("quorvel3.model.models").attr("EnumerationModelSchema");
    py::object model_collection = qv::import("quorvel3.model.learner_collection").attr("ModelCollection");
    py::object get_registry = qv::import("quorvel3.utils").attr("get_registry");
    py::object real = qv::import("numbers").attr("Real");
    py::object is_abstract = qv::import("inspect").attr("isabstract");
    py::object validation_error = qv::import("pydantic").attr("ValidationError");
    py::object warn = qv::import("warnings").attr("warn");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Factory methods for creating models from meta collections.\n"
    "\n"
    "Columns named by a model override record go to the model the record names; of the columns\n"
    "left, categorical columns with many categories get a SamplingModel and evenly spaced,\n"
    "all-distinct integer columns without missing values an EnumerationModel (from the column's\n"
    "minimum upwards by the size of its gap); every column still left goes to one model of the\n"
    "default type, unless each of them is single-valued without missing values: their\n"
    "transformers rebuild such columns without any model.";

py::object sub_collection(py::list metas, py::handle num_rows) {
    return uses().meta_collection(py::arg("metas") = metas, py::arg("num_rows") = num_rows);
}

// The model a schema builds over the given metas.
py::object model_over(py::handle schema, py::list metas, py::handle num_rows) {
    return schema.attr("get_model")(py::arg("profile_collection") = sub_collection(metas, num_rows));
}

// A model over columns that are rebuilt without one only would have no output to learn.
bool needs_a_model(py::handle meta) { return !ck::rebuilt_without_a_model(meta); }

// "type" value -> schema class, rebuilt on every call so that subclasses defined later are found.
// Two classes with one "type": the one nearer to ModelSchema wins, then the first in name order.
py::dict schema_lookup() {
    py::dict registry = uses().get_registry(uses().model_schema);
    py::list names = py::list(registry.attr("keys")());
    names.attr("sort")();
    py::dict lookup;
    for (auto name : names) {
        py::object cls = registry[name];
        py::object type = py::dict(cls.attr("__fields__"))["type"].attr("default");
        if (lookup.contains(type) && py::len(lookup[type].attr("__mro__")) <= py::len(cls.attr("__mro__"))) continue;
        lookup[type] = cls;
    }
    return lookup;
}

// The "type" names of the models a record can choose (the lookup less its abstract schemas), sorted.
std::string model_types(const py::dict& lookup) {
    py::list names;
    for (auto item : lookup)
        if (!qv::truthy(uses().is_abstract(item.second))) names.append(item.first);
    names.attr("sort")();
    return qv::str(py::str(", ").attr("join")(names));
}

// A record's "columns" given as one text ("columns: cost" in a YAML file) would be read letter by
// letter: refused, with the list it stands for.
void refuse_columns_as_text(py::handle record, size_t position) {
    py::object columns = record[py::str("columns")];
    if (PyUnicode_Check(columns.ptr()))
        qv::value_error(qv::cat("Entry ", position, " of model_overrides gives \"columns\" the text ",
                                qv::Repr{columns}, ", where a list of names is meant: write columns: [", columns,
                                "]."));
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    const auto& multiplier = a["category_threshold_multiplier"];
    if (!py::isinstance(multiplier, uses().real))
        qv::type_error(qv::cat("Argument 'category_threshold_multiplier' must be a real number, got ",
                               qv::type_name(py::type::handle_of(multiplier)), "."));
    self.attr("default_model_type") = a["default_model_type"];
    self.attr("default_model_kwargs") =
        a["default_model_kwargs"].is_none() ? py::dict() : py::dict(a["default_model_kwargs"]);
    self.attr("max_deep_categories") = a["max_deep_categories"];
    self.attr("category_threshold_multiplier") = py::float_(multiplier);
    return none();
}

py::object build_learner_collection(const Args& a) {
    py::object chosen =
        a["self"].attr("from_profile_collection")(**a.keywords({"profile_collection", "model_overrides"}));
    return uses().model_collection(py::arg("models") = chosen);
}

py::object from_profile_collection(const Args& a) {
    const auto& self = a["self"];
    py::object collection = a["profile_collection"];
    py::object num_rows = collection.attr("num_rows");
    py::dict metas_dict;
    for (auto meta : collection.attr("metas")) metas_dict[meta.attr("name")] = meta;
    py::object overrides = a["model_overrides"];
    if (overrides.is_none() || py::len(overrides) == 0) overrides = py::list();
    py::object deletion = self.attr("_meta_dict_deletion");

    py::list chosen = self.attr("get_override_models")(py::arg("metas_dict") = metas_dict,
                                                        py::arg("num_rows") = num_rows,
                                                        py::arg("model_overrides") = overrides);
    deletion(chosen, metas_dict);
    py::list inferred = self.attr("get_inferred_models")(py::arg("metas_dict") = metas_dict,
                                                          py::arg("num_rows") = num_rows);
    deletion(inferred, metas_dict);
    py::list fallback = self.attr("get_default_model")(py::arg("metas_dict") = metas_dict,
                                                        py::arg("num_rows") = num_rows);
    return chosen + inferred + fallback;
}

// A record naming a column that the table lacks: refused naming the record, the column and the
// names the table holds, as the records name them (cleaned); a caller's name of a column, with the
// cleaned name to write.
py::object refuse_unknown_override_columns(const Args& a) {
    size_t position = 0;
    for (auto record : a["model_overrides"]) {
        if (py::isinstance<py::dict>(record) && py::reinterpret_borrow<py::dict>(record).contains("columns"))
            refuse_columns_as_text(record, position);
        ++position;
    }
    py::object caller_names = a["caller_names"].is_none() ? py::dict() : a["caller_names"];
    qv::override_entries::refuse_unknown_columns(a["model_overrides"], "model_overrides", "columns", a["names"],
                                                 caller_names);
    return none();
}

// The shape of override records as a configuration file may give them wrong, refused before any
// table is read, each naming its record: no "columns", a text where their list is meant, no
// "type", a "type" that names no model (with the models it may name), or a column that two records
// give (or one lists twice).
py::object refuse_malformed_overrides(const Args& a) {
    py::dict lookup = schema_lookup();
    size_t position = 0;
    for (auto record : a["model_overrides"]) {
        if (PyDict_Check(record.ptr())) {
            py::dict entry = py::reinterpret_borrow<py::dict>(record);
            if (!entry.contains("columns"))
                qv::value_error(qv::cat("Entry ", position, " of model_overrides has no \"columns\": list the "
                                        "columns of its model (columns: [a, b])."));
            refuse_columns_as_text(entry, position);
            if (!entry.contains("type"))
                qv::value_error(qv::cat("Entry ", position, " of model_overrides has no \"type\": name its model, "
                                        "one of ", model_types(lookup), "."));
            py::object type = entry["type"];
            bool named = PyUnicode_Check(type.ptr()) && lookup.contains(type) &&
                         !qv::truthy(uses().is_abstract(lookup[type]));
            if (!named && !(PyType_Check(type.ptr()) && qv::is_subclass(type, uses().model_schema)))
                qv::value_error(qv::cat("Entry ", position, " of model_overrides has the \"type\" ", qv::Repr{type},
                                        ", which names no model; the models are ", model_types(lookup), "."));
        }
        ++position;
    }
    qv::override_entries::refuse_columns_given_twice(a["model_overrides"], "model_overrides", "columns", "model");
    return none();
}

// For the command, which checks the numbers of the records against their schemas before Spark starts.
py::object schema_lookup_of(const Args&) { return schema_lookup(); }

// How a refusal names a record's columns: each with its storage type and its meta.
std::string columns_described(const py::list& metas) {
    std::string named;
    for (auto meta : metas)
        named += qv::cat(named.empty() ? "" : ", ", qv::Repr{meta.attr("name")}, " (", meta.attr("observed_dtype"),
                         ", ", qv::type_name(py::type::handle_of(meta)), ")");
    return qv::cat(py::len(metas) == 1 ? "the column " : "the columns ", named);
}

// What a schema or a model refused, on one line: a validation error's fields and messages, or the
// error's text, ending in a full stop.
std::string refusal_text(py::handle error) {
    std::string text;
    if (py::isinstance(error, uses().validation_error)) {
        for (auto each : error.attr("errors")()) {
            py::object location = py::str(".").attr("join")(qv::builtin("map")(qv::builtin("str"), each["loc"]));
            text += qv::cat(text.empty() ? "" : "; ", location, ": ", each["msg"]);
        }
    } else {
        text = qv::str(error);
    }
    if (text.empty() || text.back() != '.') text += ".";
    return text;
}

const char* const kCategoricalIntegers =
    " (an integer column of fewer distinct values than min_num_unique is described by CategoricalMeta: a "
    "meta_overrides entry can give it AffineMeta)";

// An enumerator generates an integer column described by AffineMeta: any other is refused, naming
// the record, the column and its type (the model's own check is an assertion, gone under -O).
void require_enumerable(const py::list& metas, size_t position, py::handle model_type) {
    for (auto meta : metas) {
        if (ql::is_integer_column(meta)) continue;
        bool integers = ck::is_storage(meta.attr("observed_dtype"), {"INTEGER", "LONG"});
        qv::value_error(qv::cat("Entry ", position, " of model_overrides gives ", columns_described(metas),
                                " the model ", model_type,
                                ", which enumerates only an integer column described by AffineMeta",
                                integers ? kCategoricalIntegers : "", "."));
    }
}

// A schema's fields; none for a class of another kind that a record names itself.
py::dict schema_fields(py::handle schema_class) { return py::getattr(schema_class, "__fields__", py::dict()); }

// How a refusal names a record's model: its schema's "type", or the class a record gives itself.
py::object model_type_of(py::handle schema_class) {
    py::object field = schema_fields(schema_class).attr("get")("type");
    return field.is_none() ? py::repr(schema_class) : py::object(field.attr("default"));
}

// The keys of a record that its schema has no field for, which the schema drops: said in a warning.
void warn_of_ignored_keys(py::handle record, py::handle schema_class, size_t position, py::handle model_type) {
    py::dict fields = schema_fields(schema_class);
    if (fields.empty()) return;
    for (auto key : record)
        if (!fields.contains(key))
            uses().warn(qv::cat("Entry ", position, " of model_overrides gives the model ", model_type, " the key ",
                                qv::Repr{key}, ", which it has no field for, so it is ignored."));
}

// The metas of a record's columns as one collection, which refuses a column listed twice: the
// refusal names the record and the column.
py::object record_collection(const py::list& metas, py::handle num_rows, size_t position) {
    try {
        return sub_collection(metas, num_rows);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        py::set seen;
        for (auto meta : metas) {
            py::object name = meta.attr("name");
            if (seen.contains(name)) qv::override_entries::refuse_listed_twice("model_overrides", position, name);
            seen.add(name);
        }
        throw;
    }
}

// The model of one record, over the collection of its columns' metas. What its schema or its model
// refuses names the record, its columns and the model.
py::object override_model(py::handle schema_class, py::handle columns, py::handle record,
                          py::handle profile_collection, size_t position, py::handle model_type) {
    py::list metas = profile_collection.attr("metas");
    bool enumerates = PyType_Check(schema_class.ptr()) && qv::is_subclass(schema_class, uses().enumeration_schema);
    if (enumerates) require_enumerable(metas, position, model_type);
    try {
        py::object schema = schema_class(py::arg("columns") = columns, **py::reinterpret_borrow<py::dict>(record));
        return schema.attr("get_model")(py::arg("profile_collection") = profile_collection);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_AssertionError)) throw;
        qv::value_error(qv::cat("Entry ", position, " of model_overrides gives ", columns_described(metas),
                                " the model ", model_type, ", which refuses ", py::len(metas) == 1 ? "it" : "them",
                                ": ", refusal_text(error.value())));
    }
}

py::object get_override_models(const Args& a) {
    py::dict lookup = schema_lookup();
    const auto& metas_dict = a["metas_dict"];
    a["self"].attr("_refuse_unknown_override_columns")(a["model_overrides"], py::list(metas_dict.attr("keys")()));
    py::list result;
    size_t position = 0;
    // The records are consumed: each loses "type" and "columns" as it is read.
    for (auto handle : a["model_overrides"]) {
        py::object record = py::reinterpret_borrow<py::object>(handle);
        py::list metas;
        for (auto column : record[py::str("columns")]) metas.append(metas_dict[column]);
        size_t at = position++;
        py::object profile_collection = record_collection(metas, a["num_rows"], at);
        py::object schema_class = record.attr("pop")("type");
        if (PyUnicode_Check(schema_class.ptr())) {
            if (!lookup.contains(schema_class)) qv::key_error(schema_class);
            schema_class = lookup[schema_class];
        }
        py::object model_type = model_type_of(schema_class);
        py::object columns = record.attr("pop")("columns");
        // A record of no column models nothing: ignored, as it always was, and said.
        if (metas.empty()) {
            uses().warn(qv::cat("Entry ", at, " of model_overrides lists no column, so its model ", model_type,
                                " is ignored."));
            continue;
        }
        // Columns that each hold one value and no missing cell need no model, whichever one the record
        // names: a deep model would have no output to learn, and an enumerator or a frequency sampler
        // takes no constant column.
        if (std::none_of(metas.begin(), metas.end(), needs_a_model)) continue;
        warn_of_ignored_keys(record, schema_class, at, model_type);
        result.append(override_model(schema_class, columns, record, profile_collection, at, model_type));
    }
    return std::move(result);
}

py::object get_inferred_models(const Args& a) {
    const auto& self = a["self"];
    const auto& num_rows = a["num_rows"];
    py::list result;
    for (auto item : py::dict(a["metas_dict"])) {
        py::object meta = py::reinterpret_borrow<py::object>(item.second);
        py::list metas, columns;
        metas.append(meta);
        columns.append(item.first);
        if (py::isinstance(meta, uses().categorical_meta) && qv::truthy(self.attr("_use_draw_learner")(meta, num_rows)))
            result.append(model_over(uses().sampling_schema(py::arg("columns") = columns), metas, num_rows));
        if (py::isinstance(meta, uses().affine_meta) && qv::truthy(self.attr("_use_enumeration_learner")(meta))) {
            py::object min_value = meta.attr("min_value");
            py::object start = (min_value.is_none() || !qv::truthy(min_value)) ? py::int_(0) : min_value;
            // From the minimum upwards: a column stepping downwards in row order (newest first) has a
            // negative gap, which would run below its minimum.
            py::object step = qv::builtin("abs")(meta.attr("intervals")[py::int_(0)]);
            py::object schema = uses().enumeration_schema(py::arg("columns") = columns, py::arg("start") = start,
                                                          py::arg("step") = step);
            result.append(model_over(schema, metas, num_rows));
        }
    }
    return std::move(result);
}

py::object get_default_model(const Args& a) {
    py::dict metas_dict = a["metas_dict"];
    py::list result;
    py::list metas(metas_dict.attr("values")());
    if (std::none_of(metas.begin(), metas.end(), needs_a_model)) return std::move(result);
    const auto& self = a["self"];
    py::object schema = self.attr("default_model_type")(py::arg("columns") = py::list(metas_dict.attr("keys")()),
                                                        **py::dict(self.attr("default_model_kwargs")));
    result.append(model_over(schema, metas, a["num_rows"]));
    return std::move(result);
}

py::object meta_dict_deletion(const Args& a) {
    const auto& metas_dict = a["metas_dict"];
    // A column two models claim fails here, on its second removal.
    for (auto model : a["models"])
        for (auto meta : model.attr("profile_collection").attr("metas")) metas_dict.attr("pop")(meta.attr("name"));
    return none();
}

py::object use_draw_learner(const Args& a) {
    const auto& self = a["self"];
    double floor = py::float_(self.attr("max_deep_categories"));
    double scaled = py::float_(self.attr("category_threshold_multiplier")).cast<double>() *
                    std::log(py::float_(a["num_rows"]).cast<double>());
    double threshold = scaled > floor ? scaled : floor;
    return py::bool_(static_cast<double>(py::len(a["meta"].attr("categories"))) > threshold);
}

py::object use_enumeration_learner(const Args& a) {
    const auto& meta = a["meta"];
    py::object intervals = meta.attr("intervals");
    bool evenly_spaced = !intervals.is_none() && py::len(intervals) == 1;
    return py::bool_(evenly_spaced && meta.attr("missing_value_profile").is_none());
}

}  // namespace

QUORVEL_MODULE(learner_factory, m) {
    const auto& in = uses();
    qv::ClassBuilder(m, "ModelFactory", py::make_tuple())
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("default_model_type", in.deep_schema),
                 arg("default_model_kwargs", none()).exact(qv::dict_).or_none(),
                 arg("max_deep_categories", 10).exact(qv::int_), arg("category_threshold_multiplier", 2.5)},
                init)
        .method("build_learner_collection",
                {arg("self"), arg("profile_collection"), arg("model_overrides", none()).exact(qv::list_).or_none()},
                build_learner_collection,
                "Build the ModelCollection of the models chosen for every column of the meta collection.")
        .method("from_profile_collection",
                {arg("self"), arg("profile_collection"), arg("model_overrides", none()).exact(qv::list_).or_none()},
                from_profile_collection,
                "A new list of models covering every column of the meta collection: override models in\n"
                "record order, inferred models in column order, then the default model.")
        .method("get_override_models",
                {arg("self"), arg("model_overrides").exact(qv::list_), arg("metas_dict").exact(qv::dict_),
                 arg("num_rows").exact(qv::int_)},
                get_override_models,
                "One model per model override record, in record order; none for a record whose columns are\n"
                "all single-valued without missing values (their transformers rebuild them).\n"
                "Consumes the records' \"type\" and \"columns\".")
        .staticmethod("_refuse_unknown_override_columns",
                      {arg("model_overrides").exact(qv::list_), arg("names"),
                       arg("caller_names", none()).exact(qv::dict_).or_none()},
                      refuse_unknown_override_columns,
                      "Refuse a model override record naming a column that none of names is; one naming a caller's\n"
                      "name of a column (caller_names maps each of names to it) is told the name to write.")
        .staticmethod("_refuse_malformed_overrides", {arg("model_overrides").exact(qv::list_)},
                      refuse_malformed_overrides,
                      "Refuse a model override record without \"columns\" or \"type\", one giving its columns as a\n"
                      "text or whose \"type\" names no model, and a column that two records give (or one lists\n"
                      "twice), naming the records: what a configuration file's reader checks before any table is\n"
                      "read.")
        .staticmethod("_schema_lookup", {}, schema_lookup_of,
                      "The model schema class that each \"type\" of a model override record names.")
        .method("get_inferred_models",
                {arg("self"), arg("metas_dict").exact(qv::dict_), arg("num_rows").exact(qv::int_)},
                get_inferred_models,
                "Frequency samplers and enumerators for the columns that qualify, in column order.")
        .method("get_default_model",
                {arg("self"), arg("metas_dict").exact(qv::dict_), arg("num_rows").exact(qv::int_)},
                get_default_model,
                "The default model over every column of metas_dict, in a list; empty when no column is left\n"
                "or every column left is single-valued without missing values.")
        .staticmethod("_meta_dict_deletion", {arg("models").exact(qv::list_), arg("metas_dict").exact(qv::dict_)},
                      meta_dict_deletion, "Remove the columns of the models from metas_dict.")
        .method("_use_draw_learner", {arg("self"), arg("meta"), arg("num_rows")}, use_draw_learner,
                "Whether the categorical column has too many categories for the deep model.")
        .staticmethod("_use_enumeration_learner", {arg("meta")}, use_enumeration_learner,
                      "Whether the affine column is evenly spaced and has no missing values.")
        .build_into(m);
}
