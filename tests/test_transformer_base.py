import pickle

import cloudpickle
import pytest
import tensorflow as tf

from quorvel3.transformer import Transformer


class Probe(Transformer):
    """A minimal concrete transformer: its features are its column plus the given extras."""

    def __init__(self, col, inverse, dtype, sub_transformers=None, extra=()):
        self.extra = list(extra)
        super().__init__(col=col, inverse=inverse, dtype=dtype, sub_transformers=sub_transformers)

    @property
    def columns(self):
        return [self._col] if self._col else []

    @property
    def features(self):
        return self.columns + self.extra

    def call(self, xs, *args, **kwargs):
        return xs

    @classmethod
    def from_dict(cls, d, inverse):
        subs = Transformer._get_sub_transformers(d["sub_transformers"], inverse)
        return cls(d["col"], inverse, d["dtype"], subs)

    @classmethod
    def from_meta(cls, meta, inverse):
        return cls(meta, inverse, tf.float32)


@pytest.mark.parametrize(
    "col, inverse, extra, name",
    [
        ("x", False, ["y"], "Probe_x"),
        ("x", True, ["y"], "Probe_x_y"),
        ("x", 1, [], "Probe_x"),
        ("x", None, ["y"], "Probe_x"),
        ("x", 0, ["y"], "Probe_x"),
        ("", False, [], "Probe_"),
        ("", True, [], "Probe_"),
    ],
)
def test_layer_is_named_after_columns_forward_and_features_inverse(col, inverse, extra, name):
    probe = Probe(col, inverse, tf.float64, extra=extra)
    assert probe.name == name
    assert probe.inverse is inverse
    assert probe.trainable is False
    assert probe._engine_dtype == tf.float32


@pytest.mark.parametrize("col", [None, 1, type("Text", (str,), {})("x")])
def test_col_must_be_exactly_a_str(col):
    with pytest.raises(TypeError, match="col"):
        Probe(col, False, tf.int32)


def test_dtype_none_is_refused_with_the_layer_name():
    with pytest.raises(TypeError) as error:
        Probe("x", True, None, extra=["y"])
    assert str(error.value) == (
        "None supplied for argument dtype for Transformer 'Probe_x_y'. "
        "A tf.dtypes.DType must be supplied, e.g. tf.float64."
    )


@pytest.mark.parametrize("subs", [None, []])
def test_no_sub_transformers_give_an_empty_list_and_map(subs):
    probe = Probe("x", False, tf.string, subs)
    assert probe.sub_transformers == []
    config = probe.get_config()
    assert config["sub_transformers"] == {}
    assert (config["__class__"], config["col"], config["dtype"]) == ("Probe", "x", "string")


def test_sub_transformers_round_trip_through_the_registry_in_the_given_direction():
    outer = Probe("x", False, tf.float64, [Probe("a", False, tf.int32), Probe("b", False, tf.int64)])
    nested = outer.get_config()["sub_transformers"]
    assert list(nested) == ["Probe_a", "Probe_b"]

    rebuilt = Transformer._get_sub_transformers(nested, True)
    assert [(t._col, t.inverse, t.dtype) for t in rebuilt] == [("a", True, "int32"), ("b", True, "int64")]
    assert all(config["__class__"] == "Probe" for config in nested.values())
    assert Transformer._get_sub_transformers({}, False) == []


@pytest.mark.parametrize(
    "nested, missing",
    [({"t": {"__class__": "NoSuchTransformer", "col": "a"}}, "NoSuchTransformer"), ({"t": {"col": "a"}}, "__class__")],
)
def test_sub_transformer_map_naming_no_known_class_is_a_key_error(nested, missing):
    with pytest.raises(KeyError, match=missing):
        Transformer._get_sub_transformers(nested, False)


def test_abstract_members():
    with pytest.raises(TypeError):
        Transformer("x", False, tf.int32)
    probe = Probe("x", False, tf.int32)
    with pytest.raises(TypeError):
        Transformer.call(probe, [])
    with pytest.raises(NotImplementedError):
        Transformer.call(probe, {})
    with pytest.raises(TypeError):
        Transformer.from_dict.__func__(Probe, None, False)
    with pytest.raises(NotImplementedError):
        Transformer.from_dict.__func__(Probe, {}, False)
    with pytest.raises(TypeError):
        Transformer._get_sub_transformers([], False)


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_pickles_through_its_config(dumps):
    probe = Probe("x", True, tf.float64, [Probe("a", True, tf.int32)])
    copy = pickle.loads(dumps(probe))
    assert type(copy) is Probe and copy.inverse is True
    assert copy.get_config() == probe.get_config()


def test_inputs_are_not_autocast():
    xs = {"x": tf.constant([1.6e9 + 1.0], tf.float64)}
    assert Probe("x", False, tf.float32)(xs)["x"].dtype == tf.float64
