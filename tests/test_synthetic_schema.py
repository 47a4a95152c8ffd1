"""A pandas sample takes the fitted frame's place: every column in its dtype, its missing cells as that
dtype writes them, its values of their own type and on the real column's resolution."""
import datetime
import io

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

from quorvel3.synthesizer import TableSynthesizer

ROWS, SAMPLED = 60, 300
rng = np.random.default_rng(7)


def with_missing(values, dtype=None, share=0.25):
    series = pd.Series(values, dtype=dtype)
    series[rng.random(len(series)) < share] = None
    return series


def whole_seconds(start, span):
    return pd.Series(pd.to_datetime(start) + pd.to_timedelta(rng.integers(0, span, ROWS), unit="s"))


def local_days(start, zone):
    """Days at their first instant in the zone: in Sao Paulo, 2018-11-04 starts at 01:00 (no midnight)."""
    days = pd.Series(pd.to_datetime(start) + pd.to_timedelta(rng.integers(0, 30, ROWS), unit="D"))
    return days.dt.tz_localize(zone, nonexistent="shift_forward")


def sometimes(values, other, share):
    """`values` with `other` in about `share` of the rows."""
    return pd.Series(values).where(rng.random(ROWS) >= share, other)


def utc_days(zone):
    """Days stored as UTC midnights and shown in a zone."""
    days = pd.to_datetime("2021-01-01", utc=True) + pd.to_timedelta(rng.integers(0, 300, ROWS), unit="D")
    return pd.Series(days).dt.tz_convert(zone)


INT64 = np.iinfo("int64")
# Codes of several types that print alike, as a spreadsheet or JSON mixes them.
MIXED_CODES = np.array([1, "1", 2, "2", True, "True", 1.5, "1.5", datetime.date(2021, 1, 1), "2021-01-01", b"x", "x"],
                       dtype=object)
ints = rng.integers(0, 100, ROWS)
cents = rng.integers(100, 10_000, ROWS) / 100
cents[::7] = 0.1 + 0.2  # a sum's artefact: 0.30000000000000004
COLUMNS = {
    "float64": rng.normal(size=ROWS),
    "float64 2 digits": with_missing(rng.normal(size=ROWS).round(2)),
    "float64 whole with NaN": with_missing(rng.integers(0, 9, ROWS).astype(float)),
    "float32": rng.normal(size=ROWS).astype("float32"),
    "int64": ints,
    "int32": ints.astype("int32"),
    "Int32": with_missing(ints, "Int32"),
    "Int64": with_missing(ints, "Int64"),
    "UInt32": with_missing(ints, "UInt32"),
    "UInt64": with_missing(ints, "UInt64"),
    "UInt32 beyond int32": with_missing(2**31 + ints * 10**7, "UInt32"),
    "UInt32 ids beyond int32": pd.Series(2**31 + np.arange(ROWS), dtype="UInt32"),
    "Float32": with_missing(rng.normal(size=ROWS).round(3), "Float32"),
    "Float64": with_missing(rng.normal(size=ROWS).round(1), "Float64"),
    "Float64 whole": with_missing(ints, "Float64"),
    "boolean": with_missing(rng.random(ROWS) < 0.5, "boolean"),
    "bool": rng.random(ROWS) < 0.5,
    "object of mixed types": pd.Series(rng.choice(np.array(["a", 3, datetime.date(2021, 1, 1)], dtype=object), ROWS)),
    "object with None": with_missing(rng.choice(["x", "y"], ROWS), object),
    "object with NaN": pd.Series(rng.choice(np.array(["x", "y", np.nan], dtype=object), ROWS)),
    "object of booleans": with_missing(rng.random(ROWS) < 0.5, object),
    "object of mixed codes": pd.Series(rng.permutation(np.resize(MIXED_CODES, ROWS))),
    "object of bytes": with_missing(rng.choice(np.array([bytes([x, 255]) for x in range(3)], dtype=object), ROWS),
                                    object),
    "string": with_missing(rng.choice(["a", "b"], ROWS), "string[python]"),
    "string pyarrow": with_missing(rng.choice(["a", "b"], ROWS), "string[pyarrow]"),
    "category of ints": pd.Categorical(rng.choice([1, 2, 3], ROWS), categories=[4, 3, 2, 1], ordered=True),
    "category of texts": with_missing(pd.Categorical(rng.choice(["x", "y"], ROWS), categories=["x", "y", "z"])),
    "dates": with_missing(whole_seconds("2021-01-01", 1).dt.floor("D") + pd.to_timedelta(ints, unit="D")),
    "datetime64[s]": whole_seconds("2020-06-01", 10**7).astype("datetime64[s]"),
    "datetime64[ms] whole minutes": whole_seconds("2020-06-01", 10**7).dt.floor("min").astype("datetime64[ms]"),
    "datetime64[us] millis": pd.Series(pd.to_datetime(1.6e12 + rng.integers(0, 10**9, ROWS), unit="ms")).astype(
        "datetime64[us]"),
    "Paris": with_missing(whole_seconds("2021-03-27 12:00", 86400).dt.tz_localize("UTC").dt.tz_convert("Europe/Paris")),
    "Kolkata hours": whole_seconds("2021-03-27", 1).dt.tz_localize("Asia/Kolkata")
    + pd.to_timedelta(ints, unit="h"),
    "timedelta": with_missing(pd.to_timedelta(rng.integers(0, 3600, ROWS), unit="s")),
    "timedelta[s] minutes": pd.Series(pd.to_timedelta(ints, unit="min")).astype("timedelta64[s]"),
    "latencies": pd.Series(pd.to_timedelta(rng.integers(5, 900, ROWS), unit="ms")),
    "tenths of seconds": with_missing(pd.to_timedelta(rng.integers(1, 50, ROWS) / 10, unit="s")),
    "int64 near its maximum": INT64.max - rng.integers(0, 1000, ROWS),
    "int64 near its minimum": INT64.min + rng.integers(0, 1000, ROWS),
    "Int64 near its maximum": with_missing(INT64.max - rng.integers(0, 1000, ROWS), "Int64"),
    "sentinel": sometimes(ints, INT64.max, 0.3),
    "cents with an artefact": cents,
    "Sao Paulo days": local_days("2018-10-20", "America/Sao_Paulo"),
    "valid until": sometimes((whole_seconds("2021-01-01", 1).dt.floor("D") + pd.to_timedelta(ints, unit="D"))
                             .astype("datetime64[s]"), np.datetime64("9999-12-31", "s"), 0.3),
    "before 1677": pd.Series(np.datetime64("1500-01-01T00:00", "us") + ints * np.timedelta64(3600 * 10**6, "us")),
    "tags": pd.Series(rng.choice(np.array([[1], [2, 3], None], dtype=object), ROWS), dtype=object),
    "arrays": pd.Series([np.arange(i % 3) for i in range(ROWS)], dtype=object),
    "dicts": with_missing([{"file": "C:\\q3.xlsx"} if i % 2 else {"n": [i % 3]} for i in range(ROWS)], object),
    "period": with_missing(pd.Series(pd.period_range("2021-01", periods=12, freq="M")).sample(ROWS, replace=True,
                                                                                            random_state=1).values),
    "interval": pd.Series(pd.arrays.IntervalArray.from_breaks([0, 1, 5, 10])).sample(ROWS, replace=True,
                                                                                     random_state=2).values,
    "Tokyo UTC days": utc_days("Asia/Tokyo"),
    "New York UTC days": with_missing(utc_days("America/New_York")),
    "Paris UTC days": utc_days("Europe/Paris"),
    "ids newest first": 10 + 5 * np.arange(ROWS)[::-1],
    # "No end" and "no start" at the ends of nanoseconds' range.
    "open end": sometimes(whole_seconds("2021-01-01", 10**7), pd.Timestamp.max, 0.3),
    "open start": with_missing(sometimes(whole_seconds("2021-01-01", 10**7), pd.Timestamp.min, 0.3)),
    "open end on days": sometimes(whole_seconds("2021-01-01", 1).dt.floor("D") + pd.to_timedelta(ints, unit="D"),
                                  pd.Timestamp.max.floor("D"), 0.3),
    "longest wait": with_missing(sometimes(pd.to_timedelta(ints, unit="s"), pd.Timedelta.max, 0.3)),
    "shortest wait": sometimes(pd.to_timedelta(ints, unit="s"), pd.Timedelta.min, 0.3),
    "all NaN": np.full(ROWS, np.nan),
    "all None": pd.Series([None] * ROWS, dtype=object),
    "all NA Int64": pd.Series([None] * ROWS, dtype="Int64"),
    "all NaT": pd.Series([pd.NaT] * ROWS, dtype="datetime64[ns]"),
    "Int64 sentinel": with_missing(sometimes(ints, INT64.max, 0.3), "Int64"),
    # Every value distinct and no cell missing: the profile measures their gaps, as for ids.
    "UInt32 distinct": pd.Series(rng.choice(2**31, ROWS, replace=False), dtype="UInt32"),
    "UInt32 ids": pd.Series(3 * np.arange(ROWS), dtype="UInt32"),
}

# Each missing marker a dtype writes: what a sampled missing cell must be.
MISSING = {"float64 2 digits": float, "float64 whole with NaN": float, "object with None": type(None),
           "object with NaN": float, "object of booleans": type(None), "all NaN": float, "all None": type(None),
           "tags": type(None), "dicts": type(None), "period": type(pd.NaT), "object of bytes": type(None)}
# Object columns whose cells are containers: unhashable, compared cell by cell.
CONTAINERS = ["tags", "arrays", "dicts"]


@pytest.fixture(scope="module")
def fitted():
    df = pd.DataFrame(COLUMNS)
    synth = TableSynthesizer.from_df(df).fit(df, batch_size=30, epochs=2, verbose=0)
    return df, synth.sample(SAMPLED, seed=3)


def test_every_column_comes_back_in_its_fitted_dtype(fitted):
    df, out = fitted
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    pd.testing.assert_frame_equal(out.astype(df.dtypes.to_dict()), out)
    assert pd.concat([df, out]).dtypes.to_dict() == df.dtypes.to_dict()
    assert list(out.select_dtypes("number")) == list(df.select_dtypes("number"))


def test_a_sample_writes_the_fitted_frames_parquet_schema(fitted):
    df, out = fitted
    schemas = []
    # pyarrow writes no column of values of several types, and a dict's struct by the keys it met.
    unwritable = ["object of mixed types", "object of mixed codes", "dicts"]
    for frame in (df.drop(columns=unwritable), out.drop(columns=unwritable)):
        buffer = io.BytesIO()
        frame.to_parquet(buffer)
        schemas.append(pq.read_schema(buffer).remove_metadata())
    assert schemas[0].equals(schemas[1])


@pytest.mark.parametrize("column", COLUMNS)
def test_missing_cells_are_written_as_the_column_writes_them(fitted, column):
    df, out = fitted
    real, sampled = df[column], out[column]
    assert sampled.isna().any() == real.isna().any()
    if real.isna().all():
        assert sampled.isna().all()
    if column in MISSING:
        assert {type(v) for v in sampled[sampled.isna()]} == {MISSING[column]}
    elif real.dtype == object:
        assert not sampled.isna().any()


BOXED = ["period", "interval"]


@pytest.mark.parametrize("column", [c for c, v in COLUMNS.items()
                                    if pd.Series(v).dtype in (object, "category") and c not in CONTAINERS] + BOXED)
def test_object_and_category_values_are_the_real_values(fitted, column):
    df, out = fitted
    present, real = out[column].dropna(), df[column].dropna()
    assert set(present) <= set(real)
    assert {type(v) for v in present} <= {type(v) for v in real}
    assert out[column].isin(real).sum() == len(present)


@pytest.mark.parametrize("column", ["object of mixed codes", "object of bytes", "object of mixed types"])
def test_values_that_print_alike_come_back_each_of_its_own_type(fitted, column):
    df, out = fitted
    typed = [{(type(v), v) for v in frame[column].dropna()} for frame in (df, out)]
    assert typed[1] == typed[0]


@pytest.mark.parametrize("column", CONTAINERS)
def test_cells_holding_containers_come_back_as_copies_of_real_cells(fitted, column):
    df, out = fitted
    real = [cell for cell in df[column] if cell is not None]
    sampled = [cell for cell in out[column] if cell is not None]
    assert sampled and all(any(np.array_equal(cell, r) if column == "arrays" else cell == r for r in real)
                           for cell in sampled)
    assert {id(cell) for cell in sampled}.isdisjoint({id(cell) for cell in df[column]})
    assert len({id(cell) for cell in sampled}) == len(sampled)  # changing one changes no other


# Each time column's unit and, where there is one, the next coarser unit its values do not all lie on.
UNITS = {"dates": ("D", None), "datetime64[s]": ("s", "min"), "datetime64[ms] whole minutes": ("min", "h"),
         "datetime64[us] millis": ("ms", "s"), "Paris": ("s", "min"), "Kolkata hours": ("h", "D"),
         "timedelta": ("s", "min"), "timedelta[s] minutes": ("min", "h"), "latencies": ("ms", "s"),
         "tenths of seconds": ("ms", "s"), "valid until": ("D", None), "before 1677": ("h", "D"),
         "open end on days": ("D", None)}


@pytest.mark.parametrize("column, units", UNITS.items())
def test_times_lie_on_the_real_columns_unit(fitted, column, units):
    df, out = fitted
    sampled = out[column].dropna()
    wall_clock = sampled.dt.tz_localize(None) if getattr(sampled.dtype, "tz", None) else sampled
    unit, coarser = units
    assert (wall_clock == wall_clock.dt.round(unit)).all()
    if coarser:
        assert not (wall_clock == wall_clock.dt.round(coarser)).all()


def test_a_zoned_column_of_local_days_comes_back_as_days_at_their_first_instant(fitted):
    df, out = fitted
    sampled = out["Sao Paulo days"]
    first_instants = sampled.dt.tz_localize(None).dt.floor("D").dt.tz_localize("America/Sao_Paulo",
                                                                                nonexistent="shift_forward")
    assert (sampled == first_instants).all()
    assert (sampled.dt.hour == 0).mean() > 0.5


@pytest.mark.parametrize("column", [c for c in COLUMNS if c.endswith("UTC days")])
def test_a_zoned_column_of_utc_days_comes_back_on_utc_days(fitted, column):
    df, out = fitted
    sampled = out[column].dropna().dt.tz_convert("UTC")
    assert len(sampled) and (sampled == sampled.dt.floor("D")).all()
    assert out[column].dt.tz == df[column].dt.tz


# An enumerated column goes on past its real maximum.
ENUMERATED = ["UInt32 ids beyond int32", "UInt32 ids", "ids newest first"]


def test_a_column_stepping_downwards_is_enumerated_from_its_minimum_upwards(fitted):
    df, out = fitted
    assert out["ids newest first"].tolist() == list(range(10, 10 + 5 * SAMPLED, 5))


@pytest.mark.parametrize("column, start, step", [("UInt32 ids beyond int32", 2**31, 1), ("UInt32 ids", 0, 3)])
def test_uint32_ids_are_enumerated_in_their_dtype(fitted, column, start, step):
    df, out = fitted
    assert out[column].tolist() == list(range(start, start + step * SAMPLED, step))


# The sentinels at the ends of a time type's range: each comes back as itself.
SENTINELS = {"open end": pd.Timestamp.max, "open start": pd.Timestamp.min,
             "open end on days": pd.Timestamp.max.floor("D"), "longest wait": pd.Timedelta.max,
             "shortest wait": pd.Timedelta.min}


@pytest.mark.parametrize("column, sentinel", SENTINELS.items())
def test_a_time_sentinel_at_its_types_end_comes_back_as_itself(fitted, column, sentinel):
    df, out = fitted
    assert (df[column] == sentinel).any()
    assert (out[column] == sentinel).any()


@pytest.mark.parametrize("column, digits", [("float64 2 digits", 2), ("Float32", 3), ("Float64", 1),
                                            ("float64 whole with NaN", 0), ("Float64 whole", 0),
                                            ("cents with an artefact", 2)])
def test_floats_keep_the_real_columns_digits(fitted, column, digits):
    df, out = fitted
    sampled = out[column].dropna()
    in_precision = sampled.dtype.numpy_dtype if hasattr(sampled.dtype, "numpy_dtype") else sampled.dtype
    values = sampled.to_numpy(in_precision)
    assert np.array_equal(values.astype("float64").round(digits).astype(in_precision), values)
    if digits:
        assert not np.array_equal(values.astype("float64").round(digits - 1).astype(in_precision), values)


@pytest.mark.parametrize("column", [c for c in COLUMNS if not c.startswith("all") and "object" not in c and
                                    "category" not in c and "string" not in c and "bool" not in c and
                                    c not in CONTAINERS + BOXED + ENUMERATED])
def test_values_stay_within_the_real_range(fitted, column):
    df, out = fitted
    low, high = df[column].min(), df[column].max()
    if column == "cents with an artefact":  # its lowest value, 0.30000000000000004, counts as 0.3
        low, high = round(low, 2), round(high, 2)
    assert low <= out[column].min() and out[column].max() <= high


@pytest.mark.parametrize("column", ["sentinel", "Int64 sentinel", "int64 near its maximum", "Int64 near its maximum"])
def test_values_whose_nearest_float_is_2_to_the_63_come_back_at_the_real_maximum(fitted, column):
    """A "no end" sentinel at int64's maximum (30% of the rows) and ids within 1,000 of it: never wrapped
    onto the real minimum, which the sentinel columns' real values hold in few rows. How often the maximum
    comes back is the two-epoch fit's: 8-53% of the rows in repeated fits."""
    df, out = fitted
    real, sampled = df[column].dropna(), out[column].dropna()
    assert (sampled == real.max()).any()
    if real.max() == INT64.max and (real == INT64.max).mean() > 0.2:
        assert (sampled == real.min()).mean() < 0.1


def test_dates_beyond_the_years_of_nanoseconds_are_sampled(fitted):
    df, out = fitted
    assert (out["valid until"] == pd.Timestamp("9999-12-31")).any()
    assert (out["before 1677"].dt.year == 1500).all()


def test_a_zoned_column_is_sampled_as_instants_on_its_wall_clock():
    """Paris around the spring change of clocks: no sampled reading in the skipped hour, each on the real
    readings' whole minutes; Kolkata's offset of half an hour leaves whole local hours whole."""
    paris = pd.Series(pd.date_range("2021-03-28 00:00", "2021-03-28 05:00", freq="7min", tz="Europe/Paris"))
    kolkata = pd.Series(pd.date_range("2021-03-28", periods=len(paris), freq="h", tz="Asia/Kolkata"))
    df = pd.DataFrame({"paris": paris, "kolkata": kolkata})
    out = TableSynthesizer.from_df(df).fit(df, batch_size=len(df), epochs=2, verbose=0).sample(5000, seed=1)
    assert out.dtypes.to_dict() == df.dtypes.to_dict()
    wall = out["paris"].dt.tz_localize(None)
    wall.dt.tz_localize("Europe/Paris", nonexistent="raise", ambiguous="raise")  # every reading exists
    assert (wall == wall.dt.round("min")).all() and not (wall == wall.dt.round("h")).all()
    assert paris.min() <= out["paris"].min() and out["paris"].max() <= paris.max()
    assert (out["kolkata"].dt.tz_localize(None).dt.minute == 0).all()


@pytest.mark.parametrize("column, message", [
    (np.array([1, 2], dtype="int8"), r"^Column 'c' has dtype int8, .*cast it to int32 first"),
    # A cast to int64 would wrap 2**63 and more.
    (np.array([1, 2**63], dtype="uint64"), r"^Column 'c' has dtype uint64 and values of 2\*\*63 or more, which do "
                                           r"not fit int64"),
    (pd.array([2**64 - 1, None], dtype="UInt64"), r"^Column 'c' has dtype UInt64 and values of 2\*\*63 or more"),
    (pd.Series(np.array(["2021-01-01", "300000-01-01"], dtype="datetime64[s]")),
     r"^Column 'c' of dtype datetime64\[s\] holds a value beyond what microseconds hold"),
])
def test_from_df_refuses_a_column_it_does_not_take_by_the_callers_name(column, message):
    df = pd.DataFrame({"c": column, "ok": [1.5, 2.5]})
    with pytest.raises(ValueError, match=message) as info:
        TableSynthesizer.from_df(df)
    assert "300000" not in str(info.value) and "18446744073709551615" not in str(info.value)
