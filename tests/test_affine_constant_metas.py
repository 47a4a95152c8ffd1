"""AffineMeta (continuous columns) and ConstantMeta (single-valued columns)."""
import gc

import pytest
from pydantic import ValidationError

from quorvel3.meta import AffineMeta, CategoricalMeta, ConstantMeta, MissingValueMeta
from quorvel3.nature import Nature
from quorvel3.storage_kind import ColumnType

PROFILE = MissingValueMeta(name="p_missing_values", missing_value_indices=[1, 2], frequencies=[0.5, 0.5],
                           proportion_missing=0.1)


def affine(**overrides):
    return AffineMeta(**{"name": "price", "observed_dtype": ColumnType.DOUBLE, "quantiles": [0.5, 1.5], **overrides})


def constant(**overrides):
    return ConstantMeta(**{"name": "k", "observed_dtype": ColumnType.INTEGER, "categories": [7], **overrides})


def failing_fields(build, **overrides):
    with pytest.raises(ValidationError) as info:
        build(**overrides)
    return {error["loc"][0] for error in info.value.errors()}


def test_affine_defaults_and_conversion():
    meta = affine(quantiles=[1, 2])
    assert meta.nature is Nature.CONTINUOUS
    assert (meta.missing_value_profile, meta.min_value, meta.intervals) == (None, None, None)
    assert meta.quantiles == [1.0, 2.0] and all(type(q) is float for q in meta.quantiles)


def test_affine_config_map_key_order():
    meta = affine(min_value=3, intervals=[1])
    config = meta.get_config()
    assert list(config) == ["__class__", "name", "observed_dtype", "missing_value_profile", "quantiles", "intervals",
                            "min_value"]
    assert config["__class__"] == "AffineMeta"
    assert config["quantiles"] is meta.quantiles and config["intervals"] is meta.intervals
    assert config["min_value"] == 3
    assert affine().get_config()["intervals"] is None


@pytest.mark.parametrize(
    "overrides, field",
    [
        (dict(quantiles=[]), "quantiles"),
        (dict(quantiles=["a"]), "quantiles"),
        (dict(intervals=[]), "intervals"),
        (dict(nature=Nature.CATEGORICAL), "nature"),
        (dict(nature="continuous"), "nature"),
        (dict(observed_dtype="int16"), "observed_dtype"),
    ],
)
def test_affine_field_errors(overrides, field):
    assert failing_fields(affine, **overrides) == {field}


def test_affine_requires_quantiles():
    assert failing_fields(AffineMeta, name="x", observed_dtype="float64") == {"quantiles"}


def test_constant_defaults_and_config_map():
    meta = constant()
    assert meta.nature is Nature.CATEGORICAL and meta.missing_value_profile is None
    config = meta.get_config()
    assert list(config.items()) == [("__class__", "ConstantMeta"), ("name", "k"), ("observed_dtype", ColumnType.INTEGER),
                                    ("missing_value_profile", None), ("categories", [7])]
    assert config["categories"] is meta.categories


@pytest.mark.parametrize("value", ["2024-01-01", 3.5, None, (1, 2)])
def test_constant_keeps_its_value_unconverted(value):
    assert constant(categories=[value]).categories[0] == value


@pytest.mark.parametrize(
    "overrides, field",
    [
        (dict(categories=[]), "categories"),
        (dict(categories=[1, 2]), "categories"),
        (dict(nature=Nature.CONTINUOUS), "nature"),
    ],
)
def test_constant_field_errors(overrides, field):
    assert failing_fields(constant, **overrides) == {field}


@pytest.mark.parametrize(
    "meta",
    [affine(), affine(missing_value_profile=PROFILE, min_value=-4, intervals=[2, 3]), constant(),
     constant(missing_value_profile=PROFILE)],
    ids=["affine", "affine-full", "constant", "constant-profile"],
)
def test_round_trip_and_ignored_nature(meta):
    config = meta.get_config()
    assert type(meta).from_dict(config) == meta
    text_dtype = {**config, "observed_dtype": config["observed_dtype"].value, "nature": "nonsense"}
    assert type(meta).from_dict(text_dtype) == meta


@pytest.mark.parametrize(
    "cls, meta, key",
    [(AffineMeta, affine(), "intervals"), (AffineMeta, affine(), "min_value"), (AffineMeta, affine(), "quantiles"),
     (ConstantMeta, constant(), "missing_value_profile"), (ConstantMeta, constant(), "categories")],
)
def test_from_dict_names_a_missing_key(cls, meta, key):
    config = meta.get_config()
    del config[key]
    with pytest.raises(KeyError) as info:
        cls.from_dict(config)
    assert info.value.args == (key,)


def test_from_dict_builds_its_own_class_when_called_on_a_subclass():
    class Sub(AffineMeta):
        pass

    assert type(Sub.from_dict({**affine().get_config(), "__class__": "Sub"})) is AffineMeta
    del Sub
    gc.collect()  # leaves the registry of Meta as it was
    assert AffineMeta.__subclasses__() == []


def test_from_dict_refuses_other_maps():
    config = constant().get_config()
    with pytest.raises(AssertionError, match="config for the ConstantMeta class, not this class which is a AffineMeta"):
        AffineMeta.from_dict(config)
    with pytest.raises(TypeError, match="'d'"):
        ConstantMeta.from_dict(list(config.items()))
    cat = CategoricalMeta(name="c", observed_dtype="int32", categories=[1, 2], frequencies=[0.5, 0.5]).get_config()
    with pytest.raises(AssertionError):
        ConstantMeta.from_dict(cat)
