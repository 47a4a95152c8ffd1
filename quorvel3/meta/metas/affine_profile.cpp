// AffineMeta: a column modelled as a continuous number.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

namespace qm = qv::meta;

const char* const kDoc =
    "Meta class to store information about columns which are to be treated as containing floats.\n"
    "\n"
    "Attributes:\n"
    "    quantiles: the quantile bin edges of the column, used to preprocess its values.\n"
    "    min_value: the smallest value of an integer column whose every row holds a distinct value.\n"
    "    intervals: the distinct gaps between the values of such a column.\n"
    "    nature: the nature of the column, must be continuous.\n"
    "    missing_value_profile: the meta for the missing value indicator.";

}  // namespace

QUORVEL_MODULE(affine_profile, m) {
    auto int_type = qm::builtin("int"), float_type = qm::builtin("float");

    qm::ClassRef self_class;
    auto builder = qm::concrete_meta(m, "AffineMeta", kDoc, "CONTINUOUS");
    builder
        .annotate("quantiles", qm::list_of(float_type),
                  qm::described(qm::required(), "Quantile bin edges used in feature pipeline preprocessing.",
                                py::dict(py::arg("min_items") = 1)))
        .annotate("min_value", qm::optional(int_type), qm::described(py::none(), "Minimum value present in column."))
        .annotate("intervals", qm::optional(qm::list_of(int_type)),
                  qm::described(py::none(), "List of the unique intervals between entries within the column.",
                                py::dict(py::arg("min_items") = 1)));
    qm::add_get_config(builder, {"quantiles", "intervals", "min_value"},
                       "Get a dictionary of the attributes that define the AffineMeta.");
    qm::add_from_dict(builder, self_class,
                      {"name", "observed_dtype", "quantiles", "missing_value_profile", "intervals", "min_value"},
                      "Create an AffineMeta from a dictionary of its attributes.");
    qm::finish_concrete_meta(m, builder, self_class);
}
