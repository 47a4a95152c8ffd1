"""Peak memory of a pandas sample of many rows, each table and size in a fresh process, the resident
size before sampling against the peak (ru_maxrss) after: a synthesizer fitted on a small 4-column table
sampling 1,000,000 and 10,000,000 rows, and synthesizers fitted on 2,000 rows of scale.py's 8 columns,
of 50 columns (an id and numbers only; 12 of them text; 40 of them text), of 20 columns of one kind
each (KINDS) and of 50 of eight kinds, sampling 1,000,000.
    scripts/bench sampling            every size and table
    python sampling.py ROWS ...       only the given sizes of the 4-column table, run directly from bench/
    python sampling.py TABLE[:ROWS] ...  only the given tables of TABLES (8, 50-numbers, 50-mixed, 50-texts,
                                      20-float, 20-int, ..., 50-kinds), at 1,000,000 rows or ROWS"""
import json
import os
import resource
import sys
import time

import numpy as np
import pandas as pd

from common import in_fresh_process, mixed_frame, report
from scale import column, table as scale_table

SIZES = (10**6, 10**7)
COLUMNS = ["amount", "count", "city", "active"]
FIT = dict(batch_size=16, epochs=1, steps_per_epoch=2, verbose=0)
# The tables of scale.py's kinds of columns: its 8 columns, and 50: an id, then so many number and
# text columns.
TABLES = {"8": None, "50-numbers": (49, 0), "50-mixed": (37, 12), "50-texts": (9, 40)}
NUMBER_KINDS, TEXT_KINDS = ("amount", "rate", "score"), ("region", "grade", "opened")
# The kinds of column of the tables of 20 columns of one kind (8 bytes a cell in the frame, but a
# boolean's one and a text's object), and a table of 50 columns of eight kinds: so many of each.
KINDS = ("float", "int", "id", "date", "timestamp", "duration", "bool", "text")
TABLES.update({f"20-{kind}": {kind: 20} for kind in KINDS})
TABLES["50-kinds"] = {"text": 12, "date": 6, "timestamp": 6, "bool": 6, "id": 6, "float": 5, "int": 5, "duration": 4}
TABLE_FITTED_ROWS, TABLE_SAMPLED_ROWS = 2000, 10**6
MB = 2**20
CHILD_CASE = "QUORVEL_BENCH_SAMPLING_CASE"  # "table rows", set in the fresh process that measures one case


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def kind_column(kind, index, rows, rng):
    """Column `index` of a kind of KINDS: numbers, 6-digit counts, ids (enumerated), days, seconds and
    durations over years, booleans, short codes."""
    if kind in ("float", "bool", "text"):
        return column({"float": "rate", "bool": "active", "text": "grade"}[kind], rows, rng)
    if kind == "int":
        return rng.integers(0, 10**6, rows)
    if kind == "id":
        return np.arange(rows, dtype="int64") + index * 10**9
    if kind == "date":
        return pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 8000, rows), unit="D")
    seconds = pd.to_timedelta(rng.integers(0, 8000 * 86_400, rows), unit="s")
    return seconds if kind == "duration" else pd.Timestamp("2000-01-01") + seconds


def fitted_table(table):
    """The frame a synthesizer of the table is fitted on."""
    if table == "4":
        return mixed_frame(60)[COLUMNS]
    rng = np.random.default_rng(0)
    if TABLES[table] is None:
        return scale_table(TABLE_FITTED_ROWS, 0, table, rng)
    if isinstance(TABLES[table], dict):
        kinds = [kind for kind, count in TABLES[table].items() for _ in range(count)]
        return pd.DataFrame({f"{kind}_{i}": kind_column(kind, i, TABLE_FITTED_ROWS, rng)
                             for i, kind in enumerate(kinds)})
    numbers, texts = TABLES[table]
    kinds = [NUMBER_KINDS[i % 3] for i in range(numbers)] + [TEXT_KINDS[i % 3] for i in range(texts)]
    return pd.DataFrame({"id": np.arange(TABLE_FITTED_ROWS),
                         **{f"{kind}_{i}": column(kind, TABLE_FITTED_ROWS, rng) for i, kind in enumerate(kinds)}})


def measure(table, rows):
    """In this process: fit, sample a few rows once, then the given rows; prints the figures as JSON."""
    from quorvel3.synthesizer import TableSynthesizer

    df = fitted_table(table)
    synth = TableSynthesizer.from_df(df).fit(df, **FIT)
    synth.sample(10, seed=0)  # one-time costs of the sampling road are not the rows' cost
    footprint, peak_before = resident_bytes(), peak_bytes()
    start = time.perf_counter()
    frame = synth.sample(rows, seed=0)
    seconds = time.perf_counter() - start
    figures = dict(footprint=footprint, peak_before=peak_before, peak=peak_bytes(), seconds=seconds,
                   frame=int(frame.memory_usage(deep=True).sum()), columns=len(frame.columns))
    print(json.dumps(figures), flush=True)


def main(cases):
    for table, rows in cases:
        f = in_fresh_process(__file__, CHILD_CASE, f"{table} {rows}")
        above = f["peak"] - f["footprint"]
        name = f"sample({rows:,})" + ("" if table == "4" else f" of {table}")
        report(
            "sampling",
            [
                (f"{name} footprint before, MB", f["footprint"] / MB,
                 f"resident after fit; peak so far {f['peak_before'] / MB:,.0f} MB"),
                (f"{name} peak, MB", f["peak"] / MB, "ru_maxrss"),
                (f"{name} frame, MB", f["frame"] / MB, "memory_usage(deep=True)"),
                (f"{name} peak above footprint / frame", above / f["frame"], "aim <= 3"),
                (f"{name} peak above footprint per row, B", above / rows, ""),
                (f"{name} peak above footprint per cell, B", above / (rows * f["columns"]), ""),
                (f"{name}, s", f["seconds"], ""),
            ],
        )


if __name__ == "__main__":
    if CHILD_CASE in os.environ:
        table, rows = os.environ[CHILD_CASE].split()
        measure(table, int(rows))
    else:
        asked = []
        for arg in sys.argv[1:]:
            table, _, rows = arg.partition(":")
            asked.append((table, int(rows or TABLE_SAMPLED_ROWS)) if table in TABLES else ("4", int(arg)))
        main(asked or [("4", rows) for rows in SIZES] + [(table, TABLE_SAMPLED_ROWS) for table in TABLES])
