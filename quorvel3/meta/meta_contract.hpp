// What the meta modules share: the pydantic pieces they declare fields and validators with, and
// the members every concrete meta builds the same way (get_config, from_dict, the frequency check).
#pragma once

#include <quorvel/support.hpp>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>
#include <utility>

namespace quorvel::meta {

using records::builtin;
using records::field;
using records::list_of;
using records::optional;
using records::pydantic;
using records::required;
using records::typing;

using quorvel::truthy;

// Literal[value]: a field that admits that one value.
inline py::object literal(py::handle value) { return typing("Literal")[value]; }

// A whole-record validator that more than one record declares (pydantic refuses a second one otherwise).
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

// get_config of a concrete meta: the base map, then the meta's own fields under `keys`, in that order.
inline py::object config_adding(const Args& a, std::initializer_list<const char*> keys) {
    py::dict config = a.super().attr("get_config")();
    for (const char* key : keys) config[key] = a["self"].attr(key);
    return std::move(config);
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

// ---- transitional: the helpers of the modules not yet rewritten ----
// A class that its own methods refer to; set once the class is built.
class ClassRef {
public:
    ClassRef() : cls_(std::make_shared<py::object>()) {}
    void set(py::object cls) const { *cls_ = std::move(cls); }
    const py::object& get() const { return *cls_; }

private:
    std::shared_ptr<py::object> cls_;
};

// pydantic's Field(default, description=..., **constraints); `required()` as default makes it required.
inline py::object described(py::object default_value, const char* description, py::dict constraints = py::dict()) {
    return records::field(std::move(default_value), description, std::move(constraints));
}

// A whole-record validator: runs after the field checks, and not at all once a check has failed.
inline py::object root_validator(py::object function, bool allow_reuse = false) {
    return pydantic().attr("root_validator")(py::arg("skip_on_failure") = true,
                                             py::arg("allow_reuse") = allow_reuse)(function);
}

// The whole-record check of categorical and boolean metas: the frequencies sum to one within
// 1e-07. An assertion, so skipped under -O; nothing to check when frequencies were left out.
inline py::object frequencies_sum_to_one(const py::object& values, const char* class_name) {
    py::object frequencies = values.attr("get")("frequencies");
    if (frequencies.is_none()) return values;
    double total = plain_sum(frequencies);
    check(std::abs(total - 1.0) < 1e-07, [&] {
        return cat("frequencies used to create ", class_name, " '", values.attr("get")("name"), "' do not sum to 1");
    });
    return values;
}

// Declares `freqs_sum_to_one`, the check above, as a whole-record validator of `class_name`.
inline void add_freqs_sum_to_one(ClassBuilder& builder, const char* class_name, const char* doc) {
    auto check_sum = builder.function(
        "freqs_sum_to_one", {arg("cls"), arg("values")},
        [class_name](const Args& a) { return frequencies_sum_to_one(a["values"], class_name); }, doc);
    builder.attr("freqs_sum_to_one", root_validator(check_sum, /*allow_reuse=*/true));
}

// The values under `keys` of a configuration map, read in that order, as constructor keywords;
// the first missing key raises KeyError naming it.
inline py::dict read_keys(py::handle d, const std::vector<const char*>& keys) {
    py::dict kwargs;
    for (const char* key : keys) kwargs[key] = d[py::str(key)];
    return kwargs;
}

// Starts a concrete meta: derived from Meta, its nature fixed to one member of Nature.
inline ClassBuilder concrete_meta(py::handle m, const char* name, const char* doc, const char* nature_member) {
    auto meta_class = qv::import("quorvel3.meta.meta").attr("Meta");
    auto nature = qv::import("quorvel3.nature").attr("Nature").attr(nature_member);
    ClassBuilder builder(m, name, py::make_tuple(meta_class));
    builder.doc(doc).annotate("nature", literal(nature), nature);
    return builder;
}

// get_config: the base map of Meta, then the meta's own fields under `keys`, in that order.
inline void add_get_config(ClassBuilder& builder, std::vector<std::string> keys, const char* doc) {
    auto meta_class = qv::import("quorvel3.meta.meta").attr("Meta");
    builder.method(
        "get_config", {arg("self")},
        [meta_class, keys](const Args& a) {
            py::dict config = meta_class.attr("get_config")(a["self"]);
            for (const auto& key : keys) config[py::str(key)] = a["self"].attr(key.c_str());
            return py::object(config);
        },
        doc);
}

// from_dict: checks the map against the class it is called on, then builds `self_class` (always
// that class, whatever subclass it is called on) from the values under `keys`.
inline void add_from_dict(ClassBuilder& builder, const ClassRef& self_class, std::initializer_list<const char*> keys,
                          const char* doc) {
    std::vector<const char*> key_list(keys);
    auto assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    builder.classmethod(
        "from_dict", {arg("cls"), arg("d")},
        [self_class, key_list, assert_config](const Args& a) {
            const auto& d = a["d"];
            assert_config(d, a["cls"]);
            return self_class.get()(**read_keys(d, key_list));
        },
        doc);
}

// The last step of a concrete meta module: the inherited `missing_value_profile` names
// MissingValueMeta, which pydantic resolves among this module's names.
inline py::object finish_concrete_meta(py::handle m, const ClassBuilder& builder, const ClassRef& self_class) {
    m.attr("MissingValueMeta") =
        qv::import("quorvel3.meta.metas.missing_value_profile").attr("MissingValueMeta");
    auto cls = builder.build_into(m);
    self_class.set(cls);
    cls.attr("update_forward_refs")();
    return cls;
}

}  // namespace quorvel::meta
