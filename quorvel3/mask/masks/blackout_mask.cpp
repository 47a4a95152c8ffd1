// RedactionMask: a leading or trailing share of each text, or every match of a pattern, is
// replaced by a run of one character or deleted.
#include "mask_contract.hpp"

#include <cmath>

namespace {

struct Uses {
    qk::LastPattern pattern;
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks text columns by redaction. Line feeds are removed first; then either every match of\n"
    "`pattern`, or the first (`mask_start`) or last `portion` of the characters, is replaced by\n"
    "`replacement_value` repeated once per redacted character, or deleted when no replacement is set.";

// Indices count characters, not bytes, and end is exclusive. The call returns a new reference,
// hence the steal.
py::object substring(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* part = PyUnicode_Substring(text.ptr(), start, end);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

// Removes line feeds, sizes the replacement run, then either cuts at one end or substitutes
// matches of the pattern.
py::object redact(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    qv::require_str(val, "val");
    py::object text = py::reinterpret_borrow<py::object>(val);
    if (PyUnicode_FindChar(text.ptr(), '\n', 0, PyUnicode_GET_LENGTH(text.ptr()), 1) >= 0)
        text = qk::read(text, "replace")("\n", "");
    // Measured after the line feeds are gone, so portion applies to the cleaned text.
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    // Rounds up: 10 characters at portion 0.25 give 2.5, hence 3. A non-empty text therefore loses
    // at least one character, while an empty one gives 0.
    auto count = static_cast<Py_ssize_t>(std::ceil(static_cast<double>(length) * qk::read(self, "portion").cast<double>()));
    py::object replacement = qk::read(self, "replacement_value");
    // With "*" and a count of 3 this is "***"; None or an empty string deletes instead. The count
    // comes from the whole text, in pattern mode too, where each match receives the same run.
    py::object repl = qv::truthy(replacement) ? py::object(replacement * py::int_(count)) : py::object(py::str(""));
    py::object pattern = qk::read(self, "pattern");
    if (!qv::truthy(pattern)) {
        // "^.{n}" or ".{n}$" over a text without line feeds: exactly its first or last n characters.
        if (qv::truthy(qk::read(self, "mask_start"))) return repl + substring(text, count, length);
        return substring(text, 0, length - count) + repl;
    }
    // The replacement is literal text, not a template: escape the template's one special character.
    py::object literal = qk::read(repl, "replace")("\\", "\\\\");
    // A text without a match comes back with only its line feeds removed.
    return qk::read(uses().pattern.compiled(pattern), "sub")(literal, text);
}

}  // namespace

QUORVEL_MODULE(blackout_mask, m) {
    uses();
    py::object str = qv::builtin("str");
    auto mask = qk::text_mask(m, "RedactionMask", kDoc);
    // redact relies on these limits: portion at most 1 keeps count within the text, so length -
    // count cannot go negative, and a one-character replacement keeps the cleaned text's length
    // when no pattern is set.
    mask.annotate("pattern", rec::optional(str), rec::field(py::none(), "A regex pattern to match against the string."))
        .annotate("portion", qv::builtin("float"),
                  rec::field(py::float_(1.0), "The portion of the string to redact.",
                             py::dict(py::arg("gt") = 0.0, py::arg("le") = 1.0)))
        .annotate("replacement_value", rec::optional(str),
                  rec::field(py::none(), "The value to replace the redacted portion of the string with.",
                             py::dict(py::arg("max_length") = 1)))
        .annotate("mask_start", qv::builtin("bool"),
                  rec::field(py::bool_(true),
                             "Whether to start the redaction at the start of the string (True) or at the\n"
                             "        end of the string (False)"))
        .attr("_validate_pattern_is_regex", qk::pattern_validator(mask))
        .attr("_mask", qk::per_value<redact>(mask, "_mask"))
        .build_into(m);
}
