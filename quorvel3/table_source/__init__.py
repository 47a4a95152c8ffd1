from quorvel3.table_source.table_source import DataInterface, _replace_spaces

__all__ = ["DataInterface", "_replace_spaces"]
