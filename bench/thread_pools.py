"""TensorFlow's thread pools: CPU and wall seconds of a default fit of cps1985 with TensorFlow's
own pools (one thread per core for intra-op and for inter-op work) and with the lean pools that
the synthesize command and these cases use. Each setting fits in a process of its own, since a
process sizes its pools once. BENCH_EPOCHS=2 shortens both fits for a quick check."""
import json
import os
import subprocess
import sys
import time
import warnings

from common import DATA_DIR, report

TABLE = os.path.join(DATA_DIR, "cps1985.csv.gz")
POOL_VARIABLES = ("TF_NUM_INTRAOP_THREADS", "TF_NUM_INTEROP_THREADS")
SETTINGS = {
    "default pools": {name: "0" for name in POOL_VARIABLES},  # 0: TensorFlow's own sizes
    "lean pools": {},  # what use_lean_thread_pools chooses
}


def fit_and_measure():
    """The child's part: one fit, its seconds and the pools' sizes printed as a JSON line."""
    import pandas as pd
    import tensorflow as tf

    from quorvel3.synthesizer import TableSynthesizer
    from quorvel3.utils import set_random_seed

    real = pd.read_csv(TABLE)
    set_random_seed(0)
    synth = TableSynthesizer.from_df(real)
    epochs = os.environ.get("BENCH_EPOCHS")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the default batch size is capped for small tables
        cpu, wall = time.process_time(), time.perf_counter()
        synth.fit(real, verbose=0, **({"epochs": int(epochs)} if epochs else {}))
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    threading = tf.config.threading
    print(json.dumps({"cpu": cpu, "wall": wall, "epochs": synth.n_training_epochs,
                      "intra": threading.get_intra_op_parallelism_threads(),
                      "inter": threading.get_inter_op_parallelism_threads()}))


def run_child(pools):
    environment = {name: value for name, value in os.environ.items() if name not in POOL_VARIABLES}
    code = "import sys; sys.path.append(sys.argv[1]); import thread_pools; thread_pools.fit_and_measure()"
    done = subprocess.run([sys.executable, "-P", "-c", code, os.path.dirname(os.path.abspath(__file__))],
                          env={**environment, **pools}, stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    figures = {name: run_child(pools) for name, pools in SETTINGS.items()}
    rows = []
    for name, figure in figures.items():
        pools = f"intra-op {figure['intra'] or 'default'}, inter-op {figure['inter'] or 'default'}"
        rows += [(f"{name}: fit CPU, s", figure["cpu"], f"{pools}, {figure['epochs']} epochs"),
                 (f"{name}: fit wall, s", figure["wall"], f"{os.cpu_count()} cores")]
    default, lean = figures["default pools"], figures["lean pools"]
    rows += [("CPU ratio, lean / default", lean["cpu"] / default["cpu"], "aim <= 0.5"),
             ("wall ratio, lean / default", lean["wall"] / default["wall"], "aim <= 1.1")]
    report("thread_pools", rows)


if __name__ == "__main__":
    main()
