"""Transforming: the forward collection over the mixed frame's training stream, the inverse over its features."""
import tensorflow as tf
from common import mixed_frame, report, timed

from quorvel3.meta import MetaCollection
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface
from quorvel3.transformer import TransformerCollection

ROWS = 1_000_000
BATCH = 1024


def drain(dataset):
    """Pulls every element; returns how many there were."""
    count = 0
    for _ in dataset:
        count += 1
    return count


def as_sampled(inverse):
    """What a model samples: one-hot features as slot indexes, the other features as they are."""

    def convert(features):
        return {
            name: tf.argmax(feature, axis=1, output_type=tf.int32) if feature.shape.rank == 2 else feature
            for name, feature in features.items()
            if name in inverse.features
        }

    return convert


def main():
    source = PandasDataInterface(mixed_frame(ROWS))
    metas = MetaCollection.from_table_source(source)
    forward = TransformerCollection.from_profile_collection(metas)
    inverse = TransformerCollection.from_profile_collection(metas, inverse=True)
    stream = source.get_tf_dataset(metas, BATCH)

    stream_seconds, batches = timed(drain, stream)
    forward_seconds, _ = timed(drain, stream.map(forward))
    # The inverse runs over the sampled form of every feature, held in memory so that only it is timed.
    sampled = stream.map(forward).map(as_sampled(inverse)).cache()
    drain(sampled)
    inverse_seconds, _ = timed(drain, sampled.map(inverse))
    rows = batches * BATCH  # every batch is full: the last one is completed from the start of the table
    report(
        "transform",
        [
            ("stream alone, rows/s", rows / stream_seconds, f"{rows:,} rows, batch {BATCH}"),
            ("stream + forward collection, rows/s", rows / forward_seconds, "Dataset.map"),
            ("forward share of the mapped stream", 1 - stream_seconds / forward_seconds, ""),
            ("inverse collection, rows/s", rows / inverse_seconds, "Dataset.map over cached sampled features"),
        ],
    )


if __name__ == "__main__":
    main()
