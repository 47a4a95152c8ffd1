// CategoricalMeta: a column modelled as categorical, with its categories and their frequencies.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::meta;

// Builds CategoricalMeta, the Meta subclass for a column with two or more categories and their
// frequencies. The two lists are matched by length, and two validators over the whole record check
// them once the fields are read: one that the frequencies sum to one, the other that the lists are
// equally long. get_config and from_dict carry an object to a map and back. DatetimeMeta also uses
// the class to describe calendar parts with several values.
struct Uses {
    py::object categorical = qv::import("quorvel3.nature").attr("Nature").attr("CATEGORICAL");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    py::object meta = qv::import("quorvel3.meta.meta").attr("Meta");
    py::object missing_value_meta = qv::import("quorvel3.meta.metas.missing_value_profile").attr("MissingValueMeta");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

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

py::object len_freqs_categs_equal(const Args& a) {
    const auto& values = a["values"];
    py::object frequencies = values.attr("get")("frequencies");
    py::object categories = values.attr("get")("categories");
    // pydantic leaves a field that failed its own validation out of values, so get yields none
    // here. The field error is already recorded, and there is nothing to compare.
    if (frequencies.is_none() || categories.is_none()) return values;
    qv::check(py::len(frequencies) == py::len(categories), [&] {
        return qv::cat("len of frequencies and categories used to create CategoricalMeta '",
                       values.attr("get")("name"), "' are not equal");
    });
    return values;
}

// num_categories is left out because it is computed from categories and is not a stored field.
py::object get_config(const Args& a) { return qv::config_with_attributes(a, {"categories", "frequencies"}); }

// The lists are passed on as the map holds them, and the constructor validates them again, so an
// edited map with unequal lengths is refused like any other input.
py::object from_dict(const Args& a) {
    return qm::from_config(a, uses().assert_config,
                           {"name", "observed_dtype", "categories", "frequencies", "missing_value_profile"});
}

}  // namespace

QUORVEL_MODULE(categorical_profile, m) {
    const auto& u = uses();
    m.attr("MissingValueMeta") = u.missing_value_meta;  // the inherited profile field names it
    // A column with a single category doesn't fit here because both lists need at least two items;
    // ConstantMeta takes that case. categories accepts values of any type, while frequencies must
    // be numbers.
    qv::ClassBuilder b(m, "CategoricalMeta", py::make_tuple(u.meta));
    b.doc(kDoc)
        .annotate("nature", qm::literal(u.categorical), u.categorical)
        .annotate("categories", qm::list_of(qm::typing("Any")),
                  qm::field(qm::required(), "List of distinct categories in the column.",
                            py::dict(py::arg("min_items") = 2)))
        .annotate("frequencies", qm::list_of(qm::builtin("float")),
                  qm::field(qm::required(), "List of frequencies of categories in the column.",
                            py::dict(py::arg("min_items") = 2)))
        .property("num_categories", qm::num_categories, "Return the number of categories in the column.")
        .attr("freqs_sum_to_one",
              qm::reusable_root_validator(b.function("freqs_sum_to_one", {arg("cls"), arg("values")},
                                                     qm::freqs_sum_to_one, "Check that the frequencies sum to 1.0")))
        .attr("len_freqs_categs_equal",
              qm::root_validator(b.function("len_freqs_categs_equal", {arg("cls"), arg("values")},
                                            len_freqs_categs_equal,
                                            "Check that the frequencies and categories have the same length.")))
        .method("get_config", {arg("self")}, get_config, "Get a dictionary of the attributes of this class.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_)}, from_dict,
                     "Create a CategoricalMeta object from a config dictionary of its attributes.")
        .build_into(m)
        .attr("update_forward_refs")();
}
