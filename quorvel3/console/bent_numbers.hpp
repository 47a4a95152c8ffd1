// A number of a -c file's entry that the entry's class would not keep as the file writes it: a
// boolean read as a number, a fraction cut to a whole number. The masks' and the model overrides'
// entries are checked alike before Spark starts.
#pragma once

#include <quorvel/support.hpp>

#include <optional>
#include <string>

namespace bent_numbers {

// Where a value of the file is bent, and how: the field or the part of it ("bucket_config[0].min").
struct Bent {
    std::string where;
    const char* how;
};

// What an entry's field makes of a value of the file, when it is not the number as written: a boolean
// read as a number (true as 1), or a fraction cut to a whole number (1.5 as 1). `kept` is the value
// as the field validates it; the records a field holds (a bucket of bucket_config) are compared key
// by key, its lists item by item.
inline std::optional<Bent> bent_number(py::handle given, py::handle kept, const std::string& where) {
    bool kept_number = !PyBool_Check(kept.ptr()) && (PyLong_Check(kept.ptr()) || PyFloat_Check(kept.ptr()));
    if (PyBool_Check(given.ptr())) {
        if (kept_number) return Bent{where, "a boolean, which it would read as a number (true as 1): give a number"};
        return std::nullopt;
    }
    if (PyFloat_Check(given.ptr()) && kept_number && PyLong_Check(kept.ptr()) && !given.equal(kept))
        return Bent{where, "a fraction, which it would cut to a whole number: give a whole number"};
    if (PyDict_Check(given.ptr()) && py::hasattr(kept, "__fields__")) {
        for (auto item : py::reinterpret_borrow<py::dict>(given)) {
            if (!PyUnicode_Check(item.first.ptr()) || !py::hasattr(kept, item.first)) continue;
            auto bent = bent_number(item.second, kept.attr(item.first), where + "." + qv::str(item.first));
            if (bent) return bent;
        }
    }
    if (PyList_Check(given.ptr()) && PyList_Check(kept.ptr()) && py::len(given) == py::len(kept)) {
        auto given_items = py::reinterpret_borrow<py::list>(given), kept_items = py::reinterpret_borrow<py::list>(kept);
        for (size_t i = 0; i < given_items.size(); ++i) {
            auto bent = bent_number(given_items[i], kept_items[i], qv::cat(where, "[", i, "]"));
            if (bent) return bent;
        }
    }
    return std::nullopt;
}

// Each entry's number that a field of its class would not keep as written is refused, naming the
// entry, its "type" and the field (a field may be a secret: its value is never shown). `classes` maps
// a "type" to its class (a mask, a model's schema); a type given as a class is that class.
inline void refuse_bent_numbers(py::handle entries, const char* option, py::handle classes) {
    size_t position = 0;
    for (auto entry : entries) {
        py::object type = py::reinterpret_borrow<py::dict>(entry).attr("get")("type");
        py::object cls = PyUnicode_Check(type.ptr()) ? classes.attr("get")(type) : type;
        py::dict fields = py::getattr(cls, "__fields__", py::dict());
        for (auto item : py::reinterpret_borrow<py::dict>(entry)) {
            // "columns" and "type" name the entry's columns and class; they count nothing.
            bool naming = py::str("columns").equal(item.first) || py::str("type").equal(item.first);
            if (naming || !fields.contains(item.first)) continue;
            py::object field = fields[item.first];
            py::tuple validated = field.attr("validate")(item.second, py::dict(), py::arg("loc") = item.first,
                                                         py::arg("cls") = cls);
            if (!validated[1].is_none()) continue;  // refused by the class itself, in its own words
            auto bent = bent_number(item.second, validated[0], qv::str(item.first));
            if (bent)
                qv::value_error(qv::cat("Entry ", position, " of ", option, " gives ",
                                        PyUnicode_Check(type.ptr()) ? qv::str(type) : qv::type_name(cls), "'s ",
                                        bent->where, " ", bent->how, "."));
        }
        ++position;
    }
}

}  // namespace bent_numbers
