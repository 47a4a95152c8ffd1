"""The pandas dtype casts: whole floats to nullable integers, objects to booleans or strings, time units."""
import numpy as np
import pandas as pd
import pytest

from quorvel3.table_source.table_sources.pandas_tools import (
    apply_all_casts,
    cast_float_to_int,
    cast_object_to_bool,
    cast_object_to_string,
    cast_timelike_units,
)

NAN = np.nan
I32_MIN, I32_MAX, I64_MIN, I64_MAX = -(2**31), 2**31 - 1, -(2**63), 2**63 - 1


@pytest.mark.parametrize(
    "values, dtype, cast, cells",
    [
        ([1.0, NAN, 3.0], "float64", "Int32", [1, pd.NA, 3]),
        ([], "float64", "Int32", []),
        ([NAN, NAN], "float64", "Int32", [pd.NA, pd.NA]),
        ([I32_MIN, I32_MAX], "float64", "Int32", [I32_MIN, I32_MAX]),
        ([2.0**31], "float64", "Int64", [2**31]),
        ([-0.0, 2.0], "float64", "Int32", [0, 2]),
        ([1.0, pd.NA], "Float64", "Int32", [1, pd.NA]),
        ([0.0, -1.0, 171.0, NAN], "float32", "Int32", [0, -1, 171, pd.NA]),
        ([1500000.00001, 200.0, -5.0, NAN], "float32", "Int32", [1500000, 200, -5, pd.NA]),
        ([2147483392.0, NAN], "float32", "Int32", [2147483392, pd.NA]),
        ([I32_MIN, I32_MAX, NAN], "float32", "Int64", [I32_MIN, 2**31, pd.NA]),
        ([I32_MIN - 1, 2**31, NAN], "float32", "Int64", [I32_MIN, 2**31, pd.NA]),
        ([9223370937343175807.0, NAN], "float32", "Int64", [2**63 - 2**40, pd.NA]),
        ([10.000000001, 171.000000001], "float32", "Int32", [10, 171]),
    ],
)
def test_whole_floats_become_nullable_integers(values, dtype, cast, cells):
    series = pd.Series(values, dtype=dtype, index=range(10, 10 + len(values)))
    result = cast_float_to_int(series)
    assert result.dtype == cast and result is not series
    assert result.tolist() == cells
    assert result.index.equals(series.index)


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([1e19], "float64"), ([2.0**63], "float64"), ([-(2.0**63) * 2], "float64"), ([np.inf, 1.0], "float64"),
        ([0.5, 1.0], "float64"), ([1.5, pd.NA], "Float32"), ([1.79769313e308, 1.79769313e308, NAN], "float64"),
        ([1e-45, 1e-45, NAN], "float32"), ([I64_MIN, I64_MAX, NAN], "float32"), ([0.0, -1.0, 171.1], "float32"),
        ([0.000001, 1.0, 2.0], "float32"), ([1.0, -15.0001, -27.0], "float32"), ([1.0, 0.0, 1e-09], "float32"),
    ],
)
def test_other_floats_are_returned_unchanged(values, dtype):
    series = pd.Series(values, dtype=dtype)
    assert cast_float_to_int(series) is series


@pytest.mark.parametrize(
    "series",
    [pd.Series([1.0], dtype="float16"), pd.Series([1, 2]), pd.Series(pd.to_datetime(["2022-12-31", "2023-12-31"]))],
)
def test_float_cast_refuses_other_dtypes(series):
    with pytest.raises(ValueError) as info:
        cast_float_to_int(series)
    assert str(info.value) == f"Expected series with float-like dtype. Received dtype: {series.dtype}"


@pytest.mark.parametrize(
    "values, missing, cells",
    [
        ([True, None, False], [], [True, pd.NA, False]),
        ([True, False, pd.NA], [], [True, False, pd.NA]),
        ([True, False, "?"], ["?"], [True, False, pd.NA]),
        ([True, False, ""], [""], [True, False, pd.NA]),
        ([np.bool_(True), NAN], [], [True, pd.NA]),
        ([None, NAN], [], [pd.NA, pd.NA]),
        ([], [], []),
    ],
)
def test_boolean_objects_become_nullable_booleans(values, missing, cells):
    series = pd.Series(values, dtype=object, name="flag")
    result = cast_object_to_bool(series, missing)
    assert result.dtype == "boolean" and result.name == "flag"
    assert result.tolist() == cells


@pytest.mark.parametrize(
    "values, missing",
    [
        ([True, False, "?"], []),
        (["True", "False"], []),
        ([1, 0, True], []),
        (["just", "a", "city", "boy", pd.NA], []),
        ([[True], {"a": 1}], []),
    ],
)
def test_other_objects_are_not_booleans(values, missing):
    series = pd.Series(values, dtype=object)
    assert cast_object_to_bool(series, missing) is series


@pytest.mark.parametrize("missing", [("?",), None, set()])
def test_boolean_cast_needs_a_list(missing):
    with pytest.raises(TypeError, match="missing_values"):
        cast_object_to_bool(pd.Series([1.0]), missing)


@pytest.mark.parametrize("cast", [lambda s: cast_object_to_bool(s, []), cast_object_to_string])
@pytest.mark.parametrize(
    "series",
    [
        pd.Series(pd.to_datetime(["2022-12-31", "2023-12-31"])),
        pd.Series([-1, -2, -100000], dtype="int"),
        pd.Series([1, 2, 3, None], dtype="Int32"),
        pd.Series([], dtype="float"),
        pd.Series([NAN, 1.2, 2.54], dtype="float32"),
    ],
)
def test_object_casts_refuse_other_kinds(cast, series):
    with pytest.raises(ValueError) as info:
        cast(series)
    assert str(info.value) == f"Expected series with object-like dtype. Received dtype: {series.dtype}"


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([1, 2, 3], object), ([], object), ([None] * 4, object), ([pd.NA, pd.NaT, "hi there"], object),
        ([NAN, None, pd.NA, pd.NaT, "string", 1, 1.2, False], object), ([None] * 4, "string"),
        ([bytes([1, 255]), b"ok", "ok", None], object),  # bytes as their repr, UTF-8 or not
    ],
)
def test_string_cast(values, dtype):
    result = cast_object_to_string(pd.Series(values, dtype=dtype))
    assert result.dtype == pd.StringDtype()
    assert [v if isinstance(v, str) else None for v in result.tolist()] == [
        str(v) if not pd.isna(v) else None for v in values
    ]


@pytest.mark.parametrize(
    "unit, target",
    [
        ("datetime64[s]", "datetime64[ns]"), ("datetime64[ms]", "datetime64[ns]"), ("datetime64[us]", "datetime64[ns]"),
        ("datetime64[ns]", "datetime64[ns]"), ("timedelta64[s]", "timedelta64[ns]"),
        ("timedelta64[ms]", "timedelta64[ns]"), ("timedelta64[us]", "timedelta64[ns]"),
    ],
)
def test_time_units(unit, target):
    series = pd.Series(np.array([1000, 2000]).astype(unit), name="t")
    result = cast_timelike_units(series)
    assert result is not series
    pd.testing.assert_series_equal(result, series.astype(target))


def test_zone_aware_times_keep_their_zone_in_nanoseconds():
    series = pd.Series(pd.to_datetime(["2021-06-01 10:00"]).tz_localize("Etc/GMT-2").as_unit("s"))
    result = cast_timelike_units(series)
    assert str(result.dtype) == "datetime64[ns, Etc/GMT-2]" and result[0] == series[0]


@pytest.mark.parametrize("series, target", [
    # A value beyond the years nanoseconds hold (1677 to 2262) keeps the column in microseconds.
    (pd.Series(np.array(["2021-01-01", "9999-12-31", "NaT"], dtype="datetime64[s]")), "datetime64[us]"),
    (pd.Series(np.array(["1500-01-01"], dtype="datetime64[ms]")), "datetime64[us]"),
    (pd.Series(np.array(["2262-04-11T23:47:16.854775"], dtype="datetime64[us]")), "datetime64[ns]"),
    (pd.Series(np.array([400 * 365], dtype="timedelta64[D]").astype("timedelta64[s]")), "timedelta64[us]"),
    (pd.Series(pd.DatetimeIndex(np.array(["9999-12-31"], dtype="datetime64[s]")).tz_localize("Asia/Tokyo")),
     "datetime64[us, Asia/Tokyo]"),
])
def test_times_beyond_nanoseconds_are_cast_to_microseconds(series, target):
    result = cast_timelike_units(series)
    assert str(result.dtype) == target and result.equals(series.astype(result.dtype))


def test_times_beyond_microseconds_are_refused_by_the_columns_name():
    series = pd.Series(np.array(["2021-01-01", "300000-01-01"], dtype="datetime64[s]"), name="maturity")
    with pytest.raises(ValueError, match=r"^Column 'maturity' of dtype datetime64\[s\] holds a value beyond") as info:
        cast_timelike_units(series)
    assert "300000" not in str(info.value)


def test_time_cast_refuses_other_dtypes():
    with pytest.raises(ValueError) as info:
        cast_timelike_units(pd.Series([1]))
    assert str(info.value) == "Expected series with datetime64 or timedelta64 dtypes. Received dtype: int64"


def test_apply_all_casts():
    df = pd.DataFrame(
        {
            "int": pd.Series([I32_MAX, I32_MIN, 7, None], dtype="Int32"),
            "int_float": pd.Series([2147483648.0, -2147484000.0, 7.0, NAN], dtype="float32"),
            "int_float_cant_cast": pd.Series([0.0, 2.0**63, 7.0, NAN], dtype="float32"),
            "float": pd.Series([2147483648.0, -2147484000.0, 12.5, NAN], dtype="float32"),
            "obj_bool": pd.Series([True, False, False, pd.NA], dtype=object),
            "obj_mixed": pd.Series([NAN, "string", 1, False], dtype="string"),
            "obj_num": pd.Series([1, 2, 3, 3], dtype=object),
            "empty_text": pd.Series([None] * 4, dtype="string"),
            "datetime_seconds_col": pd.Series(
                pd.to_datetime(["2023-12-31", "2024-12-31", "2001-1-1", "2001-1-1"])
            ).astype("datetime64[s]"),
            "bool_col": [True, False, False, False],
        }
    ).set_axis([5, 6, 7, 8])
    before = df.dtypes.copy()
    result = apply_all_casts(df)
    assert result is not df and (df.dtypes == before).all()
    assert list(result) == list(df) and result.index.equals(df.index)
    assert result.dtypes.astype(str).tolist() == [
        "Int32", "Int64", "float32", "float32", "boolean", "string", "string", "boolean", "datetime64[ns]", "bool"
    ]
    assert result["int_float"].tolist() == [2147483648, -2147483904, 7, pd.NA]
    assert result["obj_num"].tolist() == ["1", "2", "3", "3"]
    assert result["obj_mixed"].tolist() == [pd.NA, "string", "1", "False"]
    assert (result["datetime_seconds_col"] == df["datetime_seconds_col"]).all()


def test_uint32_beyond_int32_becomes_int64():
    df = pd.DataFrame({"wide": pd.Series([2**32 - 1, None], dtype="UInt32"),
                       "narrow": pd.Series([2**31 - 1, None], dtype="UInt32")})
    result = apply_all_casts(df)
    assert result.dtypes.astype(str).tolist() == ["Int64", "UInt32"]
    assert result["wide"].tolist() == [2**32 - 1, pd.NA]


def test_unhashable_objects_become_text():
    df = pd.DataFrame({"l": pd.Series([[1], {"a": 1}, None], dtype=object), "n": pd.Series([0, 1, None], dtype=object)})
    result = apply_all_casts(df)
    assert result["l"].tolist() == ["[1]", "{'a': 1}", pd.NA] and result["n"].tolist() == ["0", "1", pd.NA]


def test_apply_all_casts_mapping():
    df = pd.DataFrame({"flag": pd.Series([True, "n/a"], dtype=object), "x": [1.5, 2.5]})
    assert apply_all_casts(df, {"flag": ["n/a"], "x": ("not read",)})["flag"].tolist() == [True, pd.NA]
    assert apply_all_casts(df)["flag"].dtype == "string"
    with pytest.raises(TypeError, match="missing_values"):
        apply_all_casts(df, {"flag": ("n/a",)})


def test_apply_all_casts_leaves_other_frames_equal():
    df = pd.DataFrame({"int_col": [1, 2, 3], "datetime_col": pd.to_datetime(["2022-12-31", "2023-12-31", "2000-1-1"]),
                       "bool_col": [True, False, False]})
    pd.testing.assert_frame_equal(apply_all_casts(df), df)
