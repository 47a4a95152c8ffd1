// TableSynthesizer: the public facade of the generative road. Profiles a table, builds the
// transformer and model collections, fits the models and samples synthetic DataFrames.
#include <quorvel/support.hpp>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object typing = qv::import("typing");
    py::object warnings = qv::import("warnings");
    py::object pandas_frame = qv::import("pandas").attr("DataFrame");
    py::object deep_schema = qv::import("quorvel3.model.models").attr("DeepTableModelSchema");
    py::object model_schema = qv::import("quorvel3.model.models").attr("ModelSchema");
    py::object schema = qv::import("quorvel3.schema");
    py::object meta_collection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object meta_factory = qv::import("quorvel3.meta.profile_factory").attr("MetaFactory");
    py::object transformer_collection = qv::import("quorvel3.transformer").attr("TransformerCollection");
    py::object model_factory = qv::import("quorvel3.model").attr("ModelFactory");
    py::object deep_model = qv::import("quorvel3.model.models.deep_table_learner").attr("DeepTableModel");
    py::object source_factory = qv::import("quorvel3.table_source").attr("DataInterfaceFactory");
    py::object spark_frame = qv::import("pyspark.sql").attr("DataFrame");
    py::object default_tf_dtype = qv::import("quorvel3.layer").attr("DEFAULT_TF_DTYPE");
    py::object tf = qv::tensorflow();
};
const Uses& uses() { return qv::filled_once<Uses>(); }

constexpr long kMinBatchPerWorker = 8;  // min_bs_per_worker
constexpr int kPrefetch = 2;

const char* const kFromTableSourceDoc =
    "Profile the table source and build an unfitted synthesizer for it.\n\n"
    "Options left as None take the defaults of the configuration records. Model override records\n"
    "are read through copies: the caller's records are not changed.";

const char* const kFitDoc =
    "Fit every model of the synthesizer on the DataFrame.\n\n"
    "batch_size rows per step over all workers (capped at the rows per worker), epochs of\n"
    "steps_per_epoch steps; num_workers above 1 trains on that many Spark workers (Spark frames only),\n"
    "among which a batch_size given must divide evenly; the default or the cap is rounded down to a\n"
    "multiple of num_workers. verbose: 0 = silent, 1 = minor, 2 = full detailed output.";

const char* const kSampleDoc =
    "Sample a DataFrame of num_rows synthetic rows (default: as many as the profiled table) of the\n"
    "kind the synthesizer was fitted on; further keywords (e.g. spark) go to the table source.\n"
    "\n"
    "A seed other than 0, from -2**63 to 2**63 - 1, repeats the sample exactly. None draws afresh; so\n"
    "does 0 for the deep model's columns, while the columns drawn from their frequencies take 0 as a\n"
    "seed: two samples under seed 0 differ in some columns and repeat others.";

// Every option given, each None replaced by the configuration records' default, as copies.
py::dict settle(const py::dict& options) {
    py::object train = uses().schema.attr("TrainConfig")(**options);
    return uses().schema.attr("SynthesizerConfig")(py::arg("train") = train).attr("get_train_kwargs")();
}

// Whether a record lists no column: it chooses no transformer, and the factory ignores it.
bool lists_no_column(py::handle record) {
    if (!py::isinstance<py::dict>(record)) return false;
    py::object columns = record.attr("get")("columns");
    return PyList_Check(columns.ptr()) && py::len(columns) == 0;
}

// The override records as the transformer collections read them: a "type" given as a schema
// class becomes that schema's text name, so that both spellings pick the same transformers; a
// record of no column is left out (an enumerator's would have no first column to pass through).
// The factory keeps the records themselves, class and all.
py::list named_types(py::handle records) {
    py::list named;
    for (auto handle : records) {
        py::object record = py::reinterpret_borrow<py::object>(handle);
        if (lists_no_column(record)) continue;
        py::object type = py::isinstance<py::dict>(record) ? record.attr("get")("type") : none();
        if (PyType_Check(type.ptr()) && qv::is_subclass(type, uses().model_schema)) {
            py::dict copy = record.attr("copy")();
            copy["type"] = py::dict(type.attr("__fields__"))["type"].attr("default");
            record = copy;
        }
        named.append(record);
    }
    return named;
}

void require_fitted(py::handle self) {
    if (!qv::truthy(self.attr("is_fit")))
        qv::value_error("You must fit the synthesizer before sampling. Please call .fit() or .learn()");
    qv::check(!self.attr("table_source").is_none(),
              [] { return std::string("internal error, table_source should not be None"); });
}

// A seed reaches TensorFlow as an int64: one beyond it is refused before any draw, naming the range
// and not the seed. A negative seed repeats its sample as a positive one does.
void require_seed_in_range(py::handle seed) {
    if (seed.is_none()) return;
    if (seed < py::int_(std::numeric_limits<long long>::min()) || seed > py::int_(std::numeric_limits<long long>::max()))
        qv::value_error("seed takes None or a whole number from -2**63 to 2**63 - 1; the seed given lies outside "
                        "that range.");
}

// The forward placeholder of every profiled column, one tensor of num_rows zeros shared by all.
// Used when no model samples anything (every column single-valued): the inverse transformers take
// the row count from the map and replace each placeholder by its column's constant.
py::dict placeholders(py::handle profile_collection, py::handle num_rows) {
    const auto& tf = uses().tf;
    py::object zeros = tf.attr("zeros")(py::make_tuple(num_rows), tf.attr("float32"));
    py::dict features;
    for (auto name : profile_collection) features[name] = zeros;
    return features;
}

py::object make_table_source(py::handle df) {
    return uses().source_factory().attr("get_table_source_from_df")(py::arg("df") = df);
}

// A column's type as the caller's frame has it: its pandas dtype where the source keeps it (the
// source learns whole floats as integers and objects as texts), else its storage type.
py::object frame_type(py::handle table_source, py::handle column) {
    py::object own = py::getattr(table_source, "_fitted_dtypes", none());
    if (PyDict_Check(own.ptr()) && py::reinterpret_borrow<py::dict>(own).contains(column)) return py::str(own[column]);
    return table_source.attr("get_column_dtype")(column).attr("value");
}

// Each column's type in the frame a synthesizer is profiled on, by its cleaned name: what a refused
// fit names as the profiled type.
py::dict frame_types(py::handle table_source) {
    py::dict types;
    for (auto column : table_source.attr("columns")) types[column] = frame_type(table_source, column);
    return types;
}

// The type the profiled frame held: as from_table_source kept it, else (a synthesizer built from a meta
// collection, or pickled before the types were kept) the column's storage type.
py::object profiled_type(py::handle self, py::handle column, py::handle meta) {
    py::object kept = py::getattr(self, "_profiled_frame_types", none());
    if (PyDict_Check(kept.ptr()) && py::reinterpret_borrow<py::dict>(kept).contains(column)) return kept[column];
    return meta.attr("observed_dtype").attr("value");
}

// The ways a frame's columns (as the table source names them) differ from the profiled ones, each
// part naming its columns by the caller's names; empty when they match.
std::string profile_mismatch(py::handle self, py::handle table_source) {
    py::object profile_collection = self.attr("profile_collection");
    py::dict caller_names = table_source.attr("column_name_mapping");
    py::list unprofiled, missing;
    std::string retyped;
    for (auto column : table_source.attr("columns")) {
        if (!qv::contains(profile_collection, column)) {
            unprofiled.append(caller_names[column]);
            continue;
        }
        py::object meta = profile_collection[column];
        py::object type = table_source.attr("get_column_dtype")(column);
        if (type.equal(meta.attr("observed_dtype"))) continue;
        retyped += qv::cat(retyped.empty() ? "" : ", ", qv::Repr{caller_names[column]}, " (",
                           frame_type(table_source, column), ", profiled as ", profiled_type(self, column, meta), ")");
    }
    for (auto column : profile_collection)
        if (!caller_names.contains(column)) missing.append(column);
    std::string parts;
    auto add = [&parts](const char* what, const std::string& columns) {
        if (!columns.empty()) parts += qv::cat(parts.empty() ? "" : "; ", what, columns);
    };
    if (py::len(unprofiled) > 0) add("columns that were not profiled: ", qv::repr(unprofiled));
    if (py::len(missing) > 0) add("profiled columns it lacks: ", qv::repr(missing));
    add("columns of another type: ", retyped);
    return parts;
}

// A model trains on the columns and types it was built for: a frame that differs would fail deep
// in TensorFlow, or train on the wrong values. Refused before any training.
void require_profiled_frame(py::handle self, py::handle table_source) {
    std::string mismatch = profile_mismatch(self, table_source);
    if (!mismatch.empty())
        qv::value_error("The DataFrame to fit differs from the one the synthesizer was profiled on: " + mismatch +
                        ". Fit it on a frame with the profiled columns and types, or build a synthesizer for this "
                        "frame with TableSynthesizer.from_df.");
}

py::object init(const Args& a) {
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
}

// Override entries that the factories would fail on deep inside (a bare KeyError), or that would pin
// nothing in silence, refused naming the entry, as the command refuses them before Spark starts: their
// shape, and the columns they name among the source's, a caller's name of a column (`unit price`)
// told the cleaned one to write. Before the profile, whose statistics may cost Spark jobs.
void refuse_unfit_overrides(py::handle source, py::handle meta_overrides, py::handle model_overrides) {
    const auto& u = uses();
    u.meta_factory.attr("_refuse_malformed_overrides")(meta_overrides);
    u.model_factory.attr("_refuse_malformed_overrides")(model_overrides);
    py::list names(source.attr("columns"));
    py::object caller_names = py::getattr(source, "column_name_mapping", py::dict());
    u.meta_factory.attr("_refuse_unknown_override_columns")(meta_overrides, names, caller_names);
    u.model_factory.attr("_refuse_unknown_override_columns")(model_overrides, names, caller_names);
}

py::object from_table_source(const Args& a) {
    py::dict settled = settle(a.keywords({"meta_overrides", "model_overrides", "max_deep_categories",
                                          "category_threshold_multiplier", "num_quantiles", "min_num_unique"}));
    refuse_unfit_overrides(a["table_source"], settled["meta_overrides"], settled["model_overrides"]);
    py::object profile_collection = uses().meta_collection.attr("from_table_source")(
        a["table_source"], settled["meta_overrides"], settled["num_quantiles"], settled["min_num_unique"]);
    py::object synthesizer = a["cls"].attr("from_profile_collection")(
        profile_collection, py::arg("model_overrides") = settled["model_overrides"],
        py::arg("max_deep_categories") = settled["max_deep_categories"],
        py::arg("category_threshold_multiplier") = settled["category_threshold_multiplier"]);
    synthesizer.attr("_profiled_frame_types") = frame_types(a["table_source"]);
    return synthesizer;
}

py::object from_profile_collection(const Args& a) {
    // A float subclass passes (numpy.float64), an int does not: not an exact-type check.
    const auto& multiplier = a["category_threshold_multiplier"];
    if (!multiplier.is_none() && !PyFloat_Check(multiplier.ptr()))
        qv::type_error(qv::cat("Argument 'category_threshold_multiplier' must be of type float, got ",
                               qv::type_name(py::type::handle_of(multiplier)), "."));
    py::dict settled = settle(a.keywords({"model_overrides", "max_deep_categories", "category_threshold_multiplier"}));
    const auto& profile_collection = a["profile_collection"];
    py::object overrides = settled["model_overrides"];
    // The transformer collections read the records before the factory consumes them: a record of the
    // wrong shape, or naming a column the table lacks, is refused first, in the factory's words.
    py::list names;
    for (auto meta : profile_collection.attr("metas")) names.append(meta.attr("name"));
    uses().model_factory.attr("_refuse_malformed_overrides")(overrides);
    uses().model_factory.attr("_refuse_unknown_override_columns")(overrides, names);
    py::list named = named_types(overrides);
    auto transformers = [&](bool inverse) {
        return uses().transformer_collection.attr("from_profile_collection")(
            profile_collection, py::arg("inverse") = inverse, py::arg("model_overrides") = named);
    };
    py::object forward = transformers(false);
    py::object inverse = transformers(true);
    py::dict default_kwargs;
    default_kwargs["engine"] = "LatentEngine";
    py::object factory = uses().model_factory(
        py::arg("max_deep_categories") = settled["max_deep_categories"],
        py::arg("category_threshold_multiplier") = settled["category_threshold_multiplier"],
        py::arg("default_model_type") = uses().deep_schema, py::arg("default_model_kwargs") = default_kwargs);
    py::object learners = factory.attr("build_learner_collection")(py::arg("profile_collection") = profile_collection,
                                                                   py::arg("model_overrides") = overrides);
    return a["cls"](profile_collection, forward, inverse, learners);
}

py::object check_distributed_args(const Args& a) {
    const auto& batch_size = a["batch_size"];
    const auto& num_workers = a["num_workers"];
    if (py::int_(num_workers) <= py::int_(1)) return none();
    if (qv::truthy(qv::mod(batch_size, num_workers)))
        qv::value_error(qv::cat("batch_size (", batch_size, ") must be divisible by num_workers (", num_workers,
                                "), so that every worker trains on as many rows a step: choose a multiple of ",
                                num_workers, " (batch_size / num_workers a multiple of 8 trains fastest)."));
    if (batch_size / num_workers < py::int_(kMinBatchPerWorker))
        qv::value_error(qv::cat("batch_size / num_workers must be at least ", kMinBatchPerWorker, ", but batch_size ",
                                batch_size, " over num_workers ", num_workers, " gives each worker ",
                                qv::floordiv(batch_size, num_workers),
                                " rows a step: raise batch_size (it is capped at the table's rows over num_workers) "
                                "or lower num_workers."));
    return none();
}

// The largest multiple of num_workers up to batch_size: a batch that splits evenly among the workers.
py::object divided_among(py::handle batch_size, py::handle num_workers) {
    return batch_size - qv::mod(batch_size, num_workers);
}

// The cap is the library's pick, not the caller's: rounded down to split evenly among the workers.
py::object check_batch_size(const Args& a) {
    const auto& batch_size = a["batch_size"];
    py::object per_worker = qv::floordiv(a["num_rows"], a["num_workers"]);
    if (!(batch_size > per_worker)) return batch_size;
    py::object capped = divided_among(per_worker, a["num_workers"]);
    uses().warnings.attr("warn")(qv::cat("Batch size (", batch_size,
                                         ") is larger than the number of rows per worker in the dataset (",
                                         per_worker, "). Setting batch_size to ", capped, "."));
    return capped;
}

// The forward collection as training needs it: only the members that make a feature some model's fit
// reads. A column drawn from its frequencies or enumerated trains on nothing of the stream, and the
// one-hot rows of a column of a million distinct values would cost gigabytes at every step.
py::object training_mappers(py::handle self) {
    py::set features;
    for (auto model : self.attr("learner_collection").attr("models"))
        for (auto name : model.attr("trained_cols")) qv::set_add(features, name);
    return self.attr("mapper_collection").attr("_making")(features);
}

// One worker: the table's column batches, repeated without end, mapped to the features the models
// train on (by training's forward collection, traced once for the synthesizer) and prefetched; left
// as they come when no model reads them (tf.data refuses a map to no tensor). tf.data's default
// rewrites of the pipeline run every time an iterator is made, that is in every fit, at a cost that
// grows with the columns (0.4 s at 96 columns), and gain nothing on a generator, a map and a
// prefetch: they are left out.
py::object local_stream(py::handle self, py::handle table_source, py::handle batch_size) {
    py::object stream = table_source.attr("get_tf_dataset")(
        py::arg("profile_collection") = self.attr("profile_collection"), py::arg("batch_size") = batch_size);
    py::object mappers = training_mappers(self);
    py::object repeated = stream.attr("repeat")();
    if (py::len(mappers.attr("transformers")) > 0)
        repeated = repeated.attr("map")(mappers.attr("_traced")(stream.attr("element_spec")));
    py::object options = uses().tf.attr("data").attr("Options")();
    options.attr("experimental_optimization").attr("apply_default_optimizations") = false;
    return repeated.attr("with_options")(options).attr("prefetch")(kPrefetch);
}

// The fit's counts, refused by name before anything is built: Keras trains nothing, in silence, on no
// epochs, and fails in its own words on no steps. batch_size is refused by the stream.
void require_counts(const Args& a) {
    for (const char* name : {"epochs", "steps_per_epoch"})
        if (a[name] < py::int_(1))
            qv::value_error(qv::cat(name, " takes a whole number of at least 1, got ", a[name], "."));
    if (a["num_workers"] < py::int_(1))
        qv::value_error(qv::cat("num_workers should be >= 1, you supplied ", a["num_workers"]));
}

// The first deep model of the synthesizer, or None: the one whose epochs n_training_epochs counts.
py::object first_deep_model(py::handle self) {
    for (auto model : self.attr("learner_collection").attr("models"))
        if (py::isinstance(model, uses().deep_model)) return py::reinterpret_borrow<py::object>(model);
    return none();
}

// The epochs the deep model has trained over all fits so far: the sum the fits keep. A synthesizer
// pickled before that sum was kept reads what it read then: its optimizer's steps over the last fit's
// steps per epoch, and the epochs of its distributed fits.
py::object epochs_trained(py::handle self, py::handle model) {
    py::object kept = py::getattr(self, "_trained_epochs", none());
    if (!kept.is_none()) return kept;
    py::object steps = self.attr("_steps_per_epoch");
    if (!qv::truthy(self.attr("is_fit")) || steps.is_none()) return py::int_(0);
    py::int_ iterations(model.attr("optimizer").attr("iterations").attr("numpy")());
    return qv::floordiv(iterations, steps) + py::getattr(self, "_epochs_on_workers", py::int_(0));
}

// The epochs one fit trained the deep model, read from the history the fit left on it (shorter where a
// callback stopped the training; on several workers, the chief's), else taken as asked. Not from the
// optimizer's steps: on several workers only the workers' copies take any.
py::object epochs_of_fit(py::handle model, py::handle history_before, py::handle epochs) {
    py::object history = py::getattr(model, "history", none());
    if (!history.is(history_before) && py::hasattr(history, "epoch")) return py::int_(py::len(history.attr("epoch")));
    return py::reinterpret_borrow<py::object>(epochs);
}

// Checks of a fit on several workers that need the frame alone, before anything of the fit is built:
// several workers train from a Spark frame (a pandas frame has none to hand them), and a barrier stage
// needs a task slot for each of them at once, whatever the batch size. The slots are counted by
// distributed training's own module, looked up at each call as the deep model looks up its training.
void require_workers_for(py::handle df, py::handle num_workers) {
    if (py::isinstance(df, uses().pandas_frame))
        qv::value_error(qv::cat("Training on ", num_workers,
                                " workers needs a Spark DataFrame; a pandas DataFrame trains with num_workers=1."));
    if (py::isinstance(df, uses().spark_frame))
        qv::late_bound("quorvel3.model.spark_fit_wrapper", "_refuse_more_workers_than_slots")(
            num_workers, df.attr("sparkSession").attr("sparkContext"));
}

// Every worker trains on rows of its own partition.
void require_a_row_per_worker(py::handle num_rows, py::handle num_workers) {
    if (num_rows < num_workers)
        qv::value_error(qv::cat("The table has fewer rows (", num_rows, ") than num_workers (", num_workers,
                                "): every worker trains on rows of its own. Lower num_workers to at most ", num_rows,
                                "."));
}

py::object fit(const Args& a) {
    const auto& self = a["self"];
    const auto& num_workers = a["num_workers"];
    const bool distributed = num_workers > py::int_(1);
    require_counts(a);
    if (distributed) require_workers_for(a["df"], num_workers);
    py::object table_source = make_table_source(a["df"]);
    require_profiled_frame(self, table_source);
    py::object num_rows = table_source.attr("num_rows");
    if (distributed) require_a_row_per_worker(num_rows, num_workers);
    py::object batch_size = self.attr("_check_batch_size")(
        py::arg("batch_size") = a["batch_size"], py::arg("num_rows") = num_rows, py::arg("num_workers") = num_workers);
    // The default is the library's pick too: it splits evenly (1023 on 3 workers); a batch size the
    // caller gave is refused where it does not.
    if (!a.given("batch_size")) batch_size = divided_among(batch_size, num_workers);
    py::object learners = self.attr("learner_collection");
    py::object deep = first_deep_model(self);
    py::object history_before = deep.is_none() ? none() : py::getattr(deep, "history", none());
    py::object epochs_before = deep.is_none() ? none() : epochs_trained(self, deep);
    if (distributed) {
        self.attr("_check_distributed_args")(py::arg("batch_size") = batch_size, py::arg("num_workers") = num_workers);
        learners.attr("fit_spark")(py::arg("table_source") = table_source,
                                   py::arg("mapper_collection") = training_mappers(self),
                                   py::arg("profile_collection") = self.attr("profile_collection"),
                                   py::arg("batch_size") = batch_size,
                                   **a.keywords({"epochs", "steps_per_epoch", "num_workers", "callbacks", "verbose"}));
    } else {
        learners.attr("fit")(py::arg("data") = local_stream(self, table_source, batch_size),
                             **a.keywords({"epochs", "steps_per_epoch", "callbacks", "verbose"}));
    }
    if (!deep.is_none())
        self.attr("_trained_epochs") = epochs_before + epochs_of_fit(deep, history_before, a["epochs"]);
    self.attr("is_fit") = py::bool_(true);
    self.attr("_batch_size") = batch_size;
    self.attr("_epochs") = a["epochs"];
    self.attr("_steps_per_epoch") = a["steps_per_epoch"];
    self.attr("table_source") = table_source;
    return self;
}

// The columns of `rows` rows of the models' features (none: every column single-valued), decoded: the
// synthesizer's first decoding runs eagerly, later ones through its own traced graph of the inverse
// collection, for any number of rows.
py::object decoded(py::handle self, py::dict features, py::handle rows) {
    if (features.empty()) features = placeholders(self.attr("profile_collection"), rows);
    qv::TracedAs decoding{"_decoding", py::make_tuple(qv::rows_open_map(features))};
    return qv::eager_once_then_traced(self, "_sampled_before", self.attr("inverse_mapper_collection").attr("__call__"),
                                      decoding, py::make_tuple(features));
}

py::object sample_tensors(const Args& a) {
    const auto& self = a["self"];
    require_seed_in_range(a["seed"]);
    require_fitted(self);
    return decoded(self, self.attr("learner_collection").attr("sample")(a["num_rows"], a["seed"]), a["num_rows"]);
}

// What a slice holds of each decoded column beside the models' draws: the decoded tensor and what the
// table source makes of it (a few Python objects a cell on the way to Spark).
constexpr long long kDecodedCellBytes = 64;

// A sample's slices hold at most this many bytes (`_sample_slice_bytes`, a class setting).
constexpr long long kSampleSliceBytes = 1LL << 28;

// `_sample_slice_rows`: the rows of one slice, as many as the budget holds of what the models hold to
// draw a row and of its decoded columns, at least one and at most kMaxSliceRows.
py::object sample_slice_rows(const Args& a) {
    const auto& self = a["self"];
    long long row_bytes = self.attr("learner_collection").attr("_sample_row_bytes").cast<long long>() +
                          kDecodedCellBytes * static_cast<long long>(py::len(self.attr("profile_collection")));
    long long budget = self.attr("_sample_slice_bytes").cast<long long>();
    return py::int_(std::clamp(budget / std::max(1LL, row_bytes), 1LL, qv::kMaxSliceRows));
}

// The decoded slices of a sample of num_rows rows, one at a time: an iterator that draws and decodes a
// slice only when asked for the next, once the one before was handed over and its memory given back.
py::object decoded_slices(py::handle self, py::handle num_rows, py::handle seed) {
    long long total = num_rows.cast<long long>();
    long long slice_rows = self.attr("_sample_slice_rows")().cast<long long>();
    py::object draw = self.attr("learner_collection").attr("_slice_drawer")(num_rows, seed, py::int_(slice_rows));
    auto next = std::make_shared<long long>(0);
    py::object handle = py::reinterpret_borrow<py::object>(self);
    py::object next_slice = qv::make_function(
        "quorvel3.synthesizer.table_generator", "TableSynthesizer.next_decoded_slice", {},
        [handle, draw, next, total, slice_rows](const Args&) {
            qv::release_freed_memory();
            if (*next * slice_rows >= total) return none();
            auto [first, end] = qv::slice_bounds(*next, slice_rows, total);
            return decoded(handle, draw(py::int_((*next)++)), py::int_(end - first));
        });
    return qv::builtin("iter")(next_slice, none());
}

py::object sample(const Args& a) {
    const auto& self = a["self"];
    py::object num_rows = a["num_rows"];
    if (num_rows.is_none()) num_rows = self.attr("profile_collection").attr("num_rows");
    if (num_rows < py::int_(1))
        qv::value_error("num_rows must be greater than 0. Please specify a number of rows to sample.");
    require_seed_in_range(a["seed"]);
    require_fitted(self);
    // The table source takes the slices one by one, each handed over and freed before the next is drawn.
    return self.attr("table_source").attr("_from_tensor_slices")(
        decoded_slices(self, num_rows, a["seed"]), py::arg("profile_collection") = self.attr("profile_collection"),
        **a.var_kwargs());
}

py::object from_df(const Args& a) { return a["cls"].attr("from_table_source")(make_table_source(a["df"])); }

py::object n_training_epochs(const Args& a) {
    const auto& self = a["self"];
    if (!qv::truthy(self.attr("is_fit")) || self.attr("_steps_per_epoch").is_none()) return none();
    py::object model = first_deep_model(self);
    return model.is_none() ? none() : epochs_trained(self, model);
}

// A synthesizer fitted on a Spark frame keeps that frame in its table source, and a Spark frame lives in
// the driver's session: pickling it is refused here, by name, rather than by pyspark deep inside. Its
// kept traced functions pickle as None (quorvel/traced.hpp) and are traced again once loaded.
py::object getstate(const Args& a) {
    const auto& self = a["self"];
    py::object source = py::getattr(self, "table_source", none());
    if (!source.is_none() && py::isinstance(source.attr("raw_dataframe"), uses().spark_frame))
        qv::type_error(
            "This TableSynthesizer holds the Spark DataFrame it was fitted on, and cannot be pickled: a Spark "
            "DataFrame belongs to the session of the driver that made it.");
    return self.attr("__dict__");
}

// copy.copy would go through __getstate__, and so refuse a synthesizer fitted on Spark: a shallow copy
// shares the attributes, which is sound for a Spark frame too, in the same driver.
py::object shallow_copy(const Args& a) {
    const auto& self = a["self"];
    py::object cls = py::type::of(self);
    py::object copy = cls.attr("__new__")(cls);
    copy.attr("__dict__").attr("update")(self.attr("__dict__"));
    return copy;
}

}  // namespace

QUORVEL_MODULE(table_generator, m) {
    const auto& in = uses();
    py::object frame_type = in.typing.attr("Union")[py::make_tuple(in.spark_frame, in.pandas_frame)];
    m.attr("schema") = in.schema;
    m.attr("DataFrameType") = frame_type;
    m.attr("DEFAULT_TF_DTYPE") = in.default_tf_dtype;

    qv::ClassBuilder(m, "TableSynthesizer", py::make_tuple())
        .doc("Synthesizer of tabular data")
        .method("__init__",
                {arg("self"), arg("profile_collection"), arg("mapper_collection"), arg("inverse_mapper_collection"),
                 arg("learner_collection")},
                init)
        .classmethod("from_table_source",
                     {arg("cls"), arg("table_source"), arg("meta_overrides", none()).exact(qv::list_).or_none(),
                      arg("model_overrides", none()).exact(qv::list_).or_none(),
                      arg("max_deep_categories", none()).integer().or_none(),
                      arg("category_threshold_multiplier", none()),
                      arg("num_quantiles", none()).integer().or_none(),
                      arg("min_num_unique", none()).integer().or_none()},
                     from_table_source, kFromTableSourceDoc)
        .classmethod("from_profile_collection",
                     {arg("cls"), arg("profile_collection"), arg("model_overrides", none()).exact(qv::list_).or_none(),
                      arg("max_deep_categories", none()).integer().or_none(),
                      arg("category_threshold_multiplier", none())},
                     from_profile_collection,
                     "Build an unfitted synthesizer from a meta collection, without reading any table.")
        .staticmethod("_check_distributed_args", {arg("batch_size"), arg("num_workers")}, check_distributed_args,
                      "Refuse a batch size that does not split evenly into batches of at least 8 rows per worker.")
        .method("_check_batch_size",
                {arg("self"), arg("batch_size").exact(qv::int_), arg("num_rows").exact(qv::int_),
                 arg("num_workers").exact(qv::int_)},
                check_batch_size,
                "The batch size capped at the rows each worker holds, rounded down to a multiple of num_workers,\n"
                "with a warning when it was larger.")
        .method("fit",
                {arg("self"), arg("df").annotated(frame_type), arg("batch_size", 1024).integer(),
                 arg("epochs", 400).integer(), arg("steps_per_epoch", 50).integer(), arg("num_workers", 1).integer(),
                 arg("callbacks", none()).exact(qv::list_).or_none(),
                 arg("verbose", 1).exact(qv::int_)},
                fit, kFitDoc)
        .method("_sample_tensors",
                {arg("self"), arg("num_rows").integer(), arg("seed", none()).integer().or_none()},
                sample_tensors, "Sample num_rows rows as a map from column (and missing-value companion) to tensor.")
        .attr("_sample_slice_bytes", py::int_(kSampleSliceBytes))
        .method("_sample_slice_rows", {arg("self")}, sample_slice_rows,
                "Rows of one slice of a sample: as many as _sample_slice_bytes holds of what drawing and\n"
                "decoding a row holds, at least 1 and at most 32,768.")
        .method("sample",
                {arg("self"), arg("num_rows", none()).integer().or_none(), arg("seed", none()).integer().or_none(),
                 qv::varkw()},
                sample, kSampleDoc)
        .classmethod("from_df", {arg("cls"), arg("df").annotated(frame_type)}, from_df,
                     "Profile a pandas or Spark DataFrame and build an unfitted synthesizer for it.")
        .property("n_training_epochs", n_training_epochs,
                  "Epochs the deep model has trained, summed over its fits, local or distributed: those each fit\n"
                  "ran, fewer than asked where a callback stopped it early.")
        .method("__getstate__", {arg("self")}, getstate,
                "The attributes to pickle; refused with a TypeError when the synthesizer holds a Spark DataFrame.")
        .method("__copy__", {arg("self")}, shallow_copy, "A shallow copy: the same attributes.")
        .build_into(m);
}
