// What the meta modules share: the pydantic pieces they declare fields and validators with,
// and the shape every concrete meta follows (fixed nature, configuration map, from_dict).
#pragma once

#include <quorvel/support.hpp>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::meta {

// A class that its own methods refer to; set once the class is built.
class ClassRef {
public:
    ClassRef() : cls_(std::make_shared<py::object>()) {}
    void set(py::object cls) const { *cls_ = std::move(cls); }
    const py::object& get() const { return *cls_; }

private:
    std::shared_ptr<py::object> cls_;
};

using records::builtin;
using records::list_of;
using records::optional;
using records::pydantic;
using records::required;
using records::typing;

inline py::object literal(py::object value) { return typing("Literal")[value]; }

// pydantic's Field(default, description=..., **constraints); `required()` as default makes it required.
inline py::object described(py::object default_value, const char* description, py::dict constraints = py::dict()) {
    return records::field(std::move(default_value), description, std::move(constraints));
}

// A whole-record validator: runs after the field checks, and not at all once a check has failed.
inline py::object root_validator(py::object function, bool allow_reuse = false) {
    return pydantic().attr("root_validator")(py::arg("skip_on_failure") = true,
                                             py::arg("allow_reuse") = allow_reuse)(function);
}

using quorvel::truthy;

// Plain left-to-right double-precision sum, as Python's loop over floats adds them.
inline double plain_sum(py::handle numbers) {
    double total = 0.0;
    for (auto number : numbers) total += number.cast<double>();
    return total;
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
