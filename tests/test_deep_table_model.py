"""DeepTableModel: the network built from a meta collection, sampling, the config map and the default callbacks."""
import copy
import sys
import types

import numpy as np
import pytest
import tensorflow as tf
from frames import mixed_frame

from quorvel3.layer import LatentEngine
from quorvel3.layer.feed_layers import InputLayerCollection
from quorvel3.meta import MetaCollection
from quorvel3.model import Model
from quorvel3.model.callbacks import GarbageCollector
from quorvel3.model.models import DeepTableModel
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface
from quorvel3.utils import set_random_seed

ROWS = 64


def small_engine(**kwargs):
    tower = dict(units=16, n_residuals=1, residual_depth=1)
    return LatentEngine(latent_dim=4, encoder_kwargs=dict(tower), decoder_kwargs=dict(tower), **kwargs)


def small_source():
    """An affine column with missing values, a LONG categorical, a boolean, a datetime with missing
    values and a constant column."""
    frame = mixed_frame(ROWS)[["amount", "count", "active", "created"]].assign(kind="fixed")
    source = PandasDataInterface(frame)
    return source, MetaCollection.from_table_source(source)


SAMPLED_TYPES = {
    "amount": tf.float32,
    "amount_missing_values": tf.int32,
    "count": tf.int64,  # a LONG categorical's slots match its int64 lookup
    "active": tf.int32,
    "created": tf.float32,
    "created_missing_values": tf.int32,
}


@pytest.fixture(scope="module")
def metas():
    return small_source()[1]


@pytest.fixture(scope="module")
def model(metas):
    set_random_seed(2)
    return DeepTableModel(profile_collection=metas, engine=small_engine(), name="deep")


def test_network_over_every_meta_kind(model, metas):
    assert isinstance(model, tf.keras.Model) and isinstance(model, Model)
    assert model.name == "deep" and model.profile_collection is metas
    assert sorted(model.cols) == sorted(InputLayerCollection.from_profile_collection(metas))
    assert {"amount_missing_values", "created_hour", "created_missing_values", "kind"} <= set(model.cols)
    # Calendar parts and the constant column are inputs only: every other feature gets a head and a sampler.
    assert list(model.loss) == list(model.output_collection) == list(model.sampling_collection) == list(SAMPLED_TYPES)
    optimizer = model.optimizer.get_config()
    assert type(model.optimizer).__name__ == "Adam" and optimizer["clipnorm"] == 1.0
    assert optimizer["learning_rate"] == pytest.approx(0.001)
    assert (model.global_batch_size, model._patience) == (None, 10)


@pytest.mark.parametrize("kwargs", [{}, {"engine": None, "name": ""}])
def test_defaults(metas, kwargs):
    model = DeepTableModel(metas, **kwargs)
    assert model.name == "DeepTableModel"
    assert type(model.engine) is LatentEngine and model.engine.latent_dim == 32


@pytest.mark.parametrize(
    "kwargs, message",
    [({"name": 5}, "name"), ({"inputs": {}}, "inputs"), ({"outputs": {}}, "outputs")],
)
def test_constructor_refusals(metas, kwargs, message):
    with pytest.raises(TypeError, match=message):
        DeepTableModel(metas, small_engine(), **kwargs)


def test_a_network_over_single_valued_columns_only_is_refused(metas):
    constants = MetaCollection(metas=[metas["kind"]], num_rows=ROWS)
    with pytest.raises(ValueError, match=r"nothing to learn over the columns \['kind'\]"):
        DeepTableModel(constants, small_engine())


def test_sample_gives_one_tensor_per_sampler_and_repeats_for_a_nonzero_seed(model):
    sampled = model.sample(10, 7)
    assert list(sampled) == list(SAMPLED_TYPES)
    assert {name: t.dtype for name, t in sampled.items()} == SAMPLED_TYPES
    assert all(t.shape == (10,) for t in sampled.values())
    again = model.sample(10, 7)
    for name in sampled:
        np.testing.assert_array_equal(sampled[name], again[name], err_msg=name)
    # The samplers keep their own (absent) seeds once the call is over.
    assert all(getattr(layer, "seed", None) is None for layer in model.sampling_collection.values())


@pytest.mark.parametrize("first, second", [(7, 8), (None, None), (0, 0)])
def test_other_seeds_and_no_seed_draw_anew(model, first, second):
    one, two = model.sample(50, first), model.sample(50, second)
    assert not np.array_equal(one["amount"], two["amount"])
    assert not np.array_equal(one["count"], two["count"])


def test_many_rows_are_decoded_in_bounded_slices_that_repeat_under_a_seed(model, monkeypatch):
    model.sample(1, 7), model.sample(1, 7), model.sample(1)  # the seeded and the unseeded graphs exist
    decoded = []  # per slice: (rows, the seed of its noise, the samplers' seed or None)
    noise_state = model.engine._noise_state
    monkeypatch.setattr(model.engine, "_noise_state", lambda seed: decoded.append([seed]) or noise_state(seed))
    for name in ("_seeded_sampling", "_unseeded_sampling"):
        def recording(rows, state, *seed, traced=getattr(model, name)):
            decoded[-1][:0] = [rows]
            decoded[-1].append(seed[0] if seed else None)
            return traced(rows, state, *seed)
        monkeypatch.setattr(model, name, recording)
    rows = 150_000
    sampled = model.sample(rows, 7)
    assert {name: (t.dtype, t.shape) for name, t in sampled.items()} == \
           {name: (dtype, (rows,)) for name, dtype in SAMPLED_TYPES.items()}
    sizes, seeds, sampler_seeds = zip(*decoded)
    assert len(sizes) > 1 and max(sizes) <= 2**16 and sum(sizes) == rows and seeds == sampler_seeds
    assert seeds[0] == 7 and len(set(seeds)) == len(seeds) and all(type(s) is int and s > 0 for s in seeds)
    again = model.sample(rows, 7)
    # The first slice is drawn as a sample of its own size; the next one draws anew.
    first = model.sample(sizes[0], 7)
    for name in sampled:
        np.testing.assert_array_equal(sampled[name], again[name], err_msg=name)
        np.testing.assert_array_equal(sampled[name][: sizes[0]], first[name], err_msg=name)
    for name in ["amount", "count"]:
        assert not np.array_equal(sampled[name][:100], sampled[name][sizes[0]: sizes[0] + 100]), name
    for fresh in [None, 0]:
        decoded.clear()
        model.sample(rows, fresh)
        assert len(decoded) > 1 and {(seed, sampler_seed) for _, seed, sampler_seed in decoded} == {(fresh, None)}


def test_sampling_is_traced_once_and_draws_what_an_eager_draw_gives(model):
    """Sampling runs one traced graph per variant, reused by every call and slice; a seed still
    samples, value for value, what running the same layers eagerly samples."""
    for seed in (3, None):
        model.sample(40, seed), model.sample(70_000, seed)
    assert model._seeded_sampling.experimental_get_tracing_count() == 1
    assert model._unseeded_sampling.experimental_get_tracing_count() == 1
    eager = model._sample_slice(40, model.engine._noise_state(3), 3)
    traced = model.sample(40, 3)
    for name in eager:
        np.testing.assert_array_equal(eager[name].numpy(), traced[name].numpy(), err_msg=name)


@pytest.mark.parametrize("args, argument", [((10.0, 1), "num_rows"), ((10, "1"), "seed"), ((True,), "num_rows")])
def test_sample_argument_types(model, args, argument):
    with pytest.raises(TypeError, match=argument):
        model.sample(*args)


def test_config_round_trip(model):
    config = model.get_config()
    assert list(config)[-3:] == ["__class__", "profile_collection", "engine"] and config["name"] == "deep"
    assert config["__class__"] == "DeepTableModel"
    assert config["profile_collection"] == model.profile_collection.get_config()
    assert config["engine"] == model.engine.get_config() and config["engine"]["__class__"] == "LatentEngine"
    kept = copy.deepcopy(config)
    rebuilt = DeepTableModel.from_config(config, custom_objects={"Anything": object})
    assert config == kept
    assert type(rebuilt) is DeepTableModel and rebuilt.name == "deep" and rebuilt.cols == model.cols
    assert type(rebuilt.engine) is LatentEngine
    assert {k: v for k, v in rebuilt.engine.get_config().items() if k != "name"} == \
           {k: v for k, v in config["engine"].items() if k != "name"}
    assert rebuilt.engine is not model.engine and rebuilt.optimizer.iterations.numpy() == 0
    # Trained weights travel apart from the map, as distributed training sends them back.
    rebuilt.set_weights(model.get_weights())
    expected, sampled = model.sample(5, 3), rebuilt.sample(5, 3)
    for name in expected:
        np.testing.assert_array_equal(sampled[name], expected[name], err_msg=name)


@pytest.mark.parametrize("engine_class", ["Dense", "DEFAULT_TF_DTYPE", "Model", "NoSuchEngine", 3])
def test_from_config_builds_only_the_librarys_engines(model, engine_class):
    config = model.get_config()
    config["engine"] = {**config["engine"], "__class__": engine_class}
    with pytest.raises(ValueError, match="engine"):
        DeepTableModel.from_config(config)


def test_from_config_refusals(model):
    config = model.get_config()
    with pytest.raises(TypeError, match="config"):
        DeepTableModel.from_config(list(config.items()))
    with pytest.raises(AssertionError, match="SamplingModel"):
        DeepTableModel.from_config({**config, "__class__": "SamplingModel"})
    with pytest.raises(KeyError, match="engine"):
        DeepTableModel.from_config({k: v for k, v in config.items() if k != "engine"})


def test_from_profile_collection(metas):
    model = DeepTableModel.from_profile_collection(metas, name="again", engine=small_engine())
    assert type(model) is DeepTableModel and model.name == "again" and model.profile_collection is metas


def test_default_callbacks(model, monkeypatch):
    local, distributed = model.get_callbacks(False), model.get_callbacks(distributed=True)
    assert [type(c).__name__ for c in local] == ["EarlyStopping", "ReduceLROnPlateau"]
    assert [type(c) for c in distributed[:2]] == [type(c) for c in local] and type(distributed[2]) is GarbageCollector
    assert not {id(c) for c in local} & {id(c) for c in distributed}
    stopping, reducer = local
    # Keras keeps min_delta negated for a "min" monitor.
    assert (stopping.monitor, stopping.min_delta, stopping.patience, stopping.restore_best_weights) == \
           ("loss", -1e-4, 10, True)
    assert stopping.monitor_op is np.less
    assert (reducer.monitor, reducer.factor, reducer.patience) == ("loss", 0.5, 5)
    monkeypatch.setattr(model, "_patience", 7)
    assert [c.patience for c in model.get_callbacks(False)] == [7, 3]


@pytest.fixture
def spark_fit(monkeypatch):
    """A stand-in for the distributed training module: records its calls and returns the model."""
    calls = []

    def fit_model_on_spark(model, **kwargs):
        calls.append((model, kwargs))
        return model

    monkeypatch.setitem(sys.modules, "quorvel3.model.spark_fit_wrapper",
                        types.SimpleNamespace(fit_model_on_spark=fit_model_on_spark))
    return calls


SPARK_ARGUMENTS = dict(table_source="source", mapper_collection="mappers", profile_collection="metas", batch_size=8,
                       epochs=2, steps_per_epoch=3, num_workers=2)


def test_fit_spark_hands_everything_to_the_distributed_training(model, spark_fit):
    assert model.fit_spark(**SPARK_ARGUMENTS) is model
    assert spark_fit == [(model, {**SPARK_ARGUMENTS, "callbacks": None, "verbose": 0})]
    callbacks = [GarbageCollector()]
    model.fit_spark(**SPARK_ARGUMENTS, callbacks=callbacks, verbose=2)
    assert spark_fit[1][1]["callbacks"] is callbacks and spark_fit[1][1]["verbose"] == 2


@pytest.mark.parametrize(
    "changes, argument",
    [
        ({"batch_size": 8.0}, "batch_size"),
        ({"epochs": True}, "epochs"),
        ({"steps_per_epoch": None}, "steps_per_epoch"),
        ({"num_workers": "2"}, "num_workers"),
        ({"callbacks": ()}, "callbacks"),
        ({"verbose": True}, "verbose"),
    ],
)
def test_fit_spark_refuses_inexact_types_before_starting(model, spark_fit, changes, argument):
    with pytest.raises(TypeError, match=argument):
        model.fit_spark(**{**SPARK_ARGUMENTS, **changes})
    assert spark_fit == []
