"""What every benchmark case shares: the example tables, a timer and the printed table."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from frames import mixed_frame  # noqa: E402,F401  (re-exported for the cases)

from quorvel3._thread_pools import use_lean_thread_pools  # noqa: E402

# Every case sizes TensorFlow's pools as the synthesize command does, before TensorFlow runs anything.
use_lean_thread_pools()

DATA_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data")


def timed(function, *args, **kwargs):
    """Runs function once; returns (seconds, result)."""
    start = time.perf_counter()
    result = function(*args, **kwargs)
    return time.perf_counter() - start, result


def report(case, rows):
    """Prints one case's figures: rows of (measure, value, note)."""
    for measure, value, note in rows:
        shown = f"{value:,.3f}" if isinstance(value, float) else f"{value:,}" if isinstance(value, int) else str(value)
        print(f"{case:<12} {measure:<48} {shown:>16}  {note}", flush=True)
