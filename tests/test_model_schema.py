"""Model schemas: override records in, models out, and built models back as records."""
import pytest
from pydantic import ValidationError

from quorvel3.layer import LatentEngine
from quorvel3.meta import AffineMeta, CategoricalMeta, MetaCollection
from quorvel3.model.models import DeepTableModel, EnumerationModel, SamplingModel
from quorvel3.model.models.base_learners import (
    DeepTableModelSchema,
    EnumerationModelSchema,
    ModelSchema,
    SamplingModelSchema,
)
from quorvel3.storage_kind import ColumnType


def affine(name):
    return AffineMeta(name=name, observed_dtype=ColumnType.LONG, quantiles=[0.0, 3.0], intervals=[1], min_value=0)


def categorical(name):
    return CategoricalMeta(name=name, observed_dtype=ColumnType.STRING, categories=["x", "y"], frequencies=[0.5, 0.5])


def collection(*metas):
    return MetaCollection(metas=list(metas), num_rows=10)


def test_enumeration_schema_defaults_and_converts_start_to_an_integer():
    model = EnumerationModelSchema(columns=["id"]).get_model(profile_collection=collection(affine("id")))
    assert isinstance(model, EnumerationModel)
    assert (model.start, model.step, model.name) == (1, 1, "EnumerationModel")
    model = EnumerationModelSchema(columns=["id"], start=3.0, name="ids").get_model(
        profile_collection=collection(affine("id"))
    )
    assert type(model.start) is int and (model.start, model.name) == (3, "ids")


def test_deep_schema_makes_a_new_engine_per_model():
    schema = DeepTableModelSchema(columns=["a", "c"])
    metas = collection(affine("a"), categorical("c"))
    first, second = schema.get_model(profile_collection=metas), schema.get_model(profile_collection=metas)
    assert isinstance(first, DeepTableModel) and first.name == "DeepTableModel"
    assert type(first.engine) is LatentEngine and first.engine is not second.engine
    assert DeepTableModelSchema.get_config(first, metas) == {
        "columns": ["a", "c"], "type": "DeepTableModel", "name": "DeepTableModel", "engine": "LatentEngine",
    }


@pytest.mark.parametrize("engine", ["SkipTower", "MetaCollection", "os", "__class__"])
def test_only_the_librarys_engines_can_be_named(engine):
    schema = DeepTableModelSchema(columns=["a"], engine=engine)
    with pytest.raises(ValueError, match="Unknown engine .*LatentEngine"):
        schema.get_model(profile_collection=collection(affine("a")))


def test_repeated_columns_are_refused_and_other_lists_pass_in_order():
    with pytest.raises(ValidationError) as error:
        SamplingModelSchema(columns=["a", "a"])
    assert error.value.errors()[0]["loc"] == ("columns",)
    assert "Got repeated column names in Model SamplingModelSchema. Got ['a', 'a']." in str(error.value)
    assert SamplingModelSchema(columns=["b", "a"]).columns == ["b", "a"]
    assert EnumerationModelSchema(columns=[]).columns == []


@pytest.mark.parametrize(
    "schema, fields, bad",
    [
        (SamplingModelSchema, {"type": "EnumerationModel"}, "type"),
        (EnumerationModelSchema, {"step": "one"}, "step"),
        (DeepTableModelSchema, {}, "columns"),
    ],
)
def test_invalid_fields_are_validation_errors(schema, fields, bad):
    fields = {"columns": ["a"], **fields} if bad != "columns" else fields
    with pytest.raises(ValidationError, match=bad):
        schema(**fields)


def test_keys_of_other_schemas_are_ignored():
    schema = SamplingModelSchema(columns=["c"], engine="x", start=3, misspelt=1)
    model = schema.get_model(profile_collection=collection(categorical("c")))
    assert isinstance(model, SamplingModel) and model.name == "SamplingModel"


def test_get_config_keeps_only_the_given_columns_in_the_models_order():
    model = EnumerationModelSchema(columns=["id"], start=-5, step=2).get_model(
        profile_collection=collection(affine("id"))
    )
    assert list(EnumerationModelSchema.get_config(model, collection(categorical("x"), affine("id")))) == [
        "columns", "type", "name", "start", "step",
    ]
    assert EnumerationModelSchema.get_config(model, collection(affine("id")))["start"] == -5
    assert ModelSchema.get_config(model, collection(affine("other")))["columns"] == []
    sampler = SamplingModelSchema(columns=["c"]).get_model(profile_collection=collection(categorical("c")))
    assert SamplingModelSchema.get_config(sampler, collection(categorical("c"))) == {
        "columns": ["c"], "type": "SamplingModel", "name": "SamplingModel",
    }


def test_the_base_is_abstract_and_knows_its_direct_subclasses():
    with pytest.raises(TypeError):
        ModelSchema(columns=["a"])
    # Subclasses a caller defines later follow the library's own.
    assert ModelSchema.get_subclasses()[:3] == (DeepTableModelSchema, EnumerationModelSchema, SamplingModelSchema)
    assert DeepTableModelSchema.get_subclasses() == ()
