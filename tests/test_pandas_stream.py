"""The pandas training stream: batches, the missing-value encoding, time units, the signature, and the
way back from sampled tensors to a frame."""
import datetime
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from frames import mixed_frame
from quorvel3.table_source.table_sources import PandasDataInterface
from quorvel3.utils import aggregate_records

COMPANION = "{}_missing_values"


class Meta:
    """The one attribute of a meta that the stream reads."""

    def __init__(self, companion=None):
        self.missing_value_profile = None if companion is None else Profile(companion)


class Profile:
    def __init__(self, name):
        self.name = name


def collection_for(src, profiled=None):
    """A stand-in collection: columns with missing cells (or those named) get a companion."""
    profiled = profiled if profiled is not None else [c for c in src.columns if src.get_missing_value_count(c)]
    return {c: Meta(COMPANION.format(c) if c in profiled else None) for c in src.columns}


def batches(src, batch_size, collection=None):
    return list(src._generate_data(profile_collection=collection or collection_for(src), batch_size=batch_size))


def reference_batches(src, batch_size, collection):
    """Row by row through the public row processing, as a plain Python source would stream."""
    times = {c for c, d in src._schema_raw.items() if d in ("datetime64[ns]", "timedelta64[ns]")}
    rows, out = src.num_rows, []
    for first in range(0, rows, batch_size):
        positions = [(first + i) % rows for i in range(batch_size)]
        records = src.raw_dataframe.iloc[positions].to_dict("records")
        processed = [src.process_data_row(record, src._schema_raw, collection) for record in records]
        cast = [{k: src._cast_value_to_tf_acceptable_type(v) if k in times else v for k, v in row.items()}
                for row in processed]
        out.append(aggregate_records(cast))
    return out


@pytest.mark.parametrize("rows, batch_size", [(37, 8), (37, 37), (200, 64)])
def test_native_batches_equal_the_row_by_row_reference(rows, batch_size):
    src = PandasDataInterface(mixed_frame(rows))
    collection = collection_for(src)
    signature = src._get_tf_signature(profile_collection=collection, batch_size=batch_size)
    native, reference = batches(src, batch_size, collection), reference_batches(src, batch_size, collection)
    assert len(native) == len(reference) == -(-rows // batch_size)
    for got, expected in zip(native, reference):
        assert list(got) == list(expected) and set(got) == set(signature)
        for key, spec in signature.items():
            want = np.asarray(expected[key], dtype=spec.dtype.as_numpy_dtype)
            assert got[key].dtype == want.dtype and len(got[key]) == batch_size
            if spec.dtype == tf.string:
                assert got[key].tolist() == want.tolist()
            else:
                np.testing.assert_array_equal(got[key], want)


class Relay(PandasDataInterface):
    """Overrides the row processing without changing it: the stream goes row by row through it."""

    def process_data_row(self, row, schema, profile_collection):
        return super().process_data_row(row, schema, profile_collection)


class Shifted(PandasDataInterface):
    """Streams every time value one second later."""

    @staticmethod
    def _cast_value_to_tf_acceptable_type(value):
        return PandasDataInterface._cast_value_to_tf_acceptable_type(value) + 1


def test_overridden_row_processing_streams_the_same_batches():
    df = mixed_frame(37)
    native_source, relay = PandasDataInterface(df), Relay(df)
    collection = collection_for(native_source)
    signature = native_source._get_tf_signature(profile_collection=collection, batch_size=8)
    native, relayed = batches(native_source, 8, collection), batches(relay, 8, collection)
    assert len(native) == len(relayed) == 5
    for got, expected in zip(relayed, native):
        assert list(got) == list(expected)
        for key, spec in signature.items():
            as_streamed = np.asarray(got[key], dtype=spec.dtype.as_numpy_dtype)
            if spec.dtype == tf.string:
                assert as_streamed.tolist() == expected[key].tolist()
            else:
                np.testing.assert_array_equal(as_streamed, expected[key])


def test_the_stream_uses_an_overridden_time_conversion():
    src = Shifted(pd.DataFrame({"t": pd.to_datetime(["1970-01-02"]), "i": [5]}))
    (batch,) = src.get_tf_dataset(profile_collection=collection_for(src), batch_size=1)
    assert batch["t"].numpy().tolist() == [86401.0] and batch["i"].numpy().tolist() == [5]


def test_every_row_trains_and_passes_repeat():
    src = PandasDataInterface(pd.DataFrame({"i": range(10)}))
    collection = collection_for(src)
    dataset = src.get_tf_dataset(profile_collection=collection, batch_size=3)
    for _ in range(2):
        assert [b["i"].numpy().tolist() for b in dataset] == [[0, 1, 2], [3, 4, 5], [6, 7, 8], [9, 0, 1]]
    assert [b["i"].tolist() for b in batches(src, 10)] == [list(range(10))]


@pytest.mark.parametrize(
    "batch_size, message",
    [(11, "Batch size 11 is larger than the number of rows 10"), (0, "Batch size must be at least 1, got 0")],
)
def test_batch_size_is_checked_at_the_first_pull(batch_size, message):
    src = PandasDataInterface(pd.DataFrame({"i": range(10)}))
    generator = src._generate_data(profile_collection=collection_for(src), batch_size=batch_size)
    with pytest.raises(ValueError, match=message):
        next(generator)
    assert list(generator) == []  # a pass that failed is over
    if batch_size > 0:
        dataset = src.get_tf_dataset(profile_collection=collection_for(src), batch_size=batch_size)
        with pytest.raises(tf.errors.InvalidArgumentError, match=message):
            next(iter(dataset))


@pytest.mark.parametrize("batch_size", [3.0, True, None])
def test_generate_data_refuses_other_batch_sizes(batch_size):
    src = PandasDataInterface(pd.DataFrame({"i": range(10)}))
    with pytest.raises(TypeError, match="batch_size"):
        src._generate_data(collection_for(src), batch_size)


NAT = pd.NaT


@pytest.mark.parametrize(
    "values, dtype, stream, codes",
    [
        (pd.to_datetime(["1970-01-02", None]), None, [86400.0, 0.0], [0, 1]),
        # Durations travel as whole microseconds, floored.
        (pd.to_timedelta(["90min", "1.5s", "-1.5s", "0.0000015s", None]), None,
         [5_400_000_000, 1_500_000, -1_500_000, 1, 0], [0, 0, 0, 0, 1]),
        ([5, None], "Int64", [5, 0], [0, 1]),
        (["x", None], "string", ["x", "\ufffd"], [0, 1]),
        ([1.5, np.nan], "float64", [1.5, 0.0], [0, 1]),
        ([1.5, np.nan], "float32", [1.5, 0.0], [0, 1]),
        ([True, None], "boolean", [True, False], [0, 1]),
        ([2**32 - 2, None], "UInt64", [2**32 - 2, 0], [0, 1]),
        ([7, None], "UInt32", [7, 0], [0, 1]),
    ],
)
def test_missing_cells_with_a_profile(values, dtype, stream, codes):
    src = PandasDataInterface(pd.DataFrame({"c": pd.Series(values, dtype=dtype)}))
    (batch,) = batches(src, len(values), collection_for(src, ["c"]))
    assert batch["c"].tolist() == stream and batch["c_missing_values"].tolist() == codes
    assert batch["c_missing_values"].dtype == np.int32


def test_a_present_column_with_a_profile_streams_code_zero():
    src = PandasDataInterface(pd.DataFrame({"c": [1, 2]}))
    (batch,) = batches(src, 2, collection_for(src, ["c"]))
    assert batch["c"].tolist() == [1, 2] and batch["c_missing_values"].tolist() == [0, 0]


@pytest.mark.parametrize(
    "present, missing, dtype",
    [
        (1.5, np.nan, "float64"),
        (1.5, np.nan, "float32"),
        (pd.Timestamp("1970-01-02"), pd.NaT, None),
        (pd.Timedelta("1s"), pd.NaT, None),
        (5, None, "Int64"),
        ("x", None, "string"),
    ],
)
def test_missing_cells_without_a_profile_are_refused_before_any_batch(present, missing, dtype):
    # The missing cell is in the last batch: refused when the stream is made, and by a pass before
    # its first batch.
    src = PandasDataInterface(pd.DataFrame({"c": pd.Series([present] * 9 + [missing], dtype=dtype)}))
    collection = collection_for(src, [])
    message = "Column 'c' holds a missing value but its meta has no missing-value profile, so it cannot be streamed."
    with pytest.raises(ValueError, match=re.escape(message)):
        src.get_tf_dataset(profile_collection=collection, batch_size=2)
    with pytest.raises(ValueError, match=re.escape(message)):
        next(src._generate_data(profile_collection=collection, batch_size=2))


def test_uint32_values_beyond_int32_stream_as_int64():
    src = PandasDataInterface(pd.DataFrame({"u": pd.Series([1, 2**31, None], dtype="UInt32")}))
    (batch,) = batches(src, 3)
    assert batch["u"].dtype == np.int64 and batch["u"].tolist() == [1, 2**31, 0]
    assert src._get_tf_signature(collection_for(src))["u"].dtype == tf.int64
    assert src.get_unique_diff("u") == [2**31 - 1]


def test_signature():
    src = PandasDataInterface(pd.DataFrame({"a": [1.5], "b": ["x"], "t": pd.to_datetime(["2020-01-01"])}))
    collection = {"t": Meta(), "b": Meta("b_missing_values"), "a": Meta()}
    signature = src._get_tf_signature(profile_collection=collection, batch_size=64)
    assert list(signature) == ["t", "b", "b_missing_values", "a"]
    assert signature["t"] == tf.TensorSpec((64,), tf.float64)
    assert signature["b"] == tf.TensorSpec((64,), tf.string)
    assert signature["b_missing_values"] == tf.TensorSpec((64,), tf.int32)
    assert src._get_tf_signature(collection)["a"] == tf.TensorSpec((), tf.float64)
    with pytest.raises(TypeError, match="batch_size"):
        src._get_tf_signature(collection, 64.0)
    with pytest.raises(KeyError):
        src._get_tf_signature({**collection, "zz": Meta()}, 4)


def test_a_collection_without_a_column_fails_at_the_first_pull():
    src = PandasDataInterface(pd.DataFrame({"a": [1], "b": [2]}))
    dataset = src.get_tf_dataset(profile_collection={"a": Meta()}, batch_size=1)
    with pytest.raises(tf.errors.OpError, match="KeyError"):
        next(iter(dataset))


def test_dataset_elements():
    src = PandasDataInterface(mixed_frame(20))
    collection = collection_for(src)
    dataset = src.get_tf_dataset(profile_collection=collection, batch_size=8)
    assert dataset.element_spec == src._get_tf_signature(profile_collection=collection, batch_size=8)
    first = next(iter(dataset))
    assert first["city"].dtype == tf.string and first["city"].numpy()[0].decode().startswith("city_")
    assert first["wait"].dtype == tf.int64 and first["created"].dtype == tf.float64


def test_process_data_row():
    src = PandasDataInterface(pd.DataFrame({"a": [1.0, 2.5], "n": pd.Series([1, None], dtype="Int64")}))
    collection = collection_for(src, ["n"])
    row = {"a": 2.5, "n": pd.NA}
    assert src.process_data_row(row, src._schema_raw, collection) == {"a": 2.5, "n": 0, "n_missing_values": 1}
    assert row == {"a": 2.5, "n": pd.NA}
    with pytest.raises(TypeError, match="row"):
        src.process_data_row(list(row.items()), {}, collection)
    with pytest.raises(TypeError, match="schema"):
        src.process_data_row(row, list(src._schema_raw.items()), collection)


@pytest.mark.parametrize(
    "value, possible, replacement, cell, code",
    [
        (None, [pd.NA], 0, 0, 1),
        (np.nan, [np.float64("nan")], 0.0, 0.0, 1),
        (3, [pd.NA], 0, 3, 0),
        (np.nan, [], 0.0, 0.0, 0),
    ],
)
def test_pandas_row_splitter(value, possible, replacement, cell, code):
    row = PandasDataInterface._process_missing_value_row(
        col="c", missing_value_col="m", value=value, possible_missing_values=possible,
        missing_value_replacement=replacement,
    )
    assert list(row) == ["c", "m"] and row == {"c": cell, "m": code}


@pytest.mark.parametrize(
    "value, number",
    [
        (pd.Timestamp("1970-01-02"), 86400.0),
        (datetime.datetime(1970, 1, 1, 0, 1), 60.0),
        (pd.Timestamp("1970-01-01 02:00", tz="Etc/GMT-2"), 0.0),
        (np.datetime64(1_500_000_000, "s").astype("datetime64[ns]"), 1.5e9),
        # Durations in whole microseconds, floored, as the native stream carries them.
        (np.timedelta64(90, "m"), 5_400_000_000),
        (pd.Timedelta(seconds=1.5), 1_500_000),
        (pd.Timedelta(nanoseconds=-1), -1),
        (datetime.timedelta(minutes=1), 60_000_000),
        (0.0, 0.0),
        ("x", "x"),
    ],
)
def test_time_values_become_numbers_of_the_stream(value, number):
    result = PandasDataInterface._cast_value_to_tf_acceptable_type(value)
    assert result == number and type(result) is type(number)


def test_a_missing_time_becomes_nan():
    assert np.isnan(PandasDataInterface._cast_value_to_tf_acceptable_type(pd.NaT))


# ---- rebuilding a frame from sampled tensors ----------------------------------------------------


def test_round_trip_through_the_stream():
    df = pd.DataFrame(
        {
            "start date": pd.to_datetime(["2021-03-04 10:30:15", None, "1999-12-31"], format="ISO8601"),
            "wait": pd.to_timedelta([90, 0, None], unit="s"),
            "label": ["x", None, "é"],
            "n": pd.Series([1, None, 3], dtype="Int64"),
            "f": [0.5, 1.5, np.nan],
        }
    )
    src = PandasDataInterface(df)
    collection = collection_for(src)
    (batch,) = src.get_tf_dataset(profile_collection=collection, batch_size=3)
    rebuilt = src.from_tensors(dict(batch), profile_collection=collection, spark="ignored")
    pd.testing.assert_frame_equal(rebuilt, df)
    assert rebuilt["label"].tolist() == ["x", None, "é"]


def test_from_tensors_keeps_out_of_range_codes_and_ignores_extra_tensors():
    src = PandasDataInterface(pd.DataFrame({"v": [1.0, np.nan, 3.5]}))
    collection = collection_for(src)
    tensors = {"v": tf.constant([1.5, 2.5, 3.5], tf.float64), "v_missing_values": tf.constant([0, 1, 5]),
               "other": tf.constant([1, 2, 3])}
    rebuilt = src.from_tensors(tensors, collection)
    assert list(rebuilt) == ["v"] and rebuilt["v"].tolist()[0] == 1.5 and np.isnan(rebuilt["v"][1])
    assert rebuilt["v"][2] == 3.5
    with pytest.raises(TypeError, match="tensors"):
        src.from_tensors(list(tensors.items()), collection)
    with pytest.raises(KeyError):
        src.from_tensors({"v": tensors["v"]}, collection)  # the companion was never sampled
    with pytest.raises(KeyError):
        src.from_tensors(tensors, {"zz": Meta()})


def test_values_that_print_alike_come_back_through_the_stream_each_of_its_own_type():
    codes = pd.Series([1, "1", True, "True", 1.5, "1.5", datetime.date(2021, 1, 1), "2021-01-01", b"x", "x", "b'x'",
                       bytes([1, 255]), np.int64(1), "1 (int)", None], dtype=object)
    src = PandasDataInterface(pd.DataFrame({"c": codes}))
    assert src.get_nunique("c") == 14
    collection = collection_for(src)
    (batch,) = src.get_tf_dataset(profile_collection=collection, batch_size=len(codes))
    rebuilt = src.from_tensors(dict(batch), profile_collection=collection)["c"]
    assert [(type(v), v) for v in rebuilt] == [(type(v), v) for v in codes]


def test_an_enumerated_uint32_column_is_refused_beyond_its_dtype_not_wrapped():
    src = PandasDataInterface(pd.DataFrame({"id": pd.Series([2**32 - 2, 2**32 - 1], dtype="UInt32")}))
    enumerated = Meta()
    enumerated.intervals = [1]
    rebuilt = src.from_tensors({"id": tf.constant([2**32 - 2, 2**32 - 1], tf.int64)}, {"id": enumerated})
    pd.testing.assert_series_equal(rebuilt["id"], pd.Series([2**32 - 2, 2**32 - 1], dtype="UInt32"), check_names=False)
    message = "Column 'id' was sampled beyond the range of its dtype UInt32"
    for beyond in (2**32, -1):
        with pytest.raises(ValueError, match=message) as info:
            src.from_tensors({"id": tf.constant([2**32 - 1, beyond], tf.int64)}, {"id": enumerated})
        assert str(beyond) not in str(info.value)


NAT, NAN = np.datetime64("NaT"), float("nan")


@pytest.mark.parametrize(
    "column, sampled, codes, expected",
    [
        (np.array([1, 9], dtype="int32"), tf.constant([3, 4]), None, pd.Series([3, 4], dtype="int32")),
        # Integers within the real range, in integer arithmetic: near int64's ends floats are off.
        (np.array([2**63 - 1000, 2**63 - 1]), tf.constant([-2**63, 2**63 - 1], tf.int64), None,
         pd.Series([2**63 - 1000, 2**63 - 1])),
        (pd.array([-2**63 + 5, None, 0], dtype="Int64"), tf.constant([-2**63, 7], tf.int64), [0, 1],
         pd.Series([-2**63 + 5, None], dtype="Int64")),
        (np.array([1, 2, 9], dtype="int32"), tf.constant([-5, 40, 2]), None, pd.Series([1, 9, 2], dtype="int32")),
        (pd.array([1, None, 9], dtype="Int32"), tf.constant([-5, 40]), [0, 0], pd.Series([1, 9], dtype="Int32")),
        (np.array([0.5, np.nan], dtype="float32"), tf.constant([0.5, 2.5]), [0, 1],
         pd.Series([0.5, NAN], dtype="float32")),
        (np.array([0.5, np.nan], dtype="float32"), tf.constant([0.5, 2.5]), [1, 1],
         pd.Series([NAN, NAN], dtype="float32")),
        ([1.0, np.nan, 5.0], tf.constant([3, 4]), [0, 1], pd.Series([3.0, NAN])),  # whole floats trained as Int32
        ([0.25, 1.5], tf.constant([0.123456, 1.26], tf.float64), None, pd.Series([0.12, 1.26])),  # their digits
        (pd.array([1, None, 9], dtype="Int32"), tf.constant([3, 4]), [1, 0], pd.Series([None, 4], dtype="Int32")),
        (pd.array([True, None], dtype="boolean"), tf.constant([True, False]), [0, 1],
         pd.Series([True, None], dtype="boolean")),
        (["é", None], tf.constant(["é".encode(), b"x"]), [0, 1], pd.Series(["é", None], dtype=object)),
        (pd.Series(["é", None], dtype="string"), tf.constant([b"x", b"x"]), [0, 1],
         pd.Series(["x", None], dtype="string")),
        (pd.Series([1, "a", np.nan], dtype=object), tf.constant([b"1", b"a", b"a"]), [0, 0, 1],
         pd.Series([1, "a", NAN], dtype=object)),  # the real values, and the column's own missing marker
        (pd.Categorical([1, 2], categories=[3, 2, 1], ordered=True), tf.constant([b"2", b"1"]), None,
         pd.Series(pd.Categorical([2, 1], categories=[3, 2, 1], ordered=True))),
        (pd.to_datetime(["1970-01-01", "1970-01-05", None]), tf.constant([86400.5, 0.0], tf.float64), [0, 1],
         pd.Series(pd.to_datetime(["1970-01-02", None]))),  # whole days
        (pd.to_datetime(["2020-01-01", None]), tf.constant([86400.0, 0.0], tf.float64), [0, 1],
         pd.Series(pd.to_datetime(["2020-01-01", None]))),  # within the real range
        (pd.to_datetime(["2020-01-01", None]).as_unit("s"), tf.constant([1.0, 2.0], tf.float64), [1, 1],
         pd.Series([NAT, NAT], dtype="datetime64[s]")),
        # Durations come back from microseconds, on the real column's unit and within its range.
        (pd.to_timedelta([1, 5400, None], unit="s"), tf.constant([5_399_999_997, 7], tf.int64), [0, 1],
         pd.Series(pd.to_timedelta([5400, None], unit="s"))),
        (pd.to_timedelta([60, 5400], unit="s"), tf.constant([5_400_000_000, 70_000_000], tf.int64), None,
         pd.Series(pd.to_timedelta([90, 1], unit="min"))),  # whole minutes
        (pd.to_timedelta([5, 900], unit="ms"), tf.constant([1_234, 377_400, 2_000_000], tf.int64), None,
         pd.Series(pd.to_timedelta([5, 377, 900], unit="ms"))),  # whole milliseconds
    ],
)
def test_a_sampled_column_comes_back_in_its_fitted_dtype(column, sampled, codes, expected):
    src = PandasDataInterface(pd.DataFrame({"c": column}))
    tensors = {"c": sampled} if codes is None else {"c": sampled, "c_missing_values": tf.constant(codes)}
    drawn = sampled.numpy()
    rebuilt = src.from_tensors(tensors, collection_for(src, [] if codes is None else ["c"]))
    pd.testing.assert_series_equal(rebuilt["c"], expected, check_names=False)
    assert [type(v) for v in rebuilt["c"]] == [type(v) for v in expected]
    np.testing.assert_array_equal(sampled.numpy(), drawn)  # the values are held in range in a copy of its own


@pytest.mark.parametrize(
    "kind, values, expected",
    [
        ("datetime", [0.0, 86400.0, 86400.5, None],
         ["1970-01-01", "1970-01-02", "1970-01-02 00:00:00.5", None]),
        ("timedelta", [5_400_000_000, 1_500, 0, None],
         [pd.Timedelta("1h30min"), pd.Timedelta("1.5ms"), pd.Timedelta(0), None]),
    ],
)
def test_time_postprocessing_reads_the_numbers_of_the_stream(kind, values, expected):
    series = pd.Series(values, dtype=object).where(pd.notna(pd.Series(values)), pd.NaT)
    result = getattr(PandasDataInterface, f"_apply_pandas_column_postprocessing_{kind}")(series)
    assert result.dtype == ("datetime64[ns]" if kind == "datetime" else "timedelta64[ns]")
    wanted = pd.to_datetime(expected, format="ISO8601") if kind == "datetime" else pd.to_timedelta(expected)
    assert result.tolist() == list(wanted)


def test_sampled_seconds_with_missing_rows_are_read_whatever_the_memory_held_before():
    # pandas reads float seconds through scratch rows that it leaves unset where a value is missing:
    # freed arrays of huge floats are what those rows hold next.
    seconds = pd.Series([1.6e9] + [None] * 299, dtype="float64")
    for _ in range(20):
        litter = [np.full(len(seconds), 1e300) for _ in range(6)]
        del litter
        times = PandasDataInterface._apply_pandas_column_postprocessing_datetime(seconds)
        assert times.dtype == "datetime64[ns]" and times.isna().sum() == 299
        assert times[0] == pd.Timestamp(1.6e9, unit="s")


def test_postprocessing_touches_only_time_columns():
    src = PandasDataInterface(pd.DataFrame({"i": [1], "when": pd.to_datetime(["2020-01-01"])}))
    frame = pd.DataFrame({"i": [86400], "when": [86400.0]})
    assert src._apply_pandas_postprocessing(frame) is frame
    assert frame["i"].tolist() == [86400] and frame["when"].tolist() == [pd.Timestamp("1970-01-02")]
    plain = PandasDataInterface(pd.DataFrame({"i": [1]}))
    untouched = pd.DataFrame({"i": [5]})
    assert plain._apply_pandas_postprocessing(untouched) is untouched
    with pytest.raises(KeyError):
        src._apply_pandas_postprocessing(pd.DataFrame({"i": [1]}))
