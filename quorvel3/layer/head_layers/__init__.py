from quorvel3.layer.head_layers.head_layer import OutputLayer
from quorvel3.layer.head_layers.binary_categorical_head import BinaryCategoricalOutput
from quorvel3.layer.head_layers.continuous_head import ContinuousOutput
from quorvel3.layer.head_layers.multi_categorical_head import MultiCategoricalOutput
from quorvel3.layer.head_layers.head_layer_factory import OutputLayerFactory
from quorvel3.layer.head_layers.head_layer_collection import OutputLayerCollection

__all__ = [
    "OutputLayer",
    "BinaryCategoricalOutput",
    "ContinuousOutput",
    "MultiCategoricalOutput",
    "OutputLayerFactory",
    "OutputLayerCollection",
]
