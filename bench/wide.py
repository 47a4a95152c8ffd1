"""What a table's width costs: a synthesizer over 12, 48, 96 and 192 columns (a third each float,
five-letter text and integer) of 200 rows, each width in a fresh process. Profiling, the first
fit, the same fit again, a repeated small sample, the steady training step and a large sample,
each beside its ratio to 12 columns.
    scripts/bench wide                every width
    python wide.py COLUMNS ...        only the given widths, run directly from bench/"""
import json
import os
import statistics
import sys
import time

from common import in_fresh_process, report, timed

WIDTHS = (12, 48, 96, 192)
ROWS = 200
FIT = dict(batch_size=ROWS, epochs=1, steps_per_epoch=2, verbose=0)
STEADY_STEPS = 12
REPEATS = 3  # the repeated fit and sample: the median of this many
CHILD_WIDTH = "QUORVEL_BENCH_WIDE_COLUMNS"  # set in the fresh process that measures one width


def wide_frame(columns, rows=ROWS, seed=0):
    """columns // 3 float, text and integer columns each: the text holds 8 five-letter words (learnt
    as categories), the integers 0..999 (learnt as numbers)."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "bravo", "delta", "eagle", "fable", "gamma", "hotel", "ivory"], dtype=object)
    data = {}
    for i in range(columns // 3):
        data[f"f{i}"] = rng.normal(0.0, 1.0, rows)
        data[f"t{i}"] = words[rng.integers(0, len(words), rows)]
        data[f"i{i}"] = rng.integers(0, 1000, rows).astype("int64")
    return pd.DataFrame(data)


def steady_step_seconds(synth, df):
    """The median wall time of a training step, once the first steps of a fit are past."""
    import tensorflow as tf

    ends = []

    class StepClock(tf.keras.callbacks.Callback):
        def on_train_batch_end(self, batch, logs=None):
            ends.append(time.perf_counter())

    synth.fit(df, **{**FIT, "steps_per_epoch": STEADY_STEPS}, callbacks=[StepClock()])
    steps = [later - earlier for earlier, later in zip(ends, ends[1:])][2:]
    return statistics.median(steps)


def measure(columns):
    """In this process: every figure of one width, printed as JSON."""
    from quorvel3.synthesizer import TableSynthesizer

    df = wide_frame(columns)
    figures = {}
    figures["from_df"], synth = timed(TableSynthesizer.from_df, df)
    figures["first_fit"], _ = timed(synth.fit, df, **FIT)
    figures["repeated_fit"] = statistics.median(timed(synth.fit, df, **FIT)[0] for _ in range(REPEATS))
    synth.sample(ROWS, seed=0)
    figures["repeated_sample"] = statistics.median(timed(synth.sample, ROWS, seed=0)[0] for _ in range(REPEATS))
    figures["steady_step"] = steady_step_seconds(synth, df)
    figures["large_sample"], _ = timed(synth.sample, 10**5, seed=0)
    print(json.dumps(figures), flush=True)


MEASURES = [
    ("from_df", "from_df, s", "profiling and building"),
    ("first_fit", "first fit, s", f"1 epoch x 2 steps of {ROWS} rows"),
    ("repeated_fit", "repeated fit, s", f"the same fit again, median of {REPEATS}"),
    ("repeated_sample", f"repeated sample({ROWS}), s", f"after one sample of as many rows, median of {REPEATS}"),
    ("steady_step", "steady training step, ms", f"median of steps 4..{STEADY_STEPS} of a fit"),
    ("large_sample", "sample(10**5), s", ""),
]


def main(widths):
    measured = {columns: in_fresh_process(__file__, CHILD_WIDTH, columns) for columns in widths}
    base = measured.get(12)
    rows = []
    for key, label, note in MEASURES:
        for columns, figures in measured.items():
            value = figures[key] * (1000 if key == "steady_step" else 1)
            ratio = f"{figures[key] / base[key]:.2f}x 12 columns" if base and columns != 12 else ""
            rows.append((f"{label} at {columns} columns", value, "; ".join(filter(None, [note, ratio]))))
    report("wide", rows)


if __name__ == "__main__":
    if os.environ.get(CHILD_WIDTH):
        measure(int(os.environ[CHILD_WIDTH]))
    else:
        main([int(width) for width in sys.argv[1:]] or WIDTHS)
