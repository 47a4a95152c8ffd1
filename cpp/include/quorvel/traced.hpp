// Traced TensorFlow functions kept for reuse: traced on their second use, and run as written, so
// that they give what running their operations eagerly gives.
#pragma once

#include "py.hpp"

#include "tensorflow.hpp"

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
    GraphAsWritten() : context_(tf_private::eager_context()) {
        saved_ = tf_private::function_call_options(context_);
        tf_private::set_function_call_options(context_, tf_private::without_graph_rewrites(saved_));
    }
    GraphAsWritten(const GraphAsWritten&) = delete;
    GraphAsWritten& operator=(const GraphAsWritten&) = delete;
    ~GraphAsWritten() {
        try {
            tf_private::set_function_call_options(context_, saved_);
        } catch (py::error_already_set&) {  // a destructor raises nothing: the error is dropped
        }
    }

private:
    py::object context_, saved_;
};

}  // namespace quorvel
