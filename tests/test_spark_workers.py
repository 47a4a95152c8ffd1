"""Spark's Python workers must import the package: masks on Spark tables and the distributed fit
ask them once per session, up front, and say what to do when they cannot."""
import os
import shutil
import subprocess
import sys
import textwrap
import weakref

import pytest

import quorvel3
from quorvel3.mask.masks import RedactionMask

# A driver whose workers run `worker_python`: it tries a mask and a fit, then a worker that does not
# start at all, whose own error must come through.
DRIVER = """
import sys
sys.path[:0] = {paths!r}
from types import SimpleNamespace
from pyspark.sql import SparkSession
spark = (SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
         .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1").getOrCreate())
from quorvel3.mask.masks import RedactionMask
from quorvel3.model.spark_fit_wrapper import fit_model_on_spark
frame = spark.createDataFrame([("ab",)], "a string")
attempts = {{
    "mask": lambda: RedactionMask(columns=["a"]).transform(frame),
    "fit": lambda: fit_model_on_spark(None, SimpleNamespace(_df=frame), None, None, 1, 1, 1, 1),
}}
for name, attempt in attempts.items():
    try:
        attempt()
    except Exception as error:
        print(name, type(error).__name__, error)
spark.sparkContext.pythonExec = "/no/such/python3"
try:
    attempts["mask"]()
except Exception as error:
    print("absent", type(error).__name__)
"""


@pytest.fixture
def bare_environment(user_environment):
    """A user's environment without PYTHONPATH, which could lend the package to any interpreter."""
    return {name: value for name, value in user_environment.items() if name != "PYTHONPATH"}


@pytest.fixture
def python_without_the_package(tmp_path, bare_environment):
    """The machine's own python3, which does not have the package."""
    python = shutil.which("python3", path="/usr/local/bin:/usr/bin:/bin")
    if python is None:
        pytest.skip("no system python3")
    probe = subprocess.run([python, "-c", "import quorvel3"], cwd=tmp_path, env=bare_environment, capture_output=True)
    if probe.returncode == 0:
        pytest.skip(f"{python} has quorvel3")
    return python


def test_workers_that_cannot_import_the_package_are_named(tmp_path, bare_environment, python_without_the_package):
    package_root = os.path.dirname(os.path.dirname(quorvel3.__file__))
    driver = textwrap.dedent(DRIVER).format(paths=[package_root])
    result = subprocess.run(
        [sys.executable, "-c", driver],
        cwd=tmp_path,  # a worker started here must not find the package beside it
        env={**bare_environment, "PYSPARK_PYTHON": python_without_the_package},
        capture_output=True,
        text=True,
        timeout=300,
    )
    lines = {line.split(" ")[0]: line for line in result.stdout.splitlines()}
    for attempt in ["mask", "fit"]:
        line = lines.get(attempt, result.stderr[-3000:])
        assert line.startswith(f"{attempt} RuntimeError Spark's Python workers cannot import quorvel3")
        assert repr(python_without_the_package) in line and "Set PYSPARK_PYTHON" in line
        assert repr(sys.executable) in line
    # Any other failure of the workers is not taken for a missing package.
    assert lines.get("absent") == "absent Py4JJavaError"


def test_workers_are_asked_once_per_session(spark, monkeypatch):
    monkeypatch.setattr(quorvel3, "_spark_workers_checked", weakref.WeakKeyDictionary(), raising=False)
    context = spark.sparkContext
    frame = spark.createDataFrame([("ab",)], "a string")
    context.setJobGroup("asking-the-workers", "masks that are applied, never computed")
    try:
        for _ in range(3):
            RedactionMask(columns=["a"]).transform(frame)
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    assert len(context.statusTracker().getJobIdsForGroup("asking-the-workers")) == 1
