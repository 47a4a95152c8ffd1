// CryptographicHashingMask: every value becomes its HMAC-SHA256 digest under the mask's secret.
#include "mask_contract.hpp"

namespace {

// HMAC-SHA256 keyed by the last seed used: each value copies it rather than keying anew.
class KeyedHmac {
public:
    // Keys a new HMAC only when the seed differs from the remembered one, and hands out a copy
    // that the caller may update.
    py::object for_seed(py::handle wanted) const {
        if (!seed_ || !seed_.equal(wanted)) {
            // keyed_ is replaced before seed_, so if keying throws, the memo still pairs the old
            // seed with its old state.
            keyed_ = hmac_new_(qk::utf8(wanted), py::arg("digestmod") = "sha256");
            seed_ = py::reinterpret_borrow<py::object>(wanted);
        }
        // Updating the memo itself would carry one value's text into the next digest.
        return qk::read(keyed_, "copy")();
    }

private:
    py::object hmac_new_ = qv::import("hmac").attr("new");
    // Mutable because uses() hands out a const reference, while for_seed must still refresh the
    // memo.
    mutable py::object seed_, keyed_;  // the memo, kept with the function it memoises
};

struct Uses {
    KeyedHmac hmac;
    py::object randbits = qv::import("secrets").attr("randbits");
    py::object numpy_str = qv::import("numpy").attr("str_");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks a column by replacing each value with its HMAC-SHA256 digest (64 lowercase hexadecimal\n"
    "characters) keyed by `seed`. Equal values give equal digests under one seed; the mask cannot be\n"
    "inverted.";

// The text is "0x" and up to 64 digits; leading zeros are not padded, so its length can vary.
py::object fresh_seed() { return qv::builtin("hex")(uses().randbits(256)); }

py::object default_seed(const Args&) { return fresh_seed(); }

// An explicit None draws a secret as a missing seed does.
py::object validate_seed_length(const Args& a) {
    const auto& value = a["value"];
    if (value.is_none()) return fresh_seed();
    // Counts UTF-8 bytes, not characters: 16 two-byte characters are enough.
    bool long_enough = py::len(qk::utf8(value)) >= 32;
    qv::check(long_enough, [] { return std::string("Seed must be at least 32 bytes long"); });
    return value;
}

py::object pd_output_type(const Args&) { return uses().numpy_str; }

std::string hex(py::handle digest) {
    static const char digits[] = "0123456789abcdef";
    // The view points into the digest object, which the caller must keep alive until this returns.
    std::string_view bytes = py::reinterpret_borrow<py::bytes>(digest);
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned matters: a negative byte would index before the table. The high half goes first, so
    // byte 175 becomes "af".
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// HMAC-SHA256 of the value's text under the seed, in lowercase hexadecimal.
py::object hash_value(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    // Values that are not exact strings are hashed as their str() text, so the number 1 and the
    // text "1" share a digest.
    py::object text = PyUnicode_CheckExact(val.ptr()) ? py::reinterpret_borrow<py::object>(val) : py::str(val);
    py::object mac = uses().hmac.for_seed(qk::read(self, "seed"));
    qk::read(mac, "update")(qk::utf8(text));
    return py::str(hex(qk::read(mac, "digest")()));
}

}  // namespace

QUORVEL_MODULE(digest_mask, m) {
    uses();
    py::object seed_factory = qv::def(m, "default_seed", {}, default_seed,
                                      "A fresh random secret: 256 bits from the operating system, in hexadecimal.");
    auto mask = qk::concrete_mask(m, "CryptographicHashingMask", kDoc);
    // A mask created without a seed draws its own secret, so digests agree between masks only if
    // they are given the same seed.
    mask.annotate("seed", rec::optional(qv::builtin("str")),
                  rec::field_factory(seed_factory,
                                     "Secret key used to generate the hash, must be at least 32 bytes long. "
                                     "Defaults to a random string.",
                                     qk::secret()))
        .attr("validate_seed_length",
              rec::field_validator("seed", mask.function("validate_seed_length", {arg("cls"), arg("value")},
                                                         validate_seed_length)))
        .property("ps_output_type", qk::string_column)
        .property("pd_output_type", pd_output_type)
        .attr("_mask", qk::per_value<hash_value>(mask, "_mask"))
        .build_into(m);
}
