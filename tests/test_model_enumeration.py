"""EnumerationModel: an integer column as the sequence start, start + step, ... in the column's type."""
import numpy as np
import pytest
import tensorflow as tf

from quorvel3.meta import AffineMeta, CategoricalMeta, MetaCollection, MissingValueMeta
from quorvel3.model.models import EnumerationModel
from quorvel3.storage_kind import ColumnType

INT32, INT64 = ColumnType.INTEGER, ColumnType.LONG


def column(dtype=INT64, name="id", **fields):
    return AffineMeta(name=name, observed_dtype=dtype, quantiles=[0.0, 9.0], **fields)


def model_of(dtype=INT64, **kwargs):
    return EnumerationModel(profile_collection=MetaCollection([column(dtype)], 10), **kwargs)


def values(model, rows, seed=None):
    sampled = model.sample(rows, seed)
    assert list(sampled) == ["id"]
    return sampled["id"]


def test_defaults_count_from_one_in_the_columns_type():
    for dtype, tf_type in [(INT32, tf.int32), (INT64, tf.int64)]:
        model = model_of(dtype)
        assert model.name == "EnumerationModel" and model.cols == ["id"] and model.dtype == tf_type
        sampled = values(model, 4)
        assert sampled.dtype == tf_type and sampled.numpy().tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize(
    "dtype, start, step, rows, expected",
    [
        (INT64, 10, -2, 3, [10, 8, 6]),
        (INT32, 5, 3, 0, []),
        # The last value fits even where start + rows * step would not.
        (INT32, 2**31 - 3, 1, 3, [2**31 - 3, 2**31 - 2, 2**31 - 1]),
        (INT32, -(2**31) + 2, -1, 3, [-(2**31) + 2, -(2**31) + 1, -(2**31)]),
        (INT64, 2**63 - 2, 1, 2, [2**63 - 2, 2**63 - 1]),
        (INT64, -(2**63), 2**64 - 1, 2, [-(2**63), 2**63 - 1]),
    ],
)
def test_sequence(dtype, start, step, rows, expected):
    sampled = values(model_of(dtype, start=start, step=step), rows)
    assert sampled.shape == (rows,) and sampled.dtype == (tf.int32 if dtype == INT32 else tf.int64)
    assert sampled.numpy().tolist() == expected


@pytest.mark.parametrize(
    "dtype, start, step, rows",
    [(INT32, 2**31 - 3, 1, 4), (INT32, 2**31, 1, 1), (INT32, 0, -(2**30), 4), (INT64, 2**62, 2**62, 3)],
)
def test_a_sequence_leaving_the_type_is_refused_naming_the_column(dtype, start, step, rows):
    with pytest.raises(ValueError) as info:
        model_of(dtype, start=start, step=step).sample(rows)
    # The start is the column's minimum and the step one of its gaps: neither is shown.
    assert str(info.value) == (f"EnumerationModel cannot enumerate {rows} rows of column 'id' from its start in its "
                               f"steps: the values leave the range of {'int32' if dtype == INT32 else 'int64'}.")


def test_the_seed_changes_nothing():
    model = model_of(start=3, step=7)
    first = values(model, 5).numpy()
    for seed in (None, 1, 2):
        np.testing.assert_array_equal(values(model, 5, seed), first)


@pytest.mark.parametrize(
    "metas, step, message",
    [
        ([column(), column(name="other")], 1, "EnumerationModel only supports single columns."),
        ([column(ColumnType.FLOAT)], 1, "EnumerationModel only supports integers."),
        ([column(ColumnType.DOUBLE)], 1, "EnumerationModel only supports integers."),
        ([CategoricalMeta(name="c", observed_dtype=INT64, categories=[1, 2], frequencies=[0.5, 0.5])], 1,
         "EnumerationModel only supports integers."),
        ([column()], 0, "EnumerationModel does not support step=0."),
    ],
)
def test_checks(metas, step, message):
    with pytest.raises(AssertionError, match=message):
        EnumerationModel(MetaCollection(metas, 10), step=step)


@pytest.mark.parametrize(
    "build, argument",
    [
        (lambda: model_of(start=True), "start"),
        (lambda: model_of(step=1.0), "step"),
        (lambda: model_of(name=3), "name"),
        (lambda: model_of().sample(True), "num_rows"),
        (lambda: model_of().sample(3, "1"), "seed"),
    ],
)
def test_argument_types_are_exact(build, argument):
    with pytest.raises(TypeError, match=argument):
        build()


def test_config_round_trip_keeps_start_step_and_collection_but_not_the_name():
    model = model_of(INT32, start=-4, step=2, name="ids")
    config = model.get_config()
    assert list(config) == ["__class__", "profile_collection", "start", "step"]
    assert config["__class__"] == "EnumerationModel"
    rebuilt = EnumerationModel.from_config(config, custom_objects={"ignored": None})
    assert (rebuilt.name, rebuilt.start, rebuilt.step) == ("EnumerationModel", -4, 2)
    assert rebuilt.profile_collection.get_config() == config["profile_collection"]
    assert values(rebuilt, 3).numpy().tolist() == [-4, -2, 0]
    with pytest.raises(AssertionError, match="SamplingModel"):
        EnumerationModel.from_config({**config, "__class__": "SamplingModel"})
    with pytest.raises(KeyError, match="step"):
        EnumerationModel.from_config({k: v for k, v in config.items() if k != "step"})


def test_a_column_with_missing_values_is_enumerated_alone_and_nothing_is_fitted():
    profile = MissingValueMeta(name="id_missing_values", missing_value_indices=[1], frequencies=[1.0],
                               proportion_missing=0.1)
    model = EnumerationModel(MetaCollection([column(missing_value_profile=profile)], 10), name="")
    assert model.name == "EnumerationModel" and model.cols == ["id"] and list(model.sample(2)) == ["id"]
    assert model.fit(None, epochs=1, steps_per_epoch=1) is model
    assert model.fit_spark(table_source=None, mapper_collection=None, profile_collection=None, batch_size=1,
                           epochs=1, steps_per_epoch=1, num_workers=2) is model
    assert model.get_callbacks(distributed=True) == []
