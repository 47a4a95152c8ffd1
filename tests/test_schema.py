import pytest
from pydantic import Field, ValidationError

from quorvel3.mask import Mask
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


class PinMask(Mask):
    """A caller's own mask: its secret field is hidden as the library's are."""

    pin: str = Field(..., repr=False)


SECRETS = ["K" * 32, "T" * 14, "S" * 32, "A" * 32, "987654321", "P" * 8]
SECRET_ENTRIES = [
    {"type": "FormatPreservingEncryptionMask", "columns": ["a"], "key": SECRETS[0], "tweak": SECRETS[1]},
    {"type": "CryptographicHashingMask", "columns": ["b"], "seed": SECRETS[2]},
    {"type": "FormatPreservingHashingMask", "columns": ["c"], "salt": SECRETS[3]},
    {"type": "DateShiftMask", "columns": ["d"], "seed": int(SECRETS[4])},
    {"type": "PinMask", "columns": ["e"], "pin": SECRETS[5]},
]


def test_mask_secrets_are_shown_masked_and_handed_over_whole():
    config = SynthesizerConfig(train={"masks": SECRET_ENTRIES})
    for shown in (repr(config), str(config), repr(config.train), str(config.train)):
        assert not [secret for secret in SECRETS if secret in shown]
        assert "'key': '**********'" in shown and "'columns': ['a']" in shown
    assert config.get_train_kwargs()["masks"] == config.dict()["train"]["masks"] == SECRET_ENTRIES
    assert config.train.masks[0]["key"] == SECRETS[0]


def test_nested_mask_fields_are_flattened_into_copies():
    entry = {"type": "CryptographicHashingMask", "columns": ["b"], "kwargs": {"seed": SECRETS[2]}}
    kept = {**entry, "kwargs": dict(entry["kwargs"])}
    flat = {"type": "CryptographicHashingMask", "columns": ["b"], "seed": SECRETS[2]}
    config = SynthesizerConfig(train={"masks": [entry]})
    assert config.train.masks == config.get_train_kwargs()["masks"] == [flat] and entry == kept
    assert SECRETS[2] not in repr(config)
    with pytest.raises(ValidationError, match="'seed' both nested under \"kwargs\" and beside it"):
        SynthesizerConfig(train={"masks": [{**flat, "kwargs": {"seed": "other"}}]})
    with pytest.raises(ValidationError, match="\"kwargs\" of a mask entry must be a map"):
        SynthesizerConfig(train={"masks": [{**flat, "kwargs": ["seed"]}]})


def test_showing_a_record_loads_no_tensorflow(run_python):
    shown = run_python(
        """
        import sys
        from quorvel3.schema import TrainConfig
        print(TrainConfig(masks=[{"type": "DeterministicEncryptionMask", "columns": ["a"], "key": "k" * 32}]))
        print("tensorflow" in sys.modules)
        """
    )
    record, tensorflow_loaded = shown.splitlines()
    assert "'key': '**********'" in record and "k" * 32 not in record
    assert tensorflow_loaded == "False"
