"""The options the calling thread's traced functions run with."""
import tensorflow as tf
from tensorflow.python.eager import context


def graph_rewrites_off():
    """Whether the calling thread's traced functions run without Grappler's rewrites."""
    config = tf.compat.v1.ConfigProto.FromString(context.context().function_call_options.config_proto_serialized)
    return config.graph_options.rewrite_options.disable_meta_optimizer
