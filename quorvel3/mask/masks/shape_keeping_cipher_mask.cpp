// FormatPreservingEncryptionMask: FF3-1 encryption over an alphabet, keeping each value's length.
#include "mask_contract.hpp"

#include <cmath>

namespace {

struct Uses {
    py::object ff3_cipher = qv::import("ff3").attr("FF3Cipher");
    py::object from_hex = qv::builtin("bytes").attr("fromhex");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks a column with the FF3-1 format-preserving encryption algorithm, which encrypts the input\n"
    "value whilst preserving its format. The format is defined by the alphabet: the encrypted value has\n"
    "the length of the input and only characters of the alphabet. Each instance of the same input\n"
    "de-identifies to the same encrypted value, which keeps integrity and allows searching; changing\n"
    "the tweak changes the output for the same input. The mask is inverted by using the same key, tweak\n"
    "and alphabet and calling inverse_transform.";

// A cipher for this record's settings, built anew for every value, bounded by the record's lengths.
py::object cipher(py::handle self) {
    py::object key = qk::read(self, "key"), tweak = qk::read(self, "tweak"), alphabet = qk::read(self, "alphabet");
    py::object built = uses().ff3_cipher.attr("withCustomAlphabet")(py::arg("key") = key, py::arg("tweak") = tweak,
                                                                     py::arg("alphabet") = alphabet);
    built.attr("minLen") = qk::read(self, "min_length");
    built.attr("maxLen") = qk::read(self, "max_length");
    return built;
}

// The most characters FF3-1 encrypts over the alphabet: 2 * floor(log_radix(2^96)), 28 for the
// printable alphabet.
Py_ssize_t longest_value(py::handle alphabet) {
    return static_cast<Py_ssize_t>(2 * std::floor(96.0 / std::log2(static_cast<double>(py::len(alphabet)))));
}

void validate_value(py::handle self, py::handle val) {
    py::object alphabet = qk::read(self, "alphabet");
    qk::check_text_value(val, alphabet);
    Py_ssize_t longest = longest_value(alphabet);
    if (py::len(val) > longest) qk::refuse_value(qv::cat("contains more than ", longest, " characters"));
}

py::object validate_val(const Args& a) {
    validate_value(a["self"], a["val"]);
    return none();
}

py::object encrypt(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    validate_value(self, val);
    return qk::read(cipher(self), "encrypt")(val);
}

// Text has its characters checked first: the cipher's own refusal of a character outside the
// alphabet would quote it. Lengths stay the cipher's to bound.
py::object decrypt(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    if (PyUnicode_Check(val.ptr())) qk::check_characters(val, qk::read(self, "alphabet"));
    return qk::read(cipher(self), "decrypt")(val);
}

// A missing alphabet is refused by the first check, as iterating None fails.
py::object alphabet_is_unique(const Args& a) {
    qk::check_alphabet_unique(a["values"][py::str("alphabet")],
                              "alphabet used to create contained duplicate characters, please use a unique alphabet");
    return a["values"];
}

py::object alphabet_is_allowed(const Args& a) {
    qk::check_alphabet_allowed(a["values"][py::str("alphabet")],
                               "allowed alphabet characters are ascii, digits, and punctuation only '", "'");
    return a["values"];
}

// The number of bytes the text's hexadecimal digits write, as the cipher reads them; -1 for a text
// that is not hexadecimal.
Py_ssize_t hex_bytes(py::handle text) {
    try {
        return static_cast<Py_ssize_t>(py::len(uses().from_hex(text)));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return -1;
    }
}

// The cipher reads its key and tweak only at the first value, deep in a table's masking: checked
// here instead, with messages that say what the field must be and never show its text.
py::object key_and_tweak_are_hex(const Args& a) {
    const auto& values = a["values"];
    Py_ssize_t key = hex_bytes(values[py::str("key")]);
    if (key != 16 && key != 24 && key != 32)
        qv::value_error("key must be 32, 48 or 64 hexadecimal digits (an AES key of 128, 192 or 256 bits).");
    Py_ssize_t tweak = hex_bytes(values[py::str("tweak")]);
    if (tweak != 7 && tweak != 8)
        qv::value_error("tweak must be 14 hexadecimal digits (FF3-1's 56 bits), or 16 (FF3's 64 bits).");
    return values;
}

// A length beyond what FF3-1 encrypts over the alphabet would only fail at the first value: refused
// here, naming both. max_length left out (or None) is that limit.
py::object lengths_within_ff3_1(const Args& a) {
    const auto& values = a["values"];
    py::object alphabet = values[py::str("alphabet")];
    py::int_ longest(longest_value(alphabet));
    for (const char* name : {"max_length", "min_length"}) {
        py::str field(name);
        py::object given = values[field];
        if (given.is_none()) continue;
        if (given > longest)
            qv::raise_with(PyExc_ValueError, py::str("{} {} is above {}, the longest value FF3-1 encrypts over an "
                                                     "alphabet of {} characters.")
                                                 .attr("format")(field, given, longest, py::len(alphabet)));
    }
    if (py::object(values[py::str("max_length")]).is_none()) values[py::str("max_length")] = longest;
    return values;
}

py::object min_below_max(const Args& a) {
    const auto& values = a["values"];
    if (py::object(values[py::str("min_length")]) > py::object(values[py::str("max_length")]))
        qv::value_error("min_length must be less than max_length");
    return values;
}

}  // namespace

QUORVEL_MODULE(shape_keeping_cipher_mask, m) {
    uses();
    py::object str = qv::builtin("str"), optional_int = rec::optional(qv::builtin("int"));
    auto mask = qk::text_mask(m, "FormatPreservingEncryptionMask", kDoc);
    mask.annotate("key", str, rec::field(rec::required(), "Key to be used for the encryption.", qk::secret()))
        .annotate("tweak", str, rec::field(rec::required(), "Tweak to be added to the encryption.", qk::secret()))
        .annotate("alphabet", rec::optional(str),
                  rec::field(qk::uses().printable, "Alphabet to be used for masking",
                             py::dict(py::arg("min_length") = 2, py::arg("max_length") = 95)))
        .annotate("min_length", optional_int,
                  rec::field(py::int_(2), "Minimum length of input value.", py::dict(py::arg("ge") = 2)))
        .annotate("max_length", optional_int,
                  rec::field(py::none(),
                             "Maximum length of input value; by default the most characters FF3-1 encrypts over "
                             "the alphabet (28 over the printable alphabet).",
                             py::dict(py::arg("ge") = 2)))
        .attr("_alphabet_is_unique", qk::record_validator(mask, "_alphabet_is_unique", alphabet_is_unique))
        .attr("_alphabet_is_in_ascii_digits_punctuation",
              qk::record_validator(mask, "_alphabet_is_in_ascii_digits_punctuation", alphabet_is_allowed))
        .attr("_key_and_tweak_are_hex", qk::record_validator(mask, "_key_and_tweak_are_hex", key_and_tweak_are_hex))
        .attr("_lengths_within_ff3_1", qk::record_validator(mask, "_lengths_within_ff3_1", lengths_within_ff3_1))
        .attr("_min_length_is_less_than_max_length",
              qk::record_validator(mask, "_min_length_is_less_than_max_length", min_below_max))
        .attr("_mask", qk::per_value<encrypt>(mask, "_mask"))
        .attr("_inverse_mask", qk::per_value<decrypt>(mask, "_inverse_mask", /*extra_values=*/false))
        .method("_validate_val", {arg("self"), arg("val")}, validate_val)
        .build_into(m);
}
