// ReplacementMask: matches of a pattern are replaced by a fixed text, or the first match by a
// text drawn from a list.
#include "mask_contract.hpp"

namespace {

struct Uses {
    qk::LastPattern pattern;
    py::object choice = qv::import("numpy.random").attr("choice");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks text columns by regular-expression substitution: every match of `pattern` (by default the\n"
    "whole value) is replaced by `replacement_value`, or, when it is a list, the first match by an\n"
    "element drawn at random from it (NumPy's global generator) for every value.";

// The whole value as one match, line breaks included: `.*` would also match the empty text at its
// end (and at each line's end), writing the replacement more than once.
const char* const kWholeValue = R"((?s)\A.*\Z)";

py::object replace(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    qv::require_str(val, "val");
    py::object replacement = qk::read(self, "replacement_value");
    py::object sub = qk::read(uses().pattern.compiled(qk::read(self, "pattern")), "sub");
    if (PyUnicode_Check(replacement.ptr())) return sub(replacement, val);
    return sub(uses().choice(replacement), val, py::arg("count") = 1);
}

// Drawing from a list is random on purpose.
py::object deterministic(const Args& a) { return py::bool_(PyUnicode_Check(a["self"].attr("replacement_value").ptr())); }

}  // namespace

QUORVEL_MODULE(substitution_mask, m) {
    uses();
    py::object str = qv::builtin("str");
    auto mask = qk::text_mask(m, "ReplacementMask", kDoc);
    mask.annotate("pattern", str, rec::field(py::str(kWholeValue),
                                            "A regex pattern to match against the string. Defaults to the whole "
                                            "value, line breaks included."))
        .annotate("replacement_value", rec::union_of(py::make_tuple(str, rec::list_of(str))),
                  rec::field(rec::required(),
                             "The value to replace the redacted portion of the string with. This can\n"
                             "        either be a single value or a list of values. If a list of values is "
                             "provided, a random\n"
                             "        value will be selected from the list for each string."))
        .attr("_validate_pattern_is_regex", qk::pattern_validator(mask))
        .attr("_mask", qk::per_value<replace>(mask, "_mask"))
        .property("_deterministic", deterministic)
        .build_into(m);
}
