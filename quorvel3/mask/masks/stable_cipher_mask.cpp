// DeterministicEncryptionMask: AES-SIV encryption of each text, written as Base64, and back.
#include "mask_contract.hpp"

namespace {

struct Uses {
    py::object aes_new = qv::import("Crypto.Cipher.AES").attr("new");
    py::object siv_mode = qv::import("Crypto.Cipher.AES").attr("MODE_SIV");
    py::object b64encode = qv::import("base64").attr("b64encode");
    py::object b64decode = qv::import("base64").attr("b64decode");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks text columns with deterministic authenticated encryption (AES-SIV, RFC 5297): each value\n"
    "becomes the Base64 of its ciphertext followed by the Base64 of its 16-byte tag. The same value\n"
    "gives the same text under one key and tweak; inverse_transform restores the values.";

// Five groups of three bytes give 20 characters, and the last byte gives 4 with its padding.
constexpr Py_ssize_t kTagText = 24;   // Base64 of the 16-byte tag
constexpr Py_ssize_t kTweakBytes = 16;

// Made anew for each value, since a SIV cipher object handles one message only. No nonce is
// passed, which is what makes equal inputs encrypt equally.
py::object new_cipher(py::handle self) { return uses().aes_new(qk::utf8(qk::read(self, "key")), uses().siv_mode); }

void validate_value(py::handle val) {
    if (!PyUnicode_Check(val.ptr()))
        qv::value_error(qv::cat("Value must be a string, got ", qv::type_name(py::type::handle_of(val))));
    // Empty text is refused here; the error above names the type of a wrong value but not its
    // content.
    if (PyUnicode_GET_LENGTH(val.ptr()) == 0) qv::value_error("Value must be at least 1 character long, got an empty string.");
}

py::object validate_val(const Args& a) {
    validate_value(a["val"]);
    return none();
}

py::object encrypt(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    validate_value(val);
    py::object tweak = qk::read(self, "tweak");
    // The tweak is joined to the end of the value as text, so its UTF-8 bytes are the last 16 of
    // the plaintext, where decrypt cuts them off.
    py::object plain = tweak.is_none() ? py::reinterpret_borrow<py::object>(val) : py::object(val + tweak);
    py::tuple sealed = qk::read(new_cipher(self), "encrypt_and_digest")(qk::utf8(plain));
    // Ciphertext and tag are encoded apart, so the tag's text has a fixed length at the end.
    // "hello" without a tweak is 5 bytes, so 8 characters plus 24; with a tweak it is 21 bytes, so
    // 28 plus 24.
    py::object text = uses().b64encode(sealed[0]).attr("decode")("ascii");
    return text + uses().b64encode(sealed[1]).attr("decode")("ascii");
}

py::object decrypt(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::object text = py::reinterpret_borrow<py::object>(values[0]);
    // The ciphertext's length varies, so the split is counted from the end.
    py::object ciphertext = text[py::slice(py::none(), py::int_(-kTagText), py::none())];
    py::object tag = text[py::slice(py::int_(-kTagText), py::none(), py::none())];
    // Raises ValueError when the tag does not match, as with another key or an altered text, so no
    // unverified plaintext is returned.
    py::object plain =
        qk::read(new_cipher(self), "decrypt_and_verify")(uses().b64decode(ciphertext), uses().b64decode(tag));
    // Cut before decoding, because the tweak is measured in bytes and may have fewer than 16
    // characters. Only whether a tweak is set counts here, so it must be set or left out just as
    // it was for encrypting.
    if (!qk::read(self, "tweak").is_none()) plain = plain[py::slice(py::none(), py::int_(-kTweakBytes), py::none())];
    return qk::read(plain, "decode")("utf-8");
}

// AES-SIV takes two AES keys, 32, 48 or 64 bytes in all; the cipher would refuse any other length
// only at the first value.
py::object validate_key(const Args& a) {
    // Measured on the same UTF-8 bytes that new_cipher passes on, so a key with non-ASCII
    // characters has fewer characters than bytes.
    Py_ssize_t bytes = static_cast<Py_ssize_t>(py::len(qk::utf8(a["values"][py::str("key")])));
    if (bytes != 32 && bytes != 48 && bytes != 64)
        qv::value_error("key must be 32, 48 or 64 bytes long in UTF-8 (AES-SIV takes two AES keys of 128, 192 or "
                        "256 bits).");
    return a["values"];
}

// The empty tweak is refused too: it would add nothing to the value but still lose 16 bytes when
// unmasking.
py::object validate_tweak(const Args& a) {
    py::object tweak = a["values"][py::str("tweak")];
    if (tweak.is_none()) return a["values"];
    // decrypt removes exactly this many bytes; a tweak of another length would leave part of
    // itself behind or take part of the value.
    bool sixteen_bytes = py::len(qk::utf8(tweak)) == kTweakBytes;
    qv::check(sixteen_bytes, [] { return std::string("Tweak must be 16 bytes long."); });
    return a["values"];
}

}  // namespace

QUORVEL_MODULE(stable_cipher_mask, m) {
    uses();
    py::object str = qv::builtin("str");
    auto mask = qk::text_mask(m, "DeterministicEncryptionMask", kDoc);
    mask.annotate("key", str, rec::field(rec::required(), "Key to be used for encryption.", qk::secret()))
        .annotate("tweak", rec::optional(str),
                  rec::field(py::none(), "Tweak to be used to adjust encryption output, must be 16 bytes long.",
                             qk::secret()))
        .attr("validate_key", qk::record_validator(mask, "validate_key", validate_key))
        .attr("validate_tweak", qk::record_validator(mask, "validate_tweak", validate_tweak))
        .attr("_mask", qk::per_value<encrypt>(mask, "_mask"))
        .attr("_inverse_mask", qk::per_value<decrypt>(mask, "_inverse_mask", /*extra_values=*/false))
        .staticmethod("_validate_val", {arg("val")}, validate_val)
        .build_into(m);
}
