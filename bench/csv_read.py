"""Reading one large CSV file as the synthesize command does: quoted cells may hold line breaks
(multiLine), which Spark cannot split, and each column is read by the name and the type the command's
check learnt from the header and the cells (Spark reads no header and infers nothing), against the
splittable reading of one record per line with Spark's own inference. Seconds to make the frame (the
schema, or the inference) and to scan the whole file, on one and on two worker threads, and what the
command's check of the file's records (UTF-8, one header, no row wider than it, quotes doubled and not escaped
with backslashes, one kind of line end, which the reading is then told, each column's type and how it
writes its values) adds to the multiLine reading."""
import os
import tempfile

import numpy as np
import pandas as pd
from pyspark.sql import functions as F

from common import local_spark, report, timed

from quorvel3.console_entry import _check_csv_files, _read_csv

ROWS = int(os.environ.get("CSV_ROWS", 6_000_000))  # about 320 MB


def write_table(path):
    rng = np.random.default_rng(0)
    pd.DataFrame({
        "id": np.arange(ROWS),
        "amount": rng.normal(100, 10, ROWS).round(2),
        "count": rng.integers(0, 50, ROWS),
        "city": rng.choice(["Oslo", "Lima", "Pune", "Kyiv, Ukraine", 'The "Hague"'], ROWS),
        "note": rng.choice(["plain", "a, b", "x", "y"], ROWS),  # no line break: both readings agree
        "when": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**8, ROWS), unit="s"),
    }).to_csv(path, index=False)


def read(spark, path, checked, multi_line):
    if multi_line:
        return _read_csv(spark, path, checked)  # the command's own reading
    return spark.read.option("header", "true").option("inferSchema", "true").option("escape", '"').csv(path)


with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "table.csv")
    write_table(path)
    size = f"{os.path.getsize(path) / 1e6:,.0f} MB, {ROWS:,} rows"
    _check_csv_files([path])  # the file in the page cache, as Spark's first read leaves it
    check, checked = timed(_check_csv_files, [path])
    for master in ("local[1]", "local[2]"):
        spark = local_spark(master, "bench-csv-read")
        read(spark, path, checked, False)  # warms the JVM up, so that neither mode pays for it
        rows = []
        read_seconds = 0.0
        for multi_line in (False, True):
            made, frame = timed(read, spark, path, checked, multi_line)
            # Every column parsed (a bare count may skip the parsing), and the rows counted.
            scan, result = timed(frame.select(F.count("*"), *[F.max(c) for c in frame.columns]).first)
            assert result[0] == ROWS, result[0]
            mode = "multiLine" if multi_line else "one line per record"
            making = "schema" if multi_line else "infer schema"
            rows.append((f"{master} {mode}: {making}, s", made, size))
            rows.append((f"{master} {mode}: scan, s", scan, f"{frame.rdd.getNumPartitions()} partitions"))
            read_seconds = made + scan
        rows.append((f"{master} multiLine + record check: check, s", check, "the command's check, on the driver"))
        rows.append((f"{master} multiLine + record check: read, x", (read_seconds + check) / read_seconds,
                     "frame + scan + check over frame + scan"))
        spark.stop()
        report("csv_read", rows)
