"""A seeded fuzz of the synthesize command's CSV check. Tables of realistic values (JSON with escaped
quotes, Windows and UNC paths, Python-repr lists and dicts of them, regular expressions, LaTeX, markdown,
quotes, commas, line breaks) are written as RFC 4180 by pandas in each quoting mode, by Python's csv
module, R-style, PostgreSQL-style and by Spark with escape='"': none is refused, and Spark reads each, under
the command's options, as pandas reads it. The same tables written with backslash escapes (by Spark's
writer at its defaults, with LF and CRLF line ends, by pandas with escapechar, MySQL-style) are refused
exactly where a value holds a quote; the others are read as RFC 4180, and where a reading with backslash
escapes would read them otherwise, the command says so.

CSV_FUZZ_TABLES sets the number of tables (a few in the suite); a larger run prints each writer's
refusal rate: CSV_FUZZ_TABLES=300 pytest -q tests/test_csv_check_fuzz.py."""
import json
import os
import random
import shutil
from collections import Counter

import pandas as pd
import pytest

from quorvel3.console_entry import _check_csv_files, _read_csv

from csv_writers import (mysql_outfile, pandas_csv, pandas_escaped_csv, pandas_rows, postgres_csv, python_csv, r_csv,
                         spark_rows)

TABLES = int(os.environ.get("CSV_FUZZ_TABLES", 12))
SEED = int(os.environ.get("CSV_FUZZ_SEED", 41))
TEXT_COLUMNS = ("note", "detail", "extra")

WORDS = ["alpha", "report", "Zürich", "café", "Q3", "data", "ann", "final", "x"]
SENTENCES = ['He said "no", then left', "ok", 'a "quoted" word', "tab\there", "see C:\\temp, then", "done."]


def sentence(rng):
    return rng.choice(SENTENCES)


def json_value(rng):
    value = {"msg": sentence(rng), "n": rng.randrange(100)}
    if rng.random() < 0.3:
        value["path"] = windows_path(rng)
    text = json.dumps(value)
    return json.dumps(text) if rng.random() < 0.2 else text  # a JSON object encoded twice


def windows_path(rng):
    folders = "\\".join(rng.sample(WORDS, rng.randrange(1, 4)))
    return f"C:\\{folders}" + rng.choice(["", "\\", ".txt", ", 2021.docx"])


def unc_path(rng):
    return "\\\\" + rng.choice(["fs01", "srv-2"]) + "\\" + "\\".join(rng.sample(WORDS, rng.randrange(1, 3)))


KINDS = {
    "json": json_value,
    "windows path": windows_path,
    "unc path": unc_path,
    "regex": lambda rng: rng.choice([r"^\d{3}-\d{4}$", r"(\w+)\s*,\s*(\w+)", r"[A-Z]\w*", r"\\server\\share",
                                     r'"[^"]*"', r"a\.b", r"\\d+,\\d+"]),
    "latex": lambda rng: rng.choice([r"\frac{a}{b}", r"a & b \\", r"\textbf{x}, \emph{y}", r"\\", r"$\alpha$ \\ $\beta$"]),
    "markdown": lambda rng: rng.choice(["**bold**, _it_", "# Title\n\n- item", "[link](http://x.org/a?b=1&c=2)",
                                        '`code "q"`', "> quote\n> more"]),
    "quotes": lambda rng: rng.choice(['He said "hi"', "5'11\"", '"quoted"', 'a ""double"" b', "it's"]),
    "commas": lambda rng: rng.choice(["Smith, John", "a,b,c", "1,234", ", leading"]),
    "line breaks": lambda rng: rng.choice(["line one\nline two", "a\r\nb", "end\n", "\nstart"]),
    "python repr": lambda rng: repr(rng.choice([windows_path(rng), [windows_path(rng), unc_path(rng)]])),
    "python repr list": lambda rng: repr([windows_path(rng) for _ in range(rng.randrange(1, 4))]),
    "python repr dict": lambda rng: repr({"file": windows_path(rng), "share": unc_path(rng), "n": rng.randrange(9)}),
    "plain": lambda rng: " ".join(rng.sample(WORDS, rng.randrange(1, 4))),
}


def table(rng, number):
    """A table of a few rows whose text columns each draw from one or two kinds of value (the first
    row's cells are words, so that no text column reads as numbers)."""
    rows = rng.randrange(3, 30)
    frame = {"table": [number] * rows, "id": list(range(rows))}
    for name in TEXT_COLUMNS:
        kinds = rng.sample(sorted(KINDS), rng.randrange(1, 3))
        cells = [rng.choice(WORDS) + " w"]
        cells += [None if rng.random() < 0.05 else KINDS[rng.choice(kinds)](rng) for _ in range(rows - 1)]
        frame[name] = cells
    frame["amount"] = [round(rng.uniform(0, 5000), 2) for _ in range(rows)]
    return pd.DataFrame(frame)


PYTHON_WRITERS = {
    **{f"pandas {quoting}": lambda frame, quoting=quoting: pandas_csv(frame, quoting)
       for quoting in ("QUOTE_MINIMAL", "QUOTE_ALL", "QUOTE_NONNUMERIC")},
    "csv excel": lambda frame: python_csv(frame, "excel"),
    "csv unix": lambda frame: python_csv(frame, "unix"),
    "R": r_csv,
    "PostgreSQL": postgres_csv,
}

ESCAPING_WRITERS = {"pandas escapechar": pandas_escaped_csv, "MySQL": mysql_outfile}


def checked_alone(paths):
    """The files the check accepts, each checked alone, and the number it refuses."""
    accepted, refused = [], 0
    for path in paths:
        try:
            _check_csv_files([path])
        except ValueError:
            refused += 1
        else:
            accepted.append(path)
    return accepted, refused


def spark_write(spark, tables, folder, **options):
    """Each table as one CSV file of Spark's writer, named by the table's number."""
    frame = spark.createDataFrame(pd.concat(tables)).repartition("table")
    frame.write.partitionBy("table").csv(str(folder), header=True, **options)
    for written in folder.glob("table=*/*.csv"):
        # Kept apart from its partition folder, whose name Spark would read as a column.
        written.rename(folder / f"{written.parent.name.split('=')[1]}.csv")
    for partition in folder.glob("table=*"):
        shutil.rmtree(partition)
    return [str(folder / f"{number}.csv") for number in range(len(tables))]


def written_files(spark, tables, folder, write):
    """Each table as one file of a writer: a function of a frame, or the options of Spark's writer."""
    if isinstance(write, dict):
        return spark_write(spark, tables, folder, **write)
    folder.mkdir()
    for number, frame in enumerate(tables):
        (folder / f"{number}.csv").write_bytes(write(frame).encode())
    return [str(folder / f"{number}.csv") for number in range(len(tables))]


def folder_of(tmp_path, writer):
    return tmp_path / writer.replace(" ", "_").replace("'", "").replace('"', "").replace("=", "")


def report(counts, what):
    if TABLES > 50:
        print(f"\n{what}, of", TABLES, "tables:", ", ".join(f"{writer} {count / TABLES:.1%}" for writer, count in counts.items()))


RFC_4180_WRITERS = {**PYTHON_WRITERS, "spark escape='\"'": {"escape": '"'}}


def test_rfc_4180_files_of_realistic_values_are_never_refused_and_read_as_written(spark, tmp_path, capsys):
    rng = random.Random(SEED)
    tables = [table(rng, number) for number in range(TABLES)]
    refusals = Counter()
    for writer, write in RFC_4180_WRITERS.items():
        folder = folder_of(tmp_path, writer)
        paths = written_files(spark, tables, folder, write)
        accepted, refusals[writer] = checked_alone(paths)
        for refused in sorted(set(paths) - set(accepted)):
            os.remove(refused)
        if accepted:
            read = _read_csv(spark, str(folder), _check_csv_files(accepted))
            assert spark_rows(read) == pandas_rows(open(path, "rb").read() for path in accepted), writer
    with capsys.disabled():
        report(refusals, "refused")
    assert sum(refusals.values()) == 0, refusals


def spark_reading(options):
    """How Spark reads back what its writer wrote with these options."""
    return lambda spark, path: spark_rows(spark.read.csv(path, header=True, multiLine=True, **options))


def pandas_escaped_reading(spark, path):
    return pandas_rows([open(path, "rb").read()], escapechar="\\")


# Writers with backslash escapes: what each is given, and how it reads its own files back.
ESCAPING_WRITERS = {
    "spark at its defaults": ({}, spark_reading({})),
    "spark lineSep CRLF": ({"lineSep": "\r\n"}, spark_reading({"lineSep": "\r\n"})),
    "pandas escapechar": (pandas_escaped_csv, pandas_escaped_reading),
    "MySQL": (mysql_outfile, pandas_escaped_reading),
}


def holds_a_quote(frame):
    return any(isinstance(value, str) and '"' in value for name in TEXT_COLUMNS for value in frame[name])


def test_files_written_with_backslash_escapes_are_refused_where_a_value_holds_a_quote(spark, tmp_path, capsys):
    rng = random.Random(SEED)
    tables = [table(rng, number) for number in range(TABLES)]
    refusals, notes = Counter(), Counter()
    for writer, (write, own_reading) in ESCAPING_WRITERS.items():
        for frame, path in zip(tables, written_files(spark, tables, folder_of(tmp_path, writer), write)):
            try:
                checked = _check_csv_files([path])
            except ValueError as refusal:
                assert holds_a_quote(frame) and "is written with backslash escapes" in str(refusal), (writer, path)
                refusals[writer] += 1
                continue
            assert not holds_a_quote(frame), (writer, path)
            noted = bool(capsys.readouterr().err)
            notes[writer] += noted
            read = spark_rows(_read_csv(spark, path, checked))
            assert read == pandas_rows([open(path, "rb").read()]), (writer, path)  # as RFC 4180
            # Read alike with backslash escapes, or said otherwise.
            assert noted or read == own_reading(spark, path), (writer, path)
    with capsys.disabled():
        report(refusals, "refused")
        report(notes, "read as RFC 4180 with a note")
