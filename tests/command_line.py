"""What the synthesize command prints, read as its user reads it."""
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# A -c file that masks the column "card" of 16-digit card numbers with format-preserving encryption.
CARD_MASK = f"""\
train:
  masks:
  - type: FormatPreservingEncryptionMask
    columns: [card]
    key: "{'A' * 32}"
    tweak: "{'B' * 14}"
    alphabet: "0123456789"
"""

# How the command's refusal and its note for files written with backslash escapes say to rewrite them.
BACKSLASH_REWRITE = ("a file of Spark's with spark.read.csv(path, header=True, multiLine=True).write.csv(new_path, "
                     "header=True, escape='\"'), another with pandas.read_csv(path, escapechar='\\\\', dtype=str, "
                     "keep_default_na=False).to_csv(new_path, index=False)")

# What a local Spark session prints to stderr as it starts.
SPARK_STARTED = "Setting default log level"

JOB = "5f1c0a2e-9b7d-4c3e-8a61-0d2f4b6c8e90"  # Spark names each part file by its write job
# The files of an earlier output of the command, which a run may replace.
EARLIER_OUTPUT = [f"part-00000-{JOB}-c000.csv", f".part-00000-{JOB}-c000.csv.crc", "_SUCCESS", "._SUCCESS.crc"]


def refusal(done):
    """The message of a refusal: status 1 and, as argparse prints a usage error, one last line of stderr
    under the command's name, with no traceback above it."""
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    last = done.stderr.rstrip("\n").split("\n")[-1]
    assert last.startswith("synthesize: error: "), done.stderr
    return last[len("synthesize: error: "):]


# The signals that a terminal starts a command with at their defaults, whatever the suite was started with:
# under nohup (SIGHUP ignored) or as a script's background job (SIGINT and SIGQUIT ignored) a command
# keeps the ignored ones, and would not end at the signals that the tests send.
TERMINAL_SIGNALS = ("HUP", "INT", "QUIT", "TERM")


def as_from_a_terminal(arguments, ignoring=()):
    """The command line that runs `arguments` with the terminal's signals at their defaults but those
    named in `ignoring` ("HUP": as nohup starts it), ignored. env resets them and then becomes the command
    (the same process); a preexec_fn could deadlock in the child of a threaded suite (see run_at_once)."""
    options = ["--default-signal=" + ",".join(name for name in TERMINAL_SIGNALS if name not in ignoring)]
    if ignoring:
        options.append("--ignore-signal=" + ",".join(ignoring))
    return [shutil.which("env") or "/usr/bin/env", *options, *arguments]


def run_in_shell(script, cwd, env, timeout=120):
    """Runs a bash script in which "$synthesize" is the installed command, as a user's shell runs it, with
    a time limit (an input that Spark waits on for ever must not hang the suite)."""
    command = os.path.join(os.path.dirname(sys.executable), "synthesize")
    return subprocess.run(as_from_a_terminal(["bash", "-c", script]), cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env={**env, "synthesize": command}, stdin=subprocess.DEVNULL)


# What a stack of Python or Java, Python's socket server and TensorFlow's own log print: none of it may
# reach a user whose run ended in one line.
STACK_MARKS = ("Traceback (most recent call last)", "\tat ", "Py4J", "py4j", "Exception occurred during processing")
TENSORFLOW_MARKS = ("tensorflow/", "oneDNN", "This TensorFlow binary")


def the_one_line(done, status=1):
    """The one `synthesize:` line of a run that ended in it, without its prefix: the exit status, that
    line alone among the command's own, and nothing printed of a stack or of TensorFlow's log."""
    assert done.returncode == status, done.stderr
    for mark in STACK_MARKS + TENSORFLOW_MARKS:
        assert mark not in done.stderr, done.stderr
    own = [line for line in done.stderr.splitlines() if line.startswith("synthesize:")]
    assert len(own) == 1, done.stderr
    return own[0].split(": ", 1)[1]


def processes_of_session(session):
    """The processes still alive in a session (a run started with start_new_session: the command, its JVM
    and Spark's Python workers), zombies aside."""
    alive = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            alive.append(int(entry))
    return alive


def none_left_of(session, within=10.0):
    """Whether every process of the session has ended, waiting a few seconds for those ending."""
    deadline = time.monotonic() + within
    while processes_of_session(session):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


# The command with a step of its run replaced, for the case named by its first argument (the second names
# the file that the run makes once it has reached the step; the rest is the command line): Spark's JVM
# killed by a task of the fit's first job or of the write's job, as the training stream is read, or as
# the sample goes to the write while the driver runs on; out of memory as the fit starts; ending a moment
# after its connection is lost (its process one that exits as at an OutOfMemoryError); stopped (SIGSTOP)
# as the fit starts or as Spark stops, its new output in place; the file system at READ_ONLY_AT made
# read-only in the write's job once the job has made its folder there, before its task writes; or the run
# reaching the read, the profile, the fit, the sample or the write and staying there (in the fit, on a line of
# its progress left open, as each epoch's report leaves it), or staying in Spark's stop, its new output in
# place.
STOPPING_THE_RUN = """
import os, signal, subprocess, sys, time
from pyspark.sql import DataFrame, SparkSession, functions as F
import quorvel3.api as api

case, reached_file = sys.argv[1], sys.argv[2]
prepare, fit, generate, to_local_iterator = api.prepare, api.fit, api.generate, DataFrame.toLocalIterator
stop = SparkSession.stop

def reached():
    open(reached_file, "w").close()

def jvm_of(frame):
    return frame.sparkSession.sparkContext._gateway.proc

def in_each_value(frame, act):
    column = frame.columns[0]
    def acting(value):
        act()
        return value
    return frame.withColumn(column, F.udf(acting, frame.schema[column].dataType)(column))

def killing_the_jvm(frame):
    jvm = jvm_of(frame).pid
    return in_each_value(frame, lambda: os.kill(jvm, signal.SIGKILL))

def staying(frame):
    return in_each_value(frame, lambda: (reached(), time.sleep(600)))

def stopping(process):
    reached()
    os.kill(process.pid, signal.SIGSTOP)

def read_only_once():
    if not os.path.exists(reached_file):
        reached()
        subprocess.run(["mount", "-o", "remount,ro", os.environ["READ_ONLY_AT"]], check=True)

def read_only_in_the_write(synth, config, spark=None):
    # Adaptive execution would run the stage of the values as a job of its own, before the write's.
    spark.conf.set("spark.sql.adaptive.enabled", "false")
    return in_each_value(generate(synth, config, spark=spark), read_only_once).repartition(1)

def again_and_again(step):
    def run(*args, **kwargs):
        reached()
        while True:
            step(*args, **kwargs)
    return run

def out_of_memory(synthesizer, df, config):
    df.sparkSession._jvm.java.util.ArrayList(2**31 - 2)

def ending_late(synthesizer, df, config):
    gateway = df.sparkSession.sparkContext._gateway
    jvm, gateway.proc = gateway.proc, subprocess.Popen(["sh", "-c", "sleep 2; exit 3"])
    jvm.kill()
    jvm.wait()
    df.count()

def killed_after_the_first_row(self, *args, **kwargs):
    rows = to_local_iterator(self, *args, **kwargs)
    yield next(rows)
    os.kill(jvm_of(self).pid, signal.SIGKILL)
    yield from rows

def killing_before_the_write(synth, config, spark=None):
    frame = generate(synth, config, spark=spark)
    jvm_of(frame).kill()
    time.sleep(1)
    return frame

if case == "killed in the fit":
    api.fit = lambda synthesizer, df, config: fit(synthesizer, killing_the_jvm(df), config)
elif case == "killed in the write":
    api.generate = lambda synth, config, spark=None: killing_the_jvm(generate(synth, config, spark=spark))
elif case == "killed in the training stream":
    DataFrame.toLocalIterator = killed_after_the_first_row
elif case == "killed before the write":
    api.generate = killing_before_the_write
elif case == "out of memory":
    api.fit = out_of_memory
elif case == "ending late":
    api.fit = ending_late
elif case == "stopped in the fit":
    api.fit = lambda synthesizer, df, config: (stopping(jvm_of(df)), fit(synthesizer, df, config))[1]
elif case == "stopped as spark stops":
    SparkSession.stop = lambda self: (stopping(self.sparkContext._gateway.proc), stop(self))
elif case == "made read-only in the write":
    api.generate = read_only_in_the_write
elif case == "staying in the read":
    DataFrame.inputFiles = again_and_again(DataFrame.inputFiles)
elif case == "staying in the profile":
    api.prepare = lambda df, config, masks=None: prepare(staying(df), config, masks=masks)
elif case == "staying in the fit":
    api.fit = again_and_again(fit)
elif case == "staying on the fit's progress line":
    api.fit = lambda *args: (sys.stdout.write("\\rTraining epoch  1 loss=1.00  "), reached(), time.sleep(600))
elif case == "staying in the sample":
    api.generate = again_and_again(generate)
elif case == "staying in the write":
    api.generate = lambda synth, config, spark=None: staying(generate(synth, config, spark=spark))
elif case == "staying in the stop":
    SparkSession.stop = lambda self: (reached(), time.sleep(600))
sys.argv = ["synthesize", *sys.argv[3:]]
from quorvel3.console_entry import synthesize
synthesize()
"""


def jvm_appeared(session):
    """Whether a JVM of Spark's start runs in the session: the one that builds the JVM's command line, or
    the JVM itself."""
    for pid in processes_of_session(session):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                words = cmdline.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(words[0]) == b"java" and b"org.apache.spark.deploy.SparkSubmit" in words:
            return True
    return False


def run_in_a_session(arguments, cwd, env, signal_once=None, timeout=300, ignoring=()):
    """Runs a command in a session of its own, as a terminal runs it (the signals named in `ignoring`
    ignored, see as_from_a_terminal), its output kept in files (a run that is waited on is never held up
    by a full pipe); where `signal_once` is (reached, signal), the signal is sent to the process group
    (SIGINT: Ctrl-C pressed) once reached(session) holds. Returns the finished process with `left`, the
    processes of its session still alive after a few seconds (killed then), `jvm_at_exit`, whether a
    JVM of its session was still alive as the command exited, and `ended_at`, the time of its exit."""
    with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
        process = subprocess.Popen(as_from_a_terminal(arguments, ignoring), cwd=cwd, env=env,
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, text=True,
                                   start_new_session=True)
        deadline = time.monotonic() + timeout
        if signal_once is not None:
            reached, signum = signal_once
            while not reached(process.pid) and process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            if process.poll() is None:
                os.killpg(process.pid, signum)
        try:
            process.wait(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        ended_at = time.time()
        jvm_at_exit = jvm_appeared(process.pid)
        left = [] if none_left_of(process.pid) else processes_of_session(process.pid)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        stdout.seek(0)
        stderr.seek(0)
        done = subprocess.CompletedProcess(arguments, process.returncode, stdout.read(), stderr.read())
    done.left = left
    done.jvm_at_exit = jvm_at_exit
    done.ended_at = ended_at
    return done


def run_at_once(runs, at_once):
    """The runs (the keyword arguments of run_in_a_session each), `at_once` of them at a time."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=at_once) as pool:
        return list(pool.map(lambda run: run_in_a_session(**run), runs))
