// ModelCollection: the models of one synthesizer, keyed by the columns each covers; trains them
// one after another and merges their samples into one feature dictionary.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

py::dict entries(py::handle self) { return self.attr("_models"); }

py::list models_of(py::handle self) { return py::list(entries(self).attr("values")()); }

void require_optional_list(py::handle value, const char* argument) {
    qv::require_exact(value, &PyList_Type, argument, true);
}

// The base callbacks every model trains with: the caller's, or one progress callback shared by all.
py::list base_callbacks(const Args& a, py::handle progress_manager) {
    if (!a["callbacks"].is_none()) return a["callbacks"];
    py::list shared;
    shared.append(progress_manager(py::arg("monitor") = "loss", py::arg("verbose") = a["verbose"]));
    return shared;
}

// A new list: the base callbacks, then the model's own (list concatenation, so a result that is
// not a list is refused as Python refuses it).
py::object callbacks_for(py::handle model, const py::list& base, bool distributed) {
    py::object own = model.attr("get_callbacks")(py::arg("distributed") = distributed);
    PyObject* joined = PyNumber_Add(base.ptr(), own.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

const char* const kDoc = "Container of Models. Mapping between tuple of col names and Model.";

}  // namespace

QUORVEL_MODULE(learner_collection, m) {
    auto typing = qv::import("typing");
    py::object str = qv::import("builtins").attr("str");
    py::object model_class = qv::import("quorvel3.model.model").attr("Model");
    py::object progress_manager = qv::import("quorvel3.model.callbacks").attr("ProgressManager");
    py::object key_type = typing.attr("Tuple")[py::make_tuple(str, py::ellipsis())];
    py::object mapping = typing.attr("Mapping")[py::make_tuple(key_type, model_class)];

    qv::ClassBuilder(m, "ModelCollection", py::make_tuple(mapping))
        .doc(kDoc)
        .method("__init__", {arg("self"), arg("models").annotated(typing.attr("Sequence")[model_class])},
                [](const Args& a) {
                    py::dict models;  // a repeated key keeps its first position, holding the later model
                    for (auto model : a["models"]) models[py::tuple(model.attr("cols"))] = model;
                    a["self"].attr("_models") = models;
                    return none();
                })
        .method("__getitem__", {arg("self"), arg("key")},
                [](const Args& a) -> py::object {
                    const auto& key = a["key"];
                    qv::require_tuple(key, "key");
                    py::dict models = entries(a["self"]);
                    if (!models.contains(key)) qv::key_error(key);
                    return models[key];
                })
        .method("__iter__", {arg("self")}, [](const Args& a) { return py::object(py::iter(entries(a["self"]))); })
        .method("__len__", {arg("self")},
                [](const Args& a) { return py::object(py::int_(py::len(entries(a["self"])))); })
        .property(
            "models", [](const Args& a) { return py::object(models_of(a["self"])); }, "List of the underlying Models.")
        .method("fit",
                {arg("self"), arg("data"), arg("epochs"), arg("steps_per_epoch"), arg("callbacks", none()),
                 arg("verbose", py::int_(1))},
                [progress_manager](const Args& a) {
                    qv::require_int(a["epochs"], "epochs");
                    qv::require_int(a["steps_per_epoch"], "steps_per_epoch");
                    require_optional_list(a["callbacks"], "callbacks");
                    qv::require_int(a["verbose"], "verbose");
                    py::list base = base_callbacks(a, progress_manager);
                    // The default progress callback alone writes to the console.
                    py::object verbose = a["callbacks"].is_none() ? py::int_(0) : a["verbose"];
                    for (auto model : models_of(a["self"]))
                        model.attr("fit")(a["data"], py::arg("epochs") = a["epochs"],
                                          py::arg("steps_per_epoch") = a["steps_per_epoch"],
                                          py::arg("callbacks") = callbacks_for(model, base, false),
                                          py::arg("verbose") = verbose);
                    return a["self"];
                },
                "Fit the models on the data locally (non-distributed)\n\n"
                "verbose: 0 = silent, 1 = minor, 2 = full detailed output.")
        .method("fit_spark",
                {arg("self"), arg("table_source"), arg("mapper_collection"), arg("profile_collection"),
                 arg("batch_size"), arg("epochs"), arg("steps_per_epoch"), arg("num_workers"),
                 arg("callbacks", none()), arg("verbose", py::int_(1))},
                [progress_manager](const Args& a) {
                    for (const char* name : {"batch_size", "epochs", "steps_per_epoch", "num_workers"})
                        qv::require_int(a[name], name);
                    require_optional_list(a["callbacks"], "callbacks");
                    qv::require_int(a["verbose"], "verbose");
                    py::list base = base_callbacks(a, progress_manager);
                    for (auto model : models_of(a["self"]))
                        model.attr("fit_spark")(
                            py::arg("table_source") = a["table_source"],
                            py::arg("mapper_collection") = a["mapper_collection"],
                            py::arg("profile_collection") = a["profile_collection"],
                            py::arg("batch_size") = a["batch_size"], py::arg("epochs") = a["epochs"],
                            py::arg("steps_per_epoch") = a["steps_per_epoch"],
                            py::arg("num_workers") = a["num_workers"],
                            py::arg("callbacks") = callbacks_for(model, base, true), py::arg("verbose") = 0);
                    return a["self"];
                },
                "Fit the models on the data with spark.\n\n"
                "verbose: 0 = silent, 1 = minor, 2 = full detailed output.")
        .method("sample", {arg("self"), arg("num_rows"), arg("seed", none())},
                [](const Args& a) {
                    qv::require_int(a["num_rows"], "num_rows");
                    qv::require_exact(a["seed"], &PyLong_Type, "seed", true);
                    py::dict sampled_data;  // a later model's feature keeps the first position
                    for (auto model : models_of(a["self"])) sampled_data.attr("update")(model.attr("sample")(a["num_rows"], a["seed"]));
                    return py::object(sampled_data);
                },
                "Sample from each underlying model and return a dict of tensors.")
        .build_into(m);
}
