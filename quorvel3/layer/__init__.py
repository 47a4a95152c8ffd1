from quorvel3.layer.engines import DEFAULT_TF_DTYPE

__all__ = ["DEFAULT_TF_DTYPE"]
