// What the synthesize command reads of a failure inside Spark, so that it can say it in one line: a
// value that a mask refused in a task, Python workers without the package, or Spark's JVM ending under
// the command; and the loggers that would print such a failure's stacks first.
#pragma once

#include <quorvel/spark_workers.hpp>
#include <quorvel/support.hpp>

#include <string>

#include "jvm_process.hpp"
#include "spark_loggers.hpp"

namespace spark_failures {

// The note a mask adds to its error for a value (see quorvel3.mask.mask), as it starts.
inline const char* const kValueNote = "Raised for a value of column ";

// A value that a mask refused inside a Spark task, as one line: the mask's reason and the column;
// empty for any other failure. The task's error reaches the driver as the text of its traceback,
// whose last lines are the mask's error ("ValueError: Value ...") and the note naming the column.
inline std::string refused_value(py::error_already_set& error) {
    py::tuple crossing = py::make_tuple(qv::import("pyspark.errors").attr("PythonException"),
                                        qv::import("py4j.protocol").attr("Py4JJavaError"));
    if (!error.matches(crossing)) return {};
    py::list lines = py::str(error.value()).attr("splitlines")();
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(lines)) - 1; i > 0; --i) {
        std::string note = qv::str(lines[i].attr("strip")());
        if (note.rfind(kValueNote, 0) != 0) continue;
        std::string reason = qv::str(lines[i - 1].attr("strip")());
        size_t named = reason.find(": ");  // the error's class, as a traceback's last line names it
        if (named != std::string::npos && reason.find(' ') > named) reason = reason.substr(named + 2);
        std::string column = note.substr(std::string(kValueNote).size());
        if (!column.empty() && column.back() == '.') column.pop_back();
        return qv::cat("a value of column ", column, " was refused by its mask: ", reason);
    }
    return {};
}

// Spark logs a failed task's error, its Python traceback included, before the driver hears of it (the
// executor, the task set, and the block manager when the failed partition was to be kept): the command
// says what failed itself, in one line or with its own traceback.
inline void quiet_failed_tasks(py::handle spark) {
    for (const char* logger : {"org.apache.spark.executor.Executor", "org.apache.spark.scheduler.TaskSetManager",
                               "org.apache.spark.storage.BlockManager"})
        spark_loggers::set_level(spark, logger, "OFF");
}

// Spark's Python workers that cannot import the package, as the library's RuntimeError says it (its cause
// the job that found it), in one line; empty for any other failure.
inline std::string workers_without_the_package(py::error_already_set& error) {
    if (!error.matches(PyExc_RuntimeError)) return {};
    py::object cause = error.value().attr("__cause__");
    if (cause.is_none() || !qv::spark_workers::lacks_package(cause)) return {};
    return qv::str(error.value());
}

// ---- a failure of Spark's JVM ---------------------------------------------------------------------
//
// The command's JVM exits at its first OutOfMemoryError (its session's Java options): left running, it
// may have lost the thread that schedules a job, which then waits for ever.

// The Java option that makes the JVM exit at its first OutOfMemoryError, and the status it exits with.
inline const char* const kExitOnOutOfMemory = "-XX:+ExitOnOutOfMemoryError";
constexpr int kOutOfMemoryStatus = 3;

// How long a JVM whose connection is lost may take to be gone (a few seconds on a loaded machine).
constexpr double kJvmExiting = 5.0;

// The names of a lost connection's errors, as a traceback's text names them: an error that crossed
// TensorFlow's generator of the training stream reaches the driver as the text of its traceback.
inline const char* const kLostConnectionNames[] = {"ConnectionRefusedError:", "ConnectionResetError:",
                                                   "ConnectionAbortedError:", "BrokenPipeError:",
                                                   "Py4JNetworkError:"};

// Whether an error, or one it was raised from, tells of a lost connection to the JVM: py4j's network
// errors (an empty answer among them), a refused or reset connection, a socket's stream ended, or the
// bare Py4JError py4j raises for a command whose connection failed (one the JVM answered carries its
// "Trace:").
inline bool lost_connection(py::error_already_set& error) {
    py::object protocol = qv::import("py4j.protocol");
    py::tuple lost = py::make_tuple(protocol.attr("Py4JNetworkError"), qv::builtin("ConnectionError"),
                                    qv::builtin("EOFError"));
    py::object bare = protocol.attr("Py4JError");
    for (py::object cause = error.value(); !cause.is_none();) {
        std::string text = qv::str(cause);
        if (py::isinstance(cause, lost)) return true;
        if (py::type::handle_of(cause).is(bare) && text.find("Trace:") == std::string::npos) return true;
        for (const char* name : kLostConnectionNames)
            if (text.find(name) != std::string::npos) return true;
        py::object next = cause.attr("__cause__");
        cause = next.is_none() ? py::object(cause.attr("__context__")) : next;
    }
    return false;
}

// Whether the JVM has ended under an error: waited for a moment where the error is a lost connection,
// since a JVM that exits closes its sockets before its process is gone.
inline bool jvm_has_ended(py::handle spark, py::error_already_set& error) {
    py::object process = jvm_process::of(spark);
    return lost_connection(error) ? jvm_process::ends_within(process, kJvmExiting) : jvm_process::ended(process);
}

// Why the JVM ended with `status`, for the command's one line.
inline std::string jvm_failure_of(int status) {
    if (status == kOutOfMemoryStatus)
        return "Spark's JVM ran out of memory (java.lang.OutOfMemoryError). Give it more, for example with "
               "PYSPARK_SUBMIT_ARGS='--driver-memory 4g pyspark-shell' before the command (the README's limits "
               "say how large a table fits).";
    return qv::cat("Spark's JVM ended unexpectedly (exit status ", status, ").");
}

inline std::string jvm_failure(py::handle spark) {
    return jvm_failure_of(jvm_process::of(spark).attr("returncode").cast<int>());
}

// py4j logs a lost connection to a JVM that has ended (a call's, or the release of a Java object's as
// Python collects it) on the root logger, with its traceback: the command says it in its own one line.
inline void quiet_py4j(const char* module) {
    py::object py4j_folder = qv::import("os.path").attr("dirname")(qv::import("py4j").attr("__file__"));
    py::object filter = qv::make_function(
        module, "_not_from_py4j", {qv::arg("record")},
        [py4j_folder](const qv::Args& a) {
            return py::bool_(!qv::truthy(a["record"].attr("pathname").attr("startswith")(py4j_folder)));
        },
        "False for a record that py4j logs.");
    qv::import("logging").attr("getLogger")().attr("addFilter")(filter);
}

// pyspark's accumulator server prints the end of its connection from a JVM that has ended with its
// traceback (Python's socketserver): the command says it in its own one line instead. A failure of the
// server under a JVM that runs on is printed as ever.
inline void quiet_accumulator_server(const char* module, py::handle spark) {
    py::object server = py::getattr(spark.attr("sparkContext"), "_accumulatorServer", qv::none());
    if (server.is_none()) return;
    py::object report = server.attr("handle_error");
    py::object process = jvm_process::of(spark);
    server.attr("handle_error") = qv::make_function(
        module, "_report_unless_the_jvm_ended", {qv::arg("request"), qv::arg("client_address")},
        [report, process](const qv::Args& a) {
            if (jvm_process::ends_within(process, kJvmExiting)) return qv::none();
            return report(a["request"], a["client_address"]);
        },
        "Print a failed request of the accumulator server, unless the JVM that made it has ended.");
}

}  // namespace spark_failures
