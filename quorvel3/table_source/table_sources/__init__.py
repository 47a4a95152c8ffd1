from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface

__all__ = ["PandasDataInterface"]
