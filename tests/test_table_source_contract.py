"""DataInterface: the abstract contract, the missing-value encoding, safe names, the base signature
and the cleaning of column names."""
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quorvel3.table_source import DataInterface, _replace_spaces
from quorvel3.table_source.table_source import pass_through

NAN, NA, NAT = float("nan"), pd.NA, pd.NaT
BOTH = [NAN, None]

ABSTRACT = {
    "raw_dataframe", "columns", "num_rows", "expand_datetime", "get_column_dtype", "get_quantiles",
    "get_categories", "get_frequencies", "get_unique_diff", "get_missing_value_frequencies", "get_nunique",
    "get_min_value", "get_missing_value_count", "get_unique_missing_values", "_generate_data", "from_tensors",
}


class Meta:
    """The two attributes of a meta that the stream reads."""

    def __init__(self, companion=None):
        self.missing_value_profile = None if companion is None else Profile(companion)


class Profile:
    def __init__(self, name):
        self.name = name


def stub(schema=None):
    """A minimal source over the given column names; every abstract member does nothing."""
    body = {name: (lambda self, *a, **k: None) for name in ABSTRACT - {"columns", "raw_dataframe", "num_rows"}}
    body.update(
        columns=property(lambda self: list(self.names)),
        raw_dataframe=property(lambda self: None),
        num_rows=property(lambda self: 0),
        _type_map_tf={"f": tf.float64, "s": tf.string},
    )
    if schema is not None:
        body["_schema"] = property(lambda self: schema)
    cls = type("Stub", (DataInterface,), body)
    source = cls()
    source.names = list(schema or ["a", "b", "b_x", "b_x_1"])
    return source


def test_abstract_members_and_unimplemented_schema():
    assert DataInterface.__abstractmethods__ == ABSTRACT
    with pytest.raises(TypeError):
        DataInterface()
    source = stub()  # every abstract member overridden, _schema left alone
    for name in ("_schema", "_schema_raw", "_tf_dtypes"):
        with pytest.raises(NotImplementedError):
            getattr(source, name)
    assert DataInterface.__annotations__.keys() == {
        "_type_map_tf", "_missing_value_type_replacement", "_missing_values_type_map", "column_name_mapping"
    }
    assert not hasattr(DataInterface, "column_name_mapping")


@pytest.mark.parametrize("value", [None, object(), [1]])
def test_pass_through_returns_the_object_itself(value):
    assert pass_through(value) is value


def test_assert_column_names_exist():
    source = stub()
    assert source.assert_column_names_exist([]) is None
    assert source.assert_column_names_exist(("a", "b", "a")) is None
    with pytest.raises(KeyError) as info:
        source.assert_column_names_exist(["zz", "a", "q", "zz"])
    message = info.value.args[0]
    prefix = "The following column names do not exist in the data interface: "
    assert message in (prefix + "{'zz', 'q'}. ", prefix + "{'q', 'zz'}. ")
    with pytest.raises(KeyError) as info:
        source.assert_column_names_exist(["q"], None)
    assert info.value.args[0].endswith("{'q'}. None")
    with pytest.raises(TypeError, match="optional_text"):
        source.assert_column_names_exist(["a"], 3)


@pytest.mark.parametrize(
    "possible, value, code",
    [
        (BOTH, NAN, 1), (BOTH, None, 2), (BOTH, NA, 1), (BOTH, NAT, 1), (BOTH, 0.0, 0),
        ([NAN], None, 0), ([NAN], np.float32("nan"), 1), ([NAN], np.float64("nan"), 1),
        ([None], NAN, 0), ([], NAN, 0), ([], None, 0), (["?", NAN], "?", 1), ([NA], 3, 0),
    ],
)
def test_missing_value_codes(possible, value, code):
    assert DataInterface._get_missing_value_repr(possible_missing_values=possible, value=value) == code


@pytest.mark.parametrize("value, cell, code", [(None, 0.0, 2), (3.5, 3.5, 0), (NAN, 0.0, 1)])
def test_process_missing_value_row(value, cell, code):
    row = DataInterface._process_missing_value_row("a", "a_missing_values", value, BOTH, 0.0)
    assert list(row) == ["a", "a_missing_values"]
    assert row == {"a": cell, "a_missing_values": code}


def test_none_stays_unreplaced_without_a_none_entry():
    assert DataInterface._process_missing_value_row("a", "m", None, [NAN], 0.0) == {"a": None, "m": 0}


@pytest.mark.parametrize("code, valid", [(1, True), (2, True), (0, False), (3, False), (-1, False)])
def test_code_validity(code, valid):
    assert DataInterface._is_missing_value_repr(BOTH, code) is valid
    assert DataInterface._is_missing_value_repr([], 1) is False


def test_decoding_codes():
    assert DataInterface._get_missing_value_from_repr(BOTH, 2) is None
    with pytest.raises(ValueError) as info:
        DataInterface._get_missing_value_from_repr(BOTH, 0)
    assert str(info.value) == "repr must be in [1, 2], got 0"
    with pytest.raises(ValueError, match=re.escape("repr must be in [], got")):
        DataInterface._get_missing_value_from_repr([], 1)


def test_impute_and_decode():
    imputed = DataInterface.impute_missing_values([1.5, 0.0, 0.0, 7.0], [0, 1, 2, 9], BOTH)
    assert imputed[0] == 1.5 and np.isnan(imputed[1]) and imputed[2] is None and imputed[3] == 7.0
    assert DataInterface.impute_missing_values([1, 2, 3], [1, 0], [NA]) == [NA, 2]
    assert DataInterface.impute_missing_values([1, 2], [1, 2], []) == [1, 2]
    assert DataInterface.decode_byte_strings([b"abc", "x", None, 3, "é".encode()]) == ["abc", "x", None, 3, "é"]
    with pytest.raises(UnicodeDecodeError):
        DataInterface.decode_byte_strings([b"\xff"])


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: DataInterface._is_missing_value_repr(BOTH, True), "missing_value_repr"),
        (lambda: DataInterface._is_missing_value_repr((NAN,), 1), "possible_missing_values"),
        (lambda: DataInterface._get_missing_value_from_repr(BOTH, np.int64(1)), "missing_value_repr"),
        (lambda: DataInterface.impute_missing_values([1], [True], BOTH), "missing_value_repr"),
        (lambda: DataInterface.impute_missing_values((1,), [0], BOTH), "values"),
        (lambda: DataInterface.decode_byte_strings((b"a",)), "values"),
        (lambda: DataInterface._process_missing_value_row(1, "m", 0, [], 0), "col"),
        (lambda: DataInterface._get_missing_value_repr((), 0), "possible_missing_values"),
    ],
)
def test_argument_types(call, argument):
    with pytest.raises(TypeError, match=argument):
        call()


def test_get_safe_name():
    source = stub()  # columns a, b, b_x, b_x_1
    assert source.get_safe_name("a", "missing_values") == "a_missing_values"
    assert source.get_safe_name("b", "x") == "b_x_2"
    assert source.get_safe_name("b", "x") == "b_x_2"
    with pytest.raises(ValueError, match="Column zz is not in the data interface but an extension"):
        source.get_safe_name("zz", "x")


def test_base_signature_walks_the_columns():
    source = stub({"a": "f", "b": "s", "c": "f"})
    collection = {"a": Meta(), "b": Meta("b_missing_values"), "c": Meta(), "extra": Meta("e")}
    signature = source._get_tf_signature(profile_collection=collection, batch_size=64)
    assert list(signature) == ["a", "b", "b_missing_values", "c"]
    assert signature["b"] == tf.TensorSpec((64,), tf.string)
    assert signature["b_missing_values"] == tf.TensorSpec((64,), tf.int32)
    assert source._get_tf_signature(collection)["a"] == tf.TensorSpec((), tf.float64)
    assert source._tf_dtypes == {"a": tf.float64, "b": tf.string, "c": tf.float64}
    with pytest.raises(KeyError):
        source._get_tf_signature({"a": Meta(), "b": Meta()}, 4)
    with pytest.raises(KeyError):
        stub({"a": "unknown"})._tf_dtypes


@pytest.mark.parametrize("batch_size", [64.0, True, None])
def test_get_tf_dataset_refuses_a_batch_size_of_another_type(batch_size):
    with pytest.raises(TypeError, match="batch_size"):
        stub({"a": "f"}).get_tf_dataset({"a": Meta()}, batch_size)


def test_get_tf_dataset_refuses_a_batch_size_below_one():
    with pytest.raises(ValueError, match="Batch size must be at least 1"):
        stub({"a": "f"}).get_tf_dataset({"a": Meta()}, 0)


@pytest.mark.parametrize(
    "name, cleaned",
    [
        ("first name", "first_name"), ('"quoted col"', "quoted_col"), (' "a" ', "A_a_"), ("  a  b ", "A_a_b_"),
        ("price ($)", "price_"), ("Total Sales (EUR)", "Total_Sales_EUR_"), ("a__b", "a_b"), ("a\tb\nc", "a_b_c"),
        ('a"b', "a_b"), ("_id", "A_id"), ("-x", "A-x"), (".hidden", ".hidden"), ("1st", "1st"), ("user.id", "user.id"),
        ("été", "A_t_"), ("São Paulo", "S_o_Paulo"), ("col#1", "col_1"), ("x>y/z\\w-1.5", "x>y/z\\w-1.5"), ("", "A"),
        ('""', "A"), (" id", "A_id"), ("__", "A_"), ("%", "A_"), ("/x", "A/x"), ("a\u00a0b", "a_b"),
    ],
)
def test_replace_spaces(name, cleaned):
    assert _replace_spaces(name) == cleaned
    assert _replace_spaces(cleaned) == cleaned
    assert re.fullmatch(r"[A-Za-z0-9.][A-Za-z0-9_.\\/>-]*", cleaned) and "__" not in cleaned


@pytest.mark.parametrize("label", [0, None, b"a", np.str_("a")])
def test_replace_spaces_takes_only_text(label):
    with pytest.raises(TypeError, match="col_name"):
        _replace_spaces(label)
