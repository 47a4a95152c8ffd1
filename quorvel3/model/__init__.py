# Model first: the modules below import it back from this package.
from quorvel3.model.model import Model

__all__ = ["Model"]
