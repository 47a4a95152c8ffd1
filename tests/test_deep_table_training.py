"""DeepTableModel trained on feature dictionaries: its training step, its loss and the whole road of a pandas frame."""
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from frames import mixed_frame
from test_deep_table_model import small_engine, small_source

from quorvel3.meta import MetaCollection
from quorvel3.model.models import DeepTableModel, EnumerationModel
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface
from quorvel3.transformer import TransformerCollection
from quorvel3.utils import set_random_seed

BATCH = 32


@pytest.fixture(scope="module")
def road():
    source, metas = small_source()
    forward = TransformerCollection.from_profile_collection(metas)
    stream = source.get_tf_dataset(metas, BATCH).map(forward).repeat()
    return metas, stream, dict(next(iter(stream)))


def test_fit_reports_loss_and_kl_loss_and_learns(road):
    metas, stream, _ = road
    set_random_seed(4)
    model = DeepTableModel(metas, small_engine())
    history = model.fit(stream, epochs=3, steps_per_epoch=8, verbose=0, callbacks=model.get_callbacks(False)).history
    assert {"loss", "kl_loss"} <= set(history) and len(history["loss"]) == 3
    assert np.all(np.isfinite(history["loss"])) and history["loss"][-1] < history["loss"][0]
    assert model.optimizer.iterations.numpy() == 24


def test_the_training_function_is_traced_once_over_two_fits(road):
    metas, stream, _ = road
    model = DeepTableModel(metas, small_engine())
    for _ in range(2):
        model.fit(stream, epochs=1, steps_per_epoch=2, verbose=0)
        assert model.train_function.experimental_get_tracing_count() == 1


def test_train_step_takes_targets_and_loss_masks_from_the_batch(road, monkeypatch):
    metas, _, batch = road
    model = DeepTableModel(metas, small_engine())
    seen = {}
    compute_loss = model.compute_loss

    def spy(**kwargs):
        seen.update(kwargs)
        return compute_loss(**kwargs)

    monkeypatch.setattr(model, "compute_loss", spy)
    before = [w.copy() for w in model.get_weights()]
    logs = model.train_step({**batch, "not_an_input": tf.zeros((BATCH,))})
    assert {"loss", "kl_loss"} <= set(logs)
    assert list(seen["y"]) == list(seen["y_pred"]) == list(model.loss)
    assert seen["y"]["amount"] is batch["amount"]
    # Only the heads whose column has missing values are masked.
    assert list(seen["sample_weight"]) == ["amount", "created"]
    assert any(not np.array_equal(a, b) for a, b in zip(before, model.get_weights()))


def test_a_batch_without_a_companion_fails_before_any_weight_changes(road):
    metas, _, batch = road
    model = DeepTableModel(metas, small_engine())
    before = model.get_weights()
    with pytest.raises(KeyError, match="amount_missing_values"):
        model.train_step({k: v for k, v in batch.items() if k != "amount_missing_values"})
    assert all(np.array_equal(a, b) for a, b in zip(before, model.get_weights()))


@pytest.fixture(scope="module")
def plain(road):
    """A model whose engine adds no layer loss: its step loss is the averaged head loss alone."""
    metas, _, batch = road
    model = DeepTableModel(metas, tf.keras.layers.Dense(8))
    targets = {name: batch[name] for name in model.loss}
    masks = model.output_collection.get_loss_masks(targets)
    predicted = model({name: batch[name] for name in model.input_names})
    return model, targets, masks, predicted


@pytest.mark.parametrize("global_batch_size, divisor", [(None, BATCH), (0, BATCH), (4 * BATCH, 4 * BATCH)])
def test_step_loss_is_the_summed_row_loss_over_the_global_batch(plain, monkeypatch, global_batch_size, divisor):
    model, targets, masks, predicted = plain
    monkeypatch.setattr(model, "global_batch_size", global_batch_size)
    assert model.losses == []
    per_row = model.compiled_loss(targets, predicted, masks)
    loss = model.compute_loss(y=targets, y_pred=predicted, sample_weight=masks)
    assert float(loss) == pytest.approx(float(tf.reduce_sum(per_row)) / divisor, rel=1e-5)


def test_masked_rows_add_nothing_to_the_loss(plain):
    model, targets, masks, predicted = plain
    masked = masks["amount"].numpy() == 0
    assert 0 < masked.sum() < BATCH
    moved = {**targets, "amount": tf.where(masked, 1000.0, targets["amount"])}
    loss = model.compute_loss(y=targets, y_pred=predicted, sample_weight=masks)
    assert float(model.compute_loss(y=moved, y_pred=predicted, sample_weight=masks)) == pytest.approx(float(loss))
    assert float(model.compute_loss(y=moved, y_pred=predicted)) > float(loss)
    with pytest.raises(IndexError):
        model.compute_loss(y={}, y_pred={})


def test_the_engines_divergence_term_joins_the_step_loss(road):
    metas, _, batch = road
    model = DeepTableModel(metas, small_engine())
    targets = {name: batch[name] for name in model.loss}
    masks = model.output_collection.get_loss_masks(targets)
    predicted = model({name: batch[name] for name in model.input_names}, training=True)
    divergence = float(tf.add_n(model.losses))
    assert divergence > 0
    loss = model.compute_loss(y=targets, y_pred=predicted, sample_weight=masks)
    per_row = model.compiled_loss(targets, predicted, masks)
    assert float(loss) == pytest.approx(float(tf.reduce_sum(per_row)) / BATCH + divergence, rel=1e-5)


def test_the_mixed_frame_trains_and_samples_back_into_the_callers_frame():
    rows = 96
    frame = mixed_frame(rows)
    source = PandasDataInterface(frame)
    metas = MetaCollection.from_table_source(source)
    forward = TransformerCollection.from_profile_collection(metas)
    inverse = TransformerCollection.from_profile_collection(metas, True)
    # The identifier column is enumerated; the deep model learns every other column.
    deep_metas = MetaCollection([meta for meta in metas.metas if meta.name != "id"], metas.num_rows)
    set_random_seed(6)
    deep = DeepTableModel(deep_metas, small_engine())
    enumeration = EnumerationModel(MetaCollection([metas["id"]], metas.num_rows), start=0)
    stream = source.get_tf_dataset(metas, BATCH).map(forward).repeat().prefetch(2)
    history = deep.fit(stream, epochs=2, steps_per_epoch=3, verbose=0, callbacks=deep.get_callbacks(False)).history
    assert np.all(np.isfinite(history["loss"]))

    sampled = {**deep.sample(rows, 3), **enumeration.sample(rows, 3)}
    rebuilt = source.from_tensors(inverse(sampled), profile_collection=metas)
    assert list(rebuilt) == list(frame) and len(rebuilt) == rows
    # The types that the source rebuilds from its own training stream.
    reference = source.from_tensors(dict(next(iter(source.get_tf_dataset(metas, rows)))), profile_collection=metas)
    assert rebuilt.dtypes.to_dict() == reference.dtypes.to_dict()
    for name in ["amount", "count", "city", "active", "created", "wait", "code", "id"]:
        assert rebuilt[name].dtype == frame[name].dtype, name
    assert rebuilt["id"].tolist() == list(range(rows))
    assert set(rebuilt["city"].dropna()) <= set(frame["city"].dropna())
