from quorvel3.layer.engines import DEFAULT_TF_DTYPE, LatentEngine
from quorvel3.layer.draw_layers import SamplingLayerCollection
from quorvel3.layer.feed_layers import InputLayerCollection
from quorvel3.layer.head_layers import OutputLayerCollection

__all__ = ["DEFAULT_TF_DTYPE", "LatentEngine", "InputLayerCollection", "OutputLayerCollection", "SamplingLayerCollection"]
