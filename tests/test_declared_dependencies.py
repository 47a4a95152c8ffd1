"""What a user's own environment may hold: the ranges the package declares, against the pins its
tests run on."""
import os
import tomllib

import pytest
from packaging.requirements import Requirement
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
