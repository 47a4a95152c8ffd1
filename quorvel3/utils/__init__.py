from quorvel3.utils.class_tools import assert_dict_is_config_for_class, get_registry

__all__ = ["assert_dict_is_config_for_class", "get_registry"]
