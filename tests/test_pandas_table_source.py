"""PandasDataInterface: construction, the type tables and the per-column statistics."""
import math

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from frames import mixed_frame
from quorvel3.meta import MetaCollection
from quorvel3.storage_kind import ColumnType
from quorvel3.table_source.table_sources import PandasDataInterface

DAY = 86_400.0


def source(**columns):
    return PandasDataInterface(pd.DataFrame(columns))


def test_construction_prepares_a_copy_under_cleaned_names():
    df = pd.DataFrame({"first name": [1.0, 2.0], "Age": ["a", None], "when": pd.to_datetime(["2021-01-01", None])})
    before = df.copy()
    src = PandasDataInterface(df)
    pd.testing.assert_frame_equal(df, before)
    assert src.columns == ["first_name", "Age", "when"]
    assert src.column_name_mapping == {"first_name": "first name", "Age": "Age", "when": "when"}
    assert src._schema == {"first_name": "Int32", "Age": "string", "when": "datetime64[ns]"}
    assert src._schema_raw is src._schema and src._schema is src._schema
    assert src.raw_dataframe is src.raw_dataframe and src.num_rows == 2
    src.columns.append("x")
    assert src.columns == ["first_name", "Age", "when"]


@pytest.mark.parametrize(
    "df, error, message",
    [
        (pd.DataFrame({"a": []}), ValueError, "df can't be empty"),
        (pd.DataFrame(index=[0, 1]), ValueError, "df can't be empty"),
        (pd.DataFrame([[1, 2]]), TypeError, "col_name"),
        (pd.DataFrame([[1, 2]], columns=["x", "x"]), ValueError, r"\['x', 'x'\] all clean to the column name 'x'"),
        (pd.DataFrame({"h": np.ones(2, dtype="float16")}), ValueError, "Expected series with float-like dtype"),
    ],
)
def test_construction_refusals(df, error, message):
    with pytest.raises(error, match=message):
        PandasDataInterface(df)


@pytest.mark.parametrize(
    "labels, cleaned",
    [
        (["名前", "年齢"], ["A_", "A_2"]),
        (["Größe", "Grüße", "x"], ["Gr_e", "Gr_e_2", "x"]),
        (["a b", "a_b"], ["a_b_2", "a_b"]),  # the label that is the cleaned name keeps it
        (["名前", "年齢", "A_2"], ["A_", "A_3", "A_2"]),  # another column's name is no suffix
        (['"a"', "a", "b c", "b_c_2", "b-c"], ["a_2", "a", "b_c", "b_c_2", "b-c"]),
    ],
)
def test_labels_that_clean_to_one_name_are_told_apart(labels, cleaned):
    src = PandasDataInterface(pd.DataFrame([range(len(labels))], columns=labels))
    assert src.columns == cleaned and src.column_name_mapping == dict(zip(cleaned, labels))
    assert src.raw_dataframe.iloc[0].tolist() == list(range(len(labels)))


def test_zoned_columns_are_learned_as_their_utc_instants():
    zoned = pd.Series(pd.to_datetime(["2021-06-01 10:00"]).tz_localize("Etc/GMT-2"))
    src = source(t=zoned, s=pd.Series(pd.to_datetime(["2021-06-01"]).tz_localize("UTC").as_unit("s")))
    assert src._schema == {"t": "datetime64[ns]", "s": "datetime64[ns]"}
    assert src.raw_dataframe["t"][0] == pd.Timestamp("2021-06-01 08:00")


@pytest.mark.parametrize(
    "values, dtype, kind, missing, replacement",
    [
        ([1.0, 2.0, None], None, ColumnType.INTEGER, [pd.NA], 0),
        ([0.5, None], None, ColumnType.DOUBLE, "nan64", 0.0),
        (np.array([0.5, np.nan], dtype="float32"), None, ColumnType.FLOAT, "nan32", 0.0),
        (["x", None], None, ColumnType.STRING, [pd.NA], "\ufffd"),
        ([True, False, None], None, ColumnType.BOOLEAN, [pd.NA], False),
        (pd.to_datetime(["2020-01-01"]).as_unit("s"), None, ColumnType.DATETIME, "nat", 0.0),
        (pd.to_timedelta([1], unit="s"), None, ColumnType.LONG, "natd", 0),
        ([1, 2], "UInt32", ColumnType.INTEGER, [pd.NA], 0),
        ([1, 2], "int32", ColumnType.INTEGER, [], 0),
        ([True], "bool", ColumnType.BOOLEAN, [], False),
    ],
)
def test_type_tables(values, dtype, kind, missing, replacement):
    src = source(c=pd.Series(values, dtype=dtype))
    name = src._schema["c"]
    assert src.get_column_dtype("c") is kind
    listed = src._missing_values_type_map[name]
    if isinstance(missing, str):
        kinds = {"nan64": np.float64, "nan32": np.float32, "nat": np.datetime64, "natd": np.timedelta64}
        expected_type = kinds[missing]
        assert len(listed) == 1 and type(listed[0]) is expected_type and pd.isna(listed[0])
    else:
        assert listed == missing
    assert src._missing_value_type_replacement[name] == replacement
    assert type(src._missing_value_type_replacement[name]) is type(replacement)


def test_table_keys():
    tables = PandasDataInterface
    # Time columns beyond the years nanoseconds hold are prepared in microseconds.
    assert len(tables._storage_kind_map) == len(tables._type_map_tf) == 17
    assert list(tables._missing_values_type_map) == list(tables._missing_value_type_replacement)
    assert len(tables._missing_values_type_map) == 19
    assert set(tables._missing_values_type_map) - set(tables._storage_kind_map) == {"uint32", "uint64"}
    assert ColumnType.DATE not in tables._storage_kind_map.values()
    # nullable unsigned columns stream in the type of their storage kind
    assert tables._type_map_tf["UInt32"] == tf.int32 and tables._type_map_tf["UInt64"] == tf.int64


def test_get_column_dtype_refuses_a_callers_name_that_cleaning_changed():
    src = PandasDataInterface(pd.DataFrame({"my col": [1]}))
    for _ in range(2):  # a failure is not memoised
        with pytest.raises(ValueError, match="Cannot get ColumnType for my col as it is not in dataframe"):
            src.get_column_dtype("my col")


UNTAKEN = [("int8", "int32"), ("int16", "int32"), ("uint8", "int32"), ("uint16", "int32"), ("uint32", "int64"),
           ("uint64", "int64"), ("Int8", "Int32"), ("Int16", "Int32"), ("UInt8", "Int32"), ("UInt16", "Int32")]


def test_dtypes_the_stream_has_no_type_for_are_refused_by_the_callers_names_before_any_work():
    df = pd.DataFrame({f"my {dtype}": pd.Series([1, 2], dtype=dtype) for dtype, _ in UNTAKEN} | {"ok": [1, 2]})
    with pytest.raises(ValueError) as refusal:
        PandasDataInterface(df)
    lines = str(refusal.value).split("\n")
    assert lines == [
        f"Column 'my {dtype}' has dtype {dtype}, which the pandas source does not take: cast it to {cast_to} first "
        f"(df.astype({{'my {dtype}': '{cast_to}'}}))."
        for dtype, cast_to in UNTAKEN
    ]


@pytest.mark.parametrize("col", [1, None, np.str_("a")])
def test_statistics_take_only_text(col):
    src = source(a=[1, 2])
    for statistic in ("get_column_dtype", "get_categories", "get_nunique", "get_min_value", "get_unique_diff"):
        with pytest.raises(TypeError, match="col"):
            getattr(src, statistic)(col)


def test_statistics_are_memoised_per_source():
    df = pd.DataFrame({"a": [3, 1, 3]})
    first, second = PandasDataInterface(df), PandasDataInterface(df)
    assert first.get_categories("a") is first.get_categories("a")
    assert first.get_categories("a") is not second.get_categories("a")
    assert first.get_quantiles(("a",), 3) is first.get_quantiles(("a",), 3)
    assert first.get_column_dtype("a") is ColumnType.LONG
    with pytest.raises(TypeError):
        first.get_quantiles(("a",), True)  # equal to 1, but no memo hit for another type


NS = 10**9


@pytest.mark.parametrize(
    "values, dtype, categories, frequencies, minimum, diffs",
    [
        ([3, 1, 3, None], "Int64", [3, 1], [2 / 3, 1 / 3], 1, [-2, 2]),
        ([1.5, None, 0.5], None, [1.5, 0.5], [0.5, 0.5], 0.5, [-1.0]),
        ([1, 2, 4, 5], None, [1, 2, 4, 5], [0.25] * 4, 1, [1.0, 2.0]),
        ([10, 20, 30], "Int64", [10, 20, 30], [1 / 3] * 3, 10, [10]),
        ([7.0, 7.0], "float64", [7], [1.0], 7, [0]),
        ([7.5], "float64", [7.5], [1.0], 7.5, []),
        (
            pd.to_datetime(["2020-01-01", "2019-12-31", None]),
            None,
            [1577836800.0, 1577750400.0],
            [0.5, 0.5],
            1577750400.0,
            [-DAY],
        ),
        # Durations in microseconds, as the stream carries them.
        (pd.to_timedelta([90, 30, 30], unit="s"), None, [90_000_000, 30_000_000], [1 / 3, 2 / 3], 30_000_000,
         [-60e6, 0.0]),
        (pd.to_timedelta([1.5, 1.9, 2.0, -1.5], unit="s"), None, [1_500_000, 1_900_000, 2_000_000, -1_500_000],
         [0.25] * 4, -1_500_000, [0.4e6, 0.1e6, -3.5e6]),
    ],
)
def test_value_statistics(values, dtype, categories, frequencies, minimum, diffs):
    src = source(c=pd.Series(values, dtype=dtype))
    assert src.get_categories("c") == categories
    assert [type(c) for c in src.get_categories("c")] == [type(c) for c in categories]
    assert src.get_frequencies("c") == pytest.approx(frequencies)
    assert src.get_nunique("c") == len(categories)
    assert src.get_min_value("c") == minimum and type(src.get_min_value("c")) is type(minimum)
    assert src.get_unique_diff("c") == pytest.approx(diffs)
    assert [type(d) for d in src.get_unique_diff("c")] == [type(d) for d in diffs]


@pytest.mark.parametrize(
    "values, dtype, categories, frequencies",
    [
        ([True, False, True], "bool", [True, False], [2 / 3, 1 / 3]),
        ([True, None, True], "boolean", [True], [1.0]),
        (["b", "a", None, "b"], None, ["b", "a"], [2 / 3, 1 / 3]),
        ([0.5, -0.0, 0.0, 0.5], "float32", [0.5, -0.0], [0.5, 0.5]),
        ([2**63 - 1, None], "UInt64", [2**63 - 1], [1.0]),
    ],
)
def test_categories_and_frequencies_by_dtype(values, dtype, categories, frequencies):
    src = source(c=pd.Series(values, dtype=dtype))
    assert src.get_categories("c") == categories
    assert [type(c) for c in src.get_categories("c")] == [type(c) for c in categories]
    assert src.get_frequencies("c") == pytest.approx(frequencies)


@pytest.mark.parametrize(
    "values, dtype, count, missing, shares",
    [
        ([3, 1, None], "Int64", 1, [pd.NA], [1.0]),
        ([None, None], "Int64", 2, [pd.NA], [1.0]),
        ([True, False], "bool", 0, [], []),
        ([1.0, np.nan, 0.5], None, 1, ["nan"], [1.0]),
        (pd.to_datetime([None, "2020-01-01"]), None, 1, ["nat"], [1.0]),
    ],
)
def test_missing_value_statistics(values, dtype, count, missing, shares):
    src = source(c=pd.Series(values, dtype=dtype))
    assert src.get_missing_value_count("c") == count
    found = src.get_unique_missing_values("c")
    assert len(found) == len(missing) and all(f is e or pd.isna(f) for f, e in zip(found, missing))
    assert all(f is src._missing_values_type_map[src._schema["c"]][0] for f in found)
    assert src.get_missing_value_frequencies("c") == shares


NUL_TEXTS = ["a\0b", "a\0c", "x\0", "x", "a\0b", None]


class TextMissingSource(PandasDataInterface):
    """A source whose text columns also count the text "x" as missing."""

    _missing_values_type_map = {**PandasDataInterface._missing_values_type_map, "string": [pd.NA, "x"]}


@pytest.mark.parametrize(
    "source_class, categories, frequencies, missing",
    [
        (PandasDataInterface, ["a\0b", "a\0c", "x\0", "x"], [0.4, 0.2, 0.2, 0.2], [pd.NA]),
        (TextMissingSource, ["a\0b", "a\0c", "x\0"], [0.5, 0.25, 0.25], [pd.NA, "x"]),
    ],
)
def test_texts_that_differ_after_a_nul_stay_apart(source_class, categories, frequencies, missing):
    src = source_class(pd.DataFrame({"t": NUL_TEXTS}))
    assert src.get_categories("t") == categories and src.get_nunique("t") == len(categories)
    assert src.get_frequencies("t") == pytest.approx(frequencies)
    assert src.get_missing_value_count("t") == len(missing) and src.get_unique_missing_values("t") == missing


def test_texts_that_differ_after_a_nul_are_profiled_and_streamed_apart():
    src = source(t=NUL_TEXTS)
    metas = MetaCollection.from_table_source(src)
    assert metas["t"].categories == NUL_TEXTS[:4]
    assert next(src._generate_data(metas, len(NUL_TEXTS)))["t"].tolist()[:5] == NUL_TEXTS[:5]


def test_texts_with_lone_surrogates_are_profiled_and_streamed():
    texts = ["\ud800", "a", "\ud800", "\udc00", None]
    src = source(t=texts)
    assert src.get_categories("t") == ["\ud800", "a", "\udc00"]
    assert src.get_frequencies("t") == pytest.approx([0.5, 0.25, 0.25])
    assert next(src._generate_data(MetaCollection.from_table_source(src), 5))["t"].tolist()[:4] == texts[:4]


def test_categories_of_another_frame_use_this_sources_dtype():
    src = source(c=pd.Series([1, None, 2], dtype="Int64"))
    other = pd.DataFrame({"c": pd.Series([5, None, 5, 7], dtype="Int64")})
    assert src._get_categories("c", other).tolist() == [5, 7]


def test_all_missing_column():
    src = source(c=pd.Series([None, None], dtype="Int64"))
    assert src.get_categories("c") == [] and src.get_frequencies("c") == []
    with pytest.raises(ValueError, match="Cannot get minimum value for column 'c' which contains no numerical values."):
        src.get_min_value("c")
    with pytest.raises(ValueError, match="'c'"):
        src.get_unique_diff("c")


def test_an_all_missing_column_is_synthesized_all_missing():
    from quorvel3.synthesizer import TableSynthesizer

    df = pd.DataFrame({"x": np.arange(12) * 0.5, "f": [np.nan] * 12, "t": pd.Series([pd.NaT] * 12, dtype="<M8[ns]")})
    synthesizer = TableSynthesizer.from_df(df).fit(df, batch_size=4, epochs=1, steps_per_epoch=1, verbose=0)
    sampled = synthesizer.sample(30, seed=5)
    # Untrained, the companions' draws say "present" for about half the rows: the rebuild keeps them missing.
    assert sampled["f"].isna().all() and sampled["t"].isna().all() and sampled["t"].dtype == "datetime64[ns]"
    assert sampled["x"].notna().all()


@pytest.mark.parametrize(
    "values, dtype",
    [
        (["a", "b"], None),
        ([True, False], None),
        ([True, None], "boolean"),
    ],
)
def test_min_and_diff_refusals(values, dtype):
    src = source(c=pd.Series(values, dtype=dtype))
    name = src._schema["c"]
    with pytest.raises(ValueError, match=f"Cannot calculate unique diff for column 'c' which is has dtype `{name}`."):
        src.get_unique_diff("c")
    with pytest.raises(ValueError, match=f"Cannot calculate min value for column 'c' which is has dtype `{name}`."):
        src.get_min_value("c")


@pytest.mark.parametrize("values, dtype", [([2**63 - 1, 0, 5], "UInt64"), ([7, 1, 4], "UInt32")])
def test_unsigned_gaps_are_signed_and_never_wrap(values, dtype):
    src = source(c=pd.Series(values, dtype=dtype))
    assert src.get_unique_diff("c") == [values[1] - values[0], values[2] - values[1]]
    assert src.get_min_value("c") == min(values)


def test_an_unknown_column_is_refused_by_its_name():
    with pytest.raises(KeyError, match="zz"):
        source(c=[1, 2]).get_categories("zz")


QUANTILE_FRAME = dict(
    i=pd.Series([1, 2, 3, 4]),
    f=pd.Series([1.0, None, 3.0, 3.0]),
    n=pd.Series([1, None, 3, 3], dtype="Int64"),
    t=pd.Series(pd.to_datetime([0, 10, None, 10], unit="s")),
    d=pd.Series(pd.to_timedelta([1, 3, 3, 3], unit="s")),
    b=pd.Series([True, False, True, False]),
    s=pd.Series(["a", "b", "c", "d"]),
    e=pd.Series([None, None, None, None], dtype="Float64"),
    g=pd.Series([None, None, None, None], dtype="Int32"),
    inf=pd.Series([1.5, np.inf, 2.5, 0.5]),
)


@pytest.mark.parametrize(
    "cols, n, expected",
    [
        (("i",), 3, {"i": [1.0, 2.5, 4.0]}),
        (("f", "n"), 3, {"f": [1.0, 3.0, 3.0], "n": [1.0, 3.0, 3.0]}),
        (("t", "d"), 3, {"t": [0.0, 10.0, 10.0], "d": [1e6, 3e6, 3e6]}),  # durations in microseconds
        (("i", "i"), 1, {"i": [1.0]}),
        (("i",), 2, {"i": [1.0, 4.0]}),
        ((), 5, {}),
    ],
)
def test_quantiles(cols, n, expected):
    quantiles = PandasDataInterface(pd.DataFrame(QUANTILE_FRAME)).get_quantiles(cols, n)
    assert quantiles == expected and list(quantiles) == list(expected)


@pytest.mark.parametrize(
    "cols, n, error, message",
    [
        ((), 0, ValueError, "num_quantiles must be greater than 0"),
        (("i",), 10**12, ValueError, "num_quantiles must be at most 10000, got 1000000000000."),
        (["i"], 3, TypeError, "cols"),
        (("i",), 3.0, TypeError, "num_quantiles"),
        (("i", "b"), 3, ValueError, "Column must be numerical or interpretable as a datetime/timestamp."),
        (("s",), 3, ValueError, "Column must be numerical or interpretable as a datetime/timestamp."),
        (
            ("e", "s", "g"),
            3,
            ValueError,
            "Cannot calculate quantiles for column 'e' which contains no numerical values.\n"
            "Cannot calculate quantiles for column 'g' which contains no numerical values.",
        ),
        (("inf",), 3, ValueError, "Cannot calculate quantiles for column 'inf' which contains infinite values: make "
                                  "them missing values, or replace them with a finite bound."),
        (("zz",), 3, KeyError, "zz"),
    ],
)
def test_quantile_refusals(cols, n, error, message):
    with pytest.raises(error) as info:
        PandasDataInterface(pd.DataFrame(QUANTILE_FRAME)).get_quantiles(cols, n)
    assert message in str(info.value)


@pytest.mark.parametrize("size, n", [(1, 3), (2, 2), (101, 7), (1000, 100), (999, 1)])
def test_quantiles_interpolate_between_sorted_neighbours(size, n):
    values = np.random.default_rng(size).integers(0, 50, size) + np.random.default_rng(n).random(size).round(1)
    ordered = np.sort(values)
    expected = []
    for p in np.linspace(0, 1, n):
        h = p * (size - 1)
        j = int(np.floor(h))
        expected.append(ordered[j] if h == j else ordered[j] + (h - j) * (ordered[j + 1] - ordered[j]))
    assert source(x=values).get_quantiles(("x",), n)["x"] == expected
    assert expected == pytest.approx(pd.Series(values).quantile(np.linspace(0, 1, n)).tolist())


def test_expand_datetime():
    stamps = pd.to_datetime(["2024-01-01 13:45:30", None])
    src = source(ts=stamps, ts_hour=[1, 2])
    parts = src.expand_datetime(col="ts", exogenous_features=["hour", "dow", "second", "hour"])
    assert list(parts) == ["ts_hour_1", "ts_dow", "ts_second"]
    assert parts.iloc[0].tolist() == [13, 0, 30] and parts.iloc[1].isna().all()
    assert PandasDataInterface(parts).columns == ["ts_hour_1", "ts_dow", "ts_second"]
    assert src.expand_datetime("ts", []).shape == (0, 0)
    with pytest.raises(ValueError) as info:
        src.expand_datetime("ts", ["week"])
    assert str(info.value) == (
        "Cannot expand column ts with exogenous features ['week']. Valid exogenous features are "
        "['second', 'minute', 'hour', 'day', 'dow', 'month', 'year']"
    )
    with pytest.raises(KeyError):
        src.expand_datetime("zz", ["hour"])
    with pytest.raises(TypeError, match="exogenous_features"):
        src.expand_datetime("ts", ("hour",))


def test_infer_datetime_format_from_sample():
    series = pd.Series(["not a date", "not a date", "2021-03-04 10:30", None])
    assert PandasDataInterface._infer_datetime_format_from_sample(series) == "2021-03-04"
    assert PandasDataInterface._infer_datetime_format_from_sample(series, sample_size=1) is None
    assert PandasDataInterface._infer_datetime_format_from_sample(pd.Series([], dtype=object)) is None


def test_mixed_frame_profiles_every_column():
    src = PandasDataInterface(mixed_frame(50))
    kinds = {c: src.get_column_dtype(c) for c in src.columns}
    assert kinds == {
        "amount": ColumnType.DOUBLE, "count": ColumnType.LONG, "score": ColumnType.LONG, "city": ColumnType.STRING,
        "active": ColumnType.BOOLEAN, "created": ColumnType.DATETIME, "wait": ColumnType.LONG,
        "ratio": ColumnType.FLOAT, "code": ColumnType.LONG, "id": ColumnType.LONG,
    }
    for col in src.columns:
        assert math.isclose(sum(src.get_frequencies(col)), 1.0)
        assert len(src.get_categories(col)) == src.get_nunique(col)
