import pandas as pd

import quorvel_datasets
from quorvel3.synthesizer import TableSynthesizer
from quorvel3.utils import docs

COLUMNS = ["x_nans", "age", "gender", "income", "DOB"]


def test_example_pandas_table():
    df = docs.get_example_pandas_df()
    assert isinstance(df, pd.DataFrame)
    assert list(df.columns) == COLUMNS
    assert 100 <= len(df) <= 1000
    assert df["x_nans"].isna().mean() > 0.5
    assert df["age"].dtype == "float64" and df["age"].isna().any()
    assert pd.api.types.is_datetime64_any_dtype(df["DOB"])
    again = docs.get_example_pandas_df()
    assert again is not df  # loaded anew on every call
    pd.testing.assert_frame_equal(again, quorvel_datasets.demographic.people.load())


def test_the_example_tables_synthetic_copy_has_its_dtypes():
    """The runnable example prints one type per column: the synthetic copy's dtypes are the real ones."""
    df = docs.get_example_pandas_df()
    synthetic = TableSynthesizer.from_df(df).fit(df, batch_size=100, epochs=1, steps_per_epoch=1, verbose=0).sample(50)
    assert synthetic.dtypes.to_dict() == df.dtypes.to_dict()


def test_example_spark_table_and_session(spark):
    session = docs.get_example_spark_session()
    df, df_session = docs.get_example_spark_df()
    # getOrCreate: the session already running in the process is the one returned.
    assert session is spark and df_session is session
    assert df.sparkSession is session
    assert df.columns == COLUMNS
    assert dict(df.dtypes)["age"] == "double"
    assert df.count() == len(docs.get_example_pandas_df())


def test_module_documentation():
    assert docs.__doc__ == "Module with util methods to make running doctests examples cleaner"
    assert [docs.get_example_spark_session.__doc__, docs.get_example_spark_df.__doc__, docs.get_example_pandas_df.__doc__] == [
        "Returns a SparkSession for running doctests",
        "Returns a spark DataFrame and session for running doctests",
        "Returns a pandas DataFrame for running doctests",
    ]
