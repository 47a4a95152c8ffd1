// ModelCollection: the models of one synthesizer, keyed by the columns each covers; trains them
// one after another and merges their samples into one feature dictionary.
#include <quorvel/support.hpp>

#include <memory>
#include <vector>

#include "models/learner_support.hpp"

namespace {

namespace ql = qv::learners;

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object typing = qv::import("typing");
    py::object str = qv::builtin("str");
    py::object model = qv::import("quorvel3.model.model").attr("Model");
    py::object progress_manager = qv::import("quorvel3.model.callbacks").attr("ProgressManager");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc = "Container of Models. Mapping between tuple of col names and Model.";

py::dict entries(py::handle self) { return self.attr("_models"); }

py::list models_of(py::handle self) { return py::list(entries(self).attr("values")()); }

// The base callbacks every model trains with: the caller's, or one progress callback shared by all.
py::list base_callbacks(const Args& a) {
    if (!a["callbacks"].is_none()) return a["callbacks"];
    py::list shared;
    shared.append(uses().progress_manager(py::arg("monitor") = "loss", py::arg("verbose") = a["verbose"]));
    return shared;
}

// A new list: the base callbacks, then the model's own (list concatenation, so a result that is
// not a list is refused as Python refuses it).
py::object callbacks_for(py::handle model, const py::list& base, bool distributed) {
    return base + model.attr("get_callbacks")(py::arg("distributed") = distributed);
}

py::object init(const Args& a) {
    py::dict models;  // a repeated key keeps its first position, holding the later model
    for (auto model : a["models"]) models[py::tuple(model.attr("cols"))] = model;
    a["self"].attr("_models") = models;
    return none();
}

py::object get_item(const Args& a) {
    const auto& key = a["key"];
    py::dict models = entries(a["self"]);
    if (!models.contains(key)) qv::key_error(key);
    return models[key];
}

py::object iterate(const Args& a) { return py::iter(entries(a["self"])); }

py::object length(const Args& a) { return py::int_(py::len(entries(a["self"]))); }

py::object models(const Args& a) { return models_of(a["self"]); }

py::object fit(const Args& a) {
    py::list base = base_callbacks(a);
    // The default progress callback alone writes to the console.
    py::object verbose = a["callbacks"].is_none() ? py::int_(0) : a["verbose"];
    for (auto model : models_of(a["self"]))
        model.attr("fit")(a["data"], **a.keywords({"epochs", "steps_per_epoch"}),
                          py::arg("callbacks") = callbacks_for(model, base, false), py::arg("verbose") = verbose);
    return a["self"];
}

py::object fit_spark(const Args& a) {
    py::list base = base_callbacks(a);
    for (auto model : models_of(a["self"]))
        model.attr("fit_spark")(**a.keywords({"table_source", "mapper_collection", "profile_collection", "batch_size",
                                              "epochs", "steps_per_epoch", "num_workers"}),
                                py::arg("callbacks") = callbacks_for(model, base, true), py::arg("verbose") = 0);
    return a["self"];
}

py::object sample(const Args& a) {
    py::dict sampled_data;  // a later model's feature keeps the first position
    for (auto model : models_of(a["self"]))
        sampled_data.attr("update")(model.attr("sample")(a["num_rows"], a["seed"]));
    return std::move(sampled_data);
}

// A model's drawer of one sample's slices (slice index -> that slice's features): its own, or, for a
// model of another kind, its whole sample drawn once and sliced.
py::object drawer_of(py::handle model, const Args& a) {
    if (py::hasattr(model, "_slice_drawer"))
        return model.attr("_slice_drawer")(**a.keywords({"num_rows", "seed", "slice_rows"}));
    return qv::drawer_of_whole("quorvel3.model.learner_collection", model.attr("sample")(a["num_rows"], a["seed"]),
                               a["num_rows"].cast<long long>(), a["slice_rows"].cast<long long>());
}

// `_slice_drawer`: slice `index` of every model's features merged as `sample` merges them; each slice
// drawn only when asked for, so that one slice's features are held at a time.
py::object slice_drawer(const Args& a) {
    auto drawers = std::make_shared<std::vector<py::object>>();
    for (auto model : models_of(a["self"])) drawers->push_back(drawer_of(model, a));
    return qv::make_function("quorvel3.model.learner_collection", "ModelCollection.slice_of_sample", {arg("index")},
                             [drawers](const Args& d) {
                                 py::dict sampled_data;
                                 for (const auto& draw : *drawers) sampled_data.attr("update")(draw(d["index"]));
                                 return py::object(std::move(sampled_data));
                             });
}

// `_sample_row_bytes`: what drawing one row holds at most, over all models; a model that does not say
// holds a number per column.
py::object sample_row_bytes(const Args& a) {
    long long bytes = 0;
    for (auto model : models_of(a["self"]))
        bytes += py::hasattr(model, "_sample_row_bytes") ? model.attr("_sample_row_bytes").cast<long long>()
                                                          : 8 * static_cast<long long>(py::len(model.attr("cols")));
    return py::int_(bytes);
}

}  // namespace

QUORVEL_MODULE(learner_collection, m) {
    const auto& in = uses();
    py::object key_type = in.typing.attr("Tuple")[py::make_tuple(in.str, py::ellipsis())];
    py::object mapping = in.typing.attr("Mapping")[py::make_tuple(key_type, in.model)];

    qv::ClassBuilder(m, "ModelCollection", py::make_tuple(mapping))
        .doc(kDoc)
        .method("__init__", {arg("self"), arg("models").annotated(in.typing.attr("Sequence")[in.model])}, init)
        .method("__getitem__", {arg("self"), arg("key").exact(qv::tuple_)}, get_item)
        .method("__iter__", {arg("self")}, iterate)
        .method("__len__", {arg("self")}, length)
        .property("models", models, "List of the underlying Models.")
        .method("fit",
                {arg("self"), arg("data"), arg("epochs").exact(qv::int_), arg("steps_per_epoch").exact(qv::int_),
                 arg("callbacks", none()).exact(qv::list_).or_none(), arg("verbose", 1).exact(qv::int_)},
                fit,
                "Fit the models on the data locally (non-distributed)\n\n"
                "verbose: 0 = silent, 1 = minor, 2 = full detailed output.")
        .method("fit_spark",
                {arg("self"), arg("table_source"), arg("mapper_collection"), arg("profile_collection"),
                 arg("batch_size").exact(qv::int_), arg("epochs").exact(qv::int_),
                 arg("steps_per_epoch").exact(qv::int_), arg("num_workers").exact(qv::int_),
                 arg("callbacks", none()).exact(qv::list_).or_none(), arg("verbose", 1).exact(qv::int_)},
                fit_spark,
                "Fit the models on the data with spark.\n\n"
                "verbose: 0 = silent, 1 = minor, 2 = full detailed output.")
        .method("sample", {arg("self"), arg("num_rows").exact(qv::int_), arg("seed", none()).exact(qv::int_).or_none()},
                sample, "Sample from each underlying model and return a dict of tensors.")
        .method("_slice_drawer",
                ql::slice_drawer_params(),
                slice_drawer,
                "A function of a slice's index that draws that slice of a sample of num_rows rows in slices of\n"
                "slice_rows from every model, merged as sample merges them.")
        .property("_sample_row_bytes", sample_row_bytes, "Bytes that drawing one row holds at most, over all models.")
        .build_into(m);
}
