"""A TensorFlow outside the supported range is refused by whichever module of the package loads it
first, before Keras or TensorFlow Probability is reached."""
import pytest

# Each module below imports TensorFlow on its own path: the core vocabulary, the utilities, a
# transformer that imports TensorFlow Probability after it, the models, the facade.
ENTRY_MODULES = [
    "quorvel3.storage_kind",
    "quorvel3.utils",
    "quorvel3.transformer.transformers.quantile_mapper",
    "quorvel3.model.models",
    "quorvel3.synthesizer",
]

IMPORT_UNDER_VERSION = """
import sys
import tensorflow
tensorflow.__version__ = {version!r}
for module in {modules!r}:
    try:
        __import__(module)
        print("accepted")
    except ImportError as error:
        print("refused:", error)
print("tensorflow_probability" in sys.modules)
"""


def imported_under(run_python, version, modules):
    *outcomes, probability_loaded = run_python(IMPORT_UNDER_VERSION.format(version=version, modules=modules)).splitlines()
    return outcomes, probability_loaded == "True"


@pytest.mark.parametrize(
    "version, accepted",
    [("2.15.0", True), ("2.15.1", True), ("2.15.1.post1+cpu", True), ("2.14.1", False), ("2.15.0rc1", False),
     ("2.16.0rc0", False), ("2.16.0", False), ("3.15.0", False)],
)
def test_only_a_release_of_the_supported_range_is_accepted(run_python, version, accepted):
    (outcome,), _ = imported_under(run_python, version, ["quorvel3.storage_kind"])
    assert outcome.startswith("accepted" if accepted else "refused:"), outcome


def test_every_entry_module_refuses_naming_the_version_the_range_and_the_remedy(run_python):
    outcomes, probability_loaded = imported_under(run_python, "2.22.0", ENTRY_MODULES)
    assert outcomes == [
        'refused: quorvel3 runs on TensorFlow >=2.15,<2.16 (its built-in Keras 2); the installed TensorFlow is '
        '2.22.0. Install a supported one: pip install "tensorflow-cpu>=2.15,<2.16"'
    ] * len(ENTRY_MODULES)
    assert not probability_loaded
