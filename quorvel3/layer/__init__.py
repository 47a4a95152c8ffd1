from quorvel3.layer.engines import DEFAULT_TF_DTYPE, LatentEngine

__all__ = ["DEFAULT_TF_DTYPE", "LatentEngine"]
