from importlib import import_module

from quorvel3.table_source.table_source import DataInterface, _replace_spaces

# Served on first use: they load PySpark, which a pandas-only caller need not have loaded.
_LAZY = {
    "DataInterfaceFactory": "quorvel3.table_source.table_source_factory",
    "SparkDataInterface": "quorvel3.table_source.table_sources.spark_table_source",
    "UnsupportedColumnTypeError": "quorvel3.table_source.table_sources.spark_table_source",
}


def __getattr__(name):
    if name not in _LAZY:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(import_module(_LAZY[name]), name)


__all__ = ["DataInterface", "DataInterfaceFactory", "SparkDataInterface", "UnsupportedColumnTypeError", "_replace_spaces"]
