"""Profiling and streaming a Spark table: SparkDataInterface against the pandas source on the same table."""
import numpy as np
import pandas as pd
from pyspark.sql import functions as F

from common import local_spark, report, timed
from quorvel3.meta import MetaCollection
from quorvel3.table_source.table_sources import PandasDataInterface
from quorvel3.table_source.table_sources.spark_table_source import SparkDataInterface

ROWS = 1_000_000
BUFFER = 100_000  # rows per partition: what the stream holds on the driver at once
BATCH = 1024

# One table, computed from the row number alike by Spark and by NumPy (no million rows to ship).
# Each column: (Spark expression of i, NumPy function of i, Spark type).
COLUMNS = {
    "amount": lambda i: (i * 7919 % 10007) / 10.0,
    "count": lambda i: i * 31 % 9,
    "score": lambda i: i * 17 % 100,
    "city": lambda i: i * 13 % 50,
    "active": lambda i: i % 3 == 0,
    "created": lambda i: 1_500_000_000 + i * 197 % 200_000_000,
    "wait": lambda i: i * 101 % 86_400,
    "ratio": lambda i: (i * 37 % 1000) / 1000.0,
    "code": lambda i: i * 7 % 1000,
    "id": lambda i: i,
}
MISSING = {"amount": (10, 3), "score": (5, 1), "city": (20, 7), "created": (10, 4)}  # missing where i % m == r


def spark_table(spark):
    i = F.col("id")
    values = {name: make(i) for name, make in COLUMNS.items()}
    values["city"] = F.concat(F.lit("city_"), F.lpad(values["city"].cast("string"), 2, "0"))
    values["created"] = F.timestamp_seconds(values["created"])
    values["wait"] = F.make_dt_interval(F.lit(0), F.lit(0), F.lit(0), values["wait"])
    values["ratio"] = values["ratio"].cast("float")
    for name, (m, r) in MISSING.items():
        absent = F.lit(float("nan")) if name == "amount" else F.lit(None)
        values[name] = F.when(i % m == r, absent).otherwise(values[name])
    frame = spark.range(ROWS).select(*[values[name].alias(name) for name in COLUMNS])
    return frame.cache()


def doubled(frame):
    """The same table with every column twice."""
    return frame.select("*", *[F.col(name).alias(f"{name}_copy") for name in COLUMNS])


def pandas_table():
    i = np.arange(ROWS, dtype="int64")
    frame = pd.DataFrame({name: make(i) for name, make in COLUMNS.items()})
    frame["city"] = pd.array([f"city_{c:02d}" for c in frame["city"]], dtype=object)
    frame["created"] = pd.to_datetime(frame["created"], unit="s")
    frame["wait"] = pd.to_timedelta(frame["wait"], unit="s")
    frame["ratio"] = frame["ratio"].astype("float32")
    frame["score"] = frame["score"].astype("Int64")
    for name, (m, r) in MISSING.items():
        absent = i % m == r
        if name == "amount":
            frame.loc[absent, name] = np.nan
        elif name == "score":
            frame.loc[absent, name] = pd.NA
        elif name == "created":
            frame.loc[absent, name] = pd.NaT
        else:
            frame.loc[absent, name] = None
    return frame


def profile(spark, frame, group):
    context = spark.sparkContext
    context.setJobGroup(group, group)
    seconds, (source, metas) = timed(lambda: (lambda s: (s, MetaCollection.from_table_source(s)))(
        SparkDataInterface(frame, buffer_size=BUFFER)))
    jobs = len(context.statusTracker().getJobIdsForGroup(group))
    context.setLocalProperty("spark.jobGroup.id", None)
    return seconds, jobs, source, metas


def stream(source, metas):
    rows = 0
    for batch in source._generate_data(metas, BATCH):
        rows += len(batch["id"])
    return rows


def main():
    spark = local_spark(
        "local[4]", "quorvel3-bench", [("spark.sql.session.timeZone", "UTC"), ("spark.sql.shuffle.partitions", "8")]
    )
    frame = spark_table(spark)
    frame.count()  # the caller's table is in memory before the clock starts
    spark_seconds, jobs, source, metas = profile(spark, frame, "profile")
    doubled_seconds, doubled_jobs, _, _ = profile(spark, doubled(frame), "profile twice the columns")
    # The first profiles of a session also pay the JVM's start-up work (its compiler, Spark's code
    # generation); a long-lived session pays only the passes, as this repeat shows.
    again_seconds, _, _, _ = profile(spark, frame, "profile again")

    table = pandas_table()
    pandas_seconds, pandas_metas = timed(lambda: MetaCollection.from_table_source(PandasDataInterface(table)))
    same = [c for c in COLUMNS if type(metas[c]) is type(pandas_metas[c])]

    stream_seconds, rows = timed(stream, source, metas)
    spark.stop()
    shape = f"{ROWS:,} rows, {len(COLUMNS)} columns, local[4]"
    report(
        "spark",
        [
            ("SparkDataInterface + MetaCollection, s", spark_seconds, shape),
            ("Spark jobs of the profile", jobs, "status tracker, adaptive execution on"),
            ("twice the columns: profile, s", doubled_seconds, f"every column copied: {2 * len(COLUMNS)} columns"),
            ("twice the columns: Spark jobs of the profile", doubled_jobs, "status tracker, adaptive execution on"),
            ("pandas source + MetaCollection, s", pandas_seconds, "the same table"),
            ("ratio to pandas", spark_seconds / pandas_seconds, "first profile of the session"),
            ("again in the same session: profile, s", again_seconds, "the same table, a new source"),
            ("again in the same session: ratio to pandas", again_seconds / pandas_seconds, "aim <= 2"),
            ("columns with the same meta class", len(same), f"of {len(COLUMNS)}"),
            ("stream, rows/s", rows / stream_seconds, f"batches of {BATCH}, {BUFFER:,} rows per partition"),
        ],
    )


if __name__ == "__main__":
    main()
