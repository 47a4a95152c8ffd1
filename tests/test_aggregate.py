import inspect
import typing

import pytest

from quorvel3.utils import aggregate_records
from quorvel3.utils.aggregate import K, V


@pytest.mark.parametrize(
    "records, expected",
    [
        ([], {}),
        ([{}, {}], {}),
        ([{"a": 1, "b": 2}, {"a": 3, "b": 4}], {"a": [1, 3], "b": [2, 4]}),
        ([{"b": 1}, {"a": 2, "b": 3}], {"b": [1, 3], "a": [2]}),
        ([{"x": None}, {"x": None}], {"x": [None, None]}),
    ],
)
def test_columns_in_order_of_first_appearance(records, expected):
    result = aggregate_records(records)
    assert type(result) is dict
    assert list(result.items()) == list(expected.items())


def test_values_are_kept_as_the_same_objects_and_records_unchanged():
    cell = object()
    records = [{"a": cell}, {"a": cell}]
    result = aggregate_records(records=records)
    assert result["a"][0] is cell and result["a"][1] is cell
    assert records == [{"a": cell}, {"a": cell}]
    with pytest.raises(KeyError):
        result["missing"]


class ListOfRecords(list):
    pass


@pytest.mark.parametrize("records", [({"a": 1},), ListOfRecords([{"a": 1}]), None, iter([{"a": 1}])])
def test_only_a_plain_list_is_accepted(records):
    with pytest.raises(TypeError, match=r"'records'.*list"):
        aggregate_records(records)


class Triples:
    def items(self):
        return [("a", 1, 2)]


@pytest.mark.parametrize(
    "records, error",
    [([None], AttributeError), ([Triples()], ValueError), ([{"a": 1}, [("b", 2)]], AttributeError)],
)
def test_bad_records(records, error):
    with pytest.raises(error):
        aggregate_records(records)


def test_declared_types():
    signature = inspect.signature(aggregate_records)
    assert list(signature.parameters) == ["records"]
    assert signature.parameters["records"].annotation == typing.List[typing.Dict[K, V]]
    assert signature.return_annotation == typing.Dict[K, typing.List[V]]
    assert (K.__name__, V.__name__) == ("K", "V")
