"""CategoricalMeta and BooleanMeta: categories, frequencies and their whole-record checks."""
import pytest
from pydantic import ValidationError

from quorvel3.meta import BooleanMeta, CategoricalMeta, MissingValueMeta
from quorvel3.nature import Nature
from quorvel3.storage_kind import ColumnType

ROOT = "__root__"
PROFILE = MissingValueMeta(name="c_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.5)


def categorical(**overrides):
    fields = dict(name="colour", observed_dtype=ColumnType.STRING, categories=["red", "blue"], frequencies=[0.5, 0.5])
    return CategoricalMeta(**{**fields, **overrides})


def boolean(**overrides):
    fields = dict(name="flag", observed_dtype=ColumnType.BOOLEAN, categories=[True, False], frequencies=[0.25, 0.75])
    return BooleanMeta(**{**fields, **overrides})


def errors_of(build, **overrides):
    with pytest.raises(ValidationError) as info:
        build(**overrides)
    return [(error["loc"][0], error["msg"]) for error in info.value.errors()]


CATEGORICAL_SUM = "frequencies used to create CategoricalMeta 'colour' do not sum to 1"
CATEGORICAL_LENGTH = "len of frequencies and categories used to create CategoricalMeta 'colour' are not equal"
BOOLEAN_SUM = "frequencies used to create BooleanMeta 'flag' do not sum to 1"


@pytest.mark.parametrize("build", [categorical, boolean])
def test_config_map(build):
    meta = build(missing_value_profile=PROFILE)
    assert meta.nature is Nature.CATEGORICAL
    config = meta.get_config()
    assert list(config) == ["__class__", "name", "observed_dtype", "missing_value_profile", "categories", "frequencies"]
    assert config["__class__"] == type(meta).__name__
    assert config["missing_value_profile"] == PROFILE.get_config()
    config["categories"].append("changed")  # the map holds the meta's own lists
    assert meta.categories[-1] == "changed"


@pytest.mark.parametrize("build", [categorical, boolean])
def test_round_trip(build):
    for meta in (build(), build(missing_value_profile=PROFILE)):
        config = meta.get_config()
        assert type(meta).from_dict(config) == meta
        assert type(meta).from_dict({**config, "observed_dtype": config["observed_dtype"].value}) == meta


@pytest.mark.parametrize(
    "overrides",
    [
        dict(frequencies=[0.5, 0.49999995]),
        dict(frequencies=[1.0, 0.0]),
        dict(frequencies=[1.5, -0.5]),
        dict(categories=["a", "a"]),
        dict(categories=[False, True]),
    ],
)
@pytest.mark.parametrize("build", [categorical, boolean])
def test_valid_records(build, overrides):
    meta = build(**overrides)
    assert meta.categories == overrides.get("categories", meta.categories)


def test_categorical_converts_frequencies_and_counts_categories():
    meta = categorical(categories=["a", "b", "c"], frequencies=[1, 0, 0])
    assert meta.frequencies == [1.0, 0.0, 0.0] and all(type(f) is float for f in meta.frequencies)
    assert meta.num_categories == 3
    assert "num_categories" not in meta.get_config() and "num_categories" not in CategoricalMeta.schema()["properties"]


@pytest.mark.parametrize(
    "overrides, expected",
    [
        (dict(frequencies=[0.5, 0.4999998]), [(ROOT, CATEGORICAL_SUM)]),
        (dict(frequencies=[0.5, float("nan")]), [(ROOT, CATEGORICAL_SUM)]),
        (dict(categories=["a", "b", "c"], frequencies=[0.5, 0.5]), [(ROOT, CATEGORICAL_LENGTH)]),
        (dict(categories=["a", "b", "c"], frequencies=[0.5, 0.4]), [(ROOT, CATEGORICAL_SUM)]),
        (dict(categories=["a"], frequencies=[1.0]),
         [("categories", "ensure this value has at least 2 items"),
          ("frequencies", "ensure this value has at least 2 items")]),
        (dict(nature=Nature.CONTINUOUS, frequencies=[0.1, 0.1]), [("nature", "unexpected value; permitted: "
                                                                   "<Nature.CATEGORICAL: 'categorical'>")]),
    ],
)
def test_categorical_errors(overrides, expected):
    assert errors_of(categorical, **overrides) == expected


@pytest.mark.parametrize(
    "overrides, expected",
    [
        (dict(frequencies=[0.5, 0.4999998]), [(ROOT, BOOLEAN_SUM)]),
        (dict(categories=[True]), [("categories", "ensure this value has at least 2 items")]),
        (dict(categories=[True, False, None]), [("categories", "ensure this value has at most 2 items")]),
        (dict(frequencies=[0.5, 0.25, 0.25]), [("frequencies", "ensure this value has at most 2 items")]),
        (dict(frequencies=["x", 0.5]), [("frequencies", "value is not a valid float")]),
    ],
)
def test_boolean_errors(overrides, expected):
    assert errors_of(boolean, **overrides) == expected


def test_boolean_is_no_categorical_meta():
    meta = boolean()
    assert not isinstance(meta, CategoricalMeta)
    with pytest.raises(AttributeError):
        meta.num_categories


@pytest.mark.parametrize(
    "cls, config, key",
    [
        (CategoricalMeta, categorical().get_config(), "frequencies"),
        (BooleanMeta, boolean().get_config(), "categories"),
        (BooleanMeta, boolean().get_config(), "missing_value_profile"),
    ],
)
def test_from_dict_names_a_missing_key(cls, config, key):
    del config[key]
    with pytest.raises(KeyError) as info:
        cls.from_dict(config)
    assert info.value.args == (key,)


def test_from_dict_refuses_the_sibling_map():
    two_categories = categorical(categories=[True, False]).get_config()
    with pytest.raises(AssertionError, match="config for the CategoricalMeta class, not this class which is a BooleanMeta"):
        BooleanMeta.from_dict(two_categories)
    with pytest.raises(AssertionError, match="config for the BooleanMeta class, not this class which is a CategoricalMeta"):
        CategoricalMeta.from_dict(boolean().get_config())


def test_checks_are_assertions_skipped_under_optimisation(run_python):
    out = run_python("""
        from quorvel3.meta import BooleanMeta, CategoricalMeta
        c = CategoricalMeta(name="c", observed_dtype="string", categories=["a", "b", "c"], frequencies=[0.2, 0.2])
        b = BooleanMeta(name="b", observed_dtype="bool", categories=[True, False], frequencies=[0.2, 0.2])
        sibling = BooleanMeta.from_dict({**c.get_config(), "categories": [1, 0], "__class__": "CategoricalMeta"})
        print(c.num_categories, b.frequencies, type(sibling).__name__)
        try:
            BooleanMeta(name="b", observed_dtype="bool", categories=[1], frequencies=[0.5, 0.5])
        except ValueError:
            print("item count still checked")
    """, "-O")
    assert out.splitlines()[-2:] == ["3 [0.2, 0.2] BooleanMeta", "item count still checked"]
