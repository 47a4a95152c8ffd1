"""Profiling a table: MetaCollection.from_table_source against what pandas needs to describe it."""
from common import mixed_frame, report, timed

from quorvel3.meta import MetaCollection
from quorvel3.table_source.table_sources.pandas_table_source import PandasDataInterface

ROWS = 1_000_000


def pandas_profile(df):
    df.describe(include="all")
    for column in df:
        df[column].value_counts()


def main():
    df = mixed_frame(ROWS)
    pandas_seconds, _ = timed(pandas_profile, df)
    build_seconds, source = timed(PandasDataInterface, df)  # a fresh source: no statistic memoised yet
    profile_seconds, collection = timed(MetaCollection.from_table_source, source)
    assert len(collection) == len(df.columns)
    report(
        "profile",
        [
            ("pandas describe + value_counts, s", pandas_seconds, f"{ROWS:,} rows, {len(df.columns)} columns"),
            ("MetaCollection.from_table_source, s", profile_seconds, "statistics, metas and calendar parts"),
            ("ratio to pandas", profile_seconds / pandas_seconds, "aim <= 2"),
            ("PandasDataInterface(df), s", build_seconds, "copy and casts, not in the ratio"),
        ],
    )


if __name__ == "__main__":
    main()
