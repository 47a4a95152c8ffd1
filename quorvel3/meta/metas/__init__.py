from quorvel3.meta.metas.missing_value_profile import MissingValueMeta
from quorvel3.meta.metas.affine_profile import AffineMeta
from quorvel3.meta.metas.boolean_profile import BooleanMeta
from quorvel3.meta.metas.categorical_profile import CategoricalMeta
from quorvel3.meta.metas.constant_profile import ConstantMeta
from quorvel3.meta.metas.datetime_profile import DatetimeMeta

__all__ = [
    "MissingValueMeta",
    "AffineMeta",
    "BooleanMeta",
    "CategoricalMeta",
    "ConstantMeta",
    "DatetimeMeta",
]
