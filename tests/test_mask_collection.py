import copy
import re
import unicodedata

import pandas as pd
import pytest

from quorvel3.mask import Mask, MaskCollection
from quorvel3.mask.masks import CryptographicHashingMask, RedactionMask, ReplacementMask

from mask_helpers import TextMask

SEED = "s" * 32


def redact(*columns, **fields):
    return RedactionMask(columns=list(columns), replacement_value="x", **fields)


@pytest.mark.parametrize(
    "masks, refused",
    [
        ([redact("x"), redact("y"), redact("x", portion=0.5)], "'x' is rewritten by two masks, RedactionMask at "
         "position 0 and RedactionMask at position 2"),
        ([redact("a"), ReplacementMask(columns=["b", "a"], replacement_value="z")], "'a' .* RedactionMask at position 0 "
         "and ReplacementMask at position 1"),
        ([redact("x", "y"), redact("y", "x")], "'y' .* position 0 and .* position 1"),
    ],
)
def test_two_masks_over_one_column_are_refused(masks, refused):
    with pytest.raises(ValueError, match=refused + ": give each column one mask"):
        MaskCollection(masks)
    entries = [{"type": type(mask), **mask.dict(exclude={"type"}, exclude_defaults=True)} for mask in masks]
    with pytest.raises(ValueError, match=refused):
        MaskCollection.from_config(entries)


def test_a_column_listed_twice_by_one_mask_is_refused():
    refused = "Column 'x' is listed twice by RedactionMask at position 1, which would rewrite it twice"
    with pytest.raises(ValueError, match=refused):
        MaskCollection([redact("y"), redact("x", "x")])
    with pytest.raises(ValueError, match=refused):
        MaskCollection.from_config([{"type": "RedactionMask", "columns": columns, "replacement_value": "x"}
                                    for columns in (["y"], ["x", "x"])])


@pytest.mark.parametrize(
    "column, refused",
    [
        ("Id", "RedactionMask at position 1 names the column 'Id', which the table does not hold; its names that "
               "differ from it only in case: 'id', 'ID'."),
        ("nosuch", "RedactionMask at position 1 names the column 'nosuch', which the table does not hold."),
    ],
)
def test_a_mask_over_a_column_the_table_lacks_is_refused_before_any_mask_runs(column, refused):
    frame = pd.DataFrame({"id": ["a"], "ID": ["b"], "x": ["c"]})
    collection = MaskCollection.from_config([{"type": "RedactionMask", "columns": ["x"], "replacement_value": "x"},
                                             {"type": "RedactionMask", "columns": [column], "replacement_value": "x"}])
    for walk in (collection.transform, collection.inverse_transform):
        with pytest.raises(ValueError, match="^" + re.escape(refused) + "$"):
            walk(frame)


DECOMPOSED = unicodedata.normalize("NFD", "Größe")  # prints as the frame's composed "Größe"


@pytest.mark.parametrize(
    "entry, refused",
    [
        ({"type": "DateShiftMask", "columns": ["day"], "maintain_diff": True, "entity_col": "nosuch"},
         "DateShiftMask at position 0 names the column 'nosuch' (its entity_col), which the table does not hold."),
        ({"type": "DateShiftMask", "columns": ["day"], "maintain_diff": True, "entity_col": "Id"},
         "DateShiftMask at position 0 names the column 'Id' (its entity_col), which the table does not hold; its "
         "names that differ from it only in case: 'id', 'ID'."),
        ({"type": "RedactionMask", "columns": [DECOMPOSED], "replacement_value": "x"},
         f"RedactionMask at position 0 names the column '{DECOMPOSED}', which the table does not hold; its names that "
         "differ from it only in Unicode form (an accented letter written as one character, or as a letter and a "
         "combining mark), as code points: 'Gr\\xf6\\xdfe' (the mask's: 'Gro\\u0308\\xdfe')."),
    ],
    ids=["entity column missing", "entity column in another case", "another Unicode form"],
)
def test_a_column_a_mask_reads_is_looked_up_among_the_table_s(entry, refused):
    frame = pd.DataFrame({"id": ["a"], "ID": ["b"], "day": pd.to_datetime(["2020-01-01"]), "Größe": ["c"]})
    with pytest.raises(ValueError, match="^" + re.escape(refused) + "$"):
        MaskCollection.from_config([entry]).transform(frame)


def test_a_mask_of_no_column_is_kept_and_said_to_mask_nothing():
    with pytest.warns(UserWarning) as warned:
        collection = MaskCollection([redact("a"), redact()])
    assert [str(each.message) for each in warned] == ["RedactionMask at position 1 lists no column, so it masks "
                                                      "nothing."]
    assert list(collection.masks) == [("a",), ()]


@pytest.mark.parametrize(
    "entry, refused",
    [
        ({"type": "BucketingMask", "bucket_size": 1, "lower_bound": 0, "upper_bound": 3}, "BucketingMask cannot "
         "mask: it masks numbers."),
        ({"type": "DateShiftMask"}, "DateShiftMask cannot mask: it masks dates and timestamps."),
        ({"type": "TimeExtractionMask", "time_part": "YEAR"}, "TimeExtractionMask cannot mask: it masks dates and "
                                                               "timestamps."),
    ],
)
def test_a_text_column_under_a_mask_of_numbers_or_times_is_refused(entry, refused):
    frame = pd.DataFrame({"city": [None, "Oslo"], "n": [1.5, 2.0]})
    with pytest.raises(TypeError, match="^Column 'city' has type object, which " + re.escape(refused)):
        MaskCollection.from_config([{**entry, "columns": ["city"]}]).transform(frame)


class MaskList(list):
    pass


@pytest.mark.parametrize("masks", [(redact("x"),), MaskList([redact("x")])])
def test_masks_must_be_exactly_a_list(masks):
    with pytest.raises(TypeError, match="masks"):
        MaskCollection(masks)


class Follows(TextMask):
    """Writes the value its exogenous column holds when it runs."""

    source: str

    @property
    def exogenous_cols(self):
        return [self.source]

    def _mask(self, val, source):
        return source


def test_both_directions_walk_the_masks_in_insertion_order():
    frame = pd.DataFrame({"a": ["abcd", None], "b": ["x", "y"]})
    upper = ReplacementMask(columns=["a"], pattern="b", replacement_value="B")
    follows = Follows(columns=["b"], source="a")
    assert MaskCollection([upper, follows]).transform(frame)["b"].tolist() == ["aBcd", None]
    assert MaskCollection([follows, upper]).transform(frame)["b"].tolist() == ["abcd", None]
    empty = MaskCollection([])
    assert empty.transform(frame) is frame and empty.inverse_transform([1]) == [1]
    with pytest.raises(NotImplementedError, match="not invertible"):
        MaskCollection([upper, follows]).inverse_transform(frame)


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
        ([{"columns": ["a"]}], ValueError, 'Mask entry 0 has no "type": name its mask, one of BucketingMask, '),
        ([{"type": "RedactionMask"}], ValueError,
         r"^Mask entry 0 \(RedactionMask\): RedactionMask needs 'columns'.*its fields are 'columns', 'pattern'"),
        ([{"type": "CryptographicHashingMask", "columns": ["a"], "sed": SEED}], ValueError, "no field 'sed'"),
        ([{"type": "CryptographicHashingMask", "colums": ["a"]}], ValueError, "no field 'colums'"),
        ([{"type": "CryptographicHashingMask", "columns": ["a"], "kwargs": {"sed": SEED}}], ValueError, "no field 'sed'"),
        (
            [{"type": "CryptographicHashingMask", "columns": ["a"], "seed": SEED, "kwargs": {"seed": SEED}}],
            ValueError,
            "'seed' both",
        ),
        (
            [{"type": "RedactionMask", "columns": ["a"]}, {"type": "NoSuchMask", "columns": ["b"]}],
            ValueError,
            "Mask entry 1 has the \"type\" 'NoSuchMask', which names no mask; the masks are BucketingMask, "
            "CryptographicHashingMask, ",
        ),
        ([{"type": "Mask", "columns": ["a"]}], TypeError, "abstract"),
        # A refusal names the entry as the caller gave it, in one line.
        ([{"type": "RedactionMask", "columns": ["a"], "portion": 2}], ValueError,
         r"^Mask entry 0 \(RedactionMask\): portion; ensure this value is less than or equal to 1\.0\.$"),
        ([{"type": "RedactionMask", "columns": "a"}], ValueError,
         r"^Mask entry 0 \(RedactionMask\): columns; value is not a valid list\.$"),
        ([{"type": "RedactionMask", "columns": ["a"]}, {"type": "BucketingMask", "columns": ["b"], "bucket_size": "x"}],
         ValueError, r"^Mask entry 1 \(BucketingMask\): bucket_size; value is not a valid integer or value is not a "
                     r"valid float\.$"),
        ([{"type": "DateShiftMask", "columns": ["a"], "lower_bound_days": 3, "upper_bound_days": 1}], ValueError,
         r"^Mask entry 0 \(DateShiftMask\): upper_bound_days must be greater than lower_bound_days\.$"),
        ([{"type": RedactionMask, "columns": [0]}], ValueError,
         r'^Mask entry 0 \(RedactionMask\) names the column 0 under "columns", which is int and not text; a column '
         r"name is text\.$"),
        ([{"type": "RedactionMask", "columns": ["a"], "kwargs": 3}], ValueError,
         r'^Mask entry 0 \(RedactionMask\) gives "kwargs" as int, not a map of the mask\'s fields\.$'),
        ([("type", "RedactionMask")], ValueError,
         r'^Mask entry 0 is of type tuple: an entry is a map of its mask\'s "type", "columns" and fields\.$'),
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
