# Model first: the modules below import it back from this package.
from quorvel3.model.model import Model
from quorvel3.model.learner_collection import ModelCollection
from quorvel3.model.learner_factory import ModelFactory

__all__ = ["Model", "ModelCollection", "ModelFactory"]
