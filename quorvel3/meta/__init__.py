from quorvel3.meta.meta import Meta
from quorvel3.meta.metas import (
    AffineMeta,
    BooleanMeta,
    CategoricalMeta,
    ConstantMeta,
    DatetimeMeta,
    MissingValueMeta,
)
from quorvel3.meta.profile_collection import MetaCollection

__all__ = [
    "MetaCollection",
    "Meta",
    "AffineMeta",
    "BooleanMeta",
    "CategoricalMeta",
    "ConstantMeta",
    "DatetimeMeta",
    "MissingValueMeta",
]
