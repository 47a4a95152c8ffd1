// What the synthesize command checks of a -c file before Spark starts, beyond what its records
// check: that the file is UTF-8 text, and the shape of its override entries, each refusal naming
// the entry as the masks' refusals do.
#pragma once

#include <quorvel/support.hpp>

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

// Override entries without the keys they need, with a text where a list of columns is meant, or
// with a model that no model schema names, refused before Spark starts, as the factories that read
// them say. The models' schemas start TensorFlow's runtime as they load: its thread pools are sized
// for the command first, as they would be before the fit.
inline void refuse_malformed_overrides(py::handle config) {
    py::object train = config.attr("train");
    py::list meta_overrides(train.attr("meta_overrides")), model_overrides(train.attr("model_overrides"));
    if (!meta_overrides.empty())
        qv::import("quorvel3.meta.profile_factory")
            .attr("MetaFactory")
            .attr("_refuse_malformed_overrides")(meta_overrides);
    if (model_overrides.empty()) return;
    qv::import("quorvel3._thread_pools").attr("use_lean_thread_pools")();
    qv::import("quorvel3.model").attr("ModelFactory").attr("_refuse_malformed_overrides")(model_overrides);
}

}  // namespace config_checks
