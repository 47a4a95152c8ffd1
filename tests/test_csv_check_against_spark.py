"""The synthesize command's CSV check against Spark's own reader: a file the check accepts is read by
Spark, under the command's read options, as pandas reads it; a file it refuses is named with its line."""
import csv
import glob
import io
import re
import warnings

import pandas as pd
import pytest
from pyspark.sql import functions as F

from quorvel3.console_entry import _check_csv_files, _read_csv

BOM = "\ufeff"
LONG = "x" * 1_100_000  # a header cell past the first buffer in which Spark looks for the line end


def quote_all_export():
    frame = pd.DataFrame({"id": [1, 2, 3], "name": ['say "hi"', None, "a, b"], "score": [1.5, None, 3.0]})
    return frame.to_csv(index=False, quoting=csv.QUOTE_ALL)


def python_csv_export():
    # Python's csv module ends rows in CRLF and writes a value's own CRLF as it is.
    text = io.StringIO()
    csv.writer(text).writerows([["id", "note"], [1, "first\r\nsecond"], [2, "plain"]])
    return text.getvalue()


ACCEPTED = {
    "excel export": {"a.csv": BOM + 'id,name,note\r\n1,ann,"said ""hi"",\nthen left"\r\n2,bob,plain\r\n'},
    "excel export with a wrapped header cell": {
        "a.csv": 'id,"Favourite\ncolour",score,region\r\n1,red,5,north\r\n2,"two\nlines",6,south\r\n'},
    "pandas QUOTE_ALL": {"a.csv": quote_all_export()},
    "CR line ends": {"a.csv": 'id,n\r1,a\r2,"x\ry"\r'},
    "Python's csv module": {"a.csv": python_csv_export()},
    "an empty field beyond the header on every row": {"a.csv": "a,b\n1,2,\n3,4,\n"},
    "fewer fields than the header, a blank line": {"a.csv": "a,b,c\n1,2\n\n3,4,5\n"},
    "a one-column header quoted around its ';'": {"a.csv": '"a;b"\nx;y\nz\n'},
    "a JSON cell with its own backslash escapes": {"a.csv": 'id,j\n1,"{""a"": ""x\\""y""}"\n'},
    "a quoted value that ends in a backslash": {"a.csv": 'a,b\n"C:\\dir\\",5\n'},
    "an LF and a CRLF file in one folder": {"a.csv": "a,b\n1,x\n", "b.csv": "a,b\r\n2,y\r\n"},
    "an Excel export with a BOM beside a pandas export": {
        "a.csv": BOM + "id,name\r\n1,ann\r\n", "b.csv": "id,name\n2,bob\n"},
}

LINE_ENDS = "Spark splits a file's rows at one kind of line end"
BACKSLASHES = 'has a quoted cell written with backslash escapes (\\" for a quote, \\\\ for a backslash)'
NO_ROWS = "has no rows: there is nothing to learn from"

REFUSED = {
    "a CRLF header over LF rows": (
        {"a.csv": "id,n\r\n1,a\n2,b\n"}, f"Line 2 of the input file '{{a}}' ends in LF, but line 1 ends in CRLF: {LINE_ENDS}"),
    "an LF row in a CRLF file": (
        {"a.csv": "id,x\r\n1,1.5\r\n2,2.5\n3,3.5\r\n"}, "Line 3 of the input file '{a}' ends in LF, but line 1 ends in CRLF"),
    "a CRLF blank line in an LF file": (
        {"a.csv": "id,n\n1,a\n\r\n2,b\n"}, "Line 3 of the input file '{a}' ends in CRLF, but line 1 ends in LF"),
    "an LF header over CRLF rows": (
        {"a.csv": "id,n\n1,a\r\n2,b\r\n"}, "Line 2 of the input file '{a}' ends in CRLF, but line 1 ends in LF"),
    "a lone CR in an LF file": ({"a.csv": "id,n\n1,a\rb\n2,c\n"}, "Line 2 of the input file '{a}' ends in CR"),
    "a wrapped header cell among files that end their lines otherwise": (
        {"a.csv": 'id,"Favourite\ncolour"\n1,red\n', "b.csv": 'id,"Favourite\ncolour"\r\n2,blue\r\n'},
        "The input file '{b}' ends its lines in CRLF, but among files that end theirs otherwise Spark would split "
        "it at its first line break, the LF inside a quoted cell on line 1: make the line ends of the files one kind."),
    "a first line over a million bytes long in a CRLF file among LF files": (
        {"a.csv": f'"{LONG}",n\n1,a\n', "b.csv": f'"{LONG}",n\r\n2,b\r\n'},
        "The input file '{b}' ends its lines in CRLF, but among files that end theirs otherwise Spark would split "
        "it at LF, as it splits a file whose first line break lies over a million bytes in"),
    "a quote escaped with a backslash in a quoted line break": (
        {"a.csv": 'id,text,n\n1,"a \\"multi\nline\\" word",5\n2,plain,6\n'}, "Line 2 of the input file '{a}' " + BACKSLASHES),
    "Spark's writer: a value that ends in a quote": (
        {"a.csv": 'id,s,t\n1,"end\\"",plain\n2,"",",e"\n'}, "Line 2 of the input file '{a}' " + BACKSLASHES),
    "Spark's writer: a quote before a line break": (
        {"a.csv": 'id,s\n1,"x\\"\ny"\n'}, "Line 2 of the input file '{a}' " + BACKSLASHES),
    "Spark's writer: a backslash in a quoted value": (
        {"a.csv": 'id,s\n1,plain\n2,"a,b\\\\"\n'}, "Line 3 of the input file '{a}' " + BACKSLASHES),
    "text after a closing quote": (
        {"a.csv": 'a,b\n1,"abc"def\n'},
        "Line 2 of the input file '{a}' has text after the closing quote of a quoted cell: a quoted cell ends at its "
        'closing quote, and a quote inside it is written doubled ("").'),
    "a BOM before a quoted header cell with a comma, a row one field too wide": (
        {"a.csv": BOM + '"id,x",n\n1,2,3\n'}, "Line 2 of the input file '{a}' has 3 fields, more than the 2 of its header"),
    "a value beyond the header": ({"a.csv": "a,b\n1,2,\n3,4,5\n"}, "Line 3 of the input file '{a}' has 3 fields"),
    "a file of a BOM alone in a folder": (
        {"a.csv": BOM, "b.csv": "x,y\n1,2\n"}, "The input file '{a}' holds nothing but a byte order mark"),
    "an empty file": ({"a.csv": ""}, "The input file '{a}' " + NO_ROWS),
    "a header alone": ({"a.csv": "a,b\r\n"}, "The input file '{a}' " + NO_ROWS),
    "blank lines": ({"a.csv": "\n\n\n"}, "The input file '{a}' " + NO_ROWS),
    "a folder of a header and an empty file": (
        {"a.csv": "a,b\n", "b.csv": ""}, "The input file '{a}' and the 1 other file read with it have no rows"),
    "an unquoted one-column header holding ';'": (
        {"a.csv": "a;b\n1;2\n"},
        "The input file '{a}' seems to be separated by ';' (its header reads as one column): the command reads "
        "comma-separated files, and a one-column file whose header holds ';' must quote it."),
}


def write_files(folder, files):
    for name, text in files.items():
        (folder / name).write_bytes(text.encode())
    return sorted(str(folder / name) for name in files)


def spark_rows(frame):
    """The frame's columns and its rows as text (missing as empty), sorted."""
    texts = frame.select([F.col(f"`{name}`").cast("string") for name in frame.columns]).collect()
    return list(frame.columns), sorted(tuple("" if value is None else value for value in row) for row in texts)


def pandas_rows(paths):
    """The files as pandas reads them (fields beyond the header dropped, a BOM skipped, cells as text):
    their columns and their rows, sorted."""
    frames = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.ParserWarning)
        for path in paths:
            frames.append(pd.read_csv(path, dtype=str, keep_default_na=False, index_col=False, encoding="utf-8-sig"))
    frame = pd.concat(frames)
    return list(frame.columns), sorted(tuple(row) for row in frame.itertuples(index=False))


@pytest.mark.parametrize("files", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_an_accepted_file_is_read_by_spark_as_pandas_reads_it(spark, tmp_path, files):
    paths = write_files(tmp_path, files)
    line_end = _check_csv_files(paths)
    assert spark_rows(_read_csv(spark, str(tmp_path), line_end)) == pandas_rows(paths)


@pytest.mark.parametrize("files, message", REFUSED.values(), ids=REFUSED.keys())
def test_a_file_spark_would_misread_is_refused_by_name_and_line(tmp_path, files, message):
    paths = write_files(tmp_path, files)
    named = {name.split(".")[0]: str(tmp_path / name) for name in files}
    with pytest.raises(ValueError, match=re.escape(message.format(**named))):
        _check_csv_files(paths)


def test_what_sparks_writer_writes_at_its_defaults_is_refused_or_read_as_written(spark, tmp_path):
    values = ['end"', 'a "b" c', 'x",y', 'x"\ny', "a,b\\", 'q"\\', '""', "back\\slash", "plain, text", "two\nlines"]
    rows = spark.sparkContext.parallelize(list(enumerate(values)), len(values))  # a part file each
    spark.createDataFrame(rows, "id int, s string").write.csv(str(tmp_path / "out"), header=True)
    refused = 0
    for path in sorted(glob.glob(str(tmp_path / "out" / "*.csv"))):
        written = spark.read.csv(path, header=True, multiLine=True, inferSchema=True)  # Spark's own reading
        try:
            line_end = _check_csv_files([path])
        except ValueError as refusal:
            assert BACKSLASHES in str(refusal)
            refused += 1
        else:
            assert spark_rows(_read_csv(spark, path, line_end)) == spark_rows(written)
    assert refused >= 6  # every value with a quote or a backslash in a quoted cell


def test_a_folder_spark_wrote_with_doubled_quotes_is_read_as_written(spark, tmp_path):
    rows = [(1, 'say "hi", then\nleave'), (2, "C:\\dir\\"), (3, ""), (4, None), (5, '"')]
    out = str(tmp_path / "out")
    spark.createDataFrame(rows, "id int, s string").coalesce(2).write.csv(out, header=True, escape='"')
    paths = sorted(glob.glob(out + "/*.csv"))
    line_end = _check_csv_files(paths)
    read = _read_csv(spark, out, line_end).orderBy("id").collect()
    # Spark writes an empty text as "" and reads it back as missing, as it reads an empty cell.
    assert [tuple(row) for row in read] == [(1, 'say "hi", then\nleave'), (2, "C:\\dir\\"), (3, None), (4, None), (5, '"')]
