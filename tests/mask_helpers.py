"""What the tests' own masks share."""
from pyspark.sql.types import StringType

from quorvel3.mask import Mask


class TextMask(Mask):
    """A mask of the tests' own that writes text, on pandas and on Spark."""

    @property
    def ps_output_type(self):
        return StringType()

    @property
    def pd_output_type(self):
        return object
