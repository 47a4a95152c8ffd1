from quorvel3.table_source.table_source import DataInterface, _replace_spaces
from quorvel3.table_source.table_source_factory import DataInterfaceFactory

__all__ = ["DataInterface", "DataInterfaceFactory", "_replace_spaces"]
