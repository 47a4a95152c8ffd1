"""The abstract Model base: what the three models take from it."""
import cloudpickle
import pytest

import quorvel3.model
from quorvel3.meta import AffineMeta, CategoricalMeta, MetaCollection
from quorvel3.model import Model
from quorvel3.model.callbacks import GarbageCollector, ProgressManager
from quorvel3.model.models import DeepTableModel, EnumerationModel, SamplingModel


class Concrete(Model):
    cols = property(lambda self: list(self.profile_collection))

    def fit(self, data, epochs, steps_per_epoch, callbacks=None, verbose=0):
        return self

    def fit_spark(self, **kwargs):
        return self

    def sample(self, num_rows, seed=None):
        return {}

    @classmethod
    def from_config(cls, config, custom_objects=None):
        return cls(MetaCollection([], 1), name=config["name"])


@pytest.fixture
def collection():
    return MetaCollection([AffineMeta(name="a", observed_dtype="float64", quantiles=[0.0, 1.0])], 3)


def test_is_exported_by_the_package_and_abstract(collection):
    assert quorvel3.model.Model is quorvel3.model.model.Model
    assert Model.__abstractmethods__ == {"cols", "fit", "fit_spark", "sample", "from_config"}
    with pytest.raises(TypeError, match="abstract"):
        Model(collection)

    class WithoutSample(Concrete):
        sample = Model.sample

    with pytest.raises(TypeError, match="sample"):
        WithoutSample(collection)


@pytest.mark.parametrize("name, expected", [(None, "Concrete"), ("", "Concrete"), ("mine", "mine")])
def test_keeps_the_collection_and_the_name(collection, name, expected):
    model = Concrete(collection, name=name)
    assert model.profile_collection is collection
    assert model.name == expected
    config = model.get_config()
    assert config == {"name": expected}
    config["extra"] = 1  # a new, mutable map on every call
    assert model.get_config() == {"name": expected}


def test_no_default_callbacks_and_a_new_list_each_call(collection):
    model = Concrete(profile_collection=collection)
    first = model.get_callbacks(distributed=True)
    assert first == [] == model.get_callbacks(distributed=False) and first is not model.get_callbacks(distributed=True)


def test_a_model_trains_on_the_features_it_covers_unless_it_fits_from_its_metas_alone(collection):
    assert Concrete(collection).trained_cols == ["a"]
    drawn = CategoricalMeta(name="c", observed_dtype="string", categories=["x", "y"], frequencies=[0.5, 0.5])
    enumerated = AffineMeta(name="i", observed_dtype="int64", quantiles=[0.0, 2.0], intervals=[1])
    assert SamplingModel(MetaCollection([drawn], 3)).trained_cols == []
    assert EnumerationModel(MetaCollection([enumerated], 3)).trained_cols == []


def test_refuses_a_name_that_is_no_text(collection):
    with pytest.raises(TypeError, match="name"):
        Concrete(collection, name=3)


def test_models_and_callbacks_travel_to_spark_tasks_by_reference():
    for cls in (Model, DeepTableModel, SamplingModel, EnumerationModel, GarbageCollector, ProgressManager):
        assert cloudpickle.loads(cloudpickle.dumps(cls)) is cls
    progress = cloudpickle.loads(cloudpickle.dumps(ProgressManager(monitor="kl_loss", verbose=2)))
    assert (type(progress), progress.monitor, progress.verbose, progress._epoch) == (ProgressManager, "kl_loss", 2, 0)
