"""MissingValueTransformer: draws in place of the features of rows whose companion marks them missing."""
import pickle

import cloudpickle
import numpy as np
import pytest
import tensorflow as tf
import tensorflow_probability as tfp

from quorvel3.meta import AffineMeta, MissingValueMeta
from quorvel3.transformer.transformers.missing_value_mapper import MissingValueTransformer
from quorvel3.utils import set_random_seed

COMPANION = "price_missing_values"
PROFILE = MissingValueMeta(name=COMPANION, missing_value_indices=[1, 2, 3], frequencies=[0.5, 0.25, 0.25],
                           proportion_missing=0.5)
# Draws from [100, 101) cannot be mistaken for the features of present rows.
FAR = tfp.distributions.Uniform(100.0, 101.0)


def imputer(inverse=False, distribution=FAR):
    return MissingValueTransformer("price", COMPANION, "float64", inverse, sampling_distribution=distribution)


@pytest.mark.parametrize(
    "codes",
    [[0, 0, 0, 0], [1, 2, 3, 1], [0, 1, 0, 3], [2, 0, 0, 0]],
    ids=["none-missing", "all-missing", "mixed-kinds", "first-row"],
)
def test_forward_imputes_exactly_the_missing_rows(apply, codes):
    values = np.array([0.1, -0.2, 0.3, 1e-8], np.float32)
    out = apply(imputer(), {"price": tf.constant(values), COMPANION: tf.constant(codes, tf.int32)})
    missing = np.array(codes) > 0
    assert out["price"].dtype == np.float32
    np.testing.assert_array_equal(out["price"][~missing], values[~missing])
    assert np.all((out["price"][missing] >= 100) & (out["price"][missing] < 101))
    np.testing.assert_array_equal(out[COMPANION], codes)


def test_forward_changes_only_the_column_entry_of_the_given_map():
    xs = {"price": tf.constant([1.0, 2.0], tf.float64), COMPANION: tf.constant([0, 1]), "other": tf.constant([7])}
    originals = dict(xs)
    out = imputer().call(xs, training=True)
    assert out is xs and out[COMPANION] is originals[COMPANION] and out["other"] is originals["other"]
    assert out["price"].dtype == tf.float64 and out["price"].numpy()[0] == 1.0


def test_two_dimensional_rows_get_independent_draws(apply):
    values = np.zeros((3, 4), np.float32)
    out = apply(imputer(), {"price": tf.constant(values), COMPANION: tf.constant([0, 1, 0])})
    np.testing.assert_array_equal(out["price"][[0, 2]], 0)
    assert np.all(out["price"][1] >= 100) and len(set(out["price"][1])) == 4


def test_draws_are_fresh_and_follow_the_seed():
    layer = imputer(distribution=tfp.distributions.Normal(0.0, 1.0))
    xs = {"price": tf.zeros([64]), COMPANION: tf.ones([64], tf.int32)}
    set_random_seed(7)
    first, second = layer(xs)["price"].numpy(), layer(xs)["price"].numpy()
    set_random_seed(7)
    assert not np.array_equal(first, second)
    np.testing.assert_array_equal(layer(xs)["price"].numpy(), first)


def test_inverse_returns_its_input_untouched(apply):
    xs = {"anything": tf.constant([1.0])}
    assert imputer(True).call(xs) is xs
    out = apply(imputer(True), {"price": tf.constant([1.0]), COMPANION: tf.constant([1])})
    assert out == {"price": [1.0], COMPANION: [1]}


def test_names_and_defaults():
    layer = MissingValueTransformer("price", COMPANION, "float64")
    assert layer.name == "MissingValueTransformer_price_price_missing_values"
    assert layer.columns == layer.features == ["price", COMPANION] and layer.columns is not layer.features
    assert layer.missing_value_col == COMPANION and layer.col == "price" and layer.dtype == "float64"
    assert layer.sampling_distribution is MissingValueTransformer("other", "o", "int32").sampling_distribution
    assert layer.sampling_distribution.dtype == tf.float32
    assert layer.inverse is False and layer.sub_transformers == []


def test_from_meta():
    meta = AffineMeta(name="price", observed_dtype="int64", quantiles=[0.0, 1.0], missing_value_profile=PROFILE)
    layer = MissingValueTransformer.from_meta(meta, True, sampling_distribution=FAR)
    assert (layer.col, layer.missing_value_col, layer.dtype, layer.inverse) == ("price", COMPANION, "int64", True)
    assert layer.sampling_distribution is FAR
    default = MissingValueTransformer.from_meta(meta, False).sampling_distribution
    assert default is MissingValueTransformer.from_meta(meta, False).sampling_distribution
    with pytest.raises(AttributeError, match="^No valid missing value meta found for column price$"):
        MissingValueTransformer.from_meta(AffineMeta(name="price", observed_dtype="float64", quantiles=[0.0]), False)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: MissingValueTransformer(1, COMPANION, "float64"), TypeError, "col"),
        (lambda: MissingValueTransformer("price", None, "float64"), TypeError, "missing_value_col"),
        (lambda: MissingValueTransformer("price", COMPANION, None), TypeError, "MissingValueTransformer_price_price"),
        (lambda: imputer().call([1.0]), TypeError, "xs"),
        (lambda: imputer().call({"price": tf.constant([1.0])}), KeyError, COMPANION),
        (lambda: imputer().call({COMPANION: tf.constant([1])}), KeyError, "price"),
        (lambda: MissingValueTransformer.from_dict([], False), TypeError, "d"),
        (lambda: MissingValueTransformer.from_dict({**imputer().get_config(), "__class__": "QuantileTransformer"}),
         AssertionError, "config for the QuantileTransformer class"),
    ],
)
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


@pytest.mark.parametrize("inverse", [False, True])
def test_config_round_trip(inverse):
    layer = imputer()
    config = layer.get_config()
    assert config["__class__"] == "MissingValueTransformer" and config["sampling_distribution"] is FAR
    assert list(config)[-2:] == ["missing_value_col", "sampling_distribution"]
    rebuilt = MissingValueTransformer.from_dict(config, inverse)
    assert rebuilt.inverse is inverse and rebuilt.name == layer.name and rebuilt.sampling_distribution is FAR
    assert (rebuilt.col, rebuilt.missing_value_col, rebuilt.dtype) == ("price", COMPANION, "float64")


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), (cloudpickle.dumps, cloudpickle.loads)])
def test_pickles_before_and_after_use(dumps, loads):
    layer = imputer()
    xs = {"price": tf.constant([1.0, 2.0]), COMPANION: tf.constant([0, 2])}
    before = loads(dumps(layer))
    layer(xs)
    after = loads(dumps(layer))
    for copy in (before, after):
        assert copy.name == layer.name and copy.missing_value_col == COMPANION
        out = copy(xs)["price"].numpy()
        assert out[0] == 1.0 and 100 <= out[1] < 101
