"""TableSynthesizer: building from a frame, fitting and sampling synthetic frames."""
import glob
import os
import pickle
import re
import warnings

import cloudpickle
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from frames import mixed_frame
from graph_options import graph_rewrites_off

from quorvel3.meta import MetaCollection
from quorvel3.model import spark_fit_wrapper
from quorvel3.model.models import DeepTableModel, EnumerationModel, EnumerationModelSchema, ModelSchema, SamplingModel
from quorvel3.model.spark_fit_wrapper import SparkTrainingWrapper
from quorvel3.synthesizer import TableSynthesizer
from quorvel3.table_source.table_sources import PandasDataInterface
from quorvel3.transformer import PassThroughTransformer, TransformerCollection

DATA = sorted(glob.glob(os.path.join(os.path.dirname(__file__), "..", "..", "shared", "data", "*.csv.gz")))
ROWS = 60


def cheap_frame(rows=ROWS):
    """No column for the deep model: "my id" is enumerated, "name" has too many categories."""
    return pd.DataFrame({"my id": np.arange(rows, dtype="int64") * 2 + 1, "name": [f"n{i % 40}" for i in range(rows)]})


@pytest.fixture(scope="module")
def cheap():
    df = cheap_frame()
    return TableSynthesizer.from_df(df).fit(df, batch_size=16, epochs=1, steps_per_epoch=1, verbose=0)


@pytest.fixture(scope="module")
def mixed():
    df = mixed_frame(200)
    synth = TableSynthesizer.from_df(df).fit(df, epochs=2, steps_per_epoch=3, batch_size=32, verbose=0)
    return df, synth


def test_from_df_builds_an_unfitted_synthesizer_over_the_cleaned_columns():
    synth = TableSynthesizer.from_df(cheap_frame())
    assert list(synth.profile_collection) == ["my_id", "name"] and synth.profile_collection.num_rows == ROWS
    assert not synth.is_fit and synth.table_source is None and synth.n_training_epochs is None
    assert (synth._batch_size, synth._epochs, synth._steps_per_epoch) == (None, None, None)
    assert synth.learn == synth.fit and synth.synthesize == synth.sample
    assert [type(model) for model in synth.learner_collection.models] == [EnumerationModel, SamplingModel]


@pytest.mark.parametrize("record_type", ["EnumerationModel", EnumerationModelSchema])
def test_an_enumeration_override_passes_its_column_through_and_leaves_the_record_alone(record_type):
    df = cheap_frame().assign(code=np.random.default_rng(0).choice(1000, ROWS, replace=False))
    records = [{"columns": ["code"], "type": record_type, "start": 10, "step": 5}]
    synth = TableSynthesizer.from_table_source(PandasDataInterface(df), model_overrides=records)
    assert records == [{"columns": ["code"], "type": record_type, "start": 10, "step": 5}]
    for collection in (synth.mapper_collection, synth.inverse_mapper_collection):
        by_column = {transformer._col: transformer for transformer in collection.transformers}
        assert isinstance(by_column["code"], PassThroughTransformer)
    enumerator = synth.learner_collection[("code",)]
    assert isinstance(enumerator, EnumerationModel) and enumerator.start == 10
    synth.fit(df, batch_size=10, epochs=1, steps_per_epoch=1, verbose=0)
    assert synth.sample(4)["code"].tolist() == [10, 15, 20, 25]


def test_an_override_of_no_column_is_ignored_and_said_to_be():
    records = [{"columns": [], "type": "EnumerationModel"}]
    with pytest.warns(UserWarning, match="^Entry 0 of model_overrides lists no column, so its model EnumerationModel "
                                         "is ignored.$"):
        synth = TableSynthesizer.from_table_source(PandasDataInterface(cheap_frame()), model_overrides=records)
    assert [type(model) for model in synth.learner_collection.models] == [EnumerationModel, SamplingModel]


def test_override_columns_given_as_one_text_are_refused_rather_than_read_letter_by_letter():
    refused = ("Entry 0 of model_overrides gives \"columns\" the text 'name', where a list of names is meant: write "
               "columns: [name].")
    with pytest.raises(ValueError, match=f"^{re.escape(refused)}$"):
        TableSynthesizer.from_table_source(PandasDataInterface(cheap_frame()),
                                           model_overrides=[{"columns": "name", "type": "SamplingModel"}])


def test_a_column_with_values_near_the_float64_maximum_maps_and_samples_finite_values():
    rng = np.random.default_rng(7)
    huge = [3e307, 9e307, 1.2e308, 1.5e308, 1.7e308, np.finfo(np.float64).max]
    amounts = np.concatenate([rng.normal(100, 20, 54), huge])
    df = pd.DataFrame({"amount": amounts})
    synth = TableSynthesizer.from_df(df).fit(df, batch_size=20, epochs=1, steps_per_epoch=2, verbose=0)
    features = synth.mapper_collection({"amount": tf.constant(amounts)})["amount"].numpy()
    assert np.isfinite(features).all() and np.all(np.diff(features[np.argsort(amounts)]) >= 0)
    sampled = synth.sample(500, seed=1)["amount"]
    assert np.isfinite(sampled).all() and amounts.min() <= sampled.min() and sampled.max() <= amounts.max()
    assert (sampled > 1e307).any()


METAS = "AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, DatetimeMeta"
TWICE = "give each column one entry."
AS_WRITTEN = "as the table writes it, where overrides name columns by their cleaned names: write 'my_id'."


# Refused naming the entry, as the command refuses them, where the factories would raise a bare KeyError or
# TypeError, or keep one of two entries in silence.
@pytest.mark.parametrize(
    "build, options, refused",
    [
        ("source", dict(meta_overrides=[{"type": "CategoricalMeta"}]),
         'Entry 0 of meta_overrides has no "name": name the column whose meta it gives.'),
        ("source", dict(meta_overrides=[{"name": "name"}]),
         f"Entry 0 of meta_overrides has no \"type\": name the meta of the column 'name', one of {METAS}."),
        ("source", dict(meta_overrides=[{"name": ["name"], "type": "CategoricalMeta"}]),
         'Entry 0 of meta_overrides gives "name" a list, but an entry gives one column its meta: write an entry for '
         'each column.'),
        # The models listed end with any schema a caller has defined.
        ("source", dict(model_overrides=[{"columns": ["name"], "type": "FooModel"}]),
         "Entry 0 of model_overrides has the \"type\" 'FooModel', which names no model; the models are "
         "DeepTableModel, EnumerationModel, SamplingModel"),
        ("source", dict(meta_overrides=[{"name": "name", "type": "CategoricalMeta"}, {"name": "name", "type": "X"}]),
         f"Column 'name' is given its meta by two entries of meta_overrides, 0 and 1: {TWICE}"),
        ("source", dict(model_overrides=[{"columns": ["name"], "type": "SamplingModel"},
                                         {"columns": ["my_id", "name"], "type": "DeepTableModel"}]),
         f"Column 'name' is given its model by two entries of model_overrides, 0 and 1: {TWICE}"),
        ("profile", dict(model_overrides=[{"columns": ["name"], "type": "SamplingModel"},
                                          {"columns": ["name"], "type": "SamplingModel"}]),
         f"Column 'name' is given its model by two entries of model_overrides, 0 and 1: {TWICE}"),
        ("source", dict(meta_overrides=[{"name": "my id", "type": "AffineMeta"}]),
         f"Entry 0 of meta_overrides names the column 'my id' {AS_WRITTEN}"),
        ("source", dict(model_overrides=[{"columns": ["name", "my id"], "type": "DeepTableModel"}]),
         f"Entry 0 of model_overrides names the column 'my id' {AS_WRITTEN}"),
        ("source", dict(meta_overrides=[{"name": "nosuch", "type": "AffineMeta"}]),
         "Entry 0 of meta_overrides names the column 'nosuch', which the table does not hold; its columns are "
         "'my_id', 'name'."),
    ],
    ids=["meta without name", "meta without type", "meta of a list of names", "unknown model",
         "two metas of one column", "two models of one column", "two models of one profiled column",
         "meta of the frame's name", "model of the frame's name", "meta of no column"],
)
def test_override_entries_are_refused_naming_the_entry(build, options, refused):
    source = PandasDataInterface(cheap_frame())
    with pytest.raises(ValueError, match=f"^{re.escape(refused)}"):
        if build == "source":
            TableSynthesizer.from_table_source(source, **options)
        else:
            TableSynthesizer.from_profile_collection(metas(source), **options)


class Stranger:
    """A record type that is no model schema, on which the schema's subclass check fails."""


def test_a_failing_subclass_check_of_a_record_type_propagates_at_once(monkeypatch):
    def hook(cls, subclass):
        if subclass is Stranger:
            raise RuntimeError("no subclass check for strangers")
        return NotImplemented

    monkeypatch.setattr(ModelSchema, "__subclasshook__", classmethod(hook))
    # The record after it must not be read with the error pending (that would turn it into a SystemError).
    records = [{"columns": ["name"], "type": Stranger}, {"columns": ["my_id"], "type": EnumerationModelSchema}]
    with pytest.raises(RuntimeError, match="no subclass check for strangers"):
        TableSynthesizer.from_table_source(PandasDataInterface(cheap_frame()), model_overrides=records)


@pytest.mark.parametrize(
    "build, argument",
    [
        (lambda s: TableSynthesizer.from_table_source(s, meta_overrides=()), "meta_overrides"),
        (lambda s: TableSynthesizer.from_table_source(s, num_quantiles=10.0), "num_quantiles"),
        (lambda s: TableSynthesizer.from_table_source(s, min_num_unique=True), "min_num_unique"),
        (lambda s: TableSynthesizer.from_profile_collection(metas(s), category_threshold_multiplier=3), "category"),
        (lambda s: TableSynthesizer.from_profile_collection(metas(s), max_deep_categories="10"), "max_deep"),
    ],
)
def test_construction_checks_argument_types(build, argument):
    with pytest.raises(TypeError, match=argument):
        build(PandasDataInterface(cheap_frame()))


def metas(source):
    return MetaCollection.from_table_source(source)


def test_options_settle_through_the_configuration_records():
    source = PandasDataInterface(cheap_frame())
    # An integer multiplier is settled to a float on the way in; 100 categories stay deep.
    synth = TableSynthesizer.from_table_source(source, max_deep_categories=100, category_threshold_multiplier=3)
    assert [type(model) for model in synth.learner_collection.models] == [EnumerationModel, DeepTableModel]
    collection = metas(source)
    one, two = (TableSynthesizer.from_profile_collection(collection, category_threshold_multiplier=3.0) for _ in "ab")
    assert one.profile_collection is two.profile_collection is collection
    assert one.learner_collection.models[1] is not two.learner_collection.models[1]


def test_fit_caps_the_batch_size_with_a_warning_and_records_the_run(cheap):
    df = cheap_frame()
    with pytest.warns(UserWarning) as caught:
        assert cheap.learn(df, batch_size=1024, epochs=3, steps_per_epoch=2, verbose=0) is cheap
    assert str(caught[0].message) == (
        f"Batch size (1024) is larger than the number of rows per worker in the dataset ({ROWS}). Setting batch_size "
        f"to {ROWS}."
    )
    assert (cheap._batch_size, cheap._epochs, cheap._steps_per_epoch, cheap.is_fit) == (ROWS, 3, 2, True)
    assert cheap.n_training_epochs is None  # no deep model
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert cheap._check_batch_size(batch_size=ROWS, num_rows=ROWS, num_workers=1) == ROWS
    with pytest.warns(UserWarning):
        assert cheap._check_batch_size(batch_size=1024, num_rows=3, num_workers=4) == 0


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"num_workers": 0}, ValueError, "num_workers should be >= 1, you supplied 0"),
        ({"num_workers": -1}, ValueError, "you supplied -1"),
        ({"num_workers": 2}, ValueError, "Spark DataFrame"),
        ({"epochs": -1}, ValueError, r"^epochs takes a whole number of at least 1, got -1\.$"),
        ({"steps_per_epoch": 0}, ValueError, r"^steps_per_epoch takes a whole number of at least 1, got 0\.$"),
        ({"callbacks": ()}, TypeError, "callbacks"),
        ({"epochs": 2.0}, TypeError, "epochs"),
        ({"verbose": False}, TypeError, "verbose"),
    ],
)
def test_fit_refuses_bad_arguments_before_training(cheap, kwargs, error, match):
    before = cheap.table_source
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(error, match=match):
            cheap.fit(cheap_frame(), **kwargs)
    assert cheap.table_source is before


@pytest.mark.parametrize("kind", ["pandas", "spark"])
@pytest.mark.parametrize(
    "change, message",
    [
        (lambda df: df.assign(extra=1.5), r"profiled on: columns that were not profiled: \['extra'\]\. Fit"),
        (lambda df: df.drop(columns="name"), r"profiled on: profiled columns it lacks: \['name'\]\. Fit"),
        # The frame's own dtype: the pandas source learns texts of an object column as strings, and whole
        # floats as integers.
        (lambda df: df.astype({"my id": str}),
         r"profiled on: columns of another type: 'my id' \({text}, profiled as int64\)\. Fit"),
        (lambda df: df.astype({"my id": float}),
         r"profiled on: columns of another type: 'my id' \(float64, profiled as int64\)\. Fit"),
        (lambda df: df.assign(name=1.5).rename(columns={"my id": "id"}),
         r"not profiled: \['id'\]; profiled columns it lacks: \['my_id'\]; "
         r"columns of another type: 'name' \(float64, profiled as object\)\."),
    ],
    ids=["extra", "missing", "retyped", "whole floats", "all"],
)
def test_fit_refuses_a_frame_unlike_the_profiled_one_before_training(cheap, spark, kind, change, message):
    before = cheap.table_source
    frame = change(cheap_frame())
    with pytest.raises(ValueError, match=message.format(text="object" if kind == "pandas" else "string")):
        cheap.fit(frame if kind == "pandas" else spark.createDataFrame(frame), batch_size=16, epochs=1, verbose=0)
    assert cheap.table_source is before


@pytest.mark.parametrize(
    "batch_size, num_workers, match",
    [(25, 4, r"^batch_size \(25\) must be divisible by num_workers \(4\), so that every worker trains on as many rows"),
     (14, 2, r"^batch_size / num_workers must be at least 8, but batch_size 14 over num_workers 2 gives each worker 7 "),
     (0, 4, "at least 8"), (16, 2, None), (5, 1, None)],
)
def test_distributed_batch_checks(batch_size, num_workers, match):
    if match is None:
        TableSynthesizer._check_distributed_args(batch_size, num_workers)
    else:
        with pytest.raises(ValueError, match=match):
            TableSynthesizer._check_distributed_args(batch_size=batch_size, num_workers=num_workers)


@pytest.mark.parametrize(
    "rows, kwargs, refused",
    [
        (ROWS, {"num_workers": 2, "batch_size": 25}, r"^batch_size \(25\) must be divisible by num_workers \(2\), "),
        (1, {"num_workers": 2}, r"^The table has fewer rows \(1\) than num_workers \(2\): every worker trains on rows "),
        # The shared session offers 2 task slots, whatever the batch size.
        (ROWS, {"num_workers": 3, "batch_size": 64}, r"^num_workers is 3, but the Spark cluster offers 2 task slots: "),
    ],
    ids=["batch size that does not divide", "fewer rows than workers", "more workers than slots"],
)
def test_a_distributed_fit_refuses_by_name_what_its_workers_cannot_train(cheap, spark, rows, kwargs, refused):
    before = cheap.table_source
    frame = spark.createDataFrame(cheap_frame().head(rows))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=refused):
            cheap.fit(frame, epochs=1, verbose=0, **kwargs)
    assert cheap.table_source is before


@pytest.fixture(scope="module")
def small_table(spark):
    """A Spark frame of cps1985's 534 rows, with a column for the deep model, and a synthesizer profiled on it.
    Built here: the example tables beside the repository need not be there."""
    frame = spark.createDataFrame(cheap_frame(534).assign(wage=np.linspace(1.0, 45.0, 534)))
    return frame, TableSynthesizer.from_df(frame)


@pytest.fixture
def enough_task_slots(monkeypatch):
    """The shared session's 2 task slots taken for as many as the fit asks (a notebook's local[4])."""
    monkeypatch.setattr(spark_fit_wrapper, "_refuse_more_workers_than_slots", lambda num_workers, spark_context: None)


@pytest.mark.parametrize("workers, batch_size", [(4, 132), (2, 266)])
def test_the_readmes_distributed_fit_trains_a_small_table_on_a_batch_its_workers_share(
        small_table, enough_task_slots, monkeypatch, workers, batch_size):
    """The default batch size capped at the rows per worker (133, 267), rounded down to a multiple of the workers."""
    frame, synth = small_table
    trained = []
    monkeypatch.setattr(spark_fit_wrapper, "fit_model_on_spark", lambda model, **kwargs: trained.append(kwargs) or model)
    warned = f"rows per worker in the dataset ({534 // workers}). Setting batch_size to {batch_size}."
    with pytest.warns(UserWarning, match=re.escape(warned) + "$"):
        synth.fit(frame, num_workers=workers, epochs=1, steps_per_epoch=1)
    assert [(fit["batch_size"], fit["num_workers"]) for fit in trained] == [(batch_size, workers)]
    assert synth._batch_size == batch_size


def test_the_default_batch_size_is_rounded_down_to_split_among_the_workers(spark, enough_task_slots):
    synth, frame = TableSynthesizer.from_df(cheap_frame()), spark.createDataFrame(cheap_frame(3 * 1024))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        synth.fit(frame, num_workers=3, epochs=1, steps_per_epoch=1, verbose=0)
    assert synth._batch_size == 1023


def test_sampling_errors_come_in_order():
    synth = TableSynthesizer.from_df(cheap_frame())
    for rows in (0, -3):
        with pytest.raises(ValueError, match="num_rows must be greater than 0"):
            synth.sample(rows)
    with pytest.raises(ValueError, match=r"You must fit the synthesizer before sampling. Please call .fit\(\)"):
        synth.sample(5)
    with pytest.raises(TypeError, match="seed"):
        synth.sample(5, seed=1.5)
    with pytest.raises(TypeError, match="num_rows"):
        synth._sample_tensors(None)


def test_sample_defaults_to_the_profiled_row_count_and_keeps_the_callers_names(cheap):
    cheap.fit(cheap_frame().head(30), batch_size=16, epochs=1, steps_per_epoch=1, verbose=0)
    sampled = cheap.sample(spark="ignored")
    assert len(sampled) == ROWS and list(sampled.columns) == ["my id", "name"]
    assert sampled["my id"].tolist() == list(range(1, 2 * ROWS, 2))
    assert set(sampled["name"]) <= set(cheap_frame()["name"])
    assert len(cheap.synthesize(1)) == 1
    with pytest.raises(TypeError, match="profile_collection"):
        cheap.sample(3, profile_collection=None)


def test_a_keyword_that_nothing_takes_is_told_and_spark_on_pandas_is_not(cheap):
    message = r"^The keyword 'sead' is taken neither by sample nor by the pandas table source: it is ignored\.$"
    with pytest.warns(UserWarning, match=message) as caught:
        cheap.sample(3, sead=3)
    assert len(caught) == 1 and caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cheap.sample(3, spark="ignored")


@pytest.mark.parametrize(
    "rows, refused",
    [(np.int64(3), None), (np.uint8(3), None), (np.True_, "numpy.bool_"), (True, "bool"), (3.0, "float")],
)
def test_sample_takes_a_row_count_of_any_integer_type_but_bool(cheap, rows, refused):
    if refused is None:
        assert len(cheap.sample(rows, seed=1)) == 3
    else:
        with pytest.raises(TypeError, match=f"^Argument 'num_rows' must be an integer, got {refused}.$"):
            cheap.sample(rows)


def test_numpy_seeds_repeat_the_samples_of_python_ones(mixed):
    _, synth = mixed
    assert synth.sample(np.int64(20), seed=np.int64(11)).equals(synth.sample(20, seed=11))
    tensors, again = synth._sample_tensors(np.int32(10), np.uint16(3)), synth._sample_tensors(10, 3)
    assert all(np.array_equal(tensors[name], again[name]) for name in again)


def test_numpy_counts_are_taken_as_python_ints():
    df = cheap_frame()
    synth = TableSynthesizer.from_table_source(PandasDataInterface(df), max_deep_categories=np.int64(5),
                                               num_quantiles=np.int32(20), min_num_unique=np.uint8(10))
    synth.fit(df, batch_size=np.int64(16), epochs=np.int64(1), steps_per_epoch=np.uint8(2), num_workers=np.int64(1),
              verbose=0)
    assert [(type(value), value) for value in (synth._batch_size, synth._epochs, synth._steps_per_epoch)] == [
        (int, 16), (int, 1), (int, 2)]


def test_names_that_clean_alike_are_synthesized_under_their_own_names():
    df = pd.DataFrame({"名前": ["x", "y"] * 15, "年齢": [20, 30, 40] * 10, "Größe": ["s", "m", "l"] * 10,
                       "Grüße": ["hi", "yo"] * 15})
    synth = TableSynthesizer.from_df(df).fit(df, batch_size=10, epochs=1, steps_per_epoch=1, verbose=0)
    sampled = synth.sample(20, seed=2)
    assert list(sampled.columns) == list(df.columns)
    assert all(set(sampled[column]) <= set(df[column]) for column in df)


def test_the_same_seed_repeats_the_sample(mixed):
    # The synthesizer's first sample decodes eagerly and the second through its traced graphs.
    _, synth = mixed
    assert synth.sample(20, seed=11).equals(synth.sample(20, seed=11))
    assert not synth.sample(20, seed=11).equals(synth.sample(20, seed=12))
    assert synth.sample(20, seed=-11).equals(synth.sample(20, seed=-11))


@pytest.mark.parametrize("seed", [2**63, -2**63 - 1, np.uint64(2**63)])
def test_a_seed_beyond_int64_is_refused_by_name(mixed, seed):
    _, synth = mixed
    with pytest.raises(ValueError, match=r"^seed takes None or a whole number from -2\*\*63 to 2\*\*63 - 1; the seed "
                                         r"given lies outside that range\.$"):
        synth.sample(20, seed=seed)


def cramers_v(x, y):
    table = pd.crosstab(x, y).to_numpy().astype(float)
    expected = table.sum(1, keepdims=True) * table.sum(0, keepdims=True) / table.sum()
    return np.sqrt(((table - expected) ** 2 / expected).sum() / (table.sum() * (min(table.shape) - 1)))


def test_a_seed_draws_the_columns_drawn_by_frequency_independently():
    """Three independent columns of 24 categories, a tenth of each missing: a seeded sample keeps
    them as loosely associated, and their missing cells as rarely together, as the real table."""
    rows, rng = 2000, np.random.default_rng(0)
    df = pd.DataFrame({c: rng.choice([f"{c}{k}" for k in range(24)], rows) for c in "abc"})
    for column in df:
        df.loc[rng.choice(rows, rows // 10, replace=False), column] = None
    synth = TableSynthesizer.from_df(df).fit(df, batch_size=100, epochs=1, steps_per_epoch=1, verbose=0)
    assert [type(model) for model in synth.learner_collection.models] == [SamplingModel] * 3
    sampled = synth.sample(rows, seed=3)
    for x, y in ["ab", "ac", "bc"]:
        real, synthetic = (cramers_v(frame[x].fillna("-"), frame[y].fillna("-")) for frame in (df, sampled))
        assert synthetic == pytest.approx(real, abs=0.05), (x, y)
        real, synthetic = ((frame[x].isna() & frame[y].isna()).mean() for frame in (df, sampled))
        assert synthetic == pytest.approx(real, abs=0.01), (x, y)
    assert sampled.equals(synth.sample(rows, seed=3))


def test_a_sample_of_many_rows_repeats_under_its_seed(mixed):
    _, synth = mixed
    rows = 70_000
    sampled = synth.sample(rows, seed=11)
    assert len(sampled) == rows and sampled.dtypes.equals(synth.sample(20, seed=11).dtypes)
    assert sampled.equals(synth.sample(rows, seed=11))


def test_later_fits_and_samples_reuse_the_traced_graphs():
    df = mixed_frame(100)
    synth = TableSynthesizer.from_df(df)
    for batch_size in (32, 50):
        synth.fit(df, epochs=1, steps_per_epoch=1, batch_size=batch_size, verbose=0)
    for rows in (7, 200, 40_000):
        synth.sample(rows, seed=rows)
        synth.sample(rows)
    (model,) = [m for m in synth.learner_collection.models if isinstance(m, DeepTableModel)]
    # Training maps its stream through the members that make the features its models read.
    trained = {name for m in synth.learner_collection.models for name in m.trained_cols}
    training = synth.mapper_collection._making(trained)
    traced = [training._traced_call, synth._decoding, model._seeded_sampling, model._unseeded_sampling]
    assert [function.experimental_get_tracing_count() for function in traced] == [1] * len(traced)


@pytest.mark.parametrize("module", [pickle, cloudpickle], ids=["pickle", "cloudpickle"])
@pytest.mark.parametrize("slice_bytes, samples", [(None, [10, 10]), (1, [2])],
                         ids=["two samples", "one sample of two slices"])
def test_a_synthesizer_that_sampled_pickles_and_repeats_a_seeded_sample_once_loaded(module, slice_bytes, samples):
    """Its traced graphs, made from its second decoding on, are left out of what pickles and traced again."""
    df = mixed_frame(100)
    synth = TableSynthesizer.from_df(df).fit(df, epochs=1, steps_per_epoch=1, batch_size=32, verbose=0)
    if slice_bytes is not None:
        synth._sample_slice_bytes = slice_bytes  # a row a slice
    for rows in samples:
        synth.sample(rows)
    loaded = module.loads(module.dumps(synth))
    for rows in (5, 3):  # the loaded one's decoding traced anew, then through that graph
        sampled = loaded.sample(rows, seed=4)
        assert sampled.equals(synth.sample(rows, seed=4)) and len(sampled) == rows


def accounts_frame(rows=300):
    """A column of all-distinct accounts, drawn by frequency, beside two columns of the deep model."""
    rng = np.random.default_rng(3)
    return pd.DataFrame({"amount": rng.normal(50, 10, rows), "kind": rng.choice(["a", "b", "c"], rows),
                         "account": [f"acct{n:06d}" for n in rng.permutation(rows)]})


def features_on_one_worker(synth, frame, monkeypatch):
    """The features of the stream the models fit on."""
    seen = []
    fit = synth.learner_collection.fit

    def spy(data, **kwargs):
        seen.append(set(data.element_spec))
        return fit(data, **kwargs)

    monkeypatch.setattr(synth.learner_collection, "fit", spy)
    synth.fit(frame, batch_size=50, epochs=1, steps_per_epoch=2, verbose=0)
    return seen[0]


def features_on_two_workers(synth, frame, monkeypatch):
    """The features of the collection every Spark task maps its rows through (the tasks left out)."""
    (model,) = [m for m in synth.learner_collection.models if isinstance(m, DeepTableModel)]
    seen = []

    def stage(rdd, train_fn):
        seen.append(train_fn.mapper_collection.features)
        return [(None, model.get_weights())]

    monkeypatch.setattr(SparkTrainingWrapper, "_wrap_train_for_spark", staticmethod(stage))
    synth.fit(frame, batch_size=50, epochs=1, steps_per_epoch=2, num_workers=2, verbose=0)
    return seen[0]


@pytest.mark.parametrize("kind, features_fitted", [("pandas", features_on_one_worker),
                                                   ("spark", features_on_two_workers)])
def test_training_makes_only_the_features_the_deep_model_reads(kind, features_fitted, spark, monkeypatch):
    df = accounts_frame()
    frame = df if kind == "pandas" else spark.createDataFrame(df)
    synth = TableSynthesizer.from_df(frame)
    assert [type(model) for model in synth.learner_collection.models] == [SamplingModel, DeepTableModel]
    assert features_fitted(synth, frame, monkeypatch) == {"amount", "kind"}
    sampled = synth.sample(40, seed=2, **({} if kind == "pandas" else {"spark": spark}))
    sampled = sampled if kind == "pandas" else sampled.toPandas()
    assert list(sampled) == list(df) and sampled["account"].isin(df["account"]).all()


class RecordingPassThrough(PassThroughTransformer):
    """Passes its column through, recording per run whether it runs eagerly and without graph rewrites."""

    runs = []

    def call(self, xs, *args, **kwargs):
        RecordingPassThrough.runs.append((tf.executing_eagerly(), graph_rewrites_off()))
        return super().call(xs, *args, **kwargs)


def test_the_decoding_traces_its_own_graph_as_written_after_the_collections_graph_ran():
    """Sampling decodes eagerly once, then through a graph of its own, traced and first called as
    written, even when the inverse collection's `_traced` graph has run outside that scope before."""
    df = cheap_frame()
    synth = TableSynthesizer.from_df(df).fit(df, batch_size=16, epochs=1, steps_per_epoch=1, verbose=0)
    synth.inverse_mapper_collection = TransformerCollection(
        [RecordingPassThrough(t._col, t.dtype) if t._col == "my_id" else t
         for t in synth.inverse_mapper_collection.transformers])
    features = synth.learner_collection.sample(5, 1)
    synth.inverse_mapper_collection._traced(features)(features)
    RecordingPassThrough.runs.clear()
    first, second, third = (synth.sample(rows, seed=1) for rows in (5, 5, 9))
    assert RecordingPassThrough.runs == [(True, False), (False, True)]
    assert first.equals(second) and third["my id"].tolist() == list(range(1, 18, 2))


def test_sample_tensors_hold_every_column_and_companion(mixed):
    df, synth = mixed
    tensors = synth._sample_tensors(10, 3)
    assert {"amount", "amount_missing_values", "city_missing_values", *df.columns} <= set(tensors)
    assert all(len(tensor) == 10 for tensor in tensors.values())


def test_n_training_epochs_counts_the_deep_models_steps(mixed):
    _, synth = mixed
    assert synth.n_training_epochs == 2


class StopAfterTheFirstEpoch(tf.keras.callbacks.Callback):
    def on_epoch_end(self, epoch, logs=None):
        self.model.stop_training = True


def test_n_training_epochs_sums_the_epochs_each_fit_trained():
    df = pd.DataFrame({"x": np.linspace(0.0, 1.0, 40)})
    synth = TableSynthesizer.from_df(df)
    for epochs, steps in [(1, 3), (2, 3), (1, 1)]:
        synth.fit(df, batch_size=8, epochs=epochs, steps_per_epoch=steps, verbose=0)
    assert synth.n_training_epochs == 4
    synth.fit(df, batch_size=8, epochs=3, steps_per_epoch=2, callbacks=[StopAfterTheFirstEpoch()], verbose=0)
    assert synth.n_training_epochs == 5


@pytest.mark.parametrize(
    "columns",
    [{"n": [7] * 5, "s": ["k"] * 5, "b": [True] * 5}, {"n": [7] * 5}, {"s": ["k"] * 5}, {"b": [True] * 5}],
    ids=["all", "int", "text", "bool"],
)
def test_single_valued_columns_are_sampled_without_any_model(columns):
    df = pd.DataFrame(columns)
    synth = TableSynthesizer.from_df(df).fit(df, batch_size=5, epochs=1, steps_per_epoch=2, verbose=0)
    assert synth.learner_collection.models == [] and synth.n_training_epochs is None
    pd.testing.assert_frame_equal(synth.sample(7), df.iloc[[0] * 7].reset_index(drop=True))


def test_single_valued_columns_take_their_rows_from_another_model():
    df = pd.DataFrame({"id": range(30), "n": [7] * 30})  # too many ids for categories: enumerated
    synth = TableSynthesizer.from_df(df).fit(df, batch_size=5, epochs=1, steps_per_epoch=2, verbose=0)
    assert [type(m).__name__ for m in synth.learner_collection.models] == ["EnumerationModel"]
    assert synth.sample(7)["n"].tolist() == [7] * 7


@pytest.mark.parametrize(
    "overrides, models",
    [
        ([{"type": "DeepTableModel", "columns": ["n", "s"]}], ["EnumerationModel"]),
        ([{"type": "DeepTableModel", "columns": ["n"]}, {"type": "EnumerationModel", "columns": ["id"]}],
         ["EnumerationModel"]),
        ([{"type": "DeepTableModel", "columns": ["n", "s"]}, {"type": "DeepTableModel", "columns": ["x"]}],
         ["DeepTableModel", "EnumerationModel"]),
        ([{"type": "EnumerationModel", "columns": ["n"], "start": 3}], ["EnumerationModel"]),
        ([{"type": "SamplingModel", "columns": ["s"]}, {"type": "EnumerationModel", "columns": ["n"]}],
         ["EnumerationModel"]),
    ],
    ids=["alone", "beside-an-enumeration-override", "beside-a-deep-override", "enumeration", "frequency-sampler"],
)
def test_an_override_over_single_valued_columns_samples_them(overrides, models):
    df = pd.DataFrame({"id": range(30), "n": [7] * 30, "s": ["k"] * 30, "x": np.linspace(0.0, 1.0, 30)})
    used = {column for record in overrides for column in record["columns"]} | {"id"}
    df = df[[column for column in df if column in used]]
    synth = TableSynthesizer.from_table_source(PandasDataInterface(df), model_overrides=overrides)
    synth.fit(df, batch_size=10, epochs=1, steps_per_epoch=1, verbose=0)
    assert [type(m).__name__ for m in synth.learner_collection.models] == models
    sample = synth.sample(5)
    assert sample["n"].tolist() == [7] * 5
    if "s" in df:
        assert sample["s"].tolist() == ["k"] * 5


def test_a_refused_fit_names_the_dtype_the_profiled_frame_held():
    # Whole floats with missing cells are learned as integers: the frame held float64.
    df = pd.DataFrame({"ni": [1.0, 2.0, np.nan, 4.0] * 10})
    synth = TableSynthesizer.from_df(df)
    with pytest.raises(ValueError, match=r"columns of another type: 'ni' \(Int64, profiled as float64\)\. Fit"):
        synth.fit(df.astype({"ni": "Int64"}), batch_size=8, epochs=1, verbose=0)


@pytest.mark.parametrize("column, missing", [("x", np.nan), ("t", pd.NaT)])
def test_fit_refuses_a_missing_cell_the_profile_has_no_code_for_before_training(column, missing):
    clean = pd.DataFrame({"x": np.linspace(0.0, 1.0, 40), "t": pd.date_range("2020-01-01", periods=40)})
    synth = TableSynthesizer.from_df(clean)
    (deep,) = synth.learner_collection.models
    weights = deep.get_weights()
    dirty = clean.copy()
    dirty.loc[39, column] = missing  # in the last batch: the batches before it must not train either
    with pytest.raises(ValueError, match=f"Column '{column}' holds a missing value but its meta has no missing-value"):
        synth.fit(dirty, batch_size=8, epochs=1, steps_per_epoch=5, verbose=0)
    assert not synth.is_fit
    assert all(np.array_equal(before, after) for before, after in zip(weights, deep.get_weights()))


def check_synthetic(real, synthetic, rows):
    assert len(synthetic) == rows and list(synthetic.columns) == list(real.columns)
    assert synthetic.dtypes.to_dict() == real.dtypes.to_dict()
    for column in real:
        missing = real[column].isna().mean()
        if missing == 0:
            assert not synthetic[column].isna().any(), column
        elif missing >= 0.1:
            assert synthetic[column].isna().any(), column
        if real[column].dtype == object:
            assert set(synthetic[column].dropna()) <= set(real[column].dropna()), column


def test_mixed_frame_round_trip(mixed):
    df, synth = mixed
    check_synthetic(df, synth.sample(150, seed=5), 150)


@pytest.mark.parametrize("path", DATA, ids=[os.path.basename(path).split(".")[0] for path in DATA])
def test_each_example_table(path):
    df = pd.read_csv(path)
    df = df.sample(n=min(len(df), 300), random_state=0).reset_index(drop=True)
    synthetic = TableSynthesizer.from_df(df).fit(df, epochs=2, steps_per_epoch=5, batch_size=64, verbose=0).sample(200)
    check_synthetic(df, synthetic, 200)
