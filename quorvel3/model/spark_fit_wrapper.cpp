// Distributed training of one deep table model on Spark: a barrier stage whose tasks form a
// TensorFlow multi-worker cluster, each training on the rows of its own partition; the driver's
// model receives the weights (and training history) of the chief, the task of partition 0.
#include <quorvel/support.hpp>
#include <quorvel/spark_workers.hpp>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object typing = qv::import("typing");
    py::object tf = qv::tensorflow();
    py::object spark_data_interface =
        qv::import("quorvel3.table_source.table_sources.spark_table_source").attr("SparkDataInterface");
    py::object aggregate_records = qv::import("quorvel3.utils.aggregate").attr("aggregate_records");
    py::object copy = qv::import("copy").attr("copy");
    py::object simple_namespace = qv::import("types").attr("SimpleNamespace");
    // What the task object carries as class attributes, for its methods to reach through the object.
    py::object itertools = qv::import("itertools");
    py::object json = qv::import("json");
    py::object math = qv::import("math");
    py::object os = qv::import("os");
    py::object socket = qv::import("socket");
    py::object closing = qv::import("contextlib").attr("closing");
    py::object partial = qv::import("functools").attr("partial");
    py::object barrier_task_context = qv::import("pyspark").attr("BarrierTaskContext");
    py::object warning_tools = qv::import("quorvel3.utils.warning_tools");
    py::object py4j_error = qv::import("py4j.protocol").attr("Py4JError");
    py::object time = qv::import("time");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The named attributes of obj as keywords, to pass its fields on.
py::dict fields(py::handle obj, std::initializer_list<const char*> names) {
    py::dict keywords;
    for (const char* name : names) keywords[name] = obj.attr(name);
    return keywords;
}

// The host of a task's "host:port" address: the text before the last colon, without brackets,
// so that IPv6 hosts work ("[::1]:40000" and "::1:40000" both give "::1").
std::string host_of(const std::string& address) {
    auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// "host:port" as gRPC reads it: an IPv6 host goes in brackets.
std::string endpoint_of(const std::string& host, long port) {
    std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return shown + ":" + std::to_string(port);
}

// Removes TF_CONFIG from the process environment when the training task ends, however it ends:
// Spark reuses its Python workers, and a stale cluster description must not outlive the task.
class ClusterConfigCleared {
public:
    explicit ClusterConfigCleared(py::object environ) : environ_(std::move(environ)) {}
    ClusterConfigCleared(const ClusterConfigCleared&) = delete;
    ClusterConfigCleared& operator=(const ClusterConfigCleared&) = delete;
    ~ClusterConfigCleared() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* popped = PyObject_CallMethod(environ_.ptr(), "pop", "sO", "TF_CONFIG", Py_None);
        if (popped == nullptr) PyErr_Clear();
        Py_XDECREF(popped);
        PyErr_Restore(type, value, trace);
    }

private:
    py::object environ_;
};

// The column batches of one task: the partition's rows, each processed once on the first pass and
// then replayed without end, so that every row trains, a short partition still fills every batch,
// and a task never runs out of batches while the others wait for it in collective operations.
// epochs x steps_per_epoch bound the training, not the stream.
struct CycledBatches {
    py::object rows, process_data_row, schema, profile_collection;
    long long batch_size = 0;
    py::list processed;
    bool first_pass_done = false;
    size_t next = 0;

    py::object pull() {
        py::list records;
        while (static_cast<long long>(py::len(records)) < batch_size) {
            if (!first_pass_done) {
                PyObject* row = PyIter_Next(rows.ptr());
                if (row != nullptr) {
                    py::object spark_row = py::reinterpret_steal<py::object>(row);
                    py::object record = process_data_row(spark_row.attr("asDict")(), py::arg("schema") = schema,
                                                          py::arg("profile_collection") = profile_collection);
                    processed.append(record);
                    records.append(record);
                    continue;
                }
                if (PyErr_Occurred()) throw py::error_already_set();
                first_pass_done = true;
                rows = none();
                // Cycling nothing would spin for ever: an empty partition is an error of the task.
                if (py::len(processed) == 0)
                    qv::value_error("The partition of this training task holds no rows: the table has too few rows "
                                    "for the number of workers.");
            }
            records.append(processed[next]);
            next = (next + 1) % py::len(processed);
        }
        return uses().aggregate_records(records);
    }
};

py::object generate_data(const Args& a) {
    const auto& batch_size = a["batch_size"];
    if (batch_size < py::int_(1)) qv::value_error(qv::cat("batch_size must be at least 1, got ", batch_size, "."));
    auto batches = std::make_shared<CycledBatches>();
    batches->rows = py::iter(a["dataset"]);
    batches->process_data_row = a["process_data_row"];
    batches->schema = a["schema"];
    batches->profile_collection = a["profile_collection"];
    batches->batch_size = batch_size.cast<long long>();
    py::object pull = qv::make_function("quorvel3.model.spark_fit_wrapper",
                                        "SparkTrainFunction.generate_data.<locals>.next_batch", {},
                                        [batches](const Args&) { return batches->pull(); });
    // The end marker is a fresh object that no batch can be: the stream never ends by itself.
    py::object end = qv::builtin("object")();
    PyObject* stream = PyCallIter_New(pull.ptr(), end.ptr());
    if (stream == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(stream);
}

// Writes TF_CONFIG for this task: every task reserves a free port on its host and publishes its
// endpoint to the others through the barrier; position i of the worker list is partition i.
py::object set_tf_config(const Args& a) {
    const auto& self = a["self"];
    const auto& context = a["context"];
    py::list addrs;
    for (auto info : context.attr("getTaskInfos")()) addrs.append(py::str(host_of(qv::str(info.attr("address")))));
    std::string my_addr = qv::str(addrs[context.attr("partitionId")()]);
    py::object socket = self.attr("socket");
    py::object my_sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    py::object worker_endpoints;
    // The port stays bound until every task has published its endpoint, so no two tasks on one
    // host publish the same port.
    qv::with(self.attr("closing")(my_sock), [&](py::object sock) {
        sock.attr("bind")(py::make_tuple("", 0));
        long my_port = py::tuple(sock.attr("getsockname")())[1].cast<long>();
        worker_endpoints = context.attr("allGather")(endpoint_of(my_addr, my_port));
    });
    py::dict cluster, task, tf_config;
    cluster["worker"] = worker_endpoints;
    task["type"] = "worker";
    task["index"] = context.attr("partitionId")();
    tf_config["cluster"] = cluster;
    tf_config["task"] = task;
    self.attr("os").attr("environ")[py::str("TF_CONFIG")] = self.attr("json").attr("dumps")(tf_config);
    return none();
}

py::object is_chief(const Args& a) {
    const auto& task_type = a["task_type"];
    bool chief = (task_type.equal(py::str("worker")) && a["task_id"].equal(py::int_(0))) ||
                 task_type.equal(py::str("chief"));
    return py::bool_(chief);
}

// One barrier task: join the cluster, rebuild the model from its configuration map under the
// multi-worker strategy, train it on this partition's stream and hand back the weights.
py::object train_on_partition(const Args& a) {
    const auto& self = a["self"];
    const auto& tf = uses().tf;
    self.attr("warning_tools").attr("apply_third_party_warnings_env_var")();
    py::object spark_context = self.attr("BarrierTaskContext").attr("get")();
    ClusterConfigCleared cleared(self.attr("os").attr("environ"));
    self.attr("set_tf_config")(spark_context);
    qv::tf_private::reset_eager_context();
    py::object strategy = tf.attr("distribute").attr("MultiWorkerMirroredStrategy")();

    py::object model;
    qv::with(strategy.attr("scope")(), [&](py::object) {
        model = self.attr("model_class").attr("from_config")(self.attr("model_config"));
        model.attr("global_batch_size") = self.attr("batch_size");
    });

    py::object data_api = tf.attr("data");
    py::object options = data_api.attr("Options")();
    // Every worker trains on what its own task streams: no sharding by TensorFlow.
    options.attr("experimental_distribute").attr("auto_shard_policy") =
        data_api.attr("experimental").attr("AutoShardPolicy").attr("OFF");
    py::object data;
    qv::with(tf.attr("name_scope")("dataset"), [&](py::object) {
        py::object generator =
            self.attr("partial")(self.attr("generate_data"), py::arg("dataset") = a["dataset"],
                                 **fields(self, {"process_data_row", "schema", "profile_collection", "batch_size"}));
        data = data_api.attr("Dataset").attr("from_generator")(generator,
                                                               py::arg("output_signature") = self.attr("signature"));
    });
    py::object train_data =
        data.attr("map")(self.attr("mapper_collection")).attr("with_options")(options).attr("prefetch")(2);

    py::object callbacks = self.attr("callbacks");
    py::object resolver = strategy.attr("cluster_resolver");
    if (!qv::truthy(self.attr("_is_chief")(resolver.attr("task_type"), resolver.attr("task_id"))) &&
        !callbacks.is_none()) {
        for (auto callback : callbacks) callback.attr("verbose") = 0;
    }
    model.attr("fit")(py::arg("x") = train_data, **fields(self, {"epochs", "steps_per_epoch", "callbacks", "verbose"}));

    py::object weights = model.attr("get_weights")();
    py::object legacy = tf.attr("keras").attr("optimizers").attr("legacy").attr("Optimizer");
    py::object trained = none();
    if (!py::isinstance(model.attr("optimizer"), legacy)) {
        // What the driver takes of the fitted model is its training history. A Keras model
        // pickles through its saved form, which leaves the history behind, so the history
        // travels on its own, detached from this task's model.
        py::object history = uses().copy(model.attr("history"));
        history.attr("set_model")(none());
        trained = uses().simple_namespace(py::arg("history") = history);
    }
    py::list result;
    result.append(py::make_tuple(trained, weights));
    return std::move(result);
}

bool local_master(const std::string& master) { return master == "local" || master.rfind("local[", 0) == 0; }

// Under dynamic allocation on a cluster Spark refuses barrier stages itself, at once and with its
// own reason (local masters ignore dynamic allocation).
bool dynamic_allocation(py::handle spark_context) {
    if (local_master(qv::str(spark_context.attr("master")))) return false;
    py::object enabled = spark_context.attr("getConf")().attr("get")("spark.dynamicAllocation.enabled", "false");
    return qv::str(enabled.attr("strip")().attr("lower")()) == "true";
}

// The tasks a barrier stage can run at once: the count Spark's own barrier check compares with
// (the cores of the registered executors over spark.task.cpus). None when Spark's internals
// cannot be reached, as after a rename: then there is nothing to check against.
std::optional<long> task_slots(py::handle spark_context) {
    try {
        py::object jvm_context = spark_context.attr("_jsc").attr("sc")();
        py::object profile = jvm_context.attr("resourceProfileManager")().attr("defaultResourceProfile")();
        return jvm_context.attr("maxNumConcurrentTasks")(profile).cast<long>();
    } catch (py::error_already_set& error) {
        if (!error.matches(uses().py4j_error)) throw;
        return std::nullopt;
    }
}

// How long a cluster's executors may take to register: Spark's own wait before it schedules.
double registration_wait_seconds(py::handle spark_context) {
    try {
        py::object conf = spark_context.attr("_jsc").attr("sc")().attr("conf")();
        return conf.attr("getTimeAsMs")("spark.scheduler.maxRegisteredResourcesWaitingTime", "30s").cast<double>() /
               1000.0;
    } catch (py::error_already_set& error) {
        if (!error.matches(uses().py4j_error)) throw;
        return 30.0;
    }
}

constexpr double kSlotPollSeconds = 1.0;

// A barrier stage needs a slot for every worker at once. Short of slots, Spark retries the stage for
// about ten minutes before it fails: refuse at once. A local master's slots are fixed; a cluster's
// executors may still be registering, so its slots are read again until Spark's registration wait
// has passed.
void refuse_more_workers_than_slots(py::handle num_workers, py::handle spark_context) {
    if (dynamic_allocation(spark_context)) return;
    std::optional<long> slots = task_slots(spark_context);
    if (!slots || num_workers <= py::int_(*slots)) return;
    if (!local_master(qv::str(spark_context.attr("master")))) {
        py::object time = qv::late_bound("quorvel3.model.spark_fit_wrapper", "time");
        auto now = [&time] { return time.attr("monotonic")().cast<double>(); };
        double deadline = now() + registration_wait_seconds(spark_context);
        for (double left = deadline - now(); left > 0; left = deadline - now()) {
            time.attr("sleep")(std::min(kSlotPollSeconds, left));
            slots = task_slots(spark_context);
            if (!slots || num_workers <= py::int_(*slots)) return;
        }
    }
    qv::value_error(qv::cat("num_workers is ", num_workers, ", but the Spark cluster offers ", *slots,
                            " task slots: the training tasks must all run at once. Lower num_workers or give "
                            "the cluster more cores."));
}

// The driver: the task object and the wrapper are this module's own classes, handed in.
py::object fit_model_on_spark(const Args& a, py::handle train_function_class, py::handle wrapper_class) {
    const auto& model = a["model"];
    const auto& table_source = a["table_source"];
    py::object rdd = table_source.attr("_df").attr("rdd");
    refuse_more_workers_than_slots(a["num_workers"], rdd.attr("context"));
    qv::spark_workers::require_package_in_workers(rdd.attr("context"), train_function_class);
    py::object process_data_row = table_source.attr("process_data_row");
    py::object signature = table_source.attr("_get_tf_signature")(**a.keywords({"profile_collection", "batch_size"}));
    py::object dataset_length = table_source.attr("num_rows");
    py::object schema = table_source.attr("_schema_raw");
    py::object train_fn = train_function_class(
        model, py::arg("signature") = signature, py::arg("dataset_length") = dataset_length,
        py::arg("process_data_row") = process_data_row, py::arg("schema") = schema,
        **a.keywords({"mapper_collection", "profile_collection", "batch_size", "epochs", "steps_per_epoch",
                      "callbacks", "verbose"}));
    py::object train_dist = wrapper_class(train_fn, py::arg("rdd") = rdd, **a.keywords({"num_workers"}));
    py::list results = train_dist();

    py::tuple chief(results[0]);
    py::object trained_model = chief[0];
    // Weights first: when they do not fit, the driver's model is left exactly as it was.
    model.attr("set_weights")(chief[1]);
    if (!trained_model.is_none()) {
        py::object history = trained_model.attr("history");
        if (!history.is_none()) history.attr("set_model")(model);
        model.attr("history") = history;
    }
    return model;
}

const char* const kTrainFunctionInitDoc =
    "Initialize the training function.\n"
    "\n"
    "Args:\n"
    "    model: The keras model to train; its class and config are kept, not its weights.\n"
    "    signature: The output signature of one column batch.\n"
    "    dataset_length: The number of rows of the whole table.\n"
    "    process_data_row: The function that processes one row of the table.\n"
    "    schema: The raw column types of the table.\n"
    "    mapper_collection: The TransformerCollection that turns column batches into features.\n"
    "    profile_collection: The MetaCollection of the table.\n"
    "    batch_size: The global batch size.\n"
    "    steps_per_epoch: The number of steps per epoch.\n"
    "    epochs: The number of epochs.\n"
    "    callbacks: The keras callbacks of the fit, or None.\n"
    "    verbose: The verbosity of the fit.";

const char* const kFitDoc =
    "Train a model using Spark cluster.\n"
    "\n"
    "Args:\n"
    "    model: The model to train; it receives the trained weights.\n"
    "    table_source: The SparkDataInterface of the training table.\n"
    "    mapper_collection: The TransformerCollection that turns column batches into features.\n"
    "    profile_collection: The MetaCollection of the table.\n"
    "    batch_size: The global batch size: rows per step over all workers together.\n"
    "    epochs: The number of epochs.\n"
    "    steps_per_epoch: The number of steps per epoch.\n"
    "    num_workers: The number of Spark tasks that train together.\n"
    "    callbacks: Optional list of keras callbacks.\n"
    "    verbose: The verbosity of the fit.\n"
    "\n"
    "Returns:\n"
    "    The model, with the weights of the chief worker.";

py::object wrapper_init(const Args& a) {
    const auto& self = a["self"];
    self.attr("_num_workers") = a["num_workers"];
    self.attr("_train_fn") = a["train_fn"];
    self.attr("rdd") = a["rdd"];
    return none();
}

py::object wrapper_call(const Args& a) {
    const auto& self = a["self"];
    py::object rdd = self.attr("rdd").attr("repartition")(self.attr("_num_workers")).attr("barrier")();
    return self.attr("_wrap_train_for_spark")(rdd, self.attr("_train_fn"));
}

py::object wrap_train_for_spark(const Args& a) {
    return a["rdd"].attr("mapPartitions")(a["train_fn"]).attr("collect")();
}

// The task object keeps the model's class and configuration map, never the model itself.
py::object train_function_init(const Args& a) {
    const auto& self = a["self"];
    const auto& model = a["model"];
    self.attr("model_class") = py::type::handle_of(model);
    self.attr("model_config") = model.attr("get_config")();
    for (const char* name : {"signature", "dataset_length", "process_data_row", "schema", "mapper_collection",
                             "profile_collection", "batch_size", "steps_per_epoch", "epochs", "callbacks", "verbose"})
        self.attr(name) = a[name];
    return none();
}

}  // namespace

QUORVEL_MODULE(spark_fit_wrapper, m) {
    const auto& in = uses();
    m.attr("List") = in.typing.attr("List");
    m.attr("Optional") = in.typing.attr("Optional");
    m.attr("tf") = in.tf;
    m.attr("SparkDataInterface") = in.spark_data_interface;
    m.attr("aggregate_records") = in.aggregate_records;
    // Read at each call, so that the wait for a cluster's slots can run on another clock.
    m.attr("time") = in.time;
    py::object int_ = qv::builtin("int");

    py::object wrapper =
        qv::ClassBuilder(m, "SparkTrainingWrapper", py::tuple())
            .doc("Wraps around a keras model training function and deploys it on a spark cluster.")
            .method("__init__", {arg("self"), arg("train_fn"), arg("rdd"), arg("num_workers")}, wrapper_init,
                    "Initialize the wrapper.\n\n"
                    "Args:\n"
                    "    train_fn: A function that trains a keras model.\n"
                    "    rdd: A spark rdd that contains the data to train on.\n"
                    "    num_workers: The number of workers to use for training.")
            .method("__call__", {arg("self")}, wrapper_call, "Call the training function on the spark cluster.")
            .staticmethod("_wrap_train_for_spark", {arg("rdd"), arg("train_fn")}, wrap_train_for_spark,
                          "Run train_fn on every partition of the barrier rdd and collect the results in partition "
                          "order.")
            .build_into(m);

    py::object train_function =
        qv::ClassBuilder(m, "SparkTrainFunction", py::tuple())
            .doc("Creates a callable class that acts as a training function for a keras model.")
            .attr("itertools", in.itertools)
            .attr("json", in.json)
            .attr("math", in.math)
            .attr("os", in.os)
            .attr("socket", in.socket)
            .attr("closing", in.closing)
            .attr("partial", in.partial)
            .attr("BarrierTaskContext", in.barrier_task_context)
            .attr("warning_tools", in.warning_tools)
            .method("__init__",
                    {arg("self"), arg("model"), arg("signature"), arg("dataset_length"), arg("process_data_row"),
                     arg("schema"), arg("mapper_collection"), arg("profile_collection"), arg("batch_size"),
                     arg("steps_per_epoch"), arg("epochs"), arg("callbacks"), arg("verbose")},
                    train_function_init, kTrainFunctionInitDoc)
            .method("set_tf_config", {arg("self"), arg("context")}, set_tf_config,
                    "Write TF_CONFIG for this task after exchanging endpoints with the other tasks of the stage.")
            .staticmethod("generate_data",
                          {arg("dataset"), arg("process_data_row"), arg("schema"), arg("profile_collection"),
                           arg("batch_size").annotated(int_).exact(qv::int_)},
                          generate_data,
                          "Yield column batches of batch_size processed rows, cycling the partition's rows without "
                          "end.")
            .method("__call__", {arg("self"), arg("dataset")}, train_on_partition,
                    "Train the model on the rows of this task's partition and return its weights.")
            .staticmethod("_is_chief", {arg("task_type"), arg("task_id")}, is_chief,
                          "Whether the task is the chief: worker 0, or a task of type chief.")
            .build_into(m);

    // The facade refuses too many workers with it before it builds anything of the fit.
    qv::def(m, "_refuse_more_workers_than_slots", {arg("num_workers"), arg("spark_context")},
            [](const Args& a) {
                refuse_more_workers_than_slots(a["num_workers"], a["spark_context"]);
                return none();
            },
            "Refuse num_workers above the task slots that the Spark context offers: a barrier stage runs all its "
            "tasks at once.");
    qv::def(m, "fit_model_on_spark",
            {arg("model"), arg("table_source").annotated(in.spark_data_interface), arg("mapper_collection"),
             arg("profile_collection"), arg("batch_size").annotated(int_).exact(qv::int_),
             arg("epochs").annotated(int_).exact(qv::int_), arg("steps_per_epoch").annotated(int_).exact(qv::int_),
             arg("num_workers").annotated(int_).exact(qv::int_), arg("callbacks", none()).exact(qv::list_).or_none(),
             arg("verbose", 0).annotated(int_).exact(qv::int_)},
            [train_function, wrapper](const Args& a) { return fit_model_on_spark(a, train_function, wrapper); },
            kFitDoc);
}
