"""The synthesize command's CSV check against Spark's own reader: a file the check accepts is read by
Spark, under the command's read options, as pandas reads it; a file it refuses is named with its line."""
import codecs
import contextlib
import csv
import datetime
import glob
import gzip
import io
import json
import os
import math
import re
import zipfile
import zlib

import pandas as pd
import pytest
from pyspark.sql import functions as F

from quorvel3.console_entry import _check_csv_files, _read_csv, _write_csv

from command_line import BACKSLASH_REWRITE
from csv_writers import (encoded, mysql_outfile, pandas_csv, pandas_escaped_csv, pandas_rows, postgres_csv, python_csv,
                         r_csv, spark_rows)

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


# Values that RFC 4180 writers write with a backslash next to a quote or in pairs: JSON holding an
# escaped quote before a comma, a JSON object encoded twice, UNC and Windows paths, a regular
# expression, LaTeX's line break, a Python repr of a path.
EVENTS = pd.DataFrame({
    "id": [1, 2, 3, 4],
    "payload": [json.dumps({"msg": 'He said "no", then left', "n": 1}), json.dumps(json.dumps({"a": "b"})),
                json.dumps({"path": "C:\\Users\\ann"}), "{}"],
    "path": ["\\\\fs01\\share", "C:\\dir\\", "\\\\fs02", repr("C:\\Users\\x")],
    "pattern": ["^\\d{3}-\\d{4}$", "a & b \\\\", "(\\w+)\\s*,\\s*(\\w+)", None],
    "note": ["a, b", "two\nlines", 'say "hi"', "plain"],
})


# Python-repr lists and dicts of Windows paths, as a Python program stores them in a text column: the
# repr doubles each backslash.
REPRS = pd.DataFrame({
    "id": [1, 2, 3],
    "paths": [repr(["C:\\Users\\ann", "D:\\q3"]), repr({"file": "C:\\Users\\bob\\q3.xlsx", "n": 3}),
              repr(["C:\\Users\\ann"])],
})

# Values that writers with backslash escapes write without a quote (a backslash, a line break, a missing
# value), and with one.
ESCAPED_PLAIN = pd.DataFrame({"id": [1, 2, 3], "path": ["C:\\temp", None, "two\nlines, then"]})
ESCAPED_QUOTED = pd.DataFrame({"id": [1, 2], "height": ["5'11\"", 'say "hi", then']})


# Codes as text columns hold them: ZIP and FIPS codes, phone, employee and account numbers.
CODES = pd.DataFrame({
    "zip": ["02134", "00501", "90210"], "fips": ["01001", "06037", "48201"],
    "phone": ["+14155552671", "+442071838750", "4155552672"], "employee": ["0012345678", "0000000042", "1234567890"],
    "account": ["12345678901234567890", "98765432109876543210", "-10000000000000000001"], "n": ["1", "2", "3"],
})


def zip_archive(name, text):
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w") as archive:
        archive.writestr(name, text)
    return packed.getvalue()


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
    **{f"pandas {quoting}: JSON, paths, patterns": {"a.csv": pandas_csv(EVENTS, quoting)}
       for quoting in ("QUOTE_MINIMAL", "QUOTE_ALL", "QUOTE_NONNUMERIC")},
    "Python's csv module, excel dialect: JSON, paths, patterns": {"a.csv": python_csv(EVENTS, "excel")},
    "Python's csv module, unix dialect: JSON, paths, patterns": {"a.csv": python_csv(EVENTS, "unix")},
    "R's write.csv: JSON, paths, patterns": {"a.csv": r_csv(EVENTS)},
    "a JSON payload with an escaped quote before a comma among plain ones": {
        "a.csv": pandas_csv(pd.DataFrame({"id": range(60), "payload": [
            json.dumps({"msg": 'He said "no", then left'}) if i == 30 else json.dumps({"n": i}) for i in range(60)]}))},
    "a folder of LF, CRLF and CR files with line breaks in quoted cells": {
        "a.csv": 'id,t\n1,"x\ny"\n', "b.csv": 'id,t\r\n2,"p\r\nq"\r\n3,"r\ns"\r\n',
        "c.csv": 'id,t\r4,"u\rv"\r5,"m\r\nn"\r'},
    "a wrapped header cell among files that end their lines otherwise": {
        "a.csv": 'id,"Favourite\ncolour"\n1,red\n', "b.csv": 'id,"Favourite\ncolour"\r\n2,blue\r\n'},
    "a first line over a million bytes long in a CRLF file among LF files": {
        "a.csv": f'"{LONG}",n\n1,a\n', "b.csv": f'"{LONG}",n\r\n2,b\r\n'},
    "a deflate file": {"a.csv.deflate": 'id,n\r\n1,"a\nb"\r\n2,c\r\n'},
    "a deflate file of two zlib streams": {"a.csv.deflate": ["id,n\n1,a\n", "2,b\n3,c\n"]},
    "a gzip and a bzip2 file": {"a.csv.gz": "id,n\n1,a\n", "b.csv.bz2": "id,n\n2,b\n"},
    # Text that Spark would infer as numbers or times: Java reads 30d and 1F as doubles, 08:15:00 as a time
    # on the day of the read, 2021-08 and 2021-1-5 as midnight.
    "retention periods and floors with Java's number suffixes": {
        "a.csv": "id,retention,floor\n1,30d,1F\n2,7d,9F\n3,5D,2f\n"},
    **{f"{writer}: ZIP and FIPS codes, phone, employee and account numbers": {"a.csv": text} for writer, text in (
        ("R's write.csv (quoted)", r_csv(CODES)), ("pandas", pandas_csv(CODES)),
        ("PostgreSQL's COPY ... CSV HEADER", postgres_csv(CODES)), ("Excel's CSV UTF-8", BOM + python_csv(CODES)))},
    "times of day, year-months, unpadded dates and an hour alone": {
        "a.csv": "id,opens,month,day,seen,hour\n1,08:15:00,2021-08,2021-1-5,2021-8-5 9:05:00,2021-08-21T10\n"
                 "2,17:30,2021-09,2021-12-25,2021-08-05 09:05:00,2021-08-21T11\n3,08:00:00.5,2021-10,2021-01-05,,\n"},
}

# Files whose bytes read as a whole file both as RFC 4180 and with backslash escapes, read otherwise from
# the line given: read as RFC 4180 (as pandas reads them), and the command says so.
NOTED = {
    "R's write.csv of backslashes only in pairs": ({"a.csv": r_csv(pd.DataFrame({
        "share": ["\\\\fs01", "\\\\fs02"], "tex": ["a & b \\\\", repr("C:\\Users\\ann")]}))}, 2),
    **{f"{writer}: Python-repr lists and dicts of Windows paths": ({"a.csv": write(REPRS)}, 2) for writer, write in (
        ("pandas' default to_csv", pandas_csv), ("PostgreSQL's COPY ... CSV HEADER", postgres_csv),
        ("Python's csv module", python_csv))},
    "Spark's writer at its defaults: a backslash in a quoted value": ({"a.csv": 'id,s\n1,plain\n2,"a,b\\\\"\n'}, 3),
    "Spark's writer with CRLF line ends: a backslash in a quoted value": ({"a.csv": 'id,s\r\n1,"C:\\\\temp, x"\r\n'}, 2),
    **{f"{writer}, no quote in a value": ({"a.csv": write(ESCAPED_PLAIN)}, 2)
       for writer, write in (("pandas with escapechar", pandas_escaped_csv),
                             ("MySQL's INTO OUTFILE ... ESCAPED BY", mysql_outfile))},
    "MySQL's INTO OUTFILE ... ESCAPED BY: a missing value": ({"a.csv": '"id","n"\n1,"x"\n2,\\N\n'}, 3),
    "MySQL's INTO OUTFILE ... ESCAPED BY: a line break in a value": ({"a.csv": '"id","n"\n1,"x"\n2,"a\\\nb"\n'}, 3),
    "a folder of two such files and a plain one": (
        {"a.csv": "n\nplain\n", "b.csv": "n\n\\\\fs01\n", "c.csv": 'n\n"x\ny"\n"C:\\\\"\n'}, 2),
}

LINE_ENDS = "Spark splits a file's rows at one kind of line end"
BACKSLASHES = ('is written with backslash escapes (\\" for a quote, \\\\ for a backslash), which the command would '
               "misread: it reads RFC 4180")
NOT_UTF8 = 'is not UTF-8 text: the command reads UTF-8 (from Excel, save as "CSV UTF-8"); convert the file to UTF-8.'
UTF16 = ("is UTF-16 text (it starts with a UTF-16 byte order mark), but the command reads UTF-8: convert it (iconv -f "
         "UTF-16 -t UTF-8 in.csv > in-utf8.csv")
NO_ROWS = "has no rows: there is nothing to learn from"
BEYOND_YEARS = ("of the input holds timestamps of more than one offset, and one of them lies outside years 0001-9999 "
                "in UTC, in which the command would write them: write the column's timestamps in one offset, or "
                "without an offset.")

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
    "a quote escaped with a backslash in a quoted line break": (
        {"a.csv": 'id,text,n\n1,"a \\"multi\nline\\" word",5\n2,plain,6\n'}, "Line 2 of the input file '{a}' " + BACKSLASHES),
    "Spark's writer: a value that ends in a quote": (
        {"a.csv": 'id,s,t\n1,"end\\"",plain\n2,"",",e"\n'}, "Line 2 of the input file '{a}' " + BACKSLASHES),
    "Spark's writer: a quote before a line break": (
        {"a.csv": 'id,s\n1,"x\\"\ny"\n'}, "Line 2 of the input file '{a}' " + BACKSLASHES),
    **{f"Spark's writer, a value that ends in a quote, {hint}": (
        {"a.csv": text}, "Line 2 of the input file '{a}' " + BACKSLASHES) for hint, text in (
        ("CRLF line ends", 'id,s,t\r\n1,"end\\"",plain\r\n2,"",",e"\r\n'),
        ("behind a byte order mark", BOM + 'id,s,t\n1,"end\\"",plain\n2,"",",e"\n'),
        ("under a quoted header", '"id","s","t"\n1,"end\\"",plain\n2,"",",e"\n'))},
    **{f"{writer}: a quote in a value": ({"a.csv": write(ESCAPED_QUOTED)}, "Line 2 of the input file '{a}' " + BACKSLASHES)
       for writer, write in (("pandas with escapechar", pandas_escaped_csv),
                             ("MySQL's INTO OUTFILE ... ESCAPED BY", mysql_outfile))},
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
    "Excel's CSV (Comma delimited), in cp1252": (
        {"a.csv": "id,name,price\r\n1,M\u00fcller,3\u20ac\r\n".encode("cp1252")}, "Line 2 of the input file '{a}' " + NOT_UTF8),
    "Excel's CSV (Macintosh), in MacRoman": (
        {"a.csv": 'id,name\r1,"Caf\u00e9\r2"\r2,x\r'.encode("mac_roman")}, "Line 2 of the input file '{a}' " + NOT_UTF8),
    **{f"a UTF-16 export{how}": ({name: content}, "The input file '{a}' " + UTF16) for how, name, content in (
        ("", "a.csv", codecs.BOM_UTF16_LE + "id,name\r\n1,M\u00fcller\r\n".encode("utf-16-le")),
        (", big-endian", "a.csv", codecs.BOM_UTF16_BE + "id,name\n1,x\n".encode("utf-16-be")),
        (" in a gzip file", "a.csv.gz", gzip.compress("id\tname\r\n1\tx\r\n".encode("utf-16"))))},
    "a byte that is not UTF-8 in a gzip file": (
        {"a.csv.gz": gzip.compress(b"id,n\n1,a\n2,\xff\n")}, "Line 3 of the input file '{a}' " + NOT_UTF8),
    "a line of spaces and tabs": (
        {"a.csv": "a,b\n1,2\n \t \n3,4\n"},
        "Line 3 of the input file '{a}' holds nothing but spaces or tabs, which Spark would read as a row: delete it."),
    "Python's csv module on Windows into a file opened without newline=''": (
        {"a.csv": "id,n\r\r\n1,a\r\r\n"},
        "Line 1 of the input file '{a}' ends in CR CR LF (\\r\\r\\n), as Python's csv module writes into a file opened on "
        "Windows without newline=''"),
    "more columns than Spark reads": (
        {"a.csv": ",".join(f"c{i}" for i in range(20481)) + "\n" + "1," * 20480 + "1\n"},
        "Line 1 of the input file '{a}' has 20481 fields, more than the 20480 columns Spark's CSV reader reads."),
    "a CRLF header over LF rows in a deflate file": (
        {"a.csv.deflate": "id,n\r\n1,a\n2,b\n"}, "Line 2 of the input file '{a}' ends in LF, but line 1 ends in CRLF"),
    **{f"a gzip file named {suffix}": (
        {f"a.csv{suffix}": gzip.compress(b"id,n\n1,a\n")},
        "The input file '{a}' is compressed with gzip, but its name does not end in '.gz', so Spark would read its "
        "compressed bytes as text: name it so (in lower case), or unpack it.") for suffix in (".GZ", ".gzip", "")},
    "a zip archive": ({"a.zip": zip_archive("a.csv", "id,n\n1,a\n")},
                      "The input file '{a}' is a zip archive, which the command does not read: unpack it."),
    **{f"a {suffix} file": (
        {f"a.csv{suffix}": b"id,n\n1,a\n"},
        f"The input file '{{a}}' is compressed with {codec} ({suffix}), which the command cannot check: unpack it")
       for suffix, codec in ((".lz4", "lz4"), (".snappy", "snappy"), (".zst", "zstd"))},
    "a truncated gzip file": (
        {"a.csv.gz": gzip.compress(b"id,n\n" + b"1,a\n" * 1000)[:-30]},
        "The input file '{a}' is not a whole gzip archive (it is truncated or corrupt)"),
    "a corrupt deflate file": (
        {"a.csv.deflate": b"\x78\x9c" + bytes(range(40))}, "The input file '{a}' is not a whole deflate archive"),
    "a deflate file with bytes after its stream": (
        {"a.csv.deflate": zlib.compress(b"id,n\n1,a\n") + b"id,n\n"}, "The input file '{a}' is not a whole deflate archive"),
    "a row wider than the header in a deflate file's second stream": (
        {"a.csv.deflate": ["id,n\n1,a\n", "2,b,c\n"]}, "Line 3 of the input file '{a}' has 3 fields"),
    # Instants the command would write in UTC, where one of them lies beyond year 9999 or before year 0001.
    "a US zone's summer and winter offsets, an end of time among them": (
        {"a.csv": "id,valid_to\n1,2021-01-15 10:00:00-05\n2,2021-07-15 10:00:00-04\n3,9999-12-31 23:59:59-05\n"},
        "The column 'valid_to' " + BEYOND_YEARS),
    "the calendar's first hour ahead of UTC in one file, Z in another": (
        {"a.csv": "id,since\n1,0001-01-01T00:59:59+01:00\n", "b.csv": "id,since\n2,2021-08-21T10:00:00Z\n"},
        "The column 'since' " + BEYOND_YEARS),
    "a date beside the calendar's first hour ahead of UTC": (
        {"a.csv": "id,since\n1,2021-08-21\n2,0001-01-01T00:30:00+00:45\n"}, "The column 'since' " + BEYOND_YEARS),
    # Columns of one name: a mask or an override naming it could not say which is meant.
    "PostgreSQL's COPY of a join: a name twice": (
        {"a.csv": "id,cu_id,amount,id,name\n1,7,2.5,7,ann\n"},
        "The input file '{a}' names columns 1 and 4 of its header 'id': rename one of them (a mask or an override "
        "naming 'id' could not say which is meant)."),
    "a name three times among names that differ in case": (
        {"a.csv": '"x","X","x","y","x"\n1,2,3,4,5\n'},
        "The input file '{a}' names columns 1, 3 and 5 of its header 'x': rename all but one"),
    "a name given to an empty header cell": (
        {"a.csv": ",_c0\n1,2\n"},
        "The input file '{a}' names columns 1 and 2 of its header '_c0' (an empty header cell is named _c and its "
        "position): rename one of them"),
    "an unquoted one-column header holding ';'": (
        {"a.csv": "a;b\n1;2\n"},
        "The input file '{a}' seems to be separated by ';' (its header reads as one column): the command reads "
        "comma-separated files, and a one-column file whose header holds ';' must quote it."),
}


def write_files(folder, files):
    """Text is written as UTF-8 and compressed as its name says; bytes are the file as it is."""
    folder.mkdir(exist_ok=True)
    for name, content in files.items():
        (folder / name).write_bytes(encoded(name, content))
    return sorted(str(folder / name) for name in files)


@pytest.mark.parametrize("files", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_an_accepted_file_is_read_by_spark_as_pandas_reads_it(spark, tmp_path, capsys, files):
    paths = write_files(tmp_path, files)
    checked = _check_csv_files(paths)
    assert capsys.readouterr().err == ""
    assert spark_rows(_read_csv(spark, str(tmp_path), checked)) == pandas_rows(files.values())


def read_otherwise(first, line, others=0):
    """The line the command prints for files that backslash escapes would read otherwise."""
    more = f"; so would {others} other file{'s' if others > 1 else ''} read with it" if others else ""
    return (f"synthesize: note: The input file {first!r} is read as RFC 4180, a backslash as it is: written with "
            f"backslash escapes (\\\\ for a backslash, \\\" for a quote, and MySQL's \\N for a missing value), its line "
            f"{line} would read otherwise{more}. If it was so written, rewrite it as RFC 4180: {BACKSLASH_REWRITE}.\n")


@pytest.mark.parametrize("files, line", NOTED.values(), ids=NOTED.keys())
def test_a_file_backslash_escapes_would_read_otherwise_is_read_as_rfc_4180_and_said_so(
        spark, tmp_path, capsys, files, line):
    paths = write_files(tmp_path, files)
    checked = _check_csv_files(paths)
    noted = [path for path in paths if "\\" in open(path).read()]
    assert capsys.readouterr().err == read_otherwise(noted[0], line, len(noted) - 1)
    assert spark_rows(_read_csv(spark, str(tmp_path), checked)) == pandas_rows(files.values())


@pytest.mark.parametrize("files, message", REFUSED.values(), ids=REFUSED.keys())
def test_a_file_spark_would_misread_is_refused_by_name_and_line(tmp_path, files, message):
    paths = write_files(tmp_path, files)
    named = {name.split(".")[0]: str(tmp_path / name) for name in files}
    with pytest.raises(ValueError, match=re.escape(message.format(**named))):
        _check_csv_files(paths)


@pytest.mark.parametrize("line_end", ["\n", "\r\n"], ids=["LF", "CRLF"])
def test_what_sparks_writer_writes_at_its_defaults_is_refused_or_read_as_written(spark, tmp_path, capsys, line_end):
    values = ['end"', 'a "b" c', 'x",y', 'x"\ny', "a,b\\", 'q"\\', '""', "back\\slash", "plain, text", "two\nlines",
              "C:\\a\\b, c\\"]
    rows = spark.sparkContext.parallelize(list(enumerate(values)), len(values))  # a part file each, in order
    spark.createDataFrame(rows, "id int, s string").write.csv(str(tmp_path / "out"), header=True, lineSep=line_end)
    for value, path in zip(values, sorted(glob.glob(str(tmp_path / "out" / "*.csv")))):
        if '"' in value:  # written \" inside a quoted cell
            with pytest.raises(ValueError, match=re.escape(BACKSLASHES)):
                _check_csv_files([path])
            continue
        read = spark_rows(_read_csv(spark, path, _check_csv_files([path])))
        # A backslash in a quoted cell, written \\: its file is read as RFC 4180, and the command says so.
        noted = bool(capsys.readouterr().err)
        assert noted == ("\\" in value and "," in value), value
        written = spark.read.csv(path, header=True, multiLine=True, inferSchema=True, lineSep=line_end)  # Spark's own
        assert read == (pandas_rows([open(path, "rb").read()]) if noted else spark_rows(written)), value


# The refusal's two ways to rewrite a file written with backslash escapes, as it gives them.
REWRITES = {
    "Spark": lambda spark, path, new_path: spark.read.csv(path, header=True, multiLine=True).write.csv(
        new_path, header=True, escape='"'),
    "pandas": lambda spark, path, new_path: pd.read_csv(path, escapechar="\\", dtype=str, keep_default_na=False).to_csv(
        new_path, index=False),
}


# Writers with backslash escapes, and the rewrite the command gives for what each writes.
ESCAPING_WRITERS = [
    pytest.param(None, "Spark", id="Spark's writer at its defaults"),
    pytest.param(pandas_escaped_csv, "pandas", id="pandas with escapechar"),
    pytest.param(mysql_outfile, "pandas", id="MySQL's INTO OUTFILE ... ESCAPED BY"),
]


def escaped_file(spark, tmp_path, write, frame):
    """The path of the frame as `write` writes it (None: Spark's writer at its defaults)."""
    if write is None:
        spark.createDataFrame(frame).coalesce(1).write.csv(str(tmp_path / "spark"), header=True)
        (path,) = glob.glob(str(tmp_path / "spark" / "*.csv"))
        return path
    (tmp_path / "in.csv").write_text(write(frame))
    return str(tmp_path / "in.csv")


def assert_reads_as_written_once_rewritten(spark, tmp_path, path, rewrite, frame):
    new_path = str(tmp_path / "rewritten")
    REWRITES[rewrite](spark, path, new_path)
    rewritten = sorted(glob.glob(new_path + "/*.csv")) or [new_path]
    read = _read_csv(spark, new_path, _check_csv_files(rewritten))
    assert spark_rows(read) == (["id", "s"], sorted(frame.itertuples(index=False, name=None)))


@pytest.mark.parametrize("write, rewrite", ESCAPING_WRITERS)
def test_a_file_refused_for_its_backslash_escapes_reads_as_written_once_rewritten_as_the_refusal_says(
        spark, tmp_path, write, rewrite):
    frame = pd.DataFrame({"id": ["1", "2", "3", "4"], "s": ['say "hi", then', "C:\\temp\\", "two\nlines", 'a\\"b']})
    path = escaped_file(spark, tmp_path, write, frame)
    with pytest.raises(ValueError, match=re.escape(BACKSLASHES)) as refused:
        _check_csv_files([path])
    advice = str(refused.value)
    assert "spark.read.csv(path, header=True, multiLine=True).write.csv(new_path, header=True, escape='\"')" in advice
    assert "pandas.read_csv(path, escapechar='\\\\', dtype=str, keep_default_na=False).to_csv(new_path, index=False)" in advice
    assert_reads_as_written_once_rewritten(spark, tmp_path, path, rewrite, frame)


@pytest.mark.parametrize("write, rewrite", ESCAPING_WRITERS)
def test_a_file_noted_for_its_backslashes_reads_as_written_once_rewritten_as_the_note_says(
        spark, tmp_path, capsys, write, rewrite):
    # No quote in a value: the bytes read whole both ways, so the file is read as RFC 4180 with a note.
    frame = pd.DataFrame({"id": ["1", "2", "3", "4"], "s": ["C:\\temp\\, x", "two\nlines", "\\\\fs01", "plain"]})
    path = escaped_file(spark, tmp_path, write, frame)
    _check_csv_files([path])
    note = capsys.readouterr().err
    assert note.startswith(f"synthesize: note: The input file {path!r} is read as RFC 4180") and \
        note.endswith(f"If it was so written, rewrite it as RFC 4180: {BACKSLASH_REWRITE}.\n"), note
    assert_reads_as_written_once_rewritten(spark, tmp_path, path, rewrite, frame)


def test_a_folder_spark_wrote_with_doubled_quotes_is_read_as_written(spark, tmp_path):
    rows = [(1, 'say "hi", then\nleave'), (2, "C:\\dir\\"), (3, ""), (4, None), (5, '"')]
    out = str(tmp_path / "out")
    spark.createDataFrame(rows, "id int, s string").coalesce(2).write.csv(out, header=True, escape='"')
    paths = sorted(glob.glob(out + "/*.csv"))
    checked = _check_csv_files(paths)
    read = _read_csv(spark, out, checked).orderBy("id").collect()
    # Spark writes an empty text as "" and a missing one as an empty cell.
    assert [tuple(row) for row in read] == rows


# The cells of a column, and the type the command reads it as. Spark's reader, given a type, reads a cell it
# cannot parse so as missing (or fails the read): every cell of a typed column is one it parses.
TYPED = {
    "integers: signs, zero, 32-bit limits": (["-5", "0", "-0", "2147483647", "-2147483648"], "int"),
    "integers past 32 bits": (["2147483648", "-9223372036854775808", "9223372036854775807", "1"], "bigint"),
    # Codes: an integer would write 02134 as 2134, +14155552671 as 14155552671.
    "ZIP and FIPS codes beside unpadded ones": (["02134", "00501", "01001", "2134", "0"], "string"),
    "phone numbers with a '+'": (["+14155552671", "14155552672", "+5"], "string"),
    "zeros before a sign's digits, zeros alone": (["-00012", "7"], "string"),
    "double zero": (["00", "1"], "string"),
    "a code longer than a cell's prefix": (["0" * 60 + "7", "1"], "string"),
    "a code beside decimals": (["1.5", "007"], "string"),
    # Beyond 64 bits only a decimal (which the Spark source cannot take) or a double would hold them.
    "integers past 64 bits": (["9223372036854775808", "-9223372036854775809", "1"], "string"),
    "account numbers of 20 digits": (["12345678901234567890", "98765432109876543210"], "string"),
    "an integer of 40 digits": (["1" * 40, "2"], "string"),
    "an integer of 60 digits beside a decimal": (["9" * 60, "2.5"], "string"),
    "a decimal and a signed zero-padded one": (["+01.5", "-0.25", "00.5"], "double"),
    # R's write.csv, spreadsheets and databases mark a missing value: missing in a column of one type.
    "numbers and R's NA": (["1.5", "NA", "2", "N/A", "NULL", "null", "-3e2"], "double"),
    "NaN, the infinities and NA": (["NaN", "Infinity", "-Inf", "NA", "1.5"], "double"),
    "integers and NA": (["1", "NA", "-3"], "int"),
    "64-bit integers and NULL": (["2147483648", "NULL"], "bigint"),
    "booleans and NA": (["TRUE", "NA", "false"], "boolean"),
    "dates and NA": (["2021-08-21", "NA", "2020-02-29"], "date"),
    "wall-clock times and null": (["2021-08-21 10:59", "null", "2021-08-21T23:59:59.123456789"], "timestamp_ntz"),
    "instants and N/A": (["2021-08-21 10:59:09Z", "N/A", "2021-08-21T10:59:09.5+02:00"], "timestamp"),
    "text and NA": (["x", "NA", "N/A", "NULL", "null"], "string"),
    "a code and NA": (["02134", "NA", "10001"], "string"),
    "marks alone": (["NA", "NA", "NULL"], "string"),
    "other spellings of a missing value": (["1", "na", "Null", "#N/A", "NA "], "string"),
    "decimals and scientific numbers": (["1.", ".5", "-.5", "+0.25", "1e5", "1E+5", "-1.e-3", ".5e1", "12"], "double"),
    "NaN and the infinities": (["NaN", "Inf", "-Inf", "Infinity", "+Infinity", "-Infinity", "1.5"], "double"),
    # pandas and DuckDB write NaN and the infinities as Python spells them, which Spark's reader does not read.
    "NaN and the infinities as Python writes them": (["nan", "inf", "-inf", "1.5", "NA"], "double"),
    "the infinities spelt both ways": (["inf", "Infinity", "-Inf", "-inf", "2"], "double"),
    "a decimal longer than a timestamp": (["0." + "1" * 60, "-" + "9" * 50 + ".5"], "double"),
    "booleans in any case": (["true", "False", "TRUE", "fAlSe"], "boolean"),
    "dates": (["2021-08-21", "2020-02-29", "2000-02-29", "0001-01-01", "9999-12-31"], "date"),
    "wall-clock times": (["2021-08-21 10:59", "2021-08-21T23:59:59", "2021-08-21 10:59:09.123456789"], "timestamp_ntz"),
    "a date and wall-clock times": (["2021-08-21", "2021-08-21 10:59"], "timestamp_ntz"),
    "instants": (["2021-08-21 10:59:09Z", "2021-08-21T10:59:09.5+18:00", "2021-08-21 10:59:09-0530",
                  "2021-08-21 10:59:09+02"], "timestamp"),
    "instants, a date and wall-clock times": (["2021-08-21 10:59:09+02:00", "2021-08-21", "2021-08-21 10:59"],
                                              "timestamp"),
    "Java's number suffixes": (["30d", "7d", "5D", "1F", "2f", "1"], "string"),
    "a NUL or a space beside digits": (["\x005", "7", " 8", "9 "], "string"),
    "hexadecimal, grouped and other scripts' digits": (["0x1p3", "1_000", "1,234", "\u0663", "5"], "string"),
    "NaN and the infinities as no writer spells them": (["+inf", "+Inf", "-NaN", "INF", "1.5"], "string"),
    "a number beside a boolean, a date": (["1", "true", "2021-08-21"], "string"),
    "days that do not exist": (["2021-02-29", "1900-02-29", "2021-13-01", "2021-04-31", "2021-08-21"], "string"),
    "times that do not exist": (["2021-08-21 24:00", "2021-08-21 10:60", "2021-08-21 10:59:60", "2021-08-21 10:59"],
                                "string"),
    "offsets Spark cannot read": (["2021-08-21 10:59+02:00", "2021-08-21 10:59:09+18:30", "2021-08-21 10:59:09+05:60",
                                   "2021-08-21 10:59:09Z"], "string"),
}


MISSING_MARKS = ("NA", "N/A", "NULL", "null")


def python_value(cell, kind):
    """The value a cell writes, read by Python, as Spark gives back a column of that type (instants as
    microseconds since the epoch, fractions of a second cut to microseconds, a missing value's mark as
    None beside values of one type, as an empty cell, quoted or not)."""
    if kind != "string" and cell in ("", *MISSING_MARKS):
        return None
    if kind in ("int", "bigint") or kind.startswith("decimal"):
        return int(cell)
    if kind == "double":
        return float(cell)
    if kind == "boolean":
        return cell.lower() == "true"
    if kind == "date":
        return datetime.date.fromisoformat(cell)
    if kind == "timestamp_ntz":
        return pd.Timestamp(cell).floor("us").to_pydatetime()
    if kind == "timestamp":
        return pd.Timestamp(cell, tz="UTC").floor("us").value // 1000
    return cell


@pytest.mark.parametrize("cells, kind", TYPED.values(), ids=TYPED.keys())
def test_a_column_is_read_as_the_type_of_every_cell(spark, tmp_path, cells, kind):
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows([["id", "v"], *enumerate(cells)])
    paths = write_files(tmp_path, {"a.csv": text.getvalue()})
    frame = _read_csv(spark, paths[0], _check_csv_files(paths))
    assert frame.schema["v"].dataType.simpleString() == kind
    value = F.unix_micros("v") if kind == "timestamp" else F.col("v")
    read = [row[1] for row in sorted(frame.select("id", value).collect())]
    expected = [python_value(cell, kind) for cell in cells]
    assert all(isinstance(a, float) and math.isnan(a) and math.isnan(b) or a == b for a, b in zip(read, expected)), read


# A table with a missing value in each column, as tools write it, and the type each column is read as: the
# marks missing beside values of one type, text in a text column (note) and beside text (PostgreSQL's t and f).
MARKED = pd.DataFrame({"id": ["1", "2", "3"], "score": ["1.5", None, "-2.25"], "count": ["3", None, "7"],
                       "flag": ["true", None, "false"], "day": ["2021-08-21", None, "2020-02-29"],
                       "note": [None, "x", "y"]})
KINDS = ["int", "double", "int", "boolean", "date", "string"]


def spelt(frame, true, false):
    return frame.assign(flag=frame["flag"].replace({"true": true, "false": false}))


MISSING_WRITTEN = {
    "R's write.csv: NA": ('"id","score","count","flag","day","note"\n1,1.5,3,TRUE,"2021-08-21",NA\n'
                          '2,NA,NA,NA,NA,"x"\n3,-2.25,7,FALSE,"2020-02-29","y"\n', KINDS),
    "pandas' to_csv(na_rep='NULL')": (spelt(MARKED, "True", "False").to_csv(index=False, na_rep="NULL"), KINDS),
    "pandas' to_csv(quoting=QUOTE_ALL, na_rep='NA'), marks quoted": (
        MARKED.to_csv(index=False, quoting=csv.QUOTE_ALL, na_rep="NA"), KINDS),
    # A missing value written "" (an empty string, in the text column).
    "pandas' to_csv(quoting=QUOTE_ALL)": (MARKED.to_csv(index=False, quoting=csv.QUOTE_ALL), KINDS),
    "PostgreSQL's COPY ... (FORMAT csv, HEADER, NULL 'NULL')": (
        postgres_csv(spelt(MARKED, "t", "f"), null="NULL"), [*KINDS[:3], "string", *KINDS[4:]]),
    "Excel's CSV UTF-8, N/A typed in": (BOM + python_csv(MARKED.fillna("N/A")), KINDS),
    "a JSON tool's null": (pandas_csv(MARKED.fillna("null")), KINDS),
}


@pytest.mark.parametrize("text, kinds", MISSING_WRITTEN.values(), ids=MISSING_WRITTEN.keys())
def test_a_missing_values_mark_is_missing_beside_values_of_one_type_and_written_back_so(spark, tmp_path, text, kinds):
    paths = write_files(tmp_path, {"a.csv": text})
    checked = _check_csv_files(paths)
    frame = _read_csv(spark, paths[0], checked)
    header, *rows = list(csv.reader(io.StringIO(text.lstrip(BOM))))
    assert [field.dataType.simpleString() for field in frame.schema] == kinds
    assert sorted(map(tuple, frame.collect())) == sorted(
        tuple(python_value(cell, kind) for cell, kind in zip(row, kinds)) for row in rows)
    _write_csv(frame, str(tmp_path / "out"), checked)
    written = [row for path in sorted(glob.glob(str(tmp_path / "out" / "*.csv"))) for row in csv.reader(open(path))]
    assert written[0] == header and sorted(written[1:]) == sorted(rows)


# Empty strings beside missing values in a text column, as PostgreSQL, DuckDB and Spark write them: an empty
# string "", a missing value an empty cell.
EMPTY_AND_MISSING = [(1, "ann", 1.5), (2, "", None), (3, None, 2.25), (4, 'say "hi"', 3.0)]
# A cell of a control character, beside them (Spark's writer trims it away).
CONTROL = (5, "\x01", 0.5)


def spark_export(spark, folder):
    frame = spark.createDataFrame(EMPTY_AND_MISSING, "id int, name string, amount double")
    frame.coalesce(1).write.csv(str(folder), header=True, escape='"')
    (path,) = glob.glob(str(folder / "*.csv"))
    return open(path, newline="").read(), EMPTY_AND_MISSING


def postgres_export(spark, folder):
    rows = [*EMPTY_AND_MISSING, CONTROL]
    return postgres_csv(pd.DataFrame(rows, columns=["id", "name", "amount"]).astype(object)), rows


EMPTY_STRING_EXPORTS = {"PostgreSQL's COPY ... CSV HEADER": postgres_export, "Spark's writer with escape='\"'": spark_export}


@pytest.mark.parametrize("export", EMPTY_STRING_EXPORTS.values(), ids=EMPTY_STRING_EXPORTS.keys())
def test_an_empty_string_is_told_from_a_missing_value_and_both_are_written_back_as_written(
        command_session, tmp_path, export):
    text, rows = export(command_session, tmp_path / "export")
    paths = write_files(tmp_path / "in", {"a.csv": text})
    checked = _check_csv_files(paths)
    frame = _read_csv(command_session, paths[0], checked)
    assert sorted(map(tuple, frame.collect())) == rows
    _write_csv(frame.coalesce(1), str(tmp_path / "out"), checked)
    (written,) = glob.glob(str(tmp_path / "out" / "*.csv"))
    assert sorted(open(written, newline="").read().splitlines()) == sorted(text.splitlines())


def test_the_column_of_partition_folders_is_kept_beside_columns_read_as_text_first(spark, tmp_path):
    paths = write_files(tmp_path / "region=north", {"a.csv": 'id,x,name\n1,NA,""\n'})
    paths += write_files(tmp_path / "region=south", {"b.csv": "id,x,name\n2,2.5,bo\n"})
    frame = _read_csv(spark, str(tmp_path), _check_csv_files(paths))
    assert sorted(map(tuple, frame.collect())) == [(1, None, "", "north"), (2, 2.5, "bo", "south")]


def test_a_column_writes_its_missing_cells_as_most_of_its_own_are_written(spark, tmp_path):
    # x: one NA, two empty cells; y: three NA, a row cut short.
    paths = write_files(tmp_path, {"a.csv": "id,x,y\n1,1.5,NA\n2,,NA\n3,,2\n4,NA,NA\n5,2.5\n"})
    checked = _check_csv_files(paths)
    _write_csv(_read_csv(spark, paths[0], checked), str(tmp_path / "out"), checked)
    written = [row for path in glob.glob(str(tmp_path / "out" / "*.csv")) for row in csv.reader(open(path))]
    assert sorted(written[1:]) == [["1", "1.5", "NA"], ["2", "", "NA"], ["3", "", "2"], ["4", "", "NA"],
                                   ["5", "2.5", "NA"]]


def test_columns_keep_the_names_spark_gives_a_header_and_are_typed_by_position(command_session, tmp_path):
    # Spark names an empty header cell _c and its position; names that differ in case are two columns.
    paths = write_files(tmp_path, {"a.csv": "a,A,,b,c\n30d,1,2.5,x,2021-08-21\n7d,2,,y,\n"})
    checked = _check_csv_files(paths)
    frame = _read_csv(command_session, paths[0], checked)
    assert frame.columns == ["a", "A", "_c2", "b", "c"]
    assert frame.columns == command_session.read.csv(paths[0], header=True, multiLine=True).columns
    assert [field.dataType.simpleString() for field in frame.schema] == ["string", "int", "double", "string", "date"]
    # Written back under the input's header, the empty cell empty (as Spark writes an empty name: "").
    _write_csv(frame, str(tmp_path / "out"), checked)
    (written,) = glob.glob(str(tmp_path / "out" / "*.csv"))
    assert next(csv.reader(open(written))) == ["a", "A", "", "b", "c"]


# Doubles as writers spell NaN and exponents, each column written back as its input writes it: NaN as most of
# its NaN cells spell it, and a column of exponents with the input's e, sign and exponent digits.
SPELT_DOUBLES = {
    "Python's csv.writer: nan": ("id,x\n1,nan\n2,0.25\n3,nan\n4,-1.5\n5,NaN\n6,\n"),
    "Spark's reader and Java: NaN": ("id,x\n1,NaN\n2,0.25\n3,nan\n4,NaN\n"),
    "pandas' small floats": ("id,fee\n1,7e-06\n2,4.4e-05\n3,\n4,1.25e-10\n5,nan\n"),
    "R's write.csv: 1e+05": ("id,volume\n1,1e+05\n2,2.5e+07\n3,NA\n4,3e-04\n"),
    "Java's form, as Spark's writer writes it": ("id,fee\n1,6.3E-5\n2,1.0E-6\n3,2.25E10\n"),
    "printf's %.2E with three exponent digits": ("id,v\n1,1.50E+100\n2,2.00E-005\n3,-7.25E+000\n"),
}


@pytest.mark.parametrize("text", SPELT_DOUBLES.values(), ids=SPELT_DOUBLES.keys())
def test_a_columns_nan_and_exponents_are_written_back_as_its_input_spells_them(spark, tmp_path, text):
    paths = write_files(tmp_path, {"a.csv": text})
    checked = _check_csv_files(paths)
    frame = _read_csv(spark, paths[0], checked)
    assert frame.schema[1].dataType.simpleString() == "double"
    _write_csv(frame, str(tmp_path / "out"), checked)
    written = [row for path in sorted(glob.glob(str(tmp_path / "out" / "*.csv"))) for row in csv.reader(open(path))]
    header, *rows = list(csv.reader(io.StringIO(text)))
    # Where the input spells NaN both ways, its minority's spelling gives way.
    nan = "nan" if text.count(",nan") > text.count(",NaN") else "NaN"
    rows = [[key, nan if value.lower() == "nan" else value] for key, value in rows]
    assert written[0] == header and sorted(written[1:]) == sorted(rows)


@contextlib.contextmanager
def as_another_user():
    """Runs the body as an unprivileged user, for whom the test's own files are out of reach (root reads
    every file)."""
    if os.geteuid() != 0:
        yield
        return
    os.seteuid(65534)
    try:
        yield
    finally:
        os.seteuid(0)


def test_a_file_that_cannot_be_read_is_refused_by_name(tmp_path):
    path = tmp_path / "a.csv"
    path.write_text("a,b\n1,2\n")
    path.chmod(0)
    with as_another_user(), pytest.raises(ValueError, match=re.escape(f"The input file {str(path)!r} cannot be read: "
                                                                    "Permission denied.")):
        _check_csv_files([str(path)])


@pytest.mark.parametrize(
    "lf_values, crlf_values",
    [
        (["1", "2"], ["3.5", ""]),
        (["1", ""], ["", ""]),  # empty in every file of a kind: no type there
        (["9999999999"], ["123456789012345678901"]),
        (["2021-08-21"], ["2021-08-21 10:59:09"]),
        (["true"], ["1"]),
        (["x"], ["7"]),
    ],
)
def test_files_of_each_line_end_are_typed_as_one_folder_of_one_kind(spark, tmp_path, lf_values, crlf_values):
    lf = "v,n\n" + "".join(f"{value},{i}\n" for i, value in enumerate(lf_values))
    crlf = "v,n\r\n" + "".join(f"{value},{i}\r\n" for i, value in enumerate(crlf_values))
    mixed = write_files(tmp_path / "mixed", {"a.csv": lf, "b.csv": crlf})
    read = _read_csv(spark, str(tmp_path / "mixed"), _check_csv_files(mixed))
    one_kind = write_files(tmp_path / "lf", {"a.csv": lf, "b.csv": crlf.replace("\r\n", "\n")})
    assert read.schema == _read_csv(spark, str(tmp_path / "lf"), _check_csv_files(one_kind)).schema  # one inference
