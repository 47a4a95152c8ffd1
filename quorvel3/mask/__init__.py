from quorvel3.mask.mask import Mask
from quorvel3.mask.mask_chain import MaskCollection
from quorvel3.mask import masks  # noqa: F401  (defines the nine masks, so that from_config finds them)

__all__ = ["Mask", "MaskCollection"]
