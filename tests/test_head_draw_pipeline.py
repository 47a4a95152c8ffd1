"""Heads and samplers inside a small network: it fits with the collection's losses and masks, and samples features."""
import types

import numpy as np
import pytest
import tensorflow as tf

from quorvel3.layer import OutputLayerCollection, SamplingLayerCollection
from quorvel3.layer.common import SkipTower
from quorvel3.meta import AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, MissingValueMeta

ROWS = 64


@pytest.fixture(scope="module")
def metas():
    profile = MissingValueMeta(name="age_missing_values", missing_value_indices=[1], frequencies=[1.0],
                               proportion_missing=0.25)
    return types.SimpleNamespace(metas=[
        AffineMeta(name="age", observed_dtype="float64", quantiles=[0.0, 1.0], missing_value_profile=profile),
        CategoricalMeta(name="city", observed_dtype="int64", categories=[10, 20, 30], frequencies=[0.5, 0.3, 0.2]),
        ConstantMeta(name="k", observed_dtype="int32", categories=[7]),
        BooleanMeta(name="flag", observed_dtype="bool", categories=[True, False], frequencies=[0.4, 0.6]),
    ])


@pytest.fixture(scope="module")
def features():
    rng = np.random.default_rng(0)
    missing = rng.random(ROWS) < 0.25
    return {
        "age": np.where(missing, 0.0, rng.normal(size=ROWS)).astype("float32")[:, None],
        "age_missing_values": np.eye(2, dtype="float32")[missing.astype(int)],
        "city": np.eye(4, dtype="float32")[rng.choice([1, 2, 3], ROWS, p=[0.5, 0.3, 0.2])],
        "k": np.zeros((ROWS, 1), "float32"),
        "flag": np.eye(3, dtype="float32")[rng.choice([1, 2], ROWS, p=[0.6, 0.4])],
    }


def test_network_fits_with_the_collection_losses_and_masks_and_samples_features(metas, features):
    tf.keras.utils.set_random_seed(1)
    inputs = {name: tf.keras.Input((value.shape[1],), name=name) for name, value in features.items()}
    heads = OutputLayerCollection.from_profile_collection(profile_collection=metas)
    tower = SkipTower(units=16, n_residuals=1, residual_depth=1)
    model = tf.keras.Model(inputs, heads(tower(tf.keras.layers.Concatenate()(list(inputs.values())))))
    model.compile(tf.keras.optimizers.Adam(0.01), loss=heads.losses)
    targets = {name: features[name] for name in heads}
    masks = heads.get_loss_masks(targets)
    assert list(masks) == ["age"]
    batches = tf.data.Dataset.from_tensor_slices((features, targets, masks)).batch(16)
    history = model.fit(batches, epochs=4, verbose=0).history["loss"]
    assert np.all(np.isfinite(history)) and history[-1] < history[0]

    sampled = SamplingLayerCollection.from_profile_collection(profile_collection=metas)(model(features))
    assert list(sampled) == ["age", "age_missing_values", "city", "flag"]
    assert {name: (value.dtype, value.shape) for name, value in sampled.items()} == {
        "age": (tf.float32, (ROWS,)), "age_missing_values": (tf.int32, (ROWS,)),
        "city": (tf.int64, (ROWS,)), "flag": (tf.int32, (ROWS,))}
    assert set(sampled["city"].numpy()) <= {1, 2, 3} and set(sampled["flag"].numpy()) <= {1, 2}
    assert set(sampled["age_missing_values"].numpy()) <= {0, 1}


def test_filler_values_of_missing_rows_do_not_reach_the_value_head_loss(metas, features):
    heads = OutputLayerCollection.from_profile_collection(profile_collection=metas)
    mask = heads.get_loss_masks(features)["age"]
    refilled = np.where(features["age_missing_values"][:, :1] == 1, features["age"], 1000.0)
    prediction = tf.zeros((ROWS, 1))
    loss = heads.losses["age"]
    np.testing.assert_allclose(loss(features["age"], prediction, sample_weight=mask),
                               loss(refilled, prediction, sample_weight=mask))
    assert np.max(loss(refilled, prediction)) == pytest.approx(1e6)
