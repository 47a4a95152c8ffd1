import datetime as dt
import inspect

import numpy as np
import pytest

from quorvel3.utils.datetime_tools import np_timedelta64_to_timedelta


@pytest.mark.parametrize(
    "duration, expected",
    [
        (np.timedelta64(1500, "ms"), dt.timedelta(seconds=1, microseconds=500000)),
        (np.timedelta64(1, "ns"), dt.timedelta(0)),
        (np.timedelta64(1500, "ns"), dt.timedelta(microseconds=2)),  # halves round to even
        (np.timedelta64(2500, "ns"), dt.timedelta(microseconds=2)),
        (np.timedelta64(-1, "s"), dt.timedelta(seconds=-1)),
        (np.timedelta64(3, "D"), dt.timedelta(days=3)),
        (np.timedelta64(3 * 86400 * 10**9, "ns"), dt.timedelta(days=3)),  # the unit does not matter
    ],
)
def test_conversion(duration, expected):
    result = np_timedelta64_to_timedelta(np_timedelta=duration)
    assert type(result) is dt.timedelta and result == expected


@pytest.mark.parametrize(
    "duration, error",
    [
        (np.timedelta64("NaT"), ValueError),
        (np.timedelta64(1, "M"), TypeError),  # months have no fixed length
        (np.timedelta64(10**9, "D"), OverflowError),
    ],
)
def test_failures(duration, error):
    with pytest.raises(error):
        np_timedelta64_to_timedelta(duration)


def test_declared_types():
    signature = inspect.signature(np_timedelta64_to_timedelta)
    assert signature.parameters["np_timedelta"].annotation is np.timedelta64
    assert signature.return_annotation is dt.timedelta
