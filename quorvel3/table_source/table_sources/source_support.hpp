// What the base table source and its implementations share: the statistic contract (the exact
// types of the shared parameters, the checks and messages of the statistics and the stream), the
// cleaning of the caller's column names, the encoding of a row's missing values, the refusal of
// missing cells that cannot be encoded, the iterator over a pass's batches and the range a sampled
// integer is kept within.
#pragma once

#include <quorvel/support.hpp>

#include <memory>
#include <string>
#include <vector>

#include "../../limits.hpp"
#include "pandas_kernels.hpp"

namespace quorvel::table_sources {

// ---- the statistic contract --------------------------------------------------------------------
//
// The base declares the shared parameters bare and the sources annotate the texts; a few refusals
// each source words its own way.

enum class Wording { pandas, spark };

// A text parameter, such as the column of a per-column statistic; the sources annotate it as str.
inline Param exact_text(const char* name) { return arg(name).exact(str_); }
inline Param annotated_text(const char* name) { return exact_text(name).annotated(builtin("str")); }
// A per-column statistic.
inline std::vector<Param> column_statistic() { return {arg("self"), annotated_text("col")}; }
// get_quantiles(cols, num_quantiles).
inline std::vector<Param> quantile_params() {
    return {arg("self"), arg("cols").exact(tuple_), arg("num_quantiles").exact(int_)};
}
// expand_datetime's requested calendar parts.
inline Param calendar_parts_param() { return arg("exogenous_features").exact(list_); }
// The batch size of a pass, and of a signature (none: a signature without a batch dimension).
inline Param batch_size_param() { return arg("batch_size").exact(int_); }
inline Param signature_batch_size_param() { return arg("batch_size", none()).exact(int_).or_none(); }
// from_tensors' sampled tensors.
inline Param tensors_param() { return arg("tensors").exact(dict_); }

// Checked before anything is allocated for the quantiles: a huge count would take the machine's
// memory.
inline void require_quantile_count(py::handle num_quantiles, Wording wording) {
    if (PyLong_Check(num_quantiles.ptr()) && num_quantiles > py::int_(limits::kMaxQuantiles))
        value_error(cat("num_quantiles must be at most ", limits::kMaxQuantiles, ", got ", num_quantiles, "."));
    if (num_quantiles.cast<long long>() > 0) return;
    if (wording == Wording::pandas) value_error("num_quantiles must be greater than 0");
    value_error(cat("`num_quantiles` must be greater than 0. Provided: ", num_quantiles));
}

// "<statistic> for column '<col>' which contains no numerical values.": a column without a present
// value, such as "Cannot calculate quantiles".
inline std::string no_numerical_values(const char* statistic, py::handle col) {
    return cat(statistic, " for column '", col, "' which contains no numerical values.");
}

[[noreturn]] inline void refuse_no_numerical_values(const char* statistic, py::handle col) {
    value_error(no_numerical_values(statistic, col));
}

// An infinite value would give the column infinite quantile edges, which no feature can be made of: the
// caller is told what to write instead.
[[noreturn]] inline void refuse_infinite_values(py::handle col) {
    value_error(cat("Cannot calculate quantiles for column '", col,
                    "' which contains infinite values: make them missing values, or replace them with a finite "
                    "bound."));
}

// `count` evenly spaced quantile edges of a column's present values (a float64 NumPy array),
// interpolated between neighbours: the pandas source's quantiles, and the Spark source's of a
// column with fewer present values than edges.
inline py::list interpolated_quantiles(py::object present, long long count) {
    ArrayView<double> values(std::move(present));
    pandas_kernels::Span<const double> span{values.data(), static_cast<size_t>(values.size())};
    py::list edges;
    for (double edge : pandas_kernels::quantiles(span, static_cast<size_t>(count))) edges.append(py::float_(edge));
    return edges;
}

// A column of a type that the statistic cannot measure (`type`: the source's name of it).
inline std::string column_type_refusal(const char* statistic, py::handle col, py::handle type, Wording wording) {
    if (wording == Wording::pandas)
        return cat("Cannot calculate ", statistic, " for column '", col, "' which is has dtype `", type, "`.");
    return cat("Cannot calculate ", statistic, " for column '", col, "' which has type ", type, ".");
}

[[noreturn]] inline void refuse_column_type(const char* statistic, py::handle col, py::handle type, Wording wording) {
    value_error(column_type_refusal(statistic, col, type, wording));
}

inline void require_positive_batch_size(long long batch_size) {
    if (batch_size < 1) value_error(cat("Batch size must be at least 1, got ", batch_size));
}

// A pass takes at least one row and at most the whole table per batch.
inline void require_batch_size(long long batch_size, long long rows, Wording wording) {
    require_positive_batch_size(batch_size);
    if (batch_size <= rows) return;
    if (wording == Wording::pandas)
        value_error(cat("Batch size ", batch_size, " is larger than the number of rows ", rows));
    value_error(cat("Batch size ", batch_size, " is larger than the number of rows in the dataset (", rows, ")."));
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

// ---- names, rows and passes --------------------------------------------------------------------

// The positions of the caller's labels, grouped by the name each cleans to, in order of first
// appearance. Two identical labels could not be told apart in the output: refused.
inline std::vector<std::vector<size_t>> positions_by_cleaned_name(const py::list& names, const py::list& cleaned) {
    py::dict group_of;
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < py::len(names); ++i) {
        py::object name = cleaned[i];
        if (!group_of.contains(name)) {
            group_of[name] = py::int_(groups.size());
            groups.emplace_back();
        }
        groups[group_of[name].cast<size_t>()].push_back(i);
    }
    for (const auto& group : groups) {
        py::list labels;
        for (size_t i : group) labels.append(names[i]);
        if (py::len(py::set(labels)) < group.size())
            value_error(cat("Columns ", Repr{labels}, " all clean to the column name ", Repr{cleaned[group[0]]},
                            "; give them names that stay distinct."));
    }
    return groups;
}

// Of labels that clean to one name, the one that keeps it: the label that is that name already, else
// the first.
inline size_t keeper_of(const std::vector<size_t>& group, const py::list& names, const py::list& cleaned) {
    for (size_t i : group)
        if (py::object(names[i]).equal(cleaned[i])) return i;
    return group.front();
}

// `base` with the first suffix ("_2", "_3", ...) that makes a name not yet taken; it stays clean.
inline py::str untaken_name(const std::string& base, py::set& taken) {
    std::string joint = !base.empty() && base.back() == '_' ? "" : "_";
    for (long n = 2;; ++n) {
        py::str candidate(base + joint + std::to_string(n));
        if (taken.contains(candidate)) continue;
        taken.add(candidate);
        return candidate;
    }
}

// The caller's labels cleaned one by one through `replace_spaces`. Labels that clean to one name
// (two non-ASCII names both clean to "A_") are told apart by suffixes; names that clean apart keep
// their cleaned names.
inline py::list clean_column_names(const py::object& labels, py::handle replace_spaces) {
    py::list names(labels), cleaned;
    for (auto name : names) cleaned.append(replace_spaces(name));
    py::set taken(cleaned);
    for (const auto& group : positions_by_cleaned_name(names, cleaned)) {
        size_t keeper = keeper_of(group, names, cleaned);
        for (size_t i : group)
            if (i != keeper) cleaned[i] = untaken_name(str(cleaned[i]), taken);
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

// ---- rebuilding a frame ---------------------------------------------------------------------------

// An evenly spaced integer column without missing cells (a row id) is enumerated: a sample of more
// rows than the table continues its sequence past the real maximum, so that its values stay distinct.
inline bool is_enumerated(py::handle meta) {
    if (!py::hasattr(meta, "intervals") || !meta.attr("missing_value_profile").is_none()) return false;
    py::object intervals = meta.attr("intervals");
    return !intervals.is_none() && py::len(intervals) == 1;
}

// Sampled values that are kept within the real column's range by clip_integers: integers, other than
// an enumerated column's.
inline bool clipped_to_real_range(py::handle values, py::handle meta) {
    return str(values.attr("dtype").attr("kind")) == "i" && !is_enumerated(meta);
}

// Sampled integers (a NumPy array of them) kept within the real column's smallest and largest
// present value, in integer arithmetic: near int64's ends a float is off by up to a thousand. A
// column without a present value (bounds of None) keeps them as they are.
inline py::object clip_integers(py::object values, py::handle low, py::handle high) {
    if (low.is_none() || high.is_none()) return values;
    return import("numpy").attr("clip")(values, low, high);
}

// clip_integers on an array of the caller's own (a sample's copy), without a second array.
inline void clip_integers_in_place(py::handle values, py::handle low, py::handle high) {
    import("numpy").attr("clip")(values, low, high, py::arg("out") = values);
}

// ---- samples -------------------------------------------------------------------------------------

// A sample's further keywords that no source takes, told rather than dropped in silence: a misspelt
// `seed` would leave the sample unseeded. `spark` is every source's (the pandas source ignores it). The
// warning names the keyword only: its value may be a secret.
inline void warn_untaken_keywords(const py::dict& keywords, const char* source) {
    for (auto item : keywords) {
        if (py::str(item.first).equal(py::str("spark"))) continue;
        import("warnings").attr("warn")(cat("The keyword ", Repr{item.first}, " is taken neither by sample nor by the ",
                                            source, " table source: it is ignored."));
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

}  // namespace quorvel::table_sources
