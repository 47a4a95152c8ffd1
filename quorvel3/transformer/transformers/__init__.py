from quorvel3.transformer.transformers.boolean_mapper import BooleanTransformer
from quorvel3.transformer.transformers.categorical_mapper import CategoricalTransformer
from quorvel3.transformer.transformers.constant_mapper import ConstantTransformer
from quorvel3.transformer.transformers.pass_through_mapper import PassThroughTransformer
from quorvel3.transformer.transformers.quantile_mapper import QuantileTransformer
from quorvel3.transformer.transformers.missing_value_mapper import MissingValueTransformer
from quorvel3.transformer.transformers.datetime_mapper import DatetimeTransformer

__all__ = [
    "BooleanTransformer",
    "CategoricalTransformer",
    "ConstantTransformer",
    "DatetimeTransformer",
    "MissingValueTransformer",
    "PassThroughTransformer",
    "QuantileTransformer",
]
