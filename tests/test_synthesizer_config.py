"""The configuration records the synthesizer settles its options through."""
import re

import pytest
from pydantic import ValidationError

from quorvel3.api import generate_default_config, load_and_validate_config
from quorvel3.schema import SynthesizerConfig, TrainConfig

OPTIONS = {
    "meta_overrides": None,
    "model_overrides": None,
    "max_deep_categories": None,
    "category_threshold_multiplier": None,
    "num_quantiles": None,
    "min_num_unique": None,
}


def settled(**options):
    return SynthesizerConfig(train=TrainConfig(**options)).get_train_kwargs()


def test_none_settles_to_the_defaults_and_integers_become_floats():
    assert settled(**OPTIONS) == {
        "masks": [],
        "meta_overrides": [],
        "model_overrides": [],
        "max_deep_categories": 10,
        "category_threshold_multiplier": 2.5,
        "num_quantiles": 100,
        "min_num_unique": 10,
    }
    assert settled(category_threshold_multiplier=3) == {"masks": [], "category_threshold_multiplier": 3.0}
    assert type(settled(category_threshold_multiplier=3)["category_threshold_multiplier"]) is float


def test_override_records_come_back_as_copies_that_keep_a_schema_class():
    class Schema:
        pass

    records = [{"columns": ["a"], "type": Schema, "start": 3}]
    config = SynthesizerConfig(train=TrainConfig(model_overrides=records))
    handed = config.get_train_kwargs()["model_overrides"]
    assert handed == records and handed[0]["type"] is Schema
    handed[0].pop("type")
    handed[0]["columns"].append("b")
    assert config.get_train_kwargs()["model_overrides"] == records == [{"columns": ["a"], "type": Schema, "start": 3}]


@pytest.mark.parametrize(
    "options, field",
    [
        ({"max_deep_categories": "many"}, "max_deep_categories"),
        ({"model_overrides": ["x"]}, "model_overrides"),
        ({"num_quantile": 5}, "num_quantile\n  extra fields not permitted"),
        ({"num_quantiles": 10**12}, "num_quantiles\n  ensure this value is less than or equal to 10000"),
        ({"category_threshold_multiplier": True},
         "category_threshold_multiplier\n  category_threshold_multiplier must be a number, not the boolean True"),
        ({"masks": [{"type": "RedactionMask", "columns": ["a", False]}]},
         "masks\n  Entry 0 of masks names the column False under \"columns\", which is bool and not text"),
        ({"model_overrides": [{"type": "SamplingModel", "columns": ["a"]}, {"type": "SamplingModel", "columns": [12]}]},
         "model_overrides\n  Entry 1 of model_overrides names the column 12 under \"columns\", which is int"),
        ({"meta_overrides": [{"type": "AffineMeta", "name": None}]},
         "meta_overrides\n  Entry 0 of meta_overrides names the column None under \"name\""),
    ],
)
def test_refused_values_name_the_field(options, field):
    with pytest.raises(ValidationError, match=field):
        TrainConfig(**options)


def test_run_settings_can_be_read_and_assigned():
    config = SynthesizerConfig()
    assert (config.hyperparameters.epochs, config.hyperparameters.batch_size, config.generate.num_rows) == (400, 1024, None)
    config.hyperparameters.epochs, config.generate.num_rows = 0, 5
    assert (config.hyperparameters.epochs, config.generate.num_rows) == (0, 5)


TOP = "at the top level, which takes train, hyperparameters, generate"
TRAIN = ("under train, which takes masks, meta_overrides, model_overrides, max_deep_categories, "
         "category_threshold_multiplier, num_quantiles, min_num_unique")


@pytest.mark.parametrize(
    "config, refused",
    [
        ({"hyperparameters": {"epoch": 2}}, "'epoch' under hyperparameters, which takes epochs, batch_size."),
        ({"train": {"mask": []}}, f"'mask' {TRAIN}."),
        ({"generate": {"rows": 5}}, "'rows' under generate, which takes num_rows."),
        ({"hyperparameter": {"epochs": 2}}, f"'hyperparameter' {TOP}."),
        ({"model_overrides": [], "train": {}}, f"'model_overrides' {TOP}: it belongs under train."),
        ({"train": {"epochs": 2}}, f"'epochs' {TRAIN}: it belongs under hyperparameters."),
        ({"generate": {"batch_size": 8}}, "'batch_size' under generate, which takes num_rows: it belongs under "
                                          "hyperparameters."),
        ({"train": {"generate": {"num_rows": 5}}}, f"'generate' {TRAIN}: it belongs at the top level."),
    ],
)
def test_a_key_its_level_does_not_take_is_refused_naming_where_it_belongs(config, refused):
    with pytest.raises(ValueError, match=f"^{re.escape('The configuration has no key ' + refused)}$"):
        load_and_validate_config(config)


@pytest.mark.parametrize(
    "config, key",
    [({"hyperparameters": {"epochs": 0}}, "hyperparameters -> epochs"),
     ({"hyperparameters": {"batch_size": -1}}, "hyperparameters -> batch_size"),
     ({"generate": {"num_rows": 0}}, "generate -> num_rows"),
     # The table sources refuse these too, but only once Spark has read the table.
     ({"train": {"num_quantiles": 0}}, "train -> num_quantiles"),
     ({"train": {"num_quantiles": -5}}, "train -> num_quantiles")],
)
def test_counts_below_one_in_a_configuration_file_are_refused(config, key):
    with pytest.raises(ValidationError, match=f"{key}\n  ensure this value is greater than or equal to 1"):
        load_and_validate_config(config)


@pytest.mark.parametrize(
    "config, key",
    [
        ({"hyperparameters": {"epochs": 2.7}}, "hyperparameters -> epochs"),
        ({"hyperparameters": {"epochs": True}}, "hyperparameters -> epochs"),
        ({"hyperparameters": {"batch_size": 1.5}}, "hyperparameters -> batch_size"),
        ({"generate": {"num_rows": True}}, "generate -> num_rows"),
        ({"generate": {"num_rows": 7.0}}, "generate -> num_rows"),
        ({"train": {"max_deep_categories": 2.5}}, "train -> max_deep_categories"),
        ({"train": {"num_quantiles": True}}, "train -> num_quantiles"),
        ({"train": {"min_num_unique": 3.0}}, "train -> min_num_unique"),
    ],
)
def test_counts_in_a_configuration_file_are_whole_integers(config, key):
    with pytest.raises(ValidationError, match=f"{key}\n  value is not a valid integer"):
        load_and_validate_config(config)


@pytest.mark.parametrize(
    "config",
    # What YAML makes of a data file given as the configuration, and a list of pairs of letters.
    ["name,ssn ann,123-45-6789", ["ab", "cd"], 12],
)
def test_a_configuration_that_is_not_a_mapping_is_refused_by_its_type(config):
    refusal = f"SynthesizerConfig expected dict not {type(config).__name__}"
    with pytest.raises(ValidationError, match=refusal) as refused:
        load_and_validate_config(config)
    assert "123" not in str(refused.value) and "\na\n" not in str(refused.value)


def test_default_configuration_and_unknown_mask_keys_are_read_back():
    default = generate_default_config()
    assert load_and_validate_config(default) == SynthesizerConfig()
    default["train"]["masks"] = [{"type": "RedactionMask", "columns": ["a"], "anything": 1}]
    assert load_and_validate_config(default).train.masks == default["train"]["masks"]
