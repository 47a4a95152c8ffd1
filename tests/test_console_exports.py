"""The synthesize command on exports of real tools, run as a user runs it: header names, empty strings,
infinities, whole numbers, fixed decimals, NaN and exponents come back as each tool writes them."""
import csv
import decimal
import glob
import io
import re

import pandas as pd
import pytest

from command_line import SPARK_STARTED, refusal

ROWS = 60
HEADER = ["p95", "P95", "name", "Name", "price", "ratio", "volume", "end"]
# Bucket labels of the column "end", whose infinite values fall beyond the bounds.
END_LABELS = {"<0.0", "0.0:5.0", "5.0:10.0", ">10.0"}
MASKS = f"""\
train:
  masks:
  - type: CryptographicHashingMask
    columns: [Name]
    seed: "{'pepper' * 6}"
  - type: BucketingMask
    columns: [end]
    lower_bound: 0
    upper_bound: 10
    bucket_size: 5
"""


def table():
    """The rows as Python values: percentiles in columns whose names differ in case, empty strings beside
    missing values, prices of two decimals, ratios mostly whole, whole volumes (two of them round), and
    infinities."""
    rows = []
    for i in range(ROWS):
        rows.append({
            "p95": 100 + i % 17, "P95": 1000 + 10 * (i % 13),
            "name": ["n0", "", "n1", "n2", None, "n3"][i % 6], "Name": f"Person {i % 9}",
            "price": (i * 37 % 500 + 100) / 100, "ratio": i + 0.5 if i % 3 == 0 else float(i - 20),
            "volume": [100000.0, 300000.0][i % 2] if i % 10 == 0 else float(1000 * (i % 50) + 17 * i),
            "end": [float("inf"), float("-inf"), None][i % 3] if i % 7 == 0 else (i % 20) / 2,
        })
    return rows


def quoted(text):
    return '"' + text.replace('"', '""') + '"'


def database_text(value):
    """Text as PostgreSQL's COPY and DuckDB write it: quoted where empty, a missing value an empty cell."""
    return "" if value is None else quoted(value) if value == "" else value


def whole_bare(value):
    return str(int(value)) if value == int(value) else repr(value)


def r_double(value):
    """A double as R's write.csv writes it: at most 15 significant digits, in exponent notation where that
    is shorter (1e+05)."""
    fixed = f"{value:.15g}"
    mantissa, exponent = f"{value:.15e}".split("e")
    scientific = f"{mantissa.rstrip('0').rstrip('.')}e{exponent[0]}{int(exponent[1:]):02d}"
    return scientific if len(scientific) < len(fixed) else fixed


def spelt(value, infinity, otherwise):
    if value is None or abs(value) != float("inf"):
        return otherwise(value)
    return ("-" if value < 0 else "") + infinity


def lines(header, rows):
    return "".join(",".join(cells) + "\n" for cells in [header, *rows])


def postgres_export(spark, tmp_path):
    """COPY (SELECT ...) TO STDOUT (FORMAT csv, HEADER): numeric(10,2) prices, whole doubles bare."""
    rows = [[str(row["p95"]), str(row["P95"]), database_text(row["name"]), row["Name"], f"{row['price']:.2f}",
             whole_bare(row["ratio"]), whole_bare(row["volume"]),
             "" if row["end"] is None else spelt(row["end"], "Infinity", whole_bare)] for row in table()]
    return lines(HEADER, rows)


def duckdb_export(spark, tmp_path):
    """COPY (SELECT ...) TO 'out.csv' (HEADER): DECIMAL(10,2) prices, whole doubles with a point, inf."""
    rows = [[str(row["p95"]), str(row["P95"]), database_text(row["name"]), row["Name"], f"{row['price']:.2f}",
             repr(row["ratio"]), repr(row["volume"]), "" if row["end"] is None else spelt(row["end"], "inf", repr)]
            for row in table()]
    return lines(HEADER, rows)


def r_export(spark, tmp_path):
    """write.csv(frame, row.names = FALSE): names and text quoted, NA, doubles as R writes them."""
    rows = [[str(row["p95"]), str(row["P95"]), "NA" if row["name"] is None else quoted(row["name"]), quoted(row["Name"]),
             r_double(row["price"]), r_double(row["ratio"]), r_double(row["volume"]),
             "NA" if row["end"] is None else spelt(row["end"], "Inf", r_double)] for row in table()]
    return lines([quoted(name) for name in HEADER], rows)


def spark_export(spark, tmp_path):
    """Spark's writer with quotes doubled: decimal(10,2) prices, doubles as Java writes them."""
    schema = ("p95 int, P95 int, name string, Name string, price decimal(10,2), ratio double, volume double, "
              "`end` double")
    rows = [tuple(decimal.Decimal(f"{value:.2f}") if name == "price" else value for name, value in row.items())
            for row in table()]
    spark.createDataFrame(rows, schema).coalesce(1).write.csv(str(tmp_path / "spark"), header=True, escape='"')
    (part,) = glob.glob(str(tmp_path / "spark" / "*.csv"))
    return open(part, newline="").read()


# Each writer, and the forms its output keeps: prices, ratios and volumes.
EXPORTS = {
    "PostgreSQL's COPY": (postgres_export, r"\d+\.\d\d", "bare", r"\d+"),
    "DuckDB's COPY": (duckdb_export, r"\d+\.\d\d", "with a point", r"\d+\.0"),
    "R's write.csv": (r_export, r"\d+(\.\d*[1-9])?", "bare", r"\d+"),
    "Spark's writer": (spark_export, r"\d+\.\d\d", "with a point", r"\d+\.0"),
}


def raw_cells(folder):
    """The output's header and rows, split at commas with their quotes kept (no value holds a comma)."""
    text = "".join(open(path, newline="").read() for path in sorted(glob.glob(str(folder / "*.csv"))))
    header, *rows = text.splitlines()
    return header.split(","), [dict(zip(HEADER, line.split(","))) for line in rows if line != header]


@pytest.mark.parametrize("export, price, whole_ratios, volume", EXPORTS.values(), ids=EXPORTS.keys())
def test_an_export_comes_back_with_its_names_empty_strings_and_number_forms(command_session, synthesize, tmp_path,
                                                                           export, price, whole_ratios, volume):
    (tmp_path / "in.csv").write_text(export(command_session, tmp_path), newline="")
    (tmp_path / "conf.yaml").write_text(MASKS)
    done = synthesize("in.csv", "-c", "conf.yaml", "-e", "1", "-bs", "20", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    header, rows = raw_cells(tmp_path / "out")
    column = {name: [row[name] for row in rows] for name in HEADER}
    assert header == HEADER and len(rows) == ROWS
    # Two columns of percentiles; the mask found the one it names.
    assert all(100 <= int(cell) <= 116 for cell in column["p95"]) and all(1000 <= int(cell) <= 1120 for cell in column["P95"])
    assert all(re.fullmatch(r"[0-9a-f]{64}", cell) for cell in column["Name"]), column["Name"]
    # Empty strings stay quoted, apart from the missing cells (R's NA is text in a text column).
    missing = "NA" if export is r_export else ""
    assert set(column["name"]) <= {"n0", "n1", "n2", "n3", '""', missing}, column["name"]
    assert '""' in column["name"] and missing in column["name"], column["name"]
    assert all(re.fullmatch(price, cell) for cell in column["price"]), column["price"]
    whole = [cell for cell in column["ratio"] if not re.search(r"\.\d*[1-9]", cell)]
    assert all(re.fullmatch(r"-?\d+" if whole_ratios == "bare" else r"-?\d+\.0", cell) for cell in whole), whole
    assert all(re.fullmatch(volume, cell) for cell in column["volume"]), column["volume"]
    # The infinities are numbers whatever their spelling: bucketed beyond the bounds.
    assert set(column["end"]) <= END_LABELS | {missing} and {"<0.0", ">10.0"} & set(column["end"]), column["end"]


REFUSED_INFINITY = ("The column 'end' of the input holds infinite values (such as inf or Infinity), which the "
                    "synthesizer cannot learn: write its infinite cells as missing (empty), or as a finite bound.")


@pytest.mark.parametrize("infinity", ["inf", "-Inf", '"-Infinity"'], ids=["pandas", "R", "PostgreSQL, quoted"])
def test_a_column_of_numbers_with_an_infinity_is_refused_before_training_whatever_its_spelling(
        synthesize, tmp_path, infinity):
    cells = [infinity if i == 7 else f"{i}.5" for i in range(40)]
    (tmp_path / "in.csv").write_text("id,end\n" + "".join(f"{i},{cell}\n" for i, cell in enumerate(cells)))
    done = synthesize("in.csv", "-e", "1", "-o", "out", cwd=tmp_path)
    assert refusal(done) == REFUSED_INFINITY
    assert "Training" not in done.stderr and not (tmp_path / "out").exists()


def test_a_header_that_names_a_column_twice_is_refused_before_spark_starts(synthesize, tmp_path):
    # COPY (SELECT * FROM orders JOIN customers ON ...) TO STDOUT CSV HEADER
    rows = "".join(f"{i},{i % 3},{i}.5,{i % 3},c{i % 3}\n" for i in range(20))
    (tmp_path / "in.csv").write_text("id,cu_id,amount,id,name\n" + rows)
    done = synthesize("in.csv", "-e", "1", "-o", "out", cwd=tmp_path)
    assert refusal(done) == (f"The input file '{tmp_path}/in.csv' names columns 1 and 4 of its header 'id': rename one "
                             "of them (a mask or an override naming 'id' could not say which is meant).")
    assert SPARK_STARTED not in done.stderr and not (tmp_path / "out").exists()


# A table of people with fees, and the row labels that pandas' and R's defaults write before its columns.
PEOPLE = pd.DataFrame({"age": [20 + i % 37 for i in range(40)], "city": [["Oslo", "Lima", "Pune"][i % 3] for i in range(40)]})


def pandas_default_export():
    """df.to_csv(path): the index first, under an empty name."""
    return PEOPLE.to_csv()


def pandas_export_on_windows():
    """df.to_csv(path) on Windows: CRLF line ends."""
    return PEOPLE.to_csv(lineterminator="\r\n")


def r_default_export(people=PEOPLE):
    """write.csv(x): the row names first, quoted, under the name \"\", names and text quoted."""
    rows = [f'"{i + 1}",{age},"{city}"' for i, (age, city) in enumerate(people.itertuples(index=False))]
    return "".join(line + "\n" for line in ['"","age","city"', *rows])


def r_default_export_with_an_empty_text():
    """write.csv(x) of a frame with an empty string, written "" as the header's empty name is."""
    return r_default_export(PEOPLE.assign(city=PEOPLE["city"].where(PEOPLE.index != 3, "")))


# Spark's loggers of its warnings about the reader's own options (CRLF's two-character lineSep, the header
# against the schema), which the command sets knowingly.
READER_WARNINGS = ("CSVHeaderChecker", "CSVOptions")


@pytest.mark.parametrize("export", [pandas_default_export, pandas_export_on_windows, r_default_export,
                                    r_default_export_with_an_empty_text],
                         ids=["pandas' to_csv", "pandas' to_csv on Windows", "R's write.csv",
                              "R's write.csv with an empty text"])
def test_the_header_of_pandas_and_rs_defaults_comes_back_with_its_empty_name(synthesize, tmp_path, export):
    (tmp_path / "in.csv").write_text(export())
    done = synthesize("in.csv", "-e", "1", "-bs", "20", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    header_line = export().splitlines()[0]
    for part in glob.glob(str(tmp_path / "out" / "*.csv")):
        with open(part, newline="") as file:
            assert next(csv.reader(file)) == next(csv.reader(io.StringIO(header_line))) == ["", "age", "city"]
        # Read back as its writer's reader reads its own: the index unnamed, as pandas named it.
        assert pd.read_csv(part, index_col=0).index.name is None
    for logger in READER_WARNINGS:
        assert logger not in done.stderr, done.stderr


def test_nan_and_exponents_come_back_as_pythons_csv_writer_writes_them(synthesize, tmp_path):
    # csv.writer writes a float as its repr: NaN as nan, small fees with an exponent (7e-06, 4.4e-05).
    fees = [7e-06, 4.4e-05, 1.2e-06, 9.5e-06, 3e-05]
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(["id", "score", "fee"])
    writer.writerows([i, float("nan") if i % 4 == 0 else i / 4, fees[i % 5]] for i in range(60))
    assert ",nan," in text.getvalue() and ",4.4e-05" in text.getvalue()
    (tmp_path / "in.csv").write_text(text.getvalue())
    done = synthesize("in.csv", "-e", "1", "-bs", "20", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = [row for part in glob.glob(str(tmp_path / "out" / "*.csv")) for row in csv.DictReader(open(part))]
    scores, written_fees = [row["score"] for row in rows], [row["fee"] for row in rows]
    assert "nan" in scores and all(re.fullmatch(r"nan|\d+\.\d\d?", score) for score in scores), scores
    # No more significant digits than an input fee carries, in its notation: e, the sign, two digits.
    assert all(re.fullmatch(r"[1-9](\.\d)?e-\d\d", fee) for fee in written_fees), written_fees


def test_a_wide_export_runs_without_sparks_note_of_a_shortened_plan(synthesize, tmp_path):
    # More than 25 columns, as many real exports have: Spark shortens the text of each plan, which the
    # command never shows, and would say so once.
    wide = pd.DataFrame({f"{kind}{i}": [f"t{j % 3}" if kind == "text" else j * i for j in range(20)]
                         for i in range(15) for kind in ("text", "count")})
    wide.to_csv(tmp_path / "in.csv", index=False)
    done = synthesize("in.csv", "-e", "1", "-bs", "10", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "SparkStringUtils" not in done.stderr and "Truncated the string" not in done.stderr, done.stderr
    # Spark's other warnings are shown as ever: the package's Spark has no native Hadoop library.
    assert "WARN NativeCodeLoader" in done.stderr, done.stderr
