"""The synthesize command on tables of growing size and width, at its defaults but one epoch: wall and CPU
seconds and the peak resident memory of the command's process tree (the JVM and Spark's Python workers
included), of the driver's Python and of the JVM, per size, and the 10-million-row figures over the
1-million-row ones.
    scripts/bench scale               1, 3 and 10 million rows of 8 columns and 1 million of 50; -n 10,000,000
                                      from 10,000 rows of 8 and of 50 columns (and -n 1,000,000 from the 50, which
                                      the 10 million's peak is set against); 1 million rows with a column of 1
                                      million distinct ids; 50,000 rows of 20 and of 30 text columns of 1,000
                                      categories each, with max_deep_categories 1000 (the deep model learns them)
    python scale.py 1m 10k-n10m ...   only the named sizes, run directly from bench/
SCALE_DIR (default: a folder under the system's temporary one) keeps the written files between runs;
a run still going after SCALE_TIMEOUT seconds (default 3600) is stopped, and shows exit -9."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from common import report

GB = 2**30
VENV_BIN = os.path.dirname(sys.executable)
# name: (rows written, rows asked with -n or None, the table's kind: KINDS)
SIZES = {
    "1m": (10**6, None, "8"),
    "3m": (3 * 10**6, None, "8"),
    "10m": (10**7, None, "8"),
    "1m-50": (10**6, None, "50"),
    "10k-n10m": (10**4, 10**7, "8"),
    "10k50-n1m": (10**4, 10**6, "50"),
    "10k50-n10m": (10**4, 10**7, "50"),
    "1m-ids": (10**6, None, "8-ids"),
    "50k-cat20": (5 * 10**4, None, "cat20"),
    "50k-cat30": (5 * 10**4, None, "cat30"),
}
# The 8 columns' kinds, which the 50-column table repeats.
KINDS_OF_COLUMNS = ("amount", "rate", "active", "opened", "region", "grade", "score")
CHUNK = 10**6
# A run still going after this many seconds is stopped, its process tree killed (SCALE_TIMEOUT).
TIME_LIMIT = float(os.environ.get("SCALE_TIMEOUT", 3600))


def column(kind, rows, rng):
    """One column of the 8-column table's kind."""
    if kind == "amount":
        return np.round(rng.lognormal(4, 1, rows), 2)
    if kind == "rate":
        return rng.normal(0.05, 0.01, rows)
    if kind == "active":
        return rng.random(rows) < 0.3
    if kind == "opened":
        days = pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 8000, rows), unit="D")
        return pd.Series(days).dt.strftime("%Y-%m-%d")
    if kind == "region":
        return rng.choice(["N", "S", "E", "W", "C"], rows)
    if kind == "grade":
        return rng.choice(["A1", "A2", "B1", "B2", "C1", "C2", "D"], rows)
    return np.where(rng.random(rows) < 0.1, np.nan, np.round(rng.normal(600, 50, rows), 1))


def table(rows, start, kind, rng):
    """Rows start..start+rows of the table of `kind`. "8": an id, two numbers, a boolean, ISO dates, two
    short codes and a number 10% missing ("8-ids": and a text id, distinct in every row); "50": the id and
    those seven kinds of column seven times over; "cat20", "cat30": that many text columns of 1,000
    categories each, some far more frequent than others."""
    ids = np.arange(start, start + rows)
    if kind.startswith("cat"):
        codes = [f"k{k:03d}" for k in range(1000)]
        weights = 1 / np.arange(1, 1001)
        return pd.DataFrame({f"c{j:02d}": rng.choice(codes, rows, p=weights / weights.sum())
                             for j in range(int(kind[3:]))})
    names = KINDS_OF_COLUMNS if kind != "50" else [f"{k}_{i}" for i in range(7) for k in KINDS_OF_COLUMNS]
    frame = pd.DataFrame({"id": ids, **{name: column(name.split("_")[0], rows, rng) for name in names}})
    if kind == "8-ids":
        frame["account"] = [f"AC{i:09d}" for i in rng.permutation(ids)]
    return frame


def written(folder, rows, kind):
    path = os.path.join(folder, f"table-{rows}{'' if kind == '8' else '-' + kind}.csv")
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(0)
    with open(path + ".part", "w") as out:
        for start in range(0, rows, CHUNK):
            chunk = table(min(CHUNK, rows - start), start, kind, rng)
            chunk.to_csv(out, index=False, header=start == 0)
    os.rename(path + ".part", path)
    return path


def config_of(folder, kind):
    """The -c file of a table of many categories: the deep model learns columns of up to 1,000 of them."""
    if not kind.startswith("cat"):
        return None
    path = os.path.join(folder, "max-deep-categories-1000.yaml")
    with open(path, "w") as out:
        out.write("train:\n  max_deep_categories: 1000\n")
    return path


def tree_of(root):
    """The process ids of root and all its descendants, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def role_of(pid, root):
    """"driver" for the command's own process, "jvm" for a Java process, else "workers"."""
    if pid == root:
        return "driver"
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return "jvm" if comm.read().strip() == "java" else "workers"
    except OSError:
        return "workers"


def usage_of(pid):
    """(resident bytes, CPU seconds) of one process, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    ticks = os.sysconf("SC_CLK_TCK")
    return int(fields[21]) * os.sysconf("SC_PAGE_SIZE"), (int(fields[11]) + int(fields[12])) / ticks


def run_command(path, out, rows_asked, config):
    """Runs the command as a user does; returns (exit status, wall s, CPU s, peak RSS of the tree and of
    its roles (role_of), last stderr line, seconds of its stages). CPU counts every process of the tree
    as last seen alive, polled twice a second; each peak is its own, at whatever time it came; the stages
    end as training completes (reading, profiling, the fit) and as the write begins (sampling and handing
    the sample to Spark), the write taking the rest."""
    command = [os.path.join(VENV_BIN, "synthesize"), path, "-o", out, "-e", "1"]
    if rows_asked:
        command += ["-n", str(rows_asked)]
    if config:
        command += ["-c", config]
    environment = {k: v for k, v in os.environ.items() if k not in ("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON")}
    start = time.perf_counter()
    with tempfile.TemporaryFile() as printed, tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(command, stdout=printed, stderr=errors, env=environment)
        peak, peaks, cpu, trained, writing = 0, {}, {}, None, None
        while process.poll() is None:
            if trained is None:
                printed.seek(0)
                if b"Training Complete." in printed.read():
                    trained = time.perf_counter() - start
            if writing is None and os.path.exists(os.path.join(out, "_temporary")):
                writing = time.perf_counter() - start
            resident = {}
            for pid in tree_of(process.pid):
                usage = usage_of(pid)
                if usage:
                    role = role_of(pid, process.pid)
                    resident[role] = resident.get(role, 0) + usage[0]
                    cpu[pid] = usage[1]
            peak = max(peak, sum(resident.values()))
            for role, size in resident.items():
                peaks[role] = max(peaks.get(role, 0), size)
            if time.perf_counter() - start > TIME_LIMIT:
                for pid in tree_of(process.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            time.sleep(0.5)
        wall = time.perf_counter() - start
        errors.seek(0)
        lines = errors.read().decode(errors="replace").strip().splitlines()
    stages = (trained, writing and trained and writing - trained, writing and wall - writing)
    return process.returncode, wall, sum(cpu.values()), (peak, peaks), lines[-1] if lines else "", stages


def rows_written(out):
    count = 0
    for name in os.listdir(out):
        if name.endswith(".csv"):
            with open(os.path.join(out, name), "rb") as part:
                count += max(0, sum(1 for _ in part) - 1)
    return count


def main(names):
    folder = os.environ.get("SCALE_DIR") or os.path.join(tempfile.gettempdir(), "quorvel3-bench-scale")
    os.makedirs(folder, exist_ok=True)
    figures = {}
    for name in names:
        rows, asked, kind = SIZES[name]
        path = written(folder, rows, kind)
        out = os.path.join(folder, "out-" + name)
        shutil.rmtree(out, ignore_errors=True)  # an earlier run's, perhaps cut short
        status, wall, cpu, (peak, peaks), last, stages = run_command(path, out, asked, config_of(folder, kind))
        count = rows_written(out) if status == 0 else 0
        figures[name] = (wall, cpu, peak)
        note = f"exit {status}, {count:,} rows written" + ("" if status == 0 else f": {last[:100]}")
        split = ", ".join(f"{stage} {seconds:,.0f} s" for stage, seconds in
                          zip(("to the fit's end", "sampling", "writing"), stages) if seconds is not None)
        report("scale", [
            (f"{name} wall, s", wall, note),
            (f"{name} stages", split or "-", "read, profile and fit; sample and hand over; write"),
            (f"{name} CPU, s", cpu, "every process of the tree"),
            (f"{name} peak RSS of the tree, GB", peak / GB, "the JVM and Spark's Python workers included"),
            (f"{name} peak RSS of the driver's Python, GB", peaks.get("driver", 0) / GB, "the command's process"),
            (f"{name} peak RSS of the JVM, GB", peaks.get("jvm", 0) / GB, ""),
        ])
    if "10k50-n1m" in figures and "10k50-n10m" in figures:
        report("scale", [("10k50 -n 10m / -n 1m peak RSS", figures["10k50-n10m"][2] / figures["10k50-n1m"][2],
                          "the sample held in slices: aim <= 1.5")])
    if "1m" in figures and "10m" in figures:
        ratios = [b / a for a, b in zip(figures["1m"], figures["10m"])]
        report("scale", [
            ("10m / 1m wall", ratios[0], "aim <= 10"),
            ("10m / 1m CPU", ratios[1], ""),
            ("10m / 1m peak RSS", ratios[2], "aim well under 10"),
        ])


if __name__ == "__main__":
    main(sys.argv[1:] or list(SIZES))
