"""The sample Spark table: its rows, its expectations, and what the Spark source makes of it."""
import inspect
import math

import pytest
import tensorflow as tf

from quorvel3.storage_kind import storage_kind_to_tf_type_map
from quorvel3.table_source.table_sources.spark_table_source import SparkDataInterface


def ddl(columns, dtypes):
    return ", ".join(f"`{column}` {dtypes[column]}" for column in columns)


def test_rows_hold_both_kinds_of_missing_cells(data, columns, all_possible_missing_values):
    assert columns == ["name", "age", "income", "bool", "timestamp", "time_ntz", "date", "timedelta"]
    assert len(data) == 5 and all(len(row) == 8 for row in data)
    assert data[4][1:] == (None,) * 7
    assert math.isnan(data[3][2]) and data[2][2] == 0.0
    assert all(row[4] == row[5] for row in data)
    assert data[2][7] is None and data[3][7] is not None and data[3][4] is None
    assert all_possible_missing_values[0] is None and math.isnan(all_possible_missing_values[1])
    assert all_possible_missing_values[2:] == ["None", "nan", ""]


def test_all_nan_variant(is_incomes_all_nan, data, data_maybe_all_nan):
    incomes = [row[2] for row in data_maybe_all_nan]
    if is_incomes_all_nan:
        assert all(isinstance(v, float) and math.isnan(v) for v in incomes)
    else:
        assert data_maybe_all_nan == data  # the very NaN object: equal by identity


def test_expectation_tables(python_dtypes, dtype_numeric, tf_dtypes, meta_classes):
    assert list(python_dtypes) == ["name", "age", "income", "bool"]
    assert "timedelta" not in dtype_numeric and [k for k, v in dtype_numeric.items() if not v] == ["name"]
    assert tf_dtypes["time_ntz"] == tf.float64 and tf_dtypes["date"] == tf.int64 and tf_dtypes["age"] == tf.int32
    assert meta_classes["timedelta"].__name__ == "AffineMeta" and meta_classes["date"].__name__ == "DatetimeMeta"


def test_mock_metas_list_the_missing_cells(profile_collection):
    assert profile_collection["name"].missing_value_profile is None
    income = profile_collection["income"].missing_value_profile
    assert income.name == "income_missing_value"
    assert math.isnan(income.missing_values[0]) and income.missing_values[1:] == [None]
    assert profile_collection["timedelta"].missing_value_profile.missing_values == [None, None]


def test_the_spark_source_reads_the_expected_types(spark, data, columns, dtypes, tf_dtypes, python_dtypes):
    frame = spark.createDataFrame(data, ddl(columns, dtypes))
    assert [field.dataType.simpleString() for field in frame.schema.fields] == [
        "string", "int", "float", "boolean", "timestamp", "timestamp_ntz", "date", "interval day to second"
    ]
    source = SparkDataInterface(frame)
    for column in columns:
        assert storage_kind_to_tf_type_map[source.get_column_dtype(column)] == tf_dtypes[column]
    assert source._tf_dtypes == tf_dtypes
    for column, kind in python_dtypes.items():
        assert all(type(row[column]) is kind for row in frame.collect()[:4])



VALUE_LISTS = ["names", "ages", "bools", "incomes", "incomes_maybe_all_nan", "timestamps", "dates", "timedeltas"]


def test_value_lists_are_yielded_once_and_the_rest_returned():
    from quorvel3.table_source.table_sources import spark_sample_inputs

    # pytest.fixture wraps each fixture function, keeping it as __wrapped__.
    fixtures = {name: value.__wrapped__ for name, value in vars(spark_sample_inputs).items()
                if hasattr(value, "__wrapped__")}
    assert len(fixtures) == 27
    assert sorted(name for name, f in fixtures.items() if inspect.isgeneratorfunction(f)) == sorted(VALUE_LISTS)
    incomes = [1.0]
    handed_out = fixtures["incomes_maybe_all_nan"](is_incomes_all_nan=False, incomes=incomes)
    assert next(handed_out) is incomes and next(handed_out, "done") == "done"
    assert list(fixtures["ages"]()) == [[20, 21, 22, 30, None]]
