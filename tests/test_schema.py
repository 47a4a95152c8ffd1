import pytest
from pydantic import ValidationError

from quorvel3.schema import SynthesizerConfig, TrainConfig


def test_training_options_come_back_as_copies():
    entries = [{"type": "RedactionMask", "columns": ["a"], "bucket_config": [{"min": 0}]}]
    config = SynthesizerConfig(train={"masks": entries})
    assert isinstance(config.train, TrainConfig)
    options = config.get_train_kwargs()
    assert options == {"masks": entries}
    options["masks"][0].pop("type")
    options["masks"][0]["bucket_config"][0]["min"] = 1
    assert config.get_train_kwargs() == {"masks": entries}
    assert entries[0]["type"] == "RedactionMask" and entries[0]["bucket_config"][0]["min"] == 0


def test_defaults_and_refusals():
    assert SynthesizerConfig().get_train_kwargs() == {"masks": []}
    with pytest.raises(ValidationError, match="masks"):
        SynthesizerConfig(train={"masks": ["not an entry"]})
