"""The synthesize command writes each column as its input wrote it, whatever the machine's time zone."""
import csv
import glob
import re

import pandas as pd
import pytest

from quorvel3.console_entry import _check_csv_files, _read_csv, _write_csv

from command_line import refusal


def written_cells(folder, column):
    rows = []
    for path in sorted(glob.glob(str(folder / "*.csv"))):
        with open(path, newline="") as file:
            rows += list(csv.DictReader(file))
    return [row[column] for row in rows]


WALL_CLOCK = {
    "a space, whole seconds": ["2021-08-21 10:59:09", "2021-03-14 02:30:00"],  # New York skips 02:00-03:00 that day
    "'T', milliseconds": ["2021-08-21T10:59:09.104", "2021-08-21T10:59:10.000"],
    "a fraction only where there is one": ["2021-08-21 10:59:09", "2021-08-21 10:59:09.500000"],
    "fractions of varying digits": ["2021-08-21 10:59:09.5", "2021-08-21 10:59:09.25"],
    "minutes": ["2021-08-21 10:59", "2021-08-22 00:00"],
    "microseconds": ["1999-12-31T23:59:59.999999", "2000-01-01T00:00:00.000001"],
}

INSTANTS = {
    "+hh:mm": (["2021-08-21 10:59:09+02:00", "2021-03-14 02:30:00-05:00"], r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\+00:00"),
    "Z": (["2021-08-21T10:59:09.250Z", "2021-08-21T11:00:00.000Z"], r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"),
    "+hhmm": (["2021-08-21T10:59:09+0200", "2021-08-21T10:59:09-0130"], r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0000"),
}

# Instants that all write one offset, at the calendar's ends too (in UTC, the first lies before year 0001 and
# the others after 9999).
ONE_OFFSET = {
    "PostgreSQL's timestamptz under a US zone, an end of time": [
        "2021-01-15 10:59:09.5-05", "9999-12-31 23:59:59-05", "2021-02-01 00:00:00-05"],
    "the calendar's first day ahead of UTC": ["0001-01-01T00:00:00+01:00", "2021-08-21T10:59:09+01:00"],
    "+hhmm on the last day": ["9999-12-31T23:59:59.999-0530", "2021-08-21T10:59:09.000-0530"],
}


def round_trip(spark, tmp_path, cells):
    """The cells as column 't' of a CSV file, read and written back as the command does."""
    (tmp_path / "in.csv").write_text("id,t,day\n" + "".join(f"{i},{cell},2021-08-2{i}\n" for i, cell in enumerate(cells)))
    checked = _check_csv_files([str(tmp_path / "in.csv")])
    frame = _read_csv(spark, str(tmp_path / "in.csv"), checked)
    _write_csv(frame, str(tmp_path / "out"), checked)
    return frame.schema["t"].dataType.typeName(), written_cells(tmp_path / "out", "t")


@pytest.mark.parametrize("cells", WALL_CLOCK.values(), ids=WALL_CLOCK.keys())
def test_a_timestamp_without_an_offset_is_written_back_as_written(command_session, tmp_path, cells):
    assert round_trip(command_session, tmp_path, cells) == ("timestamp_ntz", cells)
    assert written_cells(tmp_path / "out", "day") == [f"2021-08-2{i}" for i in range(len(cells))]


@pytest.mark.parametrize("cells, form", INSTANTS.values(), ids=INSTANTS.keys())
def test_a_timestamp_with_an_offset_is_written_back_as_the_same_instant_with_an_offset(
        command_session, tmp_path, cells, form):
    kind, written = round_trip(command_session, tmp_path, cells)
    assert kind == "timestamp" and all(re.fullmatch(form, cell) for cell in written), written
    assert list(pd.to_datetime(written, utc=True, format="ISO8601")) == list(pd.to_datetime(cells, utc=True, format="ISO8601"))


@pytest.mark.parametrize("cells", ONE_OFFSET.values(), ids=ONE_OFFSET.keys())
def test_instants_of_one_offset_are_written_back_as_written(command_session, tmp_path, cells):
    assert round_trip(command_session, tmp_path, cells) == ("timestamp", cells)


# What Spark's writer writes otherwise than the input: a double at or above 10^7 or below 10^-3 in E notation
# (3.02466335E7, 7.66E-4), a boolean as true or false.
FORMS = {
    "doubles in plain digits": (["30246633.50", "0.000766", "33220660.0", "-12.5", "NaN", ""], "double",
                                ["30246633.5", "0.000766", "33220660.0", "-12.5", "NaN", ""]),
    # pandas writes floats by repr: below 10^-4 with an exponent.
    "doubles from pandas, one below 10^-4": (["0.000759", "1.3e-05", "30246633.5", ""], "double",
                                             ["0.000759", "0.000013", "30246633.5", ""]),
    "an exponent among plain digits": (["1e5", "2.25", "-3.5E-5", "NaN"], "double", ["100000", "2.25", "-0.000035", "NaN"]),
    # In the input's notation, as most of its values write it (a tie: e), not as Java writes it (1.5E-10, 2.5E20).
    "doubles all written with an exponent": (["1.5e-10", "2.5E+20", "NaN"], "double", ["1.5e-10", "2.5e+20", "NaN"]),
    # Whole values as the input writes them: bare (R, readr, PostgreSQL) or with a point (pandas, DuckDB, Spark).
    "whole values bare beside decimals": (["17", "18.5", "-3", "0.25", "100000", ""], "double",
                                          ["17", "18.5", "-3", "0.25", "100000", ""]),
    "whole values with a point beside decimals": (["17.0", "18.5", "-3.0", "0.25", "1.0E15"], "double",
                                                  ["17.0", "18.5", "-3.0", "0.25", "1000000000000000.0"]),
    "integers and whole exponents, as R writes a round 1e+05": (["42000", "1e+05", "3", "2e+07", "NA"], "double",
                                                                ["42000", "100000", "3", "20000000", "NA"]),
    "NaN and infinities as Python writes them beside whole values": (["nan", "3", "2.5"], "double", ["nan", "3", "2.5"]),
    # Fixed decimals: PostgreSQL's numeric(10,2), DuckDB's DECIMAL, Spark's decimal.
    "two decimals throughout": (["15.50", "3.00", "40.00", "0.05", "-123.40", ""], "double",
                                ["15.50", "3.00", "40.00", "0.05", "-123.40", ""]),
    "one decimal throughout": (["13.0", "2.5", "-1.0"], "double", ["13.0", "2.5", "-1.0"]),
    "booleans from pandas": (["True", "False", ""], "boolean", ["True", "False", ""]),
    "booleans from Excel": (["TRUE", "FALSE"], "boolean", ["TRUE", "FALSE"]),
    "booleans spelt in several ways, as most are": (["true", "True", "True", "FALSE"], "boolean",
                                                    ["True", "True", "True", "False"]),
}


@pytest.mark.parametrize("cells, kind, written", FORMS.values(), ids=FORMS.keys())
def test_numbers_and_booleans_are_written_back_in_their_inputs_form(command_session, tmp_path, cells, kind, written):
    assert round_trip(command_session, tmp_path, cells) == (kind, written)


# New York skips 02:00 to 03:00 on 2021-03-14: wall-clock times in that hour, and on either side of it.
NIGHT = [f"2021-03-14 {hour:02d}:{minute:02d}:00" for hour in (1, 2, 3) for minute in range(0, 60, 12)]


@pytest.mark.parametrize("zone", ["UTC", "America/New_York"])
def test_the_command_writes_each_column_as_its_input_does_whatever_the_time_zone(synthesize, tmp_path, zone):
    rows = [f"{i},{when},{when.replace(' ', 'T')}.{i:03d},{when}+02:00,2021-03-{i % 9 + 10},{i * 3}"
            for i, when in enumerate(NIGHT)]
    (tmp_path / "in.csv").write_text("id,when,at,stamped,day,n\n" + "\n".join(rows) + "\n")
    done = synthesize("in.csv", "-e", "1", "-bs", "8", "-n", "40", "-o", "out", cwd=tmp_path, env={"TZ": zone})
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    when = [cell for cell in written_cells(out, "when") if cell]
    assert when and all(re.fullmatch(r"2021-03-14 0[1-3]:\d\d:\d\d", cell) for cell in when), when
    assert all(NIGHT[0] <= cell <= NIGHT[-1] for cell in when), when
    assert all(re.fullmatch(r"2021-03-14T0[1-3]:\d\d:\d\d\.\d{3}", cell) for cell in written_cells(out, "at") if cell)
    stamped = [cell for cell in written_cells(out, "stamped") if cell]
    assert all(re.fullmatch(r"2021-03-14 0[1-3]:\d\d:\d\d\+02:00", cell) for cell in stamped), stamped
    instants = pd.to_datetime(stamped, utc=True)
    real = pd.to_datetime([f"{cell}+02:00" for cell in NIGHT], utc=True)
    assert real.min() <= instants.min() and instants.max() <= real.max()
    assert all(re.fullmatch(r"2021-03-\d\d", cell) for cell in written_cells(out, "day") if cell)
    assert all(re.fullmatch(r"\d+", cell) for cell in written_cells(out, "n") if cell)


def test_the_command_writes_numbers_at_their_inputs_resolution(synthesize, tmp_path):
    rows = [f"{i},{i * 2.5 + 1:.2f},{float(i % 7)},{(i % 5) / 4}" for i in range(30)]
    (tmp_path / "in.csv").write_text("id,price,whole,quarter\n" + "\n".join(rows) + "\n")
    done = synthesize("in.csv", "-e", "1", "-bs", "8", "-n", "40", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    assert all(re.fullmatch(r"\d+(\.\d{1,2})?", cell) for cell in written_cells(out, "price") if cell)
    assert all(re.fullmatch(r"\d+\.0", cell) for cell in written_cells(out, "whole") if cell)
    assert all(re.fullmatch(r"\d(\.\d{1,2})?", cell) for cell in written_cells(out, "quarter") if cell)


HOURS_MASK = """\
train:
  masks:
  - type: TimeExtractionMask
    columns: [stamped]
    time_part: HOUR_OF_DAY
"""


@pytest.mark.parametrize("zone", ["UTC", "America/New_York"])
def test_a_time_mask_reads_an_instant_on_the_sessions_clock_whatever_the_time_zone(synthesize, tmp_path, zone):
    # 10:00:09 to 13:56:09 at +05:30: 04:30:09 to 08:26:09 in UTC, the zone of the command's session.
    stamps = [f"2021-08-21T{10 + i // 15:02d}:{i % 15 * 4:02d}:09+05:30" for i in range(60)]
    (tmp_path / "in.csv").write_text("id,stamped\n" + "".join(f"{i},{stamp}\n" for i, stamp in enumerate(stamps)))
    (tmp_path / "conf.yaml").write_text(HOURS_MASK)
    done = synthesize("in.csv", "-c", "conf.yaml", "-e", "1", "-bs", "8", "-n", "40", "-o", "out", cwd=tmp_path,
                      env={"TZ": zone})
    assert done.returncode == 0, done.stderr
    hours = [int(cell) for cell in written_cells(tmp_path / "out", "stamped") if cell]
    assert hours and all(4 <= hour <= 8 for hour in hours), hours


def test_fees_and_validity_are_written_in_their_inputs_digits_and_offset(synthesize, tmp_path):
    # A fee column as pandas writes it, one value by repr with an exponent; a validity as PostgreSQL writes
    # timestamptz under US Eastern in winter, its open rows ending at the end of time.
    fees = [round(0.000759 + i * 0.000137, 6) for i in range(198)] + [1.3e-05, 30246633.5]
    days = [f"2021-01-{i % 28 + 1:02d} {i % 24:02d}:{i % 60:02d}:00" for i in range(200)]
    frame = pd.DataFrame({"id": range(200), "fee": fees, "valid_from": [f"{day}-05" for day in days],
                          "valid_to": ["9999-12-31T23:59:59-05:00" if i % 2 else f"{day.replace(' ', 'T')}-05:00"
                                       for i, day in enumerate(days)]})
    frame.to_csv(tmp_path / "in.csv", index=False)
    assert "1.3e-05" in (tmp_path / "in.csv").read_text()
    done = synthesize("in.csv", "-e", "1", "-bs", "50", "-n", "40", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    written = written_cells(out, "fee")
    assert all(re.fullmatch(r"\d+\.\d{1,6}", cell) for cell in written), written
    assert all(min(fees) <= float(cell) <= max(fees) for cell in written), written
    for column, form in (("valid_from", r"2021-01-\d\d \d\d:\d\d:\d\d-05"), ("valid_to", r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d-05:00")):
        cells = [cell for cell in written_cells(out, column) if cell]
        assert cells and all(re.fullmatch(form, cell) for cell in cells), cells
        assert all(frame[column].min() <= cell <= frame[column].max() for cell in cells), cells  # one offset: as text
        assert all(pd.Timestamp(cell).utcoffset() == pd.Timedelta(hours=-5) for cell in cells), cells


def test_instants_of_several_offsets_beyond_the_years_in_utc_are_refused_naming_the_column(synthesize, tmp_path):
    # US Eastern in summer and in winter: written in UTC, the end of time would fall in year 10000.
    rows = [f"{i},2021-0{i % 9 + 1}-15 10:00:00{'-04' if 3 <= i % 9 + 1 <= 10 else '-05'}" for i in range(20)]
    (tmp_path / "in.csv").write_text("id,valid_to\n" + "\n".join(rows) + "\n20,9999-12-31 23:59:59-05\n")
    done = synthesize("in.csv", "-e", "1", "-o", "out", cwd=tmp_path)
    assert refusal(done).startswith("The column 'valid_to' of the input holds timestamps of more than one offset")
    assert not (tmp_path / "out").exists()
