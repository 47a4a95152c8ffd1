import inspect
import json

import pytest

from quorvel3.utils.warning_tools import apply_third_party_warnings_env_var

# Runs the switch in a fresh interpreter (it changes process-wide state) and reports what changed.
SNIPPET = """
import json, os, warnings
setting = {setting!r}
if setting is None:
    os.environ.pop("QUORVEL_THIRD_PARTY_WARNINGS", None)
else:
    os.environ["QUORVEL_THIRD_PARTY_WARNINGS"] = setting
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "1"
warnings.resetwarnings()
# Earlier filters: a FutureWarning filter the switch must override, a Keras one it must not.
warnings.filterwarnings("error", category=FutureWarning, module="mine")
warnings.filterwarnings("error", module="keras.strict")

from quorvel3.utils.warning_tools import apply_third_party_warnings_env_var

before = list(warnings.filters)
result = apply_third_party_warnings_env_var()
changed_filters = warnings.filters != before
warnings.filterwarnings("error", append=True)  # anything left unfiltered raises

def outcome(category, module):
    try:
        warnings.warn_explicit("message", category, "file.py", 1, module=module, registry={{}})
    except Warning:
        return "raised"
    return "ignored"

import logging
import absl.logging
import tensorflow as tf

report = {{
    "result": repr(result),
    "tf_log_level": os.environ["TF_CPP_MIN_LOG_LEVEL"],
    "changed_filters": changed_filters,
    "outcomes": [outcome(FutureWarning, "mine"), outcome(UserWarning, "keras.strict"),
                 outcome(UserWarning, "tensorflow.python.ops"), outcome(UserWarning, "keras.src.engine"),
                 outcome(UserWarning, "mine")],
    "levels": [tf.get_logger().level == logging.ERROR,
               tf.compat.v1.logging.get_verbosity() == tf.compat.v1.logging.ERROR,
               absl.logging.get_verbosity() == absl.logging.ERROR],
}}
print(json.dumps(report))
"""


@pytest.mark.parametrize("setting", [None, "", " on", "yes"])
def test_silences_outside_libraries_unless_asked(run_python, setting):
    report = json.loads(run_python(SNIPPET.format(setting=setting)))
    assert report["result"] == "None"
    assert report["tf_log_level"] == "3"
    assert report["changed_filters"]
    # FutureWarning: silenced ahead of every earlier filter; tensorflow/keras: behind them.
    assert report["outcomes"] == ["ignored", "raised", "ignored", "ignored", "raised"]
    assert report["levels"] == [True, True, True]


@pytest.mark.parametrize("setting", ["on", "ON", "oN"])
def test_on_in_any_case_changes_nothing(run_python, setting):
    report = json.loads(run_python(SNIPPET.format(setting=setting)))
    assert report == {
        "result": "None",
        "tf_log_level": "1",
        "changed_filters": False,
        "outcomes": ["raised", "raised", "raised", "raised", "raised"],
        "levels": [False, False, False],
    }


def test_declared_signature():
    signature = inspect.signature(apply_third_party_warnings_env_var)
    assert list(signature.parameters) == [] and signature.return_annotation is None
    assert apply_third_party_warnings_env_var.__doc__ == "Apply third party warnings using environment variable."
