"""Synthesizing each example table with the default settings: fit and sample seconds, and
SDMetrics' single-table quality score (column shapes and column-pair trends)."""
import glob
import os
import sys
import warnings

import pandas as pd
from common import DATA_DIR, report, timed

from quorvel3.synthesizer import TableSynthesizer
from quorvel3.utils import set_random_seed

with warnings.catch_warnings():
    warnings.simplefilter("ignore", FutureWarning)  # the single-table report is marked for a move
    from sdmetrics.reports.single_table import QualityReport

SEED = 0


def sdtype(column):
    if pd.api.types.is_bool_dtype(column):
        return "boolean"
    if pd.api.types.is_datetime64_any_dtype(column):
        return "datetime"
    if pd.api.types.is_numeric_dtype(column):
        return "numerical"
    return "categorical"


def comparable(real, synthetic, metadata):
    """Both frames with the real column's kind: the synthetic side may hold numbers as objects."""
    synthetic = synthetic.copy()
    for name, column in metadata["columns"].items():
        if column["sdtype"] == "numerical":
            real[name] = pd.to_numeric(real[name]).astype("float64")
            synthetic[name] = pd.to_numeric(synthetic[name], errors="coerce").astype("float64")
    return real, synthetic


def quality(real, synthetic):
    metadata = {"columns": {name: {"sdtype": sdtype(real[name])} for name in real}}
    real, synthetic = comparable(real.copy(), synthetic, metadata)
    quality_report = QualityReport()
    quality_report.generate(real, synthetic, metadata, verbose=False)
    shapes, trends = quality_report.get_properties()["Score"]
    return quality_report.get_score(), shapes, trends


def bench_table(path):
    name = os.path.basename(path).split(".")[0]
    real = pd.read_csv(path)  # "NA" cells read as missing
    set_random_seed(SEED)
    synth = TableSynthesizer.from_df(real)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the default batch size is capped for small tables
        fit_seconds, _ = timed(synth.fit, real, verbose=0)
    sample_seconds, synthetic = timed(synth.sample, len(real), seed=SEED)
    score, shapes, trends = quality(real, synthetic)
    shape = f"{len(real):,} rows x {len(real.columns)} columns"
    report(
        "synthesize",
        [
            (f"{name} fit, s", fit_seconds, f"{shape}, {synth.n_training_epochs} epochs run"),
            (f"{name} sample, s", sample_seconds, f"{len(synthetic):,} rows"),
            (f"{name} quality score", score, f"column shapes {shapes:.3f}, pair trends {trends:.3f}"),
        ],
    )


def main(names):
    for path in sorted(glob.glob(os.path.join(DATA_DIR, "*.csv.gz"))):
        if not names or os.path.basename(path).split(".")[0] in names:
            bench_table(path)


if __name__ == "__main__":
    main(sys.argv[1:])
