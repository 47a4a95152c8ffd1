"""The synthesize command's -c file, read as a user runs the installed command."""
import glob
import unicodedata

import pytest

from command_line import SPARK_STARTED, refusal, the_one_line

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
        (masks(fpe("city", HEX_KEY, HEX_TWEAK, "min_length: 1")),
         "1 validation error for FormatPreservingEncryptionMask; min_length; ensure this value is greater than or "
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
    assert words in the_one_line(done)
    assert SPARK_STARTED not in done.stderr and HEX_KEY not in done.stderr
    assert not (tmp_path / "out").exists()


# A header whose name "Größe" is written composed (NFC), as most writers write it; a name that prints the same,
# decomposed (NFD: o and a combining mark). "Größe" and "unit price" clean to "Gr_e" and "unit_price".
SIZES = "id,ID,day,Größe,unit price\n1,7,2020-01-01,3,1.5\n2,8,2020-01-02,4,2.5\n"
CLEANED_SIZES = "'id', 'ID', 'day', 'Gr_e', 'unit_price'"
DECOMPOSED = unicodedata.normalize("NFD", "Größe")
METAS = "AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, DatetimeMeta"
MODELS = "DeepTableModel, EnumerationModel, SamplingModel"


def overrides(option, *entries):
    """A -c file of override entries under `option`, each given as its YAML flow map."""
    return f"train:\n  {option}:\n" + "".join(f"  - {entry}\n" for entry in entries)


def bent(field, how):
    if how == "fraction":
        return f"{field} a fraction, which it would cut to a whole number: give a whole number."
    return f"{field} a boolean, which it would read as a number (true as 1): give a number."


# Refused from the -c file (and the header) alone, in one line naming the entry: no Spark is needed.
@pytest.mark.parametrize(
    "config, words",
    [
        (masks(("type: DateShiftMask", "columns: [day]", "maintain_diff: true", "entity_col: nosuch")),
         "DateShiftMask at position 0 names the column 'nosuch' (its entity_col), which the header does not hold."),
        (masks(("type: DateShiftMask", "columns: [day]", "maintain_diff: true", "entity_col: Id")),
         "DateShiftMask at position 0 names the column 'Id' (its entity_col), which the header does not hold; its "
         "names that differ from it only in case: 'id', 'ID'."),
        (masks(("type: CryptographicHashingMask", f"columns: [{DECOMPOSED}]")),
         f"CryptographicHashingMask at position 0 names the column '{DECOMPOSED}', which the header does not hold; "
         "its names that differ from it only in Unicode form (an accented letter written as one character, or as a "
         "letter and a combining mark), as code points: 'Gr\\xf6\\xdfe' (the mask's: 'Gro\\u0308\\xdfe')."),
        ("train:\n  masks:\n  - type: CryptographicHashingMask\n    columns: [Gr\xf6\xdfe]\n".encode("latin-1"),
         "Line 4 of the configuration file 'conf.yaml' is not UTF-8 text: the command reads UTF-8; convert the file "
         "to UTF-8."),
        (overrides("meta_overrides", "{type: CategoricalMeta}"),
         'Entry 0 of meta_overrides has no "name": name the column whose meta it gives.'),
        (overrides("meta_overrides", "{name: day, type: CategoricalMeta}", "{name: id}"),
         f'Entry 1 of meta_overrides has no "type": name the meta of the column \'id\', one of {METAS}.'),
        (overrides("meta_overrides", "{name: [id, ID], type: CategoricalMeta}"),
         'Entry 0 of meta_overrides gives "name" a list, but an entry gives one column its meta: write an entry for '
         'each column.'),
        (overrides("meta_overrides", "{name: id, type: [CategoricalMeta]}"),
         f'Entry 0 of meta_overrides gives "type" as list, not the name of a meta; the metas are {METAS}.'),
        (overrides("model_overrides", "{type: SamplingModel}"),
         'Entry 0 of model_overrides has no "columns": list the columns of its model (columns: [a, b]).'),
        (overrides("model_overrides", "{columns: Größe, type: SamplingModel}"),
         'Entry 0 of model_overrides gives "columns" the text \'Größe\', where a list of names is meant: write '
         'columns: [Größe].'),
        (overrides("model_overrides", "{columns: [id]}"),
         f'Entry 0 of model_overrides has no "type": name its model, one of {MODELS}.'),
        (overrides("model_overrides", "{columns: [id], type: FooModel}"),
         f"Entry 0 of model_overrides has the \"type\" 'FooModel', which names no model; the models are {MODELS}."),
        (overrides("model_overrides", "{columns: [id], type: Model}"),
         f"Entry 0 of model_overrides has the \"type\" 'Model', which names no model; the models are {MODELS}."),
        (overrides("meta_overrides", "{name: id, type: CategoricalMeta}", "{name: day, type: DatetimeMeta}",
                   "{name: id, type: AffineMeta}"),
         "Column 'id' is given its meta by two entries of meta_overrides, 0 and 2: give each column one entry."),
        (overrides("model_overrides", "{columns: [ID], type: SamplingModel}",
                   "{columns: [id, ID], type: DeepTableModel}"),
         "Column 'ID' is given its model by two entries of model_overrides, 0 and 1: give each column one entry."),
        (overrides("model_overrides", "{columns: [id], type: EnumerationModel, start: 0.5}"),
         "Entry 0 of model_overrides gives EnumerationModel's " + bent("start", "fraction")),
        (overrides("model_overrides", "{columns: [id], type: EnumerationModel, step: true}"),
         "Entry 0 of model_overrides gives EnumerationModel's " + bent("step", "boolean")),
        (overrides("meta_overrides", "{name: unit price, type: AffineMeta}"),
         "Entry 0 of meta_overrides names the column 'unit price' as the table writes it, where overrides name "
         "columns by their cleaned names: write 'unit_price'."),
        (overrides("model_overrides", "{columns: [id, Größe], type: DeepTableModel}"),
         "Entry 0 of model_overrides names the column 'Größe' as the table writes it, where overrides name columns "
         "by their cleaned names: write 'Gr_e'."),
        (overrides("meta_overrides", "{name: nosuch, type: AffineMeta}"),
         f"Entry 0 of meta_overrides names the column 'nosuch', which the table does not hold; its columns are "
         f"{CLEANED_SIZES}."),
        ("train:\n  model_overrides:\n  - {columns: [id], type: SamplingModel}\n  - {columns: [nosuch], type: "
         "EnumerationModel}\n",
         f"Entry 1 of model_overrides names the column 'nosuch', which the table does not hold; its columns are "
         f"{CLEANED_SIZES}."),
        ("model_overrides:\n- {columns: [id], type: SamplingModel}\n",
         "The configuration has no key 'model_overrides' at the top level, which takes train, hyperparameters, "
         "generate: it belongs under train."),
        (masks(("type: DateShiftMask", "columns: [day]", "lower_bound_days: 1.5")),
         "Entry 0 of masks gives DateShiftMask's " + bent("lower_bound_days", "fraction")),
        (masks(("type: DateShiftMask", "columns: [day]", "lower_bound_days: -2", "upper_bound_days: true")),
         "Entry 0 of masks gives DateShiftMask's " + bent("upper_bound_days", "boolean")),
        (masks(("type: DateShiftMask", "columns: [day]", "maintain_diff: true", "seed: 3.7")),
         "Entry 0 of masks gives DateShiftMask's " + bent("seed", "fraction")),
        (masks(fpe("Größe", HEX_KEY, HEX_TWEAK, "min_length: 2.9")),
         "Entry 0 of masks gives FormatPreservingEncryptionMask's " + bent("min_length", "fraction")),
        (masks(("type: BucketingMask", "columns: [id]", "bucket_size: true", "lower_bound: 0", "upper_bound: 9")),
         "Entry 0 of masks gives BucketingMask's " + bent("bucket_size", "boolean")),
        (masks(("type: BucketingMask", "columns: [id]", "bucket_size: 2.5", "lower_bound: 0", "upper_bound: 9")),
         "Entry 0 of masks gives BucketingMask's " + bent("bucket_size", "fraction")),
        (masks(("type: BucketingMask", "columns: [id]", "bucket_config: [{min: 0, max: 2}, {min: 2, max: 9.5}]")),
         "Entry 0 of masks gives BucketingMask's " + bent("bucket_config[1].max", "fraction")),
        (masks(("type: RedactionMask", "columns: [Größe]", "portion: true")),
         "Entry 0 of masks gives RedactionMask's " + bent("portion", "boolean")),
    ],
    ids=["entity column missing", "entity column in another case", "name in another Unicode form", "not UTF-8",
         "meta without name", "meta without type", "meta of a list of names", "meta type a list",
         "model without columns", "columns as a text", "model without type", "unknown model", "abstract model",
         "two metas of one column", "two models of one column", "fraction of a start", "boolean step",
         "meta of a header name", "model of a header name", "meta of no column", "model of no column",
         "overrides at the top level", "fraction of days", "boolean of days", "fraction of a seed",
         "fraction of a length", "boolean bucket size", "fraction cut from a bucket size", "fraction of a bucket edge",
         "boolean portion"],
)
def test_a_configuration_mistake_is_refused_in_one_line_before_spark(synthesize, tmp_path, config, words):
    (tmp_path / "sizes.csv").write_text(SIZES)
    (tmp_path / "conf.yaml").write_bytes(config if isinstance(config, bytes) else config.encode())
    done = synthesize("sizes.csv", "-c", "conf.yaml", "-e", "1", "-o", "out", cwd=tmp_path,
                      env={"JAVA_HOME": str(tmp_path / "no-java")})
    assert the_one_line(done) == "error: " + words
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
        (overrides("model_overrides", "{columns: [city], type: EnumerationModel}"),
         "Entry 0 of model_overrides gives the column 'city' (string, CategoricalMeta) the model EnumerationModel, "
         "which enumerates only an integer column described by AffineMeta."),
        # Four rows: fewer distinct values than min_num_unique, so the integers are categories.
        (overrides("model_overrides", "{columns: [id], type: EnumerationModel}"),
         "Entry 0 of model_overrides gives the column 'id' (int32, CategoricalMeta) the model EnumerationModel, "
         "which enumerates only an integer column described by AffineMeta (an integer column of fewer distinct "
         "values than min_num_unique is described by CategoricalMeta: a meta_overrides entry can give it AffineMeta)."),
        (overrides("model_overrides", "{columns: [day], type: SamplingModel}"),
         "Entry 0 of model_overrides gives the column 'day' (date, DatetimeMeta) the model SamplingModel, which "
         "refuses it: SamplingModel can only be used with categorical meta. Received meta 'day' which is a "
         "DatetimeMeta."),
        (overrides("model_overrides", "{columns: [city], type: SamplingModel, name: [a]}"),
         "Entry 0 of model_overrides gives the column 'city' (string, CategoricalMeta) the model SamplingModel, which "
         "refuses it: name: str type expected."),
        (overrides("meta_overrides", "{name: city, type: BooleanMeta}"),
         "Entry 0 of meta_overrides gives the column 'city' the meta BooleanMeta, which cannot describe a column of 4 "
         "distinct values (it holds at most 2); the metas that can: CategoricalMeta."),
        (overrides("meta_overrides", "{name: ID, type: ConstantMeta}"),
         "Entry 0 of meta_overrides gives the column 'ID' the meta ConstantMeta, which cannot describe a column of 4 "
         "distinct values (it holds at most 1); the metas that can: AffineMeta, CategoricalMeta."),
        (overrides("meta_overrides", "{name: city, type: MissingValueMeta}"),
         "Entry 0 of meta_overrides gives the column 'city' the meta MissingValueMeta, which describes the missing "
         "cells of a column, not a column; the metas that can: CategoricalMeta."),
    ],
    ids=["bucketing text", "date shift of text", "one-digit value", "affine meta of text", "enumeration of text",
         "enumeration of categories", "sampling of dates", "sampling model's name", "boolean meta of four values",
         "constant meta of four values", "missing-value meta"],
)
def test_a_configuration_the_table_cannot_take_ends_in_one_line(synthesize, tmp_path, config_text, words):
    (tmp_path / "people.csv").write_text(PEOPLE)
    (tmp_path / "conf.yaml").write_text(config_text)
    done = synthesize("people.csv", "-c", "conf.yaml", "-e", "1", "-o", "out", cwd=tmp_path)
    assert the_one_line(done) == "error: " + words
    assert "Exception" not in done.stderr
    assert not (tmp_path / "out").exists()


def written(folder):
    return glob.glob(str(folder / "part-*.csv"))


# What an entry gives that the command ignores, as it always did, is said in one warning line; the run goes on.
@pytest.mark.parametrize(
    "config_text, words",
    [
        (overrides("meta_overrides", "{name: city, type: CategoricaMeta}"),
         f"Entry 0 of meta_overrides gives the column 'city' the type 'CategoricaMeta', which names no meta, so the "
         f"column's meta is inferred; the metas are {METAS}."),
        (overrides("meta_overrides", "{name: ID, type: AffineMeta, minn: 0}"),
         "Entry 0 of meta_overrides gives the column 'ID' the key 'minn', which AffineMeta has no field for, so it is "
         "ignored."),
        (masks(("type: CryptographicHashingMask", "columns: []")),
         "CryptographicHashingMask at position 0 lists no column, so it masks nothing."),
        (overrides("model_overrides", "{columns: [], type: EnumerationModel}"),
         "Entry 0 of model_overrides lists no column, so its model EnumerationModel is ignored."),
        (overrides("model_overrides", "{columns: [city], type: SamplingModel, nmae: towns}"),
         "Entry 0 of model_overrides gives the model SamplingModel the key 'nmae', which it has no field for, so it "
         "is ignored."),
    ],
    ids=["meta type naming no meta", "key the meta lacks", "mask of no column", "model of no column",
         "key the model lacks"],
)
def test_what_the_command_ignores_is_said_in_one_warning(synthesize, tmp_path, config_text, words):
    (tmp_path / "people.csv").write_text(PEOPLE)
    (tmp_path / "conf.yaml").write_text(config_text)
    done = synthesize("people.csv", "-c", "conf.yaml", "-e", "1", "-bs", "4", "-o", "out", cwd=tmp_path)
    assert the_one_line(done, status=0) == "warning: " + words
    assert written(tmp_path / "out")


def test_a_warning_is_one_line_of_the_command(synthesize, tmp_path):
    (tmp_path / "people.csv").write_text(PEOPLE)
    done = synthesize("people.csv", "-e", "1", "-bs", "100", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    warned = [line for line in done.stderr.splitlines() if "warning" in line.lower()]
    assert warned == ["synthesize: warning: Batch size (100) is larger than the number of rows per worker in the "
                      "dataset (4). Setting batch_size to 4."], done.stderr
