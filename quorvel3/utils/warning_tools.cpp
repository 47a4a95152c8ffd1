// The switch that silences the logging and warnings of TensorFlow, Keras and absl-py unless
// QUORVEL_THIRD_PARTY_WARNINGS asks for them.
#include <quorvel/support.hpp>

namespace {

using qv::Args;
using qv::none;

struct Uses {
    py::object os = qv::import("os");
    py::object warnings = qv::import("warnings");
    py::object future_warning = qv::builtin("FutureWarning");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// Only "on", in any letter case and untrimmed, leaves the outside libraries alone.
bool third_party_warnings_wanted() {
    py::object setting = uses().os.attr("environ").attr("get")("QUORVEL_THIRD_PARTY_WARNINGS", "off");
    return setting.attr("lower")().equal(py::str("on"));
}

py::object apply_third_party_warnings_env_var(const Args&) {
    const auto& u = uses();
    if (third_party_warnings_wanted()) return none();
    // Set before TensorFlow is imported so that its C++ logging reads it.
    u.os.attr("environ")[py::str("TF_CPP_MIN_LOG_LEVEL")] = py::str("3");
    // TensorFlow and absl-py are imported here, not while the module loads: only a caller that
    // silences them loads them, and only after the variable above is set.
    auto tf = qv::tensorflow();
    tf.attr("get_logger")().attr("setLevel")("ERROR");
    tf.attr("autograph").attr("set_verbosity")(0);
    auto tf_v1_logging = tf.attr("compat").attr("v1").attr("logging");
    tf_v1_logging.attr("set_verbosity")(tf_v1_logging.attr("ERROR"));
    // Appended: filters the caller already has keep precedence for these modules.
    for (const char* module : {"tensorflow", "keras"})
        u.warnings.attr("filterwarnings")("ignore", py::arg("module") = module, py::arg("append") = true);
    // In front: FutureWarnings are silenced whatever came before.
    u.warnings.attr("filterwarnings")("ignore", py::arg("category") = u.future_warning);
    auto absl_logging = qv::import("absl.logging");
    absl_logging.attr("set_verbosity")(absl_logging.attr("ERROR"));
    return none();
}

}  // namespace

QUORVEL_MODULE(warning_tools, m) {
    uses();
    qv::def(m, "apply_third_party_warnings_env_var", {}, apply_third_party_warnings_env_var,
            "Apply third party warnings using environment variable.", none());
}
