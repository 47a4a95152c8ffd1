import os
import subprocess
import sys
import textwrap

import pytest

from command_line import as_from_a_terminal

# The environment as the suite found it: the synthesize command's tests run the installed command as a
# user would, without what this file sets for the tests' own Spark session below.
FOUND_ENVIRONMENT = dict(os.environ)

# Spark's Python workers must run this interpreter (the project's venv) and find the
# test-only modules under tests/native.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in [os.path.dirname(__file__), *sys.path, os.environ.get("PYTHONPATH", "")] if p
)
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

# The sample Spark table's fixtures, for every test that asks for them by name.
pytest_plugins = ["quorvel3.table_source.table_sources.spark_sample_inputs"]


@pytest.fixture(scope="session")
def spark():
    """One local Spark session (two worker threads) for the whole run."""
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("quorvel3-tests")
        .config("spark.ui.enabled", "false")
        # Tasks talk to each other at the executors' address (distributed training): keep it on
        # the loopback interface.
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.sql.shuffle.partitions", "2")
        .getOrCreate()
    )
    yield session
    session.stop()


@pytest.fixture
def command_session(spark):
    """The shared session, set as the synthesize command sets its own (times in UTC, names told apart by
    case)."""
    from quorvel3.console_entry import _session_settings

    settings = {key: value for key, value in _session_settings().items() if key.startswith("spark.sql.")}
    before = {key: spark.conf.get(key, None) for key in settings}
    for key, value in settings.items():
        spark.conf.set(key, value)
    yield spark
    for key, value in before.items():
        spark.conf.unset(key) if value is None else spark.conf.set(key, value)


@pytest.fixture(scope="session")
def user_environment():
    """The environment of a user who runs the installed command from a shell: the virtual environment
    not activated (its bin folder not on PATH) and no choice of Spark's worker interpreter."""
    venv_bin = os.path.realpath(os.path.dirname(sys.executable))
    environment = {
        name: value
        for name, value in FOUND_ENVIRONMENT.items()
        if name not in ("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON", "VIRTUAL_ENV")
    }
    path = environment.get("PATH", os.defpath).split(os.pathsep)
    environment["PATH"] = os.pathsep.join(p for p in path if p and os.path.realpath(p) != venv_bin)
    environment.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    return environment


@pytest.fixture
def synthesize(user_environment):
    """Runs the installed command as a user does (see the user_environment fixture)."""
    command = os.path.join(os.path.dirname(sys.executable), "synthesize")

    def run(*arguments, cwd, env=None):
        environment = {**user_environment, **(env or {})}
        return subprocess.run(as_from_a_terminal([command, *arguments]), cwd=cwd, capture_output=True, text=True,
                              env=environment)

    return run


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for example with -O) and returns its stdout."""

    def run(code, *flags, env=None):
        environment = {**os.environ, **(env or {})}
        # Let the child cache the byte code it compiles (-O has its own .opt-1.pyc files), so
        # that only the first optimised interpreter compiles TensorFlow's sources.
        environment.pop("PYTHONDONTWRITEBYTECODE", None)
        result = subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=environment,
        )
        assert result.returncode == 0, result.stderr
        return result.stdout

    return run


@pytest.fixture(params=["eager", "dataset"])
def apply(request):
    """Calls a layer on a dict of tensors, eagerly or traced inside tf.data.Dataset.map."""
    import tensorflow as tf

    def run(layer, xs):
        if request.param == "eager":
            out = layer(xs)
        else:
            out = next(iter(tf.data.Dataset.from_tensors(xs).map(layer)))
        return {k: v.numpy() for k, v in out.items()}

    return run
