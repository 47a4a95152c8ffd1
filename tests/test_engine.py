"""LatentEngine: towers and their names, the forward pass and its divergence, sampling, configuration."""
import collections

import numpy as np
import pytest
import tensorflow as tf

from quorvel3.layer import LatentEngine as ExportedEngine
from quorvel3.layer.engines import DEFAULT_TF_DTYPE
from quorvel3.layer.engines.latent_engine import LatentEngine

SMALL = dict(units=8, n_residuals=1, residual_depth=1)


def small_engine(name="LatentEngine", latent_dim=4):
    return LatentEngine(name, latent_dim, dict(SMALL), dict(SMALL))


def test_exports():
    assert ExportedEngine is LatentEngine and DEFAULT_TF_DTYPE is tf.float32


@pytest.mark.parametrize("name", ["LatentEngine", "vae"])
def test_default_layout(name):
    engine = LatentEngine(name) if name != "LatentEngine" else LatentEngine()
    assert (engine.name, engine.latent_dim) == (name, 32)
    assert (engine.encoder.name, engine.decoder.name) == (name + "_SkipTowerEncoder", name + "_SkipTowerDecoder")
    for tower in (engine.encoder, engine.decoder):
        assert (tower.units, tower.n_residuals, tower.residual_depth, tower.activation) == (64, 2, 6, "relu")
    assert engine.dense_mean.units == engine.dense_log_var.units == 32


def test_tower_maps_name_the_towers_and_stay_unchanged():
    encoder_kwargs = {"name": "enc", "units": 16, "n_residuals": 1}
    engine = LatentEngine(encoder_kwargs=encoder_kwargs, decoder_kwargs={})
    assert encoder_kwargs == {"name": "enc", "units": 16, "n_residuals": 1}
    assert (engine.encoder.name, engine.decoder.name) == ("enc", "LatentEngine_SkipTowerDecoder")
    assert engine.encoder(tf.zeros((2, 3))).shape == (2, 16)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: LatentEngine(latent_dim=True), "latent_dim"),
        (lambda: LatentEngine(latent_dim=4.0), "latent_dim"),
        (lambda: LatentEngine(latent_dim="4"), "latent_dim"),
        (lambda: LatentEngine(name=None), "name"),
        (lambda: LatentEngine(encoder_kwargs=collections.OrderedDict()), "encoder_kwargs"),
        (lambda: LatentEngine(decoder_kwargs=[]), "decoder_kwargs"),
        (lambda: small_engine().sample(True), "num_rows"),
        (lambda: small_engine().sample(3, seed=1.0), "seed"),
    ],
)
def test_exact_type_refusals(call, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call()


def test_tower_errors_propagate():
    with pytest.raises(TypeError, match="not understood"):
        LatentEngine(encoder_kwargs={"widths": 3})
    with pytest.raises(ValueError, match="n_residuals != len"):
        LatentEngine(decoder_kwargs={"units": [4]})


def test_forward_pass_draws_noise_and_records_the_divergence():
    engine = small_engine()
    x = tf.random.normal((5, 3))
    first = engine(x)
    weights = len(engine.weights)
    assert first.shape == (5, 8)
    assert len(engine.losses) == 1 and [m.name for m in engine.metrics] == ["kl_loss"]
    assert not np.allclose(engine(x), first)
    assert len(engine.losses) == 1 and len(engine.weights) == weights == 2 * 11 + 4
    assert len({w.name for w in engine.weights}) == weights


@pytest.mark.parametrize("shape", [(1, 1), (7, 3), (2, 32)])
@pytest.mark.parametrize("mean, log_var, expected", [(0.0, 0.0, 0.0), (1.0, 0.0, 0.5), (0.0, 1.0, 0.5 * (np.e - 2))])
def test_kl_loss(shape, mean, log_var, expected):
    kl = LatentEngine.calculate_kl_loss(tf.fill(shape, mean), tf.fill(shape, log_var))
    assert kl.shape == () and float(kl) == pytest.approx(expected, rel=1e-6)


def test_sample_repeats_for_a_seed_and_leaves_the_engine_generator_alone():
    engine = small_engine()
    engine(tf.zeros((2, 3)))
    state = engine.random_generator.state.numpy().copy()
    first = engine.sample(6, seed=42)
    assert first.shape == (6, 8) and first.dtype == DEFAULT_TF_DTYPE
    np.testing.assert_array_equal(engine.sample(6, 42), first)
    np.testing.assert_array_equal(engine.random_generator.state.numpy(), state)
    assert not np.allclose(engine.sample(6, seed=43), first)
    assert not np.allclose(engine.sample(6), engine.sample(6, seed=0))


def test_sample_runs_the_decoder_in_inference_mode():
    engine = small_engine()
    engine(tf.random.normal((16, 3)), training=True)
    noise = tf.random.Generator.from_seed(9, alg=tf.random.Algorithm.PHILOX).normal((4, 4), dtype=tf.float32)
    np.testing.assert_allclose(engine.sample(4, seed=9), engine.decoder(noise, training=False), rtol=1e-6)


def test_config_round_trip_leaves_the_map_unchanged():
    engine = small_engine("vae", latent_dim=6)
    config = engine.get_config()
    assert list(config)[:1] == ["name"] and list(config)[-4:] == ["__class__", "latent_dim", "encoder_kwargs", "decoder_kwargs"]
    assert (config["name"], config["__class__"], config["latent_dim"]) == ("vae", "LatentEngine", 6)
    assert config["encoder_kwargs"] == engine.encoder.get_config()
    assert config["encoder_kwargs"]["name"] == "vae_SkipTowerEncoder"
    snapshot = {**config, "encoder_kwargs": dict(config["encoder_kwargs"]), "decoder_kwargs": dict(config["decoder_kwargs"])}
    for _ in range(2):
        rebuilt = LatentEngine.from_config(config)
        assert config == snapshot
        assert rebuilt.get_config() == config
    assert LatentEngine.from_config({k: v for k, v in config.items() if k != "__class__"}).name == "vae"


def test_default_config():
    config = LatentEngine().get_config()
    tower = {"units": 64, "n_residuals": 2, "residual_depth": 6, "activation": "relu"}
    assert {k: config["encoder_kwargs"][k] for k in tower} == tower
    assert config["decoder_kwargs"]["name"] == "LatentEngine_SkipTowerDecoder"
