"""Example data sets (stand-in)."""
from quorvel_datasets.tables import demographic

__all__ = ["demographic"]
