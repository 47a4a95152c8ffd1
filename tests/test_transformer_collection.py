"""TransformerCollection: members per meta, the shared map, config maps, overrides and pickling."""
import copy
import pickle

import cloudpickle
import numpy as np
import pytest
import tensorflow as tf

from quorvel3.meta import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    MetaCollection,
    MissingValueMeta,
)
from quorvel3.storage_kind import ColumnType
from quorvel3.transformer import TransformerCollection
from quorvel3.transformer.transformers import CategoricalTransformer, PassThroughTransformer
from transformer_helpers import MODES, apply, values


def profile(name):
    return MissingValueMeta(name=name, missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.25)


def calendar_part(name, categories):
    return CategoricalMeta(name=name, observed_dtype="int32", categories=categories,
                           frequencies=[1 / len(categories)] * len(categories))


METAS = MetaCollection([
    CategoricalMeta(name="city", observed_dtype="string", categories=["a", "b", "c"], frequencies=[0.2, 0.3, 0.5],
                    missing_value_profile=profile("city_missing_values")),
    BooleanMeta(name="active", observed_dtype="bool", categories=[False, True], frequencies=[0.5, 0.5]),
    ConstantMeta(name="k", observed_dtype="string", categories=["x"]),
    AffineMeta(name="amount", observed_dtype="float64", quantiles=[0.0, 1.0, 2.0, 3.0, 4.0],
               missing_value_profile=profile("amount_missing_values")),
    AffineMeta(name="id", observed_dtype="int64", quantiles=[0.0, 3.0], intervals=[1]),
    DatetimeMeta(
        name="t", observed_dtype=ColumnType.DATETIME,
        unix_meta=AffineMeta(name="t", observed_dtype="float64", quantiles=[1.6e9, 1.6e9 + 86400 * 3]),
        hour_meta=calendar_part("t_hour", list(range(24))), dow_meta=calendar_part("t_dow", list(range(7))),
        day_meta=calendar_part("t_day", list(range(1, 32))), month_meta=calendar_part("t_month", list(range(1, 13))),
        year_meta=ConstantMeta(name="t_year", observed_dtype="int32", categories=[2020]),
    ),
], 4)

MEMBERS = [
    ("CategoricalTransformer", "city"),
    ("CategoricalTransformer", "city_missing_values"),
    ("BooleanTransformer", "active"),
    ("ConstantTransformer", "k"),
    ("QuantileTransformer", "amount"),
    ("MissingValueTransformer", "amount"),
    ("CategoricalTransformer", "amount_missing_values"),
    ("PassThroughTransformer", "id"),
    ("DatetimeTransformer", "t"),
]
FEATURES = ["city", "city_missing_values", "active", "k", "amount", "amount_missing_values", "id", "t",
            "t_hour", "t_dow", "t_day", "t_month"]

TIMES = [1.6e9, 1.6e9 + 3600.0, 1.6e9 + 86400.0 + 7.0, 1.6e9 + 2 * 86400.0]
BATCH = {
    "city": np.array(["b", "a", "c", "\ufffd"], dtype=object),
    "city_missing_values": np.array([0, 0, 0, 1], dtype="int32"),
    "active": np.array([True, False, True, False]),
    "k": np.array(["x"] * 4, dtype=object),
    "amount": np.array([0.5, 2.0, 0.0, 3.5]),
    "amount_missing_values": np.array([0, 0, 1, 0], dtype="int32"),
    "id": np.arange(4, dtype="int64"),
    "t": np.array(TIMES),
}


def members_of(collection):
    return [(type(t).__name__, t._col) for t in collection.transformers]


@pytest.mark.parametrize("inverse", [False, True])
def test_members_follow_the_metas_each_followed_by_its_companion(inverse):
    collection = TransformerCollection.from_profile_collection(METAS, inverse)
    assert members_of(collection) == MEMBERS
    assert [t.inverse for t in collection.transformers] == [inverse] * 7 + [False, inverse]


@pytest.mark.parametrize("mode", MODES)
def test_forward_gives_every_feature_in_member_order_without_casts(mode):
    features = apply(TransformerCollection.from_profile_collection(METAS), BATCH, mode)
    assert list(features) == FEATURES
    widths = {"city": 4, "city_missing_values": 2, "active": 3, "amount_missing_values": 2, "t_hour": 25,
              "t_dow": 8, "t_day": 32, "t_month": 13}
    for name, width in widths.items():
        assert features[name].dtype == tf.float32 and features[name].shape == (4, width), name
    assert features["id"].dtype == tf.int64 and values(features["id"]) == [0, 1, 2, 3]
    assert features["city"].numpy()[3].tolist() == [1, 0, 0, 0]  # the companion masks the missing row


@pytest.mark.parametrize("mode", MODES)
def test_forward_then_inverse_gives_back_every_column(mode):
    forward = TransformerCollection.from_profile_collection(METAS, False)
    inverse = TransformerCollection.from_profile_collection(METAS, True)
    features = apply(forward, BATCH, mode)
    # What a model samples: one-hot features as slot indexes, continuous features as they are.
    sampled = {name: tf.argmax(f, axis=1, output_type=tf.int32) if f.shape.rank == 2 else f
               for name, f in features.items() if name in inverse.features}
    columns = apply(inverse, sampled, mode)
    assert values(columns["city"])[:3] == ["b", "a", "c"]
    assert values(columns["city_missing_values"]) == [0, 0, 0, 1]
    assert values(columns["active"]) == [True, False, True, False]
    assert values(columns["k"]) == ["x"] * 4
    assert values(columns["amount_missing_values"]) == [0, 0, 1, 0]
    amounts = columns["amount"].numpy()
    np.testing.assert_allclose(amounts[[0, 1, 3]], [0.5, 2.0, 3.5], atol=1e-3)
    assert values(columns["id"]) == [0, 1, 2, 3]
    np.testing.assert_allclose(columns["t"].numpy(), TIMES, rtol=0, atol=1.0)


def test_call_shares_one_map():
    collection = TransformerCollection.from_profile_collection(METAS)
    inputs = {name: tf.constant(value) for name, value in BATCH.items()}
    features = collection.call(inputs)
    assert features is not inputs
    assert set(FEATURES) <= set(inputs) and inputs["city"] is features["city"]
    with pytest.raises(KeyError, match="t_month"):
        TransformerCollection([CategoricalTransformer("t_month", False, [1], tf.int32)]).call({})
    with pytest.raises(TypeError):
        collection.call(None)


@pytest.mark.parametrize(
    "features, members",
    [
        ({"amount", "t_hour"}, [m for m in MEMBERS if m[1] in ("amount", "t")]),
        ({"city_missing_values", "elsewhere"}, [("CategoricalTransformer", "city_missing_values")]),
        (set(), []),
    ],
)
def test_making_keeps_the_members_that_make_one_of_the_features_and_reuses_them(features, members):
    collection = TransformerCollection.from_profile_collection(METAS)
    made = collection._making(features)
    assert members_of(made) == members
    assert {id(t) for t in made.transformers} <= {id(t) for t in collection.transformers}
    assert collection._making(list(features)) is made  # kept: its traced graph serves every later fit
    assert collection._making(set(FEATURES)) is collection


def test_empty_collection():
    empty = TransformerCollection([])
    inputs = {"x": tf.constant([1])}
    assert empty.call(inputs) == {} and list(inputs) == ["x"]
    assert empty.columns == set() == empty.features
    assert empty.get_config() == {"__class__": "TransformerCollection", "columns": [], "features": [],
                                  "transformers": {}}


def test_transformers_is_a_copy_and_sets_are_unions():
    collection = TransformerCollection.from_profile_collection(METAS)
    collection.transformers.append(None)
    assert len(collection.transformers) == len(MEMBERS)
    assert collection.columns == {name for _, name in MEMBERS} | {"city_missing_values", "amount_missing_values"}
    assert collection.features == set(FEATURES)


ENUMERATION = {"type": "EnumerationModel", "columns": ["active", "city"]}


@pytest.mark.parametrize(
    "overrides, members",
    [
        (None, MEMBERS),
        ([], MEMBERS),
        ([{"type": "SamplingModel", "columns": ["city"]}, {"type": "DeepTableModel", "columns": ["id"]}], MEMBERS),
        ([ENUMERATION], [("PassThroughTransformer", "active")] + [m for m in MEMBERS if m[1] != "active"]),
    ],
)
def test_model_overrides(overrides, members):
    records = copy.deepcopy(overrides)
    forward = TransformerCollection.from_profile_collection(METAS, False, "normal", records)
    inverse = TransformerCollection.from_profile_collection(METAS, True, model_overrides=records)
    assert members_of(forward) == members_of(inverse) == members
    assert records == overrides
    assert all(not t.inverse for t in inverse.transformers if isinstance(t, PassThroughTransformer))


@pytest.mark.parametrize(
    "arguments, error, match",
    [
        (dict(quantile_distribution=None), TypeError, "quantile_distribution"),
        (dict(model_overrides=({"type": "EnumerationModel", "columns": ["id"]},)), TypeError, "model_overrides"),
        (dict(model_overrides=[{"columns": ["id"]}]), KeyError, "type"),
        (dict(model_overrides=[{"type": "EnumerationModel"}]), KeyError, "columns"),
        (dict(model_overrides=[{"type": "EnumerationModel", "columns": []}]), IndexError, ""),
        (dict(model_overrides=[{"type": "EnumerationModel", "columns": ["nope"]}]), KeyError, "nope"),
        # The enumeration model samples no companion: such a column could never be sampled.
        (dict(model_overrides=[{"type": "EnumerationModel", "columns": ["amount"]}]), ValueError, "'amount'"),
    ],
)
def test_from_profile_collection_refusals(arguments, error, match):
    with pytest.raises(error, match=match):
        TransformerCollection.from_profile_collection(METAS, **arguments)


def test_config_round_trip_in_either_direction():
    forward = TransformerCollection.from_profile_collection(METAS)
    config = forward.get_config()
    assert list(config) == ["__class__", "columns", "features", "transformers"]
    assert list(config["transformers"]) == [t.name for t in forward.transformers]
    classes = {name: member["__class__"] for name, member in config["transformers"].items()}

    rebuilt = TransformerCollection.from_dict(config, False)
    assert members_of(rebuilt) == MEMBERS and {name: m["__class__"] for name, m in config["transformers"].items()} == classes
    features = apply(rebuilt, BATCH, "eager")
    expected = apply(forward, BATCH, "eager")
    assert {n: f.numpy().tolist() for n, f in features.items() if n != "amount"} == {
        n: f.numpy().tolist() for n, f in expected.items() if n != "amount"}

    inverse_config = TransformerCollection.from_profile_collection(METAS, True).get_config()
    inverse = TransformerCollection.from_dict(inverse_config, True)
    assert [t.inverse for t in inverse.transformers] == [True] * 7 + [False, True]

    with pytest.raises(AssertionError):
        TransformerCollection.from_dict({**config, "__class__": "MetaCollection"}, False)
    with pytest.raises(KeyError, match="transformers"):
        TransformerCollection.from_dict({"__class__": "TransformerCollection"}, False)
    with pytest.raises(TypeError):
        TransformerCollection.from_dict([], False)


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_built_and_unbuilt_collections_pickle(dumps):
    collection = TransformerCollection.from_profile_collection(METAS)
    unbuilt = pickle.loads(dumps(collection))
    expected = apply(collection, BATCH, "eager")
    built = pickle.loads(dumps(collection))
    for copy_ in (unbuilt, built):
        assert members_of(copy_) == MEMBERS
        features = apply(copy_, BATCH, "dataset")
        assert values(features["city"]) == values(expected["city"])
        assert values(features["t_hour"]) == values(expected["t_hour"])
