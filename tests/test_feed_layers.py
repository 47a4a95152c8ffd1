"""Input layers: the base, the pass-through layer, the factory and the input layer collection."""
import numpy as np
import pytest
import tensorflow as tf

from quorvel3.layer.feed_layers import InputLayer, InputLayerCollection, InputLayerFactory, PassThroughInput
from quorvel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    MetaCollection,
    MissingValueMeta,
)
from quorvel3.transformer import DatetimeTransformer

MISSING = MissingValueMeta(name="age_missing_values", missing_value_indices=[1, 2], frequencies=[0.5, 0.5],
                           proportion_missing=0.1)
AGE = AffineMeta(name="age", observed_dtype="int64", quantiles=[0.0, 90.0], missing_value_profile=MISSING)
CITY = CategoricalMeta(name="city", observed_dtype="string", categories=["a", "b", "c"], frequencies=[0.2, 0.3, 0.5])
FLAG = BooleanMeta(name="flag", observed_dtype="bool", categories=[True, False], frequencies=[0.5, 0.5])
KIND = ConstantMeta(name="kind", observed_dtype="string", categories=["x"])


def part(name, categories):
    if len(categories) == 1:
        return ConstantMeta(name=name, observed_dtype="int32", categories=categories)
    return CategoricalMeta(name=name, observed_dtype="int32", categories=categories,
                           frequencies=[1 / len(categories)] * len(categories))


def when(name, *, hour=True, constant=(), profile=None):
    """A datetime meta whose named calendar parts are constant; without hour it is a date column."""
    ranges = dict(hour=range(24), dow=range(7), day=range(1, 32), month=range(1, 13), year=range(2000, 2003))
    parts = {p: part(f"{name}_{p}", list(r)[:1] if p in constant else list(r)) for p, r in ranges.items()}
    return DatetimeMeta(
        name=name, observed_dtype="datetime" if hour else "date", missing_value_profile=profile,
        unix_meta=AffineMeta(name=name, observed_dtype="float64" if hour else "int64", quantiles=[0.0, 1e9],
                             missing_value_profile=profile),
        hour_meta=parts["hour"] if hour else None, dow_meta=parts["dow"], day_meta=parts["day"],
        month_meta=parts["month"], year_meta=parts["year"],
    )


def collection_of(*metas):
    return MetaCollection(list(metas), num_rows=10)


def widths(layers):
    return [(layer.input_name, layer.shape[0]) for layer in layers]


def test_input_layer_names_shape_and_config():
    layer = PassThroughInput("price", 3, name="other", dtype="float64", trainable=False)
    assert (layer.name, layer.input_name, layer.shape, layer.trainable) == ("price_InputLayer", "price", (3,), True)
    tensor = layer.input_tensor
    assert tensor is layer.input_tensor
    assert (tensor.name, tuple(tensor.shape), tensor.dtype) == ("price", (None, 3), tf.float32)
    config = layer.get_config()
    assert (config["name"], config["input_name"], config["shape"]) == ("price_InputLayer", "price", (3,))
    assert "nodes" not in config and "__class__" not in config


def test_input_layer_base_is_abstract():
    layer = InputLayer((2,), "x")
    for call in (lambda: layer.call(tf.zeros((1, 2))), lambda: InputLayer.from_meta(AGE)):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()


@pytest.mark.parametrize(
    "build, argument",
    [
        (lambda: InputLayer([2], "x"), "shape"),
        (lambda: InputLayer(None, None), "shape"),
        (lambda: InputLayer((2,), None), "input_name"),
        (lambda: PassThroughInput(5, True), "input_name"),
        (lambda: PassThroughInput("x", True), "nodes"),
        (lambda: PassThroughInput("x", np.int64(2)), "nodes"),
        (lambda: PassThroughInput("x", 2.0), "nodes"),
        (lambda: PassThroughInput("x", None), "nodes"),
        (lambda: PassThroughInput("x", 2, shape=(2,)), "shape"),
    ],
)
def test_exact_type_refusals(build, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        build()


@pytest.mark.parametrize(
    "meta, expected",
    [
        (CategoricalMeta(name="c", observed_dtype="string", categories=["a", "b"], frequencies=[0.5, 0.5]), 3),
        (CITY, 4),
        (FLAG, 3),
        (MissingValueMeta(name="m", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.5), 2),
        (MISSING, 3),
        (AGE, 1),
        (KIND, 1),
        (when("t"), 1),
    ],
)
def test_pass_through_width(meta, expected):
    layer = PassThroughInput.from_meta(meta)
    assert type(layer) is PassThroughInput and widths([layer]) == [(meta.name, expected)]
    x = tf.zeros((2, expected))
    assert layer(x) is x and layer(x, training=True) is x


@pytest.mark.parametrize(
    "meta, expected",
    [
        (when("t"), [("t", 1), ("t_hour", 25), ("t_dow", 8), ("t_day", 32), ("t_month", 13), ("t_year", 4)]),
        (when("d", hour=False, constant=("dow",)), [("d", 1), ("d_day", 32), ("d_month", 13), ("d_year", 4)]),
        (when("t", constant=("year",)), [("t", 1), ("t_hour", 25), ("t_dow", 8), ("t_day", 32), ("t_month", 13)]),
        (when("t", constant=("hour", "dow", "day", "month", "year")), [("t", 1)]),
        (KIND, [("kind", 1)]),
        (MISSING, [("age_missing_values", 3)]),
        (AGE, [("age", 1)]),
    ],
)
def test_factory(meta, expected):
    layers = InputLayerFactory.get_feed_layer(meta)
    assert type(layers) is list and all(type(layer) is PassThroughInput for layer in layers)
    assert widths(layers) == expected
    again = InputLayerFactory.get_feed_layer(meta)
    assert all(a is not b and a.input_tensor is not b.input_tensor for a, b in zip(layers, again))


@pytest.mark.parametrize(
    "meta",
    [when("t"), when("d", hour=False, constant=("month",)), when("t", constant=("hour", "year"))],
)
def test_datetime_inputs_match_the_forward_transformer_features(meta):
    inputs = [layer.input_name for layer in InputLayerFactory.get_feed_layer(meta)]
    assert inputs == DatetimeTransformer.from_meta(meta, False).features


def test_repeated_names_keep_the_first_position_and_the_later_layer():
    a1, b, a2 = PassThroughInput("a", 1), PassThroughInput("b", 2), PassThroughInput("a", 3)
    layers = [a1, b, a2]
    collection = InputLayerCollection(layers)
    assert (len(collection), list(collection), collection["a"]) == (2, ["a", "b"], a2)
    listed = collection.feed_layers
    assert listed == [a2, b]
    listed.append(a1)
    layers.clear()
    assert len(collection) == 2 and collection.feed_layers == [a2, b]


def test_empty_collection():
    collection = InputLayerCollection(feed_layers=[])
    assert (len(collection), list(collection), collection.feed_layers, collection.input_dict) == (0, [], [], {})
    assert collection({"x": 1}) == []


@pytest.mark.parametrize("layers", [(PassThroughInput("a", 1),), type("Layers", (list,), {})(), None])
def test_constructor_takes_only_a_list(layers):
    with pytest.raises(TypeError, match="'feed_layers'"):
        InputLayerCollection(layers)


def test_lookup():
    collection = InputLayerCollection([PassThroughInput("a", 1)])
    assert "b" not in collection and collection.get("b") is None and "a" in collection
    with pytest.raises(TypeError, match="'key'"):
        1 in collection
    with pytest.raises(KeyError) as info:
        collection["b"]
    assert info.value.args == ("b",)


def test_from_profile_collection_orders_each_columns_inputs_before_the_next():
    metas = collection_of(AGE, CITY, FLAG, KIND, when("t", hour=False, constant=("dow",), profile=MISSING.copy(
        update={"name": "t_missing_values"})))
    collection = InputLayerCollection.from_profile_collection(profile_collection=metas)
    assert widths(collection.values()) == [
        ("age", 1), ("age_missing_values", 3), ("city", 4), ("flag", 3), ("kind", 1),
        ("t", 1), ("t_day", 32), ("t_month", 13), ("t_year", 4), ("t_missing_values", 3),
    ]
    again = InputLayerCollection.from_profile_collection(metas)
    assert list(again) == list(collection)
    assert all(again[name] is not collection[name] and again[name].input_tensor is not collection[name].input_tensor
               for name in collection)


def test_from_profile_collection_builds_the_class_it_is_called_on():
    class Inputs(InputLayerCollection):
        def __init__(self, feed_layers):
            super().__init__(feed_layers=feed_layers)

    assert type(Inputs.from_profile_collection(collection_of(CITY))) is Inputs


def test_from_profile_collection_refuses_two_inputs_of_one_name():
    clash = CategoricalMeta(name="age_missing_values", observed_dtype="string", categories=["a", "b"],
                            frequencies=[0.5, 0.5])
    with pytest.raises(ValueError) as info:
        InputLayerCollection.from_profile_collection(collection_of(AGE, clash))
    assert str(info.value) == "More than one input layer is named 'age_missing_values'."


def test_call_and_input_dict_follow_the_collection_order():
    collection = InputLayerCollection.from_profile_collection(collection_of(AGE, CITY))
    features = {"city": tf.ones((2, 4)), "age": tf.zeros((2, 1)), "age_missing_values": tf.ones((2, 3)), "extra": 0}
    outputs = collection(features)
    assert [o is features[name] for o, name in zip(outputs, ["age", "age_missing_values", "city"])] == [True] * 3
    assert len(outputs) == 3
    assert collection(features, "ignored", training=True) == outputs
    first, second = collection.input_dict, collection.input_dict
    assert first is not second and list(first) == ["age", "age_missing_values", "city"]
    assert all(first[name] is second[name] is collection[name].input_tensor for name in first)
    with pytest.raises(KeyError) as info:
        collection({"age": tf.zeros((2, 1))})
    assert info.value.args == ("age_missing_values",)


def test_collection_documentation():
    from quorvel3.layer.draw_layers import SamplingLayerCollection
    from quorvel3.layer.head_layers import OutputLayerCollection

    assert InputLayerCollection.__init__.__doc__ == (
        "Initialise InputLayerCollection.\n\nArgs:\n"
        "    feed_layers: Sequence of InputLayers that are called on individual features as\n"
        "        they enter the generative model."
    )
    assert InputLayerCollection.from_profile_collection.__doc__ == "Create InputLayerCollection from MetaCollection."
    assert InputLayerCollection.feed_layers.__doc__ == "Return list of input layers."
    shared = "Build the collection from a meta collection: each meta's layers, then its missing-value profile's."
    for other in (OutputLayerCollection, SamplingLayerCollection):
        assert other.from_profile_collection.__doc__ == shared and other.__init__.__doc__ is None
