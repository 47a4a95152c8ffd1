"""The network's front and core together: input layers, concatenation, the engine and a dense output."""
import numpy as np
import tensorflow as tf

from quorvel3.layer import LatentEngine
from quorvel3.layer.feed_layers import InputLayerCollection
from quorvel3.meta import AffineMeta, BooleanMeta, CategoricalMeta, MetaCollection, MissingValueMeta
from quorvel3.utils import set_random_seed

keras = tf.keras


def test_functional_model_fits_on_a_dataset():
    set_random_seed(3)
    profile = MissingValueMeta(name="age_missing_values", missing_value_indices=[1], frequencies=[1.0],
                               proportion_missing=0.1)
    metas = [
        AffineMeta(name="age", observed_dtype="int64", quantiles=[0.0, 90.0], missing_value_profile=profile),
        CategoricalMeta(name="city", observed_dtype="string", categories=["a", "b", "c"], frequencies=[0.2, 0.3, 0.5]),
        BooleanMeta(name="flag", observed_dtype="bool", categories=[True, False], frequencies=[0.5, 0.5]),
    ]
    inputs = InputLayerCollection.from_profile_collection(profile_collection=MetaCollection(metas, num_rows=128))
    joined = keras.layers.Concatenate(axis=1)(inputs(inputs.input_dict))
    tower = dict(units=16, n_residuals=1, residual_depth=1)
    engine = LatentEngine(latent_dim=4, encoder_kwargs=dict(tower), decoder_kwargs=dict(tower))
    model = keras.Model(inputs=inputs.input_dict, outputs=keras.layers.Dense(1)(engine(joined)))
    assert model.input_names == ["age", "age_missing_values", "city", "flag"]
    model.compile(optimizer=keras.optimizers.Adam(0.01), loss="mse")

    rng = np.random.default_rng(0)
    features = {name: rng.normal(size=(128, layer.shape[0])).astype("float32") for name, layer in inputs.items()}
    target = 2 * features["age"] + 1
    weights = len(model.weights)
    history = model.fit(tf.data.Dataset.from_tensor_slices((features, target)).batch(32), epochs=2, verbose=0)
    assert history.history["loss"][-1] < history.history["loss"][0]
    assert len(history.history["kl_loss"]) == 2
    assert len(model.weights) == weights
    assert engine.sample(5, seed=1).shape == (5, 16)
