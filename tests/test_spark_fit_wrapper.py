"""Distributed fit, short of a TensorFlow cluster: the endpoint exchange and TF_CONFIG with a fake
barrier context, the chief, the cycled partition stream, the task object surviving cloudpickle, and
the driver around a faked barrier stage."""
import json
import os
import re
import socket
from types import SimpleNamespace

import cloudpickle
import numpy as np
import pytest
import tensorflow as tf
from frames import mixed_frame
from pyspark.sql import Row

from quorvel3.layer import LatentEngine
from quorvel3.meta import MetaCollection
from quorvel3.model.callbacks import ProgressManager
from quorvel3.model import spark_fit_wrapper
from quorvel3.model.models import DeepTableModel
from quorvel3.model.spark_fit_wrapper import SparkTrainFunction, SparkTrainingWrapper, fit_model_on_spark
from quorvel3.table_source.table_sources import PandasDataInterface
from quorvel3.table_source.table_sources.spark_table_source import SparkDataInterface
from quorvel3.transformer import TransformerCollection

ROWS = 48
BATCH = 16


class FakeContext:
    """The barrier context of task `partition`; allGather hands the message to `gather`."""

    def __init__(self, addresses, partition=0, gather=None):
        self.addresses, self.partition = addresses, partition
        self.gather = gather or (lambda partition, message: [message])

    def getTaskInfos(self):
        return [SimpleNamespace(address=address) for address in self.addresses]

    def partitionId(self):
        return self.partition

    def allGather(self, message=""):
        return self.gather(self.partition, message)


class StubModel:
    def get_config(self):
        return {"name": "stub"}


def task_object(model=None, **fields):
    arguments = dict(signature={}, dataset_length=ROWS, process_data_row=None, schema={}, mapper_collection=None,
                     profile_collection=None, batch_size=BATCH, steps_per_epoch=2, epochs=1, callbacks=None, verbose=0)
    return SparkTrainFunction(model or StubModel(), **{**arguments, **fields})


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("", port))
        except OSError:
            return False
    return True


@pytest.mark.parametrize(
    "addresses, partition, host",
    [
        (["worker-7:7077"], 0, "worker-7"),
        (["worker-7:7077", "worker-8:7077"], 1, "worker-8"),
        (["[::1]:40000"], 0, "[::1]"),
        (["::1:40000"], 0, "[::1]"),
        (["localhost"], 0, "localhost"),
    ],
)
def test_tf_config_publishes_this_task_endpoint_while_its_port_is_held(monkeypatch, addresses, partition, host):
    monkeypatch.delenv("TF_CONFIG", raising=False)
    seen = {}

    def gather(index, message):
        seen["message"] = message
        seen["held"] = not port_is_free(int(message.rsplit(":", 1)[1]))
        return [message if i == index else f"peer-{i}:1" for i in range(len(addresses))]

    task_object().set_tf_config(FakeContext(addresses, partition, gather))

    endpoint = seen["message"]
    assert re.fullmatch(re.escape(host) + r":\d+", endpoint)
    assert seen["held"] and port_is_free(int(endpoint.rsplit(":", 1)[1]))
    workers = [endpoint if i == partition else f"peer-{i}:1" for i in range(len(addresses))]
    expected = {"cluster": {"worker": workers}, "task": {"type": "worker", "index": partition}}
    assert os.environ["TF_CONFIG"] == json.dumps(expected)


@pytest.mark.parametrize(
    "task_type, task_id, chief",
    [("worker", 0, True), ("worker", 1, False), ("chief", 0, True), ("chief", 3, True), ("evaluator", 0, False),
     ("ps", 0, False)],
)
def test_is_chief(task_type, task_id, chief):
    assert SparkTrainFunction._is_chief(task_type, task_id) is chief


def test_a_failed_task_clears_the_cluster_configuration(monkeypatch):
    """Spark reuses its Python workers: a task leaves no TF_CONFIG behind, even when it fails."""
    steps = []

    def lost(partition, message):
        steps.append("exchange")
        raise RuntimeError("peer lost")

    task = task_object()
    task.warning_tools = SimpleNamespace(apply_third_party_warnings_env_var=lambda: steps.append("warnings"))
    task.BarrierTaskContext = SimpleNamespace(get=lambda: FakeContext(["h:1"], 0, lost))
    monkeypatch.setenv("TF_CONFIG", "stale")
    with pytest.raises(RuntimeError, match="peer lost"):
        task(iter([]))
    assert "TF_CONFIG" not in os.environ and steps == ["warnings", "exchange"]


def numbered_rows(count):
    return [Row(n=i) for i in range(count)]


@pytest.mark.parametrize(
    "rows, batch_size, expected",
    [
        (3, 4, [[0, 1, 2, 0], [1, 2, 0, 1], [2, 0, 1, 2]]),  # shorter than one batch: cycled
        (5, 2, [[0, 1], [2, 3], [4, 0], [1, 2], [3, 4]]),  # the last batch is completed from the start
        (1, 3, [[0, 0, 0], [0, 0, 0]]),
    ],
)
def test_a_partition_cycles_without_end_and_processes_each_row_once(rows, batch_size, expected):
    processed = []

    def process(row, schema, profile_collection):
        processed.append(row["n"])
        return {"n": row["n"], "twice": 2 * row["n"]}

    stream = SparkTrainFunction.generate_data(iter(numbered_rows(rows)), process, {}, {}, batch_size)
    batches = [next(stream) for _ in expected]
    assert [batch["n"] for batch in batches] == expected
    assert [batch["twice"] for batch in batches] == [[2 * n for n in batch] for batch in expected]
    assert processed == list(range(rows))


@pytest.mark.parametrize(
    "rows, batch_size, error, match",
    [
        (0, 2, ValueError, "holds no rows"),
        (3, 0, ValueError, "batch_size"),
        (3, 2.0, TypeError, "batch_size"),
        (3, True, TypeError, "batch_size"),
    ],
)
def test_stream_errors(rows, batch_size, error, match):
    with pytest.raises(error, match=match):
        next(SparkTrainFunction.generate_data(iter(numbered_rows(rows)), lambda row, **_: row, {}, {}, batch_size))


# ---- with a real table, model and transformers --------------------------------------------------


@pytest.fixture(scope="module")
def frame():
    return mixed_frame(ROWS)[["amount", "count", "active", "created"]]


@pytest.fixture(scope="module")
def source(spark, frame):
    return SparkDataInterface(spark.createDataFrame(frame))


@pytest.fixture(scope="module")
def metas(source):
    return MetaCollection.from_table_source(source)


@pytest.fixture(scope="module")
def mappers(metas):
    return TransformerCollection.from_profile_collection(metas)


@pytest.fixture
def model(metas):
    tower = dict(units=8, n_residuals=1, residual_depth=1)
    engine = LatentEngine(latent_dim=2, encoder_kwargs=dict(tower), decoder_kwargs=dict(tower))
    return DeepTableModel(profile_collection=metas, engine=engine)


def as_tensors(batch, signature):
    return {name: tf.constant(values, dtype=signature[name].dtype) for name, values in batch.items()}


def test_task_object_survives_cloudpickle_and_streams_features(source, metas, mappers, model):
    callbacks = [ProgressManager(verbose=2), *model.get_callbacks(distributed=True)]
    task = SparkTrainFunction(
        model, signature=source._get_tf_signature(profile_collection=metas, batch_size=BATCH),
        dataset_length=source.num_rows, process_data_row=source.process_data_row, schema=source._schema_raw,
        mapper_collection=mappers, profile_collection=metas, batch_size=BATCH, steps_per_epoch=2, epochs=1,
        callbacks=callbacks, verbose=0)
    copy = cloudpickle.loads(cloudpickle.dumps(task))

    assert copy.model_class is DeepTableModel and copy.model_config == model.get_config()
    assert copy.schema == source._schema_raw and copy.signature == task.signature
    shape = lambda cs: [(type(c), getattr(c, "verbose", None)) for c in cs]  # noqa: E731
    assert shape(copy.callbacks) == shape(callbacks)
    rows = source._df.collect()
    stream = copy.generate_data(iter(rows), copy.process_data_row, copy.schema, copy.profile_collection, BATCH)
    batch = as_tensors(next(stream), copy.signature)
    assert set(batch) == set(copy.signature)
    tf.random.set_seed(5)  # missing values are imputed by a random draw
    restored = copy.mapper_collection(batch)
    tf.random.set_seed(5)
    original = mappers(dict(batch))
    assert restored.keys() == original.keys()
    for name in original:
        np.testing.assert_array_equal(restored[name], original[name])


def test_task_object_holds_the_model_description_not_the_model(model):
    task = task_object(model)
    assert task.model_class is DeepTableModel and task.model_config == model.get_config()
    assert not any(value is model for value in vars(task).values())


def chief_weights(model, fill):
    return [np.full_like(w, fill) for w in model.get_weights()]


def run_with_stage(monkeypatch, stage, model, source, metas, mappers, **arguments):
    """fit_model_on_spark with the barrier stage replaced by `stage(wrapper)`."""
    monkeypatch.setattr(SparkTrainingWrapper, "__call__", stage)
    return fit_model_on_spark(model, source, mappers, metas, BATCH, 2, 3, 2, **arguments)


def test_driver_builds_the_task_and_takes_the_chief_weights(monkeypatch, source, metas, mappers, model):
    seen = {}

    def stage(wrapper):
        seen["wrapper"] = wrapper
        return [(None, chief_weights(model, 0.5)), (None, chief_weights(model, -1.0))]

    model.history = "before"
    steps = int(model.optimizer.iterations)
    assert run_with_stage(monkeypatch, stage, model, source, metas, mappers) is model

    wrapper = seen["wrapper"]
    task = wrapper._train_fn
    assert wrapper._num_workers == 2 and wrapper.rdd is source._df.rdd
    assert task.signature == source._get_tf_signature(profile_collection=metas, batch_size=BATCH)
    assert task.schema == source._schema_raw and task.dataset_length == ROWS
    assert task.process_data_row is SparkDataInterface.process_data_row
    assert (task.batch_size, task.epochs, task.steps_per_epoch, task.callbacks, task.verbose) == (BATCH, 2, 3, None, 0)
    assert task.mapper_collection is mappers and task.profile_collection is metas
    for loaded, sent in zip(model.get_weights(), chief_weights(model, 0.5)):
        np.testing.assert_array_equal(loaded, sent)
    # No model came back: the history stays; the driver's optimizer took no step.
    assert model.history == "before" and int(model.optimizer.iterations) == steps
    assert model.global_batch_size is None


def test_driver_takes_the_chief_history(monkeypatch, source, metas, mappers, model):
    history = tf.keras.callbacks.History()
    history.history = {"loss": [3.0, 2.0]}
    stage = lambda wrapper: [(SimpleNamespace(history=history), chief_weights(model, 0.25))]  # noqa: E731
    run_with_stage(monkeypatch, stage, model, source, metas, mappers)
    assert model.history is history and history.model is model
    np.testing.assert_array_equal(model.get_weights()[0], chief_weights(model, 0.25)[0])


def failing_stage(wrapper):
    raise RuntimeError("barrier stage failed")


def misfitting_weights(wrapper):
    history = tf.keras.callbacks.History()
    return [(SimpleNamespace(history=history), [np.zeros(3)])]


@pytest.mark.parametrize("stage, error", [(failing_stage, RuntimeError), (misfitting_weights, ValueError)])
def test_a_failed_fit_leaves_the_driver_model_unchanged(monkeypatch, source, metas, mappers, model, stage, error):
    model.history = "before"
    weights = model.get_weights()
    with pytest.raises(error):
        run_with_stage(monkeypatch, stage, model, source, metas, mappers)
    assert model.history == "before"
    for now, then in zip(model.get_weights(), weights):
        np.testing.assert_array_equal(now, then)


@pytest.mark.parametrize(
    "changes, name",
    [
        (dict(batch_size=1024.0), "batch_size"),
        (dict(epochs=True), "epochs"),
        (dict(steps_per_epoch=np.int64(3)), "steps_per_epoch"),
        (dict(num_workers="2"), "num_workers"),
        (dict(callbacks=()), "callbacks"),
        (dict(verbose=None), "verbose"),
    ],
)
def test_argument_types_are_checked_before_anything_else(changes, name):
    arguments = dict(batch_size=BATCH, epochs=1, steps_per_epoch=1, num_workers=2, callbacks=None, verbose=0)
    unusable = object()  # any use of the model or the source would fail differently
    with pytest.raises(TypeError, match=name):
        fit_model_on_spark(unusable, unusable, unusable, unusable, **{**arguments, **changes})


def test_a_pandas_table_source_has_no_rows_to_hand_out(frame, metas, mappers, model):
    weights = model.get_weights()
    with pytest.raises(AttributeError, match="rdd"):
        fit_model_on_spark(model, PandasDataInterface(frame), mappers, metas, BATCH, 1, 1, 2)
    np.testing.assert_array_equal(model.get_weights()[0], weights[0])


class FakeClock:
    """The time module as the slot check uses it: a sleep moves the clock on without waiting."""

    def __init__(self):
        self.now, self.sleeps = 0.0, []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(spark_fit_wrapper, "time", fake)
    return fake


def test_more_workers_than_task_slots_are_refused_before_the_stage(monkeypatch, spark, source, metas, mappers, model):
    """local[2] offers 2 slots: a third barrier task would stall in Spark's retries for minutes."""
    model.history = "before"
    weights = model.get_weights()
    built = []
    monkeypatch.setattr(SparkTrainFunction, "__init__", lambda self, *args, **kwargs: built.append(self))
    monkeypatch.setattr(SparkTrainingWrapper, "__call__", failing_stage)
    with pytest.raises(ValueError, match=r"num_workers is 3, but the Spark cluster offers 2 task slots"):
        fit_model_on_spark(model, source, mappers, metas, BATCH, 1, 1, 3)
    assert built == []  # a refused fit builds no task object
    assert model.history == "before"
    for now, then in zip(model.get_weights(), weights):
        np.testing.assert_array_equal(now, then)


class SparkContextStandIn:
    """A faked SparkContext (the attributes given) whose Python workers can import the package."""

    pythonExec = "python3"

    def __init__(self, **attributes):
        vars(self).update(attributes)

    def parallelize(self, items, slices):
        return SimpleNamespace(count=lambda: len(items))


def fit_on_context(monkeypatch, source, metas, mappers, model, context, workers):
    """fit_model_on_spark over a faked SparkContext; the workers of the stage that ran, if any."""
    monkeypatch.setattr(source, "_df", SimpleNamespace(rdd=SimpleNamespace(context=context)))
    ran = []
    run_stage = lambda wrapper: ran.append(wrapper._num_workers) or [(None, model.get_weights())]  # noqa: E731
    monkeypatch.setattr(SparkTrainingWrapper, "__call__", run_stage)
    fit_model_on_spark(model, source, mappers, metas, BATCH, 1, 1, workers)
    return ran


@pytest.mark.parametrize(
    "master, dynamic_allocation, workers, refused",
    [
        # Spark refuses barrier stages under dynamic allocation itself, at once, with its own reason.
        ("spark://cluster:7077", "true", 64, False),
        ("spark://cluster:7077", "false", 3, True),
        ("local[2]", "true", 3, True),  # no dynamic allocation under a local master
        ("local[2]", "false", 2, False),
    ],
)
def test_slots_are_checked_where_the_cluster_cannot_grow(
        monkeypatch, clock, spark, source, metas, mappers, model, master, dynamic_allocation, workers, refused):
    conf = {"spark.dynamicAllocation.enabled": dynamic_allocation}
    # The slots come from the shared local[2] session's JVM context.
    context = SparkContextStandIn(master=master, getConf=lambda: conf, _jsc=spark.sparkContext._jsc)
    if refused:
        with pytest.raises(ValueError, match=f"num_workers is {workers}, but .* offers 2 task slots"):
            fit_on_context(monkeypatch, source, metas, mappers, model, context, workers)
    else:
        assert fit_on_context(monkeypatch, source, metas, mappers, model, context, workers) == [workers]
    # A local master's slots are fixed; a cluster's executors get Spark's registration wait (30 s).
    waited = refused and not master.startswith("local")
    assert clock.now == (30.0 if waited else 0.0)
    assert all(0 < seconds <= 1.0 for seconds in clock.sleeps)


class JvmContext:
    """The JVM SparkContext as the slot check reads it: `slots` in turn, the last one from then on."""

    def __init__(self, slots, wait_ms=5000):
        self.slots, self.wait_ms, self.reads = slots, wait_ms, 0

    def resourceProfileManager(self):
        return SimpleNamespace(defaultResourceProfile=lambda: "default")

    def maxNumConcurrentTasks(self, profile):
        self.reads += 1
        return self.slots[min(self.reads, len(self.slots)) - 1]

    def conf(self):
        return SimpleNamespace(getTimeAsMs=lambda key, default: self.wait_ms)


@pytest.mark.parametrize(
    "master, slots, wait_ms, now, offered",
    [
        ("spark://cluster:7077", [2, 4], 5000, 1.0, None),  # an executor registered during the first second
        ("yarn", [0, 0, 2, 3], 5000, 3.0, None),
        ("local-cluster[2,1,1024]", [1, 2], 2500, 2.5, 2),  # the last sleep is cut to the time left
        ("spark://cluster:7077", [2, 4], 0, 0.0, 2),
        ("local[*]", [2, 4], 5000, 0.0, 2),
        ("local[2,3]", [2, 4], 5000, 0.0, 2),
        ("local", [1, 4], 5000, 0.0, 1),
    ],
)
def test_a_cluster_is_given_time_to_register_its_executors(
        monkeypatch, clock, source, metas, mappers, model, master, slots, wait_ms, now, offered):
    jvm = JvmContext(slots, wait_ms)
    context = SparkContextStandIn(master=master, getConf=lambda: {}, _jsc=SimpleNamespace(sc=lambda: jvm))
    if offered is None:
        assert fit_on_context(monkeypatch, source, metas, mappers, model, context, 3) == [3]
    else:
        with pytest.raises(ValueError, match=f"num_workers is 3, but the Spark cluster offers {offered} task slots"):
            fit_on_context(monkeypatch, source, metas, mappers, model, context, 3)
    assert clock.now == now


@pytest.mark.parametrize("master", ["local[2]", "spark://cluster:7077"])
def test_slots_that_cannot_be_read_are_not_checked(monkeypatch, clock, spark, source, metas, mappers, model, master):
    # Internals out of reach, as after a rename: the Java context has no resourceProfileManager.
    renamed = SimpleNamespace(sc=lambda: spark.sparkContext._jsc)
    context = SparkContextStandIn(master=master, getConf=lambda: {}, _jsc=renamed)
    assert fit_on_context(monkeypatch, source, metas, mappers, model, context, 64) == [64]
    assert clock.sleeps == []
