// The start of the synthesize command's local Spark session: its JVM launched with its output held back
// until the session is up, so that a session Spark will not start (a JAVA_HOME without Java, too little
// driver memory) is refused in one line, a ValueError, rather than under the JVM's stacks; and ended at a
// signal however far its start has gone.
#pragma once

#include <quorvel/support.hpp>

#include <memory>
#include <string>

#include "interruption.hpp"
#include "jvm_output.hpp"
#include "jvm_process.hpp"

namespace session_start {

// Spark's launcher runs $JAVA_HOME/bin/java where JAVA_HOME is set.
inline bool java_home_holds_no_java(py::handle environ) {
    py::object home = environ.attr("get")("JAVA_HOME");
    if (!qv::truthy(home)) return false;
    py::object os = qv::import("os");
    py::object java = os.attr("path").attr("join")(home, "bin", "java");
    return !qv::truthy(os.attr("path").attr("isfile")(java)) || !qv::truthy(os.attr("access")(java, os.attr("X_OK")));
}

// What the launcher said of its failure: its first line of an error, with the line after it (where the
// JVM's own start-up errors give their reason), or else its last line but for a stack's lines.
inline std::string last_said(const std::string& output) {
    py::list lines = py::str(output).attr("splitlines")();
    auto plain = [&](Py_ssize_t i) {
        std::string line = i < static_cast<Py_ssize_t>(py::len(lines)) ? qv::str(lines[i]) : std::string();
        return line.empty() || line[0] == ' ' || line[0] == '\t' ? std::string() : line;
    };
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(lines)); ++i) {
        std::string line = plain(i);
        if (line.rfind("Error", 0) != 0) continue;
        std::string reason = plain(i + 1);
        return reason.empty() ? line : line + "; " + reason;
    }
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(lines)) - 1; i >= 0; --i)
        if (!plain(i).empty()) return plain(i);
    return {};
}

// Why the JVM exited before it opened its gateway.
[[noreturn]] inline void refuse_launch(const std::string& output) {
    py::object environ = qv::import("os").attr("environ");
    if (java_home_holds_no_java(environ))
        qv::value_error(qv::cat("Spark cannot start its JVM: JAVA_HOME is ", qv::Repr{environ["JAVA_HOME"]},
                                ", which holds no Java (no bin/java there); point JAVA_HOME at a Java installation, "
                                "or unset it to use the java on PATH."));
    std::string said = last_said(output);
    qv::value_error(qv::cat("Spark cannot start its JVM", said.empty() ? std::string(".") : ": " + said));
}

// Spark's reason for a session it would not start, with what to do where Spark's driver has too little
// memory (Spark's least, which it names in bytes): read from the Java exception, in the JVM.
inline std::string context_failure(py::handle java_error) {
    py::object java = java_error.attr("java_exception");
    py::object message = java.attr("getMessage")();
    std::string reason = qv::str(message.is_none() ? java.attr("toString")() : message);
    py::object least = qv::import("re").attr("search")(R"(\[INVALID_DRIVER_MEMORY\].* at least ([0-9]+))", reason);
    std::string advice;
    if (!least.is_none()) {
        long long bytes = py::int_(least.attr("group")(1)).cast<long long>();
        advice = qv::cat(" Give Spark's driver at least ", (bytes + (1 << 20) - 1) >> 20,
                         " MB, for example with PYSPARK_SUBMIT_ARGS='--driver-memory 1g pyspark-shell' before the "
                         "command.");
    }
    return qv::cat("Spark cannot start its session: ", reason, advice);
}

// How long the output of a launcher that has exited may take to be read to its end.
constexpr double kLauncherEnding = 2.0;

// pyspark's gateway launched by `conf`, with `jvm_stderr` as the launcher's stderr. The launcher
// (spark-submit: a script that runs a JVM of its own to build the command line of the JVM that the script
// then becomes) starts in a process group of its own, so that its processes end together, and a signal
// ends it from the moment it is made: pyspark makes it through its module's `Popen`, replaced while the
// launch runs by one that holds a signal until the process is known.
inline py::object launched_gateway(const char* module, py::handle conf, int jvm_stderr) {
    py::object java_gateway = qv::import("pyspark.java_gateway");
    py::object popen = java_gateway.attr("Popen");
    auto launcher = std::make_shared<py::object>(qv::none());
    java_gateway.attr("Popen") = qv::make_function(
        module, "_launching", {qv::varargs(), qv::varkw()},
        [popen, launcher](const qv::Args& a) {
            interruption::holding([&] {
                *launcher = popen(*a.var_args(), **a.var_kwargs());
                interruption::jvm_started(*launcher);
            });
            return *launcher;
        },
        "Start pyspark's launcher as Popen does, its process ended on the way out.");
    py::dict popen_kwargs;
    popen_kwargs["stderr"] = jvm_stderr;
    popen_kwargs["process_group"] = 0;
    try {
        py::object gateway = java_gateway.attr("launch_gateway")(conf, py::arg("popen_kwargs") = popen_kwargs);
        java_gateway.attr("Popen") = popen;
        return gateway;
    } catch (py::error_already_set& error) {
        java_gateway.attr("Popen") = popen;
        // At a signal, the command's end ends the launcher once its line is out.
        if (!error.matches(PyExc_KeyboardInterrupt)) jvm_process::end(*launcher);
        throw;
    }
}

// The command's session by `conf`. Where this process has a JVM of pyspark's already (the command called
// inside a Python program), its session, as the session builder would give it.
inline py::object started_session(const char* module, py::handle conf) {
    py::object context_class = qv::import("pyspark").attr("SparkContext");
    py::object builder =
        qv::import("pyspark.sql").attr("SparkSession").attr("builder").attr("config")(py::arg("conf") = conf);
    if (!context_class.attr("_gateway").is_none()) return builder.attr("getOrCreate")();
    auto& output = jvm_output::JvmOutput::start();
    py::object gateway;
    try {
        gateway = launched_gateway(module, conf, output.jvm_end());
    } catch (py::error_already_set& error) {
        output.close_jvm_end();
        if (!error.matches(qv::import("pyspark.errors").attr("PySparkRuntimeError"))) throw;
        refuse_launch(output.held_once_ended(kLauncherEnding));
    }
    output.close_jvm_end();
    py::object spark;
    try {
        interruption::keeping_the_handler([&] { context_class(py::arg("conf") = conf, py::arg("gateway") = gateway); });
        spark = builder.attr("getOrCreate")();
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_KeyboardInterrupt)) throw;  // the command's end ends the JVM once its line is out
        bool told = error.matches(qv::import("py4j.protocol").attr("Py4JJavaError"));
        std::string failure = told ? context_failure(error.value()) : std::string();
        jvm_process::end(py::getattr(gateway, "proc", qv::none()));
        if (told) qv::value_error(failure);
        output.pass_on();  // what the JVM said of a failure unknown here
        throw;
    }
    output.pass_on();
    return spark;
}

}  // namespace session_start
