// TransformerCollection: column transformers applied in order over one shared map of tensors,
// built from a meta collection forward (columns to features) or inverse (features to columns).
#include <quorvel/support.hpp>

#include "mapper_contract.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;

struct Uses {
    py::object tf = qv::tensorflow();
    py::object layer = tf.attr("keras").attr("layers").attr("Layer");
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
    "The first column of every EnumerationModel override record passes through unchanged, unless it\n"
    "holds one value and no missing cell (no model samples it); every other column, and then its\n"
    "missing-value companion, gets the transformers the factory chooses.";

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

void write(py::dict& shared, py::handle written) {
    for (auto entry : py::reinterpret_borrow<py::dict>(written)) shared[entry.first] = entry.second;
}

// Runs the members over the shared map with the results of running them one by one in order. A
// member depends on every earlier member that reads or writes a name it reads or writes (its
// columns and features); every member that no pending member blocks runs, those that can run
// together (mapper_contract.hpp) wait until no other can, then run as one call per class. A
// column's own transformers keep their order; a wide table's quantile transformers, for one, all
// map in one set of operations instead of one set per column.
void run_members(py::dict& shared, const py::list& members) {
    std::vector<std::vector<std::string>> footprints;
    for (auto member : members) {
        std::vector<std::string> names;
        for (const char* side : {"columns", "features"})
            for (auto name : member.attr(side)) names.push_back(qv::str(name));
        footprints.push_back(std::move(names));
    }
    std::vector<bool> done(py::len(members), false);
    size_t left = done.size();
    while (left > 0) {
        std::set<std::string> blocked;  // names of the pending members met so far in this sweep
        py::dict together;              // class -> its members that are ready, in order
        for (size_t i = 0; i < done.size(); ++i) {
            if (done[i]) continue;
            const auto& names = footprints[i];
            bool ready = std::none_of(names.begin(), names.end(), [&](const std::string& n) { return blocked.count(n); });
            py::object member = members[i];
            if (ready && !qm::runs_together(member)) {
                write(shared, member(shared));
                done[i] = true;
                --left;
                continue;
            }
            if (ready) {
                py::handle cls = py::type::handle_of(member);
                if (!together.contains(cls)) together[cls] = py::list();
                py::list(together[cls]).append(py::make_tuple(i, member));
            }
            blocked.insert(names.begin(), names.end());
        }
        for (auto group : together) {
            py::list picked;
            for (auto entry : group.second) {
                size_t i = entry[py::int_(0)].cast<size_t>();
                picked.append(entry[py::int_(1)]);
                done[i] = true;
                --left;
            }
            write(shared, group.first.attr(qm::kCallTogether)(picked, shared));
        }
    }
}

py::object call(const Args& a) {
    py::dict shared = py::reinterpret_borrow<py::dict>(a["inputs"]);
    py::list members = qm::plain_list(a["self"].attr("_transformers"));
    run_members(shared, members);
    py::dict features;
    for (auto member : members) {
        for (auto name : member.attr("features")) {
            if (!shared.contains(name)) qv::key_error(name);
            features[name] = shared[name];
        }
    }
    return std::move(features);
}

// The collection as a traced function of a map with the entries of `signature` (TensorSpecs or
// tensors), any number of rows, for training's stream: traced once per signature and kept, so that
// every later stream reuses the graph instead of building it again. Sampling decodes through a
// graph of its own, made and first called as written (TableSynthesizer).
py::object traced(const Args& a) {
    const auto& self = a["self"];
    py::object function = qv::traced_once(self, "_traced_call", self.attr("__call__"));
    return function.attr("get_concrete_function")(qv::rows_open_map(a["signature"]));
}

// The collection of the members that make one of `features`, in order: the collection itself when every
// member does. Kept for the last set asked for, so that its traced graph serves every later fit.
// A column's members (its companion's included) make features that one model reads, so a member kept
// never reads what a member left out would have written.
py::object making(const Args& a) {
    const auto& self = a["self"];
    py::frozenset wanted(a["features"]);
    py::list all = qm::plain_list(self.attr("_transformers"));
    py::list kept;
    for (auto member : all)
        for (auto name : member.attr("features"))
            if (wanted.contains(name)) {
                kept.append(member);
                break;
            }
    if (py::len(kept) == py::len(all)) return self;
    py::object made = py::getattr(self, "_last_making", none());
    if (!made.is_none() && wanted.equal(made[py::int_(0)])) return made[py::int_(1)];
    py::object collection = py::type::handle_of(self)(kept);
    qv::set_untracked(self, "_last_making", py::make_tuple(wanted, collection));
    return collection;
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
// every EnumerationModel record passes through, unless it is rebuilt without a model.
py::dict enumeration_plan(py::handle profile_collection, py::handle model_overrides) {
    py::dict plan;
    if (model_overrides.is_none()) return plan;
    for (auto record : model_overrides) {
        py::object type = record[py::str("type")];
        if (!type.equal(py::str("EnumerationModel"))) continue;
        py::object name = record[py::str("columns")][py::int_(0)];
        py::object meta = profile_collection[name];
        if (ck::rebuilt_without_a_model(meta)) continue;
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
                "Apply every transformer to one shared map, with the results of applying them in order, and\n"
                "return the features they name.")
        .method("_traced", {arg("self"), arg("signature").exact(qv::dict_)}, traced,
                "The collection traced for maps with the entries of signature (TensorSpecs or tensors) and any\n"
                "number of rows: a concrete function, traced once per signature and kept.")
        .method("_making", {arg("self"), arg("features")}, making,
                "The collection of the members that make one of features, in order (the collection itself when\n"
                "every member does): training's, whose models read no other feature.")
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
