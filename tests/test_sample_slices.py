"""A sample in slices: each slice drawn, decoded and handed to the table source before the next is
drawn, the slices' rows chosen from what a row holds, and a seed's rows those of a sample drawn whole."""
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from frames import mixed_frame
from quorvel3.meta import MetaCollection
from quorvel3.model.models.deep_table_learner import DeepTableModel
from quorvel3.synthesizer import TableSynthesizer
from quorvel3.table_source import DataInterface, SparkDataInterface
from quorvel3.table_source.table_sources import PandasDataInterface

FIT = dict(epochs=1, steps_per_epoch=2, batch_size=32, verbose=0)
SLICE = 2**15


@pytest.fixture(scope="module")
def fitted():
    """A pandas synthesizer over every common dtype: a deep model, two columns drawn from their
    frequencies ("city", "code") and an enumerated one ("id")."""
    df = mixed_frame(300)
    return TableSynthesizer.from_df(df).fit(df, **FIT)


@pytest.fixture(scope="module")
def fitted_on_spark(spark):
    df = spark.createDataFrame(mixed_frame(300).drop(columns=["created", "wait"]))
    return TableSynthesizer.from_df(df).fit(df, **FIT), spark


def whole_frame(synth, rows, seed, **spark):
    """The sample as one piece: every model's rows drawn at once, decoded whole and rebuilt whole."""
    tensors = synth._sample_tensors(rows, seed)
    return synth.table_source.from_tensors(tensors, profile_collection=synth.profile_collection, **spark)


def deep_model(synth):
    return next(m for m in synth.learner_collection.models if isinstance(m, DeepTableModel))


def record_draws(monkeypatch, synth, events):
    """Each slice the deep model draws, as ("draw",): its noise state is made once per slice."""
    engine = deep_model(synth).engine
    noise_state = engine._noise_state
    monkeypatch.setattr(engine, "_noise_state", lambda seed: events.append(("draw",)) or noise_state(seed))


def test_the_models_draw_each_slice_as_their_whole_sample_draws_it(fitted):
    """In slices of 32,768 rows every model's slices are its whole sample's rows, bit for bit: the deep
    model's slices keep their seeds, the enumeration goes on at each slice's first row, a seeded draw
    from the frequencies is one draw of all rows."""
    rows = 70_000
    for model in fitted.learner_collection.models:
        whole = model.sample(rows, 7)
        draw = model._slice_drawer(rows, 7, SLICE)
        slices = [draw(index) for index in range(3)]
        for name in whole:
            np.testing.assert_array_equal(np.concatenate([s[name] for s in slices]), whole[name], err_msg=name)
        assert [len(next(iter(s.values()))) for s in slices] == [SLICE, SLICE, rows - 2 * SLICE]


def test_a_sequence_and_an_unseeded_draw_in_slices_of_any_size(fitted):
    enumerated = next(m for m in fitted.learner_collection.models if m.cols == ["id"])
    draw = enumerated._slice_drawer(10, None, 4)
    assert np.concatenate([draw(k)["id"] for k in range(3)]).tolist() == list(range(10))
    # The whole sequence's range is refused before any slice is drawn.
    with pytest.raises(ValueError, match=r"cannot enumerate 3000000000 rows .* the range of int64") as refused:
        type(enumerated)(enumerated.profile_collection, start=2**63 - 2**31)._slice_drawer(3 * 10**9, None, SLICE)
    assert "id" in str(refused.value)
    frequencies = next(m for m in fitted.learner_collection.models if m.cols[0] == "city")
    unseeded = frequencies._slice_drawer(10, None, 4)
    assert [len(unseeded(k)["city"]) for k in range(3)] == [4, 4, 2]


def test_a_seed_gives_the_rows_of_a_sample_drawn_whole_on_pandas(fitted, monkeypatch):
    events = []
    record_draws(monkeypatch, fitted, events)
    postprocessing = PandasDataInterface._apply_pandas_postprocessing
    monkeypatch.setattr(PandasDataInterface, "_apply_pandas_postprocessing",
                        lambda self, df: events.append(("hand", len(df))) or postprocessing(self, df))
    for rows, slices in [(40_000, [("draw",), ("hand", SLICE), ("draw",), ("hand", 40_000 - SLICE)]),
                         (10, [("draw",), ("hand", 10)])]:
        events.clear()
        sampled = fitted.sample(rows, seed=7)
        assert events == slices  # each slice of 32,768 rows taken by the source before the next is drawn
        pd.testing.assert_frame_equal(sampled, whole_frame(fitted, rows, 7), check_exact=True)
        assert sampled["id"].tolist() == list(range(rows))
        assert sampled.dtypes.to_dict() == mixed_frame(1).dtypes.to_dict()


def test_a_seed_gives_the_rows_of_a_sample_drawn_whole_on_spark(fitted_on_spark, monkeypatch):
    synth, spark = fitted_on_spark
    events = []
    record_draws(monkeypatch, synth, events)
    create = spark.createDataFrame
    monkeypatch.setattr(spark, "createDataFrame",
                        lambda rows, **kw: events.append(("hand", len(rows))) or create(rows, **kw))
    half = SLICE // 2
    monkeypatch.setattr(synth.table_source, "_max_partition_cells", half * len(synth.table_source.columns))
    rows = 40_000
    sampled = synth.sample(rows, seed=7, spark=spark)
    # Pieces of half a slice: each slice's go to Spark before the next slice is drawn.
    assert events == [("draw",), ("hand", half), ("draw",), ("hand", half), ("hand", rows - SLICE)]
    whole = whole_frame(synth, rows, 7, spark=spark)
    assert sampled.schema == whole.schema
    pd.testing.assert_frame_equal(sampled.toPandas(), whole.toPandas(), check_exact=True)


@pytest.fixture
def small_slices(monkeypatch, fitted):
    """A budget that holds 5 rows of the fitted synthesizer's slices."""
    monkeypatch.setattr(TableSynthesizer, "_sample_slice_bytes", 1)
    assert fitted._sample_slice_rows() == 1
    row = fitted.learner_collection._sample_row_bytes + 64 * len(fitted.profile_collection)
    monkeypatch.setattr(TableSynthesizer, "_sample_slice_bytes", 5 * row + 3)
    assert fitted._sample_slice_rows() == 5


def test_a_pandas_sample_holds_one_slice_at_a_time(fitted, monkeypatch, small_slices):
    events = []
    record_draws(monkeypatch, fitted, events)
    postprocessing = PandasDataInterface._apply_pandas_postprocessing
    monkeypatch.setattr(PandasDataInterface, "_apply_pandas_postprocessing",
                        lambda self, df: events.append(("hand", len(df))) or postprocessing(self, df))
    sampled = fitted.sample(12, seed=3)
    # Each slice is decoded and taken by the source before the next is drawn.
    assert events == [("draw",), ("hand", 5), ("draw",), ("hand", 5), ("draw",), ("hand", 2)]
    assert len(sampled) == 12 and list(sampled.index) == list(range(12))
    # Small slices draw on their own boundaries: the same from run to run, the first one as a sample of
    # its own size.
    pd.testing.assert_frame_equal(sampled, fitted.sample(12, seed=3), check_exact=True)
    pd.testing.assert_frame_equal(sampled.head(5), fitted.sample(5, seed=3), check_exact=True)


def test_a_spark_sample_holds_one_slice_and_one_piece_at_a_time(fitted_on_spark, monkeypatch):
    synth, spark = fitted_on_spark
    row = synth.learner_collection._sample_row_bytes + 64 * len(synth.profile_collection)
    monkeypatch.setattr(TableSynthesizer, "_sample_slice_bytes", 4 * row)  # slices of 4 rows
    columns = len(synth.table_source.columns)
    monkeypatch.setattr(synth.table_source, "_max_partition_cells", 4 * columns)  # pieces of 4 rows
    events = []
    record_draws(monkeypatch, synth, events)
    create = spark.createDataFrame
    monkeypatch.setattr(spark, "createDataFrame",
                        lambda rows, **kw: events.append(("hand", len(rows))) or create(rows, **kw))
    sampled = synth.sample(10, seed=3, spark=spark)
    # A piece goes to Spark once rows beyond it were drawn: one slice and one piece held at most.
    assert events == [("draw",), ("draw",), ("hand", 4), ("draw",), ("hand", 4), ("hand", 2)]
    assert sampled.rdd.getNumPartitions() == 3 * spark.sparkContext.defaultParallelism and sampled.count() == 10


def test_a_slice_handed_over_in_pieces_makes_the_frame_of_one_piece(spark):
    s = SparkDataInterface(spark.createDataFrame([(k, f"s{k % 3}") for k in range(10)], "i long, s string"))
    metas = MetaCollection.from_table_source(s)
    tensors = {"i": tf.range(10, dtype=tf.int64), "s": np.array([f"s{k % 3}" for k in range(10)], dtype=object)}
    s._max_partition_cells = 6  # two columns: pieces of 3 rows
    whole = s.from_tensors(tensors, metas, spark=spark)
    slices = [{name: t[begin:end] for name, t in tensors.items()} for begin, end in [(0, 4), (4, 7), (7, 10)]]
    handed = s._from_tensor_slices(iter(slices), metas, spark=spark)
    sizes = handed.rdd.glom().map(len).collect()
    assert max(sizes) <= 3 and sizes == whole.rdd.glom().map(len).collect()
    assert handed.collect() == whole.collect() and handed.schema == s.raw_dataframe.schema
    with pytest.raises(ValueError, match="SparkSession required"):
        s._from_tensor_slices(iter(slices), metas)


def test_a_sample_of_many_pieces_unions_few_frames(spark):
    """Every 32 frames put together are checkpointed again as one: a plan over hundreds of pieces is
    more than Spark's driver plans in its default heap."""
    s = SparkDataInterface(spark.createDataFrame([(k, k % 3 == 0) for k in range(70)], "i long, b boolean"))
    metas = MetaCollection.from_table_source(s)
    tensors = {"i": tf.range(70, dtype=tf.int64), "b": tf.constant([k % 3 == 0 for k in range(70)])}
    s._max_partition_cells = 2  # a piece of one row: 70 pieces
    handed = s.from_tensors(tensors, metas, spark=spark)
    assert [tuple(r) for r in handed.collect()] == [(k, k % 3 == 0) for k in range(70)]
    assert str(handed._jdf.queryExecution().analyzed()).count("LogicalRDD") == 2 + 6  # 32 + 32 + 6 pieces


def test_slices_taken_one_by_one_make_the_pandas_frame_of_the_whole_sample(fitted):
    tensors = fitted._sample_tensors(12, 5)
    slices = [{name: t[begin:end] for name, t in tensors.items()} for begin, end in [(0, 5), (5, 10), (10, 12)]]
    source, metas = fitted.table_source, fitted.profile_collection
    whole = source.from_tensors(tensors, metas)
    pd.testing.assert_frame_equal(source._from_tensor_slices(iter(slices), metas), whole, check_exact=True)
    # A source without a way of its own has the slices joined and rebuilt whole.
    joined = DataInterface._from_tensor_slices(source, iter(slices), metas)
    pd.testing.assert_frame_equal(joined, whole, check_exact=True)


def test_a_slice_holds_fewer_rows_the_wider_the_heads(monkeypatch):
    """The rows of a slice are what the budget holds of a row's heads' outputs and decoded columns: 3
    columns of 500 categories learned by the deep model draw fewer rows a slice than 3 of 5."""
    rng = np.random.default_rng(0)
    rows = {}
    for categories in (5, 500):
        df = pd.DataFrame({f"c{j}": rng.integers(0, categories, 2000).astype(str) for j in range(3)})
        synth = TableSynthesizer.from_df(df) if categories == 5 else \
            TableSynthesizer.from_table_source(PandasDataInterface(df), max_deep_categories=500)
        assert {m.__class__ for m in synth.learner_collection.models} == {DeepTableModel}
        synth.fit(df, **FIT)
        rows[categories] = synth._sample_slice_rows()
    assert rows[5] == SLICE and 1000 < rows[500] < SLICE // 2
    # The deep model's share of a row grows with its heads' widths.
    monkeypatch.setattr(TableSynthesizer, "_sample_slice_bytes", 2**20)
    assert synth._sample_slice_rows() == 2**20 // (synth.learner_collection._sample_row_bytes + 64 * 3)
