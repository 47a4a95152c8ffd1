"""ProgressManager's console line and GarbageCollector's every-tenth-epoch collection."""
import gc
import types

import numpy as np
import pytest
import tensorflow as tf

from quorvel3.model.callbacks import GarbageCollector, ProgressManager

SPINNER = "\u280f\u281b\u2839\u283c\u2836\u2827"


def with_steps(callback, steps):
    """Gives the callback a stand-in model whose optimizer has run `steps` steps."""
    optimizer = types.SimpleNamespace(iterations=tf.Variable(steps, dtype=tf.int64))
    callback.set_model(types.SimpleNamespace(optimizer=optimizer))
    return callback


@pytest.mark.parametrize(
    "epoch, value, line",
    [
        (0, 0.5234, "\rTraining epoch  1 loss=0.52  "),
        (8, -0.5, "\rTraining epoch  9 loss=-0.50  "),
        (9, 12.3456, "\rTraining epoch 10 loss=12.35  "),
        (99, float("nan"), "\rTraining epoch 100 loss=nan   "),
        (3, float("inf"), "\rTraining epoch  4 loss=inf   "),
    ],
)
def test_epoch_line(capsys, epoch, value, line):
    progress = ProgressManager()
    progress.on_epoch_begin(epoch)
    progress.on_train_batch_end(0, {"loss": value})  # no batch output at verbosity 1
    progress.on_epoch_end(epoch + 5, {"loss": value})  # the number comes from the epoch begun
    assert capsys.readouterr().out == line


@pytest.mark.parametrize("steps", [0, 1, 5, 6, 7, 11, 12])
def test_batch_line_cycles_the_spinner_over_the_step_count(capsys, steps):
    progress = with_steps(ProgressManager(monitor="kl_loss", verbose=2), steps)
    progress.on_epoch_begin(2)
    progress.on_train_batch_end(0, {"loss": 9.0, "kl_loss": 0.25})
    progress.on_epoch_end(2, {"loss": 9.0, "kl_loss": 0.25})  # no epoch line above verbosity 1
    assert capsys.readouterr().out == f"\r{SPINNER[steps % 6]} Training epoch  3 kl_loss=0.25  "


@pytest.mark.parametrize("verbose, closing", [(-1, ""), (0, ""), (1, "\nTraining Complete.\n"), (3, "\nTraining Complete.\n")])
def test_closing_line_only_when_verbose(capsys, verbose, closing):
    progress = with_steps(ProgressManager(verbose=verbose), 0)
    progress.on_epoch_begin(0)
    progress.on_train_batch_end(0, {"loss": 1.0})
    progress.on_epoch_end(0, {"loss": 1.0})
    out_before = capsys.readouterr().out
    progress.on_train_end()
    assert capsys.readouterr().out == closing
    assert (out_before == "") == (verbose <= 0)


def test_settings_assigned_later_hold_from_the_next_hook(capsys):
    progress = ProgressManager()
    progress.on_epoch_begin(0)
    progress.monitor = "kl_loss"
    progress.on_epoch_end(0, {"loss": 1.0, "kl_loss": 2.0})
    progress.verbose = 0
    progress.on_epoch_end(0, {"loss": 1.0, "kl_loss": 2.0})
    progress.on_train_end()
    assert capsys.readouterr().out == "\rTraining epoch  1 kl_loss=2.00  "


@pytest.mark.parametrize(
    "verbose, logs, error",
    [(1, {"kl_loss": 1.0}, KeyError), (1, None, TypeError), (2, {"loss": "text"}, ValueError)],
)
def test_bad_logs_fail_and_write_nothing(capsys, verbose, logs, error):
    progress = with_steps(ProgressManager(verbose=verbose), 0)
    with pytest.raises(error):
        progress.on_train_batch_end(0, logs) if verbose > 1 else progress.on_epoch_end(0, logs)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("kwargs, name", [(dict(verbose=True), "verbose"), (dict(verbose=1.0), "verbose"),
                                          (dict(monitor=None), "monitor")])
def test_constructor_refuses_inexact_types(kwargs, name):
    with pytest.raises(TypeError, match=name):
        ProgressManager(**kwargs)


def fit_with_progress(verbose):
    model = tf.keras.Sequential([tf.keras.Input((1,)), tf.keras.layers.Dense(1)])
    model.compile(tf.keras.optimizers.SGD(0.01), loss="mse")
    x = np.ones((8, 1), "float32")
    model.fit(x, x, batch_size=4, epochs=2, verbose=0, callbacks=[ProgressManager(verbose=verbose)])


def test_reports_a_real_fit_through_stdout(capsys):
    fit_with_progress(1)
    lines = capsys.readouterr().out.split("\r")
    assert lines[0] == "" and [line[:17] for line in lines[1:]] == ["Training epoch  1", "Training epoch  2"]
    assert lines[-1].endswith("  \nTraining Complete.\n")


def test_spins_once_per_batch_over_the_optimizers_step_count(capsys):
    fit_with_progress(2)
    lines = capsys.readouterr().out.split("\r")[1:]
    # Each batch line follows the step that the optimizer has just counted.
    assert [line[:19] for line in lines] == [f"{SPINNER[step]} Training epoch  {1 + (step - 1) // 2}"
                                             for step in (1, 2, 3, 4)]


def test_garbage_collector_collects_every_tenth_epoch(monkeypatch):
    calls = []
    monkeypatch.setattr(gc, "collect", lambda *args: calls.append(args))
    sweeper = GarbageCollector()
    collected_at = []
    for epoch in range(25):
        before = len(calls)
        sweeper.on_epoch_end(epoch)
        collected_at += [epoch] * (len(calls) - before)
    assert collected_at == [0, 10, 20] and set(calls) == {()}  # full collections, no generation given
    assert isinstance(sweeper, tf.keras.callbacks.Callback)
