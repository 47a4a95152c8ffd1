"""Runs a transformer layer eagerly or inside tf.data's traced map, on a dict of tensors."""
import numpy as np
import tensorflow as tf

MODES = ["eager", "dataset"]


def apply(layer, xs, mode):
    """Calls the layer on a copy of xs (eagerly, or as the map of a one-element dataset)."""
    xs = {name: tf.constant(value) if not tf.is_tensor(value) else value for name, value in xs.items()}
    if mode == "eager":
        return layer(dict(xs))
    return next(iter(tf.data.Dataset.from_tensors(xs).map(layer)))


def values(tensor):
    """A tensor as a plain list (byte strings decoded) for comparisons."""
    array = tensor.numpy() if tf.is_tensor(tensor) else np.asarray(tensor)
    items = array.tolist()
    return [item.decode() if isinstance(item, bytes) else item for item in items]
