"""Small deterministic tables shared by the tests and the benchmark."""
import numpy as np
import pandas as pd


def mixed_frame(rows=200, seed=0):
    """Ten columns of every common dtype; four of them have missing cells.

    float64 "amount" (NaN), int64 "count", nullable "Int64" "score" (<NA>), a 50-category
    string "city" (None), bool "active", datetime "created" (NaT), duration "wait",
    float32 "ratio", a 1000-category int "code" and an all-distinct int "id".
    """
    rng = np.random.default_rng(seed)
    missing = lambda share: rng.random(rows) < share  # noqa: E731

    amount = rng.lognormal(3.0, 1.0, rows)
    amount[missing(0.1)] = np.nan
    score = pd.array(rng.integers(0, 100, rows), dtype="Int64")
    score[missing(0.2)] = pd.NA
    cities = np.array([f"city_{i:02d}" for i in range(50)], dtype=object)
    city = cities[rng.integers(0, 50, rows)]
    city[missing(0.05)] = None
    created = pd.Series(
        pd.to_datetime(1_500_000_000 + rng.integers(0, 200_000_000, rows), unit="s")
    )
    created[missing(0.1)] = pd.NaT
    return pd.DataFrame(
        {
            "amount": amount,
            "count": rng.poisson(4, rows).astype("int64"),
            "score": score,
            "city": city,
            "active": rng.random(rows) < 0.3,
            "created": created,
            "wait": pd.to_timedelta(rng.integers(0, 86_400, rows), unit="s"),
            "ratio": rng.random(rows).astype("float32"),
            "code": rng.integers(0, 1000, rows).astype("int64"),
            "id": np.arange(rows, dtype="int64"),
        }
    )
