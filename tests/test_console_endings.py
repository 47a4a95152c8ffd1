"""How the synthesize command ends when something stops it, run as its user runs it: Ctrl-C, SIGTERM or
SIGHUP at a step or as Spark starts, Spark's JVM killed, an output folder it cannot write, a session Spark
will not start (by the user's environment or spark-defaults.conf), and what TensorFlow would print first.
Each ends in one line, leaves nothing of the run (an earlier output in its folder as it was) and no
process, and shows nothing of a secret the user's settings hold."""
import os
import shutil
import signal
import sys

import pytest

from command_line import EARLIER_OUTPUT, STOPPING_THE_RUN, jvm_appeared, run_at_once, the_one_line

TABLE = "name,age,income\nann,31,50000.5\nbob,45,\ncy,28,42000.0\ndi,52,61000.25\nann,33,51000.0\nbob,40,47000.0\n"
HASHED_NAMES = "train:\n  masks:\n  - {type: CryptographicHashingMask, columns: [name], seed: " + "pepper" * 6 + "}\n"
MISSING_COLUMN = "train:\n  masks:\n  - {type: RedactionMask, columns: [nosuch]}\n"
RUN = ["table.csv", "-o", "made/out", "-e", "1", "-bs", "2"]  # made/out: folders the run makes
REPLACING = ["table.csv", "-o", "out", "-e", "1", "-bs", "2"]  # out: a folder that holds an earlier output
KILLED = "error: Spark's JVM ended unexpectedly (exit status -9)."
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
    "jvm killed in a replacing write": ("killed in the write", REPLACING, {}, None, 1, [KILLED]),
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
    "-Xmx in spark.driver.extraJavaOptions in spark-defaults.conf": (
        None, RUN, CONF, None, 1,
        ["(was …)", "Set by spark.driver.extraJavaOptions in '{folder}/conf/spark-defaults.conf'"]),
    "a word of spark.driver.extraJavaOptions the jvm takes for its class": (
        None, RUN, {"PYSPARK_SUBMIT_ARGS": f'--conf "spark.driver.extraJavaOptions=-Dx=1 {SECRET}" pyspark-shell'},
        None, 1, ["error: Spark cannot start its JVM: Error: Could not find or load main class …",
                  "Set by --conf spark.driver.extraJavaOptions in PYSPARK_SUBMIT_ARGS"]),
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
    for name, (driven, arguments, env, signum, _, _) in CASES.items():
        folder = folders[name] = tmp_path_factory.mktemp("ending")
        (folder / "table.csv").write_text(TABLE)
        (folder / "hashed.yaml").write_text(HASHED_NAMES)
        (folder / "missing.yaml").write_text(MISSING_COLUMN)
        (folder / "jdk").mkdir()
        (folder / "spark").mkdir()
        (folder / "killing-jdk" / "bin").mkdir(parents=True)
        (folder / "killing-jdk" / "bin" / "java").write_text(KILLING_JAVA.format(java=os.path.realpath(JAVA)))
        (folder / "killing-jdk" / "bin" / "java").chmod(0o755)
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
    return {name: (folders[name], done) for name, done in zip(CASES, run_at_once(runs, at_once=5))}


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
    assert not done.left

