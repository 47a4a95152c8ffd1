"""Heads and samplers on the whole road: a profiled frame trains a small network with the output collection's losses
and masks, and its sampled features decode into a frame with the caller's columns."""
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from frames import mixed_frame
from quorvel3.layer import OutputLayerCollection, SamplingLayerCollection
from quorvel3.layer.common import SkipTower
from quorvel3.layer.feed_layers import InputLayerCollection
from quorvel3.layer.head_layers import MultiCategoricalOutput
from quorvel3.meta import MetaCollection
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface
from quorvel3.transformer import TransformerCollection
from quorvel3.utils import set_random_seed

ROWS = 64


@pytest.fixture(scope="module")
def road():
    # Missing cells in "amount", "the city" and "created"; the space in "the city" is cleaned on entry.
    frame = mixed_frame(ROWS)[["amount", "count", "city", "active", "created"]]
    frame = frame.rename(columns={"city": "the city"})
    source = PandasDataInterface(frame)
    metas = MetaCollection.from_table_source(source)
    return frame, source, metas, TransformerCollection.from_profile_collection(metas)


def test_network_trains_and_samples_a_frame_with_the_callers_columns(road):
    frame, source, metas, forward = road
    set_random_seed(5)
    inputs = InputLayerCollection.from_profile_collection(profile_collection=metas)
    heads = OutputLayerCollection.from_profile_collection(profile_collection=metas)
    tower = SkipTower(units=16, n_residuals=1, residual_depth=1)
    model = tf.keras.Model(inputs.input_dict, heads(tower(tf.keras.layers.Concatenate()(inputs(inputs.input_dict)))))
    model.compile(tf.keras.optimizers.Adam(0.01), loss=heads.losses)

    def with_targets_and_masks(features):
        targets = {name: features[name] for name in heads}
        return features, targets, heads.get_loss_masks(dict(features))

    stream = source.get_tf_dataset(metas, 32).map(forward).repeat().map(with_targets_and_masks)
    assert list(next(iter(stream))[2]) == ["amount", "the_city", "created"]
    history = model.fit(stream, epochs=4, steps_per_epoch=4, verbose=0).history["loss"]
    assert np.all(np.isfinite(history)) and history[-1] < history[0]

    features = next(iter(source.get_tf_dataset(metas, ROWS).map(forward)))
    sampled = SamplingLayerCollection.from_profile_collection(profile_collection=metas)(model(features))
    assert list(sampled) == list(heads)
    inverse = TransformerCollection.from_profile_collection(metas, True)
    rebuilt = source.from_tensors(inverse(sampled), profile_collection=metas)
    assert list(rebuilt) == list(frame) and len(rebuilt) == ROWS
    assert rebuilt.dtypes.to_dict() == frame.dtypes.to_dict()
    # Every drawn category is one of the column's own: no made-up values.
    assert set(rebuilt["the city"].dropna()) <= set(frame["the city"].dropna())
    assert set(rebuilt["count"]) <= set(frame["count"])


def test_one_hot_features_are_as_wide_at_their_input_as_at_their_head(road):
    _, source, metas, forward = road
    inputs = InputLayerCollection.from_profile_collection(profile_collection=metas)
    heads = OutputLayerCollection.from_profile_collection(profile_collection=metas)
    units = {name: head.head_layer.units for name, head in heads.items() if isinstance(head, MultiCategoricalOutput)}
    kinds = {type(meta).__name__ for column in metas.metas for meta in (column, column.missing_value_profile)
             if meta is not None and meta.name in units}
    assert kinds == {"CategoricalMeta", "BooleanMeta", "MissingValueMeta"}
    features = next(iter(source.get_tf_dataset(metas, 8).map(forward)))
    assert {name: inputs[name].shape for name in units} == {name: (width,) for name, width in units.items()}
    assert {name: features[name].shape[1] for name in units} == units


def test_filler_values_of_missing_rows_do_not_reach_the_value_head_loss(road):
    _, source, metas, forward = road
    features = next(iter(source.get_tf_dataset(metas, ROWS).map(forward)))
    heads = OutputLayerCollection.from_profile_collection(profile_collection=metas)
    mask = heads.get_loss_masks(dict(features))["amount"]
    present = features["amount_missing_values"][:, 0] == 1
    assert 0 < np.sum(mask) < ROWS and np.array_equal(mask == 1, present)
    refilled = tf.where(present, features["amount"], 1000.0)[:, None]
    target, prediction = features["amount"][:, None], tf.zeros((ROWS, 1))
    loss = heads.losses["amount"]
    np.testing.assert_allclose(loss(target, prediction, sample_weight=mask),
                               loss(refilled, prediction, sample_weight=mask))
    assert np.max(loss(refilled, prediction)) == pytest.approx(1e6)
