import datetime as dt
import string

import pandas as pd
import pytest

from quorvel3.mask import MaskCollection
from quorvel3.mask.masks import (
    DateShiftMask,
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    FormatPreservingHashingMask,
    RedactionMask,
    ReplacementMask,
    TimeExtractionMask,
)

from mask_helpers import TextMask

SECRET = "0123456789abcdef" * 2

ENTRIES = [
    {"type": "CryptographicHashingMask", "columns": ["text", "big"], "seed": SECRET},
    {"type": "FormatPreservingEncryptionMask", "columns": ["code"], "key": "A" * 32, "tweak": "B" * 14},
    {"type": "BucketingMask", "columns": ["amount"], "lower_bound": 0, "upper_bound": 10, "bucket_size": 2},
    {"type": "FormatPreservingHashingMask", "columns": ["other.name"], "salt": SECRET},
    {"type": "DateShiftMask", "columns": ["day"], "maintain_diff": True, "entity_col": "big", "seed": 1},
    {"type": "TimeExtractionMask", "columns": ["stamp"], "time_part": "WEEK_OF_YEAR"},
    {"type": "DeterministicEncryptionMask", "columns": ["secret"], "key": SECRET},
    {"type": "RedactionMask", "columns": ["note"], "portion": 0.5, "replacement_value": "*"},
    {"type": "ReplacementMask", "columns": ["memo"], "pattern": "d", "replacement_value": "D"},
]

SCHEMA = (
    "text string, big long, code string, amount double, `other.name` string, day date, stamp timestamp,"
    " secret string, note string, memo string"
)
ROWS = [
    ("a", 2**60 + 1, "hello", 3.5, "xy", dt.date(2020, 1, 1), dt.datetime(2020, 1, 9, 1), "s1", "abcdef", "dd"),
    (None, 5, None, float("nan"), None, None, None, None, None, None),
    ("c", None, "zz", 12.0, "pq", dt.date(2021, 6, 30), dt.datetime(2021, 1, 1), "s3", "c", "c"),
]


@pytest.fixture(scope="module")
def frames(spark):
    pandas_frame = pd.DataFrame(ROWS, columns=[f.strip().split(" ")[0].strip("`") for f in SCHEMA.split(",")])
    pandas_frame["big"] = pd.array([row[1] for row in ROWS], dtype="Int64")
    return pandas_frame, spark.createDataFrame(ROWS, SCHEMA)


def test_same_masks_give_the_same_values_on_pandas_and_spark(frames):
    pandas_frame, spark_frame = frames
    collection = MaskCollection.from_config(ENTRIES)
    from_pandas = collection.transform(pandas_frame)
    masked = collection.transform(spark_frame)
    from_spark = masked.toPandas()
    for column in pandas_frame.columns:
        expected = [None if pd.isna(v) else v for v in from_pandas[column]]
        got = [None if pd.isna(v) else v for v in from_spark[column]]
        assert got == expected, column
    assert from_spark["note"][0] == "***def" and from_spark["memo"][0] == "DD" and from_spark["amount"][1] is None
    plain = collection.masks[("secret",)].inverse_transform(masked).select("secret").toPandas()
    assert plain["secret"].tolist() == ["s1", None, "s3"]


def test_per_value_errors_surface_when_spark_evaluates(spark):
    frame = spark.createDataFrame([("",)], "a string")
    masked = DeterministicEncryptionMask(columns=["a"], key=SECRET).transform(frame)
    with pytest.raises(Exception, match="Value must be at least 1 character long"):
        masked.collect()


def test_a_text_column_under_a_mask_of_times_is_refused_before_spark_evaluates(spark):
    frame = spark.createDataFrame([("not a date",)], "a string")
    with pytest.raises(TypeError, match="^Column 'a' has type string, which TimeExtractionMask cannot mask"):
        TimeExtractionMask(columns=["a"], time_part="YEAR").transform(frame)


@pytest.mark.parametrize(
    "mask",
    [
        FormatPreservingEncryptionMask(columns=["a"], key="A" * 32, tweak="B" * 14),
        FormatPreservingHashingMask(columns=["a"], salt=SECRET),
    ],
    ids=lambda mask: type(mask).__name__,
)
@pytest.mark.parametrize(
    "value, message",
    [
        ("Zorbëq", "Value contains characters not in ASCII"),
        ("Zorb\x00q", "Value contains characters not in alphabet " + string.ascii_letters),
    ],
    ids=["not ASCII", "NUL"],
)
def test_format_preserving_masks_name_the_column_not_the_value_on_spark(spark, mask, value, message):
    masked = mask.transform(spark.createDataFrame([(value,)], "a string"))
    with pytest.raises(Exception) as refused:
        masked.collect()
    shown = str(refused.value)
    assert f"ValueError: {message}" in shown and "Raised for a value of column 'a'." in shown
    assert "Zorb" not in shown


# Spark's greatest date, timestamp and timestamp_ntz, and its least date, beside an ordinary row. (PySpark
# cannot hand its least timestamp to Python at all.) The timestamp is the ntz's wall clock in the session's
# zone, as a user writes it.
END_ROWS = [(dt.date(2020, 6, 1), dt.datetime(2020, 6, 1, 12)), (dt.date.max, dt.datetime.max), (dt.date.min, None)]


@pytest.mark.parametrize("lower, upper", [(1, 2), (-2, -1)], ids=["forward", "backward"])
@pytest.mark.parametrize("mode", [{}, {"maintain_diff": True}], ids=["independent", "table"])
def test_a_date_shift_holds_spark_s_greatest_and_least_values_as_themselves(spark, lower, upper, mode):
    from pyspark.sql import functions as F

    frame = spark.createDataFrame(END_ROWS, "d date, n timestamp_ntz").withColumn("t", F.col("n").cast("timestamp"))
    mask = DateShiftMask(columns=["d", "n", "t"], lower_bound_days=lower, upper_bound_days=upper, **mode)
    masked = mask.transform(frame)
    assert masked.schema == frame.schema
    rows, ends = masked.collect(), frame.collect()
    assert rows[1:] == ends[1:]
    assert all(lower <= (rows[0][c] - ends[0][c]).days <= upper for c in ("d", "n", "t"))


def test_a_date_shift_past_spark_s_greatest_date_is_refused_without_the_shift(spark):
    mask = DateShiftMask(columns=["d"], lower_bound_days=2, upper_bound_days=3, maintain_diff=True)
    masked = mask.transform(spark.createDataFrame([(dt.date(9999, 12, 30),)], "d date"))
    with pytest.raises(Exception) as refused:
        masked.collect()
    shown = str(refused.value)
    assert shown.rstrip().endswith("ValueError: Value would be shifted outside the dates its type holds.\n"
                                   "Raised for a value of column 'd'.")
    days = mask.global_delta
    assert not any(str(days * unit) in shown for unit in (86_400, 86_400 * 10**6)) and "10000-01" not in shown


@pytest.mark.parametrize(
    "mask, deterministic",
    [
        (DateShiftMask(columns=["a"]), False),
        (DateShiftMask(columns=["a"], maintain_diff=True), True),
        (ReplacementMask(columns=["b"], replacement_value=["x", "y"]), False),
        (ReplacementMask(columns=["b"], replacement_value="x"), True),
    ],
)
def test_random_masks_run_as_nondeterministic_functions(spark, mask, deterministic):
    frame = spark.createDataFrame([(dt.date(2020, 1, 1), "b")], "a date, b string")
    plan = mask.transform(frame)._jdf.queryExecution().analyzed()
    assert plan.deterministic() is deterministic


# Card numbers as a CSV reader infers them: integers, one cell missing.
CARDS = [4111111111111111, None, 30512345]
CARD_CIPHER = FormatPreservingEncryptionMask(columns=["n"], key="A" * 32, tweak="B" * 14, alphabet=string.digits)
TEXT_MASKS = [
    CARD_CIPHER,
    FormatPreservingHashingMask(columns=["n"], salt=SECRET, alphabet=string.digits),
    DeterministicEncryptionMask(columns=["n"], key=SECRET),
    RedactionMask(columns=["n"], portion=0.5, replacement_value="*"),
    ReplacementMask(columns=["n"], pattern="[13]", replacement_value="#"),
]


@pytest.fixture(scope="module")
def cards(spark):
    return {
        "pandas": pd.DataFrame({"n": pd.array(CARDS, dtype="Int64")}),
        "spark": spark.createDataFrame([(v,) for v in CARDS], "n long"),
    }


def values_of(frame, column="n"):
    values = frame[column] if isinstance(frame, pd.DataFrame) else frame.toPandas()[column]
    return [None if pd.isna(v) else v for v in values]


@pytest.mark.parametrize("engine", ["pandas", "spark"])
@pytest.mark.parametrize("mask", TEXT_MASKS, ids=lambda mask: type(mask).__name__)
def test_text_masks_mask_an_integer_column_through_its_decimal_text(cards, engine, mask):
    masked = mask.transform(cards[engine])
    assert values_of(masked) == [None if v is None else mask._mask(str(v)) for v in CARDS]


@pytest.mark.parametrize("engine", ["pandas", "spark"])
def test_format_preserving_encryption_of_integers_inverts_to_their_decimal_text(cards, engine):
    masked = CARD_CIPHER.transform(cards[engine])
    assert values_of(CARD_CIPHER.inverse_transform(masked)) == ["4111111111111111", None, "30512345"]


class Recording(TextMask):
    """Keeps the values it is given."""

    seen: list = []

    def _mask(self, val, *args):
        self.seen.append(val)
        return val


@pytest.mark.parametrize(
    "engine, values, schema, shown",
    [
        ("pandas", [1.5, None], None, "float64"),
        ("pandas", [True, False], None, "bool"),
        ("pandas", pd.to_datetime(["2020-01-01", None]), None, "datetime64[ns]"),
        ("spark", [(1.5,), (None,)], "v double", "double"),
        ("spark", [(dt.date(2020, 1, 1),)], "v date", "date"),
        ("spark", [(True,)], "v boolean", "boolean"),
    ],
    ids=["pandas float", "pandas bool", "pandas datetime", "spark double", "spark date", "spark boolean"],
)
def test_text_masks_refuse_another_column_type_before_any_value_is_masked(spark, engine, values, schema, shown):
    if engine == "pandas":
        frame = pd.DataFrame({"name": ["ann", "bob"][: len(values)], "v": values})
    else:
        frame = spark.createDataFrame([("ann", *row) for row in values], "name string, " + schema)
    recording = Recording(columns=["name"], seen=[])
    masks = MaskCollection(masks=[recording, FormatPreservingHashingMask(columns=["v"], salt=SECRET)])
    with pytest.raises(TypeError) as refused:
        masks.transform(frame)
    assert str(refused.value) == (
        f"Column 'v' has type {shown}, which FormatPreservingHashingMask cannot mask: it masks text, and integers"
        " as their decimal text."
    )
    assert recording.seen == []


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda entry: entry["type"])
def test_a_column_without_a_present_value_passes_every_mask_unchanged(spark, entry):
    masks = MaskCollection.from_config([{**entry, "columns": ["v"]}])
    # pandas reads an empty CSV column as float64; "big" is the date mask's entity column.
    pandas_frame = pd.DataFrame({"v": [float("nan"), None], "big": [1, 2]})
    spark_frame = spark.createDataFrame([(None, 1), (float("nan"), 2)], "v double, big long")
    for direction in (masks.transform, masks.inverse_transform):
        pd.testing.assert_frame_equal(direction(pandas_frame), pandas_frame)
        # On Spark a mask runs no job of its own but where the column's type would be refused.
        if entry["type"] in {type(mask).__name__ for mask in TEXT_MASKS}:
            masked = direction(spark_frame)
            assert masked.schema == spark_frame.schema
            assert repr(masked.collect()) == repr(spark_frame.collect())


@pytest.fixture
def workers_in_zone(spark):
    """Sets the time zone (TZ) of the Python workers that Spark starts for the functions made next."""
    environment = spark.sparkContext.environment
    found = environment.get("TZ")

    def set_zone(zone):
        environment["TZ"] = zone

    yield set_zone
    if found is None:
        environment.pop("TZ", None)
    else:
        environment["TZ"] = found


# Instants whose wall clock, date and shift by days differ between UTC and New York (whose clocks go
# forward on 2021-03-14), and the entity each belongs to.
INSTANTS = ["2021-08-21T10:00:09+05:30", "2021-03-12T12:00:00Z", "2021-03-13T23:30:00-05:00"]
ZONE_MASKS = [
    {"type": "TimeExtractionMask", "columns": ["hour"], "time_part": "HOUR_OF_DAY"},
    {"type": "TimeExtractionMask", "columns": ["day"], "time_part": "DAY_OF_MONTH"},
    {"type": "DateShiftMask", "columns": ["shifted"], "maintain_diff": True, "seed": 3, "lower_bound_days": 2,
     "upper_bound_days": 4},
    {"type": "DateShiftMask", "columns": ["by_entity"], "maintain_diff": True, "entity_col": "at", "seed": 3},
    {"type": "CryptographicHashingMask", "columns": ["hashed"], "seed": SECRET},
]


def test_masks_read_and_write_timestamps_alike_whatever_the_workers_zone(spark, workers_in_zone):
    from pyspark.sql import functions as F

    frame = spark.createDataFrame([(text,) for text in INSTANTS], "text string").select(
        *[F.to_timestamp("text").alias(name) for name in ("at", "hour", "day", "shifted", "by_entity", "hashed")])
    masks = MaskCollection.from_config(ZONE_MASKS)
    masked = {}
    for zone in ("UTC", "America/New_York"):
        workers_in_zone(zone)
        masked[zone] = [tuple(row) for row in masks.transform(frame).orderBy("at").collect()]
    assert masked["UTC"] == masked["America/New_York"]
    # As Spark's own functions read the session's clock, and shift it by whole days.
    delta = masks.masks[("shifted",)].global_delta
    expected = frame.orderBy("at").select(F.hour("at"), F.dayofmonth("at"), F.col("at") + F.expr(f"INTERVAL {delta} DAYS"))
    assert [row[1:4] for row in masked["UTC"]] == [tuple(row) for row in expected.collect()]
