"""Profiling a table: MetaCollection.from_table_source against what pandas needs to describe it."""
from common import mixed_frame, report, timed

from quorvel3.meta import MetaCollection
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface

ROWS = 1_000_000
REPEATS = 3  # best of three: the machine is shared


def pandas_profile(df):
    df.describe(include="all")
    for column in df:
        df[column].value_counts()


def profile_fresh_source(df):
    """(seconds to build the source, seconds to profile it); a fresh source has nothing memoised."""
    build_seconds, source = timed(PandasDataInterface, df)
    profile_seconds, collection = timed(MetaCollection.from_table_source, source)
    assert len(collection) == len(df.columns)
    return build_seconds, profile_seconds


def main():
    df = mixed_frame(ROWS)
    pandas_seconds = min(timed(pandas_profile, df)[0] for _ in range(REPEATS))
    build_seconds, profile_seconds = min((profile_fresh_source(df) for _ in range(REPEATS)), key=lambda t: t[1])
    shape = f"{ROWS:,} rows, {len(df.columns)} columns, best of {REPEATS}"
    report(
        "profile",
        [
            ("pandas describe + value_counts, s", pandas_seconds, shape),
            ("MetaCollection.from_table_source, s", profile_seconds, "statistics, metas and calendar parts"),
            ("ratio to pandas", profile_seconds / pandas_seconds, "aim <= 2"),
            ("PandasDataInterface(df), s", build_seconds, "copy and casts, not in the ratio"),
        ],
    )


if __name__ == "__main__":
    main()
