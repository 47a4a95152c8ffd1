from quorvel3.layer.common.dense_stack import DenseBlock
from quorvel3.layer.common.residual import Residual
from quorvel3.layer.common.skiptower import SkipTower

__all__ = ["DenseBlock", "Residual", "SkipTower"]
