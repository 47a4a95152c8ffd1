import pytest
import yaml
from pydantic import Field, ValidationError

from quorvel3.api import load_and_validate_config
from quorvel3.mask import Mask, MaskCollection
from quorvel3.schema import ConfigLoader, SynthesizerConfig, TrainConfig


def loaded(text):
    return yaml.load(text, Loader=ConfigLoader)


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


def test_a_mask_record_given_whole_shows_neither_its_seed_nor_its_date_shift():
    from quorvel3.mask.masks import DateShiftMask

    mask = DateShiftMask(columns=["d"], seed=int(SECRETS[4]), maintain_diff=True)
    train = TrainConfig(masks=[mask])
    for shown in (repr(train), str(train)):
        assert SECRETS[4] not in shown and "'global_delta': '**********'" in shown
    assert train.masks[0]["global_delta"] == mask.global_delta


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


@pytest.mark.parametrize(
    "entry, key, value",
    [
        ({"type": "CryptographicHashingMask"}, "seed", loaded("seed: 0987")["seed"]),
        ({"type": "FormatPreservingHashingMask"}, "salt", 4.5),
        ({"type": "FormatPreservingEncryptionMask", "tweak": "T" * 14}, "key", 7 * 10**31),
        ({"type": "DeterministicEncryptionMask", "key": "K" * 32}, "tweak", True),
    ],
)
def test_a_secret_that_is_not_text_is_refused_naming_its_key(entry, key, value):
    in_a_file = f'Entry 0 of masks gives "{key}" as [a-z]+, not text.*quote it'
    # From Python, the entry is named as the caller gave it.
    from_python = (f'^Mask entry 0 \\({entry["type"]}\\) gives "{key}" as [a-z]+, not text; the mask takes its {key} '
                   "as text\\.$")
    for written in ({**entry, key: value}, {**entry, "kwargs": {key: value}}):
        entries = [{**written, "columns": ["a"]}]
        for build, refusal in ((lambda: TrainConfig(masks=entries), in_a_file),
                               (lambda: MaskCollection.from_config(entries), from_python)):
            with pytest.raises(ValueError, match=refusal) as refused:
                build()
            assert str(value) not in str(refused.value)
    # The date shift's seed is a number.
    assert MaskCollection.from_config([{"type": "DateShiftMask", "columns": ["d"], "seed": 987}]).masks


SECRET = "s3cr3t-Pepper"


@pytest.mark.parametrize(
    "text, place",
    [
        (f"train:\n  masks:\n  - type: CryptographicHashingMask\n    seed: '{SECRET}\n", "line 4, column 11"),
        (f"train:\n  masks:\n  - type: CryptographicHashingMask\n    seed: {SECRET}: x\n", "line 4, column 24"),
        (f"train:\n  masks: []\n\tseed: {SECRET}\n", "line 3, column 1"),
        (f"seed: !!int {SECRET}\n", "line 1, column 7"),
        (f"seed: !!float {SECRET}\n", "line 1, column 7"),
        # A CSV file given as the configuration.
        (f"name,note\nann,call back: {SECRET}\n", "line 2, column 14"),
    ],
    ids=["unclosed quote", "colon in a value", "tab", "int tag", "float tag", "csv file"],
)
def test_yaml_errors_name_the_place_and_show_no_text(text, place):
    with pytest.raises(yaml.YAMLError) as refused:
        loaded(text)
    assert place in str(refused.value) and SECRET.lower() not in str(refused.value).lower()


def test_merge_keys_merge_as_pyyaml_merges_and_keys_beside_them_win():
    entries = (
        "train:\n"
        "  masks:\n"
        "  - &hashed {type: CryptographicHashingMask, columns: [name], seed: '0123'}\n"
        "  - <<: *hashed\n"
        "    columns: [city]\n"
    )
    config = load_and_validate_config(loaded(entries))
    assert config.train.masks[1] == {"type": "CryptographicHashingMask", "columns": ["city"], "seed": "0123"}
    layered = "a: &a {x: 1, y: 1}\nb: &b {x: 2, z: 2}\nboth: {<<: [*a, *b], y: 3}\nmerged: {<<: {<<: *b, w: 4}}\n"
    assert loaded(layered) == yaml.safe_load(layered)
    assert loaded(layered)["both"] == {"x": 1, "y": 3, "z": 2}


@pytest.mark.parametrize(
    "text, key",
    [
        ("m: {<<: {a: 1}, a: 2, a: 3}\n", "'a' twice, at line 1, column 17 and at line 1, column 23"),
        ("x: &x {a: 1}\nm:\n  <<: *x\n  <<: *x\n", "'<<' twice, at line 3, column 3 and at line 4, column 3"),
        ("m:\n  <<: {a: 1, a: 2}\n", "'a' twice, at line 2, column 8 and at line 2, column 14"),
    ],
)
def test_a_key_given_twice_beside_or_inside_a_merge_is_refused(text, key):
    with pytest.raises(yaml.YAMLError, match=f"found the key {key}; give each key once"):
        loaded(text)


def test_merging_copies_of_a_mapping_keeps_each_key_once():
    # Each level merges nine copies of the one before: without folding, the last holds 9**5 pairs.
    levels = "abcdef"
    text = "a: &a {k1: 1, k2: 2, k3: 3, k4: 4, k5: 5, k6: 6, k7: 7, k8: 8, k9: 9}\n" + "".join(
        f"{level}: &{level} {{<<: [{', '.join([f'*{below}'] * 9)}]}}\n" for below, level in zip(levels, levels[1:])
    )
    loader = ConfigLoader(text)
    try:
        document = loader.get_single_node()
        config = loader.construct_document(document)
    finally:
        loader.dispose()
    assert config["f"] == config["a"]
    assert [len(level.value) for _, level in document.value] == [9] * len(levels)


def alias_bomb(levels):
    """A few hundred bytes of YAML: a list nesting `levels` levels of nine aliases of the level below."""
    names = "abcdefghij"[:levels]
    items = ["&a [x, x, x, x, x, x, x, x, x]"] + [
        f"&{name} [{', '.join([f'*{below}'] * 9)}]" for below, name in zip(names, names[1:])
    ]
    return f"[{', '.join(items)}]"


@pytest.mark.parametrize(
    "text",
    [
        f"train:\n  masks:\n  - type: RedactionMask\n    columns: [{alias_bomb(6)}]\n",
        f"train:\n  meta_overrides:\n  - type: AffineMeta\n    name: {alias_bomb(6)}\n",
        f"{'k' * 500}: 1\n{'k' * 500}: 2\n",
    ],
    ids=["alias bomb as columns", "alias bomb as a name", "long key given twice"],
)
def test_a_refusal_shows_a_short_cut_of_a_value(text):
    with pytest.raises((ValueError, yaml.YAMLError)) as refused:
        load_and_validate_config(loaded(text))
    shown = str(refused.value)
    assert len(shown) < 500 and "k" * 81 not in shown and "..." in shown
