"""The synthesize command, run as a separate process (it owns its local Spark session)."""
import argparse
import glob
import gzip
import os
import re
import sys

import pandas as pd
import pytest
import yaml

from quorvel3.console_entry import _check_csv_files, _refuse_occupied_output, get_config, parse_args

from command_line import (CARD_MASK, EARLIER_OUTPUT, JOB, SPARK_STARTED, STOPPING_THE_RUN, refusal, run_at_once,
                          the_one_line)

PEOPLE = "name,age,income\nann,31,50000.5\nbob,45,\ncy,28,42000.0\ndi,52,61000.25\nann,33,51000.0\nbob,40,47000.0\n"


@pytest.fixture
def people(tmp_path):
    (tmp_path / "people.csv").write_text(PEOPLE)
    return tmp_path


def test_config_written_by_g_is_read_back_by_c(synthesize, people):
    generated = synthesize("people.csv", "-g", "conf.yaml", cwd=people)
    assert generated.returncode == 0, generated.stderr
    assert generated.stdout.strip().endswith("YAML config written to conf.yaml")
    config = yaml.safe_load((people / "conf.yaml").read_text())
    assert config["hyperparameters"]["epochs"] > 0
    config["hyperparameters"]["batch_size"] = 4
    (people / "conf.yaml").write_text(yaml.safe_dump(config))

    trained = synthesize("people.csv", "-c", "conf.yaml", "-e", "1", "-n", "7", "-o", "out", cwd=people)
    assert trained.returncode == 0, trained.stderr
    lines = "".join(open(p).read() for p in glob.glob(str(people / "out" / "*.csv"))).splitlines()
    assert lines[0] == "name,age,income" and len(lines) == 8


def test_a_misspelt_mask_key_of_a_configuration_file_is_refused(synthesize, people):
    masks = [{"type": "CryptographicHashingMask", "columns": ["name"], "sed": "pepper"}]
    (people / "conf.yaml").write_text(yaml.safe_dump({"train": {"masks": masks}}))
    done = synthesize("people.csv", "-c", "conf.yaml", "-e", "1", "-o", "out", cwd=people)
    assert "CryptographicHashingMask has no field 'sed'" in refusal(done)
    assert "pepper" not in done.stderr and not (people / "out").exists()


def test_loading_the_command_leaves_tensorflow_unloaded(run_python):
    # The command sizes TensorFlow's thread pools before its runtime starts.
    code = "import sys, quorvel3.console_entry; print('tensorflow' in sys.modules)"
    assert run_python(code).strip() == "False"


def test_a_csv_of_identical_lines_gives_back_its_one_line(synthesize, tmp_path):
    (tmp_path / "same.csv").write_text("n,s,b\n" + "7,k,true\n" * 6)
    (tmp_path / "out").mkdir()
    for name in EARLIER_OUTPUT:  # replaced whole, and nothing of the write left beside the new output
        (tmp_path / "out" / name).write_text("n,s,b\n0,earlier,false\n")
    done = synthesize("same.csv", "-e", "1", "-n", "4", "-bs", "2", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = "".join(open(p).read() for p in glob.glob(str(tmp_path / "out" / "*.csv"))).splitlines()
    assert lines == ["n,s,b"] + ["7,k,true"] * 4
    _refuse_occupied_output(str(tmp_path / "out"))


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["-e", "x"], "argument -e/--epochs: invalid int value: 'x'"),
        (["-o", "out", "--colour"], "unrecognized arguments: --colour"),
        ([], "the following arguments are required: in_file"),
        (["-o", "out", "-e", "0"], "argument -e/--epochs: must be at least 1, got 0"),
    ],
)
def test_bad_arguments_give_the_usage_error(synthesize, tmp_path, arguments, message):
    done = synthesize(*(["people.csv"] if arguments else []), *arguments, cwd=tmp_path)
    assert done.returncode == 2 and done.stderr.startswith("usage: synthesize") and message in done.stderr


def test_output_over_the_input_is_refused(synthesize, people):
    done = synthesize("people.csv", "-o", ".", cwd=people)
    assert done.returncode != 0 and "would replace the input file" in done.stderr
    assert os.path.exists(people / "people.csv")


@pytest.mark.parametrize(
    "in_file, config_file",
    [
        ("people.csv", "people.csv"),
        ("people.csv", "../{folder}/people.csv"),
        ("linked/people.csv", "people.csv"),  # the input reached through a linked folder
        ("people.csv", "alias.csv"),  # a symbolic link to the input
        ("people.csv", "hard.csv"),  # another hard link to it
    ],
)
def test_a_configuration_written_over_the_input_is_refused(synthesize, people, in_file, config_file):
    os.symlink(people, people / "linked")
    os.symlink(people / "people.csv", people / "alias.csv")
    os.link(people / "people.csv", people / "hard.csv")
    config_file = config_file.format(folder=people.name)
    done = synthesize(in_file, "-g", config_file, cwd=people)
    message = (
        f"The configuration path {os.path.join(people, config_file)!r} would replace the input file "
        f"{os.path.join(people, in_file)!r}"
    )
    assert refusal(done).startswith(message) and SPARK_STARTED not in done.stderr
    assert (people / "people.csv").read_text() == PEOPLE


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["-n", "0"], "argument -n/--num-rows: must be at least 1, got 0"),
        (["-e", "-2"], "argument -e/--epochs: must be at least 1, got -2"),
        (["-n", "5", "-e", "1", "-bs", "-1"], "argument -bs/--batch-size: must be at least 1, got -1"),
    ],
)
def test_counts_below_one_are_usage_errors(monkeypatch, capsys, arguments, message):
    monkeypatch.setattr(sys, "argv", ["synthesize", "people.csv", *arguments])
    with pytest.raises(SystemExit) as exit_:
        parse_args()
    error = capsys.readouterr().err
    assert exit_.value.code == 2 and error.startswith("usage: synthesize") and message in error


def test_counts_of_one_are_accepted(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["synthesize", "people.csv", "-n", "1", "-e", "1", "-bs", "1"])
    args = parse_args()
    assert (args.n, args.e, args.bs) == (1, 1, 1)


@pytest.mark.parametrize(
    "contents, refused",
    [
        (None, None),  # a missing folder
        ([], None),
        (EARLIER_OUTPUT, None),
        (["notes.txt"], "holds 'notes.txt'"),
        ([*EARLIER_OUTPUT, "todo.md"], "holds 'todo.md'"),
        (["part-00000/"], "holds 'part-00000'"),  # a folder, not a part file
        (["_SUCCESS.crc"], "holds '_SUCCESS.crc'"),
        (["part-list.txt"], "holds 'part-list.txt'"),  # named like a part file, not one
        ([f"part-00001-{JOB}.csv"], None),  # without the file counter
        (["part-00001-notes.txt"], "holds 'part-00001-notes.txt'"),
        (["part-00000"], "holds 'part-00000'"),
        ([f"part-00000-{JOB.upper()}-c000.csv"], "holds 'part-00000-"),
        ([f"part-00000-{JOB}-c000.csv.gz"], "holds 'part-00000-"),  # the command never compresses
        ([f"part-\u0660\u0660\u0660\u0660\u0660-{JOB}-c000.csv"], "holds 'part-\u0660"),  # digits, not ASCII ones
        ([".env"], "holds '.env'"),
        ("a plain file", "is an existing file"),
    ],
)
def test_only_an_earlier_output_may_be_written_over(tmp_path, contents, refused):
    out = tmp_path / "out"
    if isinstance(contents, str):
        out.write_text(contents)
    elif contents is not None:
        out.mkdir()
        for name in contents:
            (out / name).mkdir() if name.endswith("/") else (out / name).write_text("kept")
    if refused is None:
        _refuse_occupied_output(str(out))
    else:
        with pytest.raises(ValueError, match=re.escape(f"{str(out)!r} {refused}")):
            _refuse_occupied_output(str(out))


def test_odd_entries_are_refused_as_any_other(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    os.symlink(tmp_path, out / "part-00000")  # a part file's name on a link to a folder
    with pytest.raises(ValueError, match="holds 'part-00000'"):
        _refuse_occupied_output(str(out))
    os.remove(out / "part-00000")
    open(os.path.join(os.fsencode(out), b"notes\xff.txt"), "w").close()  # a name that is not UTF-8
    with pytest.raises(ValueError, match="holds 'notes"):
        _refuse_occupied_output(str(out))


def test_a_folder_that_spark_wrote_may_be_written_over(spark, tmp_path):
    out = str(tmp_path / "out")
    spark.createDataFrame([(1, "a"), (2, "b")], ["n", "s"]).write.csv(out, header=True)
    assert any(name.endswith(".crc") for name in os.listdir(out)) and "_SUCCESS" in os.listdir(out)
    _refuse_occupied_output(out)


def test_a_folder_of_notes_is_refused_before_the_input_is_read(synthesize, tmp_path):
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "todo.txt").write_text("call ann")
    done = synthesize("missing.csv", "-o", "notes", cwd=tmp_path)
    assert refusal(done).startswith("The output folder") and "'todo.txt'" in done.stderr
    assert (tmp_path / "notes" / "todo.txt").read_text() == "call ann"


def read_output(folder):
    """The command's output as a standard CSV reader reads it back."""
    return pd.concat(pd.read_csv(path) for path in sorted(glob.glob(str(folder / "*.csv"))))


def test_an_ordinary_csv_with_a_masked_column_goes_through_as_written(synthesize, tmp_path):
    # As pandas (or a spreadsheet) writes it: quotes inside a quoted cell doubled, line breaks inside one.
    rows = 40
    real = pd.DataFrame({
        "email": [f"user{i}@example.com" for i in range(rows)],
        "note": ['said "hi",\nthen left' if i % 3 == 0 else "plain" for i in range(rows)],
        "count": [i * 7 % 23 for i in range(rows)],
        "amount": [round(10 + i * 1.37 % 9, 2) for i in range(rows)],
    })
    real.to_csv(tmp_path / "in.csv", index=False)
    masks = [{"type": "CryptographicHashingMask", "columns": ["email"], "seed": "pepper" * 6}]
    (tmp_path / "conf.yaml").write_text(yaml.safe_dump({"train": {"masks": masks}}))
    # The mask runs in Spark's Python workers, which must find the package though no venv is active.
    done = synthesize("in.csv", "-c", "conf.yaml", "-e", "1", "-bs", "8", "-n", "30", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    synthetic = read_output(tmp_path / "out")
    assert len(synthetic) == 30 and list(synthetic.columns) == list(real.columns)
    assert synthetic["count"].dtype.kind == "i" and synthetic["amount"].dtype.kind == "f"
    assert set(synthetic["note"]) <= set(real["note"])
    assert not set(synthetic["email"]) & set(real["email"])


def test_a_users_choice_of_the_workers_interpreter_is_kept(synthesize, people, tmp_path):
    used = tmp_path / "used"
    python = tmp_path / "python"
    python.write_text(f'#!/bin/sh\ntouch "{used}"\nexec "{sys.executable}" "$@"\n')
    python.chmod(0o755)
    masks = [{"type": "CryptographicHashingMask", "columns": ["name"], "seed": "pepper" * 6}]
    (people / "conf.yaml").write_text(yaml.safe_dump({"train": {"masks": masks}}))
    done = synthesize("people.csv", "-c", "conf.yaml", "-e", "1", "-o", "out", cwd=people,
                      env={"PYSPARK_PYTHON": str(python)})
    assert done.returncode == 0, done.stderr
    assert used.exists()


HIDDEN_PATH = "hush-hush"  # a path of the user's that holds a secret: shown nowhere
PASSED_OVER_FOLDER = ("synthesize: warning: Spark cannot make its local folder in '{folder}/people.csv/tmp' "
                      "(java.nio.file.FileSystemException: {folder}/people.csv/tmp: Not a directory): it goes on with "
                      "the others.")
# case: (SPARK_LOCAL_DIRS, the spark-defaults.conf in SPARK_CONF_DIR, PYSPARK_SUBMIT_ARGS, the warning), each
# naming what Spark passes over and goes on without: a local folder it cannot make (under a file) beside one
# it can, or jars that do not exist
PASSED_OVER = {
    "SPARK_LOCAL_DIRS": ("{folder}/people.csv/tmp,{folder}/good", None, None, PASSED_OVER_FOLDER),
    "spark.local.dir": (None, "spark.local.dir {folder}/people.csv/tmp,{folder}/good\n", None, PASSED_OVER_FOLDER),
    "--jars": (None, None, f"--jars drivers/{HIDDEN_PATH}.jar pyspark-shell",
               "synthesize: warning: A jar that --jars in PYSPARK_SUBMIT_ARGS names does not exist (its path is not "
               "shown): Spark goes on without it."),
    "spark.jars": (None, f"spark.jars {{folder}}/{HIDDEN_PATH}/a.jar,drivers/b.jar\n", None,
                   "synthesize: warning: 2 jars that spark.jars in '{folder}/conf/spark-defaults.conf' names do not "
                   "exist (their paths are not shown): Spark goes on without them."),
}


@pytest.mark.parametrize("name", PASSED_OVER)
def test_what_spark_passes_over_at_its_start_is_said_in_one_warning(synthesize, people, name):
    local_dirs, defaults, submit_args, warning = PASSED_OVER[name]
    (people / "conf").mkdir()
    if defaults:
        (people / "conf" / "spark-defaults.conf").write_text(defaults.format(folder=people))
    env = {"SPARK_CONF_DIR": str(people / "conf")}
    if local_dirs:
        env["SPARK_LOCAL_DIRS"] = local_dirs.format(folder=people)
    if submit_args:
        env["PYSPARK_SUBMIT_ARGS"] = submit_args
    done = synthesize("people.csv", "-e", "1", "-bs", "2", "-o", "out", cwd=people, env=env)
    assert done.returncode == 0, done.stderr
    assert glob.glob(str(people / "out" / "*.csv"))
    # In place of Spark's stacks, one for each of its tries to make a folder there, or of its jar's path; and
    # Spark's log at its level, not of every stage.
    for mark in ("Failed to create", "JavaUtils", "DiskBlockManager", "\njava.", "\tat ", "Failed to add",
                 "DependencyUtils", " INFO ", HIDDEN_PATH):
        assert mark not in done.stderr, done.stderr
    # Spark's progress bar, drawn for a stage that takes a while (on a loaded machine, several), is no line of its log.
    logged = [line for line in done.stderr.splitlines() if line.strip() and not line.strip().startswith("[Stage ")]
    assert len(logged) < 12, done.stderr
    warnings = [line for line in done.stderr.splitlines() if "warning" in line.lower() or "ERROR" in line]
    assert warnings == [warning.format(folder=people)], done.stderr


REPLACED = "synthesize: warning: The master given by {where} is not used: the command runs Spark on local[1]."


# case: (PYSPARK_SUBMIT_ARGS, the spark-defaults.conf in SPARK_CONF_DIR, the file mine.conf, the master said
# to be replaced, which the line does not show, and where it was given)
GIVEN_MASTERS = {
    "--master": ("--master local[4] pyspark-shell", None, None, ("local[4]", "--master in PYSPARK_SUBMIT_ARGS")),
    "--master=": ("--master=local[4] pyspark-shell", None, None, ("local[4]", "--master in PYSPARK_SUBMIT_ARGS")),
    "--conf": ("--driver-memory 1g --conf spark.master=local[2] pyspark-shell", None, None,
               ("local[2]", "--conf spark.master in PYSPARK_SUBMIT_ARGS")),
    "spark-defaults.conf": (None, "spark.master : local[4]\n", None,
                            ("local[4]", "spark.master in '{folder}/conf/spark-defaults.conf'")),
    "--master over spark-defaults.conf": ("--master local[4] pyspark-shell", "spark.master local[2]\n", None,
                                          ("local[4]", "--master in PYSPARK_SUBMIT_ARGS")),
    "--properties-file instead of spark-defaults.conf": (
        "--properties-file {folder}/mine.conf pyspark-shell", "spark.master local[2]\n", "spark.master local[3]\n",
        ("local[3]", "spark.master in '{folder}/mine.conf'")),
}


@pytest.mark.parametrize("name", GIVEN_MASTERS)
def test_a_master_the_user_gives_is_said_to_be_replaced(synthesize, people, name):
    submit_args, defaults, mine, replaced = GIVEN_MASTERS[name]
    (people / "conf").mkdir()
    if defaults:
        (people / "conf" / "spark-defaults.conf").write_text(defaults)
    if mine:
        (people / "mine.conf").write_text(mine)
    (people / "jdk").mkdir()  # the run ends at the JVM's start, after the warning
    env = {"SPARK_CONF_DIR": str(people / "conf"), "JAVA_HOME": str(people / "jdk")}
    if submit_args:
        env["PYSPARK_SUBMIT_ARGS"] = submit_args.format(folder=people)
    done = synthesize("people.csv", "-o", "out", cwd=people, env=env)
    assert "JAVA_HOME" in refusal(done)
    warnings = [line for line in done.stderr.splitlines() if line.startswith("synthesize: warning:")]
    given, where = replaced
    assert warnings == [REPLACED.format(where=where.format(folder=people))]
    assert given not in done.stderr


def test_a_setting_the_locale_cannot_read_reaches_spark_as_pyspark_gives_it(synthesize, people):
    """A byte that is not UTF-8 (a Latin-1 shell's é, which Python reads as a lone surrogate) in
    PYSPARK_SUBMIT_ARGS: the run goes on, its master said to be replaced without its value."""
    env = {"PYSPARK_SUBMIT_ARGS": "--master local[2] --conf spark.app.name=caf\udce9 pyspark-shell"}
    done = synthesize("people.csv", "-o", "out", "-e", "1", "-bs", "2", cwd=people, env=env)
    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if line.startswith("synthesize:")]
    assert warnings == [REPLACED.format(where="--master in PYSPARK_SUBMIT_ARGS")]
    assert (people / "out" / "_SUCCESS").exists()


def test_the_java_options_of_the_environment_are_shown_nowhere(synthesize, people):
    # Every JVM prints them whole as it starts, the launcher's and Spark's.
    variables = ("JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS")
    env = {variable: "-Ddb.password=hush-hush" for variable in variables}
    done = synthesize("people.csv", "-o", "out", "-e", "1", "-bs", "2", cwd=people, env=env)
    assert done.returncode == 0, done.stderr
    assert "hush-hush" not in done.stderr and "hush-hush" not in done.stdout, done.stderr
    assert (people / "out" / "_SUCCESS").exists()


@pytest.mark.parametrize(
    "in_file, option, path, message",
    [
        ("data", "-g", "data/people.csv", "lies inside the input folder"),  # the input named by its folder
        ("data/*.csv", "-g", "data/people.csv", "would replace the input file"),  # by a pattern
        ("data/{people,other}.csv", "-g", "data/people.csv", "would replace the input file"),
        ("dat[a]/peo?le.csv", "-g", "data/people.csv", "would replace the input file"),
        ("data/[^x]*", "-g", "data/people.csv", "would replace the input file"),
        ("data", "-g", "data/deeper/notes.yaml", "lies inside the input folder"),
        ("data", "-o", "data/deeper", "lies inside the input folder"),
        ("data/*", "-o", "data/deeper/out", "lies inside the input folder"),  # under a folder the pattern matches
        ("data/people.csv", "-o", "data/people.csv/out",
         "lies under the input file '{folder}/data/people.csv', which is a file"),
    ],
)
def test_an_output_among_the_input_files_is_refused(synthesize, tmp_path, in_file, option, path, message):
    (tmp_path / "data" / "deeper").mkdir(parents=True)
    (tmp_path / "data" / "people.csv").write_text(PEOPLE)
    (tmp_path / "data" / "deeper" / "notes.yaml").write_text("kept")
    done = synthesize(in_file, option, path, cwd=tmp_path)
    assert message.format(folder=tmp_path) in refusal(done) and SPARK_STARTED not in done.stderr
    assert (tmp_path / "data" / "people.csv").read_text() == PEOPLE
    assert (tmp_path / "data" / "deeper" / "notes.yaml").read_text() == "kept"


MASKS_OVER_ONE_COLUMN = [{"type": "RedactionMask", "columns": ["name"]},
                         {"type": "CryptographicHashingMask", "columns": ["name"], "seed": "pepper" * 6}]


@pytest.mark.parametrize(
    "arguments, masks, status, message",
    [
        (["-g", "conf.yaml", "-c", "conf.yaml"], [], 2,
         "argument -g/--generate-config: not allowed with argument -c/--config"),
        (["-g", "new.yaml", "-o", "out"], [], 2, "argument -g/--generate-config: not allowed with argument -o/--out-file"),
        ([], [], 1, "Please specify an output folder with -o/--out-file, or a configuration file to write with "
                    "-g/--generate-config"),
        (["-o", "conf.yaml/deeper/out"], [], 1, "lies under '{folder}/conf.yaml', which is a file"),
        (["-c", "conf.yaml", "-o", "out"], [{"type": "CryptographicHashingMask", "columns": ["name"], "seed": "salt"}],
         1, "Seed must be at least 32 bytes long"),
        (["-c", "conf.yaml", "-o", "out"], MASKS_OVER_ONE_COLUMN, 1, "Column 'name' is rewritten by two masks"),
    ],
)
def test_what_the_command_line_and_the_configuration_tell_is_refused_before_spark_starts(
        synthesize, people, arguments, masks, status, message):
    (people / "conf.yaml").write_text(yaml.safe_dump({"train": {"masks": masks}}))
    done = synthesize("people.csv", *arguments, cwd=people)
    assert message.format(folder=people) in (refusal(done) if status == 1 else done.stderr) and done.returncode == status
    assert SPARK_STARTED not in done.stderr
    assert yaml.safe_load((people / "conf.yaml").read_text()) == {"train": {"masks": masks}}
    assert not (people / "out").exists() and not (people / "new.yaml").exists()


@pytest.mark.parametrize(
    "in_file, name",
    [("a:b.csv", "a:b.csv"), ("data", "data/c:d.csv"), ("data/*.csv", "data/c:d.csv"), ("data/p[e]ople.csv", "data/c:d.csv")],
)
def test_a_name_spark_cannot_read_is_refused_before_spark_starts(synthesize, tmp_path, in_file, name):
    (tmp_path / "data").mkdir()
    for path in ("a:b.csv", "data/c:d.csv", "data/people.csv"):
        (tmp_path / path).write_text(PEOPLE)
    done = synthesize(in_file, "-o", "out", cwd=tmp_path)
    message = f"The input file {str(tmp_path / name)!r} has a ':' in its name, which Spark cannot read"
    assert refusal(done).startswith(message) and SPARK_STARTED not in done.stderr


def test_a_file_named_like_a_glob_is_read_as_named_and_its_values_written_as_sampled(synthesize, tmp_path):
    # Spaces at the ends of a text value are part of it, and Spark's CSV writer trims them by default.
    (tmp_path / "in[1].csv").write_text("code,n\n" + "".join(f" A1 ,{k}\n" for k in range(6)))
    (tmp_path / "in1.csv").write_text("code,n\n" + "".join(f"B2,{k}\n" for k in range(6)))
    uri = (tmp_path / "in[1].csv").as_uri()  # percent-escaped, as a file: URI is
    done = synthesize(uri, "-e", "1", "-n", "4", "-bs", "2", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert list(read_output(tmp_path / "out")["code"]) == [" A1 "] * 4


def test_a_pattern_naming_an_existing_file_is_read_as_that_file_alone(synthesize, tmp_path):
    (tmp_path / "in[1].csv").write_text(PEOPLE)
    (tmp_path / "in1.csv").write_text(PEOPLE)
    # Read as a pattern, in[1].csv would stand for in1.csv, which -g would then write over.
    done = synthesize("in[1].csv", "-g", "in1.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "hyperparameters" in yaml.safe_load((tmp_path / "in1.csv").read_text())


def test_a_path_written_among_the_files_spark_lists_is_refused(synthesize, tmp_path):
    # A link inside the input folder reaches a file the command's own reading of the input never sees.
    (tmp_path / "data").mkdir()
    (tmp_path / "real.csv").write_text(PEOPLE)
    os.symlink(tmp_path / "real.csv", tmp_path / "data" / "linked.csv")
    done = synthesize("data", "-g", "real.csv", cwd=tmp_path)
    message = f"The configuration path {str(tmp_path / 'real.csv')!r} would replace the input file"
    assert done.returncode == 1 and message in done.stderr
    assert (tmp_path / "real.csv").read_text() == PEOPLE


UNCLOSED = "name,age,income\nann,31,50000.5\nbob,45,\"47000\ncy,28,42000.0\ndi,52,61000.25\n"


@pytest.mark.parametrize(
    "files, message",
    [
        ({"data/a.csv": PEOPLE, "data/README.txt": "secret notes\n"},
         "The input file '{folder}/data/README.txt' has another header than '{folder}/data/a.csv'"),
        ({"data/a.csv": UNCLOSED}, "The input file '{folder}/data/a.csv' has a quoted cell, opened on "
                                    "line 3, that is never closed"),
        ({"data/a.csv": PEOPLE.replace(",", ";")}, "The input file '{folder}/data/a.csv' seems to be "
                                                   "separated by ';' (its header reads as one column): the command "
                                                   "reads comma-separated files, and a one-column file whose "
                                                   "header holds ';' must quote it."),
    ],
)
def test_an_input_spark_would_misread_is_refused_before_training(synthesize, tmp_path, files, message):
    (tmp_path / "data").mkdir()
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    done = synthesize("data", "-e", "1", "-o", "out", cwd=tmp_path)
    assert refusal(done).startswith(message.format(folder=tmp_path))
    assert "secret" not in done.stderr and "47000" not in done.stderr and not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "files, message",
    [
        # Fewer fields than the header are missing cells, as pandas reads them; blank lines are skipped.
        ({"a.csv": "a,b,c\n1,2\n\n3,4,5\n"}, None),
        ({"a.csv": 'a,b\r\n"x,\r\n""y""",2\r\n3,'}, None),  # CRLF, a quoted line break, doubled quotes
        ({"a.csv": "a,b\n1,2\n", "b.csv": "", "c.csv": "a,b\n3,4"}, None),  # an empty file adds no row
        ({"a.csv": "a,b\n1,2\n3,4,5\n"}, "Line 3 of the input file '{folder}/a.csv' has 3 fields, more than the 2"),
        ({"a.csv": 'a,b\n"1\n2",3\n4,5,6\n'}, "Line 4 of the input file '{folder}/a.csv' has 3 fields"),
        ({"a.csv": "a,b\n1,2\r3,4,5\n"}, "Line 2 of the input file '{folder}/a.csv' ends in CR, but line 1 ends in LF"),
        ({"a.csv.gz": "a,b\n1,2,3\n"}, "Line 2 of the input file '{folder}/a.csv.gz' has 3 fields"),
        ({"a.csv": 'a,b\n1,"2\n3,4\n'}, "has a quoted cell, opened on line 2, that is never closed"),
        ({"a.csv": 'a,b\n1," 2""\n'}, "has a quoted cell, opened on line 2, that is never closed"),
        ({"a.csv": "a\tb\n1\t2\n"}, "seems to be separated by '\\t'"),
        ({"a.csv": "a|b;c|d\n"}, "seems to be separated by '|'"),
        ({"a.csv": "a;b\n1,5;2,25\n"}, "seems to be separated by ';'"),  # decimal commas in its rows
        ({"a.csv": "a,b\n1,2\n", "b.csv": "b,a\n1,2\n"}, "'{folder}/b.csv' has another header than '{folder}/a.csv'"),
        ({"a.csv": "a,b\n1,2\n", "b.csv": '"a","b"\n1,2\n'}, None),  # one header, quoted or not
    ],
)
def test_csv_files_spark_would_misread(tmp_path, files, message):
    paths = []
    for name, text in files.items():
        data = text.encode()
        (tmp_path / name).write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
        paths.append(str(tmp_path / name))
    if message is None:
        _check_csv_files(paths)
    else:
        with pytest.raises(ValueError, match=re.escape(message.format(folder=tmp_path))):
            _check_csv_files(paths)


SECOND_TRAIN_SECTION = """\
train:
  masks:
  - type: CryptographicHashingMask
    columns: [name]
    seed: pepper
hyperparameters:
  epochs: 1
train:
  masks: []
"""


def test_a_key_given_twice_in_a_configuration_file_is_refused_before_spark_starts(synthesize, people):
    (people / "conf.yaml").write_text(SECOND_TRAIN_SECTION)
    done = synthesize("people.csv", "-c", "conf.yaml", "-o", "out", cwd=people)
    assert "found the key 'train' twice, at line 1, column 1 and at line 8, column 1" in refusal(done)
    assert SPARK_STARTED not in done.stderr
    assert "pepper" not in done.stderr and not (people / "out").exists()


def config_of(tmp_path, text):
    (tmp_path / "conf.yaml").write_text(text)
    return get_config(argparse.Namespace(config=str(tmp_path / "conf.yaml"), e=None, bs=None, n=None))


def test_a_configuration_file_is_read_by_the_yaml_core_schema(tmp_path):
    config = config_of(tmp_path, (
        "train:\n"
        "  masks:\n"
        "  - {type: RedactionMask, columns: [no, yes, on, off, n, y]}\n"
        "  num_quantiles: 0100\n"
        "hyperparameters: {epochs: 0o17, batch_size: 0x10}\n"
    ))
    assert config.train.masks[0]["columns"] == ["no", "yes", "on", "off", "n", "y"]
    assert (config.train.num_quantiles, config.hyperparameters.epochs, config.hyperparameters.batch_size) == (100, 15, 16)


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("train:\n  masks:\n  - type: RedactionMask\n    columns: [a]\n    columns: [b]\n", yaml.YAMLError,
         "found the key 'columns' twice, at line 4, column 5 and at line 5, column 5"),
        ("hyperparameters: {epochs: 2, epochs: 3}\n", yaml.YAMLError,
         "found the key 'epochs' twice, at line 1, column 19 and at line 1, column 30"),
        ("train:\n  masks:\n  - {type: RedactionMask, columns: [a, true]}\n", ValueError,
         "Entry 0 of masks names the column True under \"columns\", which is bool and not text"),
    ],
)
def test_configuration_file_refusals(tmp_path, text, error, message):
    with pytest.raises(error, match=re.escape(message)):
        config_of(tmp_path, text)




def test_card_numbers_under_a_format_preserving_mask_come_out_as_other_digits(synthesize, tmp_path):
    # Spark reads a column of digits as integers, quoted or not: the mask takes their decimal text.
    cards = [str(4000_1234_5678_0000 + i * 7_919_113) for i in range(24)]
    lines = [f'"{card}",{i % 5}.5' if i % 2 else f"{card},{i % 5}.5" for i, card in enumerate(cards)]
    (tmp_path / "in.csv").write_text("card,amount\n" + "\n".join(lines) + "\n,2.5\n")
    (tmp_path / "conf.yaml").write_text(CARD_MASK)
    done = synthesize("in.csv", "-c", "conf.yaml", "-e", "1", "-bs", "8", "-n", "30", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    synthetic = pd.concat(pd.read_csv(path, dtype=str) for path in sorted(glob.glob(str(tmp_path / "out" / "*.csv"))))
    written = synthetic["card"].dropna()
    assert len(synthetic) == 30 and len(written) > 0
    assert all(len(card) == 16 and card.isdigit() for card in written)
    assert not set(written) & set(cards)


KILLED = "Spark's JVM ended unexpectedly (exit status -9)."
OUT_OF_MEMORY = ("Spark's JVM ran out of memory (java.lang.OutOfMemoryError). Give it more, for example with "
                 "PYSPARK_SUBMIT_ARGS='--driver-memory 4g pyspark-shell' before the command (the README's limits "
                 "say how large a table fits).")


def stopped_runs(tmp_path, user_environment, cases):
    """The command run for each case of STOPPING_THE_RUN at once, each in a folder of its own."""
    runs = []
    for number, case in enumerate(cases):
        folder = tmp_path / f"run{number}"
        folder.mkdir()
        (folder / "people.csv").write_text(PEOPLE)
        arguments = [sys.executable, "-c", STOPPING_THE_RUN, case, str(folder / "reached"), "people.csv", "-o", "out",
                     "-e", "1", "-bs", "2"]
        runs.append(dict(arguments=arguments, cwd=folder, env=user_environment))
    return zip(cases, [tmp_path / f"run{number}" for number in range(len(cases))],
               run_at_once(runs, at_once=len(runs)))


def test_a_jvm_that_ends_under_the_command_gives_one_line_on_a_loaded_machine(tmp_path, user_environment):
    # Six runs at once load the machine: a JVM's socket then closes well before its process is gone.
    cases = ["out of memory", "killed in the fit", "killed in the write"] * 2
    messages = {"out of memory": OUT_OF_MEMORY, "killed in the fit": KILLED, "killed in the write": KILLED}
    for case, folder, done in stopped_runs(tmp_path, user_environment, cases):
        assert the_one_line(done) == "error: " + messages[case], case
        assert not os.path.exists(folder / "out") and not done.left, case


def test_the_command_waits_a_moment_for_a_jvm_whose_connection_is_lost(tmp_path, user_environment):
    [(_, folder, done)] = stopped_runs(tmp_path, user_environment, ["ending late"])
    assert the_one_line(done) == "error: " + OUT_OF_MEMORY
    assert not os.path.exists(folder / "out") and not done.left
