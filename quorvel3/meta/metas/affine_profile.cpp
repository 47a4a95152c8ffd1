// AffineMeta: a column modelled as a continuous number.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::meta;

// Builds AffineMeta, the Meta subclass for a column treated as a continuous number, with its
// quantile bin edges and, optionally, a minimum and a list of intervals. Loading the module
// imports Meta and MissingValueMeta first, then declares the fields that pydantic checks on
// construction. get_config turns an object into a map, and from_dict checks such a map against the
// class and builds from it, so both must agree on the keys. DatetimeMeta uses this class for its
// unix timestamp.
struct Uses {
    py::object continuous = qv::import("quorvel3.nature").attr("Nature").attr("CONTINUOUS");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    py::object meta = qv::import("quorvel3.meta.meta").attr("Meta");
    py::object missing_value_meta = qv::import("quorvel3.meta.metas.missing_value_profile").attr("MissingValueMeta");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Meta class to store information about columns which are to be treated as containing floats.\n"
    "\n"
    "Attributes:\n"
    "    quantiles: the quantile bin edges of the column, used to preprocess its values.\n"
    "    min_value: the smallest value of an integer column whose every row holds a distinct value.\n"
    "    intervals: the distinct gaps between the values of such a column.\n"
    "    nature: the nature of the column, must be continuous.\n"
    "    missing_value_profile: the meta for the missing value indicator.";

// Names just the fields that AffineMeta adds to Meta. from_dict reads the same three keys, so a
// new field has to be added to both lists.
py::object get_config(const Args& a) { return qv::config_with_attributes(a, {"quantiles", "intervals", "min_value"}); }

// The optional values need their keys too: a map without "min_value" raises KeyError, while one
// that holds none under it is accepted.
py::object from_dict(const Args& a) {
    return qm::from_config(a, uses().assert_config,
                           {"name", "observed_dtype", "quantiles", "missing_value_profile", "intervals", "min_value"});
}

}  // namespace

QUORVEL_MODULE(affine_profile, m) {
    const auto& u = uses();
    auto int_type = qm::builtin("int"), float_type = qm::builtin("float");
    m.attr("MissingValueMeta") = u.missing_value_meta;  // the inherited profile field names it
    // The literal together with its default means nature may be left out but can't be anything
    // else. An empty quantiles list is refused. For intervals, none says that there are no
    // intervals to report, while an empty list fails the minimum of one item.
    qv::ClassBuilder(m, "AffineMeta", py::make_tuple(u.meta))
        .doc(kDoc)
        .annotate("nature", qm::literal(u.continuous), u.continuous)
        .annotate("quantiles", qm::list_of(float_type),
                  qm::field(qm::required(), "Quantile bin edges used in feature pipeline preprocessing.",
                            py::dict(py::arg("min_items") = 1)))
        .annotate("min_value", qm::optional(int_type), qm::field(qv::none(), "Minimum value present in column."))
        .annotate("intervals", qm::optional(qm::list_of(int_type)),
                  qm::field(qv::none(), "List of the unique intervals between entries within the column.",
                            py::dict(py::arg("min_items") = 1)))
        .method("get_config", {arg("self")}, get_config,
                "Get a dictionary of the attributes that define the AffineMeta.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_)}, from_dict,
                     "Create an AffineMeta from a dictionary of its attributes.")
        .build_into(m)
        .attr("update_forward_refs")();
}
