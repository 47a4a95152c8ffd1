"""MissingValueMeta: codes, their shares and the share of missing rows."""
import pytest
from pydantic import ValidationError

from quorvel3.meta import MissingValueMeta
from quorvel3.nature import Nature
from quorvel3.storage_kind import ColumnType

ROOT = "__root__"


def build(**overrides):
    fields = dict(name="x_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.25)
    return MissingValueMeta(**{**fields, **overrides})


def errors_of(**overrides):
    with pytest.raises(ValidationError) as info:
        build(**overrides)
    return [(error["loc"][0], error["msg"]) for error in info.value.errors()]


def test_valid_meta_and_its_config_map():
    meta = build()
    assert meta.observed_dtype is ColumnType.BOOLEAN and meta.nature is Nature.CATEGORICAL
    assert meta.categories is meta.missing_value_indices and meta.num_categories == 1
    config = meta.get_config()
    assert list(config.items()) == [
        ("__class__", "MissingValueMeta"), ("name", "x_missing_values"), ("observed_dtype", ColumnType.BOOLEAN),
        ("missing_value_profile", None), ("missing_value_indices", [1]), ("frequencies", [1.0]),
        ("proportion_missing", 0.25),
    ]
    assert config["missing_value_indices"] is meta.missing_value_indices
    assert MissingValueMeta.from_dict(config) == meta


@pytest.mark.parametrize(
    "overrides",
    [
        dict(missing_value_indices=[1, 2], frequencies=[0.5, 0.5]),
        dict(missing_value_indices=[1, 2, 3], frequencies=[0.1, 0.2, 0.7]),
        dict(missing_value_indices=[1, 2], frequencies=[1.5, -0.5]),
        dict(frequencies=[1]),
        dict(proportion_missing=0),
        dict(proportion_missing=1),
        dict(observed_dtype="bool"),
        dict(observed_dtype=ColumnType.BOOLEAN, nature=Nature.CATEGORICAL, missing_value_profile=None),
    ],
)
def test_valid_records(overrides):
    meta = build(**overrides)
    assert type(meta.frequencies[0]) is float and type(meta.proportion_missing) is float
    assert meta.observed_dtype is ColumnType.BOOLEAN


@pytest.mark.parametrize(
    "overrides, expected",
    [
        (dict(missing_value_indices=[1, 1], frequencies=[0.5, 0.5]),
         [("missing_value_indices", "Missing value indices must be unique.")]),
        (dict(missing_value_indices=[1, 2, 3], frequencies=[0.7, 0.2, 0.1]),
         [("frequencies", "The frequencies must sum to one, got 0.9999999999999999.")]),
        (dict(missing_value_indices=list(range(1, 11)), frequencies=[0.1] * 10),
         [("frequencies", "The frequencies must sum to one, got 0.9999999999999999.")]),
        (dict(frequencies=[float("nan")]), [("frequencies", "The frequencies must sum to one, got nan.")]),
        (dict(missing_value_indices=[1, 2], frequencies=[1.0]),
         [(ROOT, "The number of frequencies must be equal to the number of missing values.")]),
    ],
)
def test_validator_messages(overrides, expected):
    assert errors_of(**overrides) == expected


@pytest.mark.parametrize(
    "overrides, field",
    [
        (dict(missing_value_indices=[]), "missing_value_indices"),
        (dict(frequencies=[]), "frequencies"),
        (dict(missing_value_indices=["a"]), "missing_value_indices"),
        (dict(proportion_missing=1.01), "proportion_missing"),
        (dict(proportion_missing=-0.1), "proportion_missing"),
        (dict(proportion_missing=float("nan")), "proportion_missing"),
        (dict(observed_dtype="int64"), "observed_dtype"),
        (dict(nature=Nature.CONTINUOUS), "nature"),
        (dict(nature="categorical"), "nature"),
        (dict(missing_value_profile=build()), "missing_value_profile"),
    ],
)
def test_field_constraints(overrides, field):
    assert [loc for loc, _ in errors_of(**overrides)] == [field]


def test_a_failed_field_skips_the_record_check():
    assert errors_of(missing_value_indices=[], frequencies=[0.5, 0.5]) == [
        ("missing_value_indices", "ensure this value has at least 1 items"),
    ]


def test_from_dict_reads_only_its_own_keys():
    config = build().get_config()
    assert MissingValueMeta.from_dict({**config, "observed_dtype": "int64", "missing_value_profile": 7}) == build()


@pytest.mark.parametrize("missing", ["name", "missing_value_indices", "frequencies", "proportion_missing"])
def test_from_dict_names_the_missing_key(missing):
    config = build().get_config()
    del config[missing]
    with pytest.raises(KeyError) as info:
        MissingValueMeta.from_dict(config)
    assert info.value.args == (missing,)


def test_from_dict_checks_the_map():
    from collections import OrderedDict

    config = build().get_config()
    with pytest.raises(TypeError, match="'d'"):
        MissingValueMeta.from_dict(OrderedDict(config))
    with pytest.raises(AssertionError, match="config for the AffineMeta class, not this class which is a MissingValueMeta"):
        MissingValueMeta.from_dict({**config, "__class__": "AffineMeta"})


def test_categories_refuses_a_reassigned_non_list():
    meta = build()
    meta.missing_value_indices = (1,)
    with pytest.raises(TypeError):
        meta.categories
    meta.missing_value_indices = None
    assert meta.categories is None


def test_from_dict_trusts_a_foreign_map_under_optimisation(run_python):
    out = run_python("""
        from quorvel3.meta import MissingValueMeta
        config = dict(__class__="AffineMeta", name="m", missing_value_indices=[2], frequencies=[1.0],
                      proportion_missing=0.5)
        print(MissingValueMeta.from_dict(config).missing_value_indices)
    """, "-O")
    assert out.split()[-1] == "[2]"
