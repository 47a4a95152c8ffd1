from quorvel3.transformer.transformers.boolean_mapper import BooleanTransformer
from quorvel3.transformer.transformers.categorical_mapper import CategoricalTransformer
from quorvel3.transformer.transformers.constant_mapper import ConstantTransformer
from quorvel3.transformer.transformers.pass_through_mapper import PassThroughTransformer

__all__ = [
    "BooleanTransformer",
    "CategoricalTransformer",
    "ConstantTransformer",
    "PassThroughTransformer",
]
