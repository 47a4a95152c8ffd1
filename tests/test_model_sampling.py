"""SamplingModel: one categorical column drawn from its recorded frequencies, with its missing-value indicator."""
import json
import os

import numpy as np
import pytest
import tensorflow as tf

from quorvel3.meta import AffineMeta, CategoricalMeta, MetaCollection, MissingValueMeta
from quorvel3.model.models import EnumerationModel, SamplingModel
from quorvel3.storage_kind import ColumnType


def profile(proportion=0.25, frequencies=(0.5, 0.5), column="c"):
    return MissingValueMeta(name=f"{column}_missing_values", missing_value_indices=list(range(1, len(frequencies) + 1)),
                            frequencies=list(frequencies), proportion_missing=proportion)


def categorical(dtype=ColumnType.STRING, frequencies=(0.2, 0.3, 0.5), missing=None, name="c"):
    categories = [1, 2, 3] if dtype != ColumnType.STRING else ["a", "b", "c"]
    return CategoricalMeta(name=name, observed_dtype=dtype, categories=categories[: len(frequencies)],
                           frequencies=list(frequencies), missing_value_profile=missing)


def fitted(meta, **kwargs):
    return SamplingModel(MetaCollection([meta], 100), **kwargs).fit(None, epochs=1, steps_per_epoch=1)


def test_refuses_anything_but_one_categorical_meta():
    two = MetaCollection([categorical(), AffineMeta(name="age", observed_dtype="float64", quantiles=[0.0, 1.0])], 5)
    with pytest.raises(ValueError, match=r"^SamplingModel can only be used with a single CategoricalMeta\. "
                                         r"Received 2 metas\.$"):
        SamplingModel(two)
    for meta, kind in [(two["age"], "AffineMeta"), (profile(), "MissingValueMeta")]:
        with pytest.raises(ValueError) as error:
            SamplingModel(MetaCollection([meta], 5))
        assert str(error.value) == f"SamplingModel can only be used with categorical meta. Received meta " \
                                   f"'{meta.name}' which is a {kind}"


@pytest.mark.parametrize("name, expected", [(None, "SamplingModel"), ("", "SamplingModel"), ("draws", "draws")])
def test_sampling_before_fit_is_refused(name, expected):
    model = SamplingModel(MetaCollection([categorical()], 5), name=name)
    assert model.name == expected and model.tf_frequencies is None
    with pytest.raises(ValueError) as error:
        model.sample(3)
    assert str(error.value) == (f"SamplingModel '{expected}' has not been fitted. "
                                "Please call `fit` or `fit_spark` before calling sample.")


def test_fit_turns_the_frequencies_into_row_tensors():
    model = fitted(categorical(missing=profile(0.25, (0.5, 0.5))))
    np.testing.assert_allclose(model.tf_frequencies, [[0.2, 0.3, 0.5]])
    np.testing.assert_allclose(model.tf_missing_value_frequencies, [[0.75, 0.125, 0.125]])
    assert model.tf_frequencies.dtype == model.tf_missing_value_frequencies.dtype == tf.float32
    assert model.cols == ["c", "c_missing_values"]
    plain = fitted(categorical())
    assert plain.tf_missing_value_frequencies is None and plain.cols == ["c"] and list(plain.sample(4)) == ["c"]


@pytest.mark.parametrize(
    "dtype, value_type", [(ColumnType.LONG, tf.int64), (ColumnType.INTEGER, tf.int32), (ColumnType.STRING, tf.int32)]
)
def test_draws_category_numbers_and_indicator_codes(dtype, value_type):
    model = fitted(categorical(dtype, frequencies=(0.5, 0.0, 0.5), missing=profile(0.3, (0.2, 0.8))))
    sampled = model.sample(2000, 3)
    assert list(sampled) == ["c", "c_missing_values"]
    values, indicator = sampled["c"], sampled["c_missing_values"]
    assert values.dtype == value_type and indicator.dtype == tf.int32 and values.shape == indicator.shape == (2000,)
    assert set(values.numpy()) == {1, 3}  # never 0, and never the category of frequency 0
    assert set(indicator.numpy()) == {0, 1, 2}
    assert np.mean(indicator.numpy() > 0) == pytest.approx(0.3, abs=0.05)


def test_a_seed_repeats_and_no_seed_draws_anew():
    model = fitted(categorical(missing=profile()))
    for seed in (0, 11):
        first, again = model.sample(500, seed), model.sample(500, seed)
        for name in first:
            np.testing.assert_array_equal(first[name], again[name])
    assert not np.array_equal(model.sample(500)["c"], model.sample(500)["c"])


def test_missing_rows_are_not_tied_to_the_first_categories():
    # Values and indicator draw with seed pairs of their own: with one pair the rows drawn missing
    # would be exactly those that drew the first category.
    model = fitted(categorical(frequencies=(0.5, 0.5), missing=profile(0.5, (1.0,))))
    sampled = model.sample(2000, 5)
    missing, first = sampled["c_missing_values"].numpy() == 1, sampled["c"].numpy() == 1
    assert np.mean(missing & first) == pytest.approx(0.25, abs=0.05)


def test_columns_alike_but_for_their_name_draw_apart_under_one_seed_in_any_process(run_python):
    """A seed draws each column under its own seed pairs, mixed from its name: two such columns
    coincide as often as two independent draws do, and a model rebuilt from its configuration in
    another process (another salt of Python's text hash) draws the same rows."""
    c, d = (fitted(categorical(missing=profile(column=name), name=name)) for name in ("c", "d"))
    one, other = c.sample(2000, 4), d.sample(2000, 4)
    assert np.mean(one["c"].numpy() == other["d"].numpy()) == pytest.approx(0.2**2 + 0.3**2 + 0.5**2, abs=0.05)
    both_missing = (one["c_missing_values"].numpy() > 0) & (other["d_missing_values"].numpy() > 0)
    assert np.mean(both_missing) == pytest.approx(0.25**2, abs=0.03)
    salt = "2" if os.environ.get("PYTHONHASHSEED") == "1" else "1"
    drawn = run_python(f"""
        import json
        from quorvel3.model.models import SamplingModel
        model = SamplingModel.from_config(json.loads({json.dumps(d.get_config())!r}))
        sampled = model.fit(None, epochs=1, steps_per_epoch=1).sample(2000, 4)
        print(json.dumps({{name: tensor.numpy().tolist() for name, tensor in sampled.items()}}))
    """, env={"PYTHONHASHSEED": salt, "TF_CPP_MIN_LOG_LEVEL": "3"})
    assert json.loads(drawn.splitlines()[-1]) == {name: tensor.numpy().tolist() for name, tensor in other.items()}


def test_no_missing_values_gives_an_indicator_of_zeros():
    model = fitted(categorical(missing=profile(0.0)))
    assert not np.any(model.sample(300, 1)["c_missing_values"])


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda m: m.sample(True), "num_rows"),
        (lambda m: m.sample(3, 1.5), "seed"),
        (lambda m: m._sample_categories_or_missing(3.0), "num_rows"),
        (lambda m: SamplingModel(m.profile_collection, name=1), "name"),
    ],
)
def test_argument_types_are_exact(call, argument):
    with pytest.raises(TypeError, match=argument):
        call(fitted(categorical()))


def test_fit_spark_fits_locally_and_returns_the_model():
    model = SamplingModel(MetaCollection([categorical()], 5))
    assert model.fit_spark(table_source=None, mapper_collection=None, profile_collection=None, batch_size=1,
                           epochs=1, steps_per_epoch=1, num_workers=4) is model
    assert model.sample(2)["c"].shape == (2,)


def test_config_round_trip_gives_an_unfitted_model_of_the_same_name():
    model = fitted(categorical(ColumnType.LONG, missing=profile()), name="draws")
    config = model.get_config()
    assert list(config) == ["name", "__class__", "profile_collection"]
    assert config["__class__"] == "SamplingModel" and config["name"] == "draws"
    rebuilt = SamplingModel.from_config(config)
    assert type(rebuilt) is SamplingModel and rebuilt.name == "draws" and rebuilt.tf_frequencies is None
    assert rebuilt.profile_collection.get_config() == config["profile_collection"]
    with pytest.raises(AssertionError, match="EnumerationModel"):
        SamplingModel.from_config({**config, "__class__": "EnumerationModel"})
    with pytest.raises(AssertionError, match="SamplingModel"):
        EnumerationModel.from_config(config)
