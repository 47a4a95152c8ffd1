// FormatPreservingHashingMask: each text becomes a salted pseudo-random text of its length.
#include "mask_contract.hpp"

namespace {

namespace qk = qv::mask;
namespace rec = qv::records;
using qv::arg;
using qv::Args;

const char* const kDoc =
    "Masks text columns one way: each value becomes a pseudo-random text of the same length over the\n"
    "alphabet, drawn from a generator seeded with the SHA-256 digest of the value followed by the salt.\n"
    "Equal values give equal texts under one salt and alphabet.";

// A generator of this module's own, reseeded for each value, and the rstr drawing from it; the
// lock keeps another thread from drawing between a value's seeding and its draw.
struct Draw {
    py::object sha256, generator, strings;
    PyThread_type_lock lock;
};

// Holds Draw's lock; waits for it with the GIL released, as Python's own locks do.
class Locked {
public:
    explicit Locked(PyThread_type_lock lock) : lock_(lock) {
        if (PyThread_acquire_lock(lock_, NOWAIT_LOCK)) return;
        Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(lock_, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
    ~Locked() { PyThread_release_lock(lock_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    PyThread_type_lock lock_;
};

Draw* draw;

void validate_value(py::handle self, py::handle val) { qk::check_text_value(val, qk::read(self, "alphabet")); }

py::object hash_value(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    validate_value(self, val);
    py::object alphabet = qk::read(self, "alphabet");
    py::object salted = py::str(val) + qk::read(self, "salt");
    py::object digest = draw->sha256(qk::utf8(salted)).attr("digest")();
    py::object seed = qk::big_endian_int(digest);
    py::int_ length(py::len(val));
    Locked locked(draw->lock);
    qk::read(draw->generator, "seed")(seed);
    return qk::read(draw->strings, "rstr")(alphabet, length);
}

py::object alphabet_is_unique(const Args& a) {
    qk::check_alphabet_unique(a["values"][py::str("alphabet")],
                              "Alphabet used to create contained duplicate characters, please use a unique alphabet.");
    return a["values"];
}

py::object alphabet_is_allowed(const Args& a) {
    qk::check_alphabet_allowed(a["values"][py::str("alphabet")],
                               "Alphabet supplied contains not allowed characters. Allowed alphabet characters are "
                               "ascii, digits, and punctuation only '",
                               "'.");
    return a["values"];
}

py::object salt_is_long_enough(const Args& a) {
    py::object salt = a["values"][py::str("salt")];
    bool long_enough = py::len(qk::utf8(salt)) >= 32;
    qv::check(long_enough,
              [] { return std::string("The salt supplied is less than 32 bytes, please use at least a 32 byte salt."); });
    return a["values"];
}

}  // namespace

QUORVEL_MODULE(shape_keeping_hash_mask, m) {
    auto random = qv::import("random");
    py::object generator = random.attr("Random")();
    draw = new Draw{qv::import("hashlib").attr("sha256"), generator, qv::import("rstr").attr("Rstr")(generator),
                    PyThread_allocate_lock()};
    auto str = rec::builtin("str");
    auto builder = qk::concrete_mask(m, "FormatPreservingHashingMask", kDoc);
    builder
        .annotate("alphabet", rec::optional(str),
                  rec::field(qk::printable_alphabet(), "Alphabet to be used for masking",
                             py::dict(py::arg("min_length") = 2, py::arg("max_length") = 95)))
        .annotate("salt", str,
                  rec::field(qv::import("secrets").attr("token_urlsafe")(32),
                             "Salt to be used for hashing function. Defaults to a random 32-byte string.",
                             qk::secret()));
    qk::record_check(builder, "_alphabet_is_unique", alphabet_is_unique);
    qk::record_check(builder, "_alphabet_is_in_ascii_digits_punctuation", alphabet_is_allowed);
    qk::record_check(builder, "_salt_is_gt_32_byte", salt_is_long_enough);
    qk::text_output(builder, rec::builtin("object"));
    qk::per_value_method<hash_value>(builder, "_mask");
    builder.method("_validate_val", {arg("self"), arg("val")}, [](const Args& a) {
        validate_value(a["self"], a["val"]);
        return py::none();
    });
    builder.build_into(m);
}
