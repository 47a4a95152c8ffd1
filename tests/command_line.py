"""What the synthesize command prints, read as its user reads it."""
import os
import subprocess
import sys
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


def refusal(done):
    """The message of a refusal: status 1 and, as argparse prints a usage error, one last line of stderr
    under the command's name, with no traceback above it."""
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    last = done.stderr.rstrip("\n").split("\n")[-1]
    assert last.startswith("synthesize: error: "), done.stderr
    return last[len("synthesize: error: "):]


def run_in_shell(script, cwd, env, timeout=120):
    """Runs a bash script in which "$synthesize" is the installed command, as a user's shell runs it, with
    a time limit (an input that Spark waits on for ever must not hang the suite)."""
    command = os.path.join(os.path.dirname(sys.executable), "synthesize")
    return subprocess.run(["bash", "-c", script], cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          env={**env, "synthesize": command}, stdin=subprocess.DEVNULL)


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
