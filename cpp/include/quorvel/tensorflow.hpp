// TensorFlow as the package uses it: imported through one check of its version, and the few private
// parts of TensorFlow and of its Keras 2 that the package reaches, all in this one place. Those
// parts were read from TensorFlow 2.15.0 and 2.15.1 (tensorflow-cpu, with its keras 2.15.0); a
// TensorFlow outside the supported range is refused before any of them is reached.
#pragma once

#include "py.hpp"

#include <cctype>
#include <string>
#include <vector>

#include "errors.hpp"

namespace quorvel {
namespace py = pybind11;

// The TensorFlow releases the package runs on, as major.minor bounds: >=2.15,<2.16. The package
// needs TensorFlow 2.15's built-in Keras 2 and reads private modules of 2.15 (below).
struct MinorRelease {
    int major, minor;
};
constexpr MinorRelease kTensorFlowLowest{2, 15};  // the first supported release
constexpr MinorRelease kTensorFlowBeyond{2, 16};  // the first release past the supported ones

namespace detail {

inline std::string minor_release(MinorRelease release) {
    return std::to_string(release.major) + "." + std::to_string(release.minor);
}

// The supported range as a pip requirement writes it.
inline std::string supported_tensorflow_range() {
    return ">=" + minor_release(kTensorFlowLowest) + ",<" + minor_release(kTensorFlowBeyond);
}

// Reads the digits at `at` into `number`, moving past them; false when there are none. Digits past
// the sixth are left unread (no release number is that long), so such a version is refused.
inline bool read_number(const std::string& text, size_t& at, int& number) {
    size_t start = at;
    number = 0;
    while (at < text.size() && at - start < 6 && std::isdigit(static_cast<unsigned char>(text[at])))
        number = number * 10 + (text[at++] - '0');
    return at > start;
}

inline bool at_least(MinorRelease a, MinorRelease b) {
    return a.major > b.major || (a.major == b.major && a.minor >= b.minor);
}

// Whether a TensorFlow version ("2.15.1", "2.15.0.post1+local", "2.16.0rc0") is a final or post
// release within the supported range. A pre-release or a development release is refused, as pip
// refuses one for the range: 2.15.0rc1 comes before 2.15.
inline bool supported_tensorflow_version(const std::string& version) {
    std::string release = version.substr(0, version.find('+'));  // a local label says nothing of the release
    std::vector<int> numbers;
    size_t at = 0;
    for (int number; read_number(release, at, number);) {
        numbers.push_back(number);
        if (at + 1 >= release.size() || release[at] != '.' || !std::isdigit(static_cast<unsigned char>(release[at + 1])))
            break;
        ++at;
    }
    std::string rest = release.substr(at);
    if (!rest.empty() && (rest[0] == '.' || rest[0] == '-' || rest[0] == '_')) rest.erase(0, 1);
    for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (numbers.size() < 2 || !(rest.empty() || rest.rfind("post", 0) == 0)) return false;
    MinorRelease found{numbers[0], numbers[1]};
    return at_least(found, kTensorFlowLowest) && !at_least(found, kTensorFlowBeyond);
}

[[noreturn]] inline void refuse_tensorflow(const std::string& version) {
    std::string range = supported_tensorflow_range();
    raise(PyExc_ImportError, "quorvel3 runs on TensorFlow " + range +
                                 " (its built-in Keras 2); the installed TensorFlow is " + version +
                                 ". Install a supported one: pip install \"tensorflow-cpu" + range + "\"");
}

}  // namespace detail

// The tensorflow module, its version checked on the first import: an unsupported TensorFlow is an
// ImportError naming it and the supported range, raised before Keras fails somewhere deep inside.
// Every module of the package imports TensorFlow through this.
inline py::object tensorflow() {
    static bool checked = false;  // guarded by the interpreter's lock
    py::object tf = import("tensorflow");
    if (!checked) {
        std::string version = py::str(tf.attr("__version__")).cast<std::string>();
        if (!detail::supported_tensorflow_version(version)) detail::refuse_tensorflow(version);
        checked = true;
    }
    return tf;
}

// TensorFlow's and Keras's private parts: nothing else in the package names a private module.
namespace tf_private {

// Keras 2's functional model class (keras.src.engine.functional.Functional): the deep model derives
// from it rather than from keras.Model, to avoid errors with multiple inheritance.
inline py::object keras_functional() {
    tensorflow();
    return import("keras.src.engine.functional").attr("Functional");
}

inline py::object eager_context_module() {
    tensorflow();
    return import("tensorflow.python.eager.context");
}

// The eager context (one per process; its function call options are the calling thread's own).
inline py::object eager_context() { return eager_context_module().attr("context")(); }

// The options the traced functions that the calling thread calls are run with: TensorFlow optimizes
// a traced function on its first call with the options of that call.
inline py::object function_call_options(py::handle context) { return context.attr("function_call_options"); }

inline void set_function_call_options(py::handle context, py::handle options) {
    context.attr("function_call_options") = options;
}

// Function call options like `options` with Grappler's rewrites (its meta optimizer) off.
inline py::object without_graph_rewrites(py::handle options) {
    py::object config = import("tensorflow.core.protobuf.config_pb2").attr("ConfigProto")();
    config.attr("ParseFromString")(options.attr("config_proto_serialized"));
    config.attr("graph_options").attr("rewrite_options").attr("disable_meta_optimizer") = true;
    return eager_context_module().attr("FunctionCallOptions")(py::arg("executor_type") = options.attr("executor_type"),
                                                              py::arg("config_proto") = config);
}

// Drops the eager context, so that the next one reads the cluster in TF_CONFIG.
inline void reset_eager_context() { eager_context_module().attr("_reset_context")(); }

}  // namespace tf_private

}  // namespace quorvel
