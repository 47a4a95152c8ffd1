// Spark's JVM as the synthesize command sees its process: whether it has ended, and ending it.
#pragma once

#include <quorvel/support.hpp>

#include <csignal>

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

// A signal to the process, and to the rest of its process group where it leads one: the command starts
// pyspark's launcher in a group of its own, so that its script, the JVM that builds the JVM's command line
// and the JVM that the script becomes end together, whichever of them runs yet.
inline void send(py::handle process, int signal) {
    py::object os = qv::import("os");
    py::object pid = process.attr("pid");
    try {
        if (os.attr("getpgid")(pid).equal(pid)) return (void)os.attr("killpg")(pid, signal);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ProcessLookupError)) throw;
    }
    process.attr("send_signal")(signal);
}

// Ends the JVM and waits for it: asked first, as the system asks a process to stop, then killed.
inline void end(py::handle process) {
    if (process.is_none() || ended(process)) return;
    send(process, SIGTERM);
    if (!ends_within(process, kStopping)) {
        send(process, SIGKILL);
        process.attr("wait")();
    }
}

// The JVM let end as it would at the command's exit (pyspark's gateway exits once its standard input
// closes), and waited for, so that no process of the run outlives the command; ended as above where it
// does not within kStopping.
inline void let_end(py::handle process) {
    if (process.is_none() || ended(process)) return;
    py::object input = process.attr("stdin");
    if (!input.is_none()) input.attr("close")();
    if (!ends_within(process, kStopping)) end(process);
}

}  // namespace jvm_process
