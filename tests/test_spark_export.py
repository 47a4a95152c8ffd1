"""pandas to Spark: a frame Spark converts at once is left alone; mixed columns are turned into text."""
import numpy as np
import pandas as pd
import pytest
from pyspark.errors.exceptions.base import PySparkException

from quorvel3.utils.spark_export import detect_problematic_columns, handle_column_mismatch, pandas_spark_export_df


class Session:
    """Stands in for a Spark session whose conversion fails the given number of times."""

    def __init__(self, failures, error=TypeError):
        self.failures, self.error, self.frames = failures, error, []

    def createDataFrame(self, df):  # noqa: N802  (Spark's name)
        self.frames.append(df.copy())
        if len(self.frames) <= self.failures:
            raise self.error("cannot convert")
        return "converted"


@pytest.mark.parametrize(
    "values, listed",
    [
        (["a", None, "b"], True),
        (["a", np.nan], True),
        ([1, None, 2], True),
        ([1.5, np.nan], False),
        (["a", "b"], False),
        ([None, None], False),
        (np.array([1.5, np.nan], dtype="float32"), False),
    ],
)
def test_detect_problematic_columns(values, listed):
    column = values if isinstance(values, np.ndarray) else pd.Series(values, dtype=object)
    frame = pd.DataFrame({"x": column, "ok": [1.0] * len(values)})
    assert detect_problematic_columns(frame) == (["x"] if listed else [])
    assert detect_problematic_columns(pd.DataFrame()) == []


def test_frame_spark_converts_at_once_is_left_alone(spark):
    frame = pd.DataFrame({"a": [1, 2], "b": [0.5, np.nan]})
    converted = pandas_spark_export_df(frame, spark)
    assert converted.count() == 2 and list(frame.dtypes) == [np.int64, np.float64]


def test_mixed_columns_become_text_and_convert_again(spark):
    # Spark cannot merge a long and a double in one column.
    frame = pd.DataFrame({"mixed": pd.Series([1, 2.5, None], dtype=object), "x": [0.5, np.nan, 1.0]})
    converted = pandas_spark_export_df(frame, spark)
    assert dict(converted.dtypes) == {"mixed": "string", "x": "double"}
    assert frame["mixed"].tolist() == ["1", "2.5", "None"] and frame["x"].dtype == np.float64


@pytest.mark.parametrize("error", [TypeError, PySparkException])
def test_repair_follows_a_type_or_spark_error_only(error):
    frame = pd.DataFrame({"c": ["a", None]})
    session = Session(failures=1, error=error)
    assert pandas_spark_export_df(frame, session) == "converted" and len(session.frames) == 2
    with pytest.raises(ValueError):
        pandas_spark_export_df(pd.DataFrame({"c": ["a", None]}), Session(failures=1, error=ValueError))


def test_unrepairable_failures_propagate():
    session = Session(failures=1)
    frame = pd.DataFrame({"c": [1.5, np.nan]})
    with pytest.raises(TypeError) as first:
        pandas_spark_export_df(frame, session)
    assert len(session.frames) == 1
    with pytest.raises(TypeError) as second:
        pandas_spark_export_df(pd.DataFrame({"c": ["a", None]}), Session(failures=2))
    assert isinstance(second.value.__context__, TypeError) and first.value is not None
    labelled = pd.DataFrame({"t": ["a", None], 0: ["b", None]})
    with pytest.raises(TypeError, match="col_name"):
        pandas_spark_export_df(labelled, Session(failures=1))
    assert labelled["t"].tolist() == ["a", "None"] and labelled[0].tolist() == ["b", None]
    with pytest.raises(TypeError, match="col_name"):
        handle_column_mismatch(labelled, None)
