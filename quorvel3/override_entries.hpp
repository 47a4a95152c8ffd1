// What the two kinds of override entries share: a meta_overrides entry names its column under "name",
// a model_overrides entry its columns under "columns". Refused here, naming the entries as the masks'
// refusals name theirs: a column the table does not hold (or holds under its cleaned name), and a
// column that two entries give.
#pragma once

#include <quorvel/support.hpp>

#include <cstddef>

namespace quorvel::override_entries {

// The columns an entry names under `key`, a list of them or one name; none when it names none there.
inline py::list columns_named(py::handle entry, const char* key) {
    if (!PyDict_Check(entry.ptr())) return py::list();
    py::object named = py::reinterpret_borrow<py::dict>(entry).attr("get")(key);
    if (named.is_none()) return py::list();
    return PyList_Check(named.ptr()) ? py::list(named) : py::list(py::make_tuple(named));
}

// A column that the table does not hold among `names` (its cleaned names), naming the entry and the
// table's columns. A column named as the caller's frame or the input's header writes it (`unit
// price`), where the entries name the cleaned one, is told which name to write: `caller_names` maps
// each cleaned name to the caller's (empty: none known).
inline void refuse_unknown_columns(py::handle entries, const char* option, const char* key, py::handle names,
                                   py::handle caller_names) {
    py::list listed(py::reinterpret_borrow<py::object>(names));
    py::set known(listed);
    py::dict cleaned_of;
    for (auto item : py::reinterpret_borrow<py::dict>(caller_names)) cleaned_of[item.second] = item.first;
    size_t position = 0;
    for (auto entry : entries) {
        for (auto column : columns_named(entry, key)) {
            if (known.contains(column)) continue;
            if (cleaned_of.contains(column))
                value_error(cat("Entry ", position, " of ", option, " names the column ", Repr{column},
                                " as the table writes it, where overrides name columns by their cleaned names: write ",
                                Repr{cleaned_of[column]}, "."));
            value_error(cat("Entry ", position, " of ", option, " names the column ", Repr{column},
                            ", which the table does not hold; its columns are ",
                            py::str(", ").attr("join")(builtin("map")(builtin("repr"), listed)), "."));
        }
        ++position;
    }
}

[[noreturn]] inline void refuse_listed_twice(const char* option, size_t position, py::handle column) {
    value_error(cat("Entry ", position, " of ", option, " lists the column ", Repr{column},
                    " twice: list each column once."));
}

// A column that two entries give its meta or model (`what`), or that one entry lists twice: one of
// them would be dropped in silence, or fail deep in the factory.
inline void refuse_columns_given_twice(py::handle entries, const char* option, const char* key, const char* what) {
    py::dict first_entry_of;  // column -> position of the first entry that names it
    size_t position = 0;
    for (auto entry : entries) {
        for (auto column : columns_named(entry, key)) {
            if (!first_entry_of.contains(column)) {
                first_entry_of[column] = position;
                continue;
            }
            auto earlier = first_entry_of[column].cast<size_t>();
            if (earlier == position) refuse_listed_twice(option, position, column);
            value_error(cat("Column ", Repr{column}, " is given its ", what, " by two entries of ", option, ", ",
                            earlier, " and ", position, ": give each column one entry."));
        }
        ++position;
    }
}

}  // namespace quorvel::override_entries
