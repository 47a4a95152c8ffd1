"""The whole road on a Spark frame: profile, train, sample a Spark frame with the input's schema."""
import contextlib
import copy
import datetime as dt
import math
import pickle
from zoneinfo import ZoneInfo

import cloudpickle
import numpy as np
import pytest

from quorvel3 import api
from quorvel3.synthesizer import TableSynthesizer

NAN = float("nan")
UTC = dt.timezone.utc
ROWS = 40
# The table is profiled, trained and sampled in a session whose zone is not UTC and whose clocks went
# forward at midnight.
ZONE = "America/Sao_Paulo"
# What to_timestamp(date) gives in that session: the first instant of each local day (2018-11-04 starts
# at 01:00).
LOCAL_DAYS = [dt.datetime.combine(dt.date(2018, 10, 20) + dt.timedelta(days=k), dt.time(), ZoneInfo(ZONE))
              for k in range(ROWS)]


# Every Spark type the source takes, in columns of each kind of missing cells: per column its type, the
# value of row k and what each sampled present value lies on. A column without a missing cell is
# declared non-nullable.
TYPES = {
    "count": ("int", lambda k: k % 5, lambda v: isinstance(v, int)),
    "big": ("bigint", lambda k: None if k % 4 == 0 else 1000 * k, lambda v: isinstance(v, int)),
    "ids": ("bigint", lambda k: 2**63 - 1 - k * 37 % 1000, lambda v: isinstance(v, int)),  # near int64's end
    "lows": ("bigint", lambda k: -2**63 + k * 37 % 1000, lambda v: isinstance(v, int)),
    # "No end": Java's Long.MAX_VALUE in 30% of the rows.
    "valid_to": ("bigint", lambda k: 2**63 - 1 if k % 10 < 3 else 100 + k * 17 % 500, lambda v: isinstance(v, int)),
    # A sum's artefact, 3.3000000000000003, among values of two decimals.
    "sums": ("double", lambda k: 1.1 * 3 if k % 7 == 0 else (k % 17) / 4, lambda v: round(v, 2) == v),
    "price": ("float", lambda k: (k % 17) / 4, lambda v: float(np.float32(round(v, 2))) == v),
    "whole": ("double", lambda k: [NAN, None][k % 2] if k % 5 == 0 else float(k % 9 * 3), lambda v: v == int(v)),
    "milli": ("double", lambda k: k * 7 / 1000, lambda v: round(v, 3) == v),
    "name": ("string", lambda k: None if k % 5 == 0 else f"n{k % 3}", lambda v: v in {"n0", "n1", "n2"}),
    "flag": ("boolean", lambda k: k % 3 == 0, lambda v: isinstance(v, bool)),
    "hourly": ("timestamp", lambda k: None if k % 6 == 0 else dt.datetime(2024, 1, 1, tzinfo=UTC)
               + dt.timedelta(hours=5 * k), lambda v: v.timestamp() % 3600 == 0),  # whatever zone shows it
    "millis": ("timestamp", lambda k: dt.datetime(2024, 1, 1, tzinfo=UTC) + dt.timedelta(milliseconds=1250 * k),
               lambda v: v.microsecond % 1000 == 0),
    "local_days": ("timestamp", lambda k: LOCAL_DAYS[k],
                   lambda v: v.timestamp() in {d.timestamp() for d in LOCAL_DAYS}),
    "wall": ("timestamp_ntz", lambda k: dt.datetime(2024, 3, 10) + dt.timedelta(minutes=7 * k),
             lambda v: v.second == v.microsecond == 0),
    "day": ("date", lambda k: dt.date(2024, 1, 1) + dt.timedelta(days=3 * k), lambda v: type(v) is dt.date),
    "wait": ("interval day to second", lambda k: dt.timedelta(minutes=k * k % 23 - 5),
             lambda v: v % dt.timedelta(minutes=1) == dt.timedelta(0)),
}
TYPES.update({f"{name}_none": (ddl, lambda k: None, None) for name, (ddl, _, _) in TYPES.items()})


def is_missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


@contextlib.contextmanager
def time_zone(spark, zone):
    """The session's time zone, for the block."""
    before = spark.conf.get("spark.sql.session.timeZone")
    spark.conf.set("spark.sql.session.timeZone", zone)
    try:
        yield
    finally:
        spark.conf.set("spark.sql.session.timeZone", before)


@pytest.fixture(scope="module")
def every_type(spark):
    """A table of the columns above, fitted once and sampled once in ZONE: its frame, its rows and the sample's,
    and the synthesizer."""
    columns = {name: [make(k) for k in range(ROWS)] for name, (_, make, _) in TYPES.items()}
    ddl = ", ".join(f"{name} {TYPES[name][0]}" + ("" if any(map(is_missing, values)) else " NOT NULL")
                    for name, values in columns.items())
    with time_zone(spark, ZONE):
        frame = spark.createDataFrame(list(zip(*columns.values())), ddl)
        synthesizer = TableSynthesizer.from_df(frame)
        synthesizer.fit(frame, epochs=2, batch_size=8, steps_per_epoch=3, verbose=0)
        sampled = synthesizer.sample(200, spark=spark, seed=2)
        return frame, frame.collect(), sampled, sampled.collect(), synthesizer


def test_every_type_comes_back_in_its_field_with_its_nullability(every_type):
    frame, _, sampled, _, _ = every_type
    assert sampled.schema == frame.schema


@pytest.mark.parametrize("name", TYPES)
def test_every_type_comes_back_with_its_missing_cells_on_its_resolution(every_type, name):
    _, real_rows, _, rows, _ = every_type
    real, values = [row[name] for row in real_rows], [row[name] for row in rows]
    # The kinds of missing cell the real column holds, and only those: none, some, or every cell.
    kinds = lambda cells: {type(v) for v in cells if is_missing(v)}  # noqa: E731
    assert kinds(values) <= kinds(real)
    present = [v for v in values if not is_missing(v)]
    real_present = [v for v in real if not is_missing(v)]
    if not real_present:
        assert present == []
        return
    lies_on = TYPES[name][2]
    assert present and all(lies_on(v) for v in present), [v for v in present if not lies_on(v)][:5]
    if not isinstance(real_present[0], (str, bool)):
        assert min(real_present) <= min(present) and max(present) <= max(real_present)


def test_a_seeded_sample_holds_one_set_of_times_whatever_zone_the_session_is_set_to_later(spark, every_type):
    """Rounded on the clock its unit was learned on (ZONE's, for the local days), not on the clock of the zone
    the session is set to when the sample is read, or drawn again with its seed."""
    _, _, sampled, rows, synthesizer = every_type
    names = [name for name, (ddl, _, _) in TYPES.items() if ddl in ("timestamp", "timestamp_ntz", "date")]
    times = lambda rows: [tuple(row[name] for name in names) for row in rows]  # noqa: E731
    for zone in ["Asia/Tokyo", "UTC"]:
        with time_zone(spark, zone):
            assert times(sampled.collect()) == times(rows), zone
    with time_zone(spark, "America/New_York"):
        assert times(synthesizer.sample(200, spark=spark, seed=2).collect()) == times(rows)


@pytest.mark.parametrize("name", ["valid_to", "ids"])
def test_values_whose_nearest_float_is_2_to_the_63_come_back_at_the_real_maximum(every_type, name):
    """Never wrapped onto the real minimum, which the sentinel column's real values hold in one row."""
    _, real_rows, _, rows, _ = every_type
    real, values = [row[name] for row in real_rows], [row[name] for row in rows]
    assert values.count(max(real)) > 0.1 * len(values)
    if real.count(2**63 - 1) > 0.2 * len(real):
        assert values.count(min(real)) < 0.1 * len(values)


def test_spark_frame_in_spark_frame_out(spark):
    rows = [(f"n{k % 3}", k % 7 if k % 5 else None, 0.5 * k, k % 2 == 0, dt.date(2024, 1, 1 + k % 28),
             dt.timedelta(seconds=k)) for k in range(40)]
    frame = spark.createDataFrame(rows, "`first name` string, age int, x double, flag boolean, day date, "
                                        "wait interval day to second")
    synthesizer = TableSynthesizer.from_df(frame)
    synthesizer.fit(frame, epochs=2, batch_size=16, steps_per_epoch=2, verbose=0)
    sampled = synthesizer.sample(10, spark=spark)
    assert sampled.schema == frame.schema
    assert sampled.count() == 10


def test_a_small_table_copies_none_of_its_inner_values(spark):
    # Fewer values than quantiles: edges repeating the values would make the sampled amounts land on them.
    # Sevenths need all the digits a double holds, so that the sample is not rounded onto a coarser grid
    # that the real amounts share.
    amounts = [1.5 + 3.25 * k + 0.7 * (k % 3) + k / 7 for k in range(16)]
    frame = spark.createDataFrame([(a,) for a in amounts], "amount double")
    synthesizer = TableSynthesizer.from_df(frame)
    synthesizer.fit(frame, epochs=1, batch_size=8, steps_per_epoch=1, verbose=0)
    sampled = [row.amount for row in synthesizer.sample(200, spark=spark, seed=3).collect()]
    # The smallest and largest amounts are where the outermost features are pinned, as on the pandas road.
    assert not set(sampled) & set(amounts[1:-1])
    assert min(amounts) <= min(sampled) and max(sampled) <= max(amounts)


def test_single_valued_columns_come_back_without_any_model(spark):
    frame = spark.createDataFrame([(7, "k", True)] * 12, "n long, s string, b boolean")
    synthesizer = TableSynthesizer.from_df(frame)
    synthesizer.fit(frame, epochs=1, batch_size=4, steps_per_epoch=2, verbose=0)
    assert synthesizer.learner_collection.models == []
    sampled = synthesizer.sample(5, spark=spark)
    assert sampled.schema == frame.schema and [tuple(row) for row in sampled.collect()] == [(7, "k", True)] * 5


def test_a_column_stepping_downwards_is_enumerated_from_its_minimum_upwards(spark):
    frame = spark.createDataFrame([(10 + 5 * k,) for k in reversed(range(12))], "id long")  # newest first
    synthesizer = TableSynthesizer.from_df(frame)
    synthesizer.fit(frame, epochs=1, batch_size=4, steps_per_epoch=1, verbose=0)
    assert [row.id for row in synthesizer.sample(30, spark=spark).collect()] == list(range(10, 160, 5))


def test_a_missing_cell_the_profile_has_no_code_for_is_refused_before_training(spark):
    rows = [(0.5 * k, f"n{k % 3}") for k in range(24)]
    synthesizer = TableSynthesizer.from_df(spark.createDataFrame(rows, "x double, name string"))
    (deep,) = synthesizer.learner_collection.models
    weights = deep.get_weights()
    dirty = spark.createDataFrame(rows[:-1] + [(float("nan"), "n0")], "x double, name string")
    with pytest.raises(ValueError, match="Column 'x' holds a missing value but its meta has no missing-value profile"):
        synthesizer.fit(dirty, epochs=1, batch_size=8, steps_per_epoch=3, verbose=0)
    assert all(np.array_equal(before, after) for before, after in zip(weights, deep.get_weights()))


def test_training_as_the_command_does_says_how_to_go_on_with_a_column_it_cannot_take(spark, tmp_path):
    # 20-digit identifiers, read as the synthesize command reads its CSV: a decimal(20,0) column.
    path = tmp_path / "ids.csv"
    path.write_text("id,name\n" + "".join(f"{12345678901234567890 + k},n{k % 3}\n" for k in range(12)))
    frame = spark.read.csv(str(path), header=True, inferSchema=True)
    with pytest.raises(KeyError) as refusal:
        api.train(frame, api.load_and_validate_config(None))
    text = str(refusal.value)
    assert text.startswith("SparkDataInterface cannot take column 'id' of Spark type decimal(20,0).\n")
    assert "a `train.masks` entry of the -c configuration file" in text and "make the column text" in text
    # The way on it names: the column masked into text trains.
    masks = [{"type": "CryptographicHashingMask", "columns": ["id"]}]
    config = api.load_and_validate_config({"train": {"masks": masks},
                                           "hyperparameters": {"epochs": 1, "batch_size": 4}})
    assert api.train(frame, config).sample(3, spark=spark).schema["id"].dataType.typeName() == "string"


def test_a_masked_frame_is_masked_once_for_the_jobs_that_read_it_and_released_after_the_fit(spark):
    from pyspark import StorageLevel

    frame = spark.createDataFrame([(k, f"n{k}") for k in range(40)], "id long, name string")
    # A mask that draws: every job would see other values if each masked the frame again.
    masks = [{"type": "ReplacementMask", "columns": ["name"], "replacement_value": ["x", "y"]}]
    config = api.load_and_validate_config({"train": {"masks": masks},
                                           "hyperparameters": {"epochs": 1, "batch_size": 8}})
    _, masked = api.prepare(frame, config)
    assert masked.storageLevel == StorageLevel.MEMORY_AND_DISK
    assert masked.collect() == masked.collect()
    api.release(masked, frame)
    assert not masked.is_cached
    persisted = spark.sparkContext._jsc.getPersistentRDDs().size()
    api.train(frame, config)
    assert spark.sparkContext._jsc.getPersistentRDDs().size() == persisted


def test_a_synthesizer_holding_a_spark_frame_refuses_to_pickle_saying_so(spark):
    frame = spark.createDataFrame([(k % 3, 0.5 * k) for k in range(12)], "n long, x double")
    synthesizer = TableSynthesizer.from_df(frame)
    assert pickle.loads(pickle.dumps(synthesizer)).profile_collection.num_rows == 12  # it holds no frame yet
    synthesizer.fit(frame, epochs=1, batch_size=4, steps_per_epoch=1, verbose=0)
    refused = "^This TableSynthesizer holds the Spark DataFrame it was fitted on, and cannot be pickled"
    for dumps in (pickle.dumps, cloudpickle.dumps):
        with pytest.raises(TypeError, match=refused):
            dumps(synthesizer)
    assert copy.copy(synthesizer).table_source is synthesizer.table_source
