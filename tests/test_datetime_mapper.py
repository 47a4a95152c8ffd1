"""DatetimeTransformer: a timestamp as its quantile feature plus one-hot calendar parts, and back."""
import pickle
from datetime import datetime, timezone
from types import SimpleNamespace

import cloudpickle
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quorvel3.meta import AffineMeta, CategoricalMeta, ConstantMeta, DatetimeMeta, MissingValueMeta
from quorvel3.meta.profile_collection import MetaCollection
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface
from quorvel3.transformer.transformers.categorical_mapper import CategoricalTransformer
from quorvel3.transformer.transformers.datetime_mapper import DatetimeTransformer
from quorvel3.transformer.transformers.quantile_mapper import QuantileTransformer

YEARS = [0, 1, 1900, 1969, 1970, 2000, 2023, 2024, 2100, 9999]
PROFILE = MissingValueMeta(name="t_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.5)
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def seconds(*parts):
    return (datetime(*parts, tzinfo=timezone.utc) - EPOCH).total_seconds()


def part(name, categories, dtype="int32", profile=None):
    if len(categories) == 1:
        return ConstantMeta(name=name, observed_dtype=dtype, categories=categories, missing_value_profile=profile)
    return CategoricalMeta(name=name, observed_dtype=dtype, categories=categories, missing_value_profile=profile,
                           frequencies=[1 / len(categories)] * len(categories))


def datetime_meta(date=False, part_dtype="int32", profile=None, **overrides):
    """A meta whose parts list every value the calendar cases need; LONG parts give int64 lookups."""
    unix = AffineMeta(name="t", observed_dtype="int64" if date else "float64", missing_value_profile=profile,
                      quantiles=[-7e10, 0.0, 1e9, 2e9, 3e11])
    fields = dict(
        name="t", observed_dtype="date" if date else "datetime", unix_meta=unix, missing_value_profile=profile,
        hour_meta=None if date else part("t_hour", list(range(24)), part_dtype, profile),
        dow_meta=part("t_dow", list(range(7)), part_dtype, profile),
        day_meta=part("t_day", list(range(1, 32)), part_dtype, profile),
        month_meta=part("t_month", list(range(1, 13)), part_dtype, profile),
        year_meta=part("t_year", YEARS, part_dtype, profile),
    )
    return DatetimeMeta(**{**fields, **overrides})


def decoded_parts(layer, out):
    """The calendar value each one-hot row selects (None for slot 0)."""
    kinds = {name: kind for kind, name in layer.exogenous_features.items()}
    parts = {}
    for sub in layer.sub_transformers[1:]:
        name = sub.columns[0]
        parts[kinds[name]] = [None if s == 0 else sub.categories[s - 1] for s in out[name].argmax(axis=1)]
    return parts


CALENDAR = [  # timestamp, hour, dow, day, month, year
    (0.0, 0, 3, 1, 1, 1970),
    (seconds(2000, 2, 29, 12, 34, 56), 12, 1, 29, 2, 2000),
    (-1.0, 23, 2, 31, 12, 1969),
    (-0.5, 23, 2, 31, 12, 1969),
    (-1e-12, 23, 2, 31, 12, 1969),  # its float remainder rounds to a whole day
    (86399.9999, 23, 3, 1, 1, 1970),
    (seconds(1900, 1, 1), 0, 0, 1, 1, 1900),
    (seconds(2024, 2, 29), 0, 3, 29, 2, 2024),
    (seconds(2100, 2, 28, 23, 59, 59), 23, 6, 28, 2, 2100),
    (seconds(2100, 3, 1), 0, 0, 1, 3, 2100),
    (seconds(1, 1, 1), 0, 0, 1, 1, 1),
    (seconds(1, 1, 1) - 1, 23, 6, 31, 12, 0),
    (seconds(9999, 12, 31, 23, 59, 59), 23, 4, 31, 12, 9999),
    # Float32 would round this to the next midnight: no autocast keeps the seconds.
    (seconds(2023, 11, 14, 23, 59, 59), 23, 1, 14, 11, 2023),
]


@pytest.mark.parametrize("part_dtype", ["int32", "int64"])
def test_calendar_parts_of_timestamps(apply, part_dtype):
    layer = DatetimeTransformer.from_meta(datetime_meta(part_dtype=part_dtype), False)
    stamps, *expected = zip(*CALENDAR)
    out = apply(layer, {"t": tf.constant(stamps, tf.float64), "other": tf.constant([1.5])})
    assert list(out) == ["t", "other", "t_hour", "t_dow", "t_day", "t_month", "t_year"]
    assert out["t"].dtype == np.float32 and out["t"].shape == (len(stamps),)
    assert [out[name].shape[1] for name in layer.features[1:]] == [25, 8, 32, 13, len(YEARS) + 1]
    assert decoded_parts(layer, out) == dict(zip(["hour", "dow", "day", "month", "year"], map(list, expected)))


def test_calendar_parts_of_dates(apply):
    layer = DatetimeTransformer.from_meta(datetime_meta(date=True, part_dtype="int64"), False)
    assert layer.dtype == "int64" and layer.features == ["t", "t_dow", "t_day", "t_month", "t_year"]
    out = apply(layer, {"t": tf.constant([86400, 0, -86400, int(seconds(2000, 3, 1))], tf.int64)})
    assert decoded_parts(layer, out) == {"dow": [4, 3, 2, 2], "day": [2, 1, 31, 1], "month": [1, 1, 12, 3],
                                         "year": [1970, 1970, 1969, 2000]}


def test_parts_agree_with_pandas_on_a_profiled_frame(apply):
    stamps = ["1969-12-31 23:59:59", "2000-02-29 12:34:56", "2023-11-14 23:59:59", "1900-01-01 00:00:00", None,
              "2024-02-29 00:00:00", "2023-11-15 00:00:00", "1969-07-20 20:17:40"]
    source = PandasDataInterface(pd.DataFrame({"ts": pd.to_datetime(stamps)}))
    metas = MetaCollection.from_table_source(source)
    layer = DatetimeTransformer.from_meta(metas["ts"], False)
    batch = next(iter(source.get_tf_dataset(metas, len(stamps))))
    out = apply(layer, batch)
    present = batch["ts_missing_values"].numpy() == 0
    when = pd.to_datetime(batch["ts"].numpy()[present], unit="s")
    expected = {"hour": when.hour, "dow": when.dayofweek, "day": when.day, "month": when.month, "year": when.year}
    parts = decoded_parts(layer, out)
    assert {kind: list(np.array(values, dtype=object)[present]) for kind, values in parts.items()} == {
        kind: list(values) for kind, values in expected.items()}
    assert all(values[i] is None for values in parts.values() for i in np.flatnonzero(~present))


def test_missing_rows_fall_into_slot_zero_of_every_part(apply):
    layer = DatetimeTransformer.from_meta(datetime_meta(profile=PROFILE), False)
    out = apply(layer, {"t": tf.constant([0.0, 0.0], tf.float64), "t_missing_values": tf.constant([1, 0])})
    assert {kind: values[0] for kind, values in decoded_parts(layer, out).items()} == dict.fromkeys(
        ["hour", "dow", "day", "month", "year"])
    assert decoded_parts(layer, out)["year"][1] == 1970
    np.testing.assert_array_equal(out["t_missing_values"], [1, 0])


@pytest.mark.parametrize(
    "overrides, kinds",
    [
        ({}, ["hour", "dow", "day", "month", "year"]),
        (dict(dow_meta=part("t_dow", [3])), ["hour", "day", "month", "year"]),
        (dict(hour_meta=part("t_hour", [0]), day_meta=part("t_day", [1])), ["dow", "month", "year"]),
        (dict(hour_meta=None, dow_meta=part("t_dow", [3]), day_meta=part("t_day", [1]),
              month_meta=part("t_month", [1]), year_meta=part("t_year", [1970])), []),
    ],
    ids=["all-parts", "constant-dow", "constant-hour-and-day", "all-constant"],
)
def test_from_meta_keeps_the_varying_parts(overrides, kinds):
    layer = DatetimeTransformer.from_meta(datetime_meta(**overrides), False)
    assert layer.name == "DatetimeTransformer_t" and layer.dtype == "float64"
    assert list(layer.exogenous_features.items()) == [(kind, f"t_{kind}") for kind in kinds]
    assert layer.features == ["t"] + [f"t_{kind}" for kind in kinds] and layer.columns == ["t"]
    assert [sub.name for sub in layer.sub_transformers] == ["QuantileTransformer_t"] + [
        f"CategoricalTransformer_t_{kind}" for kind in kinds]
    timestamp = layer.sub_transformers[0]
    assert timestamp._output_distribution == "normal" and timestamp.inverse is False


def test_inverse_from_meta_reads_only_the_timestamp():
    meta = SimpleNamespace(name="t", observed_dtype="date", unix_meta=AffineMeta(
        name="t", observed_dtype="int64", quantiles=[0.0, 86400.0, 864000.0]))
    layer = DatetimeTransformer.from_meta(meta, True)
    assert layer.features == layer.columns == ["t"] and layer.exogenous_features == {}
    assert len(layer.sub_transformers) == 1 and layer.sub_transformers[0].inverse is True


def test_inverse_rebuilds_the_timestamp_alone(apply):
    meta = datetime_meta()
    forward, inverse = DatetimeTransformer.from_meta(meta, False), DatetimeTransformer.from_meta(meta, True)
    stamps = [0.0, 5e8, 1.5e9]
    features = apply(forward, {"t": tf.constant(stamps, tf.float64)})
    out = apply(inverse, features)
    assert list(out) == ["t"] and out["t"].dtype == np.float64
    np.testing.assert_allclose(out["t"], stamps, atol=300)  # the float32 feature's resolution
    direct = {"t": tf.constant([0.0]), "t_hour": tf.constant([[1.0]])}
    assert list(inverse.call(direct)) == ["t"]


def test_call_writes_only_the_listed_parts_into_the_given_map():
    meta = datetime_meta()
    subs = [QuantileTransformer.from_meta(meta.unix_meta, False),
            CategoricalTransformer("week_day", False, list(range(7)), "int32"),
            CategoricalTransformer.from_meta(meta.year_meta, False)]
    layer = DatetimeTransformer("t", False, "float64", {"dow": "week_day", "year": "t_year"}, subs)
    xs = {"t": tf.constant([0.0], tf.float64), "keep": tf.constant([1])}
    out = layer.call(xs, training=False)
    assert out is xs and list(xs) == ["t", "keep", "week_day", "t_year"]
    assert xs["t"].dtype == tf.float32 and xs["keep"].numpy() == [1]
    assert xs["week_day"].numpy().argmax() == 4 and xs["t_year"].numpy().argmax() == YEARS.index(1970) + 1


def test_unknown_kind_or_column_leaves_the_map_unchanged():
    subs = [QuantileTransformer.from_meta(datetime_meta().unix_meta, False), QuantileTransformer.from_meta(
        datetime_meta().unix_meta, False)]
    layer = DatetimeTransformer("t", False, "float64", {"second": "t_second"}, subs)
    xs = {"t": tf.constant([0.0], tf.float64)}
    with pytest.raises(KeyError, match="second"):
        layer.call(xs)
    assert list(xs) == ["t"] and xs["t"].dtype == tf.float64
    with pytest.raises(KeyError, match="'t'"):
        layer.call({"s": tf.constant([0.0], tf.float64)})
    with pytest.raises(TypeError, match="xs"):
        layer.call(None)


def quantile_sub(inverse=False):
    return QuantileTransformer.from_meta(datetime_meta().unix_meta, inverse)


def hour_sub():
    return CategoricalTransformer.from_meta(datetime_meta().hour_meta, False)


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("t", False, "float64", {"a": "x", "b": "x"}, [quantile_sub(), hour_sub(), hour_sub()]), AssertionError,
         "Values in exogenous_features ['x', 'x'] are not unique. Please ensure unique feature names are provided."),
        (("t", False, "float64", {"hour": "t_hour"}, None), AssertionError,
         "DatetimeTransformer was not created with the correct number of sub_transformers, 0, for the number of "
         "features to process, 2."),
        (("t", True, "float64", None, None), AssertionError,
         "DatetimeTransformer should only be created with a single sub_transformer for the inverse call. "
         "Was created with 0."),
        (("t", True, "float64", None, [hour_sub()]), AssertionError, "Was created with 1."),
        (("t", True, "float64", None, [quantile_sub(True), quantile_sub(True)]), AssertionError,
         "Was created with 2."),
        ((b"t", False, "float64"), TypeError, "col"),
        (("t", False, "float64", [("hour", "t_hour")]), TypeError, "exogenous_features"),
        (("t", False, None, None, [quantile_sub()]), TypeError, "'DatetimeTransformer_t'"),
    ],
    ids=["duplicate-names", "forward-count", "inverse-none", "inverse-categorical", "inverse-two", "col-type",
         "map-type", "dtype-none"],
)
def test_constructor_checks(args, error, text):
    with pytest.raises(error) as info:
        DatetimeTransformer(*args)
    assert text in str(info.value)


def test_inverse_construction_discards_the_parts():
    layer = DatetimeTransformer("t", True, "float64", {"hour": "t_hour"}, [quantile_sub(True)])
    assert layer.exogenous_features == {} and layer.features == ["t"]


def test_checks_are_skipped_without_assertions(run_python):
    out = run_python(
        """
        from quorvel3.transformer.transformers.datetime_mapper import DatetimeTransformer
        print(DatetimeTransformer("t", True, "float64", None, None).features)
        """,
        "-O",
    )
    assert out.strip() == "['t']"


def test_config_round_trip():
    forward = DatetimeTransformer.from_meta(datetime_meta(dow_meta=part("t_dow", [3])), False)
    config = forward.get_config()
    assert config["__class__"] == "DatetimeTransformer" and config["dtype"] == "float64"
    assert type(config["exogenous_features"]) is dict
    assert list(config["exogenous_features"].items()) == list(forward.exogenous_features.items())
    assert list(config["sub_transformers"]) == [sub.name for sub in forward.sub_transformers]
    rebuilt = DatetimeTransformer.from_dict(config, False)
    assert (rebuilt.name, rebuilt.features, rebuilt.dtype) == (forward.name, forward.features, forward.dtype)
    assert [type(s) for s in rebuilt.sub_transformers] == [type(s) for s in forward.sub_transformers]
    with pytest.raises(AssertionError, match="single sub_transformer"):
        DatetimeTransformer.from_dict(config, True)

    inverse_config = DatetimeTransformer.from_meta(datetime_meta(), True).get_config()
    assert inverse_config["exogenous_features"] == {}
    assert DatetimeTransformer.from_dict(inverse_config, False).features == ["t"]
    with pytest.raises(AssertionError, match="config for the QuantileTransformer class"):
        DatetimeTransformer.from_dict({**config, "__class__": "QuantileTransformer"}, False)
    with pytest.raises(KeyError, match="__class__"):
        DatetimeTransformer.from_dict({k: v for k, v in config.items() if k != "__class__"}, False)
    with pytest.raises(TypeError, match="d"):
        DatetimeTransformer.from_dict(None, False)


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), (cloudpickle.dumps, cloudpickle.loads)])
def test_pickles_before_and_after_use(dumps, loads):
    layer = DatetimeTransformer.from_meta(datetime_meta(), False)
    xs = {"t": tf.constant([0.0, 1e9], tf.float64)}
    before = loads(dumps(layer))
    expected = {k: v.numpy() for k, v in layer(xs).items()}
    after = loads(dumps(layer))  # its part lookups are built now
    for copy in (before, after):
        out = copy(xs)
        assert copy.features == layer.features and list(out) == list(expected)
        for name, value in expected.items():
            np.testing.assert_array_equal(out[name].numpy(), value)
