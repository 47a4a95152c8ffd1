"""DenseBlock, Residual and SkipTower: layouts, names, shapes, weights and configurations."""
import random

import numpy as np
import pytest
import tensorflow as tf

from quorvel3.layer.common.dense_stack import DenseBlock
from quorvel3.layer.common.residual import Residual
from quorvel3.layer.common.skiptower import SkipTower
from quorvel3.utils import set_random_seed

keras = tf.keras
BN, DROP, DENSE = keras.layers.BatchNormalization, keras.layers.Dropout, keras.layers.Dense


def layout(block):
    """Each sub-layer as its type, with the dense layers' names, widths, biases and activations."""
    out = []
    for layer in block.layers:
        if isinstance(layer, DENSE):
            out.append((layer.name, layer.units, layer.use_bias, keras.activations.serialize(layer.activation)))
        elif isinstance(layer, DROP):
            out.append(("dropout", layer.rate))
        else:
            assert type(layer) is BN
            out.append("bn")
    return out


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(), ["bn", ("DenseBlock_Dense_0", 64, False, "relu"), "bn", ("DenseBlock_Dense_1", 64, False, "relu")]),
        (dict(name="R_DenseBlock", dropout_rate=0.2),
         ["bn", ("dropout", 0.2), ("R_DenseBlock_Dense_0", 64, False, "relu"),
          "bn", ("dropout", 0.2), ("R_DenseBlock_Dense_1", 64, False, "relu")]),
        (dict(batch_norm=False), [("DenseBlock_Dense_0", 64, True, "relu"), ("DenseBlock_Dense_1", 64, True, "relu")]),
        (dict(batch_norm=False, dropout_rate=0.5, n_layers=1), [("dropout", 0.5), ("DenseBlock_Dense_0", 64, True, "relu")]),
        (dict(batch_norm=0, dropout_rate=0.0, n_layers=1), [("dropout", 0.0), ("DenseBlock_Dense_0", 64, True, "relu")]),
        (dict(n_layers=0), []),
        (dict(n_layers=-1), []),
    ],
)
def test_dense_block_layout(kwargs, expected):
    block = DenseBlock(**{"units": 64, "n_layers": 2, "activation": "relu", **kwargs})
    assert layout(block) == expected


def test_dense_block_generated_name_names_its_dense_layers():
    block = DenseBlock(8, 1, "relu", None)
    assert block.name.startswith("dense_block") and block.layers[-1].name == block.name + "_Dense_0"


REFUSALS = [
    (DenseBlock, dict(units=True, n_layers=1, activation="relu"), "units"),
    (DenseBlock, dict(units=64.0, n_layers=1, activation="relu"), "units"),
    (DenseBlock, dict(units=64, n_layers=2.0, activation="relu"), "n_layers"),
    (DenseBlock, dict(units=64, n_layers=1, activation="relu", name=3), "name"),
    (DenseBlock, dict(units=64, n_layers=1, activation="relu", dropout_rate=0), "dropout_rate"),
    (Residual, dict(name=None), "name"),
    (Residual, dict(units=True), "units"),
    (Residual, dict(units=64.0), "units"),
    (Residual, dict(dense_stack_depth=np.int64(2)), "dense_stack_depth"),
    (SkipTower, dict(name=None), "name"),
    (SkipTower, dict(n_residuals=True), "n_residuals"),
    (SkipTower, dict(n_residuals=2.0), "n_residuals"),
    (SkipTower, dict(residual_depth=6.0), "residual_depth"),
]


@pytest.mark.parametrize("cls, kwargs, argument", REFUSALS)
def test_exact_type_refusals_draw_no_seed(cls, kwargs, argument):
    set_random_seed(11)
    expected_next = random.random()
    set_random_seed(11)
    with pytest.raises(TypeError, match=f"'{argument}'"):
        cls(**kwargs)
    assert random.random() == expected_next


def test_dense_block_argument_count_is_bounded():
    with pytest.raises(TypeError):
        DenseBlock(64, 1)
    with pytest.raises(TypeError):
        DenseBlock(64, 1, "relu", "b", True, 0.1, "extra")


def test_dense_block_shapes_and_distinct_initialisers():
    block = DenseBlock(32, 3, "relu", batch_norm=False)
    assert block(tf.zeros((5, 10))).shape == (5, 32)
    assert [tuple(layer.kernel.shape) for layer in block.layers] == [(10, 32), (32, 32), (32, 32)]
    initialisers = [layer.kernel_initializer for layer in block.layers]
    assert len({id(i) for i in initialisers}) == 3
    assert len({i.seed for i in initialisers}) == 3


def test_residual_layout_and_config():
    block = Residual()
    assert (block.name, block.linear.name, block.dense_stack.name) == ("Residual", "Residual_Linear", "Residual_DenseBlock")
    assert type(block.batch_norm) is BN
    assert block.linear.activation is keras.activations.linear and block.linear.use_bias
    stack = block.dense_stack
    assert (stack.units, stack.n_layers, stack.activation, stack.batch_norm, stack.dropout_rate) == (64, 2, "relu", True, 0.2)
    config = block.get_config()
    assert list(config)[-3:] == ["units", "dense_stack_depth", "activation"]
    assert (config["name"], config["units"], config["dense_stack_depth"], config["activation"]) == ("Residual", 64, 2, "relu")


@pytest.mark.parametrize("width", [3, 500])
def test_residual_output_width_is_units(width):
    block = Residual("r", units=16, dense_stack_depth=1)
    assert block(tf.zeros((4, width))).shape == (4, 16)
    assert tuple(block.linear.kernel.shape) == (width, 16)


def test_residual_without_dense_layers_normalises_twice_the_projection():
    block = Residual(units=4, dense_stack_depth=0)
    x = tf.random.normal((6, 3))
    out = block(x)
    assert block.dense_stack.layers == []
    np.testing.assert_allclose(out, block.batch_norm(2 * block.linear(x)), rtol=1e-6)


def test_composite_layers_build_each_sub_layer_once():
    block = Residual(units=64, dense_stack_depth=2)
    block(tf.zeros((3, 5)))
    block(tf.zeros((3, 5)), training=True)
    block.compute_output_shape(tf.TensorShape((None, 5)))
    assert (len(block.trainable_weights), len(block.non_trainable_weights)) == (10, 6)
    tower = SkipTower(units=8, residual_depth=1)
    tower.build(tf.TensorShape((None, 5)))
    count = len(tower.weights)
    tower(tf.zeros((3, 5)))
    assert len(tower.weights) == count == 2 * (2 + 5 + 4)
    assert len({w.name for w in tower.weights}) == count


def test_seeding_repeats_the_initial_projection():
    def kernel():
        block = Residual(units=4, dense_stack_depth=1)
        block(tf.zeros((2, 3)))
        return block.linear.kernel.numpy(), block.dense_stack.layers[-1].kernel.numpy()

    set_random_seed(5)
    first = kernel()
    set_random_seed(5)
    again = kernel()
    np.testing.assert_array_equal(first[0], again[0])
    np.testing.assert_array_equal(first[1], again[1])


def test_callable_activation_is_kept():
    block = Residual(activation=tf.nn.tanh)
    assert block.get_config()["activation"] is tf.nn.tanh
    assert block.dense_stack.layers[-1].activation is tf.nn.tanh


def named_sub_layers(layer):
    """Every nested sub-layer whose name this library chooses, in order."""
    return [sub.name for sub in layer.submodules if isinstance(sub, keras.layers.Layer) and not isinstance(sub, (BN, DROP))]


@pytest.mark.parametrize(
    "cls, kwargs, keys",
    [
        (DenseBlock, dict(units=32, n_layers=3, activation="relu", dropout_rate=0.1),
         ["units", "n_layers", "activation", "batch_norm", "dropout_rate"]),
        (Residual, dict(name="block", units=16, dense_stack_depth=3), ["units", "dense_stack_depth", "activation"]),
        (SkipTower, dict(name="tower", units=[16, 8], n_residuals=2, residual_depth=1),
         ["units", "n_residuals", "residual_depth", "activation"]),
    ],
)
def test_config_round_trip_keeps_names_and_widths(cls, kwargs, keys):
    layer = cls(**kwargs)
    config = layer.get_config()
    assert list(config)[-len(keys):] == keys
    assert {k: config[k] for k in kwargs} == kwargs
    rebuilt = cls.from_config(config)
    assert rebuilt.get_config() == config
    assert named_sub_layers(rebuilt) == named_sub_layers(layer)


def test_default_tower():
    tower = SkipTower()
    assert tower.name == "Skiptower"
    assert [(b.name, b.units, b.dense_stack_depth, b.activation) for b in tower.layers] == [
        ("Skiptower_Residual_0", 64, 6, "relu"),
        ("Skiptower_Residual_1", 64, 6, "relu"),
    ]
    assert tower(tf.zeros((3, 9))).shape == (3, 64)


def test_tower_of_listed_widths():
    widths = [32, 16, 8]
    tower = SkipTower("t", widths, 3, 1)
    assert [(b.name, b.units) for b in tower.layers] == [("t_Residual_0", 32), ("t_Residual_1", 16), ("t_Residual_2", 8)]
    assert tower.units is widths and tower.get_config()["units"] is widths
    assert tower(tf.zeros((2, 5))).shape == (2, 8)


def test_tower_without_blocks_passes_its_input():
    tower = SkipTower(units=64, n_residuals=0)
    x = tf.ones((2, 3))
    assert tower.layers == [] and tower(x) is x
    assert (tower.get_config()["units"], tower.get_config()["n_residuals"]) == (64, 0)


def test_compute_dimensions():
    widths = [64, 32]
    assert SkipTower.compute_dimensions(widths, 2) is widths
    assert SkipTower.compute_dimensions(64, 3) == [64, 64, 64]
    assert SkipTower.compute_dimensions(True, 2) == [True, True]
    assert SkipTower.compute_dimensions(64, -1) == []


@pytest.mark.parametrize(
    "units, n_residuals, error, message",
    [
        ([256, 128], 3, ValueError,
         "n_residuals != len(units). If passing in units as a list, ensure it has the correct number of elements"),
        ((64, 64), 2, TypeError, "units should be an int or a list of ints. Got <class 'tuple'> instead."),
        (64.0, 2, TypeError, "units should be an int or a list of ints. Got <class 'float'> instead."),
        (None, 2, TypeError, "units should be an int or a list of ints. Got <class 'NoneType'> instead."),
    ],
)
def test_compute_dimensions_refusals(units, n_residuals, error, message):
    for build in (SkipTower.compute_dimensions, lambda u, n: SkipTower(units=u, n_residuals=n)):
        with pytest.raises(error) as info:
            build(units, n_residuals)
        assert str(info.value) == message
    with pytest.raises(TypeError, match="'n_residuals'"):
        SkipTower.compute_dimensions(64, 2.0)


def test_tower_refuses_a_non_integer_width_while_making_the_block():
    with pytest.raises(TypeError, match="'units'"):
        SkipTower(units=[64, 32.0], n_residuals=2)


def test_training_keyword_is_accepted_and_reaches_the_sub_layers_through_the_context():
    tower = SkipTower(units=4, n_residuals=1, residual_depth=1)
    x = tf.random.normal((8, 3))
    inference = tower(x)
    np.testing.assert_array_equal(tower(x, training=False), inference)
    assert not np.allclose(tower(x, training=True), inference)
