// ModelCollection: the models of one synthesizer, keyed by the columns each covers; trains them
// one after another and merges their samples into one feature dictionary.
#include <quorvel/support.hpp>

namespace {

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
        .build_into(m);
}
