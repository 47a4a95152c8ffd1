// CategoricalMeta: a column modelled as categorical, with its categories and their frequencies.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

namespace qm = qv::meta;

const char* const kDoc =
    "Meta class to store information about columns which are to be treated as containing\n"
    "categories.\n"
    "\n"
    "Attributes:\n"
    "    categories: the list of distinct categories in the column.\n"
    "    frequencies: the frequencies of the categories in the column.\n"
    "    nature: the nature of the column, must be categorical.\n"
    "    missing_value_profile: the meta for the missing value indicator.\n"
    "    num_categories: the number of categories in the column.";

py::object lengths_match(const qv::Args& a) {
    const auto& values = a["values"];
    py::object frequencies = values.attr("get")("frequencies");
    py::object categories = values.attr("get")("categories");
    if (frequencies.is_none() || categories.is_none()) return values;
    qv::check(py::len(frequencies) == py::len(categories), [&] {
        return qv::cat("len of frequencies and categories used to create CategoricalMeta '",
                       values.attr("get")("name"), "' are not equal");
    });
    return values;
}

}  // namespace

QUORVEL_MODULE(categorical_profile, m) {
    qm::ClassRef self_class;
    auto builder = qm::concrete_meta(m, "CategoricalMeta", kDoc, "CATEGORICAL");
    builder
        .annotate("categories", qm::list_of(qm::typing("Any")),
                  qm::described(qm::required(), "List of distinct categories in the column.",
                                py::dict(py::arg("min_items") = 2)))
        .annotate("frequencies", qm::list_of(qm::builtin("float")),
                  qm::described(qm::required(), "List of frequencies of categories in the column.",
                                py::dict(py::arg("min_items") = 2)));
    builder.property(
        "num_categories", [](const qv::Args& a) { return py::int_(py::len(a["self"].attr("categories"))); },
        "Return the number of categories in the column.");
    qm::add_freqs_sum_to_one(builder, "CategoricalMeta", "Check that the frequencies sum to 1.0");
    builder.attr("len_freqs_categs_equal",
                 qm::root_validator(builder.function("len_freqs_categs_equal", {qv::arg("cls"), qv::arg("values")},
                                                     lengths_match,
                                                     "Check that the frequencies and categories have the same "
                                                     "length.")));
    qm::add_get_config(builder, {"categories", "frequencies"}, "Get a dictionary of the attributes of this class.");
    qm::add_from_dict(builder, self_class,
                      {"name", "observed_dtype", "categories", "frequencies", "missing_value_profile"},
                      "Create a CategoricalMeta object from a config dictionary of its attributes.");
    qm::finish_concrete_meta(m, builder, self_class);
}
