"""CSV files as real tools write them, and the rows that Spark and pandas read from them."""
import bz2
import csv
import gzip
import io
import math
import warnings
import zlib

import pandas as pd
from pyspark.sql import functions as F

PANDAS_QUOTING = {"QUOTE_MINIMAL": csv.QUOTE_MINIMAL, "QUOTE_ALL": csv.QUOTE_ALL, "QUOTE_NONNUMERIC": csv.QUOTE_NONNUMERIC}


def pandas_csv(frame, quoting="QUOTE_MINIMAL", lineterminator="\n"):
    return frame.to_csv(index=False, quoting=PANDAS_QUOTING[quoting], lineterminator=lineterminator)


def python_csv(frame, dialect="excel"):
    """As Python's csv module writes the frame's rows (excel: CRLF, quotes where needed; unix: LF,
    every cell quoted), a missing value as an empty cell."""
    text = io.StringIO()
    writer = csv.writer(text, dialect=dialect)
    writer.writerow(frame.columns)
    writer.writerows([None if pd.isna(value) else value for value in row] for row in frame.itertuples(index=False))
    return text.getvalue()


def is_missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


def written_lines(frame, cell):
    """The frame's header and rows, each value written by `cell`, one LF-ended line each."""
    lines = [",".join(cell(name) for name in frame.columns)]
    lines += [",".join(cell(value) for value in row) for row in frame.itertuples(index=False)]
    return "\n".join(lines) + "\n"


def postgres_csv(frame, null=""):
    """As PostgreSQL's COPY ... TO ... (FORMAT csv, HEADER, NULL null) writes the frame: a value quoted where it
    holds a comma, a quote, a CR or an LF (or is empty text, the NULL text, or the end-of-data marker \\.), a
    quote doubled, a missing value as the NULL text (empty by default), LF line ends."""

    def cell(value):
        if is_missing(value):
            return null
        text = str(value)
        if text in ("", null, "\\.") or any(special in text for special in ',"\r\n'):
            return '"' + text.replace('"', '""') + '"'
        return text

    return written_lines(frame, cell)


def pandas_escaped_csv(frame):
    """As pandas writes the frame with backslash escapes: to_csv(doublequote=False, escapechar='\\')."""
    return frame.to_csv(index=False, doublequote=False, escapechar="\\")


def mysql_outfile(frame):
    """The bytes of MySQL's SELECT ... INTO OUTFILE ... FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '"'
    ESCAPED BY '\\' LINES TERMINATED BY '\\n', under a header row of the names selected with UNION ALL (so
    enclosed as text): text enclosed, a backslash, a quote, a line feed and a NUL inside it escaped with a
    backslash, numbers bare, NULL as \\N."""

    def cell(value):
        if is_missing(value):
            return "\\N"
        if not isinstance(value, str):
            return str(value)
        escaped = value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\\n").replace("\0", "\\0")
        return f'"{escaped}"'

    return written_lines(frame, cell)


def r_csv(frame):
    """As R's write.csv(frame, row.names = FALSE) writes it: names and text quoted, quotes doubled,
    a missing value as NA."""

    def cell(value, text):
        if is_missing(value):
            return "NA"
        return '"' + str(value).replace('"', '""') + '"' if text else str(value)

    texts = [frame[name].dtype == object for name in frame.columns]
    lines = [",".join(cell(name, True) for name in frame.columns)]
    lines += [",".join(cell(v, t) for v, t in zip(row, texts)) for row in frame.itertuples(index=False)]
    return "\n".join(lines) + "\n"


COMPRESSORS = {".gz": gzip.compress, ".bz2": bz2.compress, ".deflate": zlib.compress}


def encoded(name, content):
    """The bytes of a file of that name: text as UTF-8, compressed as its suffix says; bytes as they are;
    a list of texts, each compressed on its own (a file of several streams), one after another."""
    if isinstance(content, bytes):
        return content
    if isinstance(content, list):
        return b"".join(encoded(name, part) for part in content)
    compress = next((compress for suffix, compress in COMPRESSORS.items() if name.endswith(suffix)), bytes)
    return compress(content.encode())


def spark_rows(frame):
    """The frame's columns and its rows as text (missing as empty), sorted."""
    texts = frame.select([F.col(f"`{name}`").cast("string") for name in frame.columns]).collect()
    return list(frame.columns), sorted(tuple("" if value is None else value for value in row) for row in texts)


def pandas_rows(contents, **options):
    """Files of these contents (text or bytes, uncompressed) as pandas reads them (fields beyond the
    header dropped, a BOM skipped, cells as text, with read_csv's further options): their columns and
    their rows, sorted."""
    frames = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.ParserWarning)
        for content in contents:
            data = "".join(content).encode() if isinstance(content, (str, list)) else content
            frames.append(pd.read_csv(io.BytesIO(data), dtype=str, keep_default_na=False, index_col=False,
                                      encoding="utf-8-sig", **options))
    frame = pd.concat(frames)
    return list(frame.columns), sorted(tuple(row) for row in frame.itertuples(index=False))
