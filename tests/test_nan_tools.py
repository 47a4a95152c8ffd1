import inspect
import math
import typing

import cloudpickle
import numpy as np
import pandas as pd
import pytest

from quorvel3.utils.nan_tools import get_index, isin, isnan, remove_nan_duplicates

NAN_LIKE = [math.nan, np.nan, np.float32("nan"), pd.NaT, pd.NA, np.datetime64("NaT"), np.timedelta64("NaT")]


@pytest.mark.parametrize("value", NAN_LIKE)
def test_nan_like_values(value):
    assert isnan(value) is True


@pytest.mark.parametrize("value", [None, 0, 0.0, "", "nan", False, pd.Timestamp(0), object()])
def test_values_that_are_not_nan_like(value):
    assert not isnan(value)


def test_isnan_answers_element_wise_for_containers():
    assert isnan([1.0, math.nan]).tolist() == [False, True]


@pytest.mark.parametrize(
    "value, sequence, expected",
    [
        (math.nan, [pd.NaT], True),  # any NaN-like value matches any other
        (pd.NA, (1, np.nan), True),
        (math.nan, [None], False),  # None is not NaN-like
        (None, [math.nan, None], True),
        (None, [math.nan], False),
        (1, [1.0], True),
        (True, [1], True),
        ("a", {"b", "a"}, True),
        ("a", ["b", None, math.nan], False),
        (2, [], False),
        (math.nan, [], False),
    ],
)
def test_isin(value, sequence, expected):
    assert isin(value, sequence) is expected


def test_isin_refuses_a_container_as_value():
    with pytest.raises(ValueError):
        isin([1.0, math.nan], [math.nan])


@pytest.mark.parametrize(
    "value, sequence, position",
    [
        (None, [math.nan, None], 1),
        (math.nan, [math.nan, None], 0),
        (np.nan, [None, pd.NaT, math.nan], 1),  # the first NaN-like element, whatever its kind
        (1, ["1", 1.0, 1], 1),
        (True, [0, 1], 1),
    ],
)
def test_get_index(value, sequence, position):
    assert get_index(value=value, sequence=sequence) == position


@pytest.mark.parametrize(
    "value, sequence, message",
    [(3, [1, 2], "3 is not in [1, 2]"), (math.nan, [None], "nan is not in [None]"), (None, [math.nan], "None is not in [nan]")],
)
def test_get_index_of_a_missing_value(value, sequence, message):
    with pytest.raises(KeyError) as error:
        get_index(value, sequence)
    assert error.value.args == (message,)


class Incomparable:
    def __eq__(self, other):
        raise ArithmeticError("cannot compare")

    __hash__ = object.__hash__


@pytest.mark.parametrize("helper", [isin, get_index])
def test_an_elements_equality_error_propagates(helper):
    with pytest.raises(ArithmeticError, match="cannot compare"):
        helper(Incomparable(), [1])


@pytest.mark.parametrize(
    "values, expected",
    [
        ([math.nan, np.nan, None, None, 1], [math.nan, None, 1]),
        ((1, 1.0, pd.NaT, 2, math.nan), (1, pd.NaT, 2)),
        ([], []),
    ],
)
def test_remove_nan_duplicates_keeps_first_occurrences(values, expected):
    result = remove_nan_duplicates(values)
    assert type(result) is type(values)
    assert len(result) == len(expected)
    for kept, wanted in zip(result, expected):
        assert kept is wanted or kept == wanted


def test_remove_nan_duplicates_failures():
    with pytest.raises(TypeError):
        remove_nan_duplicates([[1], [1]])  # unhashable
    with pytest.raises(TypeError):
        remove_nan_duplicates(x for x in [1, 2])  # a generator is not built from a list


def test_declared_types():
    assert str(inspect.signature(get_index)) == "(value: Any, sequence: Sequence[Any]) -> int"
    assert inspect.signature(isin).parameters["sequence"].annotation == typing.Collection[typing.Any]
    assert inspect.signature(isnan).return_annotation is bool
    assert inspect.signature(remove_nan_duplicates).return_annotation == typing.Iterable[typing.Any]


def test_isin_runs_in_spark_executors(spark):
    assert cloudpickle.loads(cloudpickle.dumps(isin)) is isin
    missing = [math.nan, None]
    rows = spark.sparkContext.parallelize([1.0, math.nan, None, 2.0], 2)
    assert rows.filter(lambda v: not isin(v, missing)).collect() == [1.0, 2.0]
