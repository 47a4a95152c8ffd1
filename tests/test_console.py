"""The synthesize command, run as a separate process (it owns its local Spark session)."""
import glob
import os
import re
import subprocess
import sys

import pytest
import yaml

from quorvel3.console_entry import _refuse_occupied_output, parse_args

PEOPLE = "name,age,income\nann,31,50000.5\nbob,45,\ncy,28,42000.0\ndi,52,61000.25\nann,33,51000.0\nbob,40,47000.0\n"


def synthesize(*arguments, cwd):
    code = "import sys; from quorvel3.console_entry import synthesize; sys.argv[0] = 'synthesize'; synthesize()"
    return subprocess.run([sys.executable, "-c", code, *arguments], cwd=cwd, capture_output=True, text=True)


@pytest.fixture
def people(tmp_path):
    (tmp_path / "people.csv").write_text(PEOPLE)
    return tmp_path


def test_config_written_by_g_is_read_back_by_c(people):
    generated = synthesize("people.csv", "-g", "conf.yaml", "-o", "ignored", cwd=people)
    assert generated.returncode == 0, generated.stderr
    assert generated.stdout.strip().endswith("YAML config written to conf.yaml")
    assert not (people / "ignored").exists()
    config = yaml.safe_load((people / "conf.yaml").read_text())
    assert config["hyperparameters"]["epochs"] > 0
    config["hyperparameters"]["batch_size"] = 4
    (people / "conf.yaml").write_text(yaml.safe_dump(config))

    trained = synthesize("people.csv", "-c", "conf.yaml", "-e", "1", "-n", "7", "-o", "out", cwd=people)
    assert trained.returncode == 0, trained.stderr
    lines = "".join(open(p).read() for p in glob.glob(str(people / "out" / "*.csv"))).splitlines()
    assert lines[0] == "name,age,income" and len(lines) == 8


def test_a_misspelt_mask_key_of_a_configuration_file_is_refused(people):
    masks = [{"type": "CryptographicHashingMask", "columns": ["name"], "sed": "pepper"}]
    (people / "conf.yaml").write_text(yaml.safe_dump({"train": {"masks": masks}}))
    done = synthesize("people.csv", "-c", "conf.yaml", "-e", "1", "-o", "out", cwd=people)
    assert done.returncode == 1 and "CryptographicHashingMask has no field 'sed'" in done.stderr
    assert "pepper" not in done.stderr and not (people / "out").exists()


def test_loading_the_command_leaves_tensorflow_unloaded(run_python):
    # The command sizes TensorFlow's thread pools before its runtime starts.
    code = "import sys, quorvel3.console_entry; print('tensorflow' in sys.modules)"
    assert run_python(code).strip() == "False"


def test_a_csv_of_identical_lines_gives_back_its_one_line(tmp_path):
    (tmp_path / "same.csv").write_text("n,s,b\n" + "7,k,true\n" * 6)
    done = synthesize("same.csv", "-e", "1", "-n", "4", "-bs", "2", "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = "".join(open(p).read() for p in glob.glob(str(tmp_path / "out" / "*.csv"))).splitlines()
    assert lines == ["n,s,b"] + ["7,k,true"] * 4


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["-e", "x"], "argument -e/--epochs: invalid int value: 'x'"),
        (["-o", "out", "--colour"], "unrecognized arguments: --colour"),
        ([], "the following arguments are required: in_file"),
        (["-o", "out", "-e", "0"], "argument -e/--epochs: must be at least 1, got 0"),
    ],
)
def test_bad_arguments_give_the_usage_error(tmp_path, arguments, message):
    done = synthesize(*(["people.csv"] if arguments else []), *arguments, cwd=tmp_path)
    assert done.returncode == 2 and done.stderr.startswith("usage: synthesize") and message in done.stderr


def test_output_over_the_input_is_refused(people):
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
def test_a_configuration_written_over_the_input_is_refused(people, in_file, config_file):
    os.symlink(people, people / "linked")
    os.symlink(people / "people.csv", people / "alias.csv")
    os.link(people / "people.csv", people / "hard.csv")
    config_file = config_file.format(folder=people.name)
    done = synthesize(in_file, "-g", config_file, cwd=people)
    message = (
        f"ValueError: The configuration path {os.path.join(people, config_file)!r} would replace the input file "
        f"{os.path.join(people, in_file)!r}"
    )
    assert done.returncode == 1 and message in done.stderr and "SparkSession" not in done.stderr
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


JOB = "5f1c0a2e-9b7d-4c3e-8a61-0d2f4b6c8e90"  # Spark names each part file by its write job
EARLIER_OUTPUT = [f"part-00000-{JOB}-c000.csv", f".part-00000-{JOB}-c000.csv.crc", "_SUCCESS", "._SUCCESS.crc"]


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


def test_a_folder_of_notes_is_refused_before_the_input_is_read(tmp_path):
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "todo.txt").write_text("call ann")
    done = synthesize("missing.csv", "-o", "notes", cwd=tmp_path)
    assert done.returncode == 1 and "ValueError: The output folder" in done.stderr and "'todo.txt'" in done.stderr
    assert (tmp_path / "notes" / "todo.txt").read_text() == "call ann"
