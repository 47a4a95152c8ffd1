"""MetaCollection: an ordered, read-only mapping of column metas, its config map and pickling."""
import collections
import pickle
from collections.abc import Mapping

import cloudpickle
import numpy as np
import pandas as pd
import pytest
from frames import mixed_frame
from test_meta_factory import Spy

from quorvel3.meta import AffineMeta, CategoricalMeta, ConstantMeta, MetaCollection, MissingValueMeta
from quorvel3.storage_kind import ColumnType
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface

PROFILE = MissingValueMeta(name="c_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.5)


def affine(name):
    return AffineMeta(name=name, observed_dtype=ColumnType.LONG, quantiles=[0.0, 3.0], intervals=[1], min_value=0)


def categorical(name):
    return CategoricalMeta(
        name=name, observed_dtype=ColumnType.STRING, categories=["x", "y"], frequencies=[0.25, 0.75],
        missing_value_profile=PROFILE,
    )


def constant(name):
    return ConstantMeta(name=name, observed_dtype=ColumnType.STRING, categories=["z"])


@pytest.fixture
def collection():
    return MetaCollection([categorical("c"), affine("a"), constant("b")], 7)


def test_keeps_construction_order_everywhere(collection):
    order = ["c", "a", "b"]
    assert list(collection) == list(collection.keys()) == order
    assert [meta.name for meta in collection.values()] == [meta.name for meta in collection.metas] == order
    assert [key for key, _ in collection.items()] == order
    assert list(collection.get_config()["metas"]) == order
    assert len(collection) == 3 and collection.num_rows == 7
    assert isinstance(collection, Mapping)


def test_holds_the_metas_themselves_and_hands_out_new_lists(collection):
    meta = affine("a")
    held = MetaCollection([meta], 1)
    assert held["a"] is meta
    first = collection.metas
    first.append(affine("extra"))
    assert collection.metas is not first and len(collection) == 3


@pytest.mark.parametrize(
    "metas, num_rows, error, message",
    [
        ([affine("a"), constant("b"), affine("a")], 3, ValueError, r"Names given: \{'(a', 'b|b', 'a)'\}\.$"),
        ([affine("a"), affine("a")], 0, ValueError, "same name"),  # names are checked before the row count
        ([affine("a")], 0, ValueError, r"^Cannot create MetaCollection with num_rows=0\. Must be strictly"),
        ([affine("a")], -5, ValueError, "num_rows=-5"),
        ([affine("a"), affine("a")], True, TypeError, "num_rows"),  # the type is checked first
        ([affine("a")], 10.0, TypeError, "num_rows"),
        ([affine("a")], np.int64(3), TypeError, "num_rows"),
    ],
)
def test_refuses_bad_construction(metas, num_rows, error, message):
    with pytest.raises(error, match=message):
        MetaCollection(metas, num_rows)


def test_accepts_an_empty_list_and_a_tuple():
    empty = MetaCollection(metas=[], num_rows=5)
    assert len(empty) == 0 and empty.metas == [] and empty.get_config()["metas"] == {}
    assert list(MetaCollection((affine("a"), constant("b")), 1)) == ["a", "b"]


def test_lookups(collection):
    assert collection["a"] == affine("a")
    assert "zz" not in collection and collection.get("zz") is None
    with pytest.raises(KeyError, match="zz"):
        collection["zz"]

    class Name(str):
        pass

    for key in (3, Name("a")):
        for lookup in (lambda k: collection[k], lambda k: k in collection, collection.get):
            with pytest.raises(TypeError, match="key"):
                lookup(key)


def test_is_read_only_and_unhashable(collection):
    for attribute in ("metas", "num_rows"):
        with pytest.raises(AttributeError):
            setattr(collection, attribute, [])
    with pytest.raises(TypeError):
        hash(collection)


def test_equality_ignores_order_and_row_count(collection):
    assert collection == MetaCollection([constant("b"), categorical("c"), affine("a")], 99)
    assert collection == {"c": categorical("c"), "a": affine("a"), "b": constant("b")}
    assert collection != MetaCollection([categorical("c"), affine("a")], 7)


def test_config_round_trip(collection):
    config = collection.get_config()
    assert list(config) == ["__class__", "metas", "num_rows"]
    assert config["__class__"] == "MetaCollection" and config["num_rows"] == 7
    assert config["metas"]["c"] == categorical("c").get_config()
    rebuilt = MetaCollection.from_dict(config)
    assert rebuilt == collection and list(rebuilt) == list(collection) and rebuilt.num_rows == 7
    assert [type(meta) for meta in rebuilt.values()] == [CategoricalMeta, AffineMeta, ConstantMeta]
    assert collection.get_config() is not config


def test_from_dict_takes_names_from_the_metas():
    config = {"__class__": "MetaCollection", "metas": {"x": affine("a").get_config()}, "num_rows": 2}
    assert list(MetaCollection.from_dict(config)) == ["a"]


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda c: c["metas"].update(b=affine("a").get_config()), ValueError, "same name"),
        (lambda c: c["metas"]["a"].update(__class__="NoSuchMeta"), KeyError, "NoSuchMeta"),
        (lambda c: c.pop("num_rows"), KeyError, "num_rows"),
        (lambda c: c.update(__class__="TransformerCollection"), AssertionError, "TransformerCollection"),
    ],
)
def test_from_dict_refuses_bad_maps(change, error, message):
    config = MetaCollection([affine("a")], 2).get_config()
    change(config)
    with pytest.raises(error, match=message):
        MetaCollection.from_dict(config)


def test_from_dict_wants_a_plain_dict():
    with pytest.raises(TypeError, match="'d'"):
        MetaCollection.from_dict(collections.OrderedDict(MetaCollection([affine("a")], 2).get_config()))


@pytest.mark.parametrize("module", [pickle, cloudpickle], ids=["pickle", "cloudpickle"])
def test_pickle_round_trip(collection, module):
    restored = module.loads(module.dumps(collection))
    assert type(restored) is MetaCollection
    assert list(restored) == ["c", "a", "b"] and restored.num_rows == 7 and restored == collection
    assert [type(meta) for meta in restored.metas] == [CategoricalMeta, AffineMeta, ConstantMeta]
    assert restored["c"].missing_value_profile == PROFILE


# inference from a table source

SMALL = pd.DataFrame({"n": [1.5, 2.5, 0.5], "s": ["a", "b", "a"]})


def test_from_table_source_without_overrides():
    source = PandasDataInterface(SMALL)
    first = MetaCollection.from_table_source(source)
    assert first == MetaCollection.from_table_source(source, []) == MetaCollection.from_table_source(source, None)
    assert [type(meta) for meta in first.metas] == [AffineMeta, CategoricalMeta] and first.num_rows == 3
    pinned = MetaCollection.from_table_source(source, [{"name": "n", "type": "CategoricalMeta"}], 5, 10)
    assert type(pinned["n"]) is CategoricalMeta


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(meta_overrides=({"name": "n", "type": "AffineMeta"},)), TypeError, "meta_overrides"),
        (dict(num_quantiles=100.0), TypeError, "num_quantiles"),
        (dict(min_num_unique=True), TypeError, "min_num_unique"),
        (dict(meta_overrides=[{"name": "zz", "type": "AffineMeta"}, {"name": "n"}]), KeyError,
         r"do not exist in the data interface: \{'zz'\}\. Passed in via meta_overrides\."),
        (dict(meta_overrides=[{"type": "AffineMeta"}]), KeyError, "name"),
    ],
)
def test_from_table_source_refuses_before_any_statistic(arguments, error, message):
    source = Spy(SMALL)
    with pytest.raises(error, match=message):
        MetaCollection.from_table_source(source, **arguments)
    assert {name for name, _ in source.calls} <= {"assert_column_names_exist"}


def test_from_table_source_refuses_a_source_without_columns():
    class NoColumns:
        columns = []

        def __getattr__(self, name):
            raise AssertionError(f"asked {name}")

    with pytest.raises(ValueError, match="^Cannot extract meta information from a dataset with no columns$"):
        MetaCollection.from_table_source(NoColumns(), [{"name": "zz", "type": "AffineMeta"}])


def test_mixed_frame_profiles_and_comes_back_from_tensors():
    df = mixed_frame(200)
    source = PandasDataInterface(df)
    collection = MetaCollection.from_table_source(source)
    assert list(collection) == list(df.columns) and collection.num_rows == 200
    kinds = {name: type(meta).__name__ for name, meta in collection.items()}
    assert kinds == {
        "amount": "AffineMeta", "count": "AffineMeta", "score": "AffineMeta", "city": "CategoricalMeta",
        "active": "BooleanMeta", "created": "DatetimeMeta", "wait": "AffineMeta", "ratio": "AffineMeta",
        "code": "AffineMeta", "id": "AffineMeta",
    }
    profiled = [name for name, meta in collection.items() if meta.missing_value_profile is not None]
    assert profiled == ["amount", "score", "city", "created"]
    assert (collection["id"].intervals, collection["id"].min_value) == ([1], 0)

    [batch] = list(source.get_tf_dataset(profile_collection=collection, batch_size=200))
    back = source.from_tensors(batch, profile_collection=collection)
    assert list(back.columns) == list(df.columns)
    for column in df.columns:
        missing = df[column].isna()
        assert back[column].isna().tolist() == missing.tolist(), column
        assert back[column][~missing].tolist() == df[column][~missing].tolist(), column
