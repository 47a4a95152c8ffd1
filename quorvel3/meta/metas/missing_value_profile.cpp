// MissingValueMeta: the missing-value codes of one column, their shares and the share of missing rows.
#include <quorvel/support.hpp>

#include <cmath>

#include "../meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::meta;

// Builds MissingValueMeta, the Meta subclass that records which missing-value codes a column has,
// how the missing rows divide among them and what share of the rows is missing. Validators on
// single fields check that the codes are unique and that the frequencies sum to one, and one over
// the whole record checks that the two lists are equally long. The nature, storage type and
// profile are fixed by the class, so get_config and from_dict deal with the rest. The other metas
// hold an instance of it as their missing_value_profile.
struct Uses {
    py::object boolean = qv::import("quorvel3.storage_kind").attr("ColumnType").attr("BOOLEAN");
    py::object categorical = qv::import("quorvel3.nature").attr("Nature").attr("CATEGORICAL");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    py::object meta = qv::import("quorvel3.meta.meta").attr("Meta");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// Making a set drops repeats, so a shorter set reveals them: the codes 0, 1, 1 give 3 items
// against 2 and are refused. The list is returned as it came, in its order, because frequencies
// are matched to it by position.
py::object missing_values_must_be_unique(const Args& a) {
    const auto& indices = a["v"];
    auto count = py::len(indices);
    // An empty list is as long as its set and would pass the comparison, so it has its own test.
    if (count == 0 || count != py::len(py::set(indices))) qv::value_error("Missing value indices must be unique.");
    return indices;
}

const char* const kSumDoc =
    "Ensures that the frequencies sum to one.\n"
    "\n"
    "The next double after 1.0 lies one spacing above it and the one before it half a spacing\n"
    "below, so a difference of at most a quarter spacing makes a number the same as 1.0.";

// Only a sum of exactly 1.0 passes: its neighbours lie 2**-53 below and 2**-52 above, both
// further away than the tolerance of a quarter spacing (2**-54).
py::object frequencies_must_sum_to_one(const Args& a) {
    // Rounding in the sum counts here, unlike in freqs_sum_to_one with its tolerance of 1e-07. The
    // shares 0.5, 0.25 and 0.25 add up to exactly 1.0, while ten shares of 0.1 give
    // 0.9999999999999999 and are refused.
    const auto& frequencies = a["v"];
    double total = qm::plain_sum(frequencies);
    // Written as a negated "within tolerance" so that a NaN total is refused too: a comparison
    // with NaN is false, and a plain "greater than" test would let it through.
    if (!(std::abs(total - 1.0) <= std::ldexp(1.0, -54)))
        qv::value_error(qv::cat("The frequencies must sum to one, got ", qv::Repr{py::float_(total)}, "."));
    return frequencies;
}

// The field checks can't see this: codes 0 and 1 with the single frequency 1.0 pass them, yet 1
// differs from 2. Both keys are read directly, so values must hold both, or the lookup raises
// KeyError.
py::object frequencies_must_have_same_length_as_missing_value_indices(const Args& a) {
    const auto& values = a["values"];
    if (py::len(values["frequencies"]) != py::len(values["missing_value_indices"]))
        qv::value_error("The number of frequencies must be equal to the number of missing values.");
    return values;
}

// observed_dtype and missing_value_profile are not read, unlike in the other metas: the class
// admits one value for each and defaults to it.
py::object from_dict(const Args& a) {
    return qm::from_config(a, uses().assert_config,
                           {"name", "missing_value_indices", "frequencies", "proportion_missing"});
}

py::object get_config(const Args& a) {
    return qv::config_with_attributes(a, {"missing_value_indices", "frequencies", "proportion_missing"});
}

// The stored list itself; only an unvalidated reassignment can leave something else there.
py::object categories(const Args& a) {
    // none is let through, but num_categories takes the length of this property and raises
    // TypeError on it.
    py::object indices = a["self"].attr("missing_value_indices");
    if (!indices.is_none() && !qv::is_exactly(indices, qv::list_))
        qv::type_error(
            qv::cat("missing_value_indices must be a list, got ", qv::type_name(py::type::of(indices)), "."));
    return indices;
}

}  // namespace

QUORVEL_MODULE(missing_value_profile, m) {
    const auto& u = uses();
    auto int_type = qm::builtin("int"), float_type = qm::builtin("float");
    const char* const kLengthCheck = "frequencies_must_have_same_length_as_missing_value_indices";
    // The profile field is redeclared as none, so a missing-value meta can't carry another one.
    // That also replaces the inherited forward reference, which is why no update_forward_refs call
    // follows the build as it does in the other metas.
    qv::ClassBuilder b(m, "MissingValueMeta", py::make_tuple(u.meta));
    // The frequencies are shares of the missing rows, not of the whole column: with
    // proportion_missing 0.2 and frequencies 0.75 and 0.25, the first code covers 0.15 of the
    // rows. proportion_missing may be exactly 0 or exactly 1.
    b.doc("Meta class to represent the missing values in columns")
        .annotate("nature", qm::literal(u.categorical), u.categorical)
        .annotate("observed_dtype", qm::literal(u.boolean), u.boolean)
        .annotate("missing_value_profile", qv::none(), qv::none())
        .annotate("missing_value_indices", qm::list_of(int_type),
                  qm::field(qm::required(), "Internal representation of missing types.",
                            py::dict(py::arg("min_items") = 1)))
        .annotate("frequencies", qm::list_of(float_type),
                  qm::field(qm::required(),
                            "Frequency of missing value types as a proportion of total number of missing values.",
                            py::dict(py::arg("min_items") = 1)))
        .annotate("proportion_missing", float_type,
                  qm::field(qm::required(), "Proportion of values that are missing in column.",
                            py::dict(py::arg("ge") = 0, py::arg("le") = 1)))
        .attr("missing_values_must_be_unique",
              qv::records::field_validator(
                  "missing_value_indices",
                  b.function("missing_values_must_be_unique", {arg("cls"), arg("v").exact(qv::list_)},
                             missing_values_must_be_unique, "Ensures that the missing values are unique.")))
        .attr("frequencies_must_sum_to_one",
              qv::records::field_validator(
                  "frequencies",
                  b.function("frequencies_must_sum_to_one", {arg("cls"), arg("v").exact(qv::list_)},
                             frequencies_must_sum_to_one, kSumDoc)))
        .attr(kLengthCheck,
              qm::root_validator(b.function(kLengthCheck, {arg("cls"), arg("values").exact(qv::dict_)},
                                            frequencies_must_have_same_length_as_missing_value_indices,
                                            "Ensures that the frequencies have the same length as the "
                                            "missing value indices.")))
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_)}, from_dict,
                     "Build MissingValueMeta from a dictionary of attributes that define it.")
        .method("get_config", {arg("self")}, get_config, "Returns the configuration of the object.")
        .property("categories", categories, "Returns the categories of the possible representations.")
        .property("num_categories", qm::num_categories, "Returns the number of categories.")
        .build_into(m);
}
