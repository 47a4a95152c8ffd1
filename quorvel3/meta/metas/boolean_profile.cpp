// BooleanMeta: a two-valued column, with its two categories and their frequencies.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::meta;

// Builds BooleanMeta, the Meta subclass for a column with two categories and a frequency for each.
// On construction pydantic checks the fields one by one, then a validator over the whole record
// checks that the frequencies sum to one. get_config and from_dict carry an object to a map and
// back, and the rebuilt object goes through the same validation as a new one.
struct Uses {
    py::object categorical = qv::import("quorvel3.nature").attr("Nature").attr("CATEGORICAL");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    py::object meta = qv::import("quorvel3.meta.meta").attr("Meta");
    py::object missing_value_meta = qv::import("quorvel3.meta.metas.missing_value_profile").attr("MissingValueMeta");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Meta class to store information about columns which are to be treated as containing booleans.\n"
    "\n"
    "Attributes:\n"
    "    categories: List of categories to use for the boolean column, will be length two.\n"
    "    frequencies: List of frequencies to use for the boolean column, will be length two.\n"
    "    nature: Nature of the column. Should always be Nature.CATEGORICAL.\n"
    "    missing_value_profile: Optional MissingValueMeta to use for the column.";

// Equal lower and upper limits fix the length, so lists of one or three items are refused. Both
// categories and frequencies use it, which keeps them equally long without the separate length
// check that CategoricalMeta needs.
py::dict exactly_two_items() { return py::dict(py::arg("min_items") = 2, py::arg("max_items") = 2); }

py::object get_config(const Args& a) { return qv::config_with_attributes(a, {"categories", "frequencies"}); }

// nature is not among the keys, since its default is the one value the class admits.
py::object from_dict(const Args& a) {
    return qm::from_config(a, uses().assert_config,
                           {"name", "observed_dtype", "categories", "frequencies", "missing_value_profile"});
}

}  // namespace

QUORVEL_MODULE(boolean_profile, m) {
    const auto& u = uses();
    m.attr("MissingValueMeta") = u.missing_value_meta;  // the inherited profile field names it
    // The builder has a name here because b.function is called on it inside the chain that
    // declares the class.
    qv::ClassBuilder b(m, "BooleanMeta", py::make_tuple(u.meta));
    // The sum check is registered with skip_on_failure, so it doesn't run on a record whose fields
    // already failed. Frequencies 0.25 and 0.75 add up to 1.0 and pass; 0.5 and 0.4 miss it by
    // about 0.1, far more than the tolerance of 1e-07, and are refused.
    b.doc(kDoc)
        .annotate("nature", qm::literal(u.categorical), u.categorical)
        .annotate("categories", qm::list_of(qm::typing("Any")),
                  qm::field(qm::required(), "List of distinct categories in the column. Length two for BooleanMeta.",
                            exactly_two_items()))
        .annotate("frequencies", qm::list_of(qm::builtin("float")),
                  qm::field(qm::required(),
                            "List of frequencies of categories in the column. Length two for BooleanMeta.",
                            exactly_two_items()))
        .attr("freqs_sum_to_one",
              qm::reusable_root_validator(b.function("freqs_sum_to_one", {arg("cls"), arg("values")},
                                                     qm::freqs_sum_to_one, "Assert that the frequencies sum to one.")))
        .method("get_config", {arg("self")}, get_config,
                "Get a dictionary of the attributes that define the BooleanMeta.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_)}, from_dict,
                     "Create a BooleanMeta from a dictionary of it's attributes.")
        .build_into(m)
        .attr("update_forward_refs")();
}
