from quorvel3.transformer.transformer import Transformer

__all__ = ["Transformer"]
