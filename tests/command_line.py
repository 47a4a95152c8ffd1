"""What the synthesize command prints, read as its user reads it."""
import os
import subprocess
import sys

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
