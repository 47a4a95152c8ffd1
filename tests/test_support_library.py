"""The support library's classes and functions, driven through the frameworks that use them."""
import inspect
import pickle

import cloudpickle
import numpy as np
import pydantic
import pytest
import tensorflow as tf
from graph_options import graph_rewrites_off

from native import support_proof as proof


@pytest.fixture
def x():
    return np.arange(12, dtype="float32").reshape(4, 3) / 10


def functional_model(units=2):
    inputs = tf.keras.Input((3,))
    return tf.keras.Model(inputs, proof.ProofDense(units)(inputs))


# Keras layer


def test_layer_signatures_show_the_declared_parameters():
    assert str(inspect.signature(proof.ProofDense.__init__)) == "(self, units, name=None, **kwargs)"
    assert str(inspect.signature(proof.ProofDense.call)) == "(self, inputs, training=None)"
    assert str(inspect.signature(proof.ProofDense(1).call)) == "(inputs, training=None)"


def test_keras_passes_the_training_flag_to_call(x):
    model = functional_model()
    layer = model.layers[-1]
    trained = model(x, training=True)
    assert layer.last_training is True
    inferred = model(x, training=False)
    assert layer.last_training is False
    np.testing.assert_allclose(trained - inferred, np.ones((4, 2)), rtol=1e-6)


def test_functional_model_fits_for_two_epochs(x):
    model = functional_model(units=1)
    model.compile("sgd", "mse")
    before = model.layers[-1].kernel.numpy()
    history = model.fit(x, np.zeros((4, 1)), epochs=2, verbose=0)
    assert len(history.history["loss"]) == 2
    assert model.layers[-1].last_training is True
    assert not np.array_equal(model.layers[-1].kernel.numpy(), before)


def test_layer_runs_inside_dataset_map(x):
    layer = proof.ProofDense(2)
    expected = layer(x).numpy()
    mapped = tf.data.Dataset.from_tensor_slices(x).batch(2).map(lambda batch: layer(batch))
    np.testing.assert_allclose(np.concatenate(list(mapped.as_numpy_iterator())), expected, rtol=1e-6)


def test_layer_runs_inside_tf_function(x):
    layer = proof.ProofDense(2)
    expected = layer(x).numpy() + 1
    np.testing.assert_allclose(tf.function(lambda batch: layer(batch, training=True))(x), expected, rtol=1e-6)


def test_layer_rebuilds_from_its_config():
    layer = proof.ProofDense(3, name="dense_three", trainable=False)
    rebuilt = proof.ProofDense.from_config(layer.get_config())
    assert type(rebuilt) is proof.ProofDense
    assert (rebuilt.units, rebuilt.name, rebuilt.trainable) == (3, "dense_three", False)
    assert rebuilt.get_config() == layer.get_config()


def test_layer_refuses_a_units_that_is_not_an_int():
    with pytest.raises(TypeError, match="Argument 'units' must be of type int, got bool"):
        proof.ProofDense(True)


# Keras model


def test_model_fits_with_its_own_train_step(x):
    model = proof.ProofModel()
    model.compile("sgd", "mse")
    history = model.fit(x, np.zeros((4, 1)), epochs=1, batch_size=2, verbose=0)
    assert list(history.history) == ["proof_loss"]
    assert model.steps_run.numpy() == 2


# pydantic records


def test_record_validates_its_fields():
    record = proof.Record(name="  span ", high=2, leaf={"value": 3})
    assert (record.kind, record.name, record.low, record.high) == ("record", "span", 0, 2)
    assert record.describe() == "span [0, 2]"


@pytest.mark.parametrize(
    "values, location, message",
    [
        ({"name": "a", "kind": "other"}, ("kind",), "unexpected value; permitted: 'record'"),
        ({"name": "   "}, ("name",), "name must not be empty"),
        ({"name": "a", "low": 3}, ("__root__",), "low (3) must not exceed high (0)"),
        # the root validator skips records whose fields failed
        ({"name": " ", "low": 3}, ("name",), "name must not be empty"),
    ],
)
def test_record_refuses_invalid_values(values, location, message):
    with pytest.raises(pydantic.ValidationError) as raised:
        proof.Record(**values)
    [error] = raised.value.errors()
    assert error["loc"] == location
    assert error["msg"] == message


def test_record_resolves_its_forward_reference():
    assert proof.Record.__fields__["leaf"].type_ is proof.Leaf
    assert proof.Record(name="a", leaf={"value": 3}).leaf == proof.Leaf(value=3)


def test_record_methods_and_validators_are_not_fields():
    assert list(proof.Record.__fields__) == ["kind", "name", "low", "high", "leaf"]


# abc, Mapping, Enum


def test_abstract_members_block_instantiation():
    assert proof.Shape.__abstractmethods__ == {"area", "kind", "sides"}
    with pytest.raises(TypeError, match="Can't instantiate abstract class Shape with abstract methods area, kind, sides"):
        proof.Shape()


def test_functions_bind_as_methods_classmethods_staticmethods_and_properties():
    square = proof.Square(3)
    assert square.area() == 9
    assert proof.Square.kind() == square.kind() == "square"
    assert proof.Shape.unit() == square.unit() == "cm"
    assert square.sides == 4
    assert square.describe() == "square with 4 sides and area 9"
    with pytest.raises(AttributeError):
        square.sides = 5
    assert proof.Shape.area.__isabstractmethod__ and not proof.Square.area.__isabstractmethod__


def test_mapping_subclass():
    counts = proof.Counts({"a": 1, "b": 2})
    assert (len(counts), list(counts), counts["b"], counts.get("c", 0)) == (2, ["a", "b"], 2, 0)
    assert "a" in counts and dict(counts.items()) == {"a": 1, "b": 2}
    assert counts == {"a": 1, "b": 2}
    with pytest.raises(KeyError, match="'c'"):
        counts["c"]


def test_str_enum():
    assert proof.Colour("red") is proof.Colour.RED
    assert proof.Colour.RED == "red" and isinstance(proof.Colour.RED, str)
    assert [colour.value for colour in proof.Colour] == ["red", "green"]


# pickling by reference


def built_layer():
    layer = proof.ProofDense(2)
    layer(np.ones((1, 3), "float32"))
    return layer


def fitted_model():
    model = proof.ProofModel()
    model.compile("sgd", "mse")
    model.fit(np.ones((2, 3), "float32"), np.zeros((2, 1)), epochs=1, verbose=0)
    return model


REFERENCES = [
    proof.ProofDense, proof.ProofModel, proof.Record, proof.Leaf, proof.Shape, proof.Square,
    proof.Counts, proof.Colour, proof.double, proof.Square.area, proof.Colour.GREEN,
]
INSTANCES = {
    "Record": lambda: proof.Record(name="a", leaf={"value": 1}),
    "Square": lambda: proof.Square(3),
    "Counts": lambda: proof.Counts({"a": 1}),
    "ProofDense": built_layer,
    "ProofModel": fitted_model,
}


@pytest.fixture(params=[pickle, cloudpickle], ids=["pickle", "cloudpickle"])
def round_trip(request):
    return lambda obj: request.param.loads(request.param.dumps(obj))


@pytest.mark.parametrize("obj", REFERENCES, ids=lambda obj: getattr(obj, "__qualname__", repr(obj)))
def test_pickles_by_reference(round_trip, obj):
    assert round_trip(obj) is obj


@pytest.mark.parametrize("make", INSTANCES.values(), ids=INSTANCES.keys())
def test_instances_round_trip(round_trip, make):
    obj = make()
    copy = round_trip(obj)
    assert type(copy) is type(obj)
    if isinstance(obj, tf.keras.layers.Layer):  # Keras layers compare by identity: compare their state
        assert copy.get_config() == obj.get_config()
        for ours, theirs in zip(obj.get_weights(), copy.get_weights(), strict=True):
            np.testing.assert_array_equal(theirs, ours)
    else:
        assert copy == obj


# Spark and python -O


def test_module_function_runs_as_a_spark_udf(spark):
    from pyspark.sql import functions as F

    frame = spark.createDataFrame([(1,), (4,)], ["x"])
    rows = frame.select(F.udf(proof.double, "long")("x").alias("y")).collect()
    assert [row.y for row in rows] == [2, 8]


def test_check_is_an_assert_statement(run_python):
    with pytest.raises(AssertionError, match="x must be even, got 3"):
        proof.half_of_even(3)
    assert proof.half_of_even(4) == 2
    code = "from native import support_proof as proof; print(proof.half_of_even(3))"
    assert run_python(code, "-O").strip() == "1"


def test_memoised_function_computes_each_argument_once():
    before = proof.square_calls()
    assert [proof.memo_square(7), proof.memo_square(7), proof.memo_square(8)] == [49, 49, 64]
    assert proof.square_calls() - before == 2
    assert list(inspect.signature(proof.memo_square).parameters) == ["x"]


def test_cached_property_and_memoised_method_compute_once_per_instance_and_arguments():
    three, four = proof.Squares(3), proof.Squares(4)
    before = proof.square_calls()
    assert [three.square, three.square, four.square] == [9, 9, 16]
    assert [three.times(2), three.times(2), four.times(2), three.times(x=5)] == [6, 6, 8, 15]
    assert proof.square_calls() - before == 5
    assert str(inspect.signature(proof.Squares.times)) == "(self, x)"
    # Refused by name before the cache would fail to hash the list.
    with pytest.raises(TypeError, match=r"Argument 'x' must be of type int, got list\."):
        three.times([2])


@pytest.mark.parametrize("kind", ["kwonly", "varargs", "varkw"])
def test_memoised_method_refuses_parameters_it_cannot_forward_positionally(kind):
    with pytest.raises(RuntimeError, match="times: a memoised method takes no keyword-only or variadic parameter"):
        proof.memoised_with(kind)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: proof.forward_exactly(True), "Argument 'count' must be of type int, got bool."),
        (lambda: proof.forward_exactly(np.int64(2)), "Argument 'count' must be of type int, got numpy.int64."),
        (lambda: proof.forward_exactly(names=("a",)), "Argument 'names' must be of type list, got tuple."),
    ],
)
def test_binder_refuses_arguments_of_another_exact_type(call, message):
    with pytest.raises(TypeError, match=message.replace(".", r"\.")):
        call()


def test_binder_takes_defaults_given_as_cpp_values_and_forwards_arguments_by_keyword():
    parameters = inspect.signature(proof.forward_exactly).parameters
    assert [(p.name, p.default) for p in parameters.values()] == [("count", 3), ("names", None), ("mode", "min")]
    assert proof.forward_exactly() == {"count": 3, "names": None, "mode": "min"}
    assert proof.forward_exactly(5, ["a"], mode="max") == {"count": 5, "names": ["a"], "mode": "max"}


# Context managers and cooperative super()


class Recorder:
    def __init__(self, suppress=False):
        self.suppress, self.events = suppress, []

    def __enter__(self):
        self.events.append("enter")
        return "entered"

    def __exit__(self, kind, value, trace):
        self.events.append(kind.__name__ if kind else None)
        return self.suppress


def test_with_passes_the_entered_value_and_exits_cleanly():
    manager = Recorder()
    assert proof.run_within(manager, lambda entered: entered.upper()) == "ENTERED"
    assert manager.events == ["enter", None]


@pytest.mark.parametrize("suppress", [False, True])
def test_with_shows_the_error_to_exit_which_may_suppress_it(suppress):
    manager = Recorder(suppress)

    def fail(entered):
        raise KeyError("boom")

    if suppress:
        assert proof.run_within(manager, fail) is None
    else:
        with pytest.raises(KeyError, match="boom"):
            proof.run_within(manager, fail)
    assert manager.events == ["enter", "KeyError"]


def test_with_enters_a_tensorflow_scope():
    with tf.Graph().as_default():
        name = proof.run_within(tf.name_scope("outer"), lambda entered: tf.constant(1.0, name="c").name)
    assert name == "outer/c:0"


def test_work_runs_eagerly_once_then_through_one_kept_graph_traced_as_written():
    owner = tf.keras.layers.Layer()
    runs = []  # per run of the body: (eager?, rewrites off?)

    def work(x):
        runs.append((tf.executing_eagerly(), graph_rewrites_off()))
        return x * 2

    doubled = [proof.eager_once_then_traced(owner, work, tf.constant(float(i))).numpy() for i in range(4)]
    assert doubled == [0, 2, 4, 6]
    # Eager once, then traced once, the trace and so the graph's first call (when TensorFlow
    # optimizes it) inside the scope that turns the rewrites off.
    assert runs == [(True, False), (False, True)]
    assert owner._proof_traced.experimental_get_tracing_count() == 1
    assert not graph_rewrites_off()  # the caller's options come back


class Owner:
    """A plain holder of kept work, pickled through its attributes."""


def test_an_owner_of_traced_work_pickles_without_its_graphs_and_traces_them_again(round_trip):
    owner = Owner()
    for i in range(2):  # eagerly, then traced
        proof.eager_once_then_traced(owner, lambda x: x * 2, tf.constant(float(i)))
    loaded = round_trip(owner)
    assert loaded._proof_traced is None and owner._proof_traced.experimental_get_tracing_count() == 1
    assert proof.eager_once_then_traced(loaded, lambda x: x * 3, tf.constant(2.0)).numpy() == 6
    assert loaded._proof_traced.experimental_get_tracing_count() == 1


def test_super_reaches_every_base_in_method_resolution_order():
    tagged = proof.ProofTagged(3)
    assert (tagged.value, tagged.mixed) == (3, True)
    assert [c.__name__ for c in type(tagged).__mro__] == ["ProofTagged", "ProofMixin", "ProofBase", "object"]
