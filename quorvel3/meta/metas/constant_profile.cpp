// ConstantMeta: a column that holds a single distinct non-missing value.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

namespace qm = qv::meta;

const char* const kDoc =
    "Meta class to store information about columns which contain a single non-missing value\n"
    "\n"
    "Attributes:\n"
    "    categories: the single value in the column.\n"
    "    nature: the nature of the column, must be categorical.\n"
    "    missing_value_profile: the meta for the missing value indicator.";

}  // namespace

QUORVEL_MODULE(constant_profile, m) {
    qm::ClassRef self_class;
    auto builder = qm::concrete_meta(m, "ConstantMeta", kDoc, "CATEGORICAL");
    builder.annotate("categories", qm::list_of(qm::typing("Any")),
                     qm::described(qm::required(), "The unique value in the column",
                                   py::dict(py::arg("min_items") = 1, py::arg("max_items") = 1)));
    qm::add_get_config(builder, {"categories"}, "Get a dictionary of the attributes that define the ConstantMeta.");
    qm::add_from_dict(builder, self_class, {"name", "observed_dtype", "categories", "missing_value_profile"},
                      "Create a ConstantMeta from a dictionary of its attributes.");
    qm::finish_concrete_meta(m, builder, self_class);
}
