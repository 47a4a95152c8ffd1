import re

import numpy as np
import pandas as pd
import pytest

from quorvel3.mask import Mask
from quorvel3.mask.mask import ColumnFunction
from quorvel3.mask.masks import (
    BucketingMask,
    CryptographicHashingMask,
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    FormatPreservingHashingMask,
)

from mask_helpers import TextMask


class Tagging(TextMask):
    """Records what reaches _mask: the value and the exogenous values, with their types."""

    def _mask(self, val, *args):
        return f"{type(val).__name__}:{val}:{args}"


class WithPartner(Tagging):
    @property
    def exogenous_cols(self):
        return ["partner"]


def test_abstract_base_and_missing_members_refuse_construction():
    with pytest.raises(TypeError, match="abstract"):
        Mask(columns=["a"])

    class OnlyMask(Mask):
        def _mask(self, val, *args):
            return val

    with pytest.raises(TypeError, match="pd_output_type"):
        OnlyMask(columns=["a"])


def test_class_hook_writes_each_class_name_into_type():
    class Derived(CryptographicHashingMask):
        pass

    assert Tagging(columns=[]).type == "Tagging"
    assert Derived(columns=[]).type == "Derived"
    assert CryptographicHashingMask(columns=[]).type == "CryptographicHashingMask"
    assert Mask.__fields__["type"].default == "Mask"
    assert TextMask in Mask.get_subclasses() and Tagging in TextMask.get_subclasses()
    assert Derived not in Mask.get_subclasses()
    with pytest.raises(ValueError, match="permitted: 'Tagging'"):
        Tagging(columns=[], type="Other")


def test_record_defaults():
    mask = Tagging(columns=["a"])
    first = mask.exogenous_cols
    first.append("x")
    assert mask.exogenous_cols == [] and mask.enable_none_passthrough is True
    with pytest.raises(ValueError, match="columns"):
        Tagging()
    with pytest.raises(NotImplementedError, match="This mask is not invertible."):
        mask._inverse_mask("a", "b")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: CryptographicHashingMask(columns=["a"], sed="secret"), "CryptographicHashingMask has no field 'sed'"),
        (
            lambda: FormatPreservingHashingMask(columns=["a"], slat="secret", alphabet="ab"),
            "FormatPreservingHashingMask has no field 'slat'; its fields are 'columns', 'alphabet', 'salt'.",
        ),
        # A property of the base is no field either.
        (lambda: Tagging(columns=["a"], enable_none_passthrough=False), "Tagging has no field 'enable_none_passthrough'"),
        (lambda: CryptographicHashingMask(colums=["a"]), "CryptographicHashingMask has no field 'colums'"),
        (lambda: CryptographicHashingMask(seed="secret"), "CryptographicHashingMask needs 'columns'"),
    ],
)
def test_a_key_that_names_no_field_is_refused(make, message):
    with pytest.raises(ValueError, match=re.escape(message)) as refused:
        make()
    assert "its fields are 'columns'" in str(refused.value) and "secret" not in str(refused.value)


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "id": pd.Series([5, 2**60 + 1, 7], dtype="int64"),
            "amount": [1.5, np.nan, 2.0],
            "text": ["a", None, "c"],
            "when": pd.to_datetime(["2020-01-01", None, "2021-01-01"]),
            "partner": ["p", "q", None],
        }
    )


def test_pandas_values_come_from_their_own_column(frame):
    before = frame.copy()
    out = Tagging(columns=["id", "amount", "when"]).transform(frame)
    assert out is not frame and list(out.columns) == list(frame.columns)
    pd.testing.assert_frame_equal(frame, before)
    # int64 stays exact (no upcast through a float row); missing cells never reach _mask.
    assert out["id"].tolist() == ["int:5:()", f"int:{2**60 + 1}:()", "int:7:()"]
    assert out["amount"].tolist() == ["float:1.5:()", None, "float:2.0:()"]
    assert out["when"].tolist() == ["Timestamp:2020-01-01 00:00:00:()", None, "Timestamp:2021-01-01 00:00:00:()"]
    pd.testing.assert_series_equal(out["text"], frame["text"])


def test_exogenous_values_reach_the_mask_as_they_are(frame):
    out = WithPartner(columns=["text"]).transform(frame)
    assert out["text"].tolist() == ["str:a:('p',)", None, "str:c:(None,)"]


def test_column_listed_twice_is_rewritten_twice(frame):
    out = Tagging(columns=["text", "text"]).transform(frame)
    assert out["text"][0] == "str:str:a:():()"


@pytest.mark.parametrize("data", [[1, 2], {"a": 1}, "text"])
def test_other_tables_are_refused(data):
    refused = r"^Data type <class '\w+'> not supported\. Currently only PySpark or Pandas DataFrames are supported\.$"
    with pytest.raises(NotImplementedError, match=refused):
        Tagging(columns=["a"]).transform(data)
    empty = Tagging(columns=[])
    assert empty.transform(data) is data and empty.inverse_transform(data) is data


def test_inverse_without_reverse_function(frame):
    with pytest.raises(NotImplementedError, match="not invertible"):
        Tagging(columns=["text"]).inverse_transform(frame)
    only_missing = pd.DataFrame({"text": [None, np.nan]})
    assert Tagging(columns=["text"]).inverse_transform(only_missing)["text"].isna().all()


def test_column_name_must_be_text(frame):
    with pytest.raises(TypeError, match="col"):
        Tagging(columns=[])._transform_pandas(data=frame, col=1)


def test_text_output_keeps_missing_values_missing(frame):
    # The hashing mask writes numpy str_: a passed-through None must not become the text "None".
    out = CryptographicHashingMask(columns=["text"]).transform(frame)
    assert out["text"][1] is None and len(out["text"][0]) == 64


def test_per_value_error_leaves_input_unchanged(frame):
    mask = FormatPreservingEncryptionMask(columns=["text"], key="0" * 32, tweak="0" * 14)
    with pytest.raises(ValueError, match="less than 2 characters"):
        mask.transform(frame)
    assert frame["text"].tolist() == ["a", None, "c"]


KEY = "0" * 32


@pytest.mark.parametrize(
    "mask, value, inverse, message",
    [
        (FormatPreservingEncryptionMask(columns=["c"], key=KEY, tweak="0" * 14), "Zoë Ash", False,
         "Value contains characters not in ASCII"),
        (FormatPreservingEncryptionMask(columns=["c"], key=KEY, tweak="0" * 14, alphabet="0123456789"), "41x7", False,
         "Value contains characters not in alphabet 0123456789"),
        (FormatPreservingEncryptionMask(columns=["c"], key=KEY, tweak="0" * 14), "Zoe" * 10, False,
         "Value contains more than 28 characters"),
        # The cipher's own refusal of a character outside the alphabet would quote it.
        (FormatPreservingEncryptionMask(columns=["c"], key=KEY, tweak="0" * 14, alphabet="0123456789"), "41x7", True,
         "Value contains characters not in alphabet 0123456789"),
        (FormatPreservingHashingMask(columns=["c"]), "Zoë Ash", False, "Value contains characters not in ASCII"),
        # The codec's error would quote the character.
        (CryptographicHashingMask(columns=["c"]), "Zo\ud800", False, "Text holds a lone surrogate"),
        (DeterministicEncryptionMask(columns=["c"], key=KEY), 471147, False, "^Value must be a string, got int\n"),
        (BucketingMask(columns=["c"], bucket_config=[{"min": 0, "max": 1}]), 471147, False,
         "^Value is not in any bucket range. Please check your bucket_config.\n"),
    ],
)
def test_refusals_name_the_column_never_the_value(mask, value, inverse, message):
    frame = pd.DataFrame({"c": [value]}, dtype=object)
    with pytest.raises(ValueError, match=message) as refused:
        mask.inverse_transform(frame) if inverse else mask.transform(frame)
    assert refused.value.__notes__ == ["Raised for a value of column 'c'."]
    shown = str(refused.value) + repr(refused.value.args)
    assert str(value)[:3] not in shown and "\\ud800" not in shown


def test_subclass_redefining_mask_is_called_as_a_method():
    class Shouting(CryptographicHashingMask):
        def _mask(self, val, *args):
            return val.upper()

    out = Shouting(columns=["a"]).transform(pd.DataFrame({"a": ["x", None]}))
    assert out["a"].tolist() == ["X", None]


def test_records_and_per_value_functions_pickle_by_reference():
    import pickle

    import cloudpickle

    mask = FormatPreservingEncryptionMask(columns=["a"], key="0" * 32, tweak="0" * 14)
    restored = pickle.loads(pickle.dumps(mask))
    assert restored == mask and restored._mask("hello") == mask._mask("hello")
    passthrough = pickle.loads(cloudpickle.dumps(Mask._allow_none_passthrough))
    assert passthrough is Mask._allow_none_passthrough
    assert pickle.loads(cloudpickle.dumps(mask._inverse_mask))(mask._mask("hello")) == "hello"
    # What Spark ships to its executors for each column.
    shipped = pickle.loads(cloudpickle.dumps(ColumnFunction(mask._mask, "a")))
    assert shipped("hello") == mask._mask("hello") and shipped(None) is None and shipped(float("nan")) is None
    with pytest.raises(ValueError) as refused:
        shipped("x")
    assert refused.value.__notes__ == ["Raised for a value of column 'a'."]
    tagged = pickle.loads(cloudpickle.dumps(ColumnFunction(Tagging(columns=["a"])._mask, "a", skip_missing=False)))
    assert tagged(None) == "NoneType:None:()"


def test_assertion_checks_are_skipped_under_optimisation(run_python):
    out = run_python(
        """
        from quorvel3.mask.masks import CryptographicHashingMask, FormatPreservingEncryptionMask, FormatPreservingHashingMask
        print(len(CryptographicHashingMask(columns=[], seed="short").seed))
        print(FormatPreservingEncryptionMask(columns=[], key="0" * 32, tweak="0" * 14, alphabet="aab").alphabet)
        """,
        "-O",
    )
    assert out.split() == ["5", "aab"]
