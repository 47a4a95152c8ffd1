"""The transformer collections on the mixed example frame, profiled and streamed by the pandas source."""
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from frames import mixed_frame
from quorvel3.layer.feed_layers import InputLayerCollection
from quorvel3.meta import MetaCollection
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface
from quorvel3.transformer import TransformerCollection

ROWS = 200


@pytest.fixture(scope="module")
def road():
    frame = mixed_frame(ROWS)
    source = PandasDataInterface(frame)
    metas = MetaCollection.from_table_source(source)
    batch = next(iter(source.get_tf_dataset(metas, ROWS)))
    return frame, source, metas, batch


def sampled_form(features, inverse):
    """What a model samples: one-hot features as slot indexes (int64 for int64 lookups)."""
    wide = {t._col: t.dtype for t in inverse.transformers if type(t).__name__ == "CategoricalTransformer"}
    index_type = lambda name: tf.int64 if wide.get(name) == "int64" else tf.int32  # noqa: E731
    return {
        name: tf.argmax(feature, axis=1, output_type=index_type(name)) if feature.shape.rank == 2 else feature
        for name, feature in features.items()
        if name in inverse.features
    }


def test_forward_features_are_the_network_inputs_in_order(road):
    _, _, metas, batch = road
    features = next(iter(tf.data.Dataset.from_tensors(batch).map(TransformerCollection.from_profile_collection(metas))))
    assert list(features) == list(InputLayerCollection.from_profile_collection(metas))


def test_forward_then_inverse_rebuilds_the_callers_frame(road):
    frame, source, metas, batch = road
    forward = TransformerCollection.from_profile_collection(metas)
    inverse = TransformerCollection.from_profile_collection(metas, True)
    features = next(iter(tf.data.Dataset.from_tensors(batch).map(forward)))
    columns = inverse(sampled_form(features, inverse))
    # Every column and companion comes back with the dtype the stream gave it.
    assert {name: t.dtype for name, t in columns.items()} == {name: t.dtype for name, t in batch.items()}

    rebuilt = source.from_tensors(columns, metas)
    assert list(rebuilt) == list(frame)
    pd.testing.assert_frame_equal(rebuilt.isna(), frame.isna())
    for name in ["count", "score", "city", "active", "code", "id"]:
        present = frame[name].notna()
        assert rebuilt[name][present].tolist() == frame[name][present].tolist(), name
    for name in ["amount", "ratio"]:
        present = frame[name].notna()
        np.testing.assert_allclose(rebuilt[name][present], frame[name][present], rtol=1e-4, atol=1e-5)
    assert (rebuilt["wait"] == frame["wait"]).sum() == ROWS
    # A float32 feature, clipped at the normal's 1e-6 tails, resolves these six years of timestamps
    # to seconds inside and to minutes at the two ends: enough to catch a unit or time-zone slip.
    error = (rebuilt["created"] - frame["created"]).abs().dropna()
    assert error.max() <= pd.Timedelta(minutes=5)


def one_by_one(collection, xs):
    """What the collection's members give when each runs alone, in order, over one shared map."""
    shared = dict(xs)
    for member in collection.transformers:
        shared.update(member(shared))
    return {name: shared[name] for member in collection.transformers for name in member.features}


@pytest.mark.parametrize("mode", ["eager", "traced"])
def test_quantile_columns_map_together_value_for_value(road, mode):
    """The quantile transformers of a collection map as one set of operations per dtype group (the
    graph searches the edges once per pass and group, not once per column), and give exactly what
    each gives alone, imputers after them reading their results as before, in either direction."""
    _, _, metas, batch = road
    forward = TransformerCollection.from_profile_collection(metas)
    inverse = TransformerCollection.from_profile_collection(metas, True)
    features = forward(dict(batch))
    for collection, xs in [(forward, batch), (inverse, sampled_form(features, inverse))]:
        quantiles = [t for t in collection.transformers if type(t).__name__ == "QuantileTransformer"]
        assert len(quantiles) >= 5
        together = collection(dict(xs)) if mode == "eager" else collection._traced(xs)(dict(xs))
        alone = one_by_one(collection, xs)
        assert list(together) == list(alone)
        for name in alone:
            # The forward imputers draw the features of missing cells at random: only present rows compare.
            codes = batch.get(f"{name}_missing_values") if collection is forward else None
            present = np.ones(ROWS, bool) if codes is None else codes.numpy() == 0
            np.testing.assert_array_equal(together[name].numpy()[present], alone[name].numpy()[present], err_msg=name)
        # One edge search per pass (forward two, inverse one) and dtype group, and the datetime
        # transformer's own.
        groups = {(t.quantiles.dtype, t.references.dtype) for t in quantiles}
        datetimes = sum(type(t).__name__ == "DatetimeTransformer" for t in collection.transformers)
        searches = [op for op in collection._traced(xs).graph.get_operations() if op.type == "LowerBound"]
        assert len(searches) == (1 if collection is inverse else 2) * (len(groups) + datetimes) < len(quantiles) * 2


def test_traced_collections_are_traced_once_for_any_number_of_rows(road):
    _, _, metas, batch = road
    forward = TransformerCollection.from_profile_collection(metas)
    for rows in (ROWS, 7, ROWS):
        part = {name: column[:rows] for name, column in batch.items()}
        next(iter(tf.data.Dataset.from_tensors(part).map(forward._traced(part))))
    assert forward._traced_call.experimental_get_tracing_count() == 1
