"""QuantileTransformer: continuous columns through their quantile edges onto a normal or uniform feature and back."""
import pickle

import cloudpickle
import numpy as np
import pytest
import tensorflow as tf

from quorvel3.meta import AffineMeta
from quorvel3.transformer.transformers.quantile_mapper import QuantileTransformer, interp_1d_tf, round_and_cast

EDGES = np.array([0.0, 10.0, 20.0])
REFS = np.array([0.0, 0.5, 1.0])
CLIP_MIN, CLIP_MAX = -4.753424, 4.7507577  # float32 normal quantiles at 1e-6 and 0.999999


def quantile(inverse=False, edges=EDGES, refs=REFS, dtype="float64", distribution="normal", col="x"):
    return QuantileTransformer(col, inverse, edges, refs, dtype, distribution)


@pytest.mark.parametrize(
    "storage, layer, quantile_dtype, image_max",
    [
        ("float32", "float32", "float32", np.float32(1 - 1e-6)),
        ("float64", "float64", "float64", 1 - 1e-6),
        ("int32", "int32", "float64", 1 - 1e-6),
        ("int64", "int64", "float64", 1 - 1e-6),
    ],
)
def test_from_meta_dtypes_and_bounds(storage, layer, quantile_dtype, image_max):
    meta = AffineMeta(name="price", observed_dtype=storage, quantiles=[0.0, 10.0, 20.0])
    forward, inverse = QuantileTransformer.from_meta(meta, False), QuantileTransformer.from_meta(meta, True)
    assert forward.name == inverse.name == "QuantileTransformer_price"
    assert forward.dtype == layer and forward._engine_dtype == tf.float32
    assert forward.quantiles.dtype == forward.references.dtype == quantile_dtype
    np.testing.assert_allclose(forward.references.numpy(), [0.0, 0.5, 1.0])
    assert forward.bounds_threshold.numpy() == np.asarray(1e-6, quantile_dtype)
    assert forward.domain_min.numpy() == np.asarray(1e-6, quantile_dtype)
    assert forward.domain_max.numpy() == np.asarray(20, quantile_dtype) - np.asarray(1e-6, quantile_dtype)
    assert inverse.image_max.numpy() == image_max and inverse.image_min.numpy() == np.asarray(1e-6, quantile_dtype)
    assert not hasattr(forward, "image_min") and not hasattr(inverse, "domain_min")
    assert forward.columns == forward.features == ["price"] and forward.columns is not forward.columns


def test_integer_edges_keep_their_dtype_and_a_zero_threshold():
    forward = quantile(edges=np.array([3, 10, 20], dtype="int64"), dtype="int64")
    assert forward.quantiles.dtype == tf.int64 and forward.references.dtype == tf.float64
    assert forward.bounds_threshold.dtype == tf.int64 and forward.bounds_threshold.numpy() == 0
    assert (forward.domain_min.numpy(), forward.domain_max.numpy()) == (3, 20)


def test_target_distributions():
    normal, uniform = quantile(), quantile(distribution="uniform")
    assert normal.distribution.dtype == tf.float32 and normal.output_clip_min.dtype == tf.float32
    assert normal.output_clip_min.numpy() == pytest.approx(CLIP_MIN, abs=1e-5)
    assert normal.output_clip_max.numpy() == pytest.approx(CLIP_MAX, abs=1e-5)
    assert type(uniform.distribution).__name__ == "Uniform"
    assert uniform.output_clip_min is None and uniform.output_clip_max is None


@pytest.mark.parametrize("shape", [(3, 1), (1, 3)])
def test_row_or_column_edge_arrays_squeeze(shape):
    built = quantile(edges=EDGES.reshape(shape), refs=REFS.reshape(shape))
    np.testing.assert_array_equal(built.quantiles.numpy(), EDGES)
    np.testing.assert_array_equal(built.references.numpy(), REFS)


NOT_FINITE = "QuantileTransformer for column 'x' needs finite quantile edges, got a NaN or infinite one."


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(col=1), TypeError, "col"),
        (dict(distribution=None), TypeError, "output_distribution"),
        (dict(distribution="Normal"), NotImplementedError,
         "Normal not recognised. Only uniform and normal distributions are currently implemented."),
        (dict(distribution=""), NotImplementedError, " not recognised."),
        (dict(dtype=None), TypeError, "'QuantileTransformer_x'"),
        (dict(edges=[0.0, 1.0]), AttributeError, "transpose"),
        (dict(edges=np.array([5.0]), refs=np.array([0.0])), ValueError, "'x' needs at least two quantile edges"),
        (dict(edges=np.array([]), refs=np.array([])), ValueError, "'x' needs at least two quantile edges"),
        # The column is named, never its edges.
        (dict(edges=np.array([0.0, np.nan, 2.0])), ValueError, NOT_FINITE),
        (dict(edges=np.array([0.0, 1.0, np.inf])), ValueError, NOT_FINITE),
    ],
)
def test_construction_errors(kwargs, error, text):
    with pytest.raises(error) as info:
        quantile(**kwargs)
    assert text in str(info.value)
    assert text != NOT_FINITE or str(info.value) == text


def test_from_meta_refuses_a_single_edge_naming_the_column():
    meta = AffineMeta(name="lonely", observed_dtype="float64", quantiles=[4.0])
    with pytest.raises(ValueError, match="'lonely'"):
        QuantileTransformer.from_meta(meta, False)
    with pytest.raises(TypeError, match="output_distribution"):
        QuantileTransformer.from_meta(meta, False, output_distribution=1)


@pytest.mark.parametrize(
    "distribution, values, expected",
    [
        ("uniform", [5, 10, 15, 0, -3, 1e-7, 2e-6, 20, 25, 19.9999995],
         [0.25, 0.5, 0.75, 0, 0, 0, 1e-7, 1, 1, 1]),
        ("normal", [5, 10, 15, 0, 20, 2e-6], [-0.67449, 0, 0.67449, CLIP_MIN, CLIP_MAX, CLIP_MIN]),
    ],
)
def test_forward_mapping(apply, distribution, values, expected):
    out = apply(quantile(distribution=distribution), {"x": tf.constant(values, tf.float64), "other": tf.constant([1])})
    assert list(out) == ["x"] and out["x"].dtype == np.float32
    np.testing.assert_allclose(out["x"], expected, atol=1e-5, rtol=1e-4)


@pytest.mark.parametrize(
    "distribution, dtype, features, expected",
    [
        ("uniform", "float64", [0.25, 0.5, 0, 1], [5, 10, 0, 20]),
        ("uniform", "int32", [0.26, 0.74, 0, 1], [5, 15, 0, 20]),
        ("normal", "float64", [0, -6, 6], [10, 0, 20]),
        ("normal", "int64", [0.1, -6, 6], [11, 0, 20]),
    ],
)
def test_inverse_mapping(apply, distribution, dtype, features, expected):
    out = apply(quantile(True, dtype=dtype, distribution=distribution), {"x": tf.constant(features, tf.float32)})
    assert out["x"].dtype == dtype
    np.testing.assert_allclose(out["x"], expected, atol=1e-6)


TIES = (np.array([0.0, 10.0, 10.0, 20.0]), np.array([0, 1 / 3, 2 / 3, 1]))


@pytest.mark.parametrize(
    "edges, refs, inverse, values, expected",
    [
        (*TIES, False, [10, 9.999, 10.001, 5, 15], [0.5, 1 / 3, 2 / 3, 1 / 6, 5 / 6]),
        (*TIES, True, [1 / 3, 0.5, 2 / 3, 0.2, 0.7], [10, 10, 10, 6, 11]),
        (np.array([0.0, 0.0, 10.0]), REFS, False, [0, 2e-6, 5], [0, 0.5000001, 0.75]),
    ],
    ids=["tie-forward", "tie-inverse", "repeated-first-edge"],
)
def test_tied_edges(apply, edges, refs, inverse, values, expected):
    out = apply(quantile(inverse, edges, refs, distribution="uniform"), {"x": tf.constant(values, tf.float64)})
    np.testing.assert_allclose(out["x"], expected, atol=1e-4)


def test_integer_edges_pin_only_at_the_outer_edges(apply):
    layer = quantile(edges=np.array([0, 10, 20], dtype="int64"), dtype="int64", distribution="uniform")
    out = apply(layer, {"x": tf.constant([0, 1, 5, 19, 20, 30], tf.int64)})
    np.testing.assert_allclose(out["x"], [0, 0.05, 0.25, 0.95, 1, 1], atol=1e-6)


MAX = np.finfo(np.float64).max


@pytest.mark.parametrize(
    "edges",
    [np.array([0.0, 1.0, 2.0, 3e307, 1.2e308, MAX]), np.array([-MAX, -1e308, 1.0, 1e308, MAX]), np.array([-MAX, MAX])],
    ids=["above-1e307", "both-signs", "one-segment"],
)
def test_edges_near_the_float64_maximum_map_within_range(apply, edges):
    # Their segments' lines leave float64 (an overflowing slope, or one TensorFlow flushes to zero).
    refs = np.linspace(0, 1, edges.size)
    middles, middle_refs = edges[:-1] / 2 + edges[1:] / 2, (refs[:-1] + refs[1:]) / 2
    forward = apply(quantile(False, edges, refs, distribution="uniform"),
                    {"x": tf.constant(np.concatenate([edges[1:-1], middles]), tf.float64)})["x"]
    np.testing.assert_allclose(forward, np.concatenate([refs[1:-1], middle_refs]), atol=1e-6)
    back = apply(quantile(True, edges, refs, distribution="uniform"), {"x": tf.constant(middle_refs, tf.float32)})["x"]
    np.testing.assert_allclose(back, middles, rtol=1e-6)
    sampled = apply(quantile(True, edges, refs), {"x": tf.constant(np.linspace(-6, 6, 241), tf.float32)})["x"]
    assert np.isfinite(sampled).all() and np.all(np.diff(sampled) >= 0)
    assert edges[0] <= sampled.min() and sampled.max() <= edges[-1]


@pytest.mark.parametrize("inverse", [False, True])
def test_mapped_together_with_an_ordinary_column_each_keeps_its_values(inverse):
    huge = quantile(inverse, np.array([0.0, 1.0, 3e307, MAX]), np.linspace(0, 1, 4), col="huge")
    # Other outermost references, edges and bounds: each row is pinned and clipped to its own.
    plain = quantile(inverse, refs=np.array([0.2, 0.5, 0.8]), col="plain")
    features = tf.constant(np.linspace(-6, 6, 101), tf.float32)
    columns = {"huge": tf.constant(np.linspace(-1.0, 1.7e308, 101)), "plain": tf.constant(np.linspace(-5.0, 25.0, 101))}
    xs = {"huge": features, "plain": features} if inverse else columns
    together = QuantileTransformer._call_together([huge, plain], xs)
    for layer in (huge, plain):
        np.testing.assert_array_equal(together[layer._col], layer(xs)[layer._col])


@pytest.mark.parametrize(
    "x, xp, yp, expected",
    [
        ([-5.0, 30.0, 5.0], [0.0, 10.0, 20.0], [0.0, 0.5, 1.0], [0.0, 1.5, 0.25]),
        ([10.0], [0.0, 10.0, 10.0, 20.0], [0.0, 1.0, 2.0, 3.0], [1.0]),
        ([-1.0, 5.0, 100.0], [5.0], [7.0], [7.0, 7.0, 7.0]),
        ([[0.0, 20.0], [10.0, 15.0]], [0.0, 10.0, 20.0], [0.0, 0.5, 1.0], [[0.0, 1.0], [0.5, 0.75]]),
    ],
    ids=["extrapolate", "tie-first-member", "single-point", "two-dimensional"],
)
def test_interp_1d_tf(x, xp, yp, expected):
    result = interp_1d_tf(tf.constant(x, tf.float32), tf.constant(xp, tf.float32), tf.constant(yp, tf.float32))
    assert result.dtype == tf.float64
    np.testing.assert_allclose(result.numpy(), expected)


def interpolated_as_defined(layer, x):
    """`_interpolate` written with interp_1d_tf: forward the mean of the ascending and the mirrored pass."""
    edges, refs = layer.quantiles, layer.references
    if layer.inverse:
        return round_and_cast(interp_1d_tf(x, refs, edges), edges.dtype)
    ascending = interp_1d_tf(x, edges, refs)
    descending = interp_1d_tf(-x, -tf.reverse(edges, [0]), -tf.reverse(refs, [0]))
    return tf.cast(0.5 * (ascending - descending), refs.dtype)


def around(points, dtype):
    """The points, their midpoints, each point's nearest neighbours in dtype and values far outside."""
    points = np.asarray(points).astype(dtype)
    if np.issubdtype(dtype, np.integer):
        below, above = points - 1, points + 1
    else:
        below, above = np.nextafter(points, dtype.type(-np.inf)), np.nextafter(points, dtype.type(np.inf))
    middles = points[:-1] / 2 + points[1:] / 2
    outside = [points[0] - 100, points[-1] + 100]
    return np.concatenate([points, middles, below, above, outside]).astype(dtype)


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize(
    "edges, dtype",
    [
        ([0.0, 10.0, 10.0, 20.0], "float64"),
        ([1.0, 1.0, 1.0, 4.0, 4.0, 9.0, 9.0], "float64"),
        ([-3.0, 8.0], "float64"),
        ([5.0, 5.0, 5.0], "float64"),
        ([0.0, 0.1, 0.1, 7.5], "float32"),
        (np.array([3, 10, 10, 20], dtype="int64"), "int64"),
    ],
    ids=["tie", "runs-at-both-ends", "one-segment", "all-tied", "float32", "integer-edges"],
)
def test_segment_tables_interpolate_as_interp_1d_tf_bit_for_bit(edges, dtype, inverse):
    # The transformer interpolates through tables made once; interp_1d_tf defines what they give.
    edges = np.asarray(edges)
    layer = quantile(inverse, edges, np.linspace(0, 1, edges.size), dtype, "uniform")
    points = layer.references if inverse else layer.quantiles
    x = tf.constant(around(points.numpy(), np.dtype(points.dtype.as_numpy_dtype)))
    got, expected = layer._interpolate(x), interpolated_as_defined(layer, x)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got.numpy(), expected.numpy())


@pytest.mark.parametrize(
    "edges, ordinary_values, ordinary_refs",
    [
        (np.array([0.0, 1.0, 2.0, 3e307, 1.2e308, MAX]), [0.5, 1.0, 1.5], [0.1, 0.2, 0.3]),
        (np.array([-MAX, -1e308, 1.0, 1e308, MAX]), [], []),
    ],
    ids=["above-1e307", "both-signs"],
)
def test_near_the_float64_maximum_the_segment_tables_part_from_interp_1d_tf(edges, ordinary_values, ordinary_refs):
    # Here the two legitimately differ: the line of a segment near the float64 maximum leaves float64
    # (interp_1d_tf's overflows into NaN on the way back to the edges), and the tables draw it scaled
    # instead. The table's ordinary segments still interpolate bit for bit as interp_1d_tf.
    refs = np.linspace(0, 1, edges.size)
    forward, inverse = (quantile(direction, edges, refs, distribution="uniform") for direction in (False, True))
    for layer, x in [(forward, ordinary_values), (inverse, ordinary_refs)]:
        x = tf.constant(x, tf.float64)
        np.testing.assert_array_equal(layer._interpolate(x), interpolated_as_defined(layer, x))
    between = tf.constant(refs[:-1] / 2 + refs[1:] / 2)
    back, defined = inverse._interpolate(between).numpy(), interpolated_as_defined(inverse, between).numpy()
    assert np.isnan(defined).any()
    assert np.isfinite(back).all() and np.all(np.diff(back) > 0) and edges[0] <= back.min() and back.max() <= edges[-1]


@pytest.mark.parametrize(
    "values, dtype, expected",
    [
        ([1.1, 1.8, 2.2], "int32", [1, 2, 2]),
        ([0.5, 1.5, 2.5, -1.5], tf.int32, [0, 2, 2, -2]),
        ([1.1, 1.8], "float32", [1.1, 1.8]),
        # beyond the integer type's range: held at its ends, not wrapped
        ([1e30, -1e30], tf.int64, [2**63 - 2**39, -(2**63)]),
        ([3e9, -3e9], tf.int32, [2**31 - 2**7, -(2**31)]),
        ([200.0, 255.4, 300.0, -3.0], tf.uint8, [200, 255, 255, 0]),
    ],
)
def test_round_and_cast(values, dtype, expected):
    result = round_and_cast(tf.constant(values, tf.float32), dtype)
    assert result.dtype == tf.as_dtype(dtype)
    np.testing.assert_allclose(result.numpy(), np.asarray(expected, np.float32))


@pytest.mark.parametrize(
    "values, float_type, dtype, expected",
    [
        # 2^63 and beyond: int64's maximum exactly, which no float holds
        ([2.0**63, 1e300, 2.0**63 - 1024, -1e300], tf.float64, tf.int64, [2**63 - 1, 2**63 - 1, 2**63 - 1024, -2**63]),
        ([1e30, 2.0**63 - 2**39], tf.float32, tf.int64, [2**63 - 1, 2**63 - 2**39]),
        ([2.0**31, 2147483647.4, -3e9], tf.float64, tf.int32, [2**31 - 1, 2**31 - 1, -2**31]),
    ],
)
def test_round_and_cast_holds_a_float_past_the_largest_within_the_type_at_its_maximum(values, float_type, dtype,
                                                                                      expected):
    assert round_and_cast(tf.constant(values, float_type), dtype).numpy().tolist() == expected


def test_call_contract():
    layer = quantile(distribution="uniform")
    xs = {"x": tf.constant([5.0], tf.float64), "y": tf.constant([1.0])}
    out = layer.call(xs)
    assert out is not xs and list(out) == ["x"] and list(xs) == ["x", "y"]
    assert xs["x"].dtype == tf.float64
    assert layer(xs, training=True)["x"].numpy() == layer(xs)["x"].numpy() == np.float32(0.25)
    with pytest.raises(KeyError, match="x"):
        layer.call({"y": tf.constant([1.0])})
    with pytest.raises(TypeError, match="xs"):
        layer.call([tf.constant([1.0])])


def test_no_autocast_keeps_float64_resolution():
    # Edges 128 s apart above 1.7e9: a float32 input would collapse them onto one value.
    edges = np.array([1.7e9, 1.7e9 + 128.0])
    out = quantile(edges=edges, refs=np.array([0.0, 1.0]), distribution="uniform")({"x": tf.constant([1.7e9 + 32.0], tf.float64)})
    assert out["x"].numpy() == pytest.approx(0.25)


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("rebuilt_inverse", [False, True])
def test_config_round_trip(inverse, rebuilt_inverse):
    layer = quantile(inverse, edges=np.array([0, 10, 20], dtype="int64"), dtype="int64", distribution="uniform")
    config = layer.get_config()
    assert {k: config[k] for k in ["__class__", "col", "dtype", "sub_transformers", "output_distribution"]} == {
        "__class__": "QuantileTransformer", "col": "x", "dtype": "int64", "sub_transformers": {},
        "output_distribution": "uniform"}
    assert list(config)[-3:] == ["quantiles", "references", "output_distribution"]
    assert config["quantiles"].dtype == np.int64 and config["references"].dtype == np.float64
    rebuilt = QuantileTransformer.from_dict(config, rebuilt_inverse)
    assert rebuilt.name == layer.name and rebuilt.inverse is rebuilt_inverse
    assert rebuilt.quantiles.dtype == tf.int64
    np.testing.assert_array_equal(rebuilt.quantiles.numpy(), [0, 10, 20])
    bound = "image_min" if rebuilt_inverse else "domain_min"
    assert getattr(rebuilt, bound).numpy() == (1e-6 if rebuilt_inverse else 0)


def test_from_dict_errors():
    config = quantile().get_config()
    with pytest.raises(TypeError, match="d"):
        QuantileTransformer.from_dict(list(config.items()), False)
    with pytest.raises(AssertionError, match="config for the CategoricalTransformer class"):
        QuantileTransformer.from_dict({**config, "__class__": "CategoricalTransformer"}, False)
    for missing in ["sub_transformers", "col", "references"]:
        with pytest.raises(KeyError, match=missing):
            QuantileTransformer.from_dict({k: v for k, v in config.items() if k != missing}, False)


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), (cloudpickle.dumps, cloudpickle.loads)])
def test_pickles_before_and_after_use(dumps, loads):
    layer = quantile(distribution="normal")
    xs = {"x": tf.constant([5.0, 15.0], tf.float64)}
    before = loads(dumps(layer))
    expected = layer(xs)["x"].numpy()
    after = loads(dumps(layer))
    for copy in (before, after):
        assert copy.name == layer.name and not copy.inverse
        np.testing.assert_array_equal(copy(xs)["x"].numpy(), expected)
