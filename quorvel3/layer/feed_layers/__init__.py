from quorvel3.layer.feed_layers.feed_layer import InputLayer
from quorvel3.layer.feed_layers.pass_through_feed import PassThroughInput
from quorvel3.layer.feed_layers.feed_layer_factory import InputLayerFactory
from quorvel3.layer.feed_layers.feed_layer_collection import InputLayerCollection

__all__ = ["InputLayer", "PassThroughInput", "InputLayerFactory", "InputLayerCollection"]
