from quorvel3.utils.aggregate import aggregate_records
from quorvel3.utils.class_tools import assert_dict_is_config_for_class, get_registry
from quorvel3.utils.nan_tools import get_index, isin, isnan, remove_nan_duplicates
from quorvel3.utils.random import get_random_seed, set_random_seed

__all__ = [
    "aggregate_records",
    "assert_dict_is_config_for_class",
    "get_index",
    "get_random_seed",
    "get_registry",
    "isin",
    "isnan",
    "remove_nan_duplicates",
    "set_random_seed",
]
