// ConstantMeta: a column that holds a single distinct non-missing value.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::meta;

// Builds ConstantMeta, the Meta subclass for a column whose non-missing rows share one value. It
// has the shape of the other categorical metas but holds no frequencies, so it needs no validator
// over the whole record. get_config and from_dict carry an object to a map and back. DatetimeMeta
// accepts it for a calendar part that takes a single value.
struct Uses {
    py::object categorical = qv::import("quorvel3.nature").attr("Nature").attr("CATEGORICAL");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    py::object meta = qv::import("quorvel3.meta.meta").attr("Meta");
    py::object missing_value_meta = qv::import("quorvel3.meta.metas.missing_value_profile").attr("MissingValueMeta");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Meta class to store information about columns which contain a single non-missing value\n"
    "\n"
    "Attributes:\n"
    "    categories: the single value in the column.\n"
    "    nature: the nature of the column, must be categorical.\n"
    "    missing_value_profile: the meta for the missing value indicator.";

py::object get_config(const Args& a) { return qv::config_with_attributes(a, {"categories"}); }

// Reads the one key that get_config adds, along with the fields of Meta other than nature, which
// its default supplies.
py::object from_dict(const Args& a) {
    return qm::from_config(a, uses().assert_config, {"name", "observed_dtype", "categories", "missing_value_profile"});
}

}  // namespace

QUORVEL_MODULE(constant_profile, m) {
    const auto& u = uses();
    m.attr("MissingValueMeta") = u.missing_value_meta;  // the inherited profile field names it
    // The value stays inside a list of exactly one item, so code that reads categories can treat
    // this class and CategoricalMeta alike. The range check of DatetimeMeta relies on that when it
    // makes a set of them.
    qv::ClassBuilder(m, "ConstantMeta", py::make_tuple(u.meta))
        .doc(kDoc)
        .annotate("nature", qm::literal(u.categorical), u.categorical)
        .annotate("categories", qm::list_of(qm::typing("Any")),
                  qm::field(qm::required(), "The unique value in the column",
                            py::dict(py::arg("min_items") = 1, py::arg("max_items") = 1)))
        .method("get_config", {arg("self")}, get_config,
                "Get a dictionary of the attributes that define the ConstantMeta.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_)}, from_dict,
                     "Create a ConstantMeta from a dictionary of its attributes.")
        .build_into(m)
        .attr("update_forward_refs")();
}
