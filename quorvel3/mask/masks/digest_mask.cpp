// CryptographicHashingMask: every value becomes its HMAC-SHA256 digest under the mask's secret.
#include "mask_contract.hpp"

namespace {

namespace qk = qv::mask;
namespace rec = qv::records;
using qv::arg;
using qv::Args;

const char* const kDoc =
    "Masks a column by replacing each value with its HMAC-SHA256 digest (64 lowercase hexadecimal\n"
    "characters) keyed by `seed`. Equal values give equal digests under one seed; the mask cannot be\n"
    "inverted.";

std::string hex(py::handle digest) {
    static const char digits[] = "0123456789abcdef";
    std::string_view bytes = py::reinterpret_borrow<py::bytes>(digest);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// HMAC-SHA256 keyed by the last seed used: each value copies it rather than keying anew.
struct KeyedHmac {
    py::object hmac_new;
    py::object seed;
    py::object keyed;

    py::object for_seed(py::handle wanted) {
        int same = seed ? PyObject_RichCompareBool(seed.ptr(), wanted.ptr(), Py_EQ) : 0;
        if (same < 0) throw py::error_already_set();
        if (!same) {
            keyed = hmac_new(qk::utf8(wanted), py::arg("digestmod") = "sha256");
            seed = py::reinterpret_borrow<py::object>(wanted);
        }
        return qk::read(keyed, "copy")();
    }
};

KeyedHmac* keyed_hmac;  // lives as long as the process

// HMAC-SHA256 of the value's text under the seed, in lowercase hexadecimal.
py::object hash_value(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    py::object text = PyUnicode_CheckExact(val.ptr()) ? py::reinterpret_borrow<py::object>(val) : py::str(val);
    py::object mac = keyed_hmac->for_seed(qk::read(self, "seed"));
    qk::read(mac, "update")(qk::utf8(text));
    return py::str(hex(qk::read(mac, "digest")()));
}

}  // namespace

QUORVEL_MODULE(digest_mask, m) {
    auto secrets = qv::import("secrets");
    auto default_seed = qv::def(
        m, "default_seed", {},
        [secrets](const Args&) { return rec::builtin("hex")(secrets.attr("randbits")(256)); },
        "A fresh random secret: 256 bits from the operating system, in hexadecimal.");

    auto builder = qk::concrete_mask(m, "CryptographicHashingMask", kDoc);
    builder.annotate("seed", rec::optional(rec::builtin("str")),
                     rec::field_factory(default_seed,
                                        "Secret key used to generate the hash, must be at least 32 bytes long. "
                                        "Defaults to a random string.",
                                        qk::secret()));
    // An explicit None draws a secret as a missing seed does.
    auto seed_length = [default_seed](const Args& a) -> py::object {
        const auto& value = a["value"];
        if (value.is_none()) return default_seed();
        bool long_enough = py::len(qk::utf8(value)) >= 32;
        qv::check(long_enough, [] { return std::string("Seed must be at least 32 bytes long"); });
        return value;
    };
    builder.attr("validate_seed_length",
                 rec::field_validator("seed", builder.function("validate_seed_length", {arg("cls"), arg("value")},
                                                               seed_length)));
    qk::text_output(builder, qv::import("numpy").attr("str_"));
    keyed_hmac = new KeyedHmac{qv::import("hmac").attr("new")};
    qk::per_value_method<hash_value>(builder, "_mask");
    builder.build_into(m);
}
