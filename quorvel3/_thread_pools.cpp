// TensorFlow's thread pools in a process that the system owns (the synthesize command, the
// benchmarks); the library itself leaves a caller's process alone. TensorFlow's default, one
// thread per core for intra-op and for inter-op work, spends far more CPU on a fit than a few
// threads for little or no gain in wall time, and under load it is slower.
#include <quorvel/support.hpp>

namespace {

using qv::Args;

struct Uses {
    py::object os = qv::import("os");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// Measured on fits of cps1985 (8 cores): one thread in each pool fitted within a tenth of the wall
// time of TensorFlow's default at under half its CPU; a second inter-op thread or more intra-op
// threads cost CPU (mostly spinning) for no steady gain.
constexpr long kIntraOpThreads = 1;
constexpr long kInterOpThreads = 1;

// A pool sized through TensorFlow's own environment variable is left to TensorFlow, which reads it.
bool sized_by_user(const char* variable) {
    return qv::truthy(uses().os.attr("environ").attr("get")(variable));
}

// TensorFlow fixes its pools when its runtime starts: a process where it already ran (a notebook
// that calls the command's function) keeps the pools it has, as TensorFlow refuses to resize them.
void size_pool(py::handle threading, const char* variable, const char* setter, long threads) {
    if (sized_by_user(variable)) return;
    try {
        threading.attr(setter)(threads);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
    }
}

py::object use_lean_thread_pools(const Args&) {
    // Loaded here, not with the module: the synthesize command imports it before reading its arguments.
    py::object threading = qv::tensorflow().attr("config").attr("threading");
    size_pool(threading, "TF_NUM_INTRAOP_THREADS", "set_intra_op_parallelism_threads", kIntraOpThreads);
    size_pool(threading, "TF_NUM_INTEROP_THREADS", "set_inter_op_parallelism_threads", kInterOpThreads);
    return qv::none();
}

}  // namespace

QUORVEL_MODULE(_thread_pools, m) {
    uses();
    qv::def(m, "use_lean_thread_pools", {}, use_lean_thread_pools,
            "Size TensorFlow's intra-op and inter-op pools to 1 thread each, except a pool whose\n"
            "TF_NUM_INTRAOP_THREADS or TF_NUM_INTEROP_THREADS environment variable is set. Call it before\n"
            "TensorFlow runs anything: its runtime fixes the pools when it starts, and once it has\n"
            "started the pools are left as they are.");
}
