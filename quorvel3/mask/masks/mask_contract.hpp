// What the concrete masks share: the class they derive from and how their members are declared,
// the masks that take and write text, the printable alphabet and its checks, the value checks of the
// format-preserving masks, and the regular-expression check of the pattern masks. A mask module
// includes this header and then holds its own Uses and its own logic only.
#pragma once

#include <quorvel/support.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::mask {

namespace rec = qv::records;

// re.compile(pattern) of the pattern last asked for: matching through it gives what re.sub with
// the pattern text gives, without the module's cache lookup for every value.
class LastPattern {
public:
    py::object compiled(py::handle pattern) const {
        if (!text_ || !text_.equal(pattern)) {
            compiled_ = compile_(pattern);
            text_ = py::reinterpret_borrow<py::object>(pattern);
        }
        return compiled_;
    }

private:
    py::object compile_ = qv::import("re").attr("compile");
    mutable py::object text_, compiled_;  // the memo, kept with the function it memoises
};

// What every mask module takes from other modules (a module's own Uses holds the rest).
struct Uses {
    py::object mask = qv::import("quorvel3.mask.mask").attr("Mask");
    py::object string_type = qv::import("pyspark.sql.types").attr("StringType");
    py::object re = qv::import("re");
    py::object string = qv::import("string");
    // a-z, A-Z, 0-9, the space and the ASCII punctuation, in this order (the cipher's numerals).
    py::str printable = string.attr("ascii_letters") + string.attr("digits") + py::str(" ") + string.attr("punctuation");
};
inline const Uses& uses() { return qv::filled_once<Uses>(); }

// getattr(obj, name) through a name made once per literal: per-value code reads the record's
// fields without making and hashing a new text object for every read.
inline py::object read(py::handle obj, const char* name) {
    static std::unordered_map<const char*, PyObject*> interned;  // literal's address -> name, kept for good
    PyObject*& key = interned[name];
    if (key == nullptr) {
        key = PyUnicode_InternFromString(name);
        if (key == nullptr) throw py::error_already_set();
    }
    PyObject* value = PyObject_GetAttr(obj.ptr(), key);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The UTF-8 bytes of a text. A lone surrogate, which UTF-8 cannot carry, is refused with a
// ValueError that does not show it: the codec's own error would quote the character, and the text
// is a cell's value or a secret.
inline py::bytes utf8(py::handle text) {
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    if (encoded == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        value_error("Text holds a lone surrogate, which UTF-8 cannot encode.");
    }
    return py::reinterpret_steal<py::bytes>(encoded);
}

// int.from_bytes(data, "big"): the bytes read as one unsigned big-endian number.
inline py::object big_endian_int(py::handle data) {
    PyObject* number = _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr())),
                                             PyBytes_GET_SIZE(data.ptr()), /*little_endian=*/0, /*is_signed=*/0);
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

// Starts a concrete mask: a class derived from Mask.
inline ClassBuilder concrete_mask(py::handle m, const char* name, const std::string& doc) {
    ClassBuilder builder(m, name, py::make_tuple(uses().mask));
    builder.doc(doc);
    return builder;
}

// A per-value function as C++: the mask record, then the value and the exogenous values.
using ValueFunction = py::object (*)(py::handle self, PyObject* const* values, Py_ssize_t count);

template <ValueFunction F>
PyObject* kernel(PyObject* self, PyObject* const* values, Py_ssize_t count) {
    return detail::guarded([&] { return F(self, values, count); });
}

// The method `name` (`_mask` or `_inverse_mask`) of `mask`, calling F. It also carries F under
// `__kernel__`, which the table walk of Mask calls directly, without binding arguments for every
// value (so F checks its value's type itself); a subclass that redefines the method is called as
// a method again.
template <ValueFunction F>
py::object per_value(const ClassBuilder& mask, const char* name, bool extra_values = true) {
    std::vector<Param> params{arg("self"), arg("val")};
    if (extra_values) params.push_back(varargs("args"));
    auto method = mask.function(name, params, [extra_values](const Args& a) {
        std::vector<PyObject*> values{a["val"].ptr()};
        if (extra_values)
            for (auto item : a.var_args()) values.push_back(item.ptr());
        return F(a["self"], values.data(), static_cast<Py_ssize_t>(values.size()));
    });
    method.attr("__kernel__") = py::capsule(reinterpret_cast<void*>(&kernel<F>), "quorvel3.mask.kernel");
    return method;
}

// The whole-record validator `name` of `mask` (a class method over the map of validated values).
inline py::object record_validator(const ClassBuilder& mask, const char* name, Impl impl) {
    return rec::root_validator(mask.function(name, {arg("cls"), arg("values")}, std::move(impl)));
}

// Field options that keep a secret out of repr() and str().
inline py::dict secret() { return py::dict(py::arg("repr") = false); }

// The output types of a mask that writes text: a string column on Spark, objects on pandas.
inline py::object string_column(const Args&) { return uses().string_type(); }
inline py::object object_column(const Args&) { return qv::builtin("object"); }

inline py::object takes_text(const Args&) { return py::bool_(true); }

// `_masks_only` of the masks that take no text: Mask refuses a text column under them.
inline py::object masks_numbers(const Args&) { return py::str("numbers"); }
inline py::object masks_times(const Args&) { return py::str("dates and timestamps"); }

// Starts a concrete mask whose per-value function takes text and writes text. Mask passes it an
// integer column as decimal text and refuses a column of any other type that is not text.
inline ClassBuilder text_mask(py::handle m, const char* name, const std::string& doc) {
    ClassBuilder builder = concrete_mask(m, name, doc);
    builder.property("ps_output_type", string_column)
        .property("pd_output_type", object_column)
        .property("_works_on_text", takes_text);
    return builder;
}

// The two alphabet checks of the format-preserving masks, each an assertion with its own message.
inline void check_alphabet_unique(py::handle alphabet, const std::string& message) {
    // len(set(None)) fails as iterating None does: a missing alphabet is refused here.
    py::object distinct = qv::builtin("set")(alphabet);
    check(py::len(distinct) == py::len(alphabet), [&] { return message; });
}

inline void check_alphabet_allowed(py::handle alphabet, const std::string& message_start,
                                   const std::string& message_end) {
    py::object set = qv::builtin("set");
    bool allowed = truthy(set(alphabet).attr("issubset")(set(uses().printable)));
    check(allowed, [&] { return message_start + qv::str(uses().printable) + message_end; });
}

// Raises ValueError("Value <reason>[<alphabet>]"): a message never shows the value itself, which
// is a cell's content; the alphabet, a setting of the mask, is formatted by Python (even under -O,
// which skips the alphabet checks, it is shown whole).
[[noreturn]] inline void refuse_value(const std::string& reason, py::handle alphabet = {}) {
    py::object shown_alphabet = alphabet ? py::reinterpret_borrow<py::object>(alphabet) : py::str("");
    raise_with(PyExc_ValueError, py::str("Value {}{}").attr("format")(py::str(reason), shown_alphabet));
}

// The characters check of the format-preserving masks: ASCII, and every character in the
// alphabet. Non-text values fail as the text methods they lack make them fail.
inline void check_characters(py::handle val, py::handle alphabet) {
    if (PyUnicode_CheckExact(val.ptr()) && PyUnicode_CheckExact(alphabet.ptr())) {
        if (!PyUnicode_IS_ASCII(val.ptr())) refuse_value("contains characters not in ASCII");
        bool in_alphabet[128] = {};
        const Py_ssize_t letters = PyUnicode_GET_LENGTH(alphabet.ptr());
        for (Py_ssize_t i = 0; i < letters; ++i) {
            Py_UCS4 letter = PyUnicode_READ_CHAR(alphabet.ptr(), i);
            if (letter < 128) in_alphabet[letter] = true;
        }
        const auto* text = reinterpret_cast<const unsigned char*>(PyUnicode_DATA(val.ptr()));
        const Py_ssize_t length = PyUnicode_GET_LENGTH(val.ptr());
        for (Py_ssize_t i = 0; i < length; ++i)
            if (!in_alphabet[text[i]]) refuse_value("contains characters not in alphabet ", alphabet);
        return;
    }
    if (!truthy(val.attr("isascii")())) refuse_value("contains characters not in ASCII");
    for (auto character : val)
        if (!qv::contains(alphabet, character)) refuse_value("contains characters not in alphabet ", alphabet);
}

// The value checks the format-preserving masks share: the characters check, then at least two
// characters.
inline void check_text_value(py::handle val, py::handle alphabet) {
    check_characters(val, alphabet);
    if (py::len(val) < 2) refuse_value("contains less than 2 characters");
}

// `_validate_pattern_is_regex`: the pattern must be text that compiles as a regular expression.
inline py::object pattern_is_regex(const Args& a) {
    const auto& value = a["value"];
    try {
        uses().re.attr("compile")(value);
    } catch (py::error_already_set& error) {
        if (!error.matches(uses().re.attr("error"))) throw;
        // Formatted by Python: a pattern with a NUL or a lone surrogate is shown whole.
        raise_with(PyExc_ValueError, py::str("{} is not a valid regex pattern").attr("format")(value));
    }
    return value;
}

inline py::object pattern_validator(const ClassBuilder& mask) {
    py::object str = qv::builtin("str");
    return rec::field_validator("pattern", mask.function("_validate_pattern_is_regex",
                                                         {arg("cls"), arg("value").annotated(str).exact(qv::str_)},
                                                         pattern_is_regex, {}, str));
}

}  // namespace quorvel::mask

// What every mask module would otherwise open with, said once.
namespace {
namespace qk = qv::mask;
namespace rec = qv::records;
using qv::arg;
using qv::Args;
using qv::none;
}  // namespace
