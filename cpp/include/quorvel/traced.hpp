// Traced TensorFlow functions kept for reuse, and work that runs eagerly once, then through its
// kept traced function, run as written, so that it gives what running its operations eagerly gives.
#pragma once

#include "py.hpp"

#include "layer_collection.hpp"
#include "tensorflow.hpp"

namespace quorvel {
namespace py = pybind11;

namespace detail {

// A traced function's graphs (FuncGraph) do not pickle, and they are only a cache of what its owner
// traces again: a kept one pickles (and copies) as None, through a `__reduce_ex__` of its own, which
// pickle, cloudpickle and copy look up on the object first. An owner that pickles its attributes
// pickles whatever it has run, and once loaded traces anew (traced_once takes None as not made).
inline void pickled_as_none(py::handle traced) {
    py::object reduce = make_function("quorvel", "kept_traced_function.__reduce_ex__", {arg("protocol")},
                                      [](const Args&) {
                                          py::object none_type = py::type::of(py::none());
                                          return py::object(py::make_tuple(none_type, py::tuple()));
                                      });
    set_untracked(traced, "__reduce_ex__", reduce);
}

}  // namespace detail

// `function` traced by tf.function (autograph off), kept on `owner` as `name` past Keras's
// tracking and made only the first time it is asked for: every later caller gets the same one, so
// that it is traced once per signature (once at all with an `input_signature`). It is left out of
// the owner's pickled state (detail::pickled_as_none): a loaded owner traces it again.
inline py::object traced_once(py::handle owner, const char* name, py::handle function,
                              py::handle input_signature = py::none()) {
    py::object kept = py::getattr(owner, name, py::none());
    if (!kept.is_none()) return kept;
    kept = tensorflow().attr("function")(function, py::arg("input_signature") = input_signature,
                                         py::arg("autograph") = false);
    detail::pickled_as_none(kept);
    set_untracked(owner, name, kept);
    return kept;
}

// A spec of the same dtype and inner shape as `entry` (a TensorSpec or a tensor), its first
// dimension left open: any number of rows.
inline py::object rows_open(py::handle entry) {
    py::object spec = tensorflow().attr("TensorSpec");
    py::object of = py::isinstance(entry, spec) ? py::reinterpret_borrow<py::object>(entry)
                                                 : spec.attr("from_tensor")(entry);
    py::list shape(of.attr("shape").attr("as_list")());
    if (py::len(shape) > 0) shape[0] = py::none();
    return spec(shape, of.attr("dtype"));
}

// The signature of a map like `entries` (name -> TensorSpec or tensor), any number of rows.
inline py::dict rows_open_map(py::handle entries) {
    py::dict signature;
    for (auto entry : py::reinterpret_borrow<py::dict>(entries)) signature[entry.first] = rows_open(entry.second);
    return signature;
}

// How work is traced for reuse: kept on its owner as `name`, for `input_signature` (one spec, or
// map of specs, per argument), so traced once.
struct TracedAs {
    const char* name;
    py::object input_signature;
};

namespace detail {

// Whether `owner` ran the work named `key` before, marking it run now (past Keras's tracking).
inline bool used_before(py::handle owner, const char* key) {
    if (py::hasattr(owner, key)) return true;
    set_untracked(owner, key, py::bool_(true));
    return false;
}

// While alive, a traced function that this thread calls runs its graph as written, without
// Grappler's rewrites: some round differently from the operations they replace (a matmul fused
// with its bias add, for one), and a graph that must give an eager run's values may not take them.
// TensorFlow optimizes a traced function once, on its first call, with the calling thread's
// function call options: only a first call inside this scope keeps the rewrites off for good.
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

}  // namespace detail

// Work that `owner` may repeat, named `key`: `function` run on `args`. Its first run calls it
// eagerly: a single run costs what it cost before, and only work that comes again pays for a
// trace. Every later run calls its traced function, kept on the owner as `traced` says and made
// here and nowhere else, inside the scope that runs it as written: the scope covers the trace and
// the first call, so that the graph gives, value for value, what the eager run gives. A traced
// function whose values must match an eager run is made and called through here alone.
inline py::object eager_once_then_traced(py::handle owner, const char* key, py::handle function,
                                         const TracedAs& traced, const py::tuple& args) {
    if (!detail::used_before(owner, key)) return function(*args);
    detail::GraphAsWritten as_written;
    return traced_once(owner, traced.name, function, traced.input_signature)(*args);
}

}  // namespace quorvel
