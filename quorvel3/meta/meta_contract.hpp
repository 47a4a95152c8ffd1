// What the meta modules share: the pydantic pieces they declare fields and validators with, and
// the members every concrete meta builds the same way (get_config, from_dict, the frequency check).
#pragma once

#include <quorvel/support.hpp>

#include <cmath>
#include <initializer_list>
#include <utility>

namespace quorvel::meta {

using records::builtin;
using records::field;
using records::list_of;
using records::optional;
using records::pydantic;
using records::required;
using records::root_validator;
using records::typing;

using quorvel::truthy;

// Literal[value]: a field that admits that one value.
inline py::object literal(py::handle value) { return typing("Literal")[value]; }

// A whole-record validator declared with allow_reuse: pydantic accepts it again for a function of the
// same module and qualified name, which it refuses otherwise.
inline py::object reusable_root_validator(py::object function) {
    return pydantic().attr("root_validator")(py::arg("skip_on_failure") = true,
                                             py::arg("allow_reuse") = true)(std::move(function));
}

// Plain left-to-right double-precision sum, as Python's loop over floats adds them.
inline double plain_sum(py::handle numbers) {
    double total = 0.0;
    for (auto number : numbers) total += number.cast<double>();
    return total;
}

// freqs_sum_to_one(cls, values) of the categorical and boolean metas: the frequencies sum to one
// within 1e-07. An assertion, so skipped under -O; nothing to check when frequencies were left
// out. The message names the class that declares the check, whatever subclass is validated.
inline py::object freqs_sum_to_one(const Args& a) {
    const auto& values = a["values"];
    py::object frequencies = values.attr("get")("frequencies");
    if (frequencies.is_none()) return values;
    double total = plain_sum(frequencies);
    check(std::abs(total - 1.0) < 1e-07, [&] {
        return cat("frequencies used to create ", type_name(a.defining_class()), " '", values.attr("get")("name"),
                   "' do not sum to 1");
    });
    return values;
}

// from_dict of a concrete meta: `assert_config` checks that `d` is a configuration map of the class
// it is called on; then the class that declares from_dict (whatever subclass it is called on) is
// built from the values under `keys`, read in that order (the first missing key raises KeyError).
inline py::object from_config(const Args& a, py::handle assert_config, std::initializer_list<const char*> keys) {
    const auto& d = a["d"];
    assert_config(d, a["cls"]);
    py::dict kwargs;
    for (const char* key : keys) kwargs[key] = d[py::str(key)];
    return a.defining_class()(**kwargs);
}

// num_categories: the length of `categories`, read anew each time.
inline py::object num_categories(const Args& a) { return py::int_(py::len(a["self"].attr("categories"))); }

}  // namespace quorvel::meta
