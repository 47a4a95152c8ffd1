// What the synthesize command checks of a -c file before Spark starts, beyond what its records
// check: that the file is UTF-8 text, and its override entries (their shape, their numbers and, from
// the input's header, the columns they name), each refusal naming the entry as the masks' refusals do.
#pragma once

#include <quorvel/support.hpp>

#include "bent_numbers.hpp"
#include "mask_checks.hpp"

namespace config_checks {

// A -c file that is not UTF-8 text, refused as the input's files are: naming the file and the line of
// its first byte that is not UTF-8 (YAML's reader would name a position among its characters).
inline void refuse_unless_utf8(py::handle path) {
    py::object content =
        qv::with(qv::builtin("open")(path, "rb"), [](py::object file) { return file.attr("read")(); });
    try {
        content.attr("decode")("utf-8");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        py::object before = content[py::slice(py::int_(0), error.value().attr("start"), py::none())];
        py::object line = before.attr("count")(py::bytes("\n")) + py::int_(1);
        qv::value_error(qv::cat("Line ", line, " of the configuration file ", qv::Repr{path},
                                " is not UTF-8 text: the command reads UTF-8; convert the file to UTF-8."));
    }
}

// The factories that check override entries load TensorFlow, and the models' schemas start its
// runtime: its thread pools are sized for the command first, as they would be before the fit.
inline void lean_thread_pools_first() { qv::import("quorvel3._thread_pools").attr("use_lean_thread_pools")(); }

inline py::list meta_overrides_of(py::handle config) { return config.attr("train").attr("meta_overrides"); }
inline py::list model_overrides_of(py::handle config) { return config.attr("train").attr("model_overrides"); }

// Override entries without the keys they need, with a text where a list of columns is meant, with a
// model that no model schema names, or over a column that another entry gives too, refused before
// Spark starts, as the factories that read them say; so is a number that a model's schema would not
// keep as written (`start: 0.5`, which an enumeration would start from 0).
inline void refuse_malformed_overrides(py::handle config) {
    py::list meta_overrides = meta_overrides_of(config), model_overrides = model_overrides_of(config);
    if (meta_overrides.empty() && model_overrides.empty()) return;
    lean_thread_pools_first();
    if (!meta_overrides.empty())
        qv::import("quorvel3.meta.profile_factory")
            .attr("MetaFactory")
            .attr("_refuse_malformed_overrides")(meta_overrides);
    if (model_overrides.empty()) return;
    py::object factory = qv::import("quorvel3.model").attr("ModelFactory");
    factory.attr("_refuse_malformed_overrides")(model_overrides);
    bent_numbers::refuse_bent_numbers(model_overrides, "model_overrides", factory.attr("_schema_lookup")());
}

// Override entries naming a column that the header lacks, refused from the header alone, as the masks
// are: the entries name the cleaned names the table source will give the header's (`unit_price` for
// `unit price`), and an entry naming a column as the header writes it is told the cleaned one.
inline void refuse_overrides_beyond_header(py::handle config, py::handle files) {
    py::list meta_overrides = meta_overrides_of(config), model_overrides = model_overrides_of(config);
    if (meta_overrides.empty() && model_overrides.empty()) return;
    py::list names = mask_checks::header_names(files);
    if (names.empty()) return;
    lean_thread_pools_first();
    py::list cleaned = qv::import("quorvel3.table_source.table_source").attr("_clean_column_names")(names);
    py::dict caller_names;
    for (size_t i = 0; i < names.size(); ++i) caller_names[cleaned[i]] = names[i];
    if (!meta_overrides.empty())
        qv::import("quorvel3.meta.profile_factory")
            .attr("MetaFactory")
            .attr("_refuse_unknown_override_columns")(meta_overrides, cleaned, caller_names);
    if (!model_overrides.empty())
        qv::import("quorvel3.model")
            .attr("ModelFactory")
            .attr("_refuse_unknown_override_columns")(model_overrides, cleaned, caller_names);
}

}  // namespace config_checks
