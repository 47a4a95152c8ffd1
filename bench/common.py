"""What every benchmark case shares: the example tables, a local Spark session, a timer and the printed table."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")  # TensorFlow's start-up logs, before it loads below

from frames import mixed_frame  # noqa: E402,F401  (re-exported for the cases)

from quorvel3._thread_pools import use_lean_thread_pools  # noqa: E402

# Every case sizes TensorFlow's pools as the synthesize command does, before TensorFlow runs anything.
use_lean_thread_pools()

DATA_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data")


def local_spark(master, app, settings=()):
    """A local Spark session on the loopback interface (the distributed tasks connect to each other at
    the executors' address), without the web UI and with quiet logs; `settings` holds further
    (key, value) Spark settings."""
    from pyspark.sql import SparkSession

    builder = (
        SparkSession.builder.master(master)
        .appName(app)
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
    )
    for key, value in settings:
        builder = builder.config(key, value)
    session = builder.getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    return session


def timed(function, *args, **kwargs):
    """Runs function once; returns (seconds, result)."""
    start = time.perf_counter()
    result = function(*args, **kwargs)
    return time.perf_counter() - start, result


def in_fresh_process(case_file, variable, value):
    """Runs a case file in a fresh interpreter with the environment variable set to value (the case
    then measures that one setting) and returns the JSON object its last output line holds."""
    runner = "import runpy, sys; sys.path.append('.'); runpy.run_path(sys.argv[1], run_name='__main__')"
    done = subprocess.run([sys.executable, "-P", "-c", runner, os.path.abspath(case_file)],
                          env={**os.environ, variable: str(value)}, cwd=os.path.dirname(os.path.abspath(case_file)),
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def report(case, rows):
    """Prints one case's figures: rows of (measure, value, note)."""
    for measure, value, note in rows:
        shown = f"{value:,.3f}" if isinstance(value, float) else f"{value:,}" if isinstance(value, int) else str(value)
        print(f"{case:<12} {measure:<48} {shown:>16}  {note}", flush=True)
