"""Example data sets (stand-in)."""
