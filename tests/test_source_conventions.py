"""Conventions of the package's C++ sources that no behaviour shows."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted(path for folder in ("quorvel3", "cpp") for pattern in ("*.cpp", "*.hpp")
                 for path in (ROOT / folder).rglob(pattern))
# A Python operator fetched by its dunder name: `a == b` written as a.attr("__eq__")(b).
OPERATOR_BY_NAME = re.compile(
    r'attr\("__(eq|ne|lt|le|gt|ge|and|or|xor|invert|neg|pos|abs|add|sub|mul|truediv|floordiv|mod|pow|matmul|'
    r'lshift|rshift|contains|getitem|setitem|delitem)__"\)')


@pytest.mark.skipif(not SOURCES, reason="the package's sources are not beside the tests")
def test_no_python_operator_is_called_by_its_dunder_name():
    found = [f"{path.relative_to(ROOT)}:{number}" for path in SOURCES
             for number, line in enumerate(path.read_text().splitlines(), 1) if OPERATOR_BY_NAME.search(line)]
    assert found == []
