"""The sample pandas columns: each carries its dtype, and the pandas source reads its storage type.

The fixtures are imported here rather than registered for the whole suite: `values` is used
automatically by every test of the module that holds it, and needs each test to supply its values.
"""
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from quorvel3.storage_kind import ColumnType
from quorvel3.table_source.table_sources import PandasDataInterface
from quorvel3.table_source.table_sources import pandas_sample_inputs as samples
from quorvel3.table_source.table_sources.pandas_sample_inputs import *  # noqa: F401,F403  (the fixtures)

NA = "NA"

CASES = [
    ("boolean_dtype_series", [True, None, False], "boolean", ColumnType.BOOLEAN, NA),
    ("int_32_dtype_series", [1, None], "Int32", ColumnType.INTEGER, NA),
    ("int_64_dtype_series", [1, None], "Int64", ColumnType.LONG, NA),
    ("uns_int_32_dtype_series", [1, None], "UInt32", ColumnType.INTEGER, NA),
    ("uns_int_64_dtype_series", [1, None], "UInt64", ColumnType.LONG, NA),
    ("float_32_dtype_series", [1.5, None], "Float32", ColumnType.FLOAT, NA),
    ("float_64_dtype_series", [1.5, None], "Float64", ColumnType.DOUBLE, NA),
    ("bool_np_dtype_series", [True, False], "bool", ColumnType.BOOLEAN, None),
    ("int_32_np_dtype_series", [1, 2], "int32", ColumnType.INTEGER, None),
    ("int_64_np_dtype_series", [1, 2], "int64", ColumnType.LONG, None),
    ("float_32_np_dtype_series", [1.5, np.nan], "float32", ColumnType.FLOAT, np.float32),
    ("float_64_np_dtype_series", [1.5, np.nan], "float64", ColumnType.DOUBLE, np.float64),
    ("datetime_64_np_dtype_series", ["2020-01-01", None], "datetime64[ns]", ColumnType.DATETIME, np.datetime64),
    ("timedelta_64_np_dtype_series", ["1 day", None], "timedelta64[ns]", ColumnType.LONG, np.timedelta64),
    ("string_dtype_series", ["a", None], "string", ColumnType.STRING, NA),
]


@pytest.mark.parametrize("fixture, values, dtype_name, kind, missing", CASES, indirect=["values"])
def test_sample_columns_through_the_pandas_source(request, fixture, values, dtype_name, kind, missing):
    series = request.getfixturevalue(fixture)
    assert series.tolist()[0] == values[0] or dtype_name.startswith(("datetime", "timedelta"))
    source = PandasDataInterface(series.to_frame())
    (column,) = source.columns
    assert source._schema == {column: dtype_name}
    assert source.get_column_dtype(column) is kind
    listed = source._missing_values_type_map[dtype_name]
    if missing is None:
        assert listed == []
    elif missing == NA:
        assert listed == [pd.NA]
    else:
        assert len(listed) == 1 and type(listed[0]) is missing and pd.isna(listed[0])
    assert source.get_missing_value_count(column) == sum(v is None or v != v for v in values)


@pytest.mark.parametrize("values", [[1.0, None]], indirect=True)
def test_whole_floats_are_cast_by_the_source(float_64_np_dtype_series, float_32_dtype_series):
    for series in (float_64_np_dtype_series, float_32_dtype_series):
        assert PandasDataInterface(series.to_frame()).get_column_dtype(series.name) is ColumnType.INTEGER


@pytest.mark.parametrize("values", [[], None], indirect=True)
def test_no_values_give_an_empty_column(values, int_64_dtype_series):
    assert len(int_64_dtype_series) == 0 and int_64_dtype_series.dtype == "Int64"
    with pytest.raises(ValueError, match="df can't be empty"):
        PandasDataInterface(int_64_dtype_series.to_frame())


@pytest.mark.parametrize("values", [[]], indirect=True)
def test_pairs(request):
    pairs = [request.getfixturevalue(case[0].replace("_series", "_name_dtype")) for case in CASES]
    assert len({name for name, _ in pairs}) == 15
    assert [pd.Series([], dtype=dtype).dtype.name for _, dtype in pairs] == [case[2] for case in CASES]


@pytest.mark.parametrize("values", [[1]], indirect=True)
def test_assert_correct_type(values):
    assert samples.assert_correct_type(pd.Series(values, dtype="Int64"), pd.Int64Dtype()) is None
    with pytest.raises(AssertionError) as info:
        samples.assert_correct_type(pd.Series(values), "string")
    assert str(info.value) == (
        "Expected dtype string but got int64, ensure you used the correct allowed values for the dtype requested"
    )


@pytest.mark.parametrize("values", [[]], indirect=True)
@pytest.mark.parametrize("param", [("a",), np.array([1]), type("Items", (list,), {})([1])])
def test_values_must_be_a_list(param):
    supply = samples.values.__wrapped__  # the fixture's own function
    with pytest.raises(TypeError, match="values"):
        supply(SimpleNamespace(param=param))
    given = [1]
    assert supply(SimpleNamespace(param=given)) is given and supply(SimpleNamespace(param=None)) is None
