"""End to end on the shared local[2] session: two barrier tasks form a TensorFlow cluster and train
the synthesizer's deep model; the driver's model receives the chief's weights and history. One
test, since every run starts TensorFlow in each Spark worker."""
import numpy as np
from frames import mixed_frame

from quorvel3.model.models import DeepTableModel
from quorvel3.model.spark_fit_wrapper import SparkTrainingWrapper
from quorvel3.synthesizer import TableSynthesizer

EPOCHS = 5


def test_synthesizer_trains_on_two_workers_takes_the_chief_weights_and_samples(monkeypatch, spark):
    # A float with NaN, a categorical, a boolean and a timestamp with nulls.
    frame = spark.createDataFrame(mixed_frame(96)[["amount", "count", "active", "created"]])
    synthesizer = TableSynthesizer.from_df(frame)
    (model,) = [m for m in synthesizer.learner_collection.models if isinstance(m, DeepTableModel)]
    before = model.get_weights()

    collected = []
    stage = SparkTrainingWrapper._wrap_train_for_spark

    def spy(rdd, train_fn):
        assert rdd.rdd.getNumPartitions() == 2
        collected.extend(stage(rdd, train_fn))
        return collected

    monkeypatch.setattr(SparkTrainingWrapper, "_wrap_train_for_spark", staticmethod(spy))
    synthesizer.fit(frame, batch_size=32, epochs=EPOCHS, steps_per_epoch=6, num_workers=2, verbose=0)

    assert len(collected) == 2
    (_, chief), (_, other) = collected
    for driver, chief_weight, other_weight in zip(model.get_weights(), chief, other):
        np.testing.assert_array_equal(driver, chief_weight)
        np.testing.assert_array_equal(other_weight, chief_weight)  # mirrored: every worker holds the same
    assert any(not np.array_equal(now, old) for now, old in zip(model.get_weights(), before))
    losses = model.history.history["loss"]
    assert len(losses) == EPOCHS and losses[-1] < losses[0]
    # Only the tasks' copies trained: the driver's optimizer took no step, yet the synthesizer counts them.
    assert int(model.optimizer.iterations) == 0 and model.global_batch_size is None
    assert synthesizer.n_training_epochs == EPOCHS

    sampled = synthesizer.sample(20, seed=1, spark=spark)
    assert sampled.columns == frame.columns and sampled.count() == 20
