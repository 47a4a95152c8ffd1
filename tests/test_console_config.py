"""The synthesize command's -c file, read as a user runs the installed command."""
import pytest

from command_line import SPARK_STARTED, refusal

SECRET = "Pepper-0042"


@pytest.mark.parametrize(
    "config_name, config_text, place",
    [
        # A quote left open on the line of a mask's seed.
        ("conf.yaml", f"train:\n  masks:\n  - type: CryptographicHashingMask\n    seed: '{SECRET}\n",
         "line 4, column 11"),
        # The data file given as the configuration: one of its rows holds ": ".
        ("people.csv", None, "line 3, column 9"),
    ],
    ids=["typo on a secret's line", "csv given as -c"],
)
def test_a_yaml_error_of_the_configuration_shows_no_text_of_it(synthesize, tmp_path, config_name, config_text, place):
    (tmp_path / "people.csv").write_text(f"name,note\nann,none\nbob,note: {SECRET}\n")
    if config_text is not None:
        (tmp_path / config_name).write_text(config_text)
    done = synthesize("people.csv", "-c", config_name, "-e", "1", "-o", "out", cwd=tmp_path)
    assert f'in "{config_name}", {place}' in refusal(done) and SECRET not in done.stderr
    assert SPARK_STARTED not in done.stderr
    assert not (tmp_path / "out").exists()


# A table whose header holds "id" and "ID", a text column with a one-character value and a "" cell, and
# a date column.
PEOPLE = 'id,ID,city,day\n1,7,Oslo,2020-01-01\n2,8,Rome,2020-01-02\n3,9,B,2020-01-03\n4,6,"",2020-01-04\n'
HEX_KEY, HEX_TWEAK = "A" * 32, "B" * 14


def masks(*entries):
    """A -c file of mask entries, each given as its YAML lines."""
    return "train:\n  masks:\n" + "".join("  - " + "\n    ".join(entry) + "\n" for entry in entries)


def fpe(column, key=HEX_KEY, tweak=HEX_TWEAK, *more):
    return ("type: FormatPreservingEncryptionMask", f"columns: [{column}]", f'key: "{key}"', f'tweak: "{tweak}"',
            *more)


# Refused from the -c file and the header alone: no Spark is needed (JAVA_HOME names no folder).
@pytest.mark.parametrize(
    "config_text, words",
    [
        (masks(("type: DateShiftMask", "columns: [day, day]")),
         "Column 'day' is listed twice by DateShiftMask at position 0, which would rewrite it twice"),
        (masks(("type: CryptographicHashingMask", "columns: [Id]")),
         "CryptographicHashingMask at position 0 names the column 'Id', which the header does not hold; its names "
         "that differ from it only in case: 'id', 'ID'."),
        (masks(("type: CryptographicHashingMask", "columns: [citty]")),
         "names the column 'citty', which the header does not hold."),
        (masks(fpe("city", key="abcd")), "key must be 32, 48 or 64 hexadecimal digits"),
        (masks(fpe("city", key="Z" * 32)), "key must be 32, 48 or 64 hexadecimal digits"),
        (masks(fpe("city", tweak="BBBz" + "B" * 10)), "tweak must be 14 hexadecimal digits"),
        (masks(fpe("city", HEX_KEY, HEX_TWEAK, "min_length: 1")), "min_length; ensure this value is greater than or "
                                                                  "equal to 2"),
        (masks(("type: DeterministicEncryptionMask", "columns: [city]", 'key: "abcd"')),
         "key must be 32, 48 or 64 bytes long in UTF-8"),
        (masks(fpe("city")),
         "The column 'city' holds empty strings (\"\" cells), which FormatPreservingEncryptionMask at position 0 "
         "cannot mask: write them as missing (an empty cell, unquoted), or choose a mask that takes the empty text."),
        (masks(("type: DeterministicEncryptionMask", "columns: [city]", f'key: "{"k" * 32}"')),
         "which DeterministicEncryptionMask at position 0 cannot mask: write them as missing"),
    ],
    ids=["column twice in one entry", "name differing in case", "typo", "short key", "key not hex",
         "tweak not hex", "min_length 1", "short AES-SIV key", "\"\" under FPE", "\"\" under AES-SIV"],
)
def test_a_mask_entry_the_command_cannot_run_is_refused_before_spark(synthesize, tmp_path, config_text, words):
    (tmp_path / "people.csv").write_text(PEOPLE)
    (tmp_path / "conf.yaml").write_text(config_text)
    done = synthesize("people.csv", "-c", "conf.yaml", "-e", "1", "-o", "out", cwd=tmp_path,
                      env={"JAVA_HOME": str(tmp_path / "no-java")})
    assert words in refusal(done)
    assert SPARK_STARTED not in done.stderr and HEX_KEY not in done.stderr
    assert not (tmp_path / "out").exists()


# Refused once Spark has read the table: before training, or as a Spark task masks a value.
@pytest.mark.parametrize(
    "config_text, words",
    [
        (masks(("type: BucketingMask", "columns: [city]", "bucket_size: 1", "lower_bound: 0", "upper_bound: 3")),
         "Column 'city' has type string, which BucketingMask cannot mask: it masks numbers."),
        (masks(("type: DateShiftMask", "columns: [city]")),
         "Column 'city' has type string, which DateShiftMask cannot mask: it masks dates and timestamps."),
        (masks(("type: FormatPreservingHashingMask", "columns: [ID]", "alphabet: \"0123456789\"")),
         "a value of column 'ID' was refused by its mask: Value contains less than 2 characters"),
        ("train:\n  meta_overrides:\n  - {name: city, type: AffineMeta}\n",
         "Entry 0 of meta_overrides gives the column 'city' the meta AffineMeta, which cannot describe a column of "
         "type string; the metas that can: BooleanMeta, CategoricalMeta, ConstantMeta."),
        ("train:\n  model_overrides:\n  - {columns: [id], type: SamplingModel}\n  - {columns: [nosuch], type: "
         "EnumerationModel}\n",
         "Entry 1 of model_overrides names the column 'nosuch', which the table does not hold; its columns are "
         "'id', 'ID', 'city', 'day'."),
    ],
    ids=["bucketing text", "date shift of text", "one-digit value", "affine meta of text", "model of no column"],
)
def test_a_configuration_the_table_cannot_take_ends_in_one_line(synthesize, tmp_path, config_text, words):
    (tmp_path / "people.csv").write_text(PEOPLE)
    (tmp_path / "conf.yaml").write_text(config_text)
    done = synthesize("people.csv", "-c", "conf.yaml", "-e", "1", "-o", "out", cwd=tmp_path)
    assert refusal(done) == words
    assert "Exception" not in done.stderr and "\tat " not in done.stderr
    assert not (tmp_path / "out").exists()


def test_a_warning_is_one_line_of_the_command(synthesize, tmp_path):
    (tmp_path / "people.csv").write_text(PEOPLE)
    done = synthesize("people.csv", "-e", "1", "-bs", "100", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    warned = [line for line in done.stderr.splitlines() if "warning" in line.lower()]
    assert warned == ["synthesize: warning: Batch size (100) is larger than the number of rows per worker in the "
                      "dataset (4). Setting batch_size to 4."], done.stderr
