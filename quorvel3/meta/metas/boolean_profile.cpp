// BooleanMeta: a two-valued column, with its two categories and their frequencies.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

namespace qm = qv::meta;

const char* const kDoc =
    "Meta class to store information about columns which are to be treated as containing booleans.\n"
    "\n"
    "Attributes:\n"
    "    categories: List of categories to use for the boolean column, will be length two.\n"
    "    frequencies: List of frequencies to use for the boolean column, will be length two.\n"
    "    nature: Nature of the column. Should always be Nature.CATEGORICAL.\n"
    "    missing_value_profile: Optional MissingValueMeta to use for the column.";

}  // namespace

QUORVEL_MODULE(boolean_profile, m) {
    auto exactly_two = [] { return py::dict(py::arg("min_items") = 2, py::arg("max_items") = 2); };

    qm::ClassRef self_class;
    auto builder = qm::concrete_meta(m, "BooleanMeta", kDoc, "CATEGORICAL");
    builder
        .annotate("categories", qm::list_of(qm::typing("Any")),
                  qm::described(qm::required(), "List of distinct categories in the column. Length two for BooleanMeta.",
                                exactly_two()))
        .annotate("frequencies", qm::list_of(qm::builtin("float")),
                  qm::described(qm::required(),
                                "List of frequencies of categories in the column. Length two for BooleanMeta.",
                                exactly_two()));
    qm::add_freqs_sum_to_one(builder, "BooleanMeta", "Assert that the frequencies sum to one.");
    qm::add_get_config(builder, {"categories", "frequencies"},
                       "Get a dictionary of the attributes that define the BooleanMeta.");
    qm::add_from_dict(builder, self_class,
                      {"name", "observed_dtype", "categories", "frequencies", "missing_value_profile"},
                      "Create a BooleanMeta from a dictionary of it's attributes.");
    qm::finish_concrete_meta(m, builder, self_class);
}
