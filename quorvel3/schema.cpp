// The configuration records: SynthesizerConfig and its sections (training, hyperparameters,
// generation). Records hand back copies of what they hold, so a caller's entries (model
// overrides, meta overrides, masks) are never consumed or changed through them.
#include <quorvel/support.hpp>

#include <vector>

namespace {

namespace rec = qv::records;
using qv::arg;
using qv::Args;

// Training options settled from None to their defaults, in declaration order after "masks".
const char* const kSettledOptions[] = {"meta_overrides",          "model_overrides", "max_deep_categories",
                                       "category_threshold_multiplier", "num_quantiles",   "min_num_unique"};

// The masks always, then every other training option the caller named, as deep copies: options
// left out keep their consumers' own defaults.
py::dict copied_options(py::handle record) {
    auto deepcopy = qv::import("copy").attr("deepcopy");
    py::object named = record.attr("__fields_set__");
    py::dict copies;
    for (auto name : record.attr("__fields__")) {
        if (std::string(py::str(name)) != "masks" && !named.contains(name)) continue;
        copies[name] = deepcopy(record.attr(py::str(name)));
    }
    return copies;
}

// The field names that some mask class keeps out of its own repr (keys, tweaks, seeds, salts),
// over every mask class defined so far, a caller's own included. Read when a record is shown,
// never at import: the masks' collection imports this module.
py::set secret_mask_fields() {
    py::set names;
    std::vector<py::object> classes{qv::import("quorvel3.mask").attr("Mask")};
    while (!classes.empty()) {
        py::object cls = classes.back();
        classes.pop_back();
        for (auto field : cls.attr("__fields__").attr("values")())
            if (!qv::truthy(field.attr("field_info").attr("repr"))) names.add(field.attr("name"));
        for (auto subclass : cls.attr("__subclasses__")()) classes.push_back(py::reinterpret_borrow<py::object>(subclass));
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
    for (auto pair : rec::pydantic().attr("BaseModel").attr("__repr_args__")(a["self"])) {
        py::object name = pair[py::int_(0)];
        if (name.equal(py::str("masks")))
            shown.append(py::make_tuple(name, shown_masks(pair[py::int_(1)])));
        else
            shown.append(pair);
    }
    return shown;
}

py::object entries() { return rec::list_of(rec::typing("Dict")[py::make_tuple(rec::builtin("str"), rec::typing("Any"))]); }

py::object section(py::handle m, const char* name, const char* doc, qv::ClassBuilder& builder) {
    py::object config = rec::untouched_config(m, name);
    // A misspelt key must not leave its option at the default in silence.
    config.attr("extra") = rec::pydantic().attr("Extra").attr("forbid");
    builder.doc(doc).attr("Config", config);
    return builder.build_into(m);
}

}  // namespace

QUORVEL_MODULE(schema, m) {
    auto base = py::make_tuple(rec::pydantic().attr("BaseModel"));
    auto integer = rec::builtin("int");

    qv::ClassBuilder train(m, "TrainConfig", base);
    train.annotate("masks", entries(),
                   rec::field_factory(rec::builtin("list"),
                                      "Mask configuration entries: each names the mask class under \"type\", "
                                      "its columns under \"columns\" and the mask's own fields."))
        .annotate("meta_overrides", entries(),
                  rec::field_factory(rec::builtin("list"),
                                     "Meta override records: the column under \"name\", the meta class under \"type\"."))
        .annotate("model_overrides", entries(),
                  rec::field_factory(rec::builtin("list"),
                                     "Model override records: the columns under \"columns\", the model under "
                                     "\"type\" (text or schema class), and the schema's own fields."))
        .annotate("max_deep_categories", integer,
                  rec::field(py::int_(10), "Categorical columns with more categories than the threshold built from "
                                           "this are sampled by frequency instead of learnt."))
        .annotate("category_threshold_multiplier", rec::builtin("float"),
                  rec::field(py::float_(2.5), "Multiplier of the natural logarithm of the row count in that threshold."))
        .annotate("num_quantiles", integer, rec::field(py::int_(100), "Quantiles profiled per continuous column."))
        .annotate("min_num_unique", integer,
                  rec::field(py::int_(10), "Fewest distinct values for a numeric column to be continuous."));
    // None stands for "the default" wherever an option is given.
    auto settle = train.function("settle_none", {arg("cls"), arg("value"), arg("field")}, [](const Args& a) {
        return a["value"].is_none() ? a["field"].attr("get_default")() : a["value"];
    });
    py::tuple settled(std::size(kSettledOptions));
    for (size_t i = 0; i < std::size(kSettledOptions); ++i) settled[i] = py::str(kSettledOptions[i]);
    train.attr("settle_none", rec::pydantic().attr("validator")(*settled, py::arg("pre") = true)(settle));
    train.method("__repr_args__", {arg("self")}, train_repr_args);
    py::object train_config = section(m, "TrainConfig", "Options of the training run.", train);

    qv::ClassBuilder hyperparameters(m, "HyperparametersConfig", base);
    hyperparameters.annotate("epochs", integer, rec::field(py::int_(400), "Maximum number of training epochs."))
        .annotate("batch_size", integer, rec::field(py::int_(1024), "Rows per training step."));
    py::object hyperparameters_config =
        section(m, "HyperparametersConfig", "Settings of the training loop.", hyperparameters);

    qv::ClassBuilder generate(m, "GenerateConfig", base);
    generate.annotate("num_rows", rec::optional(integer),
                      rec::field(py::none(), "Rows to synthesize; None: as many as the input table."));
    py::object generate_config = section(m, "GenerateConfig", "Settings of sampling.", generate);

    qv::ClassBuilder synthesizer(m, "SynthesizerConfig", base);
    synthesizer.annotate("train", train_config, rec::field_factory(train_config, "Training options."))
        .annotate("hyperparameters", hyperparameters_config,
                  rec::field_factory(hyperparameters_config, "Training loop settings."))
        .annotate("generate", generate_config, rec::field_factory(generate_config, "Sampling settings."))
        .method(
            "get_train_kwargs", {arg("self")}, [](const Args& a) { return copied_options(a["self"].attr("train")); },
            "The masks and every training option given to the record, settled and copied as keyword arguments:\n"
            "changing them leaves the record, and the caller's entries, as they were.");
    section(m, "SynthesizerConfig", "The whole configuration of a synthesizer run.", synthesizer);
}
