"""Sampling layers: continuous pass-through, categorical and missing-value draws, the binary draw, the collection."""
import numpy as np
import pytest
import tensorflow as tf

from quorvel3.layer.draw_layers import (
    BinaryCategoricalSampling,
    ContinuousSampling,
    MissingValueSampling,
    MultiCategoricalSampling,
    SamplingLayer,
    SamplingLayerCollection,
)
from quorvel3.meta import AffineMeta, CategoricalMeta, ConstantMeta, MetaCollection, MissingValueMeta
from quorvel3.storage_kind import ColumnType

UNIFORM = np.full((400, 4), 0.25, "float32")


def categorical(name="colour", dtype=ColumnType.STRING, missing=None):
    return CategoricalMeta(name=name, observed_dtype=dtype, categories=[1, 2], frequencies=[0.5, 0.5],
                           missing_value_profile=missing)


def profile(name):
    return MissingValueMeta(name=name, missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.5)


def draws(sampler, probabilities=UNIFORM):
    return sampler(tf.constant(probabilities)).numpy()


def test_base_names_the_layer_and_drops_other_keywords():
    class Pass(SamplingLayer):
        pass

    layer = Pass("x", "float64", name="y", trainable=False)
    assert (layer.name, layer.sampling_name, layer.dtype, layer.trainable) == ("x_SamplingLayer", "x", "float64", True)
    for reach in (lambda: layer.call(tf.ones((1, 1))), lambda: Pass.from_meta(categorical())):
        with pytest.raises(NotImplementedError) as info:
            reach()
        assert str(info.value) == ""


@pytest.mark.parametrize(
    "make, argument",
    [
        (lambda: ContinuousSampling(1), "sampling_name"),
        (lambda: MultiCategoricalSampling(None), "sampling_name"),
        (lambda: MultiCategoricalSampling("x", seed=(1, 2)), "seed"),
        (lambda: MultiCategoricalSampling.from_meta(categorical(), seed=(1, 2)), "seed"),
        (lambda: MissingValueSampling("x", 7), "seed"),
        (lambda: MissingValueSampling.from_meta(profile("p"), seed=(1, 2)), "seed"),
        (lambda: BinaryCategoricalSampling("x", seed=np.array([1, 2])), "seed"),
        (lambda: BinaryCategoricalSampling.from_meta(categorical(), seed=3), "seed"),
    ],
)
def test_sampler_arguments_are_type_checked(make, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        make()


def test_continuous_sampling_drops_the_last_axis():
    sampler = ContinuousSampling.from_meta(AffineMeta(name="age", observed_dtype="float64", quantiles=[0.0]))
    assert (sampler.name, sampler.sampling_name) == ("age_SamplingLayer", "age")
    np.testing.assert_array_equal(draws(sampler, np.array([[1.5], [-2.0]], "float32")), [1.5, -2.0])
    with pytest.raises((ValueError, tf.errors.InvalidArgumentError)):
        sampler(tf.ones((2, 3)))


@pytest.mark.parametrize(
    "dtype, expected",
    [(ColumnType.LONG, tf.int64), (ColumnType.DATE, tf.int64), (ColumnType.STRING, tf.int32),
     (ColumnType.INTEGER, tf.int32), (ColumnType.DOUBLE, tf.int32), (ColumnType.BOOLEAN, tf.int32)],
)
def test_categorical_draw_type_follows_the_inverse_lookup(dtype, expected):
    sampler = MultiCategoricalSampling.from_meta(categorical(dtype=dtype))
    assert (sampler.sampling_name, sampler.name, sampler.seed) == ("colour", "colour_SamplingLayer", None)
    drawn = sampler(tf.constant([[0.2, 0.4, 0.4]] * 3))
    assert drawn.dtype == expected and drawn.shape == (3,)


@pytest.mark.parametrize(
    "row, allowed",
    [
        ([0.5, 0.0, 0.5], {2}),
        ([0.9, 0.1, 0.0], {1}),  # the reserved slot 0 is never drawn, however likely
        ([0.999, 0.0005, 0.0005], {1, 2}),
        ([1.0, 0.0, 0.0], {1, 2}),  # nothing to draw from: uniform over the categories
        ([np.nan, np.nan, np.nan], {1, 2}),
        ([0.0, np.nan, 0.5], {1, 2}),
    ],
)
@pytest.mark.parametrize("seed", [None, [4, 2]])
def test_categorical_draw_stays_within_the_categories(row, allowed, seed):
    drawn = set(draws(MultiCategoricalSampling("c", seed=seed), np.array([row] * 200, "float32")))
    assert drawn == allowed


@pytest.mark.parametrize(
    "row, allowed",
    [([1.0, 0.0, 0.0], {0}), ([0.0, 0.0, 1.0], {2}), ([0.0, 0.0, 0.0], {0, 1, 2}), ([0.5, 0.5, 0.0], {0, 1})],
)
def test_missing_value_draw_may_pick_the_present_slot(row, allowed):
    sampler = MissingValueSampling.from_meta(profile("age_missing_values"))
    assert (sampler.name, sampler.seed) == ("age_missing_values_SamplingLayer", None)
    drawn = sampler(tf.constant([row] * 200))
    assert drawn.dtype == tf.int32 and drawn.shape == (200,) and set(drawn.numpy()) == allowed


def test_binary_draw():
    sampler = BinaryCategoricalSampling.from_meta(categorical())
    assert sampler.sampling_name == "colour" and sampler.seed is None
    ones = sampler(tf.ones((5, 1)))
    assert ones.dtype == tf.float32 and ones.shape == (5,)
    np.testing.assert_array_equal(ones, np.zeros(5))
    np.testing.assert_array_equal(sampler(tf.zeros((5, 1))), np.ones(5))
    with pytest.raises((ValueError, tf.errors.InvalidArgumentError)):
        sampler(tf.ones((5, 2)))


@pytest.mark.parametrize(
    "make, probabilities",
    [
        (lambda seed: MultiCategoricalSampling("c", seed=seed), UNIFORM),
        (lambda seed: MissingValueSampling("m", seed=seed), UNIFORM),
        (lambda seed: BinaryCategoricalSampling("b", seed=seed), np.full((400, 1), 0.5, "float32")),
    ],
    ids=["categorical", "missing", "binary"],
)
def test_seeded_draws_repeat_and_unseeded_ones_are_fresh(make, probabilities):
    seeded = make([1, 2])
    first = draws(seeded, probabilities)
    np.testing.assert_array_equal(draws(seeded, probabilities), first)
    np.testing.assert_array_equal(draws(make([1, 2]), probabilities), first)
    assert not np.array_equal(draws(make([2, 1]), probabilities), first)
    fresh = make(None)
    assert not np.array_equal(draws(fresh, probabilities), draws(fresh, probabilities))
    with pytest.raises((ValueError, tf.errors.InvalidArgumentError)):
        make([])(tf.constant(probabilities))  # accepted when built, refused by the stateless draw


def test_draws_inside_a_traced_function():
    sampler = MultiCategoricalSampling("c", dtype=tf.int64, seed=[3, 3])
    traced = tf.function(lambda p: sampler(p, training=False))(tf.constant(UNIFORM))
    np.testing.assert_array_equal(traced, draws(sampler))
    assert traced.dtype == tf.int64 and set(traced.numpy()) == {1, 2, 3}


# Collection


def test_collection_from_metas():
    collection = SamplingLayerCollection.from_profile_collection(profile_collection=MetaCollection([
        categorical("a", missing=profile("a_missing_values")),
        ConstantMeta(name="b", observed_dtype="int32", categories=[1], missing_value_profile=profile("b_mv")),
        AffineMeta(name="c", observed_dtype="float64", quantiles=[0.0]),
    ], 10))
    assert list(collection) == ["a", "a_missing_values", "b_mv", "c"]
    assert [type(s) for s in collection.values()] == [
        MultiCategoricalSampling, MissingValueSampling, MissingValueSampling, ContinuousSampling]


def test_collection_samples_each_feature_from_the_head_output_of_its_name():
    collection = SamplingLayerCollection([MultiCategoricalSampling("a", seed=[1, 1]), ContinuousSampling("c")])
    outputs = {"a": tf.constant([[0.0, 0.0, 1.0]] * 3), "c": tf.constant([[1.0], [2.0], [3.0]]), "extra": 1}
    sampled = collection(outputs, training=False)
    assert list(sampled) == ["a", "c"] and sampled is not collection(outputs)
    np.testing.assert_array_equal(sampled["a"], [2, 2, 2])
    np.testing.assert_array_equal(sampled["c"], [1.0, 2.0, 3.0])
    with pytest.raises(KeyError, match="c"):
        collection({"a": outputs["a"]})


def test_collection_mapping_rules():
    first, second = ContinuousSampling("a"), ContinuousSampling("b")
    later = ContinuousSampling("a")
    collection = SamplingLayerCollection([first, second, later])
    assert list(collection.items()) == [("a", later), ("b", second)] and len(collection) == 2
    for lookup in (lambda: collection[0], lambda: 0 in collection, lambda: collection.get(0)):
        with pytest.raises(TypeError, match="'key'"):
            lookup()
    with pytest.raises(KeyError, match="z"):
        collection["z"]
    with pytest.raises(TypeError, match="'draw_layers'"):
        SamplingLayerCollection((first,))
