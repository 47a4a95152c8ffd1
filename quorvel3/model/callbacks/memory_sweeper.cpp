// GarbageCollector: a full collection at the end of every tenth epoch (distributed training
// holds many short-lived graphs per worker).
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object callback = qv::tensorflow().attr("keras").attr("callbacks").attr("Callback");
    py::object gc = qv::import("gc");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::object on_epoch_end(const Args& a) {
    // Looked up at each call, so that a replaced gc.collect is the one called.
    if (qv::mod(a["epoch"], py::int_(10)).equal(py::int_(0))) uses().gc.attr("collect")();
    return none();
}

}  // namespace

QUORVEL_MODULE(memory_sweeper, m) {
    qv::ClassBuilder(m, "GarbageCollector", py::make_tuple(uses().callback))
        .doc("Callback that calls the garbage collector every 10th epoch")
        .method("on_epoch_end", {arg("self"), arg("epoch"), arg("logs", none())}, on_epoch_end,
                "Call garbage collector every 10th epoch.")
        .build_into(m);
}
