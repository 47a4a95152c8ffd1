"""MetaFactory: the meta of every column inferred from a pandas source's statistics."""
import copy
import re
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from quorvel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    Meta,
    MissingValueMeta,
)
from quorvel3.meta.metas import AffineMetaSchema
from quorvel3.meta.profile_factory import MetaFactory
from quorvel3.storage_kind import ColumnType
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface


class Spy:
    """A pandas source that records every method called on it (a nested source records its own)."""

    def __init__(self, df):
        self._source = PandasDataInterface(df)
        self.calls = []

    def __getattr__(self, name):
        value = getattr(self._source, name)
        if not callable(value):
            return value

        def record(*args, **kwargs):
            self.calls.append((name, args or tuple(kwargs.values())))
            return value(*args, **kwargs)

        return record

    def asked(self, name):
        return [args for called, args in self.calls if called == name]


def metas_of(df, overrides=None, num_quantiles=5, min_num_unique=10):
    factory = MetaFactory(Spy(df), num_quantiles, min_num_unique)
    metas = factory.get_metas(overrides)
    return {meta.name: meta for meta in metas}, factory


def seconds(*texts):
    return pd.Series(pd.to_datetime(list(texts)))


# inference table


@pytest.mark.parametrize(
    "values, expected, dtype",
    [
        (np.arange(12) % 9, CategoricalMeta, ColumnType.LONG),  # 9 distinct < 10
        (np.arange(12) % 10, AffineMeta, ColumnType.LONG),
        (pd.array(np.arange(12) % 9, dtype="Int32"), CategoricalMeta, ColumnType.INTEGER),
        (np.arange(12, dtype="int32"), AffineMeta, ColumnType.INTEGER),
        (np.tile([0.5, 1.5], 6), AffineMeta, ColumnType.DOUBLE),  # floats are affine whatever their count
        (np.tile([0.5, 1.5], 6).astype("float32"), AffineMeta, ColumnType.FLOAT),
        (np.tile([True, False], 6), BooleanMeta, ColumnType.BOOLEAN),
        (np.tile(["a", "b", "c"], 4), CategoricalMeta, ColumnType.STRING),
        (pd.to_datetime(np.arange(12) * 90_000, unit="s"), DatetimeMeta, ColumnType.DATETIME),
    ],
)
def test_inference_table(values, expected, dtype):
    metas, factory = metas_of(pd.DataFrame({"c": values}))
    meta = metas["c"]
    assert type(meta) is expected and meta.observed_dtype == dtype and meta.missing_value_profile is None
    assert factory._continuous_meta_columns == (("c",) if expected in (AffineMeta, DatetimeMeta) else ())


@pytest.mark.parametrize(
    "dtype, min_num_unique, expected",
    [
        (ColumnType.LONG, 11, CategoricalMeta),
        (ColumnType.INTEGER, 10, AffineMeta),
        ("int64", 11, CategoricalMeta),  # a value string is its member
        (ColumnType.LONG, 0, AffineMeta),
        (ColumnType.FLOAT, 1000, AffineMeta),
        (ColumnType.DOUBLE, 1000, AffineMeta),
        (ColumnType.DATE, 1000, DatetimeMeta),
        (ColumnType.DATETIME, 1000, DatetimeMeta),
        (ColumnType.BOOLEAN, 1000, BooleanMeta),
        (ColumnType.STRING, 1000, CategoricalMeta),
    ],
)
def test_infer_meta_by_storage_type(dtype, min_num_unique, expected):
    source = Spy(pd.DataFrame({"c": np.arange(10)}))
    assert MetaFactory(source, 5, min_num_unique)._infer_meta(dtype, "c") is expected
    asked = dtype in (ColumnType.LONG, ColumnType.INTEGER)  # "int64" equals LONG
    assert source.asked("get_nunique") == ([("c",)] if asked else [])


def test_columns_keep_source_order_and_share_one_quantile_request():
    df = pd.DataFrame({"a": np.arange(50), "b": ["x", "y"] * 25, "c": pd.to_datetime(np.arange(50) * 3600, unit="s")})
    metas, factory = metas_of(df)
    assert list(metas) == ["a", "b", "c"]
    assert factory._continuous_meta_columns == ("a", "c")
    assert factory.table_source.asked("get_quantiles") == [(("a", "c"), 5)] * 2
    assert metas["a"].quantiles == [0.0, 12.25, 24.5, 36.75, 49.0]


@pytest.mark.parametrize(
    "arguments",
    [dict(num_quantiles=True), dict(num_quantiles=100.0), dict(num_quantiles=None),
     dict(min_num_unique=np.int64(3))],
)
def test_constructor_wants_integers(arguments):
    settings = {"num_quantiles": 100, "min_num_unique": 10, **arguments}
    with pytest.raises(TypeError, match=next(iter(arguments))):
        MetaFactory(None, **settings)


def test_empty_source_and_unset_columns():
    factory = MetaFactory(types.SimpleNamespace(columns=[]), 5, 10)
    with pytest.raises(AttributeError, match="_continuous_meta_columns variable has not been set"):
        factory._create_continuous_meta(
            meta_class=AffineMeta, column_name="a", observed_dtype=ColumnType.LONG, missing_value_profile=None
        )
    assert factory.get_metas() == [] and factory._continuous_meta_columns == ()


# overrides


FRAME = pd.DataFrame({"f": [0.5, 1.5, 2.5, 3.5], "i": [1, 2, 3, 1], "s": ["a", "b", "a", "b"]})


@pytest.mark.parametrize(
    "overrides, expected",
    [
        ([{"name": "f", "type": "CategoricalMeta"}], CategoricalMeta),
        ([{"name": "i", "type": "AffineMeta"}], AffineMeta),
        ([{"name": "i", "type": "NoSuchMeta"}], CategoricalMeta),  # names no class: inferred
        ([{"name": "f", "type": "CategoricalMeta"}, {"name": "f", "type": "NoSuchMeta"}], AffineMeta),
        ([{"name": "f", "type": "NoSuchMeta"}, {"name": "f", "type": "CategoricalMeta"}], CategoricalMeta),
        ([{"name": "s", "type": "BooleanMeta", "ignored": 1}], BooleanMeta),
        ([{"name": "zz", "type": "AffineMeta"}], None),  # a column the source lacks: no effect here
        ([AffineMetaSchema(name="i").dict()], AffineMeta),  # a record from the meta schemas
    ],
)
# What the records ignore is warned of (as the warnings' own tests show): ignored here.
@pytest.mark.filterwarnings("ignore:Entry")
def test_overrides_pin_classes(overrides, expected):
    kept = copy.deepcopy(overrides)
    metas, factory = metas_of(FRAME, overrides)
    pinned = {record["name"] for record in overrides} & set(metas)
    for name in pinned:
        assert type(metas[name]) is expected
        assert (name in factory._continuous_meta_columns) == (expected is AffineMeta)
    assert overrides == kept  # records are only read


@pytest.mark.parametrize(
    "record, warned",
    [
        ({"name": "i", "type": "CategoricaMeta"},
         "Entry 0 of meta_overrides gives the column 'i' the type 'CategoricaMeta', which names no meta, so the "
         "column's meta is inferred; the metas are AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, "
         "DatetimeMeta."),
        ({"name": "i", "type": "AffineMeta", "minn": 0},
         "Entry 0 of meta_overrides gives the column 'i' the key 'minn', which AffineMeta has no field for, so it is "
         "ignored."),
        (AffineMetaSchema(name="i").dict(), None),  # every key a field of the meta
    ],
)
def test_what_an_override_gives_and_inference_ignores_is_warned_of(record, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        metas_of(FRAME, [record])
    assert [str(each.message) for each in caught] == ([warned] if warned else [])


def test_a_pinned_column_still_gives_its_missing_count_and_type_only():
    metas, factory = metas_of(FRAME, [{"name": "i", "type": "CategoricalMeta"}])
    assert type(metas["i"]) is CategoricalMeta
    source = factory.table_source
    assert source.asked("get_nunique") == []
    assert source.asked("get_missing_value_count") == source.asked("get_column_dtype") == [("f",), ("i",), ("s",)]


@pytest.mark.parametrize(
    "meta_class, column, reason, taking",
    [
        (ConstantMeta, "two", "which cannot describe a column of 2 distinct values (it holds at most 1)",
         "BooleanMeta, CategoricalMeta"),
        (MissingValueMeta, "two", "which describes the missing cells of a column, not a column",
         "BooleanMeta, CategoricalMeta"),
        (Meta, "two", "which is abstract", "BooleanMeta, CategoricalMeta"),
        (BooleanMeta, "three", "which cannot describe a column of 3 distinct values (it holds at most 2)",
         "CategoricalMeta"),
    ],
)
def test_overrides_to_categorical_builder_classes(meta_class, column, reason, taking):
    df = pd.DataFrame({"one": ["a"] * 3, "two": ["a", "b", "a"], "three": ["a", "b", "c"]})
    metas, factory = metas_of(df, [{"name": "one", "type": meta_class.__name__}])
    assert type(metas["one"]) is ConstantMeta and ("one",) not in factory.table_source.asked("get_frequencies")
    refused = (f"Entry 1 of meta_overrides gives the column '{column}' the meta {meta_class.__name__}, {reason}; the "
               f"metas that can: {taking}.")
    factory = MetaFactory(Spy(df), 5, 10)
    with pytest.raises(ValueError, match=f"^{re.escape(refused)}$"):
        factory.get_metas([{"name": "one", "type": "CategoricalMeta"}, {"name": column, "type": meta_class.__name__}])
    assert (column,) not in factory.table_source.asked("get_frequencies")  # refused before its meta is built


def test_a_subclass_of_affine_is_not_continuous():
    class Special(AffineMeta):
        pass

    assert MetaFactory._is_continuous(AffineMeta) and MetaFactory._is_continuous(DatetimeMeta)
    assert not MetaFactory._is_continuous(Special) and not MetaFactory._is_continuous(CategoricalMeta)


@pytest.mark.parametrize("order", [["f", "s"], ["s", "f"]])
@pytest.mark.parametrize(
    "column, meta_class, dtype, taking",
    [("s", "AffineMeta", "string", "BooleanMeta, CategoricalMeta, ConstantMeta"),
     ("s", "DatetimeMeta", "string", "BooleanMeta, CategoricalMeta, ConstantMeta"),
     ("b", "AffineMeta", "bool", "BooleanMeta, CategoricalMeta, ConstantMeta"),
     ("f", "DatetimeMeta", "float64", "AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta")],
)
def test_override_a_storage_type_cannot_carry(order, column, meta_class, dtype, taking):
    df = pd.DataFrame({"f": [0.5, 1.5], "s": ["a", "b"], "b": [True, False]})[order + ["b"]]
    factory = MetaFactory(Spy(df), 5, 10)
    refused = (f"Entry 1 of meta_overrides gives the column '{column}' the meta {meta_class}, which cannot describe "
               f"a column of type {dtype}; the metas that can: {taking}.")
    with pytest.raises(ValueError, match=f"^{re.escape(refused)}$"):
        factory.get_metas([{"name": "b", "type": "BooleanMeta"}, {"name": column, "type": meta_class}])
    assert {name for name, _ in factory.table_source.calls} == {"get_missing_value_count", "get_column_dtype"}


@pytest.mark.parametrize(
    "overrides, error",
    [
        (({"name": "f", "type": "AffineMeta"},), TypeError),
        ([{"name": "zz"}], KeyError),
        ([{"type": "AffineMeta"}], KeyError),
        ([{"name": ["f"], "type": "AffineMeta"}], TypeError),
    ],
)
def test_bad_override_records(overrides, error):
    factory = MetaFactory(Spy(FRAME), 5, 10)
    with pytest.raises(error):
        factory.get_metas(overrides)
    assert factory._continuous_meta_columns is None


# continuous metas


@pytest.mark.parametrize(
    "values, intervals, min_value",
    [
        (pd.Series([10, 20, 30, 50], dtype="int64"), [10, 20], 10),
        (pd.Series([3, 1, 2, 0], dtype="Int64"), [-2, 1], 0),
        (pd.Series([10, 20, 30, None], dtype="Int64"), None, None),  # a missing cell: not all distinct
        (pd.Series([10, 20, 20, 30], dtype="int64"), None, None),
        (pd.Series([0.5, 1.5, 2.5, 3.5]), None, None),  # floats never get them
        (pd.Series([7], dtype="int64"), None, None),  # one row: no gaps
    ],
)
def test_affine_intervals_and_minimum(values, intervals, min_value):
    metas, factory = metas_of(pd.DataFrame({"c": values}), [{"name": "c", "type": "AffineMeta"}])
    meta = metas["c"]
    assert (meta.intervals, meta.min_value) == (intervals, min_value)
    if len(values) == 1:
        assert factory.table_source.asked("get_min_value") == []


# datetime path


def test_timestamp_parts_and_their_order():
    df = pd.DataFrame({"ts": seconds("2024-01-01", "2024-02-06", "2025-03-09", "2024-01-01"), "ts_year": [1] * 4})
    metas, _ = metas_of(df)
    meta = metas["ts"]
    assert type(meta) is DatetimeMeta and meta.observed_dtype == ColumnType.DATETIME
    unix = meta.unix_meta
    assert (type(unix), unix.name, unix.observed_dtype, unix.intervals) == (AffineMeta, "ts", ColumnType.DOUBLE, None)
    assert unix.quantiles[0] == pd.Timestamp("2024-01-01").timestamp()
    parts = ["hour_meta", "dow_meta", "day_meta", "month_meta", "year_meta"]
    assert [getattr(meta, part).name for part in parts] == ["ts_hour", "ts_dow", "ts_day", "ts_month", "ts_year_1"]
    assert type(meta.hour_meta) is ConstantMeta and meta.hour_meta.categories == [0]  # all at midnight
    assert meta.dow_meta.categories == [0, 1, 6] and meta.year_meta.categories == [2024, 2025]
    assert meta.month_meta.frequencies == [0.5, 0.25, 0.25]


def test_date_column_has_no_hour_and_carries_gaps():
    df = pd.DataFrame({"d": seconds("2024-01-01", "2024-01-02", "2024-01-04")})
    factory = MetaFactory(Spy(df), 3, 10)
    factory.get_metas()
    meta = factory._create_continuous_meta(
        meta_class=DatetimeMeta, column_name="d", observed_dtype=ColumnType.DATE, missing_value_profile=None
    )
    assert meta.hour_meta is None and meta.observed_dtype == ColumnType.DATE
    assert meta.unix_meta.observed_dtype == ColumnType.LONG
    assert meta.unix_meta.intervals == [86_400, 172_800]
    assert meta.unix_meta.min_value == pd.Timestamp("2024-01-01").timestamp()


def test_missing_timestamps_share_the_column_profile():
    df = pd.DataFrame({"ts": seconds("2024-01-01 10:00", None, "2024-01-02 11:30", "2024-01-03 10:00")})
    meta = metas_of(df)[0]["ts"]
    profile = meta.missing_value_profile
    assert profile.name == "ts_missing_values" and profile.proportion_missing == 0.25
    subs = [meta.unix_meta, meta.hour_meta, meta.dow_meta, meta.day_meta, meta.month_meta, meta.year_meta]
    assert all(sub.missing_value_profile == profile for sub in subs)
    assert meta.hour_meta.categories == [10, 11]


def test_affine_override_on_a_timestamp():
    df = pd.DataFrame({"ts": seconds("2024-01-01", "2024-01-02")})
    meta = metas_of(df, [{"name": "ts", "type": "AffineMeta"}])[0]["ts"]
    assert type(meta) is AffineMeta and meta.observed_dtype == ColumnType.DATETIME


# categorical and constant metas


def test_single_category_is_constant_without_frequencies():
    df = pd.DataFrame({"s": ["a", None, "a"], "b": [True] * 3, "i": [4] * 3})
    metas, factory = metas_of(df)
    assert [type(meta) for meta in metas.values()] == [ConstantMeta] * 3
    assert metas["s"].categories == ["a"] and metas["s"].missing_value_profile.name == "s_missing_values"
    assert factory.table_source.asked("get_frequencies") == []


# A column without a value: constant, its one value the stand-in its cells carry in the stream, every row missing.
@pytest.mark.parametrize(
    "values, dtype, stand_in",
    [
        ([None] * 4, ColumnType.BOOLEAN, False),
        ([np.nan] * 4, ColumnType.INTEGER, 0),
        (pd.Series([None] * 4, dtype="Int64"), ColumnType.LONG, 0),
        (pd.Series([pd.NaT] * 4, dtype="datetime64[ns]"), ColumnType.DATETIME, 0.0),
    ],
)
@pytest.mark.parametrize("overrides", [None, [{"name": "e", "type": "CategoricalMeta"}]])
def test_an_all_missing_column_is_constant_and_missing_in_every_row(values, dtype, stand_in, overrides):
    metas, factory = metas_of(pd.DataFrame({"x": [0.5, 1.5, 2.5, 3.5], "e": values}), overrides)
    meta = metas["e"]
    assert type(meta) is ConstantMeta and meta.observed_dtype == dtype
    assert meta.categories == [stand_in] and type(meta.categories[0]) is type(stand_in)
    assert meta.missing_value_profile.proportion_missing == 1.0
    assert factory._continuous_meta_columns == ("x",)


def test_an_all_missing_column_pinned_to_a_continuous_meta_is_refused_naming_it():
    with pytest.raises(ValueError, match="column 'e' which contains no numerical values"):
        metas_of(pd.DataFrame({"e": [np.nan] * 3}), [{"name": "e", "type": "AffineMeta"}])


# missing-value metas


def test_missing_value_profile_and_its_name():
    values = [1.5, np.nan, 2.5, 3.5, np.nan, 4.5, 5.5, 6.5]
    df = pd.DataFrame({"x": values, "x_missing_values": range(8), "y": values})
    metas, factory = metas_of(df)
    profile = metas["x"].missing_value_profile
    assert (profile.name, profile.missing_value_indices, profile.frequencies, profile.proportion_missing) == (
        "x_missing_values_1", [1], [1.0], 0.25)
    assert metas["y"].missing_value_profile.name == "y_missing_values"
    assert metas["x_missing_values"].missing_value_profile is None
    asked = {args[0] for args in factory.table_source.asked("get_unique_missing_values")}
    assert asked == {"x", "y"}
