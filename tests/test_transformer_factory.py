"""TransformerFactory: which transformers each meta gets, in which direction."""
import pytest

from quorvel3.meta import AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, DatetimeMeta, MissingValueMeta
from quorvel3.storage_kind import ColumnType
from quorvel3.transformer import TransformerFactory

PROFILE = MissingValueMeta(name="x_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.1)


def affine(intervals=None, profile=None):
    return AffineMeta(
        name="x", observed_dtype=ColumnType.LONG, quantiles=[0.0, 5.0, 10.0], intervals=intervals,
        missing_value_profile=profile,
    )


def timestamp():
    def part(name, categories):
        return CategoricalMeta(name=name, observed_dtype="int32", categories=categories, frequencies=[0.5, 0.5])

    return DatetimeMeta(
        name="t", observed_dtype=ColumnType.DATETIME,
        unix_meta=AffineMeta(name="t", observed_dtype="float64", quantiles=[0.0, 1e9]),
        hour_meta=part("t_hour", [0, 12]), dow_meta=part("t_dow", [0, 6]), day_meta=part("t_day", [1, 31]),
        month_meta=part("t_month", [1, 12]), year_meta=ConstantMeta(name="t_year", observed_dtype="int32", categories=[2020]),
    )


CASES = {
    "identifier": (affine([1]), ["PassThroughTransformer"]),
    "one interval with missing values": (affine([1], PROFILE), ["QuantileTransformer", "MissingValueTransformer"]),
    "two intervals": (affine([1, 2]), ["QuantileTransformer"]),
    "no intervals with missing values": (affine(None, PROFILE), ["QuantileTransformer", "MissingValueTransformer"]),
    "datetime": (timestamp(), ["DatetimeTransformer"]),
    "boolean": (
        BooleanMeta(name="b", observed_dtype="bool", categories=[False, True], frequencies=[0.5, 0.5]),
        ["BooleanTransformer"],
    ),
    "categorical": (
        CategoricalMeta(name="c", observed_dtype="string", categories=["a", "b"], frequencies=[0.5, 0.5]),
        ["CategoricalTransformer"],
    ),
    "companion": (PROFILE, ["CategoricalTransformer"]),
    "constant": (ConstantMeta(name="k", observed_dtype="int32", categories=[3]), ["ConstantTransformer"]),
}


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_each_meta_class_gets_its_transformers(case, inverse):
    meta, names = case
    transformers = TransformerFactory(quantile_distribution="normal").get_transformer(meta, inverse)
    assert [type(t).__name__ for t in transformers] == names
    # The identity is its own inverse: always built forward.
    assert [t.inverse for t in transformers] == [inverse and name != "PassThroughTransformer" for name in names]


@pytest.mark.parametrize("distribution", ["normal", "uniform"])
def test_the_imputer_draws_from_the_quantile_target_and_datetimes_keep_normal(distribution):
    factory = TransformerFactory(quantile_distribution=distribution)
    quantile, imputer = factory.get_transformer(affine(None, PROFILE), False)
    assert quantile.get_config()["output_distribution"] == distribution
    assert imputer.sampling_distribution is quantile.distribution
    (dates,) = factory.get_transformer(timestamp(), False)
    assert dates.sub_transformers[0].get_config()["output_distribution"] == "normal"


def test_refusals():
    with pytest.raises(TypeError, match="quantile_distribution"):
        TransformerFactory(quantile_distribution=None)
    factory = TransformerFactory(quantile_distribution="beta")
    with pytest.raises(NotImplementedError, match="^beta not recognised"):
        factory.get_transformer(affine(), False)
    assert len(factory.get_transformer(timestamp(), True)) == 1  # needs no factory distribution
    with pytest.raises(TypeError):
        factory.get_transformer(PROFILE)
    with pytest.raises(NotImplementedError, match="^Unrecognized meta type dict$"):
        factory.get_transformer({}, False)
