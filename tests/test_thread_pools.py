"""The lean TensorFlow thread pools of the processes the system owns, in fresh interpreters (a
process sizes its pools once)."""
import pytest

POOLS = """
import tensorflow as tf
from quorvel3._thread_pools import use_lean_thread_pools
use_lean_thread_pools()
tf.constant(1.0) + 1.0  # the runtime starts with the pools set
print(tf.config.threading.get_intra_op_parallelism_threads(), tf.config.threading.get_inter_op_parallelism_threads())
"""


@pytest.mark.parametrize(
    "environment, pools",
    [
        ({}, "1 1"),
        ({"TF_NUM_INTRAOP_THREADS": "3"}, "0 1"),  # 0: left to TensorFlow, which reads the variable
        ({"TF_NUM_INTRAOP_THREADS": "", "TF_NUM_INTEROP_THREADS": "5"}, "1 0"),  # empty: not set
    ],
)
def test_pools_are_lean_unless_the_user_sized_them(monkeypatch, run_python, environment, pools):
    for name in ("TF_NUM_INTRAOP_THREADS", "TF_NUM_INTEROP_THREADS"):
        monkeypatch.delenv(name, raising=False)
    assert run_python(POOLS, env=environment).split()[-2:] == pools.split()


def test_a_started_runtime_keeps_its_pools(run_python):
    started = """
import tensorflow as tf
from quorvel3._thread_pools import use_lean_thread_pools
tf.constant(1.0) + 1.0  # the runtime starts with TensorFlow's own pools
use_lean_thread_pools()
print(tf.config.threading.get_intra_op_parallelism_threads(), tf.config.threading.get_inter_op_parallelism_threads())
"""
    assert run_python(started).split()[-2:] == ["0", "0"]
