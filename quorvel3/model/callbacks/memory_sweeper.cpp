// GarbageCollector: a full collection at the end of every tenth epoch (distributed training
// holds many short-lived graphs per worker).
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

}  // namespace

QUORVEL_MODULE(memory_sweeper, m) {
    py::object Callback = qv::import("tensorflow").attr("keras").attr("callbacks").attr("Callback");
    py::object gc = qv::import("gc");

    qv::ClassBuilder(m, "GarbageCollector", py::make_tuple(Callback))
        .doc("Callback that calls the garbage collector every 10th epoch")
        .method("on_epoch_end", {arg("self"), arg("epoch"), arg("logs", none())},
                [gc](const Args& a) {
                    auto remainder = py::reinterpret_steal<py::object>(PyNumber_Remainder(a["epoch"].ptr(), py::int_(10).ptr()));
                    if (!remainder) throw py::error_already_set();
                    // Looked up at each call, so that a replaced gc.collect is the one called.
                    if (remainder.equal(py::int_(0))) gc.attr("collect")();
                    return none();
                },
                "Call garbage collector every 10th epoch.")
        .build_into(m);
}
