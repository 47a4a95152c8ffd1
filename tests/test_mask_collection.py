import copy

import pandas as pd
import pytest
from pydantic import ValidationError

from quorvel3.mask import MaskCollection
from quorvel3.mask.masks import CryptographicHashingMask, RedactionMask, ReplacementMask

SEED = "s" * 32


def redact(*columns, **fields):
    return RedactionMask(columns=list(columns), replacement_value="x", **fields)


def test_later_mask_on_the_same_columns_takes_the_earlier_ones_place():
    a, b, c = redact("x"), redact("y"), redact("x", portion=0.5)
    xy, yx = redact("x", "y"), redact("y", "x")
    assert list(MaskCollection([a, b, c]).masks.items()) == [(("x",), c), (("y",), b)]
    assert list(MaskCollection([xy, yx]).masks.values()) == [xy, yx]


class MaskList(list):
    pass


@pytest.mark.parametrize("masks", [(redact("x"),), MaskList([redact("x")])])
def test_masks_must_be_exactly_a_list(masks):
    with pytest.raises(TypeError, match="masks"):
        MaskCollection(masks)


def test_both_directions_walk_the_masks_in_insertion_order():
    frame = pd.DataFrame({"a": ["abcd", None]})
    collection = MaskCollection(
        [
            ReplacementMask(columns=["a"], pattern="b", replacement_value="B"),
            ReplacementMask(columns=["a", "a"], pattern="B", replacement_value="C"),
        ]
    )
    assert collection.transform(frame)["a"].tolist() == ["aCcd", None]
    empty = MaskCollection([])
    assert empty.transform(frame) is frame and empty.inverse_transform([1]) == [1]
    with pytest.raises(NotImplementedError, match="not invertible"):
        collection.inverse_transform(frame)


def test_from_config_builds_by_name_or_class_and_leaves_the_entries_alone():
    entries = [
        {"type": "CryptographicHashingMask", "columns": ["a"], "seed": SEED},
        {"type": RedactionMask, "columns": ["b"], "portion": 0.5},
        {"type": "CryptographicHashingMask", "columns": ["c"]},
        {"type": "RedactionMask", "columns": ["d"], "kwargs": {"portion": 0.25}},  # the nested form
    ]
    kept = copy.deepcopy(entries)
    first = MaskCollection.from_config(entries)
    second = MaskCollection.from_config(entries)
    assert entries == kept
    hashing, redaction, drawn, nested = first.masks.values()
    assert isinstance(hashing, CryptographicHashingMask) and hashing.seed == SEED
    assert isinstance(redaction, RedactionMask) and redaction.portion == 0.5
    assert isinstance(nested, RedactionMask) and nested.portion == 0.25
    # A seed left out is drawn anew each time the entries are built.
    assert drawn.seed != second.masks[("c",)].seed


def test_from_config_on_a_subclass_returns_the_subclass():
    class Mine(MaskCollection):
        pass

    assert type(Mine.from_config([])) is Mine


@pytest.mark.parametrize(
    "entries, error, text",
    [
        ({"type": "RedactionMask", "columns": ["a"]}, TypeError, "config"),
        ([{"columns": ["a"]}], KeyError, "type"),
        ([{"type": "RedactionMask"}], ValueError, "RedactionMask needs 'columns'.*its fields are 'columns', 'pattern'"),
        ([{"type": "CryptographicHashingMask", "columns": ["a"], "sed": SEED}], ValueError, "no field 'sed'"),
        ([{"type": "CryptographicHashingMask", "colums": ["a"]}], ValueError, "no field 'colums'"),
        ([{"type": "CryptographicHashingMask", "columns": ["a"], "kwargs": {"sed": SEED}}], ValueError, "no field 'sed'"),
        (
            [{"type": "CryptographicHashingMask", "columns": ["a"], "seed": SEED, "kwargs": {"seed": SEED}}],
            ValueError,
            "'seed' both",
        ),
        ([{"type": "RedactionMask", "columns": ["a"]}, {"type": "NoSuchMask", "columns": ["b"]}], KeyError, "NoSuchMask"),
        ([{"type": "Mask", "columns": ["a"]}], TypeError, "abstract"),
        ([{"type": "RedactionMask", "columns": ["a"], "portion": 2}], ValidationError, "portion"),
        ([{"type": "RedactionMask", "columns": "a"}], ValidationError, "columns"),
    ],
)
def test_from_config_failures(entries, error, text):
    with pytest.raises(error, match=text):
        MaskCollection.from_config(entries)


def test_importing_the_masks_loads_no_tensorflow(run_python):
    out = run_python(
        """
        import sys
        import quorvel3.mask
        print("tensorflow" in sys.modules)
        """
    )
    assert out.split() == ["False"]
