from quorvel3.meta.meta import Meta
from quorvel3.meta.metas import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    MissingValueMeta,
)

__all__ = [
    "Meta",
    "AffineMeta",
    "BooleanMeta",
    "CategoricalMeta",
    "ConstantMeta",
    "DatetimeMeta",
    "MissingValueMeta",
]
