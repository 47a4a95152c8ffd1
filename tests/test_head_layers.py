"""Output heads, their factory and collection, and the pairing of heads with samplers."""
import types

import numpy as np
import pytest
import tensorflow as tf

from quorvel3.layer.draw_layers import (
    ContinuousSampling,
    MissingValueSampling,
    MultiCategoricalSampling,
    SamplingLayerFactory,
)
from quorvel3.layer.head_layers import (
    BinaryCategoricalOutput,
    ContinuousOutput,
    MultiCategoricalOutput,
    OutputLayer,
    OutputLayerCollection,
    OutputLayerFactory,
)
from quorvel3.loss import FrequencyWeightedBinaryCrossEntropy, FrequencyWeightedCategoricalCrossEntropy
from quorvel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    MetaCollection,
    MissingValueMeta,
)
from quorvel3.storage_kind import ColumnType

NONE = tf.keras.losses.Reduction.NONE


def profile(name, frequencies=(0.5, 0.5), proportion=0.25):
    return MissingValueMeta(name=name, missing_value_indices=list(range(1, len(frequencies) + 1)),
                            frequencies=list(frequencies), proportion_missing=proportion)


def affine(name="price", missing=None):
    return AffineMeta(name=name, observed_dtype=ColumnType.DOUBLE, quantiles=[0.5, 1.5], missing_value_profile=missing)


def categorical(name="city", frequencies=(0.4, 0.3, 0.2, 0.1), dtype=ColumnType.LONG, missing=None):
    return CategoricalMeta(name=name, observed_dtype=dtype, categories=list(range(len(frequencies))),
                           frequencies=list(frequencies), missing_value_profile=missing)


def boolean(categories=(False, True), frequencies=(0.25, 0.75)):
    return BooleanMeta(name="flag", observed_dtype=ColumnType.BOOLEAN, categories=list(categories),
                       frequencies=list(frequencies))


def constant(name="k", missing=None):
    return ConstantMeta(name=name, observed_dtype=ColumnType.INTEGER, categories=[7], missing_value_profile=missing)


def datetime(missing=None):
    def part(name):
        return CategoricalMeta(name=name, observed_dtype="int32", categories=[1, 2], frequencies=[0.5, 0.5])

    return DatetimeMeta(
        name="ts", observed_dtype=ColumnType.DATETIME, missing_value_profile=missing,
        unix_meta=AffineMeta(name="ts", observed_dtype="float64", quantiles=[0.0, 1e9], missing_value_profile=missing),
        hour_meta=part("ts_hour"), dow_meta=part("ts_dow"), day_meta=part("ts_day"), month_meta=part("ts_month"),
        year_meta=part("ts_year"))


def metas(*members):
    return MetaCollection(list(members), 10)


@pytest.mark.parametrize(
    "meta, head_class, units, sampler_class, sampled_dtype, missing_value_col",
    [
        (boolean(), MultiCategoricalOutput, 3, MultiCategoricalSampling, tf.int32, None),
        (categorical(), MultiCategoricalOutput, 5, MultiCategoricalSampling, tf.int64, None),
        (categorical(dtype=ColumnType.STRING), MultiCategoricalOutput, 5, MultiCategoricalSampling, tf.int32, None),
        (datetime(profile("ts_missing_values")), ContinuousOutput, 1, ContinuousSampling, None, "ts_missing_values"),
        (affine(), ContinuousOutput, 1, ContinuousSampling, None, None),
        (profile("price_missing_values"), MultiCategoricalOutput, 3, MissingValueSampling, None, None),
        (constant(), None, None, None, None, None),
    ],
    ids=["boolean", "categorical-long", "categorical-string", "datetime", "affine", "missing", "constant"],
)
def test_factories_give_each_meta_a_paired_head_and_sampler(meta, head_class, units, sampler_class, sampled_dtype,
                                                             missing_value_col):
    heads, samplers = OutputLayerFactory.get_head_layer(meta), SamplingLayerFactory.get_draw_layer(meta=meta)
    if head_class is None:
        assert heads == [] and samplers == []
        return
    (head,), (sampler,) = heads, samplers
    assert type(head) is head_class and type(sampler) is sampler_class
    assert head.output_name == sampler.sampling_name == meta.name
    assert head.head_layer.units == units and head.missing_value_col == missing_value_col
    if sampled_dtype is not None:
        assert sampler.dtype == sampled_dtype and sampler.seed is None
    assert OutputLayerFactory.get_head_layer(meta)[0] is not head
    assert SamplingLayerFactory.get_draw_layer(meta)[0] is not sampler


@pytest.mark.parametrize("factory", [OutputLayerFactory.get_head_layer, SamplingLayerFactory.get_draw_layer])
@pytest.mark.parametrize("meta, text", [("x", "x"), (3, "3")])
def test_factories_refuse_what_is_no_known_meta(factory, meta, text):
    with pytest.raises(NotImplementedError) as info:
        factory(meta)
    assert str(info.value) == "Unrecognized meta type " + text
    with pytest.raises(TypeError):
        factory(affine(), affine())


@pytest.mark.parametrize(
    "meta, nodes, frequencies, missing_value_col",
    [
        (categorical(frequencies=(0.5, 0.3, 0.2)), 4, [1, 0.5, 0.3, 0.2], None),
        (categorical(frequencies=(0.5, 0.5), missing=profile("city_mv")), 3, [1, 0.5, 0.5], "city_mv"),
        (boolean(), 3, [1, 0.25, 0.75], None),
        # Slots are 1 False, 2 True, whatever order the meta lists its categories in.
        (boolean(categories=(True, False), frequencies=(0.75, 0.25)), 3, [1, 0.25, 0.75], None),
        (profile("p", (0.5, 0.5), 0.25), 3, [0.75, 0.125, 0.125], None),
        (profile("p", (1.0,), 0.1), 2, [0.9, 0.1], None),
        (profile("p", (1.0,), 1.0), 2, [0.0, 1.0], None),
        (profile("p", (0.5, 0.5), 0.0), 3, [1.0, 0.0, 0.0], None),
    ],
)
def test_multi_categorical_head_from_meta(meta, nodes, frequencies, missing_value_col):
    before = list(meta.frequencies)
    head = MultiCategoricalOutput.from_meta(meta)
    assert head.head_layer.units == nodes and head.missing_value_col == missing_value_col
    assert type(head.frequencies) is list and head.frequencies == pytest.approx(frequencies)
    assert meta.frequencies == before


@pytest.mark.parametrize(
    "meta, frequencies, missing_value_col",
    [
        (categorical(frequencies=(0.7, 0.3)), [0.7, 0.3], None),
        (categorical(frequencies=(0.7, 0.3), missing=profile("city_mv")), [0.7, 0.3], "city_mv"),
        (profile("p", (0.6, 0.4), 0.25), [0.75, 0.15, 0.1], None),
    ],
)
def test_binary_head_from_meta(meta, frequencies, missing_value_col):
    head = BinaryCategoricalOutput.from_meta(meta)
    assert head.output_name == meta.name and head.missing_value_col == missing_value_col
    assert head.frequencies == pytest.approx(frequencies)


HEADS = [
    lambda **kw: MultiCategoricalOutput(3, "x", [1, 0.5, 0.5], "x_mv", **kw),
    lambda **kw: ContinuousOutput("x", "x_mv", **kw),
    lambda **kw: BinaryCategoricalOutput("x", "x_mv", [0.5, 0.5], **kw),
]


@pytest.mark.parametrize("make", HEADS, ids=["multi", "continuous", "binary"])
def test_heads_are_named_after_their_feature(make):
    head = make(name="other", dtype="float64", trainable=False)
    assert head.name == head.head_layer.name == "x_OutputLayer"
    assert head.trainable and head.dtype == "float32"
    config = head.get_config()
    assert (config["name"], config["output_name"], config["missing_value_col"]) == ("x_OutputLayer", "x", "x_mv")
    assert ContinuousOutput("y", None).get_config()["missing_value_col"] is None


@pytest.mark.parametrize(
    "make, argument",
    [
        (lambda: ContinuousOutput(1, None), "output_name"),
        (lambda: ContinuousOutput("x", 1), "missing_value_col"),
        (lambda: MultiCategoricalOutput(True, "x", [1, 1], None), "nodes"),
        (lambda: MultiCategoricalOutput(3.0, "x", [1, 1, 1], None), "nodes"),
        (lambda: MultiCategoricalOutput(2, "x", (1, 1), None), "frequencies"),
        (lambda: BinaryCategoricalOutput("x", None, None), "frequencies"),
        (lambda: BinaryCategoricalOutput("x", None), "frequencies"),
        (lambda: ContinuousOutput("x"), "missing_value_col"),
        (lambda: OutputLayer(b"x", None), "output_name"),
    ],
)
def test_head_arguments_are_type_checked(make, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        make()


def test_head_outputs():
    x = tf.random.stateless_normal((8, 6), seed=[1, 2])
    multi = MultiCategoricalOutput(4, "m", [1, 0.5, 0.25, 0.25], None)
    probabilities = multi(x, training=True)
    assert probabilities.shape == (8, 4)
    np.testing.assert_allclose(tf.reduce_sum(probabilities, axis=1), np.ones(8), rtol=1e-6)
    np.testing.assert_array_equal(multi(x), probabilities)
    assert ContinuousOutput("c", None)(x).shape == (8, 1)
    sigmoid = BinaryCategoricalOutput("b", None, [0.5, 0.5])(x)
    assert sigmoid.shape == (8, 1) and np.all((sigmoid >= 0) & (sigmoid <= 1))


@pytest.mark.parametrize(
    "head, loss_class",
    [
        (MultiCategoricalOutput(3, "m", [1, 0.5, 0.5], None), FrequencyWeightedCategoricalCrossEntropy),
        (BinaryCategoricalOutput("b", None, [0.7, 0.3]), FrequencyWeightedBinaryCrossEntropy),
        (ContinuousOutput("c", None), tf.keras.losses.MeanSquaredError),
    ],
)
def test_every_read_of_loss_builds_a_new_per_row_loss(head, loss_class):
    first, second = head.loss, head.loss
    assert type(first) is loss_class and first is not second and first.reduction == NONE
    if hasattr(head, "frequencies"):
        assert type(head.frequencies) is list and first.frequencies == head.frequencies
    width = head.head_layer.units
    y = np.eye(max(width, 2), dtype="float32")[[0, 1, 0, 1], :width]
    assert first(y, head(tf.ones((4, 3)))).shape == (4,)


def test_binary_head_loss_weights_rows_by_the_first_frequency():
    head = BinaryCategoricalOutput("b", None, [0.7, 0.3])
    y_true, y_pred = np.array([[1.0], [0.0]], "float32"), np.array([[0.8], [0.4]], "float32")
    plain = tf.keras.losses.binary_crossentropy(y_true, y_pred).numpy()
    np.testing.assert_allclose(head.loss(y_true, y_pred), plain * 1.1952286, rtol=1e-5)


def test_base_leaves_call_loss_and_from_meta_to_the_heads():
    head = OutputLayer("x", None)
    for reach in (lambda: head.call(tf.ones((1, 1))), lambda: head.loss, lambda: OutputLayer.from_meta(affine())):
        with pytest.raises(NotImplementedError) as info:
            reach()
        assert str(info.value) == ""


@pytest.mark.parametrize(
    "feature",
    [
        np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 0, 0]], "float32"),
        np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 0, 0]], "int32"),
        np.array([[True, False], [False, True], [False, True], [True, False]]),
    ],
)
def test_loss_mask_keeps_the_rows_whose_value_is_present(feature):
    mask = ContinuousOutput("x", "x_mv").get_loss_mask({"x_mv": feature, "x": np.zeros(4)})
    assert mask.dtype == tf.float32
    np.testing.assert_array_equal(mask, [1.0, 0.0, 0.0, 1.0])
    assert ContinuousOutput("x", "x_mv").get_loss_mask({"x_mv": np.zeros((0, 3), "float32")}).shape == (0,)


def test_loss_mask_errors():
    with pytest.raises(ValueError) as info:
        ContinuousOutput("price", None).get_loss_mask({})
    assert str(info.value) == "Missing value column not set. Cannot get loss mask of output layer price."
    head = ContinuousOutput("price", "price_mv")
    with pytest.raises(KeyError, match="price_mv"):
        head.get_loss_mask({"price": np.zeros(2)})
    with pytest.raises(TypeError, match="'inputs'"):
        head.get_loss_mask(types.MappingProxyType({"price_mv": np.eye(2)}))


# Collection


def test_collection_from_metas_orders_each_column_before_its_profile():
    collection = OutputLayerCollection.from_profile_collection(profile_collection=metas(
        affine("age", profile("age_missing_values")), categorical("city"), constant("flag", profile("flag_mv"))))
    assert list(collection) == ["age", "age_missing_values", "city", "flag_mv"]
    assert [type(head) for head in collection.values()] == [
        ContinuousOutput, MultiCategoricalOutput, MultiCategoricalOutput, MultiCategoricalOutput]
    assert "flag" not in collection and collection["age"].missing_value_col == "age_missing_values"


def test_collection_calls_heads_gathers_losses_and_masks():
    collection = OutputLayerCollection.from_profile_collection(
        metas(affine("age", profile("age_mv")), categorical("city")))
    x = tf.ones((4, 5))
    outputs = collection(x, training=True)
    assert list(outputs) == ["age", "age_mv", "city"] and outputs["city"].shape == (4, 5)
    np.testing.assert_array_equal(collection(x)["age"], outputs["age"])
    first, second = collection.losses, collection.losses
    assert list(first) == list(outputs) and all(first[k] is not second[k] for k in first)
    targets = {"age": np.zeros(4), "age_mv": np.eye(3, dtype="float32")[[0, 1, 0, 2]], "city": np.zeros((4, 5))}
    masks = collection.get_loss_masks(targets)
    assert list(masks) == ["age"]
    np.testing.assert_array_equal(masks["age"], [1, 0, 1, 0])
    with pytest.raises(TypeError, match="'inputs'"):
        collection.get_loss_masks(types.MappingProxyType(targets))


def test_empty_collection():
    collection = OutputLayerCollection.from_profile_collection(metas(constant()))
    assert len(collection) == 0
    assert collection(tf.ones((2, 2))) == collection.losses == collection.get_loss_masks({}) == {}


def test_collection_mapping_rules():
    first, second, other = ContinuousOutput("a", None), ContinuousOutput("a", "a_mv"), ContinuousOutput("b", None)
    collection = OutputLayerCollection([first, other, second])
    assert list(collection.items()) == [("a", second), ("b", other)] and len(collection) == 2
    for lookup in (lambda: collection[1], lambda: 1 in collection, lambda: collection.get(1)):
        with pytest.raises(TypeError, match="'key'"):
            lookup()
    assert "c" not in collection
    with pytest.raises(KeyError, match="c"):
        collection["c"]
    for bad in ((first,), None):
        with pytest.raises(TypeError, match="'head_layers'"):
            OutputLayerCollection(bad)


def test_collection_masks_skip_heads_without_missing_values():
    collection = OutputLayerCollection([ContinuousOutput("a", None), MultiCategoricalOutput(2, "b", [1, 1], None)])
    assert collection.get_loss_masks({"anything": np.zeros(1)}) == {}


def test_from_profile_collection_builds_the_subclass_it_is_called_on():
    class Heads(OutputLayerCollection):
        pass

    assert type(Heads.from_profile_collection(metas(affine()))) is Heads
