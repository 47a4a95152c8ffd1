"""Each privacy mask over one column: values/s on pandas and on Spark (local[4]), each against a
plain pandas Series.map of the same library calls on the same values."""
import base64
import datetime as dt
import hashlib
import hmac
import math
import os
import random
import re
import secrets
import string
import sys

import numpy as np
import pandas as pd
import rstr
from Crypto.Cipher import AES
from ff3 import FF3Cipher

from common import local_spark, report, timed

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in [*sys.path, os.environ.get("PYTHONPATH", "")] if p)

from quorvel3.mask.masks import (  # noqa: E402
    BucketingMask,
    CryptographicHashingMask,
    DateShiftMask,
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    FormatPreservingHashingMask,
    RedactionMask,
    ReplacementMask,
    TimeExtractionMask,
)

FULL = 1_000_000
# The cipher masks build a cipher for every value (about 0.2 ms each): fewer values for them.
SLOW = 20_000
SECRET = "0123456789abcdef" * 2
PRINTABLE = string.ascii_letters + string.digits + " " + string.punctuation


def texts(n):
    return pd.Series([f"user{i:07d}" for i in range(n)], dtype=object)


def numbers(n):
    return pd.Series(np.arange(n) % 1000 / 7.0)


def days(n):
    return pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(n) % 3650, unit="D"))


def hmac_hex(v):
    return hmac.new(SECRET.encode(), str(v).encode(), hashlib.sha256).hexdigest()


def ff3_encrypt(v):
    cipher = FF3Cipher.withCustomAlphabet(key="A" * 32, tweak="B" * 14, alphabet=PRINTABLE)
    cipher.minLen, cipher.maxLen = 2, 64
    return cipher.encrypt(v)


def bucket(v, low=0.0, size=10):
    n = math.floor((v - low) / size)
    return f"{low + size * n}:{low + size * (n + 1)}"


def salted_string(v):
    random.seed(int.from_bytes(hashlib.sha256((v + SECRET).encode()).digest(), "big"))
    return rstr.rstr(PRINTABLE, len(v))


def shifted(v):
    return v + dt.timedelta(days=secrets.choice(range(-5, 6)))


def week(v):
    return (v.timetuple().tm_yday + dt.date(v.year, 1, 1).isoweekday() - 2) // 7 + 1


def siv(v):
    ciphertext, tag = AES.new(SECRET.encode(), AES.MODE_SIV).encrypt_and_digest(v.encode())
    return base64.b64encode(ciphertext).decode() + base64.b64encode(tag).decode()


def redact(v):
    v = v.replace("\n", "")
    n = math.ceil(len(v) * 0.5)
    return re.sub("^.{%d}" % n, "x" * n, v)


def replace(v):
    return re.sub("[0-9]", "#", v)


CASES = [
    (CryptographicHashingMask(columns=["v"], seed=SECRET), texts, FULL, hmac_hex),
    (FormatPreservingEncryptionMask(columns=["v"], key="A" * 32, tweak="B" * 14), texts, SLOW, ff3_encrypt),
    (BucketingMask(columns=["v"], lower_bound=0, upper_bound=200, bucket_size=10), numbers, FULL, bucket),
    (FormatPreservingHashingMask(columns=["v"], salt=SECRET), texts, 200_000, salted_string),
    (DateShiftMask(columns=["v"]), days, FULL, shifted),
    (TimeExtractionMask(columns=["v"], time_part="WEEK_OF_YEAR"), days, FULL, week),
    (DeterministicEncryptionMask(columns=["v"], key=SECRET), texts, SLOW, siv),
    (RedactionMask(columns=["v"], portion=0.5, replacement_value="x"), texts, FULL, redact),
    (ReplacementMask(columns=["v"], pattern="[0-9]", replacement_value="#"), texts, FULL, replace),
]

# The same columns built by Spark itself (no pandas conversion to time).
SPARK_COLUMNS = {
    texts: "concat('user', lpad(cast(id as string), 7, '0'))",
    numbers: "cast(id % 1000 as double) / 7",
    days: "date_add(date'2020-01-01', cast(id % 3650 as int))",
}


def spark_session():
    return local_spark("local[4]", "quorvel3-bench-masks")


def main():
    spark = spark_session()
    # Start Spark's Python workers (and their imports) before anything is timed.
    warm_up = spark.range(64).selectExpr("cast(id as string) as v").repartition(4)
    CASES[0][0].transform(warm_up).write.format("noop").mode("overwrite").save()
    for mask, make, n, plain in CASES:
        name = type(mask).__name__
        series = make(n)
        frame = pd.DataFrame({"v": series})
        map_seconds, _ = timed(series.map, plain)
        pandas_seconds, _ = timed(mask.transform, frame)
        column = spark.range(n).selectExpr(f"{SPARK_COLUMNS[make]} as v").cache()
        column.count()
        spark_seconds, _ = timed(lambda: mask.transform(column).write.format("noop").mode("overwrite").save())
        column.unpersist()
        size = f"{n:,} values"
        report(
            "masks",
            [
                (f"{name} pandas values/s", n / pandas_seconds, f"{map_seconds / pandas_seconds:.2f}x Series.map, {size}"),
                (f"{name} Spark values/s", n / spark_seconds, f"{map_seconds / spark_seconds:.2f}x Series.map, {size}"),
            ],
        )
    spark.stop()


if __name__ == "__main__":
    main()
