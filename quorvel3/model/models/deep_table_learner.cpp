// DeepTableModel: the Keras functional model that learns a group of columns jointly. Every feature
// goes through its input layer; the features are joined, passed through the variational engine and
// predicted again by one output head per feature; sampling decodes fresh noise and draws features
// from the heads' outputs.
#include <quorvel/support.hpp>

#include "learner_support.hpp"

#include <algorithm>
#include <vector>

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace ql = qv::learners;

struct Uses {
    py::object tf = qv::tensorflow();
    py::object typing = qv::import("typing");
    py::object functional = qv::tf_private::keras_functional();
    py::object layer = tf.attr("keras").attr("layers").attr("Layer");
    py::object concatenate = tf.attr("keras").attr("layers").attr("Concatenate");
    py::object dense = tf.attr("keras").attr("layers").attr("Dense");
    py::object adam = tf.attr("keras").attr("optimizers").attr("Adam");
    py::object callbacks = tf.attr("keras").attr("callbacks");
    py::object data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
    py::object transformer_collection = qv::import("quorvel3.transformer").attr("TransformerCollection");
    py::object input_layers = qv::import("quorvel3.layer.feed_layers").attr("InputLayerCollection");
    py::object output_layers = qv::import("quorvel3.layer").attr("OutputLayerCollection");
    py::object sampling_layers = qv::import("quorvel3.layer").attr("SamplingLayerCollection");
    py::object engines = qv::import("quorvel3.layer.engines");
    py::object latent_engine = engines.attr("LatentEngine");
    py::object meta_collection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    py::object model = qv::import("quorvel3.model.model").attr("Model");
    py::object garbage_collector = qv::import("quorvel3.model.callbacks").attr("GarbageCollector");
    py::object list = qv::builtin("list");
    py::object int_ = qv::builtin("int");
    py::object str = qv::builtin("str");
    py::object bool_ = qv::builtin("bool");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "A Table model and keras.Model for deep generative synthesis.\n"
    "\n"
    "Derives from keras.src.engine.functional.Functional rather than keras.Model to avoid errors with\n"
    "multiple inheritance.\n"
    "\n"
    "Attributes:\n"
    "    engine: Engine to use for the model.\n"
    "    output_collection: OutputLayerCollection for the model.\n"
    "    sampling_collection: SamplingLayerCollection for the model.\n"
    "    name: Name of the model.\n"
    "    global_batch_size: Global batch size to use for distributed training.";

const char* const kInitDoc =
    "Initialize the model.\n"
    "\n"
    "Args:\n"
    "    profile_collection: MetaCollection that holds the metadata for each input column.\n"
    "    engine: Engine to use for the model, defaults to using LatentEngine.\n"
    "    name: Name of the model.\n"
    "    **kwargs: Additional keyword arguments to pass to keras.Functional initialisation.";

const char* const kTrainStepDoc =
    "Train step for the model keras model.\n"
    "\n"
    "Overriding allows us to use the inputs and compare them with the y_pred.\n"
    "This way, we don't have to pass in the additional output tensors in the fitting process.";

const char* const kComputeLossDoc =
    "Custom compute_loss method.\n"
    "\n"
    "This uses tf.nn.compute_average_loss to reduce loss over global batch\n"
    "\n"
    "Args:\n"
    "    x: Input data.\n"
    "    y: Target data.\n"
    "    y_pred: Predicted data.\n"
    "    sample_weight: Sample weights.\n"
    "\n"
    "Returns:\n"
    "    Loss averged over global batch.";

const char* const kSampleDoc =
    "Sample from the sampling layer collection and return a dict of tensors.\n"
    "\n"
    "Args:\n"
    "    num_rows: Number of rows to sample.\n"
    "    seed: Random seed to use.\n"
    "\n"
    "Returns:\n"
    "    Dict of tensors with sampled values.";

const char* const kFitSparkDoc =
    "Fit the model on the data with spark.\n"
    "\n"
    "Args:\n"
    "    table_source: DataInterface to the data.\n"
    "    mapper_collection: TransformerCollection that holds the transformers.\n"
    "    profile_collection: MetaCollection that holds the metadata.\n"
    "    batch_size: Batch size for training.\n"
    "    epochs: Number of epochs to train for.\n"
    "    steps_per_epoch: Number of steps per epoch.\n"
    "    num_workers: Number of workers for distributed training.\n"
    "    callbacks: Optional list of callbacks.\n"
    "    verbose: Verbosity level. 0 = silent, 1 = minor, 2 = full detailed output.";

const char* const kCallbacksDoc =
    "Get the default keras callbacks for the model.\n"
    "\n"
    "These are:\n"
    "    - EarlyStopping\n"
    "    - ReduceLROnPlateau\n"
    "    - GarbageCollector (only if distributed=True)\n"
    "\n"
    "Args:\n"
    "    distributed: Whether to use distributed training.\n"
    "\n"
    "Returns:\n"
    "    List of callbacks.";

// {name: data[name] for name in names}: a missing name is the batch's KeyError.
py::dict pick(py::handle data, py::handle names) {
    py::dict picked;
    for (auto name : names) picked[name] = data[name];
    return picked;
}

// For one sampling call, every random sampler draws under a seed pair of its own derived from the
// caller's seed; the samplers' own seeds come back afterwards, even when a draw fails.
class SeededSamplers {
public:
    SeededSamplers(py::handle samplers, py::handle seed) {
        long long position = 0;
        for (auto layer : samplers) {
            if (!py::hasattr(layer, "seed")) continue;
            saved_.emplace_back(py::reinterpret_borrow<py::object>(layer), layer.attr("seed"));
            py::list pair;
            pair.append(seed);
            pair.append(py::int_(position++));
            qv::set_untracked(layer, "seed", pair);
        }
    }
    SeededSamplers(const SeededSamplers&) = delete;
    SeededSamplers& operator=(const SeededSamplers&) = delete;
    ~SeededSamplers() {
        for (auto& entry : saved_)
            if (PyObject_GenericSetAttr(entry.first.ptr(), py::str("seed").ptr(), entry.second.ptr()) != 0) PyErr_Clear();
    }

private:
    std::vector<std::pair<py::object, py::object>> saved_;
};

// Keras makes the optimizer's slots and the per-output loss trackers during the first training
// step, and a variable made while tracing makes tf.function trace the step a second time. They
// are made here instead, eagerly, under the optimizer's name scope as the step would name them
// (and under the distribution strategy's scope, where a distributed task builds the model).
void build_training_state(py::handle self, py::handle outputs) {
    py::object optimizer = self.attr("optimizer");
    qv::with(uses().tf.attr("name_scope")(optimizer.attr("name")),
             [&](py::object) { optimizer.attr("build")(self.attr("trainable_variables")); });
    self.attr("compiled_loss").attr("build")(outputs);
}

// The seed of one slice: the caller's for the first, so that a sample of one slice is drawn as if
// unsliced; for the others a positive seed mixed from it and the slice's index (splitmix64), small
// enough for the samplers' int64 seed pairs. None and 0 stay: every slice draws afresh.
py::object slice_seed(py::handle seed, long long index) {
    if (index == 0 || qv::draws_afresh(seed)) return py::reinterpret_borrow<py::object>(seed);
    unsigned long long z = PyLong_AsUnsignedLongLongMask(seed.ptr()) +
                           static_cast<unsigned long long>(index) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return py::int_(static_cast<long long>((z >> 2) + 1));
}

// `_sample_slice`: the sampled features of `rows` rows drawn from the engine's noise state: the
// engine decodes the noise, the heads read it and the samplers draw from the heads' outputs, each
// under [seed, its position] when a seed is given, else from its own random state.
py::object sample_slice(const Args& a) {
    const auto& self = a["self"];
    py::object decoded = self.attr("engine").attr("_sample_from_state")(a["rows"], a["state"]);
    py::object head_outputs = self.attr("output_collection")(decoded);
    py::object samplers = self.attr("sampling_collection");
    if (a["seed"].is_none()) return samplers(head_outputs);
    SeededSamplers seeded(samplers.attr("values")(), a["seed"]);
    return samplers(head_outputs);
}

// How `_sample_slice` is traced, kept per variant: seeded (stateless draws) or not (the samplers'
// state). The graph of a wide model's sampling is built once and reused by every later slice and sample.
qv::TracedAs traced_sampling(bool seeded) {
    const auto& tf = uses().tf;
    py::object spec = tf.attr("TensorSpec");
    py::list signature;
    signature.append(spec(py::tuple(), tf.attr("int32")));
    signature.append(spec(py::make_tuple(3), tf.attr("int64")));
    if (seeded) signature.append(spec(py::tuple(), tf.attr("int64")));
    return {seeded ? "_seeded_sampling" : "_unseeded_sampling", signature};
}

// The sampled features of `rows` rows (one slice) under the seed (None or 0: drawn afresh). The
// engine's noise state is made eagerly, from the seed or a fresh one; the rest runs eagerly for the
// first slice the model samples and through the traced graph, as written, for every later one (of
// that sample or of a later one), so that a seed samples the same values either way.
py::object sample_rows(py::handle self, py::handle rows, py::handle seed) {
    py::object state = self.attr("engine").attr("_noise_state")(seed);
    bool seeded = !qv::draws_afresh(seed);
    py::tuple args = seeded ? py::make_tuple(rows, state, seed) : py::make_tuple(rows, state);
    return qv::eager_once_then_traced(self, "_sampled_before", self.attr("_sample_slice"), traced_sampling(seeded),
                                      args);
}

// One feature map of all rows from the slices' maps, each feature's pieces released as soon as
// they are joined.
py::dict join_slices(std::vector<py::object>& slices) {
    py::dict joined;
    for (auto name : py::list(slices.front())) {
        py::list pieces;
        for (auto& slice : slices) pieces.append(slice.attr("pop")(name));
        joined[name] = uses().tf.attr("concat")(pieces, py::arg("axis") = 0);
    }
    return joined;
}

// More rows than one slice: each slice drawn under its own seed, then the slices joined.
py::dict sample_in_slices(py::handle self, long long total, py::handle seed) {
    std::vector<py::object> slices;
    for (long long index = 0; index * qv::kMaxSliceRows < total; ++index) {
        auto [first, end] = qv::slice_bounds(index, qv::kMaxSliceRows, total);
        slices.push_back(sample_rows(self, py::int_(end - first), slice_seed(seed, index)));
        qv::release_freed_memory();
    }
    return join_slices(slices);
}

// `_slice_drawer`: slice `index` of a sample of num_rows rows in slices of slice_rows, drawn as
// `sample` draws its slices (slice_seed), so that in slices of kMaxSliceRows rows they are its rows.
py::object slice_drawer(const Args& a) {
    py::object self = a["self"], seed = a["seed"];
    long long total = a["num_rows"].cast<long long>(), slice_rows = a["slice_rows"].cast<long long>();
    return qv::make_function("quorvel3.model.models.deep_table_learner", "DeepTableModel.slice_of_sample",
                             {arg("index")}, [self, seed, total, slice_rows](const Args& d) {
                                 long long index = d["index"].cast<long long>();
                                 auto [first, end] = qv::slice_bounds(index, slice_rows, total);
                                 return sample_rows(self, py::int_(end - first), slice_seed(seed, index));
                             });
}

// The units of every dense layer within `layer`: the floats a row of its activations takes.
long long dense_units(py::handle layer) {
    long long units = 0;
    for (auto module : layer.attr("submodules"))
        if (py::isinstance(module, uses().dense)) units += module.attr("units").cast<long long>();
    return units;
}

// `_sample_row_bytes`: what drawing one row holds at most, eagerly: the decoder's activations, and
// every head's output three times over (its logits, its probabilities and the draw's copies).
py::object sample_row_bytes(const Args& a) {
    const auto& self = a["self"];
    py::object engine = self.attr("engine");
    long long heads = 0;
    for (auto head : self.attr("output_collection").attr("values")()) heads += dense_units(head);
    return py::int_(4 * dense_units(py::getattr(engine, "decoder", engine)) + 12 * heads);
}

// The functional constructor's keywords: name, inputs and outputs, merged with the caller's
// **kwargs, which may not repeat them.
py::dict functional_keywords(const Args& a, py::handle name, py::handle inputs, py::handle outputs) {
    py::dict keywords;
    keywords["name"] = name;
    keywords["inputs"] = inputs;
    keywords["outputs"] = outputs;
    for (auto item : a.var_kwargs()) {
        if (keywords.contains(item.first))
            qv::type_error(qv::cat("DeepTableModel got multiple values for keyword argument '", item.first, "'"));
        keywords[item.first] = item.second;
    }
    return keywords;
}

// Single-valued columns without missing values are inputs only: a model over nothing else would
// have no output to learn, and Keras would fail in its first training step.
void refuse_nothing_to_learn(py::handle output_collection, py::handle profiles) {
    if (py::len(output_collection) > 0) return;
    qv::value_error(qv::cat("DeepTableModel has nothing to learn over the columns ", qv::Repr{uses().list(profiles)},
                            ": each holds one value and no missing cell, and its transformers rebuild it without a "
                            "model."));
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    const auto& profiles = a["profile_collection"];
    py::object engine = qv::truthy(a["engine"]) ? a["engine"] : uses().latent_engine();
    py::object name = qv::truthy(a["name"]) ? a["name"] : py::str("DeepTableModel");
    // Both bases' constructors by name: the model base's runs first, before the framework's.
    uses().model.attr("__init__")(self, py::arg("profile_collection") = profiles);

    py::object inputs = uses().input_layers.attr("from_profile_collection")(py::arg("profile_collection") = profiles);
    py::object output_collection =
        uses().output_layers.attr("from_profile_collection")(py::arg("profile_collection") = profiles);
    refuse_nothing_to_learn(output_collection, profiles);
    py::object joined = uses().concatenate(py::arg("axis") = 1)(inputs(inputs.attr("input_dict")));
    py::object outputs = output_collection(engine(joined));
    py::object losses = output_collection.attr("losses");
    uses().functional.attr("__init__")(self, **functional_keywords(a, name, inputs.attr("input_dict"), outputs));

    self.attr("engine") = engine;
    self.attr("output_collection") = output_collection;
    self.attr("sampling_collection") =
        uses().sampling_layers.attr("from_profile_collection")(py::arg("profile_collection") = profiles);
    py::object optimizer = uses().adam(py::arg("learning_rate") = 0.001, py::arg("clipnorm") = 1.0);
    self.attr("compile")(py::arg("optimizer") = optimizer, py::arg("loss") = losses);
    build_training_state(self, outputs);
    qv::set_untracked(self, "_profile_collection", profiles);
    self.attr("_patience") = py::int_(10);
    self.attr("global_batch_size") = none();
    return none();
}

py::object cols(const Args& a) { return uses().list(a["self"].attr("input_names")); }

py::object train_step(const Args& a) {
    const auto& self = a["self"];
    const auto& data = a["data"];
    py::dict y_forward = pick(data, self.attr("input_names"));
    py::dict y_loss = pick(data, self.attr("loss"));
    py::object masks = self.attr("output_collection").attr("get_loss_masks")(y_loss);
    py::object tape = uses().tf.attr("GradientTape")();
    py::object y_pred;
    py::object loss = qv::with(tape, [&](py::object) {
        y_pred = self(y_forward, py::arg("training") = true);
        return self.attr("compute_loss")(py::arg("y") = y_loss, py::arg("y_pred") = y_pred,
                                         py::arg("sample_weight") = masks);
    });
    self.attr("optimizer").attr("minimize")(loss, self.attr("trainable_variables"), py::arg("tape") = tape);
    py::dict ys = pick(data, y_pred);
    return self.attr("compute_metrics")(data, ys, y_pred, py::arg("sample_weight") = none());
}

py::object compute_loss(const Args& a) {
    const auto& self = a["self"];
    const auto& y = a["y"];
    const auto& tf = uses().tf;
    py::object per_example_loss = self.attr("compiled_loss")(y, a["y_pred"], a["sample_weight"]);
    // The global batch under a distribution strategy; the batch at hand otherwise.
    py::object divisor = self.attr("global_batch_size");
    if (!qv::truthy(divisor)) {
        py::list targets = uses().list(y);
        py::object first = targets[0];  // an empty y is an IndexError here
        divisor = tf.attr("shape")(y[first])[py::int_(0)];
    }
    py::object nn = tf.attr("nn");
    py::object loss = nn.attr("compute_average_loss")(per_example_loss, py::arg("sample_weight") = none(),
                                                      py::arg("global_batch_size") = divisor);
    py::object layer_losses = self.attr("losses");
    if (py::len(layer_losses) > 0) loss = loss + nn.attr("scale_regularization_loss")(tf.attr("add_n")(layer_losses));
    return loss;
}

py::object sample(const Args& a) {
    const auto& num_rows = a["num_rows"];
    if (num_rows <= py::int_(qv::kMaxSliceRows)) return sample_rows(a["self"], num_rows, a["seed"]);
    return sample_in_slices(a["self"], num_rows.cast<long long>(), a["seed"]);
}

py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::dict config = a.super().attr("get_config")();
    ql::add_identity(config, self);
    config["engine"] = self.attr("engine").attr("get_config")();
    return std::move(config);
}

// The engine class a configuration map names: only the library's own engines are built from a map.
py::object engine_class_named(py::handle class_name) {
    py::object found = py::isinstance<py::str>(class_name) ? py::getattr(uses().engines, class_name, none()) : none();
    if (!PyType_Check(found.ptr()) || !qv::is_subclass(found, uses().layer))
        qv::value_error(qv::cat("Unknown engine class ", qv::Repr{class_name},
                                ": engines are built only from the classes of quorvel3.layer.engines."));
    return found;
}

py::object from_config(const Args& a) {
    const auto& config = a["config"];
    py::object profiles = ql::profiles_of_config(config, a["cls"], uses().assert_config, uses().meta_collection);
    py::object engine_config = config["engine"];
    py::object engine = engine_class_named(engine_config["__class__"]).attr("from_config")(engine_config);
    return a["cls"](py::arg("engine") = engine, py::arg("profile_collection") = profiles,
                    py::arg("name") = config["name"]);
}

py::object fit_spark(const Args& a) {
    // Looked up at each call: distributed training is a module of its own, which callers may replace.
    py::object fit_model_on_spark = qv::late_bound("quorvel3.model.spark_fit_wrapper", "fit_model_on_spark");
    return fit_model_on_spark(a["self"], **a.keywords({"table_source", "mapper_collection", "profile_collection",
                                                       "batch_size", "epochs", "steps_per_epoch", "num_workers",
                                                       "callbacks", "verbose"}));
}

py::object from_profile_collection(const Args& a) {
    return a["cls"](py::arg("profile_collection") = a["profile_collection"], **a.var_kwargs());
}

py::object get_callbacks(const Args& a) {
    const auto& callbacks = uses().callbacks;
    py::object patience = a["self"].attr("_patience");
    py::list defaults;
    defaults.append(callbacks.attr("EarlyStopping")(py::arg("monitor") = "loss", py::arg("min_delta") = 1e-4,
                                                    py::arg("patience") = patience, py::arg("mode") = "min",
                                                    py::arg("restore_best_weights") = true));
    defaults.append(callbacks.attr("ReduceLROnPlateau")(
        py::arg("monitor") = "loss", py::arg("factor") = 0.5,
        py::arg("patience") = uses().int_(qv::floordiv(patience, py::int_(2)))));
    if (qv::truthy(a["distributed"])) defaults.append(uses().garbage_collector());
    return std::move(defaults);
}

}  // namespace

QUORVEL_MODULE(deep_table_learner, m) {
    const auto& in = uses();
    m.attr("Functional") = in.functional;
    py::object optional = in.typing.attr("Optional");
    py::object callback_list = optional[in.typing.attr("List")[in.callbacks.attr("Callback")]];
    qv::ClassBuilder(m, "DeepTableModel", py::make_tuple(in.functional, in.model))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("profile_collection").annotated(in.meta_collection), arg("engine", none()),
                 arg("name", none()).annotated(optional[in.str]).exact(qv::str_).or_none(), qv::varkw()},
                init, kInitDoc)
        .property("cols", cols)
        .method("train_step", {arg("self"), arg("data")}, train_step, kTrainStepDoc)
        .method("compute_loss",
                {arg("self"), arg("x", none()), arg("y", none()), arg("y_pred", none()), arg("sample_weight", none())},
                compute_loss, kComputeLossDoc)
        .method("sample",
                {arg("self"), arg("num_rows").annotated(in.int_).exact(qv::int_),
                 arg("seed", none()).annotated(optional[in.int_]).exact(qv::int_).or_none()},
                sample, kSampleDoc, false, in.typing.attr("Dict")[py::make_tuple(in.str, in.tf.attr("Tensor"))])
        .method("_sample_slice", {arg("self"), arg("rows"), arg("state"), arg("seed", none())}, sample_slice,
                "Sample the features of rows rows from the engine's noise state; seeded, every sampler draws\n"
                "under [seed, its position]. Run eagerly for the first slice the model samples, traced once per\n"
                "variant for every later one.")
        .method("_slice_drawer",
                ql::slice_drawer_params(),
                slice_drawer,
                "A function of a slice's index that draws that slice of a sample of num_rows rows in slices of\n"
                "slice_rows; in slices of 32,768 rows, the slices of what sample draws.")
        .property("_sample_row_bytes", sample_row_bytes,
                  "Bytes that drawing one row holds at most: the decoder's activations and the heads' outputs.")
        .method("get_config", {arg("self")}, get_config, "Get a dictionary of the attributes that define the model.")
        .classmethod("from_config", {arg("cls"), arg("config").exact(qv::dict_), arg("custom_objects", none())},
                     from_config, "Create a DeepTableModel from a config dictionary of attributes.")
        .method("fit_spark",
                {arg("self"), arg("table_source").annotated(in.data_interface),
                 arg("mapper_collection").annotated(in.transformer_collection),
                 arg("profile_collection").annotated(in.meta_collection),
                 arg("batch_size").annotated(in.int_).exact(qv::int_), arg("epochs").annotated(in.int_).exact(qv::int_),
                 arg("steps_per_epoch").annotated(in.int_).exact(qv::int_),
                 arg("num_workers").annotated(in.int_).exact(qv::int_),
                 arg("callbacks", none()).annotated(callback_list).exact(qv::list_).or_none(),
                 arg("verbose", 0).annotated(in.int_).exact(qv::int_)},
                fit_spark, kFitSparkDoc)
        .classmethod("from_profile_collection",
                     {arg("cls"), arg("profile_collection").annotated(in.meta_collection), qv::varkw()},
                     from_profile_collection, "Create a DeepTableModel from a MetaCollection.")
        .method("get_callbacks", {arg("self"), arg("distributed").annotated(in.bool_)}, get_callbacks, kCallbacksDoc)
        .build_into(m);
}
