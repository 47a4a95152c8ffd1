"""Peak memory of sampling many rows from a synthesizer fitted on a small 4-column table: each
size in a fresh process, the resident size before sampling against the peak (ru_maxrss) after.
    scripts/bench sampling            1,000,000 and 10,000,000 rows
    python sampling.py ROWS ...       only the given sizes, run directly from bench/"""
import json
import os
import resource
import sys
import time

from common import in_fresh_process, mixed_frame, report

SIZES = (10**6, 10**7)
COLUMNS = ["amount", "count", "city", "active"]
FIT = dict(batch_size=16, epochs=1, steps_per_epoch=2, verbose=0)
MB = 2**20
CHILD_ROWS = "QUORVEL_BENCH_SAMPLING_ROWS"  # set in the fresh process that measures one size


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def measure(rows):
    """In this process: fit, sample a few rows once, then the given rows; prints the figures as JSON."""
    from quorvel3.synthesizer import TableSynthesizer

    df = mixed_frame(60)[COLUMNS]
    synth = TableSynthesizer.from_df(df).fit(df, **FIT)
    synth.sample(10, seed=0)  # one-time costs of the sampling road are not the rows' cost
    footprint, peak_before = resident_bytes(), peak_bytes()
    start = time.perf_counter()
    frame = synth.sample(rows, seed=0)
    seconds = time.perf_counter() - start
    figures = dict(footprint=footprint, peak_before=peak_before, peak=peak_bytes(), seconds=seconds,
                   frame=int(frame.memory_usage(deep=True).sum()))
    print(json.dumps(figures), flush=True)


def main(sizes):
    for rows in sizes:
        f = in_fresh_process(__file__, CHILD_ROWS, rows)
        above = f["peak"] - f["footprint"]
        report(
            "sampling",
            [
                (f"sample({rows:,}) footprint before, MB", f["footprint"] / MB,
                 f"resident after fit; peak so far {f['peak_before'] / MB:,.0f} MB"),
                (f"sample({rows:,}) peak, MB", f["peak"] / MB, "ru_maxrss"),
                (f"sample({rows:,}) frame, MB", f["frame"] / MB, "memory_usage(deep=True)"),
                (f"sample({rows:,}) peak above footprint / frame", above / f["frame"], "aim <= 3"),
                (f"sample({rows:,}) peak above footprint per row, B", above / rows, ""),
                (f"sample({rows:,}), s", f["seconds"], ""),
            ],
        )


if __name__ == "__main__":
    if CHILD_ROWS in os.environ:
        measure(int(os.environ[CHILD_ROWS]))
    else:
        main([int(arg) for arg in sys.argv[1:]] or SIZES)
