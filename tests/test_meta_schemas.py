"""Meta schemas: user records that pin the meta class of a column with relaxed copies of its fields."""
import gc
import inspect
from typing import Literal

import pytest
from pydantic import ValidationError

from quorvel3.meta import AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, DatetimeMeta, Meta
from quorvel3.meta.metas import (
    AffineMetaSchema,
    BooleanMetaSchema,
    CategoricalMetaSchema,
    ConstantMetaSchema,
    DatetimeMetaSchema,
    MetaSchema,
)
from quorvel3.nature import Nature

SCHEMAS = [
    (AffineMetaSchema, AffineMeta),
    (BooleanMetaSchema, BooleanMeta),
    (CategoricalMetaSchema, CategoricalMeta),
    (ConstantMetaSchema, ConstantMeta),
    (DatetimeMetaSchema, DatetimeMeta),
]
SCHEMA_IDS = [schema.__name__ for schema, _ in SCHEMAS]


def failing_fields(schema, **kwargs):
    with pytest.raises(ValidationError) as info:
        schema(**kwargs)
    return {error["loc"][0] for error in info.value.errors()}


@pytest.mark.parametrize("schema, meta_class", SCHEMAS, ids=SCHEMA_IDS)
def test_schema_takes_over_relaxed_fields(schema, meta_class):
    assert list(schema.__fields__) == ["type", *meta_class.__fields__]
    assert schema.__doc__ == f"Adapter for {meta_class.__name__}."
    record = schema(name="col")
    assert record.type == meta_class.__name__
    for name, field in schema.__fields__.items():
        if name in ("type", "name"):
            continue
        assert not field.required and field.allow_none
        assert field.default == meta_class.__fields__[name].default
        assert getattr(record, name) == field.default
        assert getattr(schema(name="col", **{name: None}), name) is None
    params = inspect.signature(schema).parameters
    assert params["type"].default == meta_class.__name__
    assert params["name"].default is inspect.Parameter.empty


@pytest.mark.parametrize("schema, meta_class", SCHEMAS, ids=SCHEMA_IDS)
def test_meta_classes_keep_their_own_required_fields(schema, meta_class):
    required = [name for name, field in meta_class.__fields__.items() if field.required]
    assert len(required) > 2
    with pytest.raises(ValidationError) as info:
        meta_class(name="x", observed_dtype="float64")
    assert {error["loc"][0] for error in info.value.errors()} == set(required) - {"name", "observed_dtype"}
    assert not meta_class.__fields__["missing_value_profile"].required
    assert meta_class.__fields__["nature"].allow_none is False
    assert meta_class.schema()["required"] == required


def test_affine_schema_from_a_name():
    record = AffineMetaSchema(name="price")
    assert record.nature is Nature.CONTINUOUS
    assert [record.observed_dtype, record.missing_value_profile, record.quantiles, record.min_value,
            record.intervals] == [None] * 5


@pytest.mark.parametrize(
    "schema, kwargs, field",
    [
        (AffineMetaSchema, {}, "name"),
        (AffineMetaSchema, dict(name=None), "name"),
        (AffineMetaSchema, dict(name=""), "name"),
        (AffineMetaSchema, dict(name="x", type=None), "type"),
        (AffineMetaSchema, dict(name="x", type="ConstantMeta"), "type"),
        (AffineMetaSchema, dict(name="x", quantiles=[]), "quantiles"),
        (AffineMetaSchema, dict(name="x", nature=Nature.CATEGORICAL), "nature"),
        (ConstantMetaSchema, dict(name="x", categories=[1, 2]), "categories"),
        (BooleanMetaSchema, dict(name="x", frequencies=[1.0]), "frequencies"),
        (CategoricalMetaSchema, dict(name="x", observed_dtype="int16"), "observed_dtype"),
        (CategoricalMetaSchema, dict(name="x", missing_value_profile={"name": "m"}), "missing_value_profile"),
    ],
)
def test_given_values_are_validated_as_the_meta_validates_them(schema, kwargs, field):
    assert failing_fields(schema, **kwargs) == {field}


def test_whole_record_rules_are_not_taken_over():
    record = CategoricalMetaSchema(name="x", categories=["a", "b", "c"], frequencies=[0.5, 0.4])
    assert record.frequencies == [0.5, 0.4]
    BooleanMetaSchema(name="x", frequencies=[0.2, 0.2])
    DatetimeMetaSchema(name="x", hour_meta={"name": "h", "observed_dtype": "int32", "categories": [99]})


def test_maps_become_full_metas():
    record = DatetimeMetaSchema(
        name="t",
        missing_value_profile={"name": "m", "missing_value_indices": [1], "frequencies": [1.0],
                               "proportion_missing": 0.5},
        dow_meta={"name": "d", "observed_dtype": "int32", "categories": [0, 1], "frequencies": [0.5, 0.5]},
        day_meta={"name": "d", "observed_dtype": "int32", "categories": [4]},
    )
    assert type(record.dow_meta) is CategoricalMeta and type(record.day_meta) is ConstantMeta
    assert record.missing_value_profile.proportion_missing == 0.5
    boolean = BooleanMeta(name="b", observed_dtype="int32", categories=[0, 1], frequencies=[0.5, 0.5])
    assert failing_fields(DatetimeMetaSchema, name="t", dow_meta=boolean) == {"dow_meta"}


def test_meta_schema_itself_has_only_type():
    record = MetaSchema(name="ignored")
    assert list(MetaSchema.__fields__) == ["type"]
    assert record.type == "Meta" and not hasattr(record, "name")
    assert MetaSchema.__doc__ == (
        "Adapter for interfacing TrainConfig with the Meta module.\n\nArgs:\n"
        "    type (str): Meta class type referenced by MetaSchema object")


def test_get_subclasses():
    assert MetaSchema.get_subclasses() == tuple(schema for schema, _ in SCHEMAS)
    assert AffineMetaSchema.get_subclasses() == ()


@pytest.mark.parametrize("schema, meta_class", [*SCHEMAS, (MetaSchema, Meta)], ids=[*SCHEMA_IDS, "MetaSchema"])
def test_schema_is_the_meta_class_schema(schema, meta_class):
    result = schema.schema()
    assert result == meta_class.schema()
    assert "type" not in result["properties"]
    with pytest.raises(TypeError):
        schema.schema(by_alias=True)


@pytest.fixture
def forget_new_subclasses():
    """Lets a test define schema classes without leaving them among the subclasses of others."""
    yield
    gc.collect()
    assert MetaSchema.get_subclasses() == tuple(schema for schema, _ in SCHEMAS)
    assert AffineMetaSchema.get_subclasses() == ()


def test_schema_for_an_unknown_meta_fails_at_definition(forget_new_subclasses):
    with pytest.raises(KeyError):
        type("NowhereMetaSchema", (MetaSchema,), {"__annotations__": {"type": Literal["NowhereMeta"]},
                                                  "type": "NowhereMeta"})


def test_a_deeper_subclass_is_relaxed_too(forget_new_subclasses):
    class PinnedAffine(AffineMetaSchema):
        pass

    assert list(PinnedAffine.__fields__) == list(AffineMetaSchema.__fields__)
    assert PinnedAffine(name="x").quantiles is None
    assert AffineMetaSchema.get_subclasses() == (PinnedAffine,)
