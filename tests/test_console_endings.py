"""How the synthesize command ends when something stops it, run as its user runs it: Ctrl-C, SIGTERM or
SIGHUP at a step or as Spark starts, Spark's JVM killed or stopped, an output folder it cannot write, a file
system too small for the output or made read-only as it is written, a session Spark will not start (by the
user's environment or spark-defaults.conf), and what TensorFlow would print first. Each ends in one line,
leaves nothing of the run (an earlier output in its folder as it was; a folder the system would not remove,
named) and no process, and shows nothing of a secret the user's settings hold; but a signal once the new
output is in place ends a run that is done, and a SIGHUP to a command started with it ignored, as nohup
starts it, runs on."""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from command_line import (EARLIER_OUTPUT, STACK_MARKS, STOPPING_THE_RUN, jvm_appeared, run_at_once,
                          run_in_a_session, run_in_shell, the_one_line)

TABLE = "name,age,income\nann,31,50000.5\nbob,45,\ncy,28,42000.0\ndi,52,61000.25\nann,33,51000.0\nbob,40,47000.0\n"
HASHED_NAMES = "train:\n  masks:\n  - {type: CryptographicHashingMask, columns: [name], seed: " + "pepper" * 6 + "}\n"
MISSING_COLUMN = "train:\n  masks:\n  - {type: RedactionMask, columns: [nosuch]}\n"
RUN = ["table.csv", "-o", "made/out", "-e", "1", "-bs", "2"]  # made/out: folders the run makes
REPLACING = ["table.csv", "-o", "out", "-e", "1", "-bs", "2"]  # out: a folder that holds an earlier output
KILLED = "error: Spark's JVM ended unexpectedly (exit status -9)."
LOCAL = {"SPARK_LOCAL_DIRS": "{folder}/local"}  # Spark's local folder, where a JVM killed leaves its own
ENDING_BOUND = 20  # seconds from the step reached to the command's end, Spark's JVM stopped too
NO_TENSORFLOW_LEVEL = {"TF_CPP_MIN_LOG_LEVEL": None}  # TensorFlow's log as a user who never set it has it
CONF = {"SPARK_CONF_DIR": "{folder}/conf"}  # the folder of the case's spark-defaults.conf
NO_JAVA = {"JAVA_HOME": "{folder}/jdk"}  # a refusal that comes first needs no JVM
# The interpreter that the project's venv runs, outside the venv: it has no quorvel3, unless a PYTHONPATH
# lends it (the suite's own, which pytest's worker processes inherit).
BARE_PYTHON = os.path.realpath(sys.executable)
NO_PYTHONPATH = {"PYTHONPATH": None}
SECRET = "hush-hush"  # in a setting of the user's: shown nowhere
WITH_XMX = f"-Ddb.password={SECRET} -Xmx300m"  # Java options that spark-submit refuses, quoting them
# A Java that the system's out-of-memory killer kills (KILLED_AT): the JVM of Spark's launcher, which builds
# the JVM's command line, as it starts; Spark's JVM as it starts; or Spark's JVM once its gateway has told
# its port.
KILLING_JAVA = """#!/bin/bash
case "$KILLED_AT:$*" in
  launcher:*org.apache.spark.launcher.Main*) kill -KILL $$ ;;
  *:*org.apache.spark.launcher.Main*) ;;
  jvm:*) kill -KILL $$ ;;
  gateway:*) info="$_PYSPARK_DRIVER_CONN_INFO_PATH"
             (while [ -d "${{info%/*}}" ] && [ ! -e "$info" ]; do sleep 0.05; done; kill -KILL $$) & ;;
esac
exec {java} "$@"
"""
KILLING_JDK = "{folder}/killing-jdk"
# A Java 25, on which Spark 3.5 does not run, as Spark's start meets it: its version, its launcher's JVM
# (here the real Java's), and Spark's JVM failing on Hadoop's call to getSubject.
JAVA_25 = """#!/bin/bash
case "$*" in
  -version) echo 'openjdk version "25" 2025-09-16' >&2 ;;
  *org.apache.spark.launcher.Main*) exec {java} "$@" ;;
  *) echo 'Exception in thread "main" java.lang.UnsupportedOperationException: getSubject is not supported' >&2
     echo '	at java.base/javax.security.auth.Subject.getSubject(Subject.java:277)' >&2
     exit 1 ;;
esac
"""
NOT_UTF8 = "caf\udce9"  # the byte 0xE9 of a Latin-1 shell, as Python reads it (surrogateescape)

EARLIER = {name: f"{name} of an earlier run\n".encode() for name in EARLIER_OUTPUT}  # in out/ before each run

# case: (the command: a case of STOPPING_THE_RUN or the installed command, its arguments, its environment,
# the signal sent once the run has reached its step (the installed command: once Spark's JVM has appeared),
# its status, the words of its one line)
CASES = {
    "ctrl-c at the read": ("staying in the read", RUN, {}, signal.SIGINT, 130, ["interrupted"]),
    "ctrl-c at the profile": ("staying in the profile", RUN, {}, signal.SIGINT, 130, ["interrupted"]),
    "ctrl-c at the fit": ("staying in the fit", RUN, {}, signal.SIGINT, 130, ["interrupted"]),
    "ctrl-c at the sample": ("staying in the sample", RUN, {}, signal.SIGINT, 130, ["interrupted"]),
    "ctrl-c at the write": ("staying in the write", RUN, {}, signal.SIGINT, 130, ["interrupted"]),
    "sigterm at the fit": ("staying in the fit", RUN, {}, signal.SIGTERM, 143, ["terminated"]),
    "ctrl-c on the fit's progress line": ("staying on the fit's progress line", RUN, {}, signal.SIGINT, 130,
                                          ["interrupted"]),
    "sighup at the profile": ("staying in the profile", RUN, {}, signal.SIGHUP, 129, ["terminated"]),
    "ctrl-c as spark starts": (None, RUN, {}, signal.SIGINT, 130, ["interrupted"]),
    "sigterm as spark starts": (None, RUN, {}, signal.SIGTERM, 143, ["terminated"]),
    "jvm killed in the training stream": ("killed in the training stream", RUN, NO_TENSORFLOW_LEVEL, None, 1,
                                          [KILLED]),
    # Masked values have reached the accumulator server, whose connection from the JVM then ends too.
    "jvm killed before the write": ("killed before the write", [*RUN, "-c", "hashed.yaml"], {}, None, 1, [KILLED]),
    # A write cut short leaves the earlier output as it was.
    "jvm killed in a replacing write": ("killed in the write", REPLACING, LOCAL, None, 1, [KILLED]),
    "jvm stopped in the fit": ("stopped in the fit", RUN, LOCAL, None, 1,
                               ["error: Spark's JVM stayed stopped for 5 s (a SIGSTOP or SIGTSTP sent to it), so the "
                                "run was ended."]),
    "ctrl-c at a replacing write": ("staying in the write", REPLACING, {}, signal.SIGINT, 130, ["interrupted"]),
    "sigterm at a replacing write": ("staying in the write", REPLACING, {}, signal.SIGTERM, 143, ["terminated"]),
    # Refused before Spark starts: Spark could not.
    "output under /proc": (None, ["table.csv", "-o", "/proc/x"], {"JAVA_HOME": "/nonexistent"}, None, 1,
                           ["error: The output path '/proc/x' cannot be written", "No such file or directory"]),
    "too little driver memory": (None, RUN, {"PYSPARK_SUBMIT_ARGS": "--driver-memory 300m pyspark-shell"}, None, 1,
                                 ["error: Spark cannot start its session:", "System memory 314572800",
                                  "at least 450 MB", "PYSPARK_SUBMIT_ARGS='--driver-memory"]),
    "java home without java": (None, RUN, {"JAVA_HOME": "{folder}/jdk"}, None, 1,
                               ["JAVA_HOME is '{folder}/jdk', which holds no Java"]),
    "tensorflow before a refusal": (None, [*RUN, "-c", "missing.yaml"], NO_TENSORFLOW_LEVEL, None, 1,
                                    ["RedactionMask at position 0 names the column 'nosuch'"]),
    "a value spark refuses in spark-defaults.conf": (
        None, RUN, CONF, None, 1,
        ["error: Spark cannot start its session: spark.sql.shuffle.partitions should be int, but was … Set by",
         "Set by spark.sql.shuffle.partitions in '{folder}/conf/spark-defaults.conf': mend or remove it"]),
    "spark local dirs under a file": (
        None, RUN, {"SPARK_LOCAL_DIRS": "{folder}/table.csv/tmp"}, None, 1,
        ["error: Spark cannot make its local folder in '{folder}/table.csv/tmp' (java.nio.file.",
         "SPARK_LOCAL_DIRS names it: point SPARK_LOCAL_DIRS at folders Spark can write, or unset it."]),
    "spark.local.dir under a file": (
        None, RUN, CONF, None, 1,
        ["error: Spark cannot make its local folder in '{folder}/table.csv/tmp'",
         "Set by spark.local.dir in '{folder}/conf/spark-defaults.conf'"]),
    "spark home without spark": (None, RUN, {"SPARK_HOME": "{folder}/spark", **NO_JAVA}, None, 1,
                                 ["error: SPARK_HOME is '{folder}/spark', which holds no Spark",
                                  "unset it to use the package's own Spark"]),
    "spark home on no folder": (None, RUN, {"SPARK_HOME": "{folder}/nowhere", **NO_JAVA}, None, 1,
                                ["error: SPARK_HOME is '{folder}/nowhere', which holds no Spark"]),
    "workers without the package": (
        None, [*RUN, "-c", "hashed.yaml"], {"PYSPARK_PYTHON": BARE_PYTHON, **NO_PYTHONPATH}, None, 1,
        [f"error: Spark's Python workers cannot import quorvel3: they run '{BARE_PYTHON}'"]),
    "submit args without pyspark-shell": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": "--driver-memory 1g"}, None, 1,
        ["PYSPARK_SUBMIT_ARGS does not end with pyspark-shell, where pyspark needs pyspark-shell as its last word",
         "Missing application resource.", "add it at the end (PYSPARK_SUBMIT_ARGS='... pyspark-shell')."]),
    # The variable is never shown: it may hold a secret setting.
    "submit args with a secret, without pyspark-shell": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": "--conf spark.hadoop.fs.s3a.secret.key=hush-hush"}, None, 1,
        ["PYSPARK_SUBMIT_ARGS does not end with pyspark-shell"]),
    "submit args set empty": (None, RUN, {"PYSPARK_SUBMIT_ARGS": ""}, None, 1,
                              ["PYSPARK_SUBMIT_ARGS is set empty, where pyspark needs pyspark-shell", "unset it"]),
    "driver memory the jvm cannot read": (
        None, RUN, CONF, None, 1,
        ["error: Spark cannot start its JVM: Invalid maximum heap size: -Xmx… Set by",
         "Set by spark.driver.memory in '{folder}/conf/spark-defaults.conf'"]),
    # spark-submit's and the JVM's refusals that quote a value of the user's.
    "a --conf setting without =": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f'--conf "spark.hadoop.fs.s3a.secret.key {SECRET}" pyspark-shell'}, None,
        1, ["error: Spark cannot start its JVM: Error: Invalid argument to --conf: … Set by",
            "Set by --conf spark.hadoop.fs.s3a.secret.key in PYSPARK_SUBMIT_ARGS: mend or remove it there."]),
    "-Xmx in --conf spark.driver.extraJavaOptions": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f'--conf "spark.driver.extraJavaOptions={WITH_XMX}" pyspark-shell'},
        None, 1, ["error: Spark cannot start its JVM: Error: Not allowed to specify max heap(Xmx) memory settings "
                  "through java options (was …).",
                  "Set by --conf spark.driver.extraJavaOptions in PYSPARK_SUBMIT_ARGS"]),
    "-Xmx in --driver-java-options": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f'--driver-java-options "{WITH_XMX}" pyspark-shell'},
        None, 1, ["(was …)", "Set by --driver-java-options in PYSPARK_SUBMIT_ARGS"]),
    # The Java options of the environment, which every JVM takes (the launcher's JVM too, whose reason
    # goes to the launcher's script).
    "-Xmx in JAVA_TOOL_OPTIONS": (
        None, RUN, {"JAVA_TOOL_OPTIONS": f"-Ddb.password={SECRET} -Xmx{SECRET}"}, None, 1,
        ["error: Spark cannot start its JVM: Invalid maximum heap size: -Xmx… Set by JAVA_TOOL_OPTIONS in the "
         "environment: mend or remove it there."]),
    "-Xmx too small in _JAVA_OPTIONS": (
        None, RUN, {"_JAVA_OPTIONS": f"-Ddb.password={SECRET} -Xmx10k"}, None, 1,
        ["the JVM of its launcher", "Spark's JVMs also take the Java options of _JAVA_OPTIONS"]),
    "-Xmx in spark.driver.extraJavaOptions in spark-defaults.conf": (
        None, RUN, CONF, None, 1,
        ["(was …)", "Set by spark.driver.extraJavaOptions in '{folder}/conf/spark-defaults.conf'"]),
    "a word of spark.driver.extraJavaOptions the jvm takes for its class": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f'--conf "spark.driver.extraJavaOptions=-Dx=1 {SECRET}" pyspark-shell'},
        None, 1, ["error: Spark cannot start its JVM: Error: Could not find or load main class …",
                  "Set by --conf spark.driver.extraJavaOptions in PYSPARK_SUBMIT_ARGS"]),
    # Reasons of Spark's that name no setting, told with the setting and where it was written.
    "a --files file that does not exist": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f"--files {SECRET}/notes.txt pyspark-shell"}, None, 1,
        ["error: Spark cannot start its session: File file:{folder}/… does not exist. Set by --files in "
         "PYSPARK_SUBMIT_ARGS: mend or remove it there."]),
    "a size spark cannot read": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f"--conf spark.sql.files.maxPartitionBytes={SECRET} pyspark-shell"}, None,
        1, ["Failed to parse byte string: … Set by --conf spark.sql.files.maxPartitionBytes in PYSPARK_SUBMIT_ARGS"]),
    "a --properties-file that does not exist": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f"--properties-file {SECRET}.conf pyspark-shell"}, None, 1,
        ["error: Spark cannot start its JVM: the properties file '…' does not exist. Set by --properties-file in "
         "PYSPARK_SUBMIT_ARGS"]),
    "a setting without its --conf": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f"--driver-memory 1g spark.jdbc.password={SECRET} pyspark-shell"}, None, 1,
        ["error: Spark cannot start its JVM: word 3 of PYSPARK_SUBMIT_ARGS, spark.jdbc.password=…, is not an option "
         "of spark-submit", "(PYSPARK_SUBMIT_ARGS='--conf spark.jdbc.password=... pyspark-shell')."]),
    "java home on a java spark does not run on": (
        None, RUN, {"JAVA_HOME": "{folder}/jdk25"}, None, 1,
        ["getSubject is not supported.", "JAVA_HOME is '{folder}/jdk25', a Java 25, which Spark 3.5 does not run on: "
         "point JAVA_HOME at a Java 8, 11 or 17"]),
    # A value of the user's stands as a word of Spark's text, or inside one of its keys: shown as Spark's.
    "a name inside the key spark refuses": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f"--conf spark.app.name=sql --conf spark.sql.shuffle.partitions={SECRET} "
                                           "pyspark-shell"}, None, 1,
        ["error: Spark cannot start its session: spark.sql.shuffle.partitions should be int, but was … Set by --conf "
         "spark.sql.shuffle.partitions in PYSPARK_SUBMIT_ARGS: mend or remove it there."]),
    "a name that is a word of spark's reason": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f"--conf spark.app.name=int --conf spark.sql.shuffle.partitions={SECRET} "
                                           "pyspark-shell"}, None, 1,
        ["spark.sql.shuffle.partitions should be int, but was … Set by --conf spark.sql.shuffle.partitions in"]),
    # Killed as the system's out-of-memory killer kills a process.
    "jvm killed as it starts": (
        None, RUN, {"JAVA_HOME": KILLING_JDK, "KILLED_AT": "jvm"}, None, 1,
        ["error: Spark cannot start its JVM: Spark's JVM ended unexpectedly (exit status -9)."]),
    "launcher's jvm killed as it starts": (
        None, RUN, {"JAVA_HOME": KILLING_JDK, "KILLED_AT": "launcher"}, None, 1,
        ["error: Spark cannot start its JVM: the JVM of its launcher, which builds the JVM's command line, ended "
         "before it gave one (the launcher's exit status 1)."]),
    # Its JVM or its session, whichever the kill finds starting.
    "jvm killed as its gateway opens": (
        None, RUN, {"JAVA_HOME": KILLING_JDK, "KILLED_AT": "gateway"}, None, 1,
        ["error: Spark cannot start its ", "Spark's JVM ended unexpectedly (exit status -9)."]),
    # A variable holding a byte that the locale's encoding cannot read, where Spark cannot start.
    "spark home not utf-8": (None, RUN, {"SPARK_HOME": f"{{folder}}/{NOT_UTF8}/spark"}, None, 1,
                             ["error: SPARK_HOME holds a byte that is not UTF-8", "(its value is not shown)"]),
    "java home not utf-8": (None, RUN, {"JAVA_HOME": f"{{folder}}/{NOT_UTF8}/jdk"}, None, 1,
                            ["error: JAVA_HOME holds a byte that is not UTF-8", "(its value is not shown)"]),
    "pyspark python not utf-8": (None, RUN, {"PYSPARK_PYTHON": f"{{folder}}/{NOT_UTF8}/python"}, None, 1,
                                 ["error: PYSPARK_PYTHON holds a byte that is not UTF-8", "(its value is not shown)"]),
    "submit args not utf-8, without pyspark-shell": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f"--conf spark.app.name={NOT_UTF8}"}, None, 1,
        ["PYSPARK_SUBMIT_ARGS does not end with pyspark-shell"]),
}
# Once the new output is in place the run is done: a signal then cuts Spark's stop short (as CASES), and so
# does a JVM that does not answer.
DONE = {
    "ctrl-c as spark stops": ("staying in the stop", REPLACING, {}, signal.SIGINT, 0, []),
    "sigterm as spark stops": ("staying in the stop", REPLACING, {}, signal.SIGTERM, 0, []),
    "jvm stopped as spark stops": ("stopped as spark stops", REPLACING, LOCAL, None, 0, []),
}
# case: the spark-defaults.conf that its SPARK_CONF_DIR holds
SPARK_DEFAULTS = {
    "a value spark refuses in spark-defaults.conf": f"spark.sql.shuffle.partitions {SECRET}\n",
    "spark.local.dir under a file": "# written as users write it\nspark.local.dir  {folder}/table.csv/tmp\n",
    "driver memory the jvm cannot read": f"spark.driver.memory={SECRET}\n",
    "-Xmx in spark.driver.extraJavaOptions in spark-defaults.conf":
        f"spark.driver.extraJavaOptions {WITH_XMX}\n",
}
# The folders whose path holds a byte that is not UTF-8: Spark's, Java's and the interpreter's, as links.
JAVA = os.path.join(os.environ["JAVA_HOME"], "bin", "java") if "JAVA_HOME" in os.environ else shutil.which("java")
NOT_UTF8_LINKS = {"spark": os.path.dirname(__import__("pyspark").__file__),
                  "jdk": os.path.dirname(os.path.dirname(os.path.realpath(JAVA))), "python": sys.executable}


@pytest.fixture(scope="module")
def endings(tmp_path_factory, user_environment):
    """Every case run at once (a few at a time), each in a folder of its own."""
    installed = os.path.join(os.path.dirname(sys.executable), "synthesize")
    folders, runs = {}, []
    for name, (driven, arguments, env, signum, _, _) in {**CASES, **DONE}.items():
        folder = folders[name] = tmp_path_factory.mktemp("ending")
        (folder / "table.csv").write_text(TABLE)
        (folder / "hashed.yaml").write_text(HASHED_NAMES)
        (folder / "missing.yaml").write_text(MISSING_COLUMN)
        (folder / "jdk").mkdir()
        (folder / "spark").mkdir()
        (folder / "killing-jdk" / "bin").mkdir(parents=True)
        (folder / "killing-jdk" / "bin" / "java").write_text(KILLING_JAVA.format(java=os.path.realpath(JAVA)))
        (folder / "killing-jdk" / "bin" / "java").chmod(0o755)
        (folder / "jdk25" / "bin").mkdir(parents=True)
        (folder / "jdk25" / "bin" / "java").write_text(JAVA_25.format(java=os.path.realpath(JAVA)))
        (folder / "jdk25" / "bin" / "java").chmod(0o755)
        (folder / NOT_UTF8).mkdir()
        for link, target in NOT_UTF8_LINKS.items():
            (folder / NOT_UTF8 / link).symlink_to(target)
        if name in SPARK_DEFAULTS:
            (folder / "conf").mkdir()
            (folder / "conf" / "spark-defaults.conf").write_text(SPARK_DEFAULTS[name].format(folder=folder))
        (folder / "out").mkdir()
        for file, content in EARLIER.items():
            (folder / "out" / file).write_bytes(content)
        given = {key: value.format(folder=folder) for key, value in env.items() if value is not None}
        environment = {**user_environment, **given}
        for key in (key for key, value in env.items() if value is None):
            environment.pop(key, None)
        reached = folder / "reached"
        command = [installed] if driven is None else [sys.executable, "-c", STOPPING_THE_RUN, driven, str(reached)]
        step_reached = jvm_appeared if driven is None else lambda _, reached=reached: reached.exists()
        runs.append(dict(arguments=[*command, *arguments], cwd=folder, env=environment,
                         signal_once=None if signum is None else (step_reached, signum)))
    return {name: (folders[name], done) for name, done in zip(folders, run_at_once(runs, at_once=5))}


def ended_soon_after_its_step(folder, done):
    """Whether the command ended within ENDING_BOUND of reaching its step, where it has one."""
    reached = folder / "reached"
    return not reached.exists() or done.ended_at - reached.stat().st_mtime < ENDING_BOUND


def nothing_in_the_local_folder(folder):
    local = folder / "local"
    return not local.exists() or not any(local.iterdir())


@pytest.mark.parametrize("name", CASES)
def test_the_command_ends_in_one_line_leaving_nothing_of_the_run(endings, name):
    folder, done = endings[name]
    _, _, _, _, status, words = CASES[name]
    line = the_one_line(done, status)
    assert done.stdout.endswith("\n") or not done.stdout, done.stdout  # the line starts on a line of its own
    assert SECRET not in done.stderr and SECRET not in done.stdout
    for word in words:
        assert word.format(folder=folder) in line, done.stderr
    assert not (folder / "made").exists() and not os.path.exists("/proc/x")
    assert {file.name: file.read_bytes() for file in (folder / "out").iterdir()} == EARLIER
    assert not done.left and nothing_in_the_local_folder(folder) and ended_soon_after_its_step(folder, done)


@pytest.mark.parametrize("name", DONE)
def test_a_signal_once_the_new_output_is_in_place_ends_the_run_as_done(endings, name):
    folder, done = endings[name]
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("Training Complete.\n"), done.stdout
    assert not [line for line in done.stderr.splitlines() if line.startswith("synthesize:")], done.stderr
    for mark in STACK_MARKS:
        assert mark not in done.stderr, done.stderr
    written = {file.name: file.read_bytes() for file in (folder / "out").iterdir()}
    parts = [name for name in written if re.fullmatch(r"part-.*\.csv", name)]
    assert written["_SUCCESS"] == b"" and len(parts) == 1 and parts[0] not in EARLIER, sorted(written)
    assert written[parts[0]].startswith(b"name,age,income\n")
    assert not done.left and nothing_in_the_local_folder(folder) and ended_soon_after_its_step(folder, done)


# A note of 2,000 characters a row: 1,000 rows of the sample make an output of 2 MB.
NOTES = "note,age\n" + "".join(f"{letter * 2000},{age}\n" for letter, age in zip("abcdefgh", range(20, 28)))
SAMPLE = ["-e", "1", "-bs", "2", "-n", "1000"]
BIG_EARLIER = {**EARLIER, EARLIER_OUTPUT[0]: b"x" * 2_000_000}
# case: (the size of the file system that holds the output folder, the earlier output there, the -o path, the
# folder that the run leaves, where the file system is made read-only in the write's job, once the job has
# made its folder there)
SMALL_DISKS = {
    "a first write": ("1m", None, "disk/made/out", None),  # folders the run makes
    "a replacing write": ("3m", BIG_EARLIER, "disk/out", None),  # room for either output, not for both
    "a replacing write made read-only": ("3m", EARLIER, "disk/out", "disk/out/.synthesize-writing-*"),
    "a first write made read-only": ("3m", None, "disk/made/out", "disk/made"),
}


def mounted_tmpfs(folder, size):
    """A tmpfs of the size at the folder, or a skip where the tests may not mount one."""
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"a tmpfs cannot be mounted here ({mounted.stderr.strip() or mounted.returncode})")


@pytest.fixture(scope="module")
def full_disks(tmp_path_factory, user_environment):
    """Each case run at once, its output folder on a small tmpfs, unmounted afterwards."""
    installed = os.path.join(os.path.dirname(sys.executable), "synthesize")
    folders, runs = {}, []
    try:
        for name, (size, earlier, out, left) in SMALL_DISKS.items():
            folder = folders[name] = tmp_path_factory.mktemp("disk")
            (folder / "notes.csv").write_text(NOTES)
            mounted_tmpfs(folder / "disk", size)
            if earlier is not None:
                (folder / out).mkdir()
                for file, content in earlier.items():
                    (folder / out / file).write_bytes(content)
            command = [installed]
            if left is not None:
                command = [sys.executable, "-c", STOPPING_THE_RUN, "made read-only in the write", str(folder / "reached")]
            runs.append(dict(arguments=[*command, "notes.csv", "-o", out, *SAMPLE], cwd=folder,
                             env={**user_environment, "READ_ONLY_AT": str(folder / "disk")}))
        yield {name: (folders[name], done) for name, done in zip(folders, run_at_once(runs, at_once=4))}
    finally:
        for folder in folders.values():
            subprocess.run(["umount", "--lazy", str(folder / "disk")], capture_output=True)


@pytest.mark.parametrize("name", SMALL_DISKS)
def test_a_write_the_disk_refuses_ends_in_one_line(full_disks, name):
    folder, done = full_disks[name]
    _, earlier, out, left = SMALL_DISKS[name]
    line = the_one_line(done)
    told = f"error: writing the output into '{folder / out}' failed: "
    told += "Read-only file system." if left else "No space left on device."
    told += " The earlier output there is kept as it was." if earlier else ""
    if left:  # the folder the system would not remove, named: the next run would refuse it
        [left] = glob.glob(str(folder / left))
        told += f" The folder '{left}' that the run made could not be removed; delete it before the next run."
    assert line == told, done.stderr
    assert "FileUtil" not in done.stderr  # Hadoop's warning of the folder it could not delete
    for letter in "abcdefgh":
        assert letter * 20 not in done.stderr  # no value of the output's
    kept = {file.name: file.read_bytes() for file in (folder / out).iterdir() if file.is_file()} if earlier else {}
    assert kept == (earlier or {})
    earlier_output = {folder / out, *(folder / out / file for file in earlier)} if earlier else set()
    named = {Path(left), *Path(left).rglob("*")} if left else set()
    assert set((folder / "disk").rglob("*")) - earlier_output - named == set()  # nothing else of the run's
    assert not done.left and not done.jvm_at_exit  # the file system free to unmount once the command ends


def test_a_command_started_with_sighup_ignored_runs_on_to_its_end_after_a_sighup(tmp_path, user_environment):
    # As nohup starts it: the command keeps SIGHUP ignored, and so the run and its output.
    (tmp_path / "table.csv").write_text(TABLE)
    installed = os.path.join(os.path.dirname(sys.executable), "synthesize")
    done = run_in_a_session([installed, *RUN], cwd=tmp_path, env=user_environment,
                            signal_once=(jvm_appeared, signal.SIGHUP), ignoring=("HUP",))
    assert done.returncode == 0, done.stderr
    assert "synthesize: terminated" not in done.stderr
    assert list((tmp_path / "made" / "out").glob("part-*.csv")) and not done.left
    assert not done.jvm_at_exit  # ended before the command, whose end a script may take as the run's


IGNORED_BY_THE_SUITE = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM]


def ignored_signals(status):
    """The signals that a process's /proc status text says it ignores."""
    mask = int(next(line for line in status.splitlines() if line.startswith("SigIgn:")).split()[1], 16)
    return {signum for signum in IGNORED_BY_THE_SUITE if mask >> (signum - 1) & 1}


def test_the_tests_start_each_command_as_a_terminal_does_however_the_suite_was_started(tmp_path, user_environment):
    # The suite run under nohup, or as a script's background job, ignores some: its commands must not.
    found = {signum: signal.signal(signum, signal.SIG_IGN) for signum in IGNORED_BY_THE_SUITE}
    try:
        in_a_session = run_in_a_session(["cat", "/proc/self/status"], cwd=tmp_path, env=user_environment)
        under_nohup = run_in_a_session(["cat", "/proc/self/status"], cwd=tmp_path, env=user_environment,
                                       ignoring=("HUP",))
        in_a_shell = run_in_shell("cat /proc/$$/status", cwd=tmp_path, env=user_environment)
    finally:
        for signum, handler in found.items():
            signal.signal(signum, handler)
    assert ignored_signals(in_a_session.stdout) == ignored_signals(in_a_shell.stdout) == set()
    assert ignored_signals(under_nohup.stdout) == {signal.SIGHUP}
