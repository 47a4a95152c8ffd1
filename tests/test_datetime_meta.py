"""DatetimeMeta: the timestamp as an AffineMeta and the calendar parts as categorical or constant metas."""
import pytest
from pydantic import ValidationError

from quorvel3.meta import AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, DatetimeMeta, MissingValueMeta
from quorvel3.nature import Nature
from quorvel3.storage_kind import ColumnType

ROOT = "__root__"
PROFILE = MissingValueMeta(name="t_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.2)


def range_refusal(part, limits):
    return f"Categories used to create {part} not within allowed range of {limits} (column 't')."


HOUR = range_refusal("hour_meta of datetime meta", "0-23")


def part(name, categories):
    if len(categories) == 1:
        return ConstantMeta(name=name, observed_dtype="int32", categories=categories)
    return CategoricalMeta(name=name, observed_dtype="int32", categories=categories,
                           frequencies=[1 / len(categories)] * len(categories))


def fields(**overrides):
    base = dict(
        name="t", observed_dtype=ColumnType.DATETIME,
        unix_meta=AffineMeta(name="t", observed_dtype="float64", quantiles=[0.0, 1e9]),
        hour_meta=part("t_hour", list(range(24))), dow_meta=part("t_dow", [0, 7]), day_meta=part("t_day", [1, 31]),
        month_meta=part("t_month", [1, 12]), year_meta=part("t_year", [-40, 3000]),
    )
    return {**base, **overrides}


def datetime_meta(**overrides):
    return DatetimeMeta(**fields(**overrides))


def errors_of(**overrides):
    with pytest.raises(ValidationError) as info:
        datetime_meta(**overrides)
    return [(error["loc"][0], error["msg"]) for error in info.value.errors()]


def test_fields_and_config_map():
    meta = datetime_meta(missing_value_profile=PROFILE)
    assert meta.nature is Nature.CONTINUOUS
    assert list(DatetimeMeta.__fields__) == ["name", "observed_dtype", "nature", "missing_value_profile", "unix_meta",
                                             "hour_meta", "dow_meta", "day_meta", "month_meta", "year_meta"]
    config = meta.get_config()
    assert list(config) == ["__class__", "name", "observed_dtype", "missing_value_profile", "unix_meta", "hour_meta",
                            "dow_meta", "day_meta", "month_meta", "year_meta"]
    assert [config[key]["__class__"] for key in list(config)[3:]] == [
        "MissingValueMeta", "AffineMeta", "CategoricalMeta", "CategoricalMeta", "CategoricalMeta", "CategoricalMeta",
        "CategoricalMeta"]


@pytest.mark.parametrize(
    "overrides",
    [
        {},
        dict(missing_value_profile=PROFILE, year_meta=part("t_year", [2024]), day_meta=part("t_day", [31])),
        dict(observed_dtype=ColumnType.DATE, hour_meta=None,
             unix_meta=AffineMeta(name="t", observed_dtype="int64", quantiles=[0.0])),
    ],
    ids=["timestamp", "constant-parts", "date"],
)
def test_round_trip_keeps_the_sub_meta_classes(overrides):
    meta = datetime_meta(**overrides)
    rebuilt = DatetimeMeta.from_dict(meta.get_config())
    assert rebuilt == meta
    parts = ["unix_meta", "hour_meta", "dow_meta", "day_meta", "month_meta", "year_meta", "missing_value_profile"]
    assert [type(getattr(rebuilt, p)) for p in parts] == [type(getattr(meta, p)) for p in parts]


def test_date_meta_without_hour():
    meta = DatetimeMeta(**{k: v for k, v in fields(observed_dtype="date").items() if k != "hour_meta"})
    assert meta.hour_meta is None
    assert meta.get_config()["hour_meta"] is None


@pytest.mark.parametrize(
    "overrides",
    [
        dict(dow_meta=part("d", [0, 7])),
        dict(day_meta=part("d", [31])),
        dict(month_meta=part("m", list(range(1, 13)))),
        dict(year_meta=part("y", [-10_000, 10_000])),
        dict(hour_meta=part("h", [1, 1, 2])),
    ],
)
def test_calendar_values_in_range_pass(overrides):
    datetime_meta(**overrides)


@pytest.mark.parametrize(
    "overrides, message",
    [
        (dict(hour_meta=part("h", [0, 24])), HOUR),
        (dict(hour_meta=part("h", [24])), HOUR),
        (dict(dow_meta=part("d", [0, 8])), range_refusal("dow_meta", "0-7")),
        (dict(day_meta=part("d", [0])), range_refusal("day_meta", "1-31")),
        (dict(month_meta=part("m", [13, 1])), range_refusal("month_meta", "1-12")),
        (dict(hour_meta=part("h", [30]), month_meta=part("m", [13])), HOUR),
    ],
)
def test_calendar_values_out_of_range_fail(overrides, message):
    # The refusal names the column, never the categories it holds.
    assert errors_of(**overrides) == [(ROOT, message)]


@pytest.mark.parametrize(
    "overrides, field",
    [
        (dict(nature=Nature.CATEGORICAL), "nature"),
        (dict(unix_meta=None), "unix_meta"),
        (dict(unix_meta=part("u", [1, 2])), "unix_meta"),
        (dict(dow_meta=None, hour_meta=part("h", [99])), "dow_meta"),
        (dict(year_meta=AffineMeta(name="y", observed_dtype="int32", quantiles=[1.0])), "year_meta"),
    ],
)
def test_field_errors_skip_the_range_check(overrides, field):
    assert {loc for loc, _ in errors_of(**overrides)} == {field}


BOOLEAN_PART = BooleanMeta(name="t_dow", observed_dtype="int32", categories=[0, 1], frequencies=[0.5, 0.5])


def test_a_boolean_calendar_part_is_refused():
    assert errors_of(dow_meta=BOOLEAN_PART) == [
        ("dow_meta", "A calendar part must be described by a CategoricalMeta or a ConstantMeta, not BooleanMeta.")]
    config = datetime_meta().get_config()
    config["dow_meta"] = BOOLEAN_PART.get_config()
    with pytest.raises(ValidationError, match="not BooleanMeta"):
        DatetimeMeta.from_dict(config)


def test_calendar_maps_validate_categorical_first():
    meta = datetime_meta(dow_meta=part("d", [0, 1]).get_config(), day_meta={"name": "d", "observed_dtype": "int32",
                                                                           "categories": [3]})
    assert type(meta.dow_meta) is CategoricalMeta and type(meta.day_meta) is ConstantMeta


@pytest.mark.parametrize("key", ["name", "unix_meta", "hour_meta", "year_meta", "missing_value_profile"])
def test_from_dict_names_a_missing_key(key):
    config = datetime_meta(observed_dtype="date", hour_meta=None).get_config()
    del config[key]
    with pytest.raises(KeyError) as info:
        DatetimeMeta.from_dict(config)
    assert info.value.args == (key,)


def test_from_dict_checks_every_nested_map():
    config = datetime_meta().get_config()
    with pytest.raises(AssertionError, match="config for the CategoricalMeta class, not this class which is a AffineMeta"):
        DatetimeMeta.from_dict({**config, "unix_meta": config["dow_meta"]})
    with pytest.raises(KeyError):
        DatetimeMeta.from_dict({**config, "month_meta": {**config["month_meta"], "__class__": "NoSuchMeta"}})
    with pytest.raises(AssertionError, match="config for the AffineMeta class, not this class which is a MissingValueMeta"):
        DatetimeMeta.from_dict({**config, "missing_value_profile": config["unix_meta"]})
    with pytest.raises(Exception):
        DatetimeMeta.from_dict({**config, "dow_meta": None})
    with pytest.raises(TypeError, match="'d'"):
        DatetimeMeta.from_dict(None)


def test_range_checks_are_assertions_skipped_under_optimisation(run_python):
    out = run_python("""
        from quorvel3.meta import AffineMeta, ConstantMeta, DatetimeMeta
        part = lambda v: ConstantMeta(name="p", observed_dtype="int32", categories=[v])
        meta = DatetimeMeta(name="t", observed_dtype="datetime",
                            unix_meta=AffineMeta(name="t", observed_dtype="float64", quantiles=[0.0]),
                            hour_meta=part(25), dow_meta=part(9), day_meta=part(0), month_meta=part(13),
                            year_meta=part(1))
        print(meta.hour_meta.categories)
    """, "-O")
    assert out.split()[-1] == "[25]"


def test_calendar_part_fields_of_the_schema():
    schema = DatetimeMeta.schema()
    portions = {"hour": "hour", "dow": "day-of-week", "day": "day of month", "month": "month", "year": "year"}
    for part, portion in portions.items():
        assert schema["properties"][f"{part}_meta"]["description"] == (
            f"Meta object containing metadata regarding the {portion} portion of the timestamp")
    assert [f"{part}_meta" for part in portions if f"{part}_meta" not in schema["required"]] == ["hour_meta"]
