from quorvel3.layer.draw_layers.draw_layer import SamplingLayer
from quorvel3.layer.draw_layers.binary_categorical_draw import BinaryCategoricalSampling
from quorvel3.layer.draw_layers.continuous_draw import ContinuousSampling
from quorvel3.layer.draw_layers.missing_value_draw import MissingValueSampling
from quorvel3.layer.draw_layers.multi_categorical_draw import MultiCategoricalSampling
from quorvel3.layer.draw_layers.draw_layer_factory import SamplingLayerFactory
from quorvel3.layer.draw_layers.draw_layer_collection import SamplingLayerCollection

__all__ = [
    "SamplingLayer",
    "BinaryCategoricalSampling",
    "ContinuousSampling",
    "MissingValueSampling",
    "MultiCategoricalSampling",
    "SamplingLayerFactory",
    "SamplingLayerCollection",
]
