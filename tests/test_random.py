import inspect
import random

import numpy as np
import pytest
import tensorflow as tf

from quorvel3.utils import get_random_seed, set_random_seed


def draws():
    """One draw of each random source that set_random_seed seeds."""
    return random.random(), np.random.rand(), float(tf.random.uniform([]))


def draws_after_seeding_each_with(seed):
    random.seed(seed)
    np.random.seed(seed)
    tf.random.set_seed(seed)
    return draws()


@pytest.mark.parametrize("seed, same_as", [(0, 0), (1234, 1234), (True, 1), (False, 0), (np.int64(3), 3)])
def test_seeds_every_source_with_the_seed_unchanged(seed, same_as):
    assert set_random_seed(seed) is None
    assert draws() == draws_after_seeding_each_with(same_as)


@pytest.mark.parametrize(
    "seed, shown",
    [(1.0, "1.0 (of type <class 'float'>)"), ("7", "7 (of type <class 'str'>)"), (None, "None (of type <class 'NoneType'>)")],
)
def test_non_integer_seed_is_refused_before_seeding(seed, shown):
    random.seed(99)
    expected = random.random()
    random.seed(99)
    with pytest.raises(ValueError) as error:
        set_random_seed(seed=seed)
    assert str(error.value) == "Expected `seed` argument to be an integer. Received: seed=" + shown
    assert random.random() == expected


def test_numpy_refusal_leaves_python_seeded():
    with pytest.raises(ValueError):
        set_random_seed(2**32)
    after = random.random()
    random.seed(2**32)
    assert after == random.random()


def test_seed_draws_follow_set_random_seed():
    set_random_seed(42)
    first = [get_random_seed() for _ in range(5)]
    set_random_seed(42)
    assert [get_random_seed() for _ in range(5)] == first
    random.seed(42)
    assert first == [random.randint(1, 1_000_000_000) for _ in range(5)]
    assert all(type(seed) is int and 1 <= seed <= 1_000_000_000 for seed in first)


def test_seed_draw_bounds(monkeypatch):
    bounds = []
    monkeypatch.setattr(random, "randint", lambda low, high: bounds.append((low, high)) or high)
    assert get_random_seed() == 1_000_000_000
    assert bounds == [(1, 1_000_000_000)] and type(bounds[0][1]) is int


def test_signatures():
    assert list(inspect.signature(set_random_seed).parameters) == ["seed"]
    assert list(inspect.signature(get_random_seed).parameters) == []
    with pytest.raises(TypeError):
        get_random_seed(1)
    with pytest.raises(TypeError):
        set_random_seed()
