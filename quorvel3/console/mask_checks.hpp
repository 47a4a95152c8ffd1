// What the synthesize command can tell of a -c file's masks before Spark starts: a number that a
// mask would not keep as the file writes it, and, from the input's files, a mask naming a column the
// header lacks and a column of empty strings under a mask that refuses the empty text.
#pragma once

#include <quorvel/support.hpp>

#include <utility>

#include "bent_numbers.hpp"
#include "csv_check.hpp"

namespace mask_checks {

// The names of the header Spark will read, as its reader names them: the first file's that has one
// (none: no file has a header the command can read before Spark starts).
inline py::list header_names(py::handle files) {
    for (auto file : files) {
        csv_check::CsvRecords records = csv_check::records_of(file, /*header_only=*/true);
        if (records.fault() == csv_check::Fault::kNone && records.header_fields() > 0)
            return csv_check::column_names(records.header());
    }
    return py::list();
}

// A mask naming a column that the header lacks, refused from the header alone.
inline void refuse_masks_beyond_header(py::handle masks, py::handle files) {
    if (masks.is_none()) return;
    py::list names = header_names(files);
    if (!names.empty()) masks.attr("_refuse_unknown_columns")(names, "the header");
}

// Whether a mask of text refuses the empty text, as its own value check says.
inline bool refuses_empty_text(py::handle mask) {
    if (!qv::truthy(mask.attr("_works_on_text")) || !py::hasattr(mask, "_validate_val")) return false;
    return qv::raises(PyExc_ValueError, [&] { mask.attr("_validate_val")(""); });
}

inline py::list masks_of(py::handle masks) { return py::list(py::dict(masks.attr("masks")).attr("values")()); }

// The mask of the collection over the column that refuses the empty text, with its position; None
// when no mask there does.
inline std::pair<py::object, size_t> mask_refusing_empty_text(py::handle masks, py::handle column) {
    py::list listed = masks_of(masks);
    for (size_t position = 0; position < listed.size(); ++position)
        if (qv::contains(listed[position].attr("columns"), column) && refuses_empty_text(listed[position]))
            return {listed[position], position};
    return {qv::none(), 0};
}

inline bool any_mask_refuses_empty_text(py::handle masks) {
    if (masks.is_none()) return false;
    for (auto mask : masks_of(masks))
        if (refuses_empty_text(mask)) return true;
    return false;
}

// A column of "" cells (which the command reads as empty strings) under a mask that refuses the empty
// text would fail inside Spark, at the first such cell: refused with what to do instead.
inline void refuse_empty_texts_under_masks(const csv_check::CheckedFiles& checked, py::handle masks) {
    for (size_t i = 0; i < checked.forms.size() && i < py::len(checked.columns); ++i) {
        if (!checked.forms[i].empty_strings()) continue;
        py::object column = checked.columns[i];
        auto [mask, position] = mask_refusing_empty_text(masks, column);
        if (mask.is_none()) continue;
        qv::value_error(qv::cat("The column ", qv::Repr{column}, " holds empty strings (\"\" cells), which ",
                                qv::type_name(qv::builtin("type")(mask)), " at position ", position,
                                " cannot mask: write them as missing (an empty cell, unquoted), or choose a mask "
                                "that takes the empty text."));
    }
}

// ---- numbers a mask would bend ------------------------------------------------------------------

// In a -c file, a number that a mask's field would not keep as written is refused, naming the entry
// and the field: YAML's `true` is no count of days, and `seed: 3.7` no seed. A caller of the masks in
// Python keeps the fields' own conversions.
inline void refuse_bent_numbers(py::handle entries) {
    py::dict registry = qv::import("quorvel3.utils").attr("get_registry")(qv::import("quorvel3.mask").attr("Mask"));
    bent_numbers::refuse_bent_numbers(entries, "masks", registry);
}

}  // namespace mask_checks
