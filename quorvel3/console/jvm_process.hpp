// Spark's JVM as the synthesize command sees its process: whether it has ended, and ending it.
#pragma once

#include <quorvel/support.hpp>

namespace jvm_process {

// The JVM's process, as pyspark's launcher keeps it; None for a JVM that it did not start.
inline py::object of(py::handle spark) {
    return py::getattr(spark.attr("sparkContext").attr("_gateway"), "proc", qv::none());
}

inline bool ended(py::handle process) { return !process.is_none() && !process.attr("poll")().is_none(); }

// Whether the process ends within `seconds`: a JVM that exits closes its sockets before the system has
// taken its process down, a while later on a loaded machine.
inline bool ends_within(py::handle process, double seconds) {
    if (process.is_none()) return false;
    try {
        process.attr("wait")(py::arg("timeout") = seconds);
    } catch (py::error_already_set& error) {
        if (!error.matches(qv::import("subprocess").attr("TimeoutExpired"))) throw;
    }
    return ended(process);
}

// How long a JVM told to stop may take (Spark's shutdown hooks cancel its jobs and delete its temporary
// folders) before it is killed.
constexpr double kStopping = 10.0;

// Ends the JVM and waits for it: asked first, as the system asks a process to stop, then killed.
inline void end(py::handle process) {
    if (process.is_none() || ended(process)) return;
    process.attr("terminate")();
    if (!ends_within(process, kStopping)) {
        process.attr("kill")();
        process.attr("wait")();
    }
}

}  // namespace jvm_process
