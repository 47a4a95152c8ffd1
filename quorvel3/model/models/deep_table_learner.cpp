// DeepTableModel: the Keras functional model that learns a group of columns jointly. Every feature
// goes through its input layer; the features are joined, passed through the variational engine and
// predicted again by one output head per feature; sampling decodes fresh noise and draws features
// from the heads' outputs.
#include <quorvel/support.hpp>

#include "learner_support.hpp"

#include <algorithm>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

using qv::arg;
using qv::Args;
using qv::varkw;
using qv::none;
using qv::builtin;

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
void build_training_state(py::handle tf, py::handle self, py::handle outputs) {
    py::object optimizer = self.attr("optimizer");
    qv::with(tf.attr("name_scope")(optimizer.attr("name")),
             [&](py::object) { optimizer.attr("build")(self.attr("trainable_variables")); });
    self.attr("compiled_loss").attr("build")(outputs);
}

// Rows that one pass through the decoder, the heads and the samplers draws: the decoder's
// activations (about 4 KB a row with the default engine) stay bounded at ~140 MB, while the
// sampled features that are kept for every row take a few bytes a row each.
constexpr long long kSampleSliceRows = 1LL << 15;

bool fresh_seed(py::handle seed) { return seed.is_none() || seed.equal(py::int_(0)); }

// The seed of one slice: the caller's for the first, so that a sample of one slice is drawn as if
// unsliced; for the others a positive seed mixed from it and the slice's index (splitmix64), small
// enough for the samplers' int64 seed pairs. None and 0 stay: every slice draws afresh.
py::object slice_seed(py::handle seed, long long index) {
    if (index == 0 || fresh_seed(seed)) return py::reinterpret_borrow<py::object>(seed);
    unsigned long long z = PyLong_AsUnsignedLongLongMask(seed.ptr()) +
                           static_cast<unsigned long long>(index) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return py::int_(static_cast<long long>((z >> 2) + 1));
}

// The sampled features of `rows` rows: the engine decodes noise, the heads read it and the
// samplers draw from the heads' outputs; a nonzero seed repeats the samplers' draws too.
py::object sample_rows(py::handle self, py::handle rows, py::handle seed) {
    py::object head_outputs = self.attr("output_collection")(self.attr("engine").attr("sample")(rows, seed));
    py::object samplers = self.attr("sampling_collection");
    if (fresh_seed(seed)) return samplers(head_outputs);
    SeededSamplers seeded(samplers.attr("values")(), seed);
    return samplers(head_outputs);
}

// glibc keeps the pages of freed heap blocks: without handing them back, what one slice's decode
// freed would stay resident, under the next slices and under the frame built from the sample.
void release_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// One feature map of all rows from the slices' maps, each feature's pieces released as soon as
// they are joined.
py::dict join_slices(py::handle tf, std::vector<py::object>& slices) {
    py::dict joined;
    for (auto name : py::list(slices.front())) {
        py::list pieces;
        for (auto& slice : slices) pieces.append(slice.attr("pop")(name));
        joined[name] = tf.attr("concat")(pieces, py::arg("axis") = 0);
    }
    return joined;
}

// More rows than one slice: each slice drawn under its own seed, then the slices joined.
py::dict sample_in_slices(py::handle tf, py::handle self, long long total, py::handle seed) {
    std::vector<py::object> slices;
    for (long long first = 0; first < total; first += kSampleSliceRows) {
        slices.push_back(sample_rows(self, py::int_(std::min(kSampleSliceRows, total - first)),
                                     slice_seed(seed, first / kSampleSliceRows)));
        release_freed_memory();
    }
    return join_slices(tf, slices);
}

}  // namespace

QUORVEL_MODULE(deep_table_learner, m) {
    auto tf = qv::import("tensorflow");
    auto keras = tf.attr("keras");
    auto typing = qv::import("typing");
    py::object Functional = qv::import("keras.src.engine.functional").attr("Functional");
    m.attr("Functional") = Functional;
    py::object Layer = keras.attr("layers").attr("Layer");
    py::object Concatenate = keras.attr("layers").attr("Concatenate");
    py::object Adam = keras.attr("optimizers").attr("Adam");
    py::object callbacks = keras.attr("callbacks");
    py::object DataInterface = qv::import("quorvel3.table_source").attr("DataInterface");
    py::object TransformerCollection = qv::import("quorvel3.transformer").attr("TransformerCollection");
    auto layer_package = qv::import("quorvel3.layer");
    py::object InputLayerCollection = qv::import("quorvel3.layer.feed_layers").attr("InputLayerCollection");
    py::object OutputLayerCollection = layer_package.attr("OutputLayerCollection");
    py::object SamplingLayerCollection = layer_package.attr("SamplingLayerCollection");
    py::object engines = qv::import("quorvel3.layer.engines");
    py::object LatentEngine = engines.attr("LatentEngine");
    py::object MetaCollection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object Model = qv::import("quorvel3.model.model").attr("Model");
    py::object GarbageCollector = qv::import("quorvel3.model.callbacks").attr("GarbageCollector");
    py::object int_ = builtin("int"), str = builtin("str"), bool_ = builtin("bool");
    py::object optional = typing.attr("Optional");
    py::object callback_list = optional[typing.attr("List")[callbacks.attr("Callback")]];

    qv::ClassBuilder builder(m, "DeepTableModel", py::make_tuple(Functional, Model));
    auto cell = builder.class_cell();
    builder.doc(kDoc)
        .method(
            "__init__",
            {arg("self"), arg("profile_collection").annotated(MetaCollection), arg("engine", none()),
             arg("name", none()).annotated(optional[str]), varkw()},
            [=](const Args& a) {
                const auto& self = a["self"];
                const auto& profiles = a["profile_collection"];
                qv::require_exact(a["name"], &PyUnicode_Type, "name", true);
                py::object engine = py::bool_(a["engine"]) ? a["engine"] : LatentEngine();
                py::object name = py::bool_(a["name"]) ? a["name"] : py::str("DeepTableModel");
                Model.attr("__init__")(self, py::arg("profile_collection") = profiles);

                py::object inputs = InputLayerCollection.attr("from_profile_collection")(py::arg("profile_collection") = profiles);
                py::object output_collection =
                    OutputLayerCollection.attr("from_profile_collection")(py::arg("profile_collection") = profiles);
                py::object features = inputs(inputs.attr("input_dict"));
                py::object joined = Concatenate(py::arg("axis") = 1)(features);
                py::object outputs = output_collection(engine(joined));
                py::object losses = output_collection.attr("losses");

                py::dict keywords;
                keywords["name"] = name;
                keywords["inputs"] = inputs.attr("input_dict");
                keywords["outputs"] = outputs;
                for (auto item : a.var_kwargs()) {
                    if (keywords.contains(item.first))
                        qv::type_error(qv::cat("DeepTableModel got multiple values for keyword argument '",
                                               item.first, "'"));
                    keywords[item.first] = item.second;
                }
                Functional.attr("__init__")(self, **keywords);

                self.attr("engine") = engine;
                self.attr("output_collection") = output_collection;
                self.attr("sampling_collection") =
                    SamplingLayerCollection.attr("from_profile_collection")(py::arg("profile_collection") = profiles);
                self.attr("compile")(py::arg("optimizer") = Adam(py::arg("learning_rate") = 0.001, py::arg("clipnorm") = 1.0),
                                     py::arg("loss") = losses);
                build_training_state(tf, self, outputs);
                qv::set_untracked(self, "_profile_collection", profiles);
                self.attr("_patience") = py::int_(10);
                self.attr("global_batch_size") = none();
                return none();
            },
            kInitDoc)
        .property("cols", [](const Args& a) { return py::object(builtin("list")(a["self"].attr("input_names"))); })
        .method(
            "train_step", {arg("self"), arg("data")},
            [tf](const Args& a) {
                const auto& self = a["self"];
                const auto& data = a["data"];
                py::dict y_forward = pick(data, self.attr("input_names"));
                py::dict y_loss = pick(data, self.attr("loss"));
                py::object masks = self.attr("output_collection").attr("get_loss_masks")(y_loss);
                py::object tape = tf.attr("GradientTape")();
                py::object y_pred;
                py::object loss = qv::with(tape, [&](py::object) {
                    y_pred = self(y_forward, py::arg("training") = true);
                    return self.attr("compute_loss")(py::arg("y") = y_loss, py::arg("y_pred") = y_pred,
                                                     py::arg("sample_weight") = masks);
                });
                self.attr("optimizer").attr("minimize")(loss, self.attr("trainable_variables"), py::arg("tape") = tape);
                py::dict ys = pick(data, y_pred);
                return self.attr("compute_metrics")(data, ys, y_pred, py::arg("sample_weight") = none());
            },
            kTrainStepDoc)
        .method(
            "compute_loss",
            {arg("self"), arg("x", none()), arg("y", none()), arg("y_pred", none()), arg("sample_weight", none())},
            [tf](const Args& a) {
                const auto& self = a["self"];
                const auto& y = a["y"];
                py::object per_example_loss = self.attr("compiled_loss")(y, a["y_pred"], a["sample_weight"]);
                // The global batch under a distribution strategy; the batch at hand otherwise.
                py::object divisor = self.attr("global_batch_size");
                if (!py::bool_(divisor)) {
                    py::list targets = builtin("list")(y);
                    py::object first = targets[0];  // an empty y is an IndexError here
                    divisor = tf.attr("shape")(y[first])[py::int_(0)];
                }
                py::object nn = tf.attr("nn");
                py::object loss = nn.attr("compute_average_loss")(per_example_loss, py::arg("sample_weight") = none(),
                                                                  py::arg("global_batch_size") = divisor);
                py::object layer_losses = self.attr("losses");
                if (py::len(layer_losses) > 0)
                    loss = loss + nn.attr("scale_regularization_loss")(tf.attr("add_n")(layer_losses));
                return loss;
            },
            kComputeLossDoc)
        .method(
            "sample", {arg("self"), arg("num_rows").annotated(int_), arg("seed", none()).annotated(optional[int_])},
            [tf](const Args& a) {
                const auto& self = a["self"];
                const auto& num_rows = a["num_rows"];
                const auto& seed = a["seed"];
                qv::require_int(num_rows, "num_rows");
                qv::require_exact(seed, &PyLong_Type, "seed", true);
                if (py::bool_(num_rows.attr("__le__")(py::int_(kSampleSliceRows))))
                    return sample_rows(self, num_rows, seed);
                return py::object(sample_in_slices(tf, self, num_rows.cast<long long>(), seed));
            },
            kSampleDoc, false, typing.attr("Dict")[py::make_tuple(str, tf.attr("Tensor"))])
        .method(
            "get_config", {arg("self")},
            [cell](const Args& a) {
                const auto& self = a["self"];
                py::dict config = qv::super(*cell, self).attr("get_config")();
                qv::learners::add_identity(config, self);
                config["engine"] = self.attr("engine").attr("get_config")();
                return py::object(config);
            },
            "Get a dictionary of the attributes that define the model.")
        .classmethod(
            "from_config", {arg("cls"), arg("config"), arg("custom_objects", none())},
            [=](const Args& a) {
                const auto& config = a["config"];
                qv::require_dict(config, "config");
                py::object profiles = qv::learners::profiles_of_config(config, a["cls"]);
                py::object engine_config = config["engine"];
                py::object class_name = engine_config["__class__"];
                // Only the library's own engines are built from a map.
                py::object engine_class = py::isinstance<py::str>(class_name) ? py::getattr(engines, class_name, none())
                                                                              : none();
                if (!PyType_Check(engine_class.ptr()) || !PyObject_IsSubclass(engine_class.ptr(), Layer.ptr()))
                    qv::value_error(qv::cat("Unknown engine class ", qv::Repr{class_name},
                                            ": engines are built only from the classes of quorvel3.layer.engines."));
                py::object engine = engine_class.attr("from_config")(engine_config);
                return a["cls"](py::arg("engine") = engine, py::arg("profile_collection") = profiles,
                                py::arg("name") = config["name"]);
            },
            "Create a DeepTableModel from a config dictionary of attributes.")
        .method(
            "fit_spark",
            {arg("self"), arg("table_source").annotated(DataInterface),
             arg("mapper_collection").annotated(TransformerCollection),
             arg("profile_collection").annotated(MetaCollection), arg("batch_size").annotated(int_),
             arg("epochs").annotated(int_), arg("steps_per_epoch").annotated(int_), arg("num_workers").annotated(int_),
             arg("callbacks", none()).annotated(callback_list), arg("verbose", py::int_(0)).annotated(int_)},
            [](const Args& a) {
                for (const char* name : {"batch_size", "epochs", "steps_per_epoch", "num_workers"})
                    qv::require_int(a[name], name);
                qv::require_exact(a["callbacks"], &PyList_Type, "callbacks", true);
                qv::require_int(a["verbose"], "verbose");
                // Looked up when called: distributed training is a module of its own.
                py::object fit_model_on_spark =
                    qv::import("quorvel3.model.spark_fit_wrapper").attr("fit_model_on_spark");
                py::dict keywords;
                for (const char* name : {"table_source", "mapper_collection", "profile_collection", "batch_size",
                                         "epochs", "steps_per_epoch", "num_workers", "callbacks", "verbose"})
                    keywords[name] = a[name];
                return fit_model_on_spark(a["self"], **keywords);
            },
            kFitSparkDoc)
        .classmethod(
            "from_profile_collection", {arg("cls"), arg("profile_collection").annotated(MetaCollection), varkw()},
            [](const Args& a) {
                return a["cls"](py::arg("profile_collection") = a["profile_collection"], **a.var_kwargs());
            },
            "Create a DeepTableModel from a MetaCollection.")
        .method(
            "get_callbacks", {arg("self"), arg("distributed").annotated(bool_)},
            [=](const Args& a) {
                py::object patience = a["self"].attr("_patience");
                py::list defaults;
                defaults.append(callbacks.attr("EarlyStopping")(
                    py::arg("monitor") = "loss", py::arg("min_delta") = 1e-4, py::arg("patience") = patience,
                    py::arg("mode") = "min", py::arg("restore_best_weights") = true));
                defaults.append(callbacks.attr("ReduceLROnPlateau")(
                    py::arg("monitor") = "loss", py::arg("factor") = 0.5,
                    py::arg("patience") = int_(patience.attr("__floordiv__")(2))));
                if (py::bool_(a["distributed"])) defaults.append(GarbageCollector());
                return py::object(defaults);
            },
            kCallbacksDoc)
        .build_into(m);
}
