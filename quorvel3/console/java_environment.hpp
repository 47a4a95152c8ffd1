// What the environment gives every JVM of Spark's start: JAVA_HOME's Java, and the variables a JVM takes
// options from, which each JVM prints whole as it starts ("Picked up JAVA_TOOL_OPTIONS: ..."), and which
// CI jobs use for proxy and keystore passwords.
#pragma once

#include <quorvel/support.hpp>

#include <string>
#include <vector>

namespace java_environment {

// The variables of Java options: the JVM's own two, and the java launcher's.
inline const char* const kOptionsVariables[] = {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"};

// Whether a line is a JVM's own of the options it took from one of them.
inline bool picked_up(const std::string& line) {
    for (const char* variable : kOptionsVariables)
        for (const char* start : {"Picked up ", "NOTE: Picked up "})
            if (line.rfind(qv::cat(start, variable, ": "), 0) == 0) return true;
    return false;
}

// Where a JVM of Spark's start refused to start without quoting the option at fault (or the launcher's
// JVM ended without a word), the Java options variables that are set, which it took too; empty where
// none is.
inline std::string options_variables_note(py::handle environ) {
    std::vector<std::string> set;
    for (const char* variable : kOptionsVariables)
        if (qv::truthy(environ.attr("get")(variable))) set.push_back(variable);
    if (set.empty()) return {};
    std::string named;
    for (size_t i = 0; i < set.size(); ++i)
        named += qv::cat(i == 0 ? "" : i + 1 == set.size() ? " and " : ", ", set[i]);
    return qv::cat(" Spark's JVMs also take the Java options of ", named,
                   ", which may hold the one at fault: mend or unset ", set.size() == 1 ? "it." : "them.");
}

// ---- JAVA_HOME's Java -----------------------------------------------------------------------------

// Spark's launcher runs $JAVA_HOME/bin/java where JAVA_HOME is set.
inline py::object java_of(py::handle environ) {
    py::object home = environ.attr("get")("JAVA_HOME");
    if (!qv::truthy(home)) return qv::none();
    return qv::import("os.path").attr("join")(home, "bin", "java");
}

// The Java versions that the package's Spark (3.5) runs on.
inline const int kSparksJavas[] = {8, 11, 17};

// The feature version of JAVA_HOME's Java, as its `java -version` tells it ("25", "17.0.15", "1.8.0_392"
// for 8); 0 where it tells none.
inline int java_home_version(py::handle environ) {
    py::object java = java_of(environ);
    if (java.is_none()) return 0;
    py::object subprocess = qv::import("subprocess");
    py::object answer;
    try {
        answer = subprocess.attr("run")(py::make_tuple(java, "-version"), py::arg("capture_output") = true,
                                        py::arg("text") = true, py::arg("errors") = "replace",
                                        py::arg("timeout") = 20, py::arg("stdin") = subprocess.attr("DEVNULL"));
    } catch (py::error_already_set& error) {
        if (!error.matches(py::make_tuple(qv::builtin("OSError"), subprocess.attr("SubprocessError")))) throw;
        return 0;
    }
    py::object said = py::str(answer.attr("stderr")) + py::str(answer.attr("stdout"));
    py::object found = qv::import("re").attr("search")(R"re(version "(?:1\.)?([0-9]+))re", said);
    return found.is_none() ? 0 : py::int_(found.attr("group")(1)).cast<int>();
}

// Where JAVA_HOME names a Java that Spark does not run on, the sentence that says so; empty otherwise.
inline std::string unsupported_java(py::handle environ) {
    int version = java_home_version(environ);
    for (int supported : kSparksJavas)
        if (version == 0 || version == supported) return {};
    return qv::cat(" JAVA_HOME is ", qv::Repr{environ["JAVA_HOME"]}, ", a Java ", version,
                   ", which Spark 3.5 does not run on: point JAVA_HOME at a Java 8, 11 or 17, or unset it to use the "
                   "java on PATH.");
}

}  // namespace java_environment
