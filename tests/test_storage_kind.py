import pytest
import tensorflow as tf

from quorvel3.nature import Nature
from quorvel3.storage_kind import ColumnType, storage_kind_to_tf_type_map

# (member name, value, TensorFlow dtype) in definition order.
STORAGE_KINDS = [
    ("BOOLEAN", "bool", tf.bool),
    ("DATETIME", "datetime", tf.float64),
    ("DATE", "date", tf.int64),
    ("FLOAT", "float32", tf.float32),
    ("DOUBLE", "float64", tf.float64),
    ("INTEGER", "int32", tf.int32),
    ("LONG", "int64", tf.int64),
    ("STRING", "string", tf.string),
]


def test_members_in_definition_order():
    assert [(m.name, m.value) for m in ColumnType] == [(name, value) for name, value, _ in STORAGE_KINDS]
    assert list(Nature) == [Nature.CONTINUOUS, Nature.CATEGORICAL]
    assert ColumnType.__doc__ == "Class to define the internal dtypes that can be handled."
    assert Nature.__doc__ == "Class to define how a column should be modelled"
    assert ColumnType.__module__ == "quorvel3.storage_kind"


@pytest.mark.parametrize("name, value, dtype", STORAGE_KINDS)
def test_member_is_its_value_string(name, value, dtype):
    member = ColumnType[name]
    assert isinstance(member, str) and member == value and hash(member) == hash(value)
    assert ColumnType(value) is member
    assert {member: 1}[value] == 1 and {value: 1}[member] == 1
    # Identical to TensorFlow's own dtype object, found with the member or its value string.
    assert storage_kind_to_tf_type_map[member] is dtype
    assert storage_kind_to_tf_type_map[value] is dtype


def test_type_map_has_one_entry_per_member_in_order():
    assert type(storage_kind_to_tf_type_map) is dict
    assert list(storage_kind_to_tf_type_map) == list(ColumnType)
    assert storage_kind_to_tf_type_map["date"] is tf.int64
    assert storage_kind_to_tf_type_map[ColumnType.DATETIME] is tf.float64
    with pytest.raises(KeyError):
        storage_kind_to_tf_type_map["float"]


def test_members_differ_from_each_other():
    assert ColumnType.FLOAT != ColumnType.DOUBLE
    assert len(set(ColumnType)) == 8


def test_messages_show_the_value_while_str_keeps_the_enum_form():
    assert format(ColumnType.LONG) == "int64"
    assert f"dtype {ColumnType.LONG}!" == "dtype int64!"
    assert f"{ColumnType.DATE:>6}" == "  date"
    assert str(ColumnType.LONG) == "ColumnType.LONG"
    assert repr(ColumnType.LONG) == "<ColumnType.LONG: 'int64'>"


@pytest.mark.parametrize(
    "lookup, error",
    [
        (lambda: ColumnType("float"), ValueError),
        (lambda: ColumnType["float"], KeyError),
        (lambda: Nature("Continuous"), ValueError),
        (lambda: Nature["continuous"], KeyError),
    ],
)
def test_unknown_values_and_names_are_refused(lookup, error):
    with pytest.raises(error):
        lookup()


def test_nature_is_not_its_value_string():
    assert Nature.CATEGORICAL != "categorical"
    assert Nature("categorical") is Nature.CATEGORICAL
    assert Nature["CONTINUOUS"] is Nature.CONTINUOUS
    assert not isinstance(Nature.CONTINUOUS, str)
