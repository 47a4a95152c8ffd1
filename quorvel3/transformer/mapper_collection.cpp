// TransformerCollection: column transformers applied in order over one shared map of tensors,
// built from a meta collection forward (columns to features) or inverse (features to columns).
#include <quorvel/support.hpp>

#include "mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;

struct Uses {
    py::object layer = qv::import("tensorflow").attr("keras").attr("layers").attr("Layer");
    py::object transformer_factory = qv::import("quorvel3.transformer.mapper_factory").attr("TransformerFactory");
    py::object pass_through = qv::import("quorvel3.transformer.transformers").attr("PassThroughTransformer");
    py::object typing = qv::import("typing");
    py::object meta_collection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object assert_dict_is_config_for_class = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    py::object get_registry = qv::import("quorvel3.utils").attr("get_registry");
    py::object transformer = qm::transformer_base();
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Callable container for column transformers.\n"
    "\n"
    "Args:\n"
    "    transformers: collection of column transformers applied to a tf.data.Dataset.";

const char* const kFromProfileCollectionDoc =
    "Create the forward or inverse collection of a meta collection.\n\n"
    "The first column of every EnumerationModel override record passes through unchanged; every\n"
    "other column, and then its missing-value companion, gets the transformers the factory chooses.";

py::object init(const Args& a) {
    // No autocast: Keras would narrow float64 columns to float32 before they are encoded.
    a.super().attr("__init__")(py::arg("autocast") = false);
    a["self"].attr("_transformers") = a["transformers"];
    return none();
}

py::object transformers(const Args& a) { return qm::plain_list(a["self"].attr("_transformers")); }

py::set union_of(py::handle self, const char* names) {
    py::set result;
    for (auto member : self.attr("_transformers"))
        for (auto name : member.attr(names)) qv::set_add(result, name);
    return result;
}

py::object columns(const Args& a) { return union_of(a["self"], "columns"); }

py::object features(const Args& a) { return union_of(a["self"], "features"); }

py::object call(const Args& a) {
    py::dict shared = py::reinterpret_borrow<py::dict>(a["inputs"]);
    py::list members = qm::plain_list(a["self"].attr("_transformers"));
    for (auto member : members) {
        py::dict written = member(shared);
        for (auto entry : written) shared[entry.first] = entry.second;
    }
    py::dict features;
    for (auto member : members) {
        for (auto name : member.attr("features")) {
            if (!shared.contains(name)) qv::key_error(name);
            features[name] = shared[name];
        }
    }
    return std::move(features);
}

py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::dict config;
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["columns"] = qm::plain_list(self.attr("columns"));
    config["features"] = qm::plain_list(self.attr("features"));
    py::dict members;
    for (auto member : self.attr("_transformers")) members[member.attr("name")] = member.attr("get_config")();
    config["transformers"] = members;
    return std::move(config);
}

py::object from_dict(const Args& a) {
    const auto& d = a["d"];
    uses().assert_dict_is_config_for_class(d, a["cls"]);
    py::object registry = uses().get_registry(uses().transformer);
    py::list members;
    for (auto entry : py::dict(d[py::str("transformers")])) {
        py::object config = py::reinterpret_borrow<py::object>(entry.second);
        members.append(registry[config[py::str("__class__")]].attr("from_dict")(config, a["inverse"]));
    }
    return a["cls"](py::arg("transformers") = members);
}

// The enumeration model samples no missing-value companion, so a column that has one could
// never be sampled by it.
void refuse_enumeration_with_missing_values(py::handle meta) {
    if (meta.attr("missing_value_profile").is_none()) return;
    qv::value_error(qv::cat("Column '", meta.attr("name"),
                            "' has missing values and cannot be modelled by an EnumerationModel, which samples "
                            "no missing values."));
}

// Column name -> its transformers, in the order the names first appear: the first column of
// every EnumerationModel record passes through.
py::dict enumeration_plan(py::handle profile_collection, py::handle model_overrides) {
    py::dict plan;
    if (model_overrides.is_none()) return plan;
    for (auto record : model_overrides) {
        py::object type = record[py::str("type")];
        if (!type.equal(py::str("EnumerationModel"))) continue;
        py::object name = record[py::str("columns")][py::int_(0)];
        py::object meta = profile_collection[name];
        refuse_enumeration_with_missing_values(meta);
        py::list members;
        members.append(uses().pass_through.attr("from_meta")(meta));
        plan[name] = members;
    }
    return plan;
}

py::object from_profile_collection(const Args& a) {
    const auto& inverse = a["inverse"];
    py::dict plan = enumeration_plan(a["profile_collection"], a["model_overrides"]);
    auto factory = [&] { return uses().transformer_factory(**a.keywords({"quantile_distribution"})); };
    for (auto column : a["profile_collection"].attr("metas")) {
        if (plan.contains(column.attr("name"))) continue;
        for (auto meta : ck::column_metas(column))
            plan[meta.attr("name")] = factory().attr("get_transformer")(meta, inverse);
    }
    py::list members;
    for (auto entry : plan)
        for (auto member : entry.second) members.append(member);
    return a["cls"](members);
}

// Pickled as its members, each of which pickles through its own config.
py::object reduce(const Args& a) {
    const auto& self = a["self"];
    return py::make_tuple(py::type::handle_of(self), py::make_tuple(qm::plain_list(self.attr("_transformers"))));
}

}  // namespace

QUORVEL_MODULE(mapper_collection, m) {
    py::object collection_t =
        uses().typing.attr("TypeVar")("TransformerCollectionT", py::arg("bound") = "TransformerCollection");
    m.attr("TransformerCollectionT") = collection_t;

    qv::ClassBuilder(m, "TransformerCollection", py::make_tuple(uses().layer))
        .doc(kDoc)
        .method("__init__", {arg("self"), arg("transformers")}, init)
        .property("transformers", transformers, "The column transformers, in the order they are applied.")
        .property("columns", columns, "Names of the columns read (forward) or rebuilt (inverse) by the transformers.")
        .property("features", features,
                  "Names of the features produced (forward) or consumed (inverse) by the transformers.")
        .method("call", {arg("self"), arg("inputs").exact(qv::dict_), qv::varargs(), qv::varkw()}, call,
                "Apply every transformer in order to one shared map and return the features they name.")
        .method("get_config", {arg("self")}, get_config,
                "Create a dictionary of attributes that define the collection.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_), arg("inverse")}, from_dict,
                     "Create a TransformerCollection from a dictionary of attributes that define it.", false,
                     collection_t)
        .classmethod("from_profile_collection",
                     {arg("cls"), arg("profile_collection").annotated(uses().meta_collection), arg("inverse", false),
                      arg("quantile_distribution", "normal").exact(qv::str_),
                      arg("model_overrides", none()).exact(qv::list_).or_none()},
                     from_profile_collection, kFromProfileCollectionDoc)
        .method("__reduce__", {arg("self")}, reduce)
        .build_into(m);
}
