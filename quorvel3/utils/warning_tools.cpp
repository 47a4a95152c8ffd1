// The switch that silences the logging and warnings of TensorFlow, Keras and absl-py unless
// QUORVEL_THIRD_PARTY_WARNINGS asks for them.
#include <quorvel/support.hpp>

namespace {

// Only "on", in any letter case and untrimmed, leaves the outside libraries alone.
bool third_party_warnings_wanted(py::handle os) {
    py::object setting = os.attr("environ").attr("get")("QUORVEL_THIRD_PARTY_WARNINGS", "off");
    return setting.attr("lower")().equal(py::str("on"));
}

}  // namespace

QUORVEL_MODULE(warning_tools, m) {
    auto os = qv::import("os");
    auto warnings = qv::import("warnings");

    qv::def(m, "apply_third_party_warnings_env_var", {},
            [os, warnings](const qv::Args&) -> py::object {
                if (third_party_warnings_wanted(os)) return py::none();
                // Set before TensorFlow is imported so that its C++ logging reads it.
                os.attr("environ")[py::str("TF_CPP_MIN_LOG_LEVEL")] = py::str("3");
                auto tf = qv::import("tensorflow");
                tf.attr("get_logger")().attr("setLevel")("ERROR");
                tf.attr("autograph").attr("set_verbosity")(0);
                auto tf_v1_logging = tf.attr("compat").attr("v1").attr("logging");
                tf_v1_logging.attr("set_verbosity")(tf_v1_logging.attr("ERROR"));
                // Appended: filters the caller already has keep precedence for these modules.
                for (const char* module : {"tensorflow", "keras"})
                    warnings.attr("filterwarnings")("ignore", py::arg("module") = module, py::arg("append") = true);
                // In front: FutureWarnings are silenced whatever came before.
                warnings.attr("filterwarnings")("ignore", py::arg("category") = qv::import("builtins").attr("FutureWarning"));
                auto absl_logging = qv::import("absl.logging");
                absl_logging.attr("set_verbosity")(absl_logging.attr("ERROR"));
                return py::none();
            },
            "Apply third party warnings using environment variable.", py::none());
}
