// The configuration records: SynthesizerConfig and its sections (training, hyperparameters,
// generation). Records hand back copies of what they hold, so a caller's entries (model
// overrides, meta overrides, masks) are never consumed or changed through them.
#include <quorvel/support.hpp>

#include <vector>

namespace {

namespace rec = qv::records;
using qv::arg;
using qv::Args;

struct Uses {
    py::object base_model = qv::import("pydantic").attr("BaseModel");
    py::object validator = qv::import("pydantic").attr("validator");
    py::object forbid = qv::import("pydantic").attr("Extra").attr("forbid");
    py::object deepcopy = qv::import("copy").attr("deepcopy");
    // Counts take whole integers only: pydantic's int would cut 2.7 to 2 and read true as 1.
    py::object whole = qv::import("pydantic").attr("StrictInt");
    // A count of epochs, rows or a batch below 1 would only fail after a whole training run.
    py::object count = qv::import("pydantic").attr("conint")(py::arg("strict") = true, py::arg("ge") = 1);
    py::object entries = rec::list_of(rec::typing("Dict")[py::make_tuple(qv::builtin("str"), rec::typing("Any"))]);
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// Training options settled from None to their defaults, in declaration order after "masks".
const char* const kSettledOptions[] = {"meta_overrides",          "model_overrides", "max_deep_categories",
                                       "category_threshold_multiplier", "num_quantiles",   "min_num_unique"};

// None stands for "the default" wherever an option is given.
py::object settle_none(const Args& a) {
    return a["value"].is_none() ? a["field"].attr("get_default")() : a["value"];
}

py::object none_settler(const qv::ClassBuilder& train) {
    py::tuple settled(std::size(kSettledOptions));
    for (size_t i = 0; i < std::size(kSettledOptions); ++i) settled[i] = py::str(kSettledOptions[i]);
    auto settle = train.function("settle_none", {arg("cls"), arg("value"), arg("field")}, settle_none);
    return uses().validator(*settled, py::arg("pre") = true)(settle);
}

// A mask entry in its nested form, the mask's fields in a map under "kwargs", as a new flat
// entry: its keys then reach the mask, and its check of the keys, as flat ones do. A key given
// both ways is refused rather than one of the two values dropped.
py::object flat_entry(const py::dict& entry) {
    py::str kwargs("kwargs");
    if (!entry.contains(kwargs)) return entry;
    py::object nested = entry[kwargs];
    if (!PyDict_Check(nested.ptr()))
        qv::raise_with(PyExc_ValueError, py::str("The \"kwargs\" of a mask entry must be a map of the mask's fields, "
                                                 "got {}.").attr("format")(qv::builtin("type")(nested).attr("__name__")));
    py::dict flat;
    for (auto item : entry)
        if (!kwargs.equal(item.first)) flat[item.first] = item.second;
    for (auto item : py::reinterpret_borrow<py::dict>(nested)) {
        if (flat.contains(item.first))
            qv::raise_with(PyExc_ValueError,
                           py::str("The mask entry gives {!r} both nested under \"kwargs\" and beside it; give it once.")
                               .attr("format")(item.first));
        flat[item.first] = item.second;
    }
    return std::move(flat);
}

py::object flatten_masks(const Args& a) {
    py::list flat;
    for (auto entry : a["value"]) flat.append(flat_entry(py::reinterpret_borrow<py::dict>(entry)));
    return std::move(flat);
}

// The field names that some mask class keeps out of its own repr (keys, tweaks, seeds, salts),
// over every mask class defined so far, a caller's own included. Looked up when a record is
// shown, never at import: the masks' collection imports this module.
py::set secret_mask_fields() {
    py::set names;
    std::vector<py::object> classes{qv::import("quorvel3.mask").attr("Mask")};
    while (!classes.empty()) {
        py::object cls = classes.back();
        classes.pop_back();
        for (auto field : cls.attr("__fields__").attr("values")())
            if (!qv::truthy(field.attr("field_info").attr("repr"))) names.add(field.attr("name"));
        for (auto subclass : qv::direct_subclasses(cls)) classes.push_back(py::reinterpret_borrow<py::object>(subclass));
    }
    return names;
}

// The mask entries as shown: every secret value replaced, the entries themselves untouched.
py::list shown_masks(py::handle entries) {
    py::set secrets = secret_mask_fields();
    py::list shown;
    for (auto entry : entries) {
        if (!PyDict_Check(entry.ptr())) {
            shown.append(entry);
            continue;
        }
        py::dict copy = py::reinterpret_borrow<py::dict>(entry).attr("copy")();
        for (auto name : secrets)
            if (copy.contains(name)) copy[name] = py::str("**********");
        shown.append(copy);
    }
    return shown;
}

// What repr() and str() show of a training record: its fields, with the masks' secrets hidden.
py::object train_repr_args(const Args& a) {
    py::list shown;
    for (auto pair : a.super().attr("__repr_args__")()) {
        py::object name = pair[py::int_(0)];
        if (name.equal(py::str("masks")))
            shown.append(py::make_tuple(name, shown_masks(pair[py::int_(1)])));
        else
            shown.append(pair);
    }
    return shown;
}

// The masks always, then every other training option the caller named, as deep copies: options
// left out keep their consumers' own defaults.
py::object get_train_kwargs(const Args& a) {
    py::object train = a["self"].attr("train");
    py::object named = train.attr("__fields_set__");
    py::dict copies;
    for (auto name : train.attr("__fields__")) {
        if (std::string(py::str(name)) != "masks" && !named.contains(name)) continue;
        copies[name] = uses().deepcopy(train.attr(name));
    }
    return std::move(copies);
}

// A section's Config: the library's functions kept out of the fields, and a misspelt key refused,
// so that it cannot leave its option at the default in silence.
py::object strict_config(py::handle m, const char* owner) {
    py::object config = rec::untouched_config(m, owner);
    config.attr("extra") = uses().forbid;
    return config;
}

}  // namespace

QUORVEL_MODULE(schema, m) {
    const auto& u = uses();
    auto base = py::make_tuple(u.base_model);

    qv::ClassBuilder train(m, "TrainConfig", base);
    train.doc("Options of the training run.")
        .annotate("masks", u.entries,
                  rec::field_factory(qv::builtin("list"),
                                     "Mask configuration entries: each names the mask class under \"type\", "
                                     "its columns under \"columns\" and the mask's own fields."))
        .annotate("meta_overrides", u.entries,
                  rec::field_factory(qv::builtin("list"),
                                     "Meta override records: the column under \"name\", the meta class under \"type\"."))
        .annotate("model_overrides", u.entries,
                  rec::field_factory(qv::builtin("list"),
                                     "Model override records: the columns under \"columns\", the model under "
                                     "\"type\" (text or schema class), and the schema's own fields."))
        .annotate("max_deep_categories", u.whole,
                  rec::field(py::int_(10), "Categorical columns with more categories than the threshold built from "
                                           "this are sampled by frequency instead of learnt."))
        .annotate("category_threshold_multiplier", qv::builtin("float"),
                  rec::field(py::float_(2.5), "Multiplier of the natural logarithm of the row count in that threshold."))
        .annotate("num_quantiles", u.whole, rec::field(py::int_(100), "Quantiles profiled per continuous column."))
        .annotate("min_num_unique", u.whole,
                  rec::field(py::int_(10), "Fewest distinct values for a numeric column to be continuous."))
        .attr("settle_none", none_settler(train))
        .attr("flatten_masks", rec::field_validator("masks", train.function("flatten_masks", {arg("cls"), arg("value")},
                                                                            flatten_masks)))
        .method("__repr_args__", {arg("self")}, train_repr_args)
        .attr("Config", strict_config(m, "TrainConfig"));
    py::object train_config = train.build_into(m);

    py::object hyperparameters_config =
        qv::ClassBuilder(m, "HyperparametersConfig", base)
            .doc("Settings of the training loop.")
            .annotate("epochs", u.count, rec::field(py::int_(400), "Maximum number of training epochs."))
            .annotate("batch_size", u.count, rec::field(py::int_(1024), "Rows per training step."))
            .attr("Config", strict_config(m, "HyperparametersConfig"))
            .build_into(m);

    py::object generate_config =
        qv::ClassBuilder(m, "GenerateConfig", base)
            .doc("Settings of sampling.")
            .annotate("num_rows", rec::optional(u.count),
                      rec::field(py::none(), "Rows to synthesize; None: as many as the input table."))
            .attr("Config", strict_config(m, "GenerateConfig"))
            .build_into(m);

    qv::ClassBuilder(m, "SynthesizerConfig", base)
        .doc("The whole configuration of a synthesizer run.")
        .annotate("train", train_config, rec::field_factory(train_config, "Training options."))
        .annotate("hyperparameters", hyperparameters_config,
                  rec::field_factory(hyperparameters_config, "Training loop settings."))
        .annotate("generate", generate_config, rec::field_factory(generate_config, "Sampling settings."))
        .method("get_train_kwargs", {arg("self")}, get_train_kwargs,
                "The masks and every training option given to the record, settled and copied as keyword arguments:\n"
                "changing them leaves the record, and the caller's entries, as they were.")
        .attr("Config", strict_config(m, "SynthesizerConfig"))
        .build_into(m);
}
