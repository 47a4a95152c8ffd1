from quorvel3.model.models.deep_table_learner import DeepTableModel
from quorvel3.model.models.draw_learner import SamplingModel
from quorvel3.model.models.enumeration_learner import EnumerationModel
from quorvel3.model.models.base_learners import (
    DeepTableModelSchema,
    EnumerationModelSchema,
    ModelSchema,
    SamplingModelSchema,
)

__all__ = [
    "DeepTableModel",
    "SamplingModel",
    "EnumerationModel",
    "ModelSchema",
    "DeepTableModelSchema",
    "SamplingModelSchema",
    "EnumerationModelSchema",
]
