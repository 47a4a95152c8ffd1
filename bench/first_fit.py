"""The first fit of a new synthesizer on a small mixed table: profiling, one short fit, how often
Keras traced the deep model's training function, a second fit and a small sample."""
from common import mixed_frame, report, timed

from quorvel3.model.models import DeepTableModel  # noqa: E402
from quorvel3.synthesizer import TableSynthesizer  # noqa: E402

ROWS = 60
COLUMNS = ["amount", "count", "city", "active"]
FIT = dict(batch_size=16, epochs=1, steps_per_epoch=2, verbose=0)


def main():
    df = mixed_frame(ROWS)[COLUMNS]
    profile_seconds, synth = timed(TableSynthesizer.from_df, df)
    first_seconds, _ = timed(synth.fit, df, **FIT)
    (model,) = [m for m in synth.learner_collection.models if isinstance(m, DeepTableModel)]
    first_traces = model.train_function.experimental_get_tracing_count()
    second_seconds, _ = timed(synth.fit, df, **FIT)
    sample_seconds, _ = timed(synth.sample, ROWS, seed=0)
    shape = f"{ROWS} rows x {len(COLUMNS)} columns"
    report(
        "first_fit",
        [
            ("from_df, s", profile_seconds, shape),
            ("first fit, s", first_seconds, "1 epoch x 2 steps of 16 rows"),
            ("train function traces after the first fit", first_traces, "aim 1"),
            ("second fit, s", second_seconds, "same settings, same synthesizer"),
            ("train function traces after the second fit", model.train_function.experimental_get_tracing_count(),
             "aim 1"),
            ("sample, s", sample_seconds, f"{ROWS} rows"),
        ],
    )


if __name__ == "__main__":
    main()
