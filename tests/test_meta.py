"""The Meta base: abstractness, configuration maps, text form, JSON schema, pickling."""
import pickle

import cloudpickle
import pytest
from pydantic import ValidationError

from quorvel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    Meta,
    MissingValueMeta,
)
from quorvel3.nature import Nature
from quorvel3.storage_kind import ColumnType

NATURE_DESCRIPTION = "Label referring to interpretation of column as categorical or continuous"


def profile():
    return MissingValueMeta(name="x_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.25)


def one_meta_of_each_class():
    affine = AffineMeta(name="ts", observed_dtype="float64", quantiles=[0.0, 1.0], missing_value_profile=profile())
    categorical = CategoricalMeta(name="c", observed_dtype="int32", categories=[1, 2], frequencies=[0.5, 0.5])
    constant = ConstantMeta(name="k", observed_dtype="int32", categories=[2024])
    return [
        profile(),
        affine,
        categorical,
        constant,
        BooleanMeta(name="b", observed_dtype="bool", categories=[True, False], frequencies=[0.25, 0.75]),
        DatetimeMeta(
            name="ts", observed_dtype="datetime", unix_meta=affine, hour_meta=categorical,
            dow_meta=categorical, day_meta=categorical, month_meta=categorical, year_meta=constant,
        ),
    ]


ALL_METAS = one_meta_of_each_class()
META_IDS = [type(meta).__name__ for meta in ALL_METAS]


def test_meta_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        Meta(name="x", observed_dtype="int64")


@pytest.mark.parametrize("d, error", [({}, NotImplementedError), ([], TypeError), (None, TypeError)])
def test_base_from_dict_refuses(d, error):
    with pytest.raises(error) as info:
        Meta.from_dict(d)
    if error is TypeError:
        assert "'d'" in str(info.value)
    else:
        assert str(info.value) == ""


@pytest.mark.parametrize("meta", ALL_METAS, ids=META_IDS)
def test_config_map_starts_with_the_base_keys(meta):
    config = meta.get_config()
    assert type(config) is dict
    assert list(config)[:4] == ["__class__", "name", "observed_dtype", "missing_value_profile"]
    assert config["__class__"] == type(meta).__name__
    assert "nature" not in config


@pytest.mark.parametrize("meta", ALL_METAS, ids=META_IDS)
def test_config_map_rebuilds_an_equal_meta(meta):
    rebuilt = type(meta).from_dict(meta.get_config())
    assert type(rebuilt) is type(meta)
    assert rebuilt == meta


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), (cloudpickle.dumps, pickle.loads)],
                         ids=["pickle", "cloudpickle"])
def test_metas_pickle_by_reference(dumps, loads):
    payload = dumps(ALL_METAS)
    for meta in ALL_METAS:  # classes travel as importable names, not as their definitions
        assert type(meta).__module__.encode() in payload
    restored = loads(payload)
    assert [type(m) for m in restored] == [type(m) for m in ALL_METAS]
    assert restored == ALL_METAS
    assert restored[1].get_config() == ALL_METAS[1].get_config()


def test_nested_profile_is_written_as_its_own_map():
    affine = ALL_METAS[1]
    nested = affine.get_config()["missing_value_profile"]
    assert nested["__class__"] == "MissingValueMeta"
    assert nested["missing_value_profile"] is None
    assert ALL_METAS[2].get_config()["missing_value_profile"] is None


def test_str_shows_name_and_class():
    meta = CategoricalMeta(name="age", observed_dtype="int32", categories=[1, 2], frequencies=[0.5, 0.5])
    assert str(meta) == "age: CategoricalMeta"
    assert f"{meta}" == "age: CategoricalMeta"


@pytest.mark.parametrize(
    "kwargs, field",
    [
        ({"name": "", "observed_dtype": "float64"}, "name"),
        ({"observed_dtype": "float64"}, "name"),
        ({"name": "x", "observed_dtype": "int16"}, "observed_dtype"),
        ({"name": "x"}, "observed_dtype"),
        ({"name": "x", "observed_dtype": "float64", "missing_value_profile": 5}, "missing_value_profile"),
        ({"name": "x", "observed_dtype": "float64", "missing_value_profile": {"name": "m"}}, "missing_value_profile"),
    ],
)
def test_base_fields_are_validated(kwargs, field):
    with pytest.raises(ValidationError) as info:
        AffineMeta(quantiles=[1.0], **kwargs)
    assert {error["loc"][0] for error in info.value.errors()} == {field}


def test_base_fields_convert_and_ignore_unknown_keywords():
    meta = AffineMeta(name="p", observed_dtype="float64", quantiles=[1.0], colour="red",
                      missing_value_profile={**profile().get_config(), "__class__": "SomethingElse"})
    assert meta.observed_dtype is ColumnType.DOUBLE
    assert meta.missing_value_profile == profile()
    assert not hasattr(meta, "colour")
    assert "colour" not in meta.get_config()


def test_missing_value_profile_reference_is_resolved():
    for cls in (Meta, AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, DatetimeMeta):
        assert cls.__fields__["missing_value_profile"].type_ is MissingValueMeta
    assert list(Meta.__fields__) == ["name", "observed_dtype", "nature", "missing_value_profile"]


def test_methods_are_not_fields():
    for cls in (Meta, *map(type, ALL_METAS)):
        assert "get_config" not in cls.__fields__ and "from_dict" not in cls.__fields__


def test_schema_of_meta_describes_the_base_fields():
    schema = Meta.schema()
    assert list(schema["properties"]) == ["name", "observed_dtype", "nature", "missing_value_profile"]
    assert schema["properties"]["nature"]["description"] == NATURE_DESCRIPTION
    assert schema["description"].startswith(
        "Abstract base class & Pydantic model to store meta info about a tabular data column.\n\nArgs:\n"
        "    name (str): Name of the column the meta information being stored is about.\n"
        "    nature (Nature): Relates to whether the data is interpreted categorically\n"
        "        or continuously\n"
    )
    assert schema["description"].endswith("        the MissingValueMeta submeta if it exists for this column.")


@pytest.mark.parametrize("cls", [type(meta) for meta in ALL_METAS], ids=META_IDS)
def test_schema_of_each_meta_carries_the_nature_description(cls):
    first = cls.schema()
    assert first["properties"]["nature"]["description"] == NATURE_DESCRIPTION
    assert cls.schema() == first
    assert first["description"] == cls.__doc__.strip()


def test_schema_takes_no_arguments():
    with pytest.raises(TypeError):
        AffineMeta.schema(by_alias=False)


@pytest.mark.parametrize("cls, nature", [(AffineMeta, Nature.CONTINUOUS), (DatetimeMeta, Nature.CONTINUOUS),
                                         (CategoricalMeta, Nature.CATEGORICAL), (BooleanMeta, Nature.CATEGORICAL),
                                         (ConstantMeta, Nature.CATEGORICAL), (MissingValueMeta, Nature.CATEGORICAL)])
def test_each_meta_fixes_its_nature(cls, nature):
    field = cls.__fields__["nature"]
    assert field.default is nature
    assert list(cls.__fields__)[:4] == ["name", "observed_dtype", "nature", "missing_value_profile"]


def test_the_schema_module_can_be_imported_first(run_python):
    out = run_python("""
        import quorvel3.meta.metas.profile_schema
        from quorvel3.meta import Meta, MissingValueMeta
        print(Meta.__fields__["missing_value_profile"].type_ is MissingValueMeta)
    """)
    assert out.split()[-1] == "True"


def test_pickled_metas_load_in_a_fresh_interpreter(run_python, tmp_path):
    path = tmp_path / "metas.pkl"
    path.write_bytes(cloudpickle.dumps(ALL_METAS))
    out = run_python(f"""
        import pickle
        metas = pickle.loads(open({str(path)!r}, "rb").read())
        print([m.get_config()["__class__"] for m in metas] == [type(m).__name__ for m in metas], metas[-1].hour_meta)
    """)
    assert out.split("\n")[-2] == "True c: CategoricalMeta"
