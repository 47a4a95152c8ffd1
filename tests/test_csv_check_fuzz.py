"""A seeded fuzz of the synthesize command's CSV check. Tables of realistic values (JSON with escaped
quotes, Windows and UNC paths, regular expressions, LaTeX, markdown, quotes, commas, line breaks) are
written by pandas in each quoting mode, by Python's csv module, R-style and by Spark with escape='"':
each file the check accepts is read by Spark, under the command's options, as pandas reads it. The same
tables written by Spark's writer at its defaults are refused or read as Spark reads them back.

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

from csv_writers import pandas_csv, pandas_rows, python_csv, r_csv, spark_rows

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
}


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
    """Each table as one CSV file of Spark's writer."""
    frame = spark.createDataFrame(pd.concat(tables)).repartition("table")
    frame.write.partitionBy("table").csv(str(folder), header=True, **options)
    paths = []
    for number, written in enumerate(sorted(folder.glob("table=*/*.csv"))):
        # Kept apart from its partition folder, whose name Spark would read as a column.
        paths.append(str(written.rename(folder / f"{number}.csv")))
    for partition in folder.glob("table=*"):
        shutil.rmtree(partition)
    return paths


def report(rates):
    if TABLES > 50:
        print("\nrefused, of", TABLES, "tables:", ", ".join(f"{writer} {count / TABLES:.1%}" for writer, count in rates.items()))


def test_files_of_realistic_values_are_accepted_and_read_as_written(spark, tmp_path, capsys):
    rng = random.Random(SEED)
    tables = [table(rng, number) for number in range(TABLES)]
    refusals = Counter()
    for writer, write in {**PYTHON_WRITERS, "spark escape='\"'": None}.items():
        folder = tmp_path / writer.replace(" ", "_").replace("'", "").replace('"', "").replace("=", "")
        if write is None:
            paths = spark_write(spark, tables, folder, escape='"')
        else:
            folder.mkdir()
            paths = []
            for number, frame in enumerate(tables):
                (folder / f"{number}.csv").write_bytes(write(frame).encode())
                paths.append(str(folder / f"{number}.csv"))
        accepted, refusals[writer] = checked_alone(paths)
        for refused in sorted(set(paths) - set(accepted)):
            os.remove(refused)
        if accepted:
            read = _read_csv(spark, str(folder), _check_csv_files(accepted))
            assert spark_rows(read) == pandas_rows(open(path, "rb").read() for path in accepted), writer
    with capsys.disabled():
        report(refusals)
    # What stays refused is what no check can tell from Spark's writer at its defaults: quoted cells whose
    # backslashes all come in pairs, and nothing else in the file that Spark's writer never writes.
    assert sum(refusals.values()) <= len(refusals) * TABLES // 10, refusals


def test_the_same_values_written_by_spark_at_its_defaults_are_refused_or_read_as_written(spark, tmp_path, capsys):
    rng = random.Random(SEED)
    tables = [table(rng, number) for number in range(TABLES)]
    paths = spark_write(spark, tables, tmp_path / "out")
    accepted, refused = checked_alone(paths)
    for path in accepted:
        written = spark.read.csv(path, header=True, multiLine=True)  # Spark's own reading
        assert spark_rows(_read_csv(spark, path, _check_csv_files([path]))) == spark_rows(written), path
    with capsys.disabled():
        report({"spark at its defaults": refused})
