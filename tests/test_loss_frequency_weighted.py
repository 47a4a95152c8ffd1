"""The frequency-weighted cross-entropies: per-row weights sqrt(1 / max(frequency, 1e-6)) of the true class."""
import math

import numpy as np
import pytest
import tensorflow as tf

from quorvel3.loss import FrequencyWeightedBinaryCrossEntropy, FrequencyWeightedCategoricalCrossEntropy

NONE = tf.keras.losses.Reduction.NONE
LOSSES = [FrequencyWeightedCategoricalCrossEntropy, FrequencyWeightedBinaryCrossEntropy]


def one_hot(slots, width):
    return np.eye(width, dtype="float32")[slots]


def categorical_xent(y_true, y_pred):
    return tf.keras.losses.categorical_crossentropy(y_true, y_pred).numpy()


@pytest.mark.parametrize(
    "frequency, weight",
    [(1.0, 1.0), (0.75, math.sqrt(4 / 3)), (0.25, 2.0), (0.01, 10.0), (1e-4, 100.0), (4.0, 0.5),
     (1e-6, 1000.0), (1e-7, 1000.0), (0.0, 1000.0), (-0.5, 1000.0)],
)
def test_row_weight_by_frequency_of_the_true_class(frequency, weight):
    # Slot 1 carries the frequency under test; slot 0 is a plain frequency of 1.
    loss = FrequencyWeightedCategoricalCrossEntropy([1.0, frequency], reduction=NONE)
    y_true, y_pred = one_hot([1, 0], 2), np.array([[0.3, 0.7], [0.6, 0.4]], "float32")
    values = loss(y_true, y_pred).numpy()
    assert np.all(np.isfinite(values))
    np.testing.assert_allclose(values, categorical_xent(y_true, y_pred) * [weight, 1.0], rtol=1e-5)


def test_worked_example_and_weights_follow_targets_not_predictions():
    loss = FrequencyWeightedCategoricalCrossEntropy([1.0, 0.75, 0.25], reduction=NONE)
    y_true = one_hot([2, 0, 1], 3)
    y_pred = np.array([[0.25, 0.25, 0.5], [0.1, 0.1, 0.8], [0.1, 0.1, 0.8]], "float32")
    values = loss(y_true, y_pred).numpy()
    assert values[0] == pytest.approx(2 * math.log(2), rel=1e-5)  # weight 2 times -log(0.5)
    np.testing.assert_allclose(values, categorical_xent(y_true, y_pred) * [2.0, 1.0, math.sqrt(4 / 3)], rtol=1e-5)


def test_reductions_and_tracing():
    y_true, y_pred = one_hot([2, 0], 3), np.array([[0.25, 0.25, 0.5], [0.5, 0.25, 0.25]], "float32")
    per_row = FrequencyWeightedCategoricalCrossEntropy([1.0, 0.75, 0.25], reduction=NONE)
    mean = FrequencyWeightedCategoricalCrossEntropy([1.0, 0.75, 0.25])
    traced = tf.function(per_row.__call__)(y_true, y_pred).numpy()
    np.testing.assert_allclose(traced, per_row(y_true, y_pred).numpy())
    assert mean(y_true, y_pred).numpy() == pytest.approx(traced.mean(), rel=1e-6)
    masked = per_row(y_true, y_pred, sample_weight=np.array([1.0, 0.0], "float32")).numpy()
    np.testing.assert_allclose(masked, [traced[0], 0.0], rtol=1e-6)


def test_binary_member_weights_a_single_column_target_by_the_first_frequency():
    loss = FrequencyWeightedBinaryCrossEntropy([0.7, 0.3], reduction=NONE)
    y_true, y_pred = np.array([[1.0], [0.0]], "float32"), np.array([[0.8], [0.3]], "float32")
    plain = tf.keras.losses.binary_crossentropy(y_true, y_pred).numpy()
    np.testing.assert_allclose(loss(y_true, y_pred).numpy(), plain * math.sqrt(1 / 0.7), rtol=1e-5)
    zero_first = FrequencyWeightedBinaryCrossEntropy([0.0, 1.0], reduction=NONE)
    np.testing.assert_allclose(zero_first(y_true, y_pred).numpy(), plain * 1000, rtol=1e-5)


def test_from_logits_reaches_the_crossentropy():
    loss = FrequencyWeightedCategoricalCrossEntropy([1.0, 1.0], reduction=NONE, from_logits=True)
    logits = np.array([[0.0, 2.0]], "float32")
    expected = tf.keras.losses.categorical_crossentropy(one_hot([1], 2), logits, from_logits=True).numpy()
    np.testing.assert_allclose(loss(one_hot([1], 2), logits).numpy(), expected, rtol=1e-6)


@pytest.mark.parametrize("loss_class", LOSSES)
def test_config_defaults_and_round_trip(loss_class):
    frequencies = [0.5, 0.5]
    loss = loss_class(frequencies)
    assert loss.get_config() == {"reduction": "auto", "name": None, "frequencies": [0.5, 0.5], "from_logits": False}
    custom = loss_class(frequencies, NONE, "weighted", True)
    rebuilt = loss_class.from_config(custom.get_config())
    assert type(rebuilt) is loss_class
    assert rebuilt.get_config() == custom.get_config() == {
        "reduction": NONE, "name": "weighted", "frequencies": frequencies, "from_logits": True}
    np.testing.assert_array_equal(rebuilt.frequencies_tensor.numpy(), np.float32(frequencies))
    config = custom.get_config()
    del config["from_logits"]
    with pytest.raises(KeyError, match="from_logits"):
        loss_class.from_config(config)


def test_frequency_list_kept_or_copied():
    frequencies = [0.25, 0.75]
    binary = FrequencyWeightedBinaryCrossEntropy(frequencies)
    assert binary.frequencies is frequencies and binary.get_config()["frequencies"] is frequencies
    categorical = FrequencyWeightedCategoricalCrossEntropy((0.5, 0.5))
    assert type(categorical.frequencies) is list and categorical.get_config()["frequencies"] == [0.5, 0.5]
    assert FrequencyWeightedCategoricalCrossEntropy(frequencies).frequencies is not frequencies


class Frequencies(list):
    pass


@pytest.mark.parametrize("frequencies", [(0.5, 0.5), None, Frequencies([0.5, 0.5]), np.array([0.5, 0.5])])
def test_binary_member_takes_exactly_a_list(frequencies):
    with pytest.raises(TypeError, match="'frequencies'"):
        FrequencyWeightedBinaryCrossEntropy(frequencies)
    config = FrequencyWeightedBinaryCrossEntropy([0.5, 0.5]).get_config()
    with pytest.raises(TypeError, match="'frequencies'"):
        FrequencyWeightedBinaryCrossEntropy.from_config({**config, "frequencies": (0.5, 0.5)})


def test_categorical_member_refuses_what_is_not_iterable_and_bad_reductions():
    with pytest.raises(TypeError):
        FrequencyWeightedCategoricalCrossEntropy(None)
    with pytest.raises(ValueError):
        FrequencyWeightedCategoricalCrossEntropy([1.0], reduction="most")
