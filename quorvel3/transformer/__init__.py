from quorvel3.transformer.transformer import Transformer

# Every transformer class is loaded here, before any config map is read back through the registry.
from quorvel3.transformer.transformers import (
    BooleanTransformer,
    CategoricalTransformer,
    ConstantTransformer,
    DatetimeTransformer,
    MissingValueTransformer,
    PassThroughTransformer,
    QuantileTransformer,
)
from quorvel3.transformer.mapper_factory import TransformerFactory
from quorvel3.transformer.mapper_collection import TransformerCollection

__all__ = [
    "Transformer",
    "TransformerCollection",
    "TransformerFactory",
    "BooleanTransformer",
    "CategoricalTransformer",
    "ConstantTransformer",
    "DatetimeTransformer",
    "MissingValueTransformer",
    "PassThroughTransformer",
    "QuantileTransformer",
]
