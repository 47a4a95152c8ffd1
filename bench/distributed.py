"""Distributed training: one deep model fitted on a 100,000-row Spark table with 1 and with 2
workers (barrier tasks in local mode), the same global batch, epochs and steps for both."""
import os
import sys

from common import local_spark, mixed_frame, report, timed

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in [*sys.path, os.environ.get("PYTHONPATH", "")] if p)


from quorvel3.model.models import DeepTableModel  # noqa: E402
from quorvel3.synthesizer import TableSynthesizer  # noqa: E402
from quorvel3.table_source.table_sources.spark_table_source import SparkDataInterface  # noqa: E402

ROWS = 100_000
COLUMNS = ["amount", "count", "city", "active", "created", "ratio"]
BATCH = 1024
EPOCHS = 5
STEPS = 40  # 200 steps of 1024 rows: two passes over the table


def main():
    spark = local_spark(
        "local[2]", "quorvel3-bench-distributed", [("spark.sql.execution.arrow.pyspark.enabled", "true")]
    )
    try:
        frame = spark.createDataFrame(mixed_frame(ROWS)[COLUMNS]).cache()
        synthesizer = TableSynthesizer.from_df(frame)
        (model,) = [m for m in synthesizer.learner_collection.models if isinstance(m, DeepTableModel)]
        table_source = SparkDataInterface(frame)
        times = {}
        for workers in (1, 2):
            times[workers], _ = timed(
                model.fit_spark, table_source=table_source, mapper_collection=synthesizer.mapper_collection,
                profile_collection=synthesizer.profile_collection, batch_size=BATCH, epochs=EPOCHS,
                steps_per_epoch=STEPS, num_workers=workers)
        note = f"{ROWS:,} rows, {EPOCHS}x{STEPS} steps of {BATCH}, TensorFlow start-up in the workers included"
        report("distributed", [
            ("fit_spark, 1 worker (s)", times[1], note),
            ("fit_spark, 2 workers (s)", times[2], note),
            ("speed-up, 1 worker time / 2 workers time", times[1] / times[2], "local[2]"),
        ])
    finally:
        spark.stop()


if __name__ == "__main__":
    main()
