"""What a user's own environment may hold: the ranges the package declares, against the pins its
tests run on."""
import os
import re
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name

ROOT = os.path.join(os.path.dirname(__file__), "..")


def declared():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as file:
        entries = tomllib.load(file)["project"]["dependencies"]
    return {canonicalize_name(requirement.name): requirement for requirement in map(Requirement, entries)}


def pinned():
    with open(os.path.join(ROOT, "requirements.txt")) as file:
        lines = [line.split("#")[0].strip() for line in file]
    return {canonicalize_name(requirement.name): requirement for requirement in map(Requirement, filter(None, lines))}


@pytest.mark.parametrize("name", sorted(declared()))
def test_every_declared_range_admits_its_pin_and_stops_before_a_later_release(name):
    requirement, pins = declared()[name], pinned()
    assert name in pins, f"{name} is declared but not pinned in requirements.txt"
    (pin,) = pins[name].specifier
    assert pin.operator == "==" and requirement.specifier.contains(pin.version)
    assert any(bound.operator == "<" for bound in requirement.specifier), f"{name} has no upper bound"


def test_the_tensorflow_range_refused_at_import_is_the_declared_one(run_python):
    code = """
        import tensorflow
        tensorflow.__version__ = "0.0.0"
        try:
            import quorvel3.storage_kind
        except ImportError as error:
            print(error)
    """
    refusal = run_python(code)
    supported = re.search(r"runs on TensorFlow (\S+) ", refusal).group(1)
    assert SpecifierSet(supported) == declared()["tensorflow-cpu"].specifier
