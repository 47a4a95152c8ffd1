from quorvel3.layer.engines.latent_engine import DEFAULT_TF_DTYPE, LatentEngine

__all__ = ["DEFAULT_TF_DTYPE", "LatentEngine"]
