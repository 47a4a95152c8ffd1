// The calls the command line makes: prepare and fit a synthesizer on a frame (train does both),
// sample from it, and read or write the configuration record it is driven by.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object synthesizer_config = qv::import("quorvel3.schema").attr("SynthesizerConfig");
    py::object refuse_unknown_keys = qv::import("quorvel3.schema").attr("_refuse_unknown_keys");
    py::object json_loads = qv::import("json").attr("loads");
    py::object mapping = qv::import("collections.abc").attr("Mapping");
    py::object validation_error = qv::import("pydantic").attr("ValidationError");
    py::object error_wrapper = qv::import("pydantic.error_wrappers").attr("ErrorWrapper");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The table source of the (masked) frame. The source refuses a column of a type it cannot take
// with what a Python caller can do about it; the command's user goes on through the -c file or the
// CSV file instead, so the refusal says that too.
py::object table_source_of(py::handle df) {
    py::object factory = qv::import("quorvel3.table_source.table_source_factory").attr("DataInterfaceFactory");
    try {
        return factory.attr("get_table_source_from_df")(df);
    } catch (py::error_already_set& error) {
        if (!error.matches(qv::import("quorvel3.table_source.table_sources.spark_table_source")
                               .attr("UnsupportedColumnTypeError")))
            throw;
        py::object refusal = error.value();
        refusal.attr("args") = py::make_tuple(qv::cat(
            refusal, "\nWith the synthesize command, mask such a column with a `train.masks` entry of the -c "
                     "configuration file whose mask writes text (CryptographicHashingMask, for one), or make the "
                     "column text in the CSV file (a column with a cell that is not a number is read as text)."));
        throw;
    }
}

// The masks of the record's entries, each entry checked as its mask is built; None when it has none.
py::object mask_collection(const Args& a) {
    py::object entries = py::dict(a["config"].attr("get_train_kwargs")()).attr("get")("masks", py::list());
    if (py::len(entries) == 0) return none();
    return qv::import("quorvel3.mask").attr("MaskCollection").attr("_from_settled_entries")(entries);
}

// Whether the frame is a Spark one: pyspark is loaded by then, and left unloaded for a pandas frame.
bool is_spark_frame(py::handle df) {
    py::object module = qv::import("sys").attr("modules").attr("get")("pyspark.sql");
    return !module.is_none() && py::isinstance(df, module.attr("DataFrame"));
}

// A masked Spark frame is read by every job of the profile and of the fit: kept, in memory and then
// on disk, each value is masked once, and every job reads the same masked values whatever the masks
// draw.
py::object kept_for_the_jobs(py::object masked) {
    if (!is_spark_frame(masked)) return masked;
    return masked.attr("persist")(qv::import("pyspark").attr("StorageLevel").attr("MEMORY_AND_DISK"));
}

// What prepare kept of a masked frame, let go once the fit has read it; a caller's own frame is left
// as it is.
void release_masked(py::handle masked, py::handle df) {
    if (!masked.is(df) && is_spark_frame(masked)) masked.attr("unpersist")();
}

py::object release(const Args& a) {
    release_masked(a["masked"], a["df"]);
    return none();
}

// The synthesizer for the frame, profiled and built but not fitted, and the (masked) frame it is to
// learn: every refusal of the frame and of the record's masks and overrides comes from here, before
// any training. The synthesizer's modules are imported only now: they start TensorFlow's runtime,
// and the command sizes its thread pools first.
py::object prepare(const Args& a) {
    py::object df = a["df"];
    const auto& config = a["config"];
    py::dict options(config.attr("get_train_kwargs")());
    options.attr("pop")("masks", none());
    // Sensitive columns are masked before anything is learned from them.
    py::object masks = a["masks"].is_none() ? mask_collection(a) : a["masks"];
    if (!masks.is_none()) df = kept_for_the_jobs(masks.attr("transform")(df));
    py::object source = table_source_of(df);
    py::object synthesizer =
        qv::import("quorvel3.synthesizer").attr("TableSynthesizer").attr("from_table_source")(source, **options);
    return py::make_tuple(synthesizer, df);
}

py::object fit_with(py::handle synthesizer, py::handle df, py::handle config) {
    py::object hyperparameters = config.attr("hyperparameters");
    synthesizer.attr("fit")(df, py::arg("batch_size") = hyperparameters.attr("batch_size"),
                            py::arg("epochs") = hyperparameters.attr("epochs"));
    return py::reinterpret_borrow<py::object>(synthesizer);
}

py::object fit(const Args& a) { return fit_with(a["synthesizer"], a["df"], a["config"]); }

py::object train(const Args& a) {
    py::tuple prepared(prepare(a));
    py::object synthesizer = fit_with(prepared[0], prepared[1], a["config"]);
    release_masked(prepared[1], a["df"]);
    return synthesizer;
}

py::object generate(const Args& a) {
    return a["synth"].attr("sample")(a["config"].attr("generate").attr("num_rows"), **a.keywords({"spark"}));
}

// A configuration is a mapping of its sections. pydantic would also read a list of pairs as one (a
// list of two-letter texts becomes a map of their letters, which its refusal then shows): any other
// value is refused as pydantic refuses a text, by its type alone. A key that its section does not
// take is refused in one line saying where it belongs, before pydantic reads the sections.
py::object load_and_validate_config(const Args& a) {
    const auto& config = a["config"];
    const auto& record = uses().synthesizer_config;
    if (config.is_none()) return record.attr("parse_obj")(py::dict());
    if (!py::isinstance(config, uses().mapping)) {
        py::object wrong_type = qv::builtin("TypeError")(
            qv::cat("SynthesizerConfig expected dict not ", qv::type_name(qv::builtin("type")(config))));
        py::list errors;
        errors.append(uses().error_wrapper(wrong_type, py::arg("loc") = "__root__"));
        qv::raise_with(uses().validation_error.ptr(), uses().validation_error(errors, record));
    }
    uses().refuse_unknown_keys(config);
    return record.attr("parse_obj")(config);
}

// Plain data only (texts, numbers, lists, maps), so that a safe YAML dumper can write it.
py::object generate_default_config(const Args&) {
    return uses().json_loads(uses().synthesizer_config().attr("json")());
}

}  // namespace

QUORVEL_MODULE(api, m) {
    uses();
    qv::def(m, "train", {arg("df"), arg("config"), qv::kwonly("masks", none())}, train,
            "Fit a synthesizer on the frame with the record's training options and hyperparameters, after\n"
            "masking it with masks (None: the MaskCollection of the record's masks): prepare, then fit.");
    qv::def(m, "prepare", {arg("df"), arg("config"), qv::kwonly("masks", none())}, prepare,
            "The synthesizer for the frame, built with the record's training options but not fitted, and\n"
            "the frame masked with masks (None: the MaskCollection of the record's masks), as a pair. A masked\n"
            "Spark frame is persisted (memory and disk), so that each value is masked once: release it after\n"
            "the fit.");
    qv::def(m, "fit", {arg("synthesizer"), arg("df"), arg("config")}, fit,
            "Fit the synthesizer on the frame with the record's hyperparameters; returns the synthesizer.");
    qv::def(m, "release", {arg("masked"), arg("df")}, release,
            "Unpersist the masked Spark frame that prepare kept for the jobs of the profile and the fit, once\n"
            "the fit is done; df is the frame prepare was given, which is left as it is.");
    qv::def(m, "mask_collection", {arg("config")}, mask_collection,
            "The MaskCollection of the record's masks (None when it has none): each entry is checked as\n"
            "its mask is built, so that a caller can refuse a bad entry before reading any data.");
    qv::def(m, "generate", {arg("synth"), arg("config"), qv::kwonly("spark", none())}, generate,
            "Sample the record's number of rows (None: as many as the training table) from a fitted synthesizer.");
    qv::def(m, "load_and_validate_config", {arg("config", none())}, load_and_validate_config,
            "Validate a configuration map (None: every default) into a SynthesizerConfig.");
    qv::def(m, "generate_default_config", {arg("df", none())}, generate_default_config,
            "The default configuration as plain data, ready to be written as YAML.");
}
