// ReplacementMask: matches of a pattern are replaced by a fixed text, or the first match by a
// text drawn from a list.
#include "mask_contract.hpp"

namespace {

namespace qk = qv::mask;
namespace rec = qv::records;
using qv::arg;
using qv::Args;

const char* const kDoc =
    "Masks text columns by regular-expression substitution: every match of `pattern` is replaced by\n"
    "`replacement_value`, or, when it is a list, the first match by an element drawn at random from it\n"
    "(NumPy's global generator) for every value.";

struct Tools {
    qk::LastPattern pattern;
    py::object choice;
};

Tools* tools;

py::object replace(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    qv::require_str(val, "val");
    py::object pattern = qk::read(self, "pattern");
    py::object replacement = qk::read(self, "replacement_value");
    py::object sub = qk::read(tools->pattern.compiled(pattern), "sub");
    if (PyUnicode_Check(replacement.ptr())) return sub(replacement, val);
    return sub(tools->choice(replacement), val, py::arg("count") = 1);
}

}  // namespace

QUORVEL_MODULE(substitution_mask, m) {
    tools = new Tools{qk::LastPattern(), qv::import("numpy.random").attr("choice")};
    auto str = rec::builtin("str");
    auto builder = qk::concrete_mask(m, "ReplacementMask", kDoc);
    qk::text_output(builder, rec::builtin("object"));
    builder
        .annotate("pattern", str, rec::field(py::str(".*"), "A regex pattern to match against the string."))
        .annotate("replacement_value", rec::union_of(py::make_tuple(str, rec::list_of(str))),
                  rec::field(rec::required(),
                             "The value to replace the redacted portion of the string with. This can\n"
                             "        either be a single value or a list of values. If a list of values is "
                             "provided, a random\n"
                             "        value will be selected from the list for each string."));
    builder.attr("_validate_pattern_is_regex", qk::pattern_validator(builder));
    qk::per_value_method<replace>(builder, "_mask");
    // Drawing from a list is random on purpose.
    builder.property("_deterministic", [](const Args& a) {
        return py::object(py::bool_(PyUnicode_Check(a["self"].attr("replacement_value").ptr())));
    });
    builder.build_into(m);
}
