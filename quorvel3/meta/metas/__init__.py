from quorvel3.meta.metas.missing_value_profile import MissingValueMeta
from quorvel3.meta.metas.affine_profile import AffineMeta
from quorvel3.meta.metas.boolean_profile import BooleanMeta
from quorvel3.meta.metas.categorical_profile import CategoricalMeta
from quorvel3.meta.metas.constant_profile import ConstantMeta
from quorvel3.meta.metas.datetime_profile import DatetimeMeta

# The schemas look the meta classes above up in the class registry when they are defined.
from quorvel3.meta.metas.profile_schema import (
    AffineMetaSchema,
    BooleanMetaSchema,
    CategoricalMetaSchema,
    ConstantMetaSchema,
    DatetimeMetaSchema,
    MetaSchema,
)

__all__ = [
    "MissingValueMeta",
    "AffineMeta",
    "BooleanMeta",
    "CategoricalMeta",
    "ConstantMeta",
    "DatetimeMeta",
    "MetaSchema",
    "AffineMetaSchema",
    "BooleanMetaSchema",
    "CategoricalMetaSchema",
    "ConstantMetaSchema",
    "DatetimeMetaSchema",
]
