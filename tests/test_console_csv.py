"""The synthesize command on CSV files as users write them, run as a user runs it."""
import csv
import glob
import gzip
import json
import os
import re
import zlib

import pandas as pd
import pytest

from command_line import BACKSLASH_REWRITE, CARD_MASK, SPARK_STARTED, refusal, run_in_shell
from csv_writers import pandas_csv, pandas_escaped_csv, r_csv


def part_files(folder):
    return sorted(glob.glob(str(folder / "*.csv")))


def crlf_header_over_lf_rows(tmp_path, spark):
    (tmp_path / "in.csv").write_bytes(b"id,n\r\n" + b"".join(b"%d,n%d\n" % (i, i) for i in range(30)))
    return "in.csv", f"Line 2 of the input file '{tmp_path}/in.csv' ends in LF, but line 1 ends in CRLF"


def folder_spark_wrote_at_its_defaults(tmp_path, spark):
    rows = [(i, 'say "hi"' if i == 3 else f"note {i}") for i in range(30)]
    spark.createDataFrame(rows, "id int, note string").coalesce(1).write.csv(str(tmp_path / "in"), header=True)
    (part,) = part_files(tmp_path / "in")
    return "in", f"Line 5 of the input file '{part}' is written with backslash escapes"


def pandas_export_with_escapechar(tmp_path, spark):
    # to_csv(doublequote=False, escapechar='\\') leaves a value with a quote unquoted: 5'7\".
    frame = pd.DataFrame({"id": range(20), "height": ["5'7\"" if i == 7 else f"{i} cm" for i in range(20)]})
    (tmp_path / "in.csv").write_text(pandas_escaped_csv(frame))
    return "in.csv", f"Line 9 of the input file '{tmp_path}/in.csv' is written with backslash escapes"


def utf16_export(tmp_path, spark):
    rows = "".join(f"{i},M\u00fcller\r\n" for i in range(10))
    (tmp_path / "in.csv").write_bytes(f"id,name\r\n{rows}".encode("utf-16"))
    return "in.csv", f"The input file '{tmp_path}/in.csv' is UTF-16 text (it starts with a UTF-16 byte order mark), but"


def header_alone(tmp_path, spark):
    (tmp_path / "in.csv").write_text("id,n\n")
    return "in.csv", f"The input file '{tmp_path}/in.csv' has no rows: there is nothing to learn from."


def missing_file(tmp_path, spark):
    return "in.csv", f"[PATH_NOT_FOUND] Path does not exist: file:{tmp_path}/in.csv."


def excel_export_in_cp1252(tmp_path, spark):
    (tmp_path / "in.csv").write_bytes("id,name,price\r\n1,M\u00fcller,3\u20ac\r\n2,Bo,4\u20ac\r\n".encode("cp1252"))
    return "in.csv", f"Line 2 of the input file '{tmp_path}/in.csv' is not UTF-8 text: the command reads UTF-8"


def crlf_header_over_lf_rows_in_a_deflate_file(tmp_path, spark):
    rows = "".join(f"{i},n{i}\n" for i in range(20))
    (tmp_path / "in.csv.deflate").write_bytes(zlib.compress(f"id,n\r\n{rows}".encode()))
    return "in.csv.deflate", f"Line 2 of the input file '{tmp_path}/in.csv.deflate' ends in LF, but line 1 ends in CRLF"


def truncated_gzip_file(tmp_path, spark):
    (tmp_path / "in.csv.gz").write_bytes(gzip.compress(b"id,n\n" + b"1,a\n" * 500)[:-20])
    return "in.csv.gz", f"The input file '{tmp_path}/in.csv.gz' is not a whole gzip archive"


@pytest.mark.parametrize(
    "make_input",
    [crlf_header_over_lf_rows, folder_spark_wrote_at_its_defaults, pandas_export_with_escapechar, header_alone,
     missing_file, excel_export_in_cp1252, utf16_export, crlf_header_over_lf_rows_in_a_deflate_file, truncated_gzip_file],
    ids=lambda make: make.__name__,
)
def test_an_input_spark_would_misread_is_refused_in_one_line(synthesize, spark, tmp_path, make_input):
    in_path, message = make_input(tmp_path, spark)
    done = synthesize(in_path, "-e", "1", "-o", "out", cwd=tmp_path)
    assert refusal(done).startswith(message)
    assert "M\ufffd" not in done.stderr and not (tmp_path / "out").exists()


def test_an_excel_export_with_a_byte_order_mark_beside_a_pandas_export(synthesize, tmp_path):
    (tmp_path / "in").mkdir()
    excel = "".join(f'{i},"Ann ""{i}""",{i % 4}.5\r\n' for i in range(12))
    (tmp_path / "in" / "excel.csv").write_bytes(("\ufeffid,name,score\r\n" + excel).encode())
    (tmp_path / "in" / "pandas.csv").write_text("id,name,score\n" + "".join(f"{i},Bo,{i % 3}.5\n" for i in range(12, 24)))
    done = synthesize("in", "-e", "1", "-bs", "8", "-n", "10", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    synthetic = pd.concat(pd.read_csv(path) for path in part_files(tmp_path / "out"))
    assert list(synthetic.columns) == ["id", "name", "score"] and len(synthetic) == 10
    assert set(synthetic["name"]) <= {"Bo", *(f'Ann "{i}"' for i in range(12))}


def test_a_value_a_mask_refuses_inside_spark_ends_in_one_line(synthesize, tmp_path):
    # The card mask's alphabet is digits: its Spark job fails on a value holding letters.
    (tmp_path / "in.csv").write_text("card,amount\n12ab,1.5\n3456,2.5\n")
    (tmp_path / "conf.yaml").write_text(CARD_MASK)
    done = synthesize("in.csv", "-c", "conf.yaml", "-e", "1", "-o", "out", cwd=tmp_path)
    assert refusal(done) == ("a value of column 'card' was refused by its mask: Value contains characters not in "
                             "alphabet 0123456789")
    assert "Exception" not in done.stderr and "12ab" not in done.stderr and not (tmp_path / "out").exists()


# Exported as pandas writes JSON (an escaped quote before a comma, an object encoded twice) and as R's
# write.csv writes UNC paths and regular expressions.
PAYLOADS = [json.dumps({"msg": 'He said "no", then left', "n": i}) if i % 4 == 0 else json.dumps(json.dumps({"n": i}))
            for i in range(24)]
SHARES = ["\\\\fs01", "\\\\fs02", "a & b \\\\", repr("C:\\Users\\ann")]  # backslashes only in pairs
# Python-repr lists and dicts of Windows paths, as pandas writes a column of them.
REPRS = [repr(["C:\\Users\\ann", f"D:\\q{i}"]) if i % 2 else repr({"file": f"C:\\Users\\bob\\q{i}.xlsx"})
         for i in range(24)]


@pytest.mark.parametrize(
    "text, column, values, noted_line",
    [
        (pd.DataFrame({"id": range(24), "payload": PAYLOADS}).to_csv(index=False), "payload", PAYLOADS, None),
        (r_csv(pd.DataFrame({"id": range(24), "share": [SHARES[i % 4] for i in range(24)]})), "share", SHARES, 2),
        (pandas_csv(pd.DataFrame({"id": range(24), "paths": REPRS})), "paths", REPRS, 2),
    ],
    ids=["JSON from pandas", "UNC paths from R", "Python-repr lists and dicts of paths from pandas"],
)
def test_backslashes_beside_quotes_or_in_pairs_are_read_as_written(synthesize, tmp_path, text, column, values,
                                                                    noted_line):
    (tmp_path / "in.csv").write_text(text)
    done = synthesize("in.csv", "-e", "1", "-bs", "8", "-n", "20", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    synthetic = pd.concat(pd.read_csv(path, keep_default_na=False) for path in part_files(tmp_path / "out"))
    assert len(synthetic) == 20 and set(synthetic[column]) <= set(values)
    # Where a reading with backslash escapes would read the file otherwise, one line says so.
    notes = [line for line in done.stderr.splitlines() if line.startswith("synthesize: note: ")]
    expected = f"synthesize: note: The input file '{tmp_path}/in.csv' is read as RFC 4180, a backslash as it is: "
    assert len(notes) == (noted_line is not None) and all(note.startswith(expected) for note in notes), notes
    assert all(note.endswith(f", its line {noted_line} would read otherwise. If it was so written, rewrite it as RFC "
                             f"4180: {BACKSLASH_REWRITE}.") for note in notes), notes


PIPE_MESSAGE = "is a pipe or FIFO, not a regular file, which Spark cannot read as the command checks it: write it to a file first."
DESCRIPTOR_MESSAGE = (
    "names a file descriptor of the command's own process (under /dev/fd, /dev/stdin or /proc/<pid>/fd, or through a "
    "link there), which Spark, in a process of its own, would open as another file: pass the file's own path (a "
    "stream: write it to a file first).")


@pytest.mark.parametrize(
    "script, named, message",
    [
        ('mkfifo in.csv; "$synthesize" in.csv -e 1 -o out', "{folder}/in.csv", PIPE_MESSAGE),
        ('mkdir in; cp people.csv in/a.csv; mkfifo in/b.csv; "$synthesize" in -e 1 -o out', "{folder}/in/b.csv",
         PIPE_MESSAGE),
        ('"$synthesize" <(cat people.csv) -e 1 -o out', "/dev/fd/", DESCRIPTOR_MESSAGE),
        ('cat people.csv | "$synthesize" /dev/stdin -e 1 -o out', "/dev/stdin", DESCRIPTOR_MESSAGE),
        # Descriptors that hold the file itself: Spark would open descriptor 3 of its own JVM, or wait on stdin.
        ('"$synthesize" /dev/fd/3 -e 1 -o out 3<people.csv', "/dev/fd/3", DESCRIPTOR_MESSAGE),
        ('"$synthesize" /dev/stdin -e 1 -o out <people.csv', "/dev/stdin", DESCRIPTOR_MESSAGE),
        ('"$synthesize" /proc/self/fd/3 -e 1 -o out 3<people.csv', "/proc/self/fd/3", DESCRIPTOR_MESSAGE),
        ('ln -s /dev/stdin in.csv; "$synthesize" in.csv -e 1 -o out <people.csv', "{folder}/in.csv",
         DESCRIPTOR_MESSAGE),
        ('mkdir in; cp people.csv in/a.csv; ln -s /dev/fd in/fds; "$synthesize" "in/fds/3" -e 1 -o out 3<people.csv',
         "{folder}/in/fds/3", DESCRIPTOR_MESSAGE),
        ('mkdir in; cp people.csv in/a.csv; ln -s /proc/self/fd/0 in/b.csv; "$synthesize" in -e 1 -o out <people.csv',
         "{folder}/in/b.csv", DESCRIPTOR_MESSAGE),
        ('"$synthesize" "/dev/fd/[3]" -e 1 -o out 3<people.csv', "/dev/fd/3", DESCRIPTOR_MESSAGE),
    ],
    ids=["FIFO", "FIFO in a folder", "process substitution", "/dev/stdin from a pipe", "/dev/fd/3 of a file",
         "/dev/stdin of a file", "/proc/self/fd/3 of a file", "a link to /dev/stdin", "through a link to /dev/fd",
         "a link to a descriptor in a folder", "a glob matching /dev/fd/3"],
)
def test_an_input_that_is_not_a_file_is_refused_before_spark_starts(user_environment, tmp_path, script, named, message):
    (tmp_path / "people.csv").write_text("name,age\n" + "".join(f"p{i},{20 + i}\n" for i in range(10)))
    done = run_in_shell(script, cwd=tmp_path, env=user_environment)
    refused = refusal(done)
    assert refused.startswith(f"The input '{named.format(folder=tmp_path)}") and refused.endswith(message)
    assert SPARK_STARTED not in done.stderr and not (tmp_path / "out").exists()


def written_rows(folder):
    rows = []
    for path in part_files(folder):
        with open(path, newline="") as file:
            rows += list(csv.DictReader(file))
    return rows


# Text that Spark would infer as numbers or times (Java reads 30d and 1F as doubles, a cell led by a NUL
# byte too, 08:15:00 as a time on the day of the run, 2021-08 as midnight), doubles that Spark's writer
# writes in E notation, and booleans as pandas and Excel spell them.
TEXTS = {
    "retention": ["30d", "7d", "14d", "90d"],
    "floor": [f"{n}F" for n in range(1, 10)],
    "code": ["\x005", *map(str, range(10, 19))],
    "opens": ["08:15:00", "17:30", "08:00:00.5"],
    "month": ["2021-08", "2021-09", "2021-10"],
    "day": ["2021-1-5", "2021-8-5 9:05:00", "2021-12-25"],
    "hour": ["2021-08-21T10", "2021-08-21T11"],
}
NUMBERS = {"big": (30246633.50, 0.03, 2, r"\d{8}\.\d{1,2}"), "small": (0.000766, 0.000003, 6, r"0\.\d{1,6}"),
           "whole": (33220660.0, 3, 1, r"\d{8}\.0")}  # first value, step, decimals written, form written back
BOOLEANS = {"pandas_flag": ("True", "False"), "excel_flag": ("TRUE", "FALSE")}
# Integers near int64's ends, whose nearest floats wrap when cast back (2^63 - 1 becomes -2^63).
EDGES = {"id": lambda i: 2**63 - 1 - i * 37 % 1000, "low": lambda i: -2**63 + i * 37 % 1000,
         "valid_to": lambda i: 2**63 - 1 if i % 10 < 3 else 100 + i * 17 % 500}  # a "no end" sentinel in 30%


def test_each_column_is_read_as_its_cells_are_written_and_written_back_so(synthesize, tmp_path):
    rows = []
    for i in range(30):
        row = {name: cells[i % len(cells)] for name, cells in TEXTS.items()}
        row.update({name: f"{first + i * step:.{digits}f}" for name, (first, step, digits, _) in NUMBERS.items()})
        row.update({name: spelt[i % 2] for name, spelt in BOOLEANS.items()})
        row.update({name: str(edge(i)) for name, edge in EDGES.items()})
        row["price"] = "0.30000000000000004" if i % 7 == 0 else f"{(i % 17) / 4 + 1:.2f}"  # a sum's artefact
        rows.append(row)
    with open(tmp_path / "in.csv", "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(rows[0]), lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    done = synthesize("in.csv", "-e", "1", "-bs", "8", "-n", "40", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = written_rows(tmp_path / "out")
    assert len(written) == 40 and list(written[0]) == list(rows[0])
    for name, cells in TEXTS.items():
        assert {row[name] for row in written} <= set(cells), name
    for name, (*_, form) in NUMBERS.items():
        assert all(re.fullmatch(form, row[name]) for row in written), [row[name] for row in written]
    for name, spelt in BOOLEANS.items():
        assert {row[name] for row in written} <= set(spelt), name
    for name, edge in EDGES.items():
        real = [edge(i) for i in range(30)]
        assert all(min(real) <= int(row[name]) <= max(real) for row in written), [row[name] for row in written]
    # What lies at the float 2^63 comes back as 2^63 - 1, the sentinel as itself; nothing wraps onto the
    # real minimum, which the sentinel column's real values hold in one row (a wrap put half the rows there).
    for name in ("id", "valid_to"):
        assert any(row[name] == str(2**63 - 1) for row in written), [row[name] for row in written]
    assert sum(int(row["valid_to"]) == min(EDGES["valid_to"](i) for i in range(30)) for row in written) < 12
    assert all(re.fullmatch(r"\d\.\d{1,2}", row["price"]) for row in written), [row["price"] for row in written]


# Codes, account numbers beyond 64 bits and a missing value in each column (None), in exports of 30 rows.
EXPORT_ROWS = 30
EXPORTED = {
    "zip": lambda i: f"{i * 3217 % 100000:05d}",
    "fips": lambda i: ["01001", "06037", "48201", "00501"][i % 4],
    "phone": lambda i: f"+1415555{i:04d}",
    "account": lambda i: str(10**19 * (1 + i % 9) + i),
    "score": lambda i: None if i % 3 == 0 else f"{i * 1.37:.2f}",
    "count": lambda i: None if i % 4 == 1 else str(i * 7),
    "flag": lambda i: None if i % 5 == 2 else ["TRUE", "FALSE"][i % 2],
    "day": lambda i: None if i % 3 == 2 else f"2021-08-{i % 28 + 1:02d}",
    "note": lambda i: None if i % 3 == 1 else f"note {i % 4}",
}
TYPED_FORMS = {"score": r"\d+\.\d{1,2}", "count": r"\d+", "flag": "TRUE|FALSE", "day": r"2021-08-\d\d"}


QUOTED_BY_R = {"zip", "fips", "phone", "account", "day", "note"}  # text, and a date as its text


def r_export():
    """As R's write.csv(frame, row.names = FALSE) writes it: names and text quoted, a missing value NA."""
    def cell(name, value):
        if value is None:
            return "NA"
        return f'"{value}"' if name in QUOTED_BY_R else value

    lines = [",".join(f'"{name}"' for name in EXPORTED)]
    lines += [",".join(cell(name, value(i)) for name, value in EXPORTED.items()) for i in range(EXPORT_ROWS)]
    return "\n".join(lines) + "\n"


def excel_export():
    """As Excel's CSV UTF-8 writes a sheet whose codes are kept as text and whose gaps are typed N/A."""
    lines = [",".join(EXPORTED)]
    lines += [",".join(value(i) or "N/A" for value in EXPORTED.values()) for i in range(EXPORT_ROWS)]
    return "\ufeff" + "\r\n".join(lines) + "\r\n"


# ZIP codes masked with format-preserving encryption over digits, account numbers hashed over digits.
CODE_MASKS = CARD_MASK.replace("[card]", "[zip]") + f"""\
  - type: FormatPreservingHashingMask
    columns: [account]
    alphabet: "0123456789"
    salt: "{'C' * 32}"
"""


@pytest.mark.parametrize("export, mark, masked", [(r_export, "NA", True), (excel_export, "N/A", False)],
                         ids=["R's write.csv, codes masked", "Excel's CSV UTF-8"])
def test_an_export_keeps_its_codes_and_its_missing_marks_and_its_numbers_are_learned(synthesize, tmp_path, export,
                                                                                     mark, masked):
    (tmp_path / "in.csv").write_text(export(), newline="")
    (tmp_path / "conf.yaml").write_text(CODE_MASKS)
    masks = ["-c", "conf.yaml"] if masked else []
    done = synthesize("in.csv", *masks, "-e", "1", "-bs", "8", "-n", "60", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = written_rows(tmp_path / "out")
    real = {name: {value(i) or mark for i in range(EXPORT_ROWS)} for name, value in EXPORTED.items()}
    column = {name: [row[name] for row in written] for name in EXPORTED}
    assert len(written) == 60 and list(written[0]) == list(EXPORTED)
    # Codes as written; masked, over their written digits.
    if masked:
        assert all(re.fullmatch(r"\d{5}", zip_code) for zip_code in column["zip"]), column["zip"]
        assert all(re.fullmatch(r"\d{20}", account) for account in column["account"]), column["account"]
    for name in ("fips", "phone", "note") + (() if masked else ("zip", "account")):
        assert set(column[name]) <= real[name], name
    # Missing cells written as the input marks them; numbers learned, not copies of real values.
    for name, form in TYPED_FORMS.items():
        assert mark in column[name] and all(cell == mark or re.fullmatch(form, cell) for cell in column[name]), name
    assert set(column["score"]) - real["score"] and set(column["count"]) - real["count"]
