"""SparkDataInterface: construction, type tables, time conversions, statistics, stream, rebuild."""
import contextlib
import copy
import datetime as dt
import itertools
import math
from decimal import Decimal
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from pyspark import SparkContext
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from frames import mixed_frame
from quorvel3.meta import MetaCollection
from quorvel3.storage_kind import ColumnType
from quorvel3.table_source.table_sources import PandasDataInterface
from quorvel3.table_source import UnsupportedColumnTypeError
from quorvel3.table_source.table_sources.spark_table_source import SparkDataInterface

NAN = float("nan")
GROUPS = itertools.count()
UTC = dt.timezone.utc


def source(spark, ddl, rows, **settings):
    return SparkDataInterface(spark.createDataFrame(rows, ddl), **settings)


@contextlib.contextmanager
def setting(spark, key, value):
    """One setting of the session, for the block."""
    before = spark.conf.get(key)
    spark.conf.set(key, value)
    try:
        yield
    finally:
        spark.conf.set(key, before)


@contextlib.contextmanager
def jobs(spark):
    """Counts the Spark jobs run inside the block: yields a callable giving the count so far.

    Adaptive execution is off meanwhile: it would split one action into a job per shuffle stage.
    """
    context = spark.sparkContext
    group = f"count-{next(GROUPS)}"
    with setting(spark, "spark.sql.adaptive.enabled", "false"):
        context.setJobGroup(group, group)
        try:
            yield lambda: len(context.statusTracker().getJobIdsForGroup(group))
        finally:
            context.setLocalProperty("spark.jobGroup.id", None)


def time_zone(spark, zone):
    return setting(spark, "spark.sql.session.timeZone", zone)


# Time values are read, and written back, whatever the session's zone: the sample is profiled,
# streamed and rebuilt under one that is not UTC and has daylight saving time.
ZONE = "America/New_York"


@pytest.fixture(scope="module")
def sample(spark, data, columns, dtypes):
    with time_zone(spark, ZONE):
        return SparkDataInterface(spark.createDataFrame(data, ", ".join(f"`{c}` {dtypes[c]}" for c in columns)))


@pytest.fixture(scope="module")
def sample_metas(spark, sample):
    with time_zone(spark, ZONE):
        return MetaCollection.from_table_source(sample)


# ---- construction -------------------------------------------------------------------------------


def test_names_are_cleaned_and_mapped_back(spark):
    s = source(spark, "`first name` string, age int, `a.b` long", [("x", 1, 2)])
    assert s.columns == ["first_name", "age", "a.b"]
    assert s.column_name_mapping == {"first_name": "first name", "age": "age", "a.b": "a.b"}
    assert s.raw_dataframe.columns == ["first_name", "age", "a.b"]
    assert s.get_nunique("a.b") == 1


@pytest.mark.parametrize(
    "ddl, rows, settings, error, message",
    [
        ("x int, x int", [(1, 2)], {}, ValueError, r"Columns \['x', 'x'\] all clean to the column name 'x'"),
        ("a int", [], {}, ValueError, "The PySpark DataFrame is empty. Cannot create SparkDataInterface."),
        ("a int", [(1,)], {"quantile_error": 1}, ValueError, r"`quantile_error` must obey 0 < x < 1. Provided: 1.0"),
        ("a int", [(1,)], {"quantile_error": 0}, ValueError, r"Provided: 0.0"),
        ("a int", [(1,)], {"quantile_error": NAN}, ValueError, r"Provided: nan"),
        ("a int", [(1,)], {"quantile_error": "x"}, TypeError, "quantile_error"),
        ("a int", [(1,)], {"buffer_size": True}, TypeError, "buffer_size"),
    ],
)
def test_construction_refusals(spark, ddl, rows, settings, error, message):
    with pytest.raises(error, match=message):
        source(spark, ddl, rows, **settings)


def test_construction_counts_once_and_partitions_by_buffer(spark):
    frame = spark.range(25).toDF("a")
    with jobs(spark) as count:
        s = SparkDataInterface(frame, buffer_size=10)
        assert count() == 1
        assert s.num_rows == 25 and s.columns == ["a"] and s._schema and count() == 1
    assert s._df.rdd.getNumPartitions() == 3 and s.raw_dataframe.rdd.getNumPartitions() == 3
    for rows, buffer, partitions in [(10, 3, 4), (10, 10, 1), (10, 0, 1), (10, -5, 1), (1_000_001, 10_000, 101)]:
        assert SparkDataInterface._get_ideal_num_partitions(rows, buffer) == partitions


@pytest.mark.parametrize(
    "value, missing, expected",
    [(NAN, [NAN], False), (None, [NAN], True), (None, [None], False), (NAN, [None], True), (0, [None], True),
     ("", [None], True), (False, [None], True)],
)
def test_not_in_missing_values(value, missing, expected):
    assert SparkDataInterface._not_in_missing_values(value, missing) is expected


# ---- type tables ---------------------------------------------------------------------------------


def test_storage_types_from_raw_types(spark):
    s = source(
        spark,
        "i int, l long, f float, d double, s string, b boolean, t timestamp, n timestamp_ntz, dd date, "
        "iv interval day to second",
        [(None,) * 10],
    )
    kinds = [s.get_column_dtype(c) for c in ["i", "l", "f", "d", "s", "b", "t", "n", "dd", "iv"]]
    assert kinds == [ColumnType.INTEGER, ColumnType.LONG, ColumnType.FLOAT, ColumnType.DOUBLE, ColumnType.STRING,
                     ColumnType.BOOLEAN, ColumnType.DATETIME, ColumnType.DATETIME, ColumnType.DATE, ColumnType.LONG]
    assert [s._schema[c].typeName() for c in ["t", "n", "dd", "iv"]] == ["double", "double", "long", "long"]
    assert [s._schema_raw[c].typeName() for c in ["t", "n", "dd"]] == ["timestamp", "timestamp_ntz", "date"]
    with pytest.raises(KeyError, match="Cannot fetch dtype for columns that are not in the dataset."):
        s.get_column_dtype("nope")
    with pytest.raises(TypeError):
        s.get_column_dtype(1)


# Types outside the type tables, such as the decimal(20,0) that a CSV column of 20-digit identifiers
# is inferred as, are refused when the source is made, before any Spark job, under the caller's names.
@pytest.mark.parametrize(
    "ddl, row, refused",
    [
        ("`account id` decimal(20,0), name string", (Decimal("12345678901234567890"), "x"),
         ["'account id' of Spark type decimal(20,0)"]),
        ("b binary, x int", (bytearray(b"ab"), 1), ["'b' of Spark type binary"]),
        ("a array<int>, m map<string,int>", ([1], {"k": 1}),
         ["'a' of Spark type array<int>", "'m' of Spark type map<string,int>"]),
        ("s smallint, d decimal(5,2), hm interval hour to minute", (1, Decimal("1.50"), dt.timedelta(hours=1)),
         ["'s' of Spark type smallint", "'d' of Spark type decimal(5,2)",
          "'hm' of Spark type interval hour to minute"]),
    ],
)
def test_unsupported_column_types_are_refused_before_any_job(spark, ddl, row, refused):
    frame = spark.createDataFrame([row], ddl)
    with jobs(spark) as count, pytest.raises(UnsupportedColumnTypeError) as refusal:
        SparkDataInterface(frame)
    assert count() == 0 and isinstance(refusal.value, KeyError)
    # Shown as written, one line per column, then what the source takes and how to go on.
    lines = str(refusal.value).split("\n")
    assert lines[:-1] == [f"SparkDataInterface cannot take column {column}." for column in refused]
    assert lines[-1].startswith("It takes the Spark types int, bigint, float, double, string, boolean, ")
    assert "cast such a column to one of them first" in lines[-1] and "mask" in lines[-1]


# ---- time conversions ---------------------------------------------------------------------------


def test_time_columns_become_utc_numbers_whatever_the_zone(spark):
    rows = [(dt.date(2024, 3, 1), dt.datetime(1970, 1, 1, 0, 0, 1, 500000, tzinfo=UTC), dt.timedelta(days=1, hours=2, minutes=3, seconds=4, microseconds=567891)),
            (None, None, dt.timedelta(seconds=-1.5)), (None, None, dt.timedelta(seconds=3)), (None, None, None)]
    for zone in ["UTC", "America/New_York"]:
        with time_zone(spark, zone):
            s = source(spark, "d date, t timestamp, `i.v` interval day to second", rows)
            assert [tuple(r) for r in s._df.collect()] == [
                (1709251200, 1.5, 93784567891), (None, None, -1500000), (None, None, 3000000), (None, None, None)]


# A wall clock in the hour that New York skips in spring, one in the hour it repeats in autumn, one
# before the epoch and the first of the calendar.
WALL_CLOCKS = [dt.datetime(2024, 3, 10, 2, 30), dt.datetime(2024, 11, 3, 1, 30, 0, 250000),
               dt.datetime(1969, 12, 31, 23, 59, 59, 999999), dt.datetime(1, 1, 1), None]


@pytest.mark.parametrize("zone", ["UTC", ZONE])
def test_wall_clock_times_travel_as_utc_seconds_and_come_back_unchanged(spark, zone):
    with time_zone(spark, zone):
        s = source(spark, "n timestamp_ntz", [(v,) for v in WALL_CLOCKS])
        seconds = [r.n for r in s._df.collect()]
        metas = MetaCollection.from_table_source(s)
        rebuilt = s.from_tensors(dict(next(iter(s.get_tf_dataset(metas, 5)))), metas, spark=spark)
        assert [r.n for r in rebuilt.collect()] == WALL_CLOCKS
    epoch = dt.datetime(1970, 1, 1)
    assert seconds == [None if v is None else (v - epoch).total_seconds() for v in WALL_CLOCKS]


@pytest.mark.parametrize("zone", ["America/New_York", "Asia/Tokyo", "America/Sao_Paulo"])
@pytest.mark.parametrize("days_of", ["session", "UTC"])
def test_a_timestamps_unit_is_learned_and_given_on_the_clock_it_lies_on(spark, zone, days_of):
    """Days at their first instant on the session zone's clock (what to_timestamp(date) gives; Sao Paulo's
    2018-11-04 starts at 01:00), or at UTC's midnights: sampled seconds anywhere in the range come back
    as such instants."""
    dates = [dt.date(2018, 10, 20) + dt.timedelta(days=k) for k in range(30)]
    clock = ZoneInfo(zone) if days_of == "session" else UTC
    with time_zone(spark, zone):
        if days_of == "session":
            frame = source(spark, "d date", [(d,) for d in dates]).raw_dataframe.select(F.to_timestamp("d").alias("t"))
        else:
            frame = spark.createDataFrame([(dt.datetime.combine(d, dt.time(), UTC),) for d in dates], "t timestamp")
        s = SparkDataInterface(frame)
        metas = MetaCollection.from_table_source(s)
        s._get_tf_signature(metas, 3)
        seconds = np.linspace(s.get_min_value("t"), s.get_max_value("t"), 300)
        rebuilt = s.from_tensors({"t": tf.constant(seconds)}, metas, spark=spark)
        instants = [row.t.timestamp() for row in rebuilt.collect()]
    readings = [dt.datetime.fromtimestamp(instant, clock) for instant in instants]
    assert [dt.datetime.combine(r.date(), dt.time(), clock).timestamp() for r in readings] == instants
    assert sorted({r.date() for r in readings}) == dates


def test_calendar_parts_in_utc_monday_zero(spark):
    rows = [(dt.datetime(2024, 3, 1, 13, 45, 10, tzinfo=UTC), dt.date(2024, 3, 3), 1, 2), (None, dt.date(2024, 3, 4), 1, 2)]
    with time_zone(spark, "Asia/Tokyo"):
        s = source(spark, "t timestamp, d date, t_hour int, t_hour_1 int", rows)
        parts = s.expand_datetime("t", ["hour", "dow", "day", "month", "year", "second", "minute"])
        assert parts.columns == ["t_hour_2", "t_dow", "t_day", "t_month", "t_year", "t_second", "t_minute"]
        assert [tuple(r) for r in parts.collect()] == [(13, 4, 1, 3, 2024, 10, 45), (None,) * 7]
        assert [tuple(r) for r in s.expand_datetime("d", ["dow", "hour"]).collect()] == [(6, 0), (0, 0)]
        assert s.expand_datetime("d", []).columns == []


@pytest.mark.parametrize(
    "col, features, error, message",
    [
        ("t", ["hour", "week"], ValueError,
         r"Cannot expand column t with exogenous features \['hour', 'week'\]. Valid exogenous features are "
         r"\['second', 'minute', 'hour', 'dow', 'day', 'month', 'year'\]"),
        ("t", ["Hour"], ValueError, "Valid exogenous features"),
        ("x", ["week"], ValueError, "Cannot expand column x which has type long"),
        ("t", ("hour",), TypeError, "exogenous_features"),
    ],
)
def test_calendar_part_refusals(spark, col, features, error, message):
    s = source(spark, "t timestamp, x long", [(None, 1)])
    with pytest.raises(error, match=message):
        s.expand_datetime(col, features)


def test_assertions_and_unsupported_back_conversions(spark):
    s = source(spark, "x long, i int", [(1, 1)])
    with pytest.raises(AssertionError, match="Cannot run timedelta preprocessing on column x of type LongType()"):
        SparkDataInterface._preprocess_timedelta_column(s._df, "x")
    with pytest.raises(AssertionError, match="not a datetime column"):
        SparkDataInterface._preprocess_datetime_column(s._df, "x", None)
    with pytest.raises(NotImplementedError, match=r"^Unsupported type IntegerType\(\) for column conversion to "
                                                  r"TimestampType\(\)/DateType\(\)\. Only supported for "):
        s._postprocess_datetime_column(s._df, "i")
    with pytest.raises(TypeError):
        SparkDataInterface._preprocess_timedelta_column(s._df, 1)


# ---- statistics -----------------------------------------------------------------------------------


def test_categories_frequencies_and_census(spark):
    s = source(spark, "s string, d double, e double, n long", [
        ("a", 1.5, None, 1), ("b", NAN, None, 2), ("a", None, None, 3), (None, 1.5, None, 4), ("", 2.0, None, 5)])
    with jobs(spark) as count:
        assert s.get_categories("s") == ["a", "b", ""] and s.get_frequencies("s") == [0.5, 0.25, 0.25]
        assert s.get_categories("d") == [1.5, 2.0] and s.get_frequencies("d") == pytest.approx([2 / 3, 1 / 3])
        assert count() == 3  # two group-bys and one census for every column
        assert s.get_categories("s") is s.get_categories("s") and count() == 3
        assert [s.get_missing_value_count(c) for c in s.columns] == [1, 2, 5, 0] and count() == 3
    assert s.get_unique_missing_values("s") == [None] and s.get_missing_value_frequencies("s") == [1.0]
    nan, none = s.get_unique_missing_values("d")
    assert math.isnan(nan) and none is None and s.get_missing_value_frequencies("d") == [0.5, 0.5]
    assert s.get_unique_missing_values("e") == [None]
    assert [s.get_nunique(c) for c in s.columns] == [3, 2, 0, 5]
    assert s._missing_value_count_map["e"][None] == 5 and "n" not in s._missing_value_frequency_map
    assert s.get_categories("e") == []
    with pytest.raises(ValueError, match="Cannot get frequencies for column 'e' which only contains missing values."):
        s.get_frequencies("e")
    with pytest.raises(KeyError, match="'n'"):
        s.get_unique_missing_values("n")
    with pytest.raises(KeyError, match=r"\{'nope'\}. Cannot fetch nunique for columns that are not in the dataset."):
        s.get_nunique("nope")


def test_numeric_range_statistics(spark):
    s = source(spark, "d double, e double, l long, s string, t string, b boolean",
               [(1.0, NAN, 3, "x", "y", True), (NAN, None, 7, None, None, False), (5.0, NAN, None, None, None, None),
                (None, None, None, None, None, None)])
    assert (s.get_min_value("d"), s.get_max_value("d"), s.get_max_value("l")) == (1.0, 5.0, 7)
    assert s.get_quantiles(("l",), 1) == {"l": [7]}
    assert s.get_min_value("l") is s.get_min_value("l")
    for statistic, message in [(s.get_min_value, "Cannot get min for column 'e' which contains no numerical values."),
                               (s.get_max_value, "Cannot get max for column 'e'"),
                               (s.get_unique_diff, "Cannot calculate diffs for column 'e'")]:
        with pytest.raises(ValueError, match=message):
            statistic("e")
    with pytest.raises(ValueError, match="Cannot calculate min for column 'b' which has type boolean."):
        s.get_min_value("b")
    with pytest.raises(ValueError, match="^Cannot calculate quantiles for column 's' which has type string.\n"
                                         "Cannot calculate quantiles for column 't' which has type string.$"):
        s.get_quantiles(("s", "t"), 5)
    with pytest.raises(ValueError, match="'e' which contains no numerical values"):
        s.get_quantiles(("s", "e"), 5)
    with pytest.raises(ValueError, match="`num_quantiles` must be greater than 0. Provided: 0"):
        s.get_quantiles(("nope",), 0)
    with pytest.raises(ValueError, match="num_quantiles must be at most 10000, got 1000000000000."):
        s.get_quantiles(("d",), 10**12)  # refused before any job, for any column
    with pytest.raises(TypeError):
        s.get_quantiles(["d"], 2)


def test_quantiles_in_one_job(spark):
    s = source(spark, "`a.b` long, b double", [(i, float(10 * i)) for i in range(1, 9)])
    with jobs(spark) as count:
        quantiles = s.get_quantiles(("a.b", "b"), 4)
        assert count() == 2  # the census (are there values?) and one quantile job
    assert quantiles == {"a.b": [2.0, 4.0, 6.0, 8.0], "b": [20.0, 40.0, 60.0, 80.0]}


def test_columns_with_fewer_values_than_quantiles_get_the_pandas_quantiles(spark):
    # Approximate quantiles would be values of the column, repeated; "many" has enough values for them.
    rows = [(k if k % 3 else None, (k * 7) ** 3 if k % 4 else None, k / 8 if k % 5 else NAN,
             [2.5, NAN, None, 1e307][k % 4] if k < 6 else None, k * 10) for k in range(1, 13)]
    s = source(spark, "i int, l long, f float, d double, many long", rows)
    frame = pd.DataFrame({
        "i": pd.array([r[0] for r in rows], "Int32"), "l": pd.array([r[1] for r in rows], "Int64"),
        "f": np.array([np.nan if r[2] is None else r[2] for r in rows], "float32"),
        "d": [np.nan if r[3] is None else r[3] for r in rows],
    })
    expected = PandasDataInterface(frame).get_quantiles(("i", "l", "f", "d"), 10)
    s.get_missing_value_count("i")  # the census
    with jobs(spark) as count:
        quantiles = s.get_quantiles(("i", "l", "f", "d", "many"), 10)
        assert count() == 2  # one job collects the few values of i, l, f and d; one approximates many
    assert list(quantiles) == ["i", "l", "f", "d", "many"]
    assert {c: quantiles[c] for c in expected} == expected
    assert quantiles["many"] == s._df_statistics.approxQuantile("many", [k / 10 for k in range(1, 11)], 0.01)


@pytest.mark.parametrize("value", [math.inf, -math.inf])
def test_a_column_with_an_infinite_value_is_refused_naming_the_column(spark, value):
    s = source(spark, "x double, y long", [(1.0, 1), (value, 2), (NAN, 3), (None, 4)])
    for n in (1, 5):
        with pytest.raises(ValueError) as info:
            s.get_quantiles(("y", "x"), n)
        assert str(info.value) == ("Cannot calculate quantiles for column 'x' which contains infinite values: make "
                                   "them missing values, or replace them with a finite bound.")


@pytest.mark.parametrize(
    "ddl, values, gaps",
    [
        ("x long", [5, 1, 3], [2]),
        ("x long", [1, 1, 2], [0, 1]),
        ("x long", [7, None, None], []),
        ("x long", [3, 1, None, 2, 4], [1]),
        ("x int", [10], []),
        ("x long", [1, 4, 2], [1, 2]),
        ("x double", [1.0, NAN, 3.0, None], [2.0]),
        ("x date", [dt.date(2024, 1, d) for d in (3, 1, 2)], [86400]),
        ("x date", [dt.date(2024, 1, d) for d in (4, 1, 2)], [86400, 172800]),
        ("x timestamp", [dt.datetime(2024, 1, 1, h, tzinfo=UTC) for h in (0, 1)], [3600.0]),
        ("x interval day to second", [dt.timedelta(seconds=s) for s in (1, 2, 3)], [1000000]),
    ],
)
def test_unique_gaps_in_sorted_order(spark, ddl, values, gaps):
    assert sorted(source(spark, ddl, [(v,) for v in values]).get_unique_diff("x")) == gaps


def sorted_gaps(values, number=lambda v: v):
    """The distinct gaps of the ascending present values, each a `number`, NaN gaps left out."""
    present = sorted(number(v) for v in values if v is not None and v == v)
    return sorted({b - a for a, b in zip(present, present[1:]) if b - a == b - a})


def test_gaps_across_value_ranges_agree_with_the_sorted_column(spark, monkeypatch):
    # Four value ranges, one task each. Consecutive gaps that are all distinct (t: 1..39, i: 2k + 4)
    # make every gap across a range boundary a value found nowhere else.
    triangular = [k * (k + 1) // 2 for k in range(40)]
    columns = {
        "t": triangular + triangular[5:8] + [None] * 5,  # repeated values: the gap 0
        "i": [-2_000_000_000] + [1_500_000_000 + k * (k + 3) for k in range(47)],  # gaps past an int's range
        # float32 values, each gap of which rounds in single precision
        "f": [(1 + 2**-23) * 4.0**k for k in range(-20, 20)] + [NAN] * 3 + [None] * 5,
        "d": [v / 3 for v in triangular] + [math.inf, math.inf, -math.inf, NAN, None, NAN, None, None],
    }
    rows = list(zip(*columns.values()))
    rows = rows[1::2] + rows[::2]  # not in order
    s = source(spark, "t long, i int, f float, d double", rows)
    s.get_missing_value_count("t")
    for c in s.columns:
        s.get_nunique(c)
    plans, collect = [], DataFrame.collect
    monkeypatch.setattr(DataFrame, "collect", lambda frame: plans.append(
        frame._jdf.queryExecution().executedPlan().toString()) or collect(frame))
    with setting(spark, "spark.sql.shuffle.partitions", "4"), jobs(spark) as count:
        got = {c: s.get_unique_diff(c) for c in ("d", "t", "f", "i")}  # d's batch answers i too
        assert count() == 6  # per batch, the sampling job of the range partitioning and the gap job
    # No single task takes a whole column.
    assert len(plans) == 3 and not any("SinglePartition" in plan for plan in plans)
    expected = {c: sorted_gaps(v) for c, v in columns.items()}
    expected["f"] = [float(g) for g in sorted_gaps(columns["f"], np.float32)]
    assert got == expected
    assert {c: {type(g) for g in gaps} for c, gaps in got.items()} == dict(t={int}, i={int}, f={float}, d={float})


def profile_table(spark, rows):
    """A table of every kind the meta inference profiles differently, with some missing cells."""
    i = F.col("id")
    return spark.range(rows).select(
        F.when(i % 7 != 0, F.concat(F.lit("v"), (i % 4).cast("string"))).alias("s"),
        (i % 3 == 0).alias("b"),
        (i % 3).alias("k"),  # few values: categories
        (rows - i).alias("n"),  # consecutive: one gap, told by the census
        (i * i).alias("q"),  # distinct, many gaps
        F.when(i % 11 != 0, (i % 10) / 4.0).otherwise(float("nan")).alias("d"),
        F.when(i % 13 != 0, F.timestamp_seconds(1_700_000_000 + i * 18_000)).alias("t"),
        F.date_from_unix_date((i * 2).cast("int")).alias("dd"),
    )


def test_profiling_jobs_do_not_grow_with_the_column_count(spark):
    narrow = profile_table(spark, 150)
    wide = narrow.select("*", *[F.col(c).alias(f"{c}_2") for c in narrow.columns])
    counts, sources = [], []
    for frame in (narrow, wide):
        with jobs(spark) as count:
            sources.append(SparkDataInterface(frame))
            MetaCollection.from_table_source(sources[-1])
            counts.append(count())
    # The count, the census, the distinct counts, the group-by, the quantiles, the gaps and the
    # sampling of their range partitioning.
    assert counts[0] == counts[1] <= 7, counts
    # Integer columns with many values are counted, never grouped value by value.
    assert {"n", "q", "n_2", "q_2"}.isdisjoint(sources[1]._frequency_groups)
    # The shared gap job answers each column as a source of that column alone does.
    for c in ("q", "dd", "q_2", "dd_2"):
        assert sources[1].get_unique_diff(c) == SparkDataInterface(wide.select(c)).get_unique_diff(c), c


def test_gaps_are_asked_only_of_integer_columns(spark):
    s = source(spark, "s string, b boolean, x long", [("a", True, 1), ("b", False, 4)])
    assert [s.get_nunique(c) for c in ("s", "b")] == [2, 2]  # distinct in every row, as x is
    assert s.get_unique_diff("x") == [3]


def test_a_source_over_expanded_calendar_parts_reads_its_origin(spark):
    s = source(spark, "t timestamp, x long", [(dt.datetime(2024, 3, d, d, tzinfo=UTC) if d % 3 else None, d % 2)
                                              for d in range(1, 9)])
    s.get_missing_value_count("t")  # the census
    s.get_categories("x")  # the group-by, which takes in the calendar parts of t
    parts = s.expand_datetime("t", ["hour", "dow", "month"])

    def answers(p):
        return [(p.num_rows, p.get_categories(c), p.get_frequencies(c), p.get_missing_value_count(c),
                 p.get_unique_missing_values(c), p.get_missing_value_frequencies(c)) for c in p.columns]

    with jobs(spark) as count:
        linked = answers(SparkDataInterface(parts))
        assert count() == 0
    assert linked == answers(SparkDataInterface(parts.select("*")))
    assert linked[0][:2] == (8, [1, 2, 4, 5, 7, 8])


def test_statistics_agree_with_the_pandas_source(spark):
    frame = mixed_frame(80, seed=3)
    frame["created"] = frame["created"].fillna(pd.Timestamp("2020-01-01"))
    ddl = ("amount double, count long, score long, city string, active boolean, created timestamp, "
           "wait interval day to second, ratio float, code long, id long")
    plain = lambda v: None if v is None or v is pd.NA or v is pd.NaT else v.to_pytimedelta() if isinstance(v, pd.Timedelta) else (  # noqa: E731
        v.to_pydatetime() if isinstance(v, pd.Timestamp) else v)
    rows = [tuple(plain(v) for v in row) for row in frame.astype(object).itertuples(index=False)]
    spark_metas = MetaCollection.from_table_source(SparkDataInterface(spark.createDataFrame(rows, ddl)))
    pandas_metas = MetaCollection.from_table_source(PandasDataInterface(frame))

    def comparable(config):
        if isinstance(config, dict):
            return {k: comparable(v) for k, v in config.items() if k != "quantiles"}
        return config

    for column in frame.columns:
        spark_config, pandas_config = spark_metas[column].get_config(), pandas_metas[column].get_config()
        if column == "wait":  # seconds against microseconds
            assert spark_config["__class__"] == pandas_config["__class__"] == "AffineMeta"
            continue
        assert comparable(spark_config) == comparable(pandas_config), column
    assert spark_metas["amount"].quantiles[-1] == pytest.approx(frame["amount"].max())


# ---- the row stream --------------------------------------------------------------------------------


def test_every_row_trains_and_missing_cells_are_coded(spark):
    s = source(spark, "i long, d double, s string, b boolean, t timestamp",
               [(k, [1.5, NAN, None][k % 3], None if k == 1 else "a", None if k == 2 else True,
                None if k < 3 else dt.datetime(2024, 1, k, tzinfo=UTC)) for k in range(10)])
    metas = MetaCollection.from_table_source(s)
    batches = list(s._generate_data(metas, 3))
    assert [b["i"] for b in batches] == [[0, 1, 2], [3, 4, 5], [6, 7, 8], [9, 0, 1]]
    first = batches[0]
    assert first["d"] == [1.5, 0.0, 0.0] and first["d_missing_values"] == [0, 1, 2]
    assert first["s"] == ["a", "\ufffd", "a"] and first["s_missing_values"] == [0, 1, 0]
    assert first["b"] == [True, True, False] and first["b_missing_values"] == [0, 0, 1]
    assert first["t"] == [0.0] * 3 and first["t_missing_values"] == [1] * 3
    assert "i_missing_values" not in first
    assert len(list(s.get_tf_dataset(metas, 10))) == 1
    with pytest.raises(TypeError, match="batch_size"):
        s._generate_data(metas, np.int64(3))
    late = s._generate_data(metas, 11)
    with pytest.raises(ValueError, match=r"Batch size 11 is larger than the number of rows in the dataset \(10\)."):
        next(late)


def test_without_a_buffer_size_the_stream_pulls_slices_of_a_bounded_size(spark, monkeypatch):
    # Four columns within 8 cells: slices of 2 rows, whatever the frame's one partition holds.
    monkeypatch.setattr(SparkDataInterface, "_max_partition_cells", 8)
    rows = [(k * 0.5, dt.datetime(2024, 1, 1 + k, tzinfo=UTC), k, f"s{k % 3}") for k in range(12)]
    frame = spark.createDataFrame(rows, STREAM_DDL).coalesce(1)
    s = SparkDataInterface(frame)
    assert s._df.rdd.glom().map(len).collect() == [2] * 6
    metas = MetaCollection.from_table_source(s)
    with jobs(spark) as count:
        batches = list(s._generate_data(metas, 5))
        assert count() == 6  # one slice on the driver at a time
    streamed = [i for batch in batches for i in batch["i"]]
    assert sorted(streamed[:12]) == list(range(12)) and streamed[12:] == streamed[:3]
    assert SparkDataInterface(frame, buffer_size=4)._df.rdd.getNumPartitions() == 3


STREAM_DDL = "d double, t timestamp, i long, s string"
STREAM_ROWS = [(k * 0.5, dt.datetime(2024, 1, 1 + k, tzinfo=UTC), k, f"s{k % 3}") for k in range(8)]


@pytest.fixture(scope="module")
def clean_metas(spark):
    """No column of the clean rows holds a missing cell: none has a missing-value profile."""
    return MetaCollection.from_table_source(source(spark, STREAM_DDL, STREAM_ROWS))


@pytest.mark.parametrize("position, missing", [(0, NAN), (0, None), (1, None), (2, None), (3, None)])
def test_missing_cells_without_a_profile_are_refused_when_the_stream_is_made(spark, clean_metas, position, missing):
    last = list(STREAM_ROWS[-1])
    last[position] = missing
    s = source(spark, STREAM_DDL, STREAM_ROWS[:-1] + [tuple(last)])
    message = f"Column '{'dtis'[position]}' holds a missing value but its meta has no missing-value profile"
    with jobs(spark) as count:
        with pytest.raises(ValueError, match=message):
            s.get_tf_dataset(clean_metas, 4)
        assert count() == 1
    with pytest.raises(ValueError, match=message):
        list(s._generate_data(clean_metas, 4))


def test_the_missing_cell_check_runs_only_over_columns_without_a_profile(spark, clean_metas):
    clean = source(spark, STREAM_DDL, STREAM_ROWS)
    with jobs(spark) as count:
        clean._get_tf_signature(clean_metas, 4)
        assert count() == 1
    holes = source(spark, STREAM_DDL, STREAM_ROWS + [(None,) * 4])
    profiled = MetaCollection.from_table_source(holes)
    with jobs(spark) as count:
        holes._get_tf_signature(profiled, 4)
        assert count() == 0


def test_process_data_row_uses_the_given_schema(sample, sample_metas):
    row = {"name": "x", "age": None, "income": NAN, "bool": None, "timestamp": None, "time_ntz": 1.0, "date": None,
           "timedelta": 5}
    out = SparkDataInterface.process_data_row(row, sample._schema_raw, sample_metas)
    assert out["income"] == 0.0 and out["income_missing_values"] == 1
    assert out["date"] == 0.0 and out["date_missing_values"] == 1 and out["time_ntz_missing_values"] == 0
    with pytest.raises(TypeError):
        SparkDataInterface.process_data_row(list(row.items()), sample._schema_raw, sample_metas)


# ---- rebuilding a frame ----------------------------------------------------------------------------

EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
WALL_EPOCH = dt.datetime(1970, 1, 1)

# Per column: its type, its real values, the values sampled for it, as the inverse mappers give them
# (timestamps in seconds, intervals in microseconds), and those values back on the real column's
# resolution and within its range. Halves go to even for decimals and away from zero for time units.
RESOLUTIONS = {
    "whole": ("double", [1.0, -3.0, NAN], [1.4, 2.5, -3.5], [1.0, 2.0, -4.0]),
    "cents": ("double", [0.25, 10.5, None], [0.125, 1.0049, 3.14159], [0.12, 1.0, 3.14]),
    # 0.1 as a float32 has one decimal digit; widened to a double it would need them all.
    "tenths": ("float", [0.1, 0.5, 0.5], [0.1234, 0.25, -7.07], [float(np.float32(v)) for v in (0.1, 0.2, -7.1)]),
    "all_digits": ("double", [1 / 3, 1.0, 1.0], [0.123456789, 2.5, 1 / 3], [0.123456789, 2.5, 1 / 3]),
    # A sum's artefact, 0.30000000000000004, counts as the decimal it stands for.
    "artefact": ("double", [0.1 + 0.2, 1.25, 1.25], [0.123456789, 2.5, 1 / 3], [0.12, 2.5, 0.33]),
    "huge": ("double", [1e300, 2.0, 2.0], [3.7, 1.5e300, 0.5], [4.0, 1.5e300, 0.0]),
    "hours": ("timestamp", [EPOCH + dt.timedelta(hours=h) for h in (1, 5, 5)], [5399.0, 5400.0, -1800.0],
              [3600.0, 7200.0, -3600.0]),
    "millis": ("timestamp", [EPOCH + dt.timedelta(milliseconds=m) for m in (1500, 1, 1)], [1.2345678, 2.0004, -0.0005],
               [1.235, 2.0, -0.001]),
    "minutes": ("timestamp_ntz", [dt.datetime(2024, 3, 10, 2, m) for m in (30, 31, 31)],
                [1710037829.9, 1710037830.0, 1710037860.5], [1710037800.0, 1710037860.0, 1710037860.0]),
    "waits": ("interval day to second", [dt.timedelta(minutes=m) for m in (3, -3, -2)],
              [89_999_999, -150_000_000, 7], [60_000_000, -180_000_000, 0]),
    "micros": ("interval day to second", [dt.timedelta(microseconds=m) for m in (-3, 60_000_000, 1)], [7, -3, 0],
               [7, -3, 0]),
    "short_waits": ("interval day to second", [dt.timedelta(microseconds=m) for m in (5, 90, 5)], [0, 91, 77],
                    [5, 90, 77]),  # within the real range
    # Integers near int64's ends: within the real range, in integer arithmetic.
    "ids": ("bigint", [2**63 - 1, 2**63 - 1000, 2**63 - 1000], [-2**63, 2**63 - 1, 2**63 - 999],
            [2**63 - 1000, 2**63 - 1, 2**63 - 999]),
    "counts": ("int", [-5, 7, 7], [-2**31, 2**31 - 1, 3], [-5, 7, 3]),
}


def number_of(value):
    """A rebuilt value as the numbers of the table above."""
    if isinstance(value, dt.timedelta):
        return value // dt.timedelta(microseconds=1)
    if isinstance(value, dt.datetime):  # a naive timestamp_ntz is a wall clock, any other an instant
        return (value - WALL_EPOCH).total_seconds() if value.tzinfo is None else value.timestamp()
    return value


@pytest.fixture(scope="module")
def resolved(spark):
    """The columns above profiled by one source and rebuilt from their sampled values by another, made
    over the same frame as a synthesizer makes its fit source; with the Spark jobs of the second one's
    stream signature and of its rebuilding."""
    names = list(RESOLUTIONS)
    frame = spark.createDataFrame(list(zip(*(RESOLUTIONS[n][1] for n in names))),
                                  ", ".join(f"{n} {RESOLUTIONS[n][0]}" for n in names))
    metas = MetaCollection.from_table_source(SparkDataInterface(frame))
    tensors = {}
    for name, meta in metas.items():
        integral = RESOLUTIONS[name][0].startswith(("interval", "bigint", "int"))
        tensors[name] = tf.constant(RESOLUTIONS[name][2], tf.int64 if integral else tf.float64)
        if meta.missing_value_profile:
            tensors[meta.missing_value_profile.name] = tf.zeros([3], tf.int32)
    fitted = SparkDataInterface(frame)
    with time_zone(spark, ZONE), jobs(spark) as count:
        fitted._get_tf_signature(metas, 3)
        streamed = count()
        rebuilt = fitted.from_tensors(tensors, metas, spark=spark)
        counts = (streamed, count() - streamed)
        rows = rebuilt.collect()
    return {name: [number_of(row[name]) for row in rows] for name in names}, counts


@pytest.mark.parametrize("name", RESOLUTIONS)
def test_sampled_values_come_back_on_the_resolution_of_the_real_column(resolved, name):
    values, _ = resolved
    assert values[name] == RESOLUTIONS[name][3]


def test_the_resolution_is_learned_by_the_census_that_the_stream_runs(resolved):
    # The stream's one job, whose census also answers the missing cells; rebuilding runs none.
    assert resolved[1] == (1, 0)


def test_sample_table_round_trips_through_tensors(spark, sample, sample_metas):
    with time_zone(spark, ZONE):
        batch = next(iter(sample.get_tf_dataset(sample_metas, 5)))
        rebuilt = sample.from_tensors(dict(batch), sample_metas, spark=spark)
        assert rebuilt.schema == sample.raw_dataframe.schema
        got = [tuple(r) for r in rebuilt.collect()]
        original = [tuple(r) for r in sample.raw_dataframe.collect()]
    assert len(got) == 5
    for a, b in zip(got, original):
        assert all(x == y or (x != x and y != y) for x, y in zip(a, b)), (a, b)


def test_from_tensors_casts_decodes_and_renames(spark):
    s = source(spark, "`my col` int, d double, s string", [(1, 1.5, "a"), (2, None, None), (3, NAN, "b")])
    metas = MetaCollection.from_table_source(s)
    tensors = {"my_col": tf.constant([1, 2, 3], tf.int64), "d": tf.constant([1.5, 2.5, 3.5], tf.float32),
               "d_missing_values": tf.constant([0, 1, 2]), "s": np.array(["a", "b", "c"], dtype=object),
               "s_missing_values": tf.constant([0, 1, 3])}
    with pytest.raises(ValueError, match="SparkSession required to create a PySpark Dataframe."):
        s.from_tensors(tensors, metas)
    # A keyword that nothing takes is told first.
    with pytest.warns(UserWarning, match="^The keyword 'sead' is taken neither by sample nor by the Spark table "
                                         "source: it is ignored.$"):
        with pytest.raises(TypeError, match="^spark takes a SparkSession, got str.$"):
            s.from_tensors(tensors, metas, spark="x", sead=3)
    rows = s.from_tensors(tensors, metas, spark=spark).collect()
    assert rows[0].asDict() == {"my col": 1, "d": 1.5, "s": "a"}
    assert math.isnan(rows[1]["d"]) and rows[1]["s"] is None
    assert rows[2]["d"] is None and rows[2]["s"] == "c"


def stopped_session(spark):
    """The shared session as its stop leaves it, without stopping it: a copy whose SparkContext has let go of the
    JVM's."""
    context = object.__new__(SparkContext)
    context.__dict__.update(spark.sparkContext.__dict__)
    context._jsc = None
    stopped = copy.copy(spark)
    stopped._sc = context
    return stopped


@pytest.mark.parametrize(
    "session_of, error, message",
    [
        (lambda spark: SparkSession, TypeError, "^spark takes a SparkSession, got the class SparkSession.$"),
        (stopped_session, ValueError, "^spark takes a running SparkSession: this one was stopped.$"),
    ],
    ids=["the class", "a stopped session"],
)
def test_from_tensors_takes_a_running_session_only(spark, session_of, error, message):
    s = source(spark, "i long", [(1,)])
    with pytest.raises(error, match=message):
        s.from_tensors({"i": tf.constant([1], tf.int64)}, MetaCollection.from_table_source(s), spark=session_of(spark))


def test_a_large_sample_reaches_spark_in_slices_of_a_bounded_size(spark, monkeypatch):
    s = source(spark, "i long, s string", [(k, f"s{k % 3}") for k in range(10)])
    metas = MetaCollection.from_table_source(s)
    tensors = {"i": tf.range(10, dtype=tf.int64), "s": np.array([f"s{k % 3}" for k in range(10)], dtype=object)}
    whole = [tuple(r) for r in s.from_tensors(tensors, metas, spark=spark).collect()]
    monkeypatch.setattr(s, "_max_partition_cells", 6)  # two columns: slices of 3 rows
    sliced = s.from_tensors(tensors, metas, spark=spark)
    sizes = sliced.rdd.glom().map(len).collect()
    assert max(sizes) <= 3 and sum(sizes) == 10
    assert [tuple(r) for r in sliced.collect()] == whole and sliced.schema == s.raw_dataframe.schema


def test_labels_that_clean_to_one_name_are_told_apart_and_rebuilt_under_their_own_names(spark):
    # "a_b" is the cleaned name of "a b" and the caller's name of another column: renamed by position.
    s = source(spark, "`名前` string, `年齢` int, `a b` int, a_b string", [("x", 1, 2, "y")])
    assert s.columns == ["A_", "A_2", "a_b_2", "a_b"] and s.raw_dataframe.columns == s.columns
    assert s.column_name_mapping == {"A_": "名前", "A_2": "年齢", "a_b_2": "a b", "a_b": "a_b"}
    assert s.get_categories("a_b") == ["y"] and s.get_categories("A_") == ["x"]
    tensors = {"A_": tf.constant(["x"]), "A_2": tf.constant([1]), "a_b_2": tf.constant([2]), "a_b": tf.constant(["y"])}
    rebuilt = s.from_tensors(tensors, MetaCollection.from_table_source(s), spark=spark)
    assert [row.asDict() for row in rebuilt.collect()] == [{"名前": "x", "年齢": 1, "a b": 2, "a_b": "y"}]


def test_a_trailing_comma_column_is_synthesized_all_missing(spark, tmp_path):
    from quorvel3.synthesizer import TableSynthesizer

    # A comma at the end of every line: Spark reads an all-null text column, _c2.
    path = tmp_path / "in.csv"
    path.write_text("id,name,\n" + "".join(f"{k},n{k % 3},\n" for k in range(12)))
    frame = spark.read.csv(str(path), header=True, inferSchema=True)
    synthesizer = TableSynthesizer.from_df(frame)
    synthesizer.fit(frame, batch_size=4, epochs=1, steps_per_epoch=1, verbose=0)
    sampled = synthesizer.sample(30, spark=spark, seed=5)
    assert sampled.schema == frame.schema
    assert {row["_c2"] for row in sampled.collect()} == {None}


def test_texts_that_differ_after_a_nul_stay_apart(spark):
    texts = ["x\0", "x", "a\0b", "a\0c"]
    s = source(spark, "s string", [(t,) for t in texts])
    assert sorted(s.get_categories("s")) == sorted(texts) and s.get_nunique("s") == 4
    rebuilt = s.from_tensors({"s": tf.constant(texts)}, MetaCollection.from_table_source(s), spark=spark)
    assert [row["s"] for row in rebuilt.collect()] == texts
