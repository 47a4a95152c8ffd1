// What the table sources share: the cleaning of the caller's column names, the encoding of a
// row's missing values, the refusal of missing cells that cannot be encoded, the check of
// requested calendar parts and the iterator over a pass's batches.
#pragma once

#include <quorvel/support.hpp>

#include <memory>
#include <string>

namespace quorvel::table_sources {

// A parameter annotated as str.
inline Param text_param(const char* name) { return arg(name).annotated(builtin("str")); }

// The caller's labels cleaned one by one through `replace_spaces`. Labels that clean to one name
// would make two columns indistinguishable: refused.
inline py::list clean_column_names(const py::object& labels, py::handle replace_spaces) {
    py::list names(labels), cleaned;
    for (auto name : names) cleaned.append(replace_spaces(name));
    py::dict by_name;
    for (size_t i = 0; i < py::len(names); ++i) {
        py::object name = cleaned[i];
        if (!by_name.contains(name)) by_name[name] = py::list();
        by_name[name].cast<py::list>().append(names[i]);
    }
    for (auto item : by_name) {
        if (py::len(item.second) < 2) continue;
        value_error(cat("Columns ", Repr{item.second}, " all clean to the column name ", Repr{item.first},
                        "; give them names that stay distinct."));
    }
    return cleaned;
}

// process_data_row: every cell of a column with a missing-value profile is split by `split` (a
// _process_missing_value_row) into its value cell and its code cell; other cells stay as they are.
// The type keys of `schema` select the missing-value list and replacement of each column.
inline py::object encode_row_missing_values(py::handle row, py::handle schema, py::handle profile_collection,
                                            py::handle missing_lists, py::handle replacements, py::handle split) {
    py::dict processed;
    for (auto item : py::reinterpret_borrow<py::dict>(row)) {
        py::object profile = profile_collection[item.first].attr("missing_value_profile");
        if (profile.is_none()) {
            processed[item.first] = item.second;
            continue;
        }
        py::object type_key = schema[item.first];
        py::dict pair = split(py::arg("col") = item.first, py::arg("missing_value_col") = profile.attr("name"),
                              py::arg("value") = item.second,
                              py::arg("possible_missing_values") = missing_lists[type_key],
                              py::arg("missing_value_replacement") = replacements[type_key]);
        for (auto entry : pair) processed[entry.first] = entry.second;
    }
    return std::move(processed);
}

// The same for a process_data_row whose signature leaves the exact types of `row` and `schema` to
// the body: both must be dicts, `row` tested first.
inline py::object encode_row_missing_values(const Args& a, py::handle missing_lists, py::handle replacements,
                                            py::handle split) {
    require_dict(a["row"], "row");
    require_dict(a["schema"], "schema");
    return encode_row_missing_values(a["row"], a["schema"], a["profile_collection"], missing_lists, replacements,
                                     split);
}

// The training stream's refusal of a missing cell in a column whose meta has no missing-value
// profile: the cell has no code to travel with.
[[noreturn]] inline void refuse_unprofiled_missing(py::handle column) {
    value_error(cat("Column '", column, "' holds a missing value but its meta has no missing-value profile, "
                    "so it cannot be streamed."));
}

// The columns, of those named, whose meta in the profile collection has no missing-value profile.
inline py::list unprofiled_columns(py::handle columns, py::handle profile_collection) {
    py::list unprofiled;
    for (auto column : columns)
        if (profile_collection[column].attr("missing_value_profile").is_none()) unprofiled.append(column);
    return unprofiled;
}

// expand_datetime's check of the requested calendar parts: each must be the text name of one of
// the `known` entries (`name_of(entry)` gives an entry's name); otherwise all valid names are listed.
template <class Entries, class NameOf>
void require_calendar_parts(py::handle col, py::handle features, const Entries& known, NameOf name_of) {
    py::list valid;
    for (const auto& entry : known) valid.append(py::str(name_of(entry)));
    for (auto feature : features) {
        bool found = false;
        if (PyUnicode_Check(feature.ptr())) {
            std::string name = str(feature);
            for (const auto& entry : known) found = found || name == name_of(entry);
        }
        if (!found)
            value_error(cat("Cannot expand column ", col, " with exogenous features ", Repr{features},
                            ". Valid exogenous features are ", Repr{valid}));
    }
}

// _generate_data: a Python iterator over the batches of one pass over the table, pulled batch by
// batch until the pass returns its `end` marker; `module` and `qualname` name the pulling function.
template <class Pass>
py::object batch_iterator(std::shared_ptr<Pass> pass, const std::string& module, const std::string& qualname) {
    pass->end = builtin("object")();
    py::object pull = make_function(module, qualname, {}, [pass](const Args&) { return pass->pull(); });
    return py::reinterpret_steal<py::object>(PyCallIter_New(pull.ptr(), pass->end.ptr()));
}

// The same for a pass made from the call's self, profile_collection and batch_size, the last
// checked here to be exactly an integer.
template <class Pass>
py::object batch_iterator(const Args& a, const std::string& module, const std::string& qualname) {
    const auto& batch_size = a["batch_size"];
    require_int(batch_size, "batch_size");
    auto pass = std::make_shared<Pass>();
    pass->self = a["self"];
    pass->profile_collection = a["profile_collection"];
    pass->batch_size = batch_size.cast<long long>();
    return batch_iterator(pass, module, qualname);
}

}  // namespace quorvel::table_sources
