// TableSynthesizer: the public facade of the generative road. Profiles a table, builds the
// transformer and model collections, fits the models and samples synthetic DataFrames.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

constexpr long kMinBatchPerWorker = 8;  // min_bs_per_worker
constexpr int kPrefetch = 2;

void require_optional_list(py::handle value, const char* argument) {
    qv::require_exact(value, &PyList_Type, argument, true);
}
void require_optional_int(py::handle value, const char* argument) {
    qv::require_exact(value, &PyLong_Type, argument, true);
}

struct Imports {
    py::object schema, meta_collection, transformer_collection, model_factory, deep_schema, model_schema, deep_model,
        source_factory, pandas_frame;
};

// Every option given, each None replaced by the configuration records' default, as copies.
py::dict settle(const Imports& in, const py::dict& options) {
    py::object train = in.schema.attr("TrainConfig")(**options);
    return in.schema.attr("SynthesizerConfig")(py::arg("train") = train).attr("get_train_kwargs")();
}

// The override records as the transformer collections read them: a "type" given as a schema
// class becomes that schema's text name, so that both spellings pick the same transformers.
// The factory keeps the records themselves, class and all.
py::list named_types(const Imports& in, py::handle records) {
    py::list named;
    for (auto handle : records) {
        py::object record = py::reinterpret_borrow<py::object>(handle);
        py::object type = PyDict_Check(record.ptr()) ? record.attr("get")("type") : none();
        if (PyType_Check(type.ptr()) && PyObject_IsSubclass(type.ptr(), in.model_schema.ptr()) == 1) {
            py::dict copy = record.attr("copy")();
            copy["type"] = py::dict(type.attr("__fields__"))["type"].attr("default");
            record = copy;
        }
        named.append(record);
    }
    return named;
}

void not_fitted() { qv::value_error("You must fit the synthesizer before sampling. Please call .fit() or .learn()"); }

void require_fitted(py::handle self) {
    if (!py::bool_(self.attr("is_fit"))) not_fitted();
    qv::check(!self.attr("table_source").is_none(), [] { return std::string("internal error, table_source should not be None"); });
}

// The forward placeholder of every profiled column, num_rows zeros each. Used when no model samples
// anything (every column single-valued): the inverse transformers take the row count from the map
// and replace each placeholder by its column's constant.
py::dict placeholders(py::handle profile_collection, py::handle num_rows) {
    py::object tf = qv::import("tensorflow");
    py::dict features;
    for (auto name : profile_collection) features[name] = tf.attr("zeros")(py::make_tuple(num_rows), tf.attr("float32"));
    return features;
}

py::object make_table_source(const Imports& in, py::handle df) {
    return in.source_factory().attr("get_table_source_from_df")(py::arg("df") = df);
}

}  // namespace

QUORVEL_MODULE(table_generator, m) {
    auto typing = qv::import("typing");
    auto warnings = qv::import("warnings");
    py::object pandas_frame = qv::import("pandas").attr("DataFrame");
    auto models = qv::import("quorvel3.model.models");
    Imports in{qv::import("quorvel3.schema"),
               qv::import("quorvel3.meta").attr("MetaCollection"),
               qv::import("quorvel3.transformer").attr("TransformerCollection"),
               qv::import("quorvel3.model").attr("ModelFactory"),
               models.attr("DeepTableModelSchema"),
               models.attr("ModelSchema"),
               qv::import("quorvel3.model.models.deep_table_learner").attr("DeepTableModel"),
               qv::import("quorvel3.table_source").attr("DataInterfaceFactory"),
               pandas_frame};
    py::object frame_type = typing.attr("Union")[py::make_tuple(qv::import("pyspark.sql").attr("DataFrame"), pandas_frame)];
    m.attr("schema") = in.schema;
    m.attr("DataFrameType") = frame_type;
    m.attr("DEFAULT_TF_DTYPE") = qv::import("quorvel3.layer").attr("DEFAULT_TF_DTYPE");

    qv::ClassBuilder builder(m, "TableSynthesizer", py::make_tuple());
    builder.doc("Synthesizer of tabular data")
        .method("__init__",
                {arg("self"), arg("profile_collection"), arg("mapper_collection"), arg("inverse_mapper_collection"),
                 arg("learner_collection")},
                [](const Args& a) {
                    const auto& self = a["self"];
                    for (const char* name :
                         {"profile_collection", "mapper_collection", "inverse_mapper_collection", "learner_collection"})
                        self.attr(name) = a[name];
                    self.attr("learn") = self.attr("fit");
                    self.attr("synthesize") = self.attr("sample");
                    self.attr("table_source") = none();
                    self.attr("is_fit") = py::bool_(false);
                    for (const char* name : {"_batch_size", "_epochs", "_steps_per_epoch"}) self.attr(name) = none();
                    return none();
                })
        .classmethod(
            "from_table_source",
            {arg("cls"), arg("table_source"), arg("meta_overrides", none()), arg("model_overrides", none()),
             arg("max_deep_categories", none()), arg("category_threshold_multiplier", none()),
             arg("num_quantiles", none()), arg("min_num_unique", none())},
            [in](const Args& a) {
                require_optional_list(a["meta_overrides"], "meta_overrides");
                require_optional_list(a["model_overrides"], "model_overrides");
                for (const char* name : {"max_deep_categories", "num_quantiles", "min_num_unique"})
                    require_optional_int(a[name], name);
                py::dict options;
                for (const char* name : {"meta_overrides", "model_overrides", "max_deep_categories",
                                         "category_threshold_multiplier", "num_quantiles", "min_num_unique"})
                    options[name] = a[name];
                py::dict settled = settle(in, options);
                py::object profile_collection = in.meta_collection.attr("from_table_source")(
                    a["table_source"], settled["meta_overrides"], settled["num_quantiles"], settled["min_num_unique"]);
                return a["cls"].attr("from_profile_collection")(
                    profile_collection, py::arg("model_overrides") = settled["model_overrides"],
                    py::arg("max_deep_categories") = settled["max_deep_categories"],
                    py::arg("category_threshold_multiplier") = settled["category_threshold_multiplier"]);
            },
            "Profile the table source and build an unfitted synthesizer for it.\n\n"
            "Options left as None take the defaults of the configuration records. Model override records\n"
            "are read through copies: the caller's records are not changed.")
        .classmethod(
            "from_profile_collection",
            {arg("cls"), arg("profile_collection"), arg("model_overrides", none()), arg("max_deep_categories", none()),
             arg("category_threshold_multiplier", none())},
            [in](const Args& a) {
                require_optional_list(a["model_overrides"], "model_overrides");
                require_optional_int(a["max_deep_categories"], "max_deep_categories");
                const auto& multiplier = a["category_threshold_multiplier"];
                if (!multiplier.is_none() && !PyFloat_Check(multiplier.ptr()))
                    qv::type_error(qv::cat("Argument 'category_threshold_multiplier' must be of type float, got ",
                                           qv::type_name(py::type::handle_of(multiplier)), "."));
                py::dict options;
                for (const char* name : {"model_overrides", "max_deep_categories", "category_threshold_multiplier"})
                    options[name] = a[name];
                py::dict settled = settle(in, options);
                py::object profile_collection = a["profile_collection"];
                py::object overrides = settled["model_overrides"];
                // The transformer collections read the records before the factory consumes them.
                py::list named = named_types(in, overrides);
                auto transformers = [&](bool inverse) {
                    return in.transformer_collection.attr("from_profile_collection")(
                        profile_collection, py::arg("inverse") = inverse, py::arg("model_overrides") = named);
                };
                py::object forward = transformers(false);
                py::object inverse = transformers(true);
                py::dict default_kwargs;
                default_kwargs["engine"] = "LatentEngine";
                py::object factory = in.model_factory(
                    py::arg("max_deep_categories") = settled["max_deep_categories"],
                    py::arg("category_threshold_multiplier") = settled["category_threshold_multiplier"],
                    py::arg("default_model_type") = in.deep_schema, py::arg("default_model_kwargs") = default_kwargs);
                py::object learners = factory.attr("build_learner_collection")(
                    py::arg("profile_collection") = profile_collection, py::arg("model_overrides") = overrides);
                return a["cls"](profile_collection, forward, inverse, learners);
            },
            "Build an unfitted synthesizer from a meta collection, without reading any table.")
        .staticmethod(
            "_check_distributed_args", {arg("batch_size"), arg("num_workers")},
            [](const Args& a) {
                py::object batch_size = a["batch_size"], num_workers = a["num_workers"];
                if (py::int_(num_workers).cast<long>() <= 1) return none();
                if (py::bool_(batch_size.attr("__mod__")(num_workers)))
                    qv::value_error(
                        "batch_size and num_tasks must be divisible without remainder (batch_size % num_tasks == 0) "
                        "in order to correctly determine the batch_size per worker. Choose a batch_size per worker "
                        "that is a multiple of 8 for optimal training performance.");
                if (py::bool_(batch_size.attr("__truediv__")(num_workers).attr("__lt__")(kMinBatchPerWorker)))
                    qv::value_error(qv::cat("You must choose a batch_size per worker (batch_size / num_tasks) of at least ",
                                            kMinBatchPerWorker, ". "));
                return none();
            },
            "Refuse a batch size that does not split evenly into batches of at least 8 rows per worker.")
        .method(
            "_check_batch_size", {arg("self"), arg("batch_size"), arg("num_rows"), arg("num_workers")},
            [warnings](const Args& a) {
                for (const char* name : {"batch_size", "num_rows", "num_workers"}) qv::require_int(a[name], name);
                py::object per_worker = a["num_rows"].attr("__floordiv__")(a["num_workers"]);
                if (!py::bool_(a["batch_size"].attr("__gt__")(per_worker))) return a["batch_size"];
                warnings.attr("warn")(qv::cat("Batch size (", a["batch_size"],
                                              ") is larger than the number of rows per worker in the\n"
                                              "                dataset (",
                                              per_worker, "). Setting batch_size to ", per_worker, "."));
                return per_worker;
            },
            "The batch size capped at the rows each worker holds, with a warning when it was larger.")
        .method(
            "fit",
            {arg("self"), arg("df").annotated(frame_type), arg("batch_size", py::int_(1024)), arg("epochs", py::int_(400)),
             arg("steps_per_epoch", py::int_(50)), arg("num_workers", py::int_(1)), arg("callbacks", none()),
             arg("verbose", py::int_(1))},
            [in](const Args& a) {
                for (const char* name : {"batch_size", "epochs", "steps_per_epoch", "num_workers"})
                    qv::require_int(a[name], name);
                require_optional_list(a["callbacks"], "callbacks");
                qv::require_int(a["verbose"], "verbose");
                const auto& self = a["self"];
                long num_workers = a["num_workers"].cast<long>();
                // Several workers train from a Spark frame; a pandas frame has none to hand them.
                if (num_workers > 1 && py::isinstance(a["df"], in.pandas_frame))
                    qv::value_error(qv::cat("Training on ", a["num_workers"],
                                            " workers needs a Spark DataFrame; a pandas DataFrame trains with "
                                            "num_workers=1."));
                py::object table_source = make_table_source(in, a["df"]);
                if (num_workers < 1)
                    qv::value_error(qv::cat("num_workers should be >= 1, you supplied ", a["num_workers"]));
                py::object batch_size = self.attr("_check_batch_size")(py::arg("batch_size") = a["batch_size"],
                                                                       py::arg("num_rows") = table_source.attr("num_rows"),
                                                                       py::arg("num_workers") = a["num_workers"]);
                py::object learners = self.attr("learner_collection");
                if (num_workers > 1) {
                    self.attr("_check_distributed_args")(py::arg("batch_size") = batch_size,
                                                         py::arg("num_workers") = a["num_workers"]);
                    learners.attr("fit_spark")(
                        py::arg("table_source") = table_source, py::arg("mapper_collection") = self.attr("mapper_collection"),
                        py::arg("profile_collection") = self.attr("profile_collection"), py::arg("batch_size") = batch_size,
                        py::arg("epochs") = a["epochs"], py::arg("steps_per_epoch") = a["steps_per_epoch"],
                        py::arg("num_workers") = a["num_workers"], py::arg("callbacks") = a["callbacks"],
                        py::arg("verbose") = a["verbose"]);
                } else {
                    py::object stream = table_source.attr("get_tf_dataset")(
                        py::arg("profile_collection") = self.attr("profile_collection"), py::arg("batch_size") = batch_size);
                    stream = stream.attr("repeat")().attr("map")(self.attr("mapper_collection")).attr("prefetch")(kPrefetch);
                    learners.attr("fit")(py::arg("data") = stream, py::arg("epochs") = a["epochs"],
                                         py::arg("steps_per_epoch") = a["steps_per_epoch"],
                                         py::arg("callbacks") = a["callbacks"], py::arg("verbose") = a["verbose"]);
                }
                self.attr("is_fit") = py::bool_(true);
                self.attr("_batch_size") = batch_size;
                self.attr("_epochs") = a["epochs"];
                self.attr("_steps_per_epoch") = a["steps_per_epoch"];
                self.attr("table_source") = table_source;
                return self;
            },
            "Fit every model of the synthesizer on the DataFrame.\n\n"
            "batch_size rows per step over all workers (capped at the rows per worker), epochs of\n"
            "steps_per_epoch steps; num_workers above 1 trains on that many Spark workers (Spark frames only).\n"
            "verbose: 0 = silent, 1 = minor, 2 = full detailed output.")
        .method(
            "_sample_tensors", {arg("self"), arg("num_rows"), arg("seed", none())},
            [](const Args& a) {
                qv::require_int(a["num_rows"], "num_rows");
                require_optional_int(a["seed"], "seed");
                const auto& self = a["self"];
                require_fitted(self);
                py::dict features = self.attr("learner_collection").attr("sample")(a["num_rows"], a["seed"]);
                if (features.empty()) features = placeholders(self.attr("profile_collection"), a["num_rows"]);
                return self.attr("inverse_mapper_collection")(features);
            },
            "Sample num_rows rows as a map from column (and missing-value companion) to tensor.")
        .method(
            "sample", {arg("self"), arg("num_rows", none()), arg("seed", none()), qv::varkw()},
            [](const Args& a) {
                require_optional_int(a["num_rows"], "num_rows");
                require_optional_int(a["seed"], "seed");
                const auto& self = a["self"];
                py::object num_rows = a["num_rows"];
                if (num_rows.is_none()) num_rows = self.attr("profile_collection").attr("num_rows");
                if (num_rows.cast<long long>() < 1)
                    qv::value_error("num_rows must be greater than 0. Please specify a number of rows to sample.");
                require_fitted(self);
                py::object columns = self.attr("_sample_tensors")(num_rows, a["seed"]);
                return self.attr("table_source").attr("from_tensors")(
                    columns, py::arg("profile_collection") = self.attr("profile_collection"), **a.var_kwargs());
            },
            "Sample a DataFrame of num_rows synthetic rows (default: as many as the profiled table) of the\n"
            "kind the synthesizer was fitted on; further keywords (e.g. spark) go to the table source.")
        .classmethod(
            "from_df", {arg("cls"), arg("df").annotated(frame_type)},
            [in](const Args& a) { return a["cls"].attr("from_table_source")(make_table_source(in, a["df"])); },
            "Profile a pandas or Spark DataFrame and build an unfitted synthesizer for it.")
        .property(
            "n_training_epochs",
            [in](const Args& a) -> py::object {
                const auto& self = a["self"];
                py::object steps = self.attr("_steps_per_epoch");
                if (!py::bool_(self.attr("is_fit")) || steps.is_none()) return none();
                for (auto model : self.attr("learner_collection").attr("models")) {
                    if (!py::isinstance(model, in.deep_model)) continue;
                    py::object iterations = py::int_(model.attr("optimizer").attr("iterations").attr("numpy")());
                    double epochs = iterations.cast<double>() * 1.0 / steps.cast<double>();
                    return py::int_(static_cast<long long>(epochs));
                }
                return none();
            },
            "Epochs the deep model has trained: its optimizer steps over the steps per epoch of the last fit.");
    builder.build_into(m);
}
