"""Streaming a table for training, and profiling it: PandasDataInterface against a row-by-row
source and against what pandas needs to describe the same table."""
from types import SimpleNamespace

import tensorflow as tf

from common import mixed_frame, report, timed
from quorvel3.table_source.table_sources import PandasDataInterface
from quorvel3.utils import aggregate_records

ROWS = 1_000_000
BATCH = 1024
REFERENCE_BATCHES = 20  # the row-by-row source is slow: it streams the first batches only
RUNS = 3  # the machine is shared: each side keeps its best of three runs
STATISTICS = (
    "get_column_dtype", "get_categories", "get_frequencies", "get_nunique", "get_missing_value_count",
    "get_unique_missing_values", "get_missing_value_frequencies", "get_min_value", "get_unique_diff",
)


def stand_in_collection(source):
    """What the stream reads of a meta collection: a companion for every column with missing cells."""
    return {
        col: SimpleNamespace(
            missing_value_profile=SimpleNamespace(name=source.get_safe_name(col, "missing_values"))
            if source.get_missing_value_count(col) else None
        )
        for col in source.columns
    }


def row_by_row(source, collection, batches):
    """A plain Python source: each row through process_data_row, each batch stacked with aggregate_records."""
    frame, schema = source.raw_dataframe, source._schema_raw
    times = {col for col, dtype in schema.items() if dtype in ("datetime64[ns]", "timedelta64[ns]")}
    cast = source._cast_value_to_tf_acceptable_type

    def generate():
        for first in range(0, batches * BATCH, BATCH):
            rows = []
            for record in frame.iloc[first:first + BATCH].to_dict("records"):
                processed = source.process_data_row(record, schema, collection)
                rows.append({k: cast(v) if k in times else v for k, v in processed.items()})
            yield aggregate_records(rows)

    signature = source._get_tf_signature(profile_collection=collection, batch_size=BATCH)
    return tf.data.Dataset.from_generator(generate, output_signature=signature)


def consume(dataset):
    """Pulls every batch inside the TensorFlow runtime, as a training loop does."""
    return int(dataset.reduce(0, lambda count, batch: count + 1))


def consume_eagerly(dataset):
    return sum(1 for _ in dataset)


def profile_with_source(df):
    source = PandasDataInterface(df)
    for col in source.columns:
        for statistic in STATISTICS:
            try:
                getattr(source, statistic)(col)
            except ValueError:  # a statistic the column's kind has not (text minimum, boolean gaps)
                pass
    numeric = tuple(col for col in source.columns if source._schema[col] not in ("bool", "boolean", "string"))
    source.get_quantiles(numeric, 100)


def profile_with_pandas(df):
    df.describe(include="all")
    for col in df:
        df[col].value_counts()


def main():
    df = mixed_frame(ROWS)
    source = PandasDataInterface(df)
    collection = stand_in_collection(source)

    seconds, batches = timed(consume, source.get_tf_dataset(profile_collection=collection, batch_size=BATCH))
    native = batches * BATCH / seconds
    eager_seconds, eager_batches = timed(consume_eagerly, source.get_tf_dataset(collection, BATCH))
    reference_seconds, reference_batches = timed(consume, row_by_row(source, collection, REFERENCE_BATCHES))
    reference = reference_batches * BATCH / reference_seconds

    pandas_seconds = min(timed(profile_with_pandas, df)[0] for _ in range(RUNS))
    source_seconds = min(timed(profile_with_source, df)[0] for _ in range(RUNS))  # a fresh source each run
    report(
        "stream",
        [
            ("get_tf_dataset, rows/s", native, f"{ROWS:,} rows, 10 columns, batch {BATCH}; aim >= 1,000,000"),
            ("get_tf_dataset iterated eagerly, rows/s", eager_batches * BATCH / eager_seconds, "a Python for loop"),
            ("row-by-row reference, rows/s", reference,
             f"process_data_row + aggregate_records, {reference_batches} batches"),
            ("ratio to row-by-row", native / reference, "aim >= 20"),
            ("source + every statistic, s", source_seconds,
             f"construction, 9 statistics per column, quantiles; best of {RUNS}"),
            ("describe + value_counts, s", pandas_seconds, f"describe(include='all') + value_counts; best of {RUNS}"),
            ("ratio to pandas", source_seconds / pandas_seconds, "aim <= 2"),
        ],
    )


if __name__ == "__main__":
    main()
