"""ModelCollection: models keyed by their columns, trained one after another, samples merged."""
from collections.abc import Mapping

import numpy as np
import pytest

from quorvel3.model.callbacks import ProgressManager
from quorvel3.model.learner_collection import ModelCollection


class StandIn:
    """Records how the collection calls it; samples one constant feature per column."""

    def __init__(self, cols, own_callbacks=None, value=0):
        self.cols, self.own_callbacks, self.value, self.calls = cols, own_callbacks or [], value, []

    def get_callbacks(self, distributed):
        return list(self.own_callbacks)

    def fit(self, data, epochs, steps_per_epoch, callbacks=None, verbose=0):
        self.calls.append(("fit", data, epochs, steps_per_epoch, callbacks, verbose))

    def fit_spark(self, **kwargs):
        self.calls.append(("fit_spark", kwargs))

    def sample(self, num_rows, seed=None):
        self.calls.append(("sample", num_rows, seed))
        return {col: np.full(num_rows, self.value) for col in self.cols}


def test_keys_are_column_tuples_in_order_and_a_repeated_key_takes_the_later_model():
    first, second, again = StandIn(["a", "a_missing_values"]), StandIn(["b"]), StandIn(("b",))
    collection = ModelCollection([first, second, again])
    assert isinstance(collection, Mapping)
    assert list(collection) == [("a", "a_missing_values"), ("b",)]
    assert collection[("b",)] is again and collection.models == [first, again]
    collection.models.append(first)
    assert len(collection) == 2
    assert ("c",) not in collection and collection.get(("c",), "x") == "x"
    with pytest.raises(KeyError):
        collection[("c",)]


@pytest.mark.parametrize("key", [["b"], "b"])
def test_a_key_that_is_no_tuple_is_a_type_error(key):
    collection = ModelCollection([StandIn(["b"])])
    with pytest.raises(TypeError, match="key"):
        collection[key]
    with pytest.raises(TypeError):
        key in collection


def test_fit_without_callbacks_shares_one_silent_progress_manager():
    early, late = object(), object()
    first, second = StandIn(["a"], [early]), StandIn(["b"], [late])
    collection = ModelCollection([first, second])
    assert collection.fit("data", epochs=3, steps_per_epoch=5, verbose=2) is collection
    (_, data, epochs, steps, first_callbacks, verbose), = first.calls
    (*_, second_callbacks, second_verbose), = second.calls
    assert (data, epochs, steps, verbose, second_verbose) == ("data", 3, 5, 0, 0)
    progress = first_callbacks[0]
    assert isinstance(progress, ProgressManager) and progress.verbose == 2 and progress.monitor == "loss"
    assert first_callbacks == [progress, early] and second_callbacks == [progress, late]


def test_fit_with_the_callers_callbacks_keeps_verbosity_and_the_list():
    mine = [object()]
    first, second = StandIn(["a"], [object()]), StandIn(["b"])
    ModelCollection([first, second]).fit("data", 1, 1, callbacks=mine)
    assert len(mine) == 1
    assert first.calls[0][4][0] is mine[0] and first.calls[0][5] == 1
    assert second.calls[0][4] == mine and second.calls[0][4] is not mine
    ModelCollection([first]).fit("data", 1, 1, callbacks=[])
    assert first.calls[1][4] == first.own_callbacks


def test_fit_spark_passes_everything_through_at_verbosity_zero():
    model = StandIn(["a"])
    ModelCollection([model]).fit_spark("source", "mappers", "metas", 16, 2, 3, 2, callbacks=[], verbose=2)
    (_, kwargs), = model.calls
    assert list(kwargs) == [
        "table_source", "mapper_collection", "profile_collection", "batch_size", "epochs", "steps_per_epoch",
        "num_workers", "callbacks", "verbose",
    ]
    assert kwargs["verbose"] == 0 and kwargs["num_workers"] == 2 and kwargs["callbacks"] == []


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda c: c.fit("d", 10.0, 1), "epochs"),
        (lambda c: c.fit("d", 1, 1, verbose=True), "verbose"),
        (lambda c: c.fit("d", 1, 1, callbacks=()), "callbacks"),
        (lambda c: c.fit_spark("s", "m", "p", np.int64(8), 1, 1, 1), "batch_size"),
        (lambda c: c.sample(5, seed=7.0), "seed"),
        (lambda c: c.sample(True), "num_rows"),
    ],
)
def test_argument_types_are_checked_before_any_model_is_touched(call, argument):
    model = StandIn(["a"])
    with pytest.raises(TypeError, match=argument):
        call(ModelCollection([model]))
    assert model.calls == []


def test_a_model_whose_callbacks_are_no_list_fails():
    model = StandIn(["a"])
    model.get_callbacks = lambda distributed: (object(),)
    with pytest.raises(TypeError):
        ModelCollection([model]).fit("d", 1, 1)
    assert model.calls == []


def test_sample_hands_every_model_the_same_seed_and_the_later_feature_wins():
    first, second = StandIn(["a", "b"], value=1), StandIn(["b", "c"], value=2)
    sampled = ModelCollection([first, second]).sample(5, 7)
    assert list(sampled) == ["a", "b", "c"]
    assert sampled["b"].tolist() == [2] * 5
    assert first.calls == [("sample", 5, 7)] and second.calls == [("sample", 5, 7)]
    ModelCollection([first]).sample(5)
    assert first.calls[-1] == ("sample", 5, None)


def test_an_empty_collection():
    empty = ModelCollection([])
    assert len(empty) == 0 and empty.models == [] and empty.sample(3) == {}
    assert empty.fit("d", 1, 1) is empty and empty.fit_spark("s", "m", "p", 8, 1, 1, 1) is empty
