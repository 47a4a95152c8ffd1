"""ModelFactory: overrides first, then samplers and enumerators, then one default model."""
import re
import warnings
from types import SimpleNamespace
from typing import Literal

import pandas as pd
import pytest

from quorvel3.meta import AffineMeta, CategoricalMeta, ConstantMeta, MetaCollection, MissingValueMeta
from quorvel3.model import ModelCollection, ModelFactory
from quorvel3.model.models import EnumerationModel, SamplingModel
from quorvel3.model.models.base_learners import ModelSchema, SamplingModelSchema
from quorvel3.storage_kind import ColumnType


class SpySchema(ModelSchema):
    """A caller's own schema: selectable by its "type" text without registration; builds no network."""

    type: Literal["Spy"] = "Spy"
    tag: int = 0

    def get_model(self, profile_collection):
        return SimpleNamespace(profile_collection=profile_collection, cols=list(profile_collection), tag=self.tag)


def categorical(name, n):
    return CategoricalMeta(
        name=name, observed_dtype=ColumnType.STRING, categories=[f"v{i}" for i in range(n)], frequencies=[1 / n] * n
    )


def missing_profile(name, missing):
    if not missing:
        return None
    return MissingValueMeta(
        name=f"{name}_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.1
    )


def affine(name, intervals=None, min_value=None, missing=False):
    return AffineMeta(
        name=name, observed_dtype=ColumnType.LONG, quantiles=[0.0, 9.0], intervals=intervals, min_value=min_value,
        missing_value_profile=missing_profile(name, missing),
    )


def constant(name, missing=False):
    return ConstantMeta(
        name=name, observed_dtype=ColumnType.LONG, categories=[7], missing_value_profile=missing_profile(name, missing)
    )


def factory(**kwargs):
    return ModelFactory(default_model_type=SpySchema, **kwargs)


def chosen(metas, num_rows=10, overrides=None, **kwargs):
    return factory(**kwargs).from_profile_collection(MetaCollection(metas=metas, num_rows=num_rows), overrides)


def test_without_overrides_or_inferred_columns_one_default_model_takes_every_column():
    models = chosen([affine("b"), categorical("a", 3), affine("c", intervals=[1, 2])])
    assert [model.cols for model in models] == [["b", "a", "c"]]
    assert models[0].profile_collection.num_rows == 10


@pytest.mark.parametrize(
    "categories, num_rows, max_deep_categories, sampled",
    [(11, 54, 10, True), (11, 55, 10, True), (11, 100, 10, False), (12, 100, 10, True), (11, 10, 11, False)],
)
def test_many_categories_go_to_a_sampling_model(categories, num_rows, max_deep_categories, sampled):
    models = chosen([categorical("c", categories), affine("x")], num_rows, max_deep_categories=max_deep_categories)
    kinds = [type(model) for model in models]
    assert kinds == ([SamplingModel, SimpleNamespace] if sampled else [SimpleNamespace])


@pytest.mark.parametrize(
    "meta, start_step",
    [
        (affine("id", intervals=[1], min_value=None), (0, 1)),
        (affine("id", intervals=[1], min_value=0), (0, 1)),
        (affine("id", intervals=[2], min_value=-5), (-5, 2)),
        # A column stepping downwards in row order goes from its minimum upwards too.
        (affine("id", intervals=[-3], min_value=7), (7, 3)),
        (affine("id", intervals=[1], min_value=0, missing=True), None),
        (affine("id", intervals=[1, 2], min_value=0), None),
        (affine("id"), None),
    ],
)
def test_evenly_spaced_columns_without_missing_values_are_enumerated(meta, start_step):
    models = chosen([meta, affine("x")])
    if start_step is None:
        assert [model.cols for model in models] == [["id", "x"]]
    else:
        enumerator, rest = models
        assert isinstance(enumerator, EnumerationModel) and (enumerator.start, enumerator.step) == start_step
        assert rest.cols == ["x"]


@pytest.mark.filterwarnings("ignore:Entry 0 of model_overrides gives the model Spy the key 'ignored'")
def test_overrides_by_text_and_by_class_come_first_and_are_consumed():
    records = [
        {"columns": ["b", "a"], "type": "Spy", "tag": 7, "ignored": 1},
        {"columns": ["big"], "type": SamplingModelSchema, "name": "mine"},
    ]
    metas = [affine("a"), affine("b"), categorical("big", 40), affine("id", intervals=[1], min_value=1), affine("z")]
    models = chosen(metas, 100, records)
    assert records == [{"tag": 7, "ignored": 1}, {"name": "mine"}]
    spy, sampler, enumerator, rest = models
    assert (spy.cols, spy.tag) == (["b", "a"], 7)
    assert isinstance(sampler, SamplingModel) and sampler.name == "mine"
    assert isinstance(enumerator, EnumerationModel) and rest.cols == ["z"]
    with pytest.raises(KeyError, match="columns"):
        chosen(metas, 100, records)


@pytest.mark.parametrize(
    "metas, cols",
    [
        ([constant("a"), constant("b")], []),
        ([constant("a"), affine("id", intervals=[1])], [["id"]]),
        ([constant("a", missing=True), constant("b")], [["a", "b"]]),
        ([constant("a"), affine("x")], [["a", "x"]]),
    ],
)
def test_single_valued_columns_without_missing_values_alone_get_no_default_model(metas, cols):
    # Their transformers rebuild them; beside a column that needs the default model they stay in it.
    assert [model.cols for model in chosen(metas)] == cols


def test_overrides_covering_every_column_leave_no_default_model():
    records = [{"columns": ["a", "b"], "type": "Spy"}]
    assert [model.cols for model in chosen([affine("a"), affine("b")], overrides=records)] == [["a", "b"]]


@pytest.mark.parametrize(
    "record, error, match, left",
    [
        ({"type": "Spy"}, KeyError, "columns", {"type": "Spy"}),
        ({"columns": ["nope"], "type": "Spy"}, ValueError,
         "^Entry 0 of model_overrides names the column 'nope', which the table does not hold; its columns are 'a'.$",
         {"columns": ["nope"], "type": "Spy"}),
        ({"columns": ["a", "a"], "type": "Spy"}, ValueError,
         "^Entry 0 of model_overrides lists the column 'a' twice: list each column once.$", None),
        ({"columns": ["a"]}, KeyError, "type", {"columns": ["a"]}),
        ({"columns": ["a"], "type": "Unknown"}, KeyError, "Unknown", {"columns": ["a"]}),
        ({"columns": ["a"], "type": "Model"}, TypeError, "abstract", {}),
        ({"columns": ["a"], "type": "Spy", "tag": "x"}, Exception, "tag", {"tag": "x"}),
    ],
)
def test_override_errors(record, error, match, left):
    with pytest.raises(error, match=match):
        chosen([affine("a")], overrides=[record])
    if left is not None:
        assert record == left


ENUMERATES = "which enumerates only an integer column described by AffineMeta"


@pytest.mark.parametrize(
    "meta, record, refused",
    [
        (categorical("c", 3), {"columns": ["c"], "type": "EnumerationModel"},
         f"the column 'c' (string, CategoricalMeta) the model EnumerationModel, {ENUMERATES}."),
        (CategoricalMeta(name="n", observed_dtype=ColumnType.LONG, categories=[1, 2], frequencies=[0.5, 0.5]),
         {"columns": ["n"], "type": "EnumerationModel"},
         f"the column 'n' (int64, CategoricalMeta) the model EnumerationModel, {ENUMERATES} (an integer column of "
         "fewer distinct values than min_num_unique is described by CategoricalMeta: a meta_overrides entry can give "
         "it AffineMeta)."),
        (AffineMeta(name="f", observed_dtype=ColumnType.DOUBLE, quantiles=[0.0, 1.0]),
         {"columns": ["f"], "type": "EnumerationModel"},
         f"the column 'f' (float64, AffineMeta) the model EnumerationModel, {ENUMERATES}."),
        (affine("id", intervals=[1]), {"columns": ["id"], "type": "EnumerationModel", "step": 0},
         "the column 'id' (int64, AffineMeta) the model EnumerationModel, which refuses it: EnumerationModel does not "
         "support step=0."),
        (affine("a"), {"columns": ["a"], "type": "SamplingModel"},
         "the column 'a' (int64, AffineMeta) the model SamplingModel, which refuses it: SamplingModel can only be "
         "used with categorical meta. Received meta 'a' which is a AffineMeta."),
        (categorical("c", 3), {"columns": ["c"], "type": "SamplingModel", "name": ["x"]},
         "the column 'c' (string, CategoricalMeta) the model SamplingModel, which refuses it: name: str type "
         "expected."),
    ],
    ids=["enumeration of text", "enumeration of categories", "enumeration of floats", "enumeration by 0",
         "sampling of numbers", "sampling model's name"],
)
def test_an_override_its_model_cannot_take_is_refused_naming_the_entry(meta, record, refused):
    with pytest.raises(ValueError, match=f"^{re.escape('Entry 0 of model_overrides gives ' + refused)}$"):
        chosen([meta], overrides=[record])


def test_an_enumeration_of_text_is_refused_with_assertions_off_too(run_python):
    printed = run_python(
        """
        from quorvel3.meta import CategoricalMeta, MetaCollection
        from quorvel3.model import ModelFactory
        from quorvel3.storage_kind import ColumnType

        meta = CategoricalMeta(name="c", observed_dtype=ColumnType.STRING, categories=["a", "b"], frequencies=[0.5, 0.5])
        try:
            ModelFactory().from_profile_collection(
                MetaCollection(metas=[meta], num_rows=2), [{"columns": ["c"], "type": "EnumerationModel"}]
            )
        except ValueError as error:
            print(error)
        """,
        "-O",
    )
    assert f"the model EnumerationModel, {ENUMERATES}." in printed


@pytest.mark.parametrize(
    "meta, record, warned",
    [
        (affine("a"), {"columns": [], "type": "Spy"}, "Entry 0 of model_overrides lists no column, so its model Spy "
                                                      "is ignored."),
        (categorical("c", 3), {"columns": ["c"], "type": "SamplingModel", "nmae": "x"},
         "Entry 0 of model_overrides gives the model SamplingModel the key 'nmae', which it has no field for, so it "
         "is ignored."),
    ],
)
def test_what_an_override_gives_and_its_model_ignores_is_warned_of(meta, record, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        models = chosen([meta], overrides=[record])
    assert [str(each.message) for each in caught] == [warned]
    assert [model.cols for model in models] == [[meta.name]]


def test_a_column_claimed_twice_fails_after_both_models_are_built():
    records = [{"columns": ["a"], "type": "Spy"}, {"columns": ["a", "b"], "type": "Spy"}]
    with pytest.raises(KeyError, match="a"):
        chosen([affine("a"), affine("b")], overrides=records)
    assert records == [{}, {}]


@pytest.mark.parametrize(
    "kwargs",
    [{"max_deep_categories": None}, {"default_model_kwargs": [("engine", "x")]}, {"category_threshold_multiplier": "2"}],
)
def test_constructor_refuses_wrong_types(kwargs):
    with pytest.raises(TypeError):
        ModelFactory(**kwargs)


def test_settings_and_collection():
    made = ModelFactory(category_threshold_multiplier=3)
    assert made.category_threshold_multiplier == 3.0 and type(made.category_threshold_multiplier) is float
    assert made.default_model_kwargs == {} and made.max_deep_categories == 10
    with pytest.raises(TypeError, match="columns"):
        factory(default_model_kwargs={"columns": ["x"]}).from_profile_collection(
            MetaCollection(metas=[affine("a")], num_rows=3)
        )
    collection = factory().build_learner_collection(MetaCollection(metas=[affine("a")], num_rows=3))
    assert isinstance(collection, ModelCollection) and list(collection) == [("a",)]
    with pytest.raises(TypeError, match="model_overrides"):
        factory().build_learner_collection(MetaCollection(metas=[affine("a")], num_rows=3), ({},))


@pytest.mark.parametrize("model", ["EnumerationModel", "SamplingModel"])
def test_a_model_override_of_a_column_the_table_lacks_is_refused_on_both_roads(model):
    from quorvel3 import api
    from quorvel3.synthesizer import TableSynthesizer
    from quorvel3.table_source import DataInterfaceFactory

    overrides = [{"columns": ["No Such"], "type": model}]
    config = api.load_and_validate_config({"train": {"model_overrides": overrides}})
    refused = ("Entry 0 of model_overrides names the column 'No Such', which the table does not hold; its columns "
               "are 'a', 'b_c'.")
    frame = pd.DataFrame({"a": [1, 2, 3], "b c": [1, 2, 3]})
    with pytest.raises(ValueError, match=f"^{re.escape(refused)}$"):
        api.prepare(frame, config)
    with pytest.raises(ValueError, match=f"^{re.escape(refused)}$"):
        TableSynthesizer.from_table_source(DataInterfaceFactory.get_table_source_from_df(frame),
                                           model_overrides=overrides)
