"""The rewriting masks: bucketing, date shifting, time-part extraction, redaction, replacement."""
import datetime as dt
import random

import numpy as np
import pandas as pd
import pytest
from pydantic import ValidationError

from quorvel3.mask.masks import (
    BucketingMask,
    DateShiftMask,
    RedactionMask,
    ReplacementMask,
    TimeExtractionMask,
    TimePart,
)


def rejects(record_class, message, **fields):
    with pytest.raises(ValidationError, match=message):
        record_class(columns=["a"], **fields)


@pytest.mark.parametrize(
    "settings, value, label",
    [
        ((0, 100, 10), -1, "<0.0"),
        ((0, 100, 10), 100.5, ">100.0"),
        ((0, 100, 10), 0, "0.0:10.0"),
        ((0, 100, 10), 10, "10.0:20.0"),
        ((0, 100, 10), 99.9, "90.0:100.0"),
        ((0, 100, 10), 100, "100.0:110.0"),
        ((0, 100, 10), float("inf"), ">100.0"),
        ((0, 95, 10), 95, "90.0:100.0"),
        ((0.0, 10, 0.1), 1.7, "1.6:1.7000000000000002"),
        ((0.0, 10, 0.1), 0.3, "0.2:0.30000000000000004"),
        ((1.1, 10, 0.7), 5.3, "5.299999999999999:6.0"),
        ((0, 10, 2.5), 3, "2.0:4.0"),
    ],
)
def test_global_buckets(settings, value, label):
    lower, upper, size = settings
    mask = BucketingMask(columns=["a"], lower_bound=lower, upper_bound=upper, bucket_size=size)
    assert mask._mask(value) == label


BUCKETS = [{"min": 0, "max": 10, "replacement_value": "Low"}, {"min": 10, "max": 20}, {"min": 30, "max": 40, "replacement_value": ""}]


@pytest.mark.parametrize("value, label", [(5, "Low"), (10, "Low"), (2.5, "Low"), (15, "10:20"), (35, "30:40")])
def test_custom_buckets(value, label):
    assert BucketingMask(columns=["a"], bucket_config=BUCKETS)._mask(value) == label


def test_custom_bucket_misses_and_stored_types():
    mask = BucketingMask(columns=["a"], bucket_config=BUCKETS)
    with pytest.raises(ValueError, match=r"^Value is not in any bucket range. Please check your bucket_config.$"):
        mask._mask(25)
    truncated = BucketingMask(columns=["a"], bucket_config=[{"min": 0.5, "max": 1.5}])
    assert truncated._mask(0.5) == "0:1"
    assert BucketingMask(columns=["a"], bucket_size=0.5, lower_bound=0, upper_bound=1).bucket_size == 0.5
    out = mask.transform(pd.DataFrame({"a": [5, None, 15]}))
    assert out["a"].tolist() == ["Low", None, "10:20"]


@pytest.mark.parametrize(
    "fields, message",
    [
        ({}, r"global bucketing arguments \(bucket_size, lower_bound and upper_bound\) \("),
        ({"bucket_size": 1, "lower_bound": 0}, r"arguments \(bucket_size, lower_bound and upper_bound\) \("),
        ({"bucket_size": 1, "lower_bound": 0, "upper_bound": 5, "bucket_config": []}, "not both"),
        ({"bucket_size": 1, "lower_bound": 5, "upper_bound": 5, "bucket_config": []}, r"lower_bound \(5.0\) must be less than upper_bound \(5.0\)"),
        ({"bucket_size": 0, "lower_bound": 0, "upper_bound": 5}, "bucket_size"),
        # A bucket names its position in bucket_config and the key it lacks or does not know.
        ({"bucket_config": [{"min": 0, "max": 1}, {"min": 1, "mx": 2}]},
         r"bucket_config -> 1 -> max\n  field required.*\nbucket_config -> 1 -> mx\n  extra fields not permitted"),
    ],
)
def test_bucketing_record_checks(fields, message):
    rejects(BucketingMask, message, **fields)


def entity_delta(entity, seed, lower=-5, upper=5):
    generator = random.Random(int.from_bytes(f"{entity}{seed}".encode(), "big"))
    return generator.choice(range(lower, upper + 1))


def test_date_shift_modes_keep_types_and_leave_random_alone():
    random.seed(3)
    expected_next = random.random()
    random.seed(3)
    table = DateShiftMask(columns=["a", "b"], maintain_diff=True, seed=7)
    assert table.global_delta == random.Random(7).choice(range(-5, 6))
    entities = DateShiftMask(columns=["a"], maintain_diff=True, seed=7, entity_col="id")
    frame = pd.DataFrame(
        {
            "a": pd.to_datetime(["2020-01-01 23:30", None, "2020-03-01 00:00"]),
            "b": [dt.date(2020, 1, 1), dt.date(2021, 1, 1), None],
            "id": [42, 42, "42.0"],
        }
    )
    by_table = table.transform(frame)
    by_entity = entities.transform(frame)
    assert random.random() == expected_next
    shift = pd.Timedelta(days=table.global_delta)
    assert by_table["a"].dtype == frame["a"].dtype and by_table["a"][0] == frame["a"][0] + shift
    assert by_table["b"].tolist() == [dt.date(2020, 1, 1) + shift, dt.date(2021, 1, 1) + shift, None]
    assert pd.isna(by_table["a"][1])
    assert by_entity["a"][0] == frame["a"][0] + pd.Timedelta(days=entity_delta(42, 7))
    assert by_entity["a"][2] == frame["a"][2] + pd.Timedelta(days=entity_delta("42.0", 7))
    assert entities.exogenous_cols == ["id"]


def test_independent_shifts_stay_within_bounds():
    mask = DateShiftMask(columns=["a"], lower_bound_days=0, upper_bound_days=1)
    day = dt.date(2020, 1, 1)
    assert {(mask._mask(day) - day).days for _ in range(64)} == {0, 1}
    assert DateShiftMask(columns=[], seed=None, maintain_diff=True, entity_col="e")._mask(day, "x") == day + dt.timedelta(
        days=entity_delta("x", None)
    )


# Each kind of date column a DateShiftMask takes on pandas: an ordinary value, then its type's greatest and
# least value ("no end" sentinels), in the forms a caller writes them.
NEW_YORK, TOKYO = "America/New_York", "Asia/Tokyo"
JUNE = pd.Timestamp("2020-06-01 12:00")
ENDS_OF_TYPES = {
    "datetime64[ns]": pd.Series([JUNE, pd.Timestamp.max, pd.Timestamp.min]),
    "datetime64[s]": pd.Series([JUNE, pd.Timestamp.max, pd.Timestamp.min]).astype("datetime64[s]"),
    # A zoned value at an end as an instant, or on its zone's clock.
    "zoned, New York": pd.Series([JUNE.tz_localize(NEW_YORK),
                                  pd.Timestamp.max.tz_localize("UTC").tz_convert(NEW_YORK),
                                  pd.Timestamp.min.tz_localize(NEW_YORK)]),
    "zoned, Tokyo": pd.Series([JUNE.tz_localize(TOKYO), pd.Timestamp.max.tz_localize(TOKYO),
                               pd.Timestamp.min.tz_localize("UTC").tz_convert(TOKYO)]),
    "dates": pd.Series([JUNE.date(), dt.date.max, dt.date.min]),
    "datetimes": pd.Series([JUNE.to_pydatetime(), dt.datetime.max, dt.datetime.min]),
    "Timestamps": pd.Series([JUNE, pd.Timestamp.max, pd.Timestamp.min], dtype=object),
}
SHIFT_MODES = [{}, {"maintain_diff": True}, {"maintain_diff": True, "entity_col": "id"}]


# A shifted sentinel would show the shift, and with one shift for the table, every date's: held as itself
# whatever the direction.
@pytest.mark.parametrize("lower, upper", [(1, 2), (-2, -1)], ids=["forward", "backward"])
@pytest.mark.parametrize("mode", SHIFT_MODES, ids=["independent", "table", "entity"])
def test_a_date_shift_holds_a_value_at_its_types_end_as_itself(lower, upper, mode):
    frame = pd.DataFrame({**ENDS_OF_TYPES, "id": [1, 1, 2]})
    mask = DateShiftMask(columns=list(ENDS_OF_TYPES), lower_bound_days=lower, upper_bound_days=upper, **mode)
    masked = mask.transform(frame)
    for kind, column in ENDS_OF_TYPES.items():
        assert masked[kind].dtype == column.dtype, kind
        assert masked[kind][1:].tolist() == column[1:].tolist(), kind
        assert lower <= (masked[kind][0] - column[0]).days <= upper, kind


@pytest.mark.parametrize(
    "value, lower, upper",
    [
        (pd.Timestamp.max - pd.Timedelta(days=1), 2, 3),
        (pd.Timestamp.min.tz_localize("UTC") + pd.Timedelta(days=1), -3, -2),
        (dt.date.max - dt.timedelta(days=1), 2, 3),
        (dt.datetime.min + dt.timedelta(days=1), -3, -2),
    ],
    ids=["Timestamp", "zoned Timestamp", "date", "datetime"],
)
def test_a_date_shift_past_its_types_end_is_refused_without_a_number(value, lower, upper):
    mask = DateShiftMask(columns=["d"], lower_bound_days=lower, upper_bound_days=upper, maintain_diff=True)
    with pytest.raises(ValueError) as refused:
        mask.transform(pd.DataFrame({"d": [value]}))
    assert refused.value.args == ("Value would be shifted outside the dates its type holds.",)
    assert refused.value.__notes__ == ["Raised for a value of column 'd'."]
    assert refused.value.__context__ is None and refused.value.__cause__ is None


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"lower_bound_days": 1, "upper_bound_days": 1}, "upper_bound_days must be greater than lower_bound_days."),
        ({"entity_col": "id"}, "'maintain_diff' must be True when 'entity_col' is specified."),
        ({"entity_col": "", "maintain_diff": True}, "'entity_col' must not be empty."),
        ({"seed": -1}, "greater than or equal to 0"),
    ],
)
def test_date_shift_record_checks(fields, message):
    rejects(DateShiftMask, message, **fields)


@pytest.mark.parametrize(
    "part, value, expected",
    [
        ("WEEK_OF_YEAR", dt.date(2023, 1, 1), 1),
        ("WEEK_OF_YEAR", dt.date(2023, 1, 2), 2),
        ("WEEK_OF_YEAR", dt.date(2024, 1, 7), 1),
        ("WEEK_OF_YEAR", dt.date(2024, 1, 8), 2),
        ("WEEK_OF_YEAR", dt.date(2012, 12, 30), 53),
        ("WEEK_OF_YEAR", dt.date(2012, 12, 31), 54),
        ("WEEK_OF_YEAR", dt.date(2018, 12, 31), 53),
        ("DAY_OF_WEEK", dt.date(2023, 1, 1), 7),
        ("DAY_OF_WEEK", dt.date(2023, 1, 2), 1),
        ("YEAR", dt.date(2023, 5, 6), 2023),
        ("MONTH", dt.date(2023, 5, 6), 5),
        ("DAY_OF_MONTH", dt.date(2023, 5, 6), 6),
        ("HOUR_OF_DAY", dt.date(2023, 5, 6), 0),
        ("MICROSECOND_OF_SECOND", dt.date(2023, 5, 6), 0),
        ("HOUR_OF_DAY", pd.Timestamp("2023-05-06 13:14:15.000016"), 13),
        ("MINUTE_OF_HOUR", pd.Timestamp("2023-05-06 13:14:15.000016"), 14),
        ("SECOND_OF_MINUTE", pd.Timestamp("2023-05-06 13:14:15.000016"), 15),
        ("MICROSECOND_OF_SECOND", pd.Timestamp("2023-05-06 13:14:15.000016"), 16),
        ("HOUR_OF_DAY", dt.datetime(2023, 5, 6, 22, tzinfo=dt.timezone(dt.timedelta(hours=5))), 22),
    ],
)
def test_time_parts(part, value, expected):
    assert TimeExtractionMask(columns=["a"], time_part=part)._mask(value) == expected


def test_time_extraction_column_and_refusals():
    mask = TimeExtractionMask(columns=["a"], time_part=TimePart.YEAR)
    out = mask.transform(pd.DataFrame({"a": pd.to_datetime(["2020-01-01", None])}))
    assert out["a"].dtype == pd.Int64Dtype() and out["a"][0] == 2020 and out["a"][1] is pd.NA
    with pytest.raises(ValueError, match=r"^Value must be a date or datetime type but received a <class 'str'> dtype.$"):
        mask._mask("2020-01-01")
    rejects(TimeExtractionMask, "time_part", time_part="year")
    with pytest.raises(TypeError, match="year"):
        TimeExtractionMask.get_first_weekday_of_year(True)
    assert TimeExtractionMask.get_first_weekday_of_year(2023) == 7


@pytest.mark.parametrize(
    "fields, value, expected",
    [
        ({}, "abc", ""),
        ({"portion": 0.5, "replacement_value": "x"}, "abcdefgh", "xxxxefgh"),
        ({"portion": 0.5, "replacement_value": "x", "mask_start": False}, "abcdefgh", "abcdxxxx"),
        ({"portion": 0.5}, "abcdefgh", "efgh"),
        ({"portion": 0.5, "mask_start": False}, "abcdefgh", "abcd"),
        ({"portion": 0.28, "replacement_value": "x"}, "y" * 25, "x" * 8 + "y" * 17),
        ({"portion": 0.5, "replacement_value": "x"}, "ab\ncd\r\nef", "xxxx\ref"),
        ({"portion": 0.5, "replacement_value": "x"}, "", ""),
        ({"pattern": "[0-9]+", "portion": 0.5, "replacement_value": "#"}, "a12b345", "a####b####"),
        ({"pattern": "x*", "replacement_value": "-"}, "abc", "---a---b---c---"),
        ({"pattern": "", "portion": 0.5, "replacement_value": "x"}, "abcd", "xxcd"),
        ({"portion": 0.5, "replacement_value": "\\"}, "abcdef", "\\\\\\def"),
    ],
)
def test_redaction(fields, value, expected):
    assert RedactionMask(columns=["a"], **fields)._mask(value) == expected


@pytest.mark.parametrize(
    "fields, value, expected",
    [
        ({"pattern": "[0-9]", "replacement_value": "#"}, "a1b22", "a#b##"),
        ({"pattern": "[0-9]", "replacement_value": ["#"]}, "a1b22", "a#b22"),
        # The default pattern replaces the whole value once, line breaks included.
        ({"replacement_value": "X"}, "abc", "X"),
        ({"replacement_value": "X"}, "", "X"),
        ({"replacement_value": "X"}, "ab\ncd\n", "X"),
        ({"replacement_value": ["X"]}, "ab\ncd", "X"),
        ({"pattern": ".*", "replacement_value": "X"}, "abc", "XX"),  # a pattern given is Python's re.sub
        ({"pattern": "([0-9])[0-9]{2}", "replacement_value": r"\1**"}, "id 123", "id 1**"),
        ({"pattern": "z", "replacement_value": "X"}, "a\nb", "a\nb"),
    ],
)
def test_replacement(fields, value, expected):
    assert ReplacementMask(columns=["a"], **fields)._mask(value) == expected


def test_replacement_list_draws_from_numpy_global_generator():
    mask = ReplacementMask(columns=["a"], pattern="x", replacement_value=["a", "a", "b"])
    np.random.seed(0)
    drawn = [mask._mask("x") for _ in range(300)]
    assert 150 < drawn.count("a") < 250
    np.random.seed(0)
    assert [mask._mask("x") for _ in range(300)] == drawn
    with pytest.raises(ValueError):
        ReplacementMask(columns=["a"], replacement_value=[])._mask("x")


@pytest.mark.parametrize("record_class", [RedactionMask, ReplacementMask])
def test_pattern_masks_refusals(record_class):
    required = {} if record_class is RedactionMask else {"replacement_value": "x"}
    rejects(record_class, r"\( is not a valid regex pattern", pattern="(", **required)
    rejects(record_class, "\ud800\\( is not a valid regex pattern", pattern="\ud800(", **required)  # not UTF-8
    rejects(record_class, "pattern", pattern=None, **required)
    out = record_class(columns=["a"], **required).transform(pd.DataFrame({"a": ["a", None, np.nan]}))
    assert out["a"][1] is None and out["a"][2] is None
    with pytest.raises(TypeError):
        record_class(columns=["a"], **required).transform(pd.DataFrame({"a": [1, None]}, dtype=object))


@pytest.mark.parametrize(
    "fields, message", [({"portion": 0}, "portion"), ({"portion": 1.5}, "portion"), ({"replacement_value": "ab"}, "replacement_value")]
)
def test_redaction_record_checks(fields, message):
    rejects(RedactionMask, message, **fields)


def reference_bucket(val, low, high, size):
    import math

    if val < low:
        return f"<{low}"
    if val > high:
        return f">{high}"
    n = math.floor((val - low) / size)
    lower, upper = low + size * n, low + size * (n + 1)
    if val < lower:
        lower, upper = low + size * (n - 1), lower
    elif val > upper:
        lower, upper = upper, low + size * (n + 2)
    return f"{lower}:{upper}"


def test_global_buckets_agree_with_python_arithmetic_on_random_settings():
    rng = np.random.default_rng(5)
    for _ in range(300):
        low = float(rng.choice([rng.normal(0, 1e3), rng.integers(-50, 50), rng.normal(0, 1e-3)]))
        size = rng.choice([int(rng.integers(1, 40)), float(rng.uniform(1e-3, 30))])
        high = low + abs(float(rng.normal(0, 1e4))) + 1
        mask = BucketingMask(columns=["a"], lower_bound=low, upper_bound=high, bucket_size=size)
        for val in [float(rng.uniform(low - 5, high + 5)), int(rng.integers(-10**6, 10**6)), 2**60 + 3, low, high]:
            assert mask._mask(val) == reference_bucket(val, mask.lower_bound, mask.upper_bound, mask.bucket_size)


def test_week_of_year_over_whole_years():
    mask = TimeExtractionMask(columns=["a"], time_part="WEEK_OF_YEAR")
    for year in [1, 1900, 2000, 2012, 2023, 9999]:
        first = dt.date(year, 1, 1).isoweekday()
        start = dt.date(year, 1, 1).toordinal()
        for ordinal in range(start, dt.date(year, 12, 31).toordinal() + 1):
            day = dt.date.fromordinal(ordinal)
            assert mask._mask(day) == (day.timetuple().tm_yday + first - 2) // 7 + 1
