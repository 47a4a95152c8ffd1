// DeterministicEncryptionMask: AES-SIV encryption of each text, written as Base64, and back.
#include "mask_contract.hpp"

namespace {

namespace qk = qv::mask;
namespace rec = qv::records;
using qv::arg;
using qv::Args;

const char* const kDoc =
    "Masks text columns with deterministic authenticated encryption (AES-SIV, RFC 5297): each value\n"
    "becomes the Base64 of its ciphertext followed by the Base64 of its 16-byte tag. The same value\n"
    "gives the same text under one key and tweak; inverse_transform restores the values.";

constexpr Py_ssize_t kTagText = 24;   // Base64 of the 16-byte tag
constexpr Py_ssize_t kTweakBytes = 16;

struct Tools {
    py::object aes_new, siv_mode, b64encode, b64decode;
};

Tools* tools;

py::object new_cipher(py::handle self) {
    return tools->aes_new(qk::utf8(qk::read(self, "key")), tools->siv_mode);
}

void validate_value(py::handle val) {
    if (!PyUnicode_Check(val.ptr())) qv::value_error(qv::cat("Value must be a string, got ", qv::str(val)));
    if (PyUnicode_GET_LENGTH(val.ptr()) == 0) qv::value_error("Value must be at least 1 characters long, got ");
}

py::object encrypt(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    validate_value(val);
    py::object tweak = qk::read(self, "tweak");
    py::object plain = tweak.is_none() ? py::reinterpret_borrow<py::object>(val) : py::object(val + tweak);
    py::tuple sealed = qk::read(new_cipher(self), "encrypt_and_digest")(qk::utf8(plain));
    py::object text = tools->b64encode(sealed[0]).attr("decode")("ascii");
    return text + tools->b64encode(sealed[1]).attr("decode")("ascii");
}

py::object decrypt(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::object text = py::reinterpret_borrow<py::object>(values[0]);
    py::object ciphertext = text[py::slice(py::none(), py::int_(-kTagText), py::none())];
    py::object tag = text[py::slice(py::int_(-kTagText), py::none(), py::none())];
    py::object plain = qk::read(new_cipher(self), "decrypt_and_verify")(tools->b64decode(ciphertext), tools->b64decode(tag));
    if (!qk::read(self, "tweak").is_none()) plain = plain[py::slice(py::none(), py::int_(-kTweakBytes), py::none())];
    return qk::read(plain, "decode")("utf-8");
}

// The empty tweak is refused too: it would add nothing to the value but still lose 16 bytes when
// unmasking.
py::object validate_tweak(const Args& a) {
    py::object tweak = a["values"][py::str("tweak")];
    if (tweak.is_none()) return a["values"];
    bool sixteen_bytes = py::len(qk::utf8(tweak)) == kTweakBytes;
    qv::check(sixteen_bytes, [] { return std::string("Tweak must be 16 bytes long."); });
    return a["values"];
}

}  // namespace

QUORVEL_MODULE(stable_cipher_mask, m) {
    auto aes = qv::import("Crypto.Cipher.AES");
    auto base64 = qv::import("base64");
    tools = new Tools{aes.attr("new"), aes.attr("MODE_SIV"), base64.attr("b64encode"), base64.attr("b64decode")};
    auto str = rec::builtin("str");
    auto builder = qk::concrete_mask(m, "DeterministicEncryptionMask", kDoc);
    builder.annotate("key", str, rec::field(rec::required(), "Key to be used for encryption.", qk::secret()))
        .annotate("tweak", rec::optional(str),
                  rec::field(py::none(), "Tweak to be used to adjust encryption output, must be 16 bytes long.",
                             qk::secret()));
    qk::record_check(builder, "validate_tweak", validate_tweak);
    qk::text_output(builder, rec::builtin("object"));
    qk::per_value_method<encrypt>(builder, "_mask");
    qk::per_value_method<decrypt>(builder, "_inverse_mask", /*extra_values=*/false);
    builder.staticmethod("_validate_val", {arg("val")}, [](const Args& a) {
        validate_value(a["val"]);
        return py::none();
    });
    builder.build_into(m);
}
