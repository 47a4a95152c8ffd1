"""The categorical, boolean, constant and pass-through transformers, eagerly and inside tf.data."""
import pickle

import cloudpickle
import numpy as np
import pytest
import tensorflow as tf

from quorvel3.meta import BooleanMeta, CategoricalMeta, ConstantMeta, MissingValueMeta
from quorvel3.storage_kind import ColumnType
from quorvel3.transformer.transformers import (
    BooleanTransformer,
    CategoricalTransformer,
    ConstantTransformer,
    PassThroughTransformer,
)
from transformer_helpers import MODES, apply, values

REPLACEMENT = "\ufffd"


def profile(name="c_missing_values", indices=(1,)):
    share = 1.0 / len(indices)
    return MissingValueMeta(
        name=name, missing_value_indices=list(indices), frequencies=[share] * len(indices), proportion_missing=0.5
    )


def categorical_meta(observed_dtype=ColumnType.STRING, categories=("a", "b", "c"), **overrides):
    share = 1.0 / len(categories)
    fields = dict(name="c", observed_dtype=observed_dtype, categories=list(categories), frequencies=[share] * len(categories))
    return CategoricalMeta(**{**fields, **overrides})


def boolean_meta(**overrides):
    fields = dict(name="flag", observed_dtype=ColumnType.BOOLEAN, categories=[False, True], frequencies=[0.5, 0.5])
    return BooleanMeta(**{**fields, **overrides})


def one_hot(slots, width):
    return np.eye(width, dtype="float32")[slots].tolist()


# ---------------------------------------------------------------- categorical

CATEGORICAL_FORWARD = {
    "text": (["a", "b", "c"], tf.string, None, {"c": ["b", "z", "a"]}, [2, 0, 1]),
    "companion code masks any value": (["a", "b", "c"], tf.string, "m", {"c": ["a", "a", "b"], "m": [1, 3, 0]}, [0, 0, 2]),
    "empty companion name masks nothing": (["a", "b"], tf.string, "", {"c": ["b"]}, [2]),
    "companion codes": ([2, 1], tf.int32, None, {"c": [0, 2, 1, 3]}, [0, 1, 2, 0]),
    "int64 keys": ([10, 20], tf.int64, None, {"c": np.array([20, 5], dtype="int64")}, [2, 0]),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", CATEGORICAL_FORWARD.values(), ids=CATEGORICAL_FORWARD.keys())
def test_categorical_forward(case, mode):
    categories, dtype, missing_value_col, xs, slots = case
    layer = CategoricalTransformer("c", False, categories, dtype, missing_value_col)
    out = apply(layer, xs, mode)
    assert list(out) == list(xs)
    assert out["c"].dtype == tf.float32
    assert out["c"].numpy().tolist() == one_hot(slots, len(categories) + 1)
    for other in set(xs) - {"c"}:
        assert values(out[other]) == list(xs[other])


CATEGORICAL_INVERSE = {
    "text": (["a", "b", "c"], tf.string, [1, 2, 3, 0, 4, -1], ["a", "b", "c"] + [REPLACEMENT] * 3),
    "integers": ([5, 6, 7], tf.int32, [3, 1, 0, 4], [7, 5, 0, 0]),
    "companion codes": ([2, 1], tf.int32, [0, 1, 2], [0, 2, 1]),
    "int64": ([10, 20], tf.int64, np.array([2, 1, 9], dtype="int64"), [20, 10, 0]),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", CATEGORICAL_INVERSE.values(), ids=CATEGORICAL_INVERSE.keys())
def test_categorical_inverse(case, mode):
    categories, dtype, indexes, expected = case
    out = apply(CategoricalTransformer("c", True, categories, dtype), {"c": indexes}, mode)
    assert out["c"].dtype == dtype
    assert values(out["c"]) == expected


@pytest.mark.parametrize(
    "meta, dtype",
    [
        (categorical_meta(ColumnType.STRING), tf.string),
        (categorical_meta(ColumnType.INTEGER, [1, 2]), tf.int32),
        (categorical_meta(ColumnType.LONG, [1, 2]), tf.int64),
        (categorical_meta(ColumnType.DATE, [0, 86400]), tf.int64),
        (profile(indices=(2, 1)), tf.int32),
    ],
)
def test_categorical_from_meta_picks_the_layer_dtype(meta, dtype):
    for inverse in (False, True):
        layer = CategoricalTransformer.from_meta(meta, inverse)
        assert (layer.dtype, layer.inverse, layer.missing_value_col) == (dtype.name, inverse, None)
        assert layer.categories == meta.categories


@pytest.mark.parametrize("kind", [ColumnType.FLOAT, ColumnType.DOUBLE, ColumnType.DATETIME, ColumnType.BOOLEAN])
def test_categorical_meta_on_a_column_its_storage_cannot_feed_is_refused(kind):
    with pytest.raises(ValueError, match=f"'c' of storage type {kind.value}"):
        CategoricalTransformer.from_meta(categorical_meta(kind, [1, 2]), False)


def test_categorical_companion_name_and_config_round_trip():
    meta = categorical_meta(missing_value_profile=profile())
    forward = CategoricalTransformer.from_meta(meta, False)
    inverse = CategoricalTransformer.from_meta(meta, True)
    assert forward.missing_value_col == inverse.missing_value_col == "c_missing_values"
    assert forward.name == inverse.name == "CategoricalTransformer_c"

    config = forward.get_config()
    assert (config["__class__"], config["col"], config["dtype"]) == ("CategoricalTransformer", "c", "string")
    assert type(config["categories"]) is list and config["categories"] == ["a", "b", "c"]
    del config["__class__"]  # not needed
    rebuilt = CategoricalTransformer.from_dict(config, True)
    assert (rebuilt.inverse, rebuilt.get_config()) == (True, forward.get_config())
    with pytest.raises(KeyError, match="missing_value_col"):
        CategoricalTransformer.from_dict({k: v for k, v in config.items() if k != "missing_value_col"}, False)

    forward({"c": tf.constant(["a"]), "c_missing_values": tf.constant([0])})
    inverse({"c": tf.constant([1])})
    assert (forward.table._name, inverse.table._name) == ("categorical_lookupc", "inverse_categorical_lookupc")


def test_categorical_argument_and_state_errors():
    with pytest.raises(TypeError, match="missing_value_col"):
        CategoricalTransformer("c", False, ["a"], tf.string, 1)
    layer = CategoricalTransformer("c", False, ["a"], tf.string)
    with pytest.raises(AssertionError, match="CategoricalTransformer'> object is being called but has not yet been fit"):
        layer.call({"c": tf.constant(["a"])})
    with pytest.raises(TypeError):
        layer.call([])
    layer({"c": tf.constant(["a"])})
    with pytest.raises(KeyError, match="c"):
        layer.call({"d": tf.constant(["a"])})


# ---------------------------------------------------------------- boolean

BOOLEAN_FORWARD = {
    "booleans": (None, {"flag": [False, True]}, [[0, 1, 0], [0, 0, 1]]),
    "companion code masks": ("m", {"flag": [False, True, True], "m": [1, 2, 0]}, [[1, 0, 0], [1, 0, 0], [0, 0, 1]]),
    "empty companion name": ("", {"flag": [True]}, [[0, 0, 1]]),
    "integers": (None, {"flag": [0, 1, 2, -1]}, [[0, 1, 0], [0, 0, 1], [0, 0, 0], [1, 0, 0]]),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", BOOLEAN_FORWARD.values(), ids=BOOLEAN_FORWARD.keys())
def test_boolean_forward(case, mode):
    missing_value_col, xs, rows = case
    out = apply(BooleanTransformer("flag", False, tf.bool, missing_value_col=missing_value_col), xs, mode)
    assert out["flag"].dtype == tf.float32
    assert out["flag"].numpy().tolist() == rows
    assert list(out) == list(xs)


@pytest.mark.parametrize("mode", MODES)
def test_boolean_inverse(mode):
    out = apply(BooleanTransformer("flag", True, tf.bool), {"flag": [1, 2, 0]}, mode)
    assert out["flag"].dtype == tf.bool
    assert values(out["flag"]) == [False, True, True]


def test_boolean_from_meta_and_config_round_trip():
    assert BooleanTransformer.from_meta(boolean_meta(), False).get_config()["missing_value_col"] is None
    layer = BooleanTransformer.from_meta(boolean_meta(missing_value_profile=profile("flag_mv")), False)
    assert (layer.name, layer.dtype, layer.missing_value_col) == ("BooleanTransformer_flag", "bool", "flag_mv")

    config = layer.get_config()
    rebuilt = BooleanTransformer.from_dict(config, True)
    assert (rebuilt.inverse, rebuilt.get_config()) == (True, config)
    with pytest.raises(KeyError):
        BooleanTransformer.from_dict({k: v for k, v in config.items() if k != "__class__"}, False)
    with pytest.raises(AssertionError):
        BooleanTransformer.from_dict({**config, "__class__": "ConstantTransformer"}, False)
    with pytest.raises(KeyError, match="missing_value_col"):
        BooleanTransformer.from_dict({k: v for k, v in config.items() if k != "missing_value_col"}, False)


def test_boolean_meta_on_a_non_boolean_column_is_refused():
    meta = boolean_meta(observed_dtype=ColumnType.INTEGER, categories=[0, 1])
    with pytest.raises(ValueError, match="'flag' of storage type int32"):
        BooleanTransformer.from_meta(meta, False)


@pytest.mark.parametrize("arguments", [dict(col=1), dict(missing_value_col=1)])
def test_boolean_argument_types(arguments):
    with pytest.raises(TypeError, match=list(arguments)[0]):
        BooleanTransformer(**{"col": "flag", "inverse": False, "dtype": tf.bool, **arguments})


# ---------------------------------------------------------------- constant


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("column", [["x"] * 5, [7] * 5, [True] * 5])
def test_constant_forward_gives_a_placeholder_of_zeros(column, mode):
    out = apply(ConstantTransformer("k", False, tf.string, "x"), {"k": column, "other": [1, 2]}, mode)
    assert out["k"].dtype == tf.float32
    assert out["k"].numpy().tolist() == [0.0] * 5
    assert values(out["other"]) == [1, 2]


CONSTANT_INVERSE = {
    "text appended": (tf.string, "x", {"first": np.zeros((4, 3), "float32")}, ["first", "k"], [b"x"] * 4),
    "integer": (tf.int64, 7, {"first": [1, 2]}, ["first", "k"], [7, 7]),
    "boolean replaces in place": (tf.bool, True, {"first": [1, 2, 3], "k": [0], "last": [1]}, ["first", "k", "last"], [True] * 3),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", CONSTANT_INVERSE.values(), ids=CONSTANT_INVERSE.keys())
def test_constant_inverse_repeats_the_constant_for_the_first_entrys_rows(case, mode):
    dtype, constant, xs, names, expected = case
    out = apply(ConstantTransformer("k", True, dtype, constant), xs, mode)
    assert list(out) == names
    assert out["k"].dtype == dtype
    assert out["k"].numpy().tolist() == expected


def test_constant_missing_entries():
    with pytest.raises(KeyError, match="k"):
        ConstantTransformer("k", False, tf.int32, 1)({"x": tf.constant([1])})
    with pytest.raises(IndexError):
        ConstantTransformer("k", True, tf.int32, 1).call({})


def test_constant_from_meta_and_config_round_trip():
    layer = ConstantTransformer.from_meta(ConstantMeta(name="k", observed_dtype=ColumnType.LONG, categories=[7]), True)
    assert (layer.name, layer.dtype, layer.constant, layer.inverse) == ("ConstantTransformer_k", "int64", 7, True)
    config = layer.get_config()
    assert (config["__class__"], config["col"], config["constant"]) == ("ConstantTransformer", "k", 7)
    rebuilt = ConstantTransformer.from_dict(config)
    assert (rebuilt.inverse, rebuilt.default_value, rebuilt.get_config()) == (False, 0.0, config)
    with pytest.raises(KeyError):
        ConstantTransformer.from_dict({k: v for k, v in config.items() if k != "__class__"})


# ---------------------------------------------------------------- pass-through


@pytest.mark.parametrize("kind, dtype", [(ColumnType.LONG, "int64"), (ColumnType.INTEGER, "int32")])
def test_pass_through_is_always_forward(kind, dtype):
    meta = categorical_meta(kind, [1, 2])
    layer = PassThroughTransformer.from_meta(meta, True)
    assert (layer.name, layer.inverse, layer.dtype) == ("PassThroughTransformer_c", False, dtype)
    assert layer.columns == layer.features == ["c"] and layer.columns is not layer.features
    rebuilt = PassThroughTransformer.from_dict({"col": "c", "dtype": dtype}, True)
    assert rebuilt.get_config() == layer.get_config() and rebuilt.get_config()["sub_transformers"] == {}
    with pytest.raises(KeyError, match="dtype"):
        PassThroughTransformer.from_dict({"col": "c"})


@pytest.mark.parametrize("mode", MODES)
def test_pass_through_returns_its_input(mode):
    layer = PassThroughTransformer("c", tf.int64)
    xs = {"c": tf.constant([1, 2], tf.int64), "d": tf.constant(["x", "y"])}
    assert layer.call(xs, 1, training=True) is xs
    out = apply(layer, xs, mode)
    assert {name: values(t) for name, t in out.items()} == {"c": [1, 2], "d": ["x", "y"]}
    with pytest.raises(TypeError):
        layer.call(None)


# ---------------------------------------------------------------- pickling


def built(layer, xs):
    layer(xs)
    return layer


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
@pytest.mark.parametrize(
    "make, xs",
    [
        (lambda: CategoricalTransformer("c", False, ["a", "b"], tf.string, "m"), {"c": ["b", "a"], "m": [0, 1]}),
        (lambda: CategoricalTransformer("c", True, ["a", "b"], tf.string), {"c": [2, 1]}),
        (lambda: BooleanTransformer("f", False, tf.bool, missing_value_col="m"), {"f": [True, False], "m": [1, 0]}),
        (lambda: ConstantTransformer("k", True, tf.string, "x"), {"c": [1, 2]}),
        (lambda: PassThroughTransformer("c", tf.int32), {"c": [1, 2]}),
    ],
)
def test_built_and_unbuilt_transformers_pickle(make, xs, dumps):
    as_tensors = lambda: {k: tf.constant(v) for k, v in xs.items()}  # noqa: E731
    for layer in (make(), built(make(), as_tensors())):
        copy = pickle.loads(dumps(layer))
        assert type(copy) is type(layer) and copy.inverse == layer.inverse
        assert copy.get_config() == layer.get_config()
        expected = {k: values(v) for k, v in make()(as_tensors()).items()}
        assert {k: values(v) for k, v in copy(as_tensors()).items()} == expected
