"""DataInterfaceFactory: a pandas frame gets a pandas source; anything else that is no Spark frame is refused."""
import pandas as pd
import pytest

from quorvel3.table_source.table_source_factory import DataInterfaceFactory
from quorvel3.table_source.table_sources import PandasDataInterface


class Frame(pd.DataFrame):
    pass


@pytest.mark.parametrize("frame_class", [pd.DataFrame, Frame])
def test_pandas_frames_get_a_new_pandas_source(frame_class):
    df = frame_class({"a": [1, 2]})
    first = DataInterfaceFactory.get_table_source_from_df(df=df)
    assert type(first) is PandasDataInterface and first.columns == ["a"]
    assert DataInterfaceFactory.get_table_source_from_df(df) is not first


@pytest.mark.parametrize(
    "df, shown", [(pd.Series([1]), "<class 'pandas.core.series.Series'>"), ([{"a": 1}], "<class 'list'>"),
                  (None, "<class 'NoneType'>")]
)
def test_other_objects_are_refused(df, shown):
    with pytest.raises(NotImplementedError) as info:
        DataInterfaceFactory.get_table_source_from_df(df)
    assert str(info.value) == f"DataInterface for dataframe type {shown} is not supported."


def test_empty_frames_are_refused_by_the_source():
    with pytest.raises(ValueError, match="df can't be empty"):
        DataInterfaceFactory.get_table_source_from_df(pd.DataFrame({"a": []}))


def test_spark_frames_go_to_the_spark_source(spark):
    frame = spark.createDataFrame([(1,)], ["a"])
    try:
        from quorvel3.table_source.table_sources.spark_table_source import SparkDataInterface
    except ModuleNotFoundError:  # not built yet: the lookup fails, no pandas source is made
        with pytest.raises(ModuleNotFoundError, match="spark_table_source"):
            DataInterfaceFactory.get_table_source_from_df(frame)
        return
    assert type(DataInterfaceFactory.get_table_source_from_df(frame)) is SparkDataInterface


def test_the_package_serves_the_spark_names_without_loading_pyspark_until_asked(run_python):
    shown = run_python(
        """
        import sys
        import quorvel3.table_source as package
        print("pyspark" in sys.modules)
        from quorvel3.table_source.table_sources.spark_table_source import SparkDataInterface
        from quorvel3.table_source.table_source_factory import DataInterfaceFactory
        print(package.SparkDataInterface is SparkDataInterface, package.DataInterfaceFactory is DataInterfaceFactory)
        print(hasattr(package, "SparkSource"))
        """
    )
    assert shown.split() == ["False", "True", "True", "False"]
