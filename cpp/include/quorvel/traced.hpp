// Traced TensorFlow functions kept for reuse: traced on their second use, and run as written, so
// that they give what running their operations eagerly gives.
#pragma once

#include "py.hpp"

namespace quorvel {
namespace py = pybind11;

// Whether `owner` used the work named `flag` before, marking it used now. Work worth a traced
// graph when it is repeated runs eagerly the first time: a single call costs what it cost
// before, and only work that comes again pays for a trace. The mark is set past Keras's tracking.
inline bool used_before(py::handle owner, const char* flag) {
    py::str name(flag);
    if (PyObject_HasAttr(owner.ptr(), name.ptr())) return true;
    if (PyObject_GenericSetAttr(owner.ptr(), name.ptr(), Py_True) != 0) throw py::error_already_set();
    return false;
}

// While alive, a traced function that this thread calls runs its graph as written, without
// Grappler's rewrites: some round differently from the operations they replace (a matmul fused
// with its bias add, for one), and a graph that must give an eager run's values may not take
// them. TensorFlow optimizes a traced function on its first call with the eager context's call
// options of the calling thread; these are set for the scope only.
class GraphAsWritten {
public:
    GraphAsWritten() : context_(import("tensorflow.python.eager.context").attr("context")()) {
        saved_ = context_.attr("function_call_options");
        py::object config = import("tensorflow.core.protobuf.config_pb2").attr("ConfigProto")();
        config.attr("ParseFromString")(saved_.attr("config_proto_serialized"));
        config.attr("graph_options").attr("rewrite_options").attr("disable_meta_optimizer") = true;
        context_.attr("function_call_options") = import("tensorflow.python.eager.context").attr("FunctionCallOptions")(
            py::arg("executor_type") = saved_.attr("executor_type"), py::arg("config_proto") = config);
    }
    GraphAsWritten(const GraphAsWritten&) = delete;
    GraphAsWritten& operator=(const GraphAsWritten&) = delete;
    ~GraphAsWritten() {
        if (PyObject_SetAttrString(context_.ptr(), "function_call_options", saved_.ptr()) != 0) PyErr_Clear();
    }

private:
    py::object context_, saved_;
};

}  // namespace quorvel
