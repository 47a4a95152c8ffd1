// FormatPreservingHashingMask: each text becomes a salted pseudo-random text of its length.
#include "mask_contract.hpp"

namespace {

// The generator is this module's own, reseeded for each value, with the rstr drawing from it; the
// lock keeps another thread from drawing between a value's seeding and its draw.
struct Uses {
    py::object sha256 = qv::import("hashlib").attr("sha256");
    py::object token_urlsafe = qv::import("secrets").attr("token_urlsafe");
    py::object generator = qv::import("random").attr("Random")();
    py::object strings = qv::import("rstr").attr("Rstr")(generator);
    PyThread_type_lock lock = PyThread_allocate_lock();
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks text columns one way: each value becomes a pseudo-random text of the same length over the\n"
    "alphabet, drawn from a generator seeded with the SHA-256 digest of the value followed by the salt.\n"
    "Equal values give equal texts under one salt and alphabet.";

// Holds the draw's lock; waits for it with the GIL released, as Python's own locks do.
class Locked {
public:
    // A free lock is taken at once, without giving up the GIL. If another thread holds it, the GIL
    // must be released before the wait: the holder needs it to finish its draw, so waiting with it
    // held would deadlock both.
    explicit Locked(PyThread_type_lock lock) : lock_(lock) {
        if (PyThread_acquire_lock(lock_, NOWAIT_LOCK)) return;
        Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(lock_, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
    // Runs when seeding or drawing throws as well, so a failed value does not leave the lock held.
    ~Locked() { PyThread_release_lock(lock_); }
    // A copy would release the same lock a second time.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    PyThread_type_lock lock_;
};

// Besides characters outside the alphabet, this refuses texts of zero or one character; it sets no
// upper bound on the length.
void validate_value(py::handle self, py::handle val) { qk::check_text_value(val, qk::read(self, "alphabet")); }

py::object validate_val(const Args& a) {
    validate_value(a["self"], a["val"]);
    return none();
}

py::object hash_value(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    validate_value(self, val);
    py::object alphabet = qk::read(self, "alphabet");
    py::object salted = py::str(val) + qk::read(self, "salt");
    py::object digest = uses().sha256(qk::utf8(salted)).attr("digest")();
    // Random.seed takes the absolute value of an integer, so the digest is read as unsigned: under
    // a signed reading two digests could give one seed.
    py::object seed = qk::big_endian_int(digest);
    py::int_ length(py::len(val));
    // Taken only after the hashing, which touches no shared state, and held until the draw has
    // returned.
    Locked locked(uses().lock);
    qk::read(uses().generator, "seed")(seed);
    // Characters may repeat, and different values can meet in one text: two characters over an
    // alphabet of ten leave only 100 results.
    return qk::read(uses().strings, "rstr")(alphabet, length);
}

py::object alphabet_is_unique(const Args& a) {
    // "aab" has three characters but two distinct ones, so it is refused.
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
    // Counted in UTF-8 bytes, not characters: 16 two-byte characters are enough.
    bool long_enough = py::len(qk::utf8(salt)) >= 32;
    qv::check(long_enough,
              [] { return std::string("The salt supplied is less than 32 bytes, please use at least a 32 byte salt."); });
    return a["values"];
}

}  // namespace

QUORVEL_MODULE(shape_keeping_hash_mask, m) {
    uses();
    py::object str = qv::builtin("str");
    auto mask = qk::text_mask(m, "FormatPreservingHashingMask", kDoc);
    // The default salt is drawn once, while the module loads: masks built without a salt share it
    // within the process, and another process gives other texts. Values that must match across
    // runs need an explicit salt.
    mask.annotate("alphabet", rec::optional(str),
                  rec::field(qk::uses().printable, "Alphabet to be used for masking",
                             py::dict(py::arg("min_length") = 2, py::arg("max_length") = 95)))
        .annotate("salt", str,
                  rec::field(uses().token_urlsafe(32),
                             "Salt to be used for hashing function. Defaults to a random 32-byte string.",
                             qk::secret()))
        .attr("_alphabet_is_unique", qk::record_validator(mask, "_alphabet_is_unique", alphabet_is_unique))
        .attr("_alphabet_is_in_ascii_digits_punctuation",
              qk::record_validator(mask, "_alphabet_is_in_ascii_digits_punctuation", alphabet_is_allowed))
        .attr("_salt_is_gt_32_byte", qk::record_validator(mask, "_salt_is_gt_32_byte", salt_is_long_enough))
        .attr("_mask", qk::per_value<hash_value>(mask, "_mask"))
        .method("_validate_val", {arg("self"), arg("val")}, validate_val)
        .build_into(m);
}
