"""The pandas source's kernels, driven directly over small arrays: keys and distinct values,
quantile edges, time values (timestamps in seconds, durations in microseconds), batch filling and the
reading of sampled codes."""
import math

import numpy as np
import pytest

from native import pandas_kernel_proof as kernels


@pytest.mark.parametrize(
    "values, distinct, counts",
    [
        (np.array([], dtype="int64"), [], []),
        ([], [], []),
        (np.array([3, 1, 3, 3]), [3, 1], [3, 1]),
        (np.array([True, False, True]), [True, False], [2, 1]),
        (np.arange(64) << 40, (np.arange(64) << 40).tolist(), [1] * 64),
        (["a\0b", "a\0c", "x\0", "x", "a\0b", ""], ["a\0b", "a\0c", "x\0", "x", ""], [2, 1, 1, 1, 1]),
        (["\ud800", "\udc00", "\ud800", "é", "e", "\U0001f600", "é"], ["\ud800", "\udc00", "é", "e", "\U0001f600"],
         [2, 1, 2, 1, 1]),
    ],
)
def test_distinct_values_in_order_of_first_appearance(values, distinct, counts):
    assert kernels.distinct(values) == (distinct, counts)


def test_every_nan_is_one_key_and_negative_zero_is_zero():
    values, counts = kernels.distinct(np.array([np.nan, -0.0, 0.0, -np.nan, 1.5]))
    assert np.isnan(values[0]) and values[1:] == [0.0, 1.5] and counts == [2, 2, 1]
    assert math.copysign(1.0, values[1]) == -1.0  # the value as first seen


@pytest.mark.parametrize(
    "values, count, edges",
    [
        ([5.0], 3, [5.0, 5.0, 5.0]),
        ([4.0, 1.0, 3.0, 2.0], 3, [1.0, 2.5, 4.0]),
        ([4.0, 1.0, 3.0, 2.0], 1, [1.0]),
        ([3.0, 1.0, 2.0], 2, [1.0, 3.0]),
        ([0.0, 10.0], 5, [0.0, 2.5, 5.0, 7.5, 10.0]),
        # Neighbours whose difference overflows: the edge between them stays finite.
        ([1.7e308, -1.7e308], 3, [-1.7e308, 0.0, 1.7e308]),
    ],
)
def test_quantile_edges_interpolate_between_sorted_neighbours(values, count, edges):
    assert kernels.quantiles(np.array(values), count) == edges


@pytest.mark.parametrize("ticks, per_micro, micros, seconds", [
    ([-1_500_000_000, -1, 0, 1_999_999_999, 86_400 * 10**9], 1000,
     [-1_500_000, -1, 0, 1_999_999, 86_400_000_000], [-1.5, -1e-9, 0.0, 1.999999999, 86_400.0]),
    ([-1_500_000, 253_402_214_400 * 10**6], 1, [-1_500_000, 253_402_214_400 * 10**6], [-1.5, 253_402_214_400.0]),
    ([], 1000, [], []),
])
def test_durations_floor_to_whole_microseconds_and_timestamps_keep_their_fraction(ticks, per_micro, micros, seconds):
    assert kernels.time_values(np.array(ticks, dtype="int64"), per_micro) == (micros, seconds)


VALUES = np.array([10, 11, 12, 13, 14])
MISSING = np.array([False, True, False, False, True])


@pytest.mark.parametrize(
    "start, count, options, expected",
    [
        (3, 4, dict(missing=MISSING, replacement=-1, code=2), ([13, -1, 10, -1], [0, 2, 0, 2])),
        (4, 5, dict(missing=MISSING, replacement=-1, code=1), ([-1, 10, -1, 12, 13], [1, 0, 1, 0, 0])),
        (1, 2, dict(missing=MISSING, replacement=-1), ([-1, 12], None)),
        (0, 5, {}, ([10, 11, 12, 13, 14], None)),
        (2, 0, dict(code=1), ([], [])),
    ],
)
def test_a_batch_wraps_round_to_the_first_row(start, count, options, expected):
    assert kernels.fill_batch(VALUES, start, count, **options) == expected


@pytest.mark.parametrize(
    "codes, listed, missing",
    [([], 1, []), ([0, 1, 1, 2], 2, [False, True, True, True]), ([3, -1, 0, 1], 1, [False, False, False, True]),
     ([1, 1], 0, [False, False])],
)
def test_sampled_codes_name_listed_missing_values(codes, listed, missing):
    assert kernels.missing_rows(np.array(codes, dtype="int64"), listed) == missing


S = 10**9
NAT = np.iinfo("int64").min


@pytest.mark.parametrize(
    "nanoseconds, code",
    [
        ([0, 86400 * S, -3 * 86400 * S], 0),  # days, before the epoch too
        ([86400 * S, 3600 * S], 1),
        ([60 * S, NAT], 2),  # NaT is no value
        ([7 * S], 3),
        ([S // 1000], 4),
        ([1000, 86400 * S], 5),
        ([1], 6),
        ([NAT], 0),
    ],
)
def test_the_time_unit_is_the_coarsest_every_value_lies_on(nanoseconds, code):
    assert kernels.time_unit(np.array(nanoseconds, dtype="int64")) == code


@pytest.mark.parametrize(
    "nanoseconds, code, rounded",
    [
        ([S + S // 2, -S - S // 2, S + S // 2 - 1], 3, [2 * S, -2 * S, S]),  # halves away from zero
        ([13 * 3600 * S, 11 * 3600 * S], 0, [86400 * S, 0]),
        ([S + 1, NAT], 6, [S + 1, NAT]),  # finer than microseconds, NaT: kept
    ],
)
def test_times_round_to_the_nearest_unit(nanoseconds, code, rounded):
    assert kernels.rounded_ticks(np.array(nanoseconds, dtype="int64"), code) == rounded


@pytest.mark.parametrize(
    "values, dtype, digits",
    [
        ([1.0, -2.0, 1e20], "float64", 0),
        ([0.5, 1.25, np.nan], "float64", 2),
        ([123456.789, 0.1], "float64", 3),
        ([1 / 3], "float64", 16),  # more than 15 digits: none
        # An arithmetic artefact a few units in the last place off a short decimal counts as it.
        ([0.1 + 0.2, 19.99, 1.1 * 3, 100 * 1.1], "float64", 2),
        ([2.5, 1.0, 2.0], "float64", 1),
        ([1.0000001], "float64", 7),
        ([1e15 + 0.5, 0.3], "float64", 1),
        ([np.float32(8.5) + np.float32(5.11), 0.25], "float32", 2),  # 13.610001 as a float32
        ([0.1, 0.25], "float32", 2),  # read as float32, not as the float64 they widen to
        ([1 / 3], "float32", 8),
    ],
)
def test_decimal_digits_are_the_fewest_that_write_every_value(values, dtype, digits):
    assert kernels.decimal_digits(np.array(values, dtype=dtype)) == digits


@pytest.mark.parametrize(
    "values, digits, rounded",
    [
        ([0.123456, 0.125, -0.375, 7.0], 2, [0.12, 0.12, -0.38, 7.0]),  # halves to even
        ([0.5, 2.5], 0, [0.0, 2.0]),
        ([1e300, 0.123], 16, [1e300, 0.123]),  # no digits: kept
    ],
)
def test_floats_round_to_their_digits(values, digits, rounded):
    assert kernels.rounded_to_digits(np.array(values), digits) == rounded
