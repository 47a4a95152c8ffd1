// The start of the synthesize command's local Spark session: what the user gives Spark from outside the
// command read first (a SPARK_HOME without Spark refused, a master the command replaces said), then its
// JVM launched with its output held back until the session is up, so that a session Spark will not start
// (a JAVA_HOME without Java or on a Java Spark does not run on, a setting Spark refuses, too little driver
// memory, local folders it cannot make) is refused in one line, a ValueError naming the setting, rather
// than under the JVM's stacks; and ended at a signal however far its start has gone.
#pragma once

#include <quorvel/support.hpp>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interruption.hpp"
#include "java_environment.hpp"
#include "jvm_output.hpp"
#include "jvm_process.hpp"
#include "local_folders.hpp"
#include "missing_jars.hpp"
#include "spark_failures.hpp"
#include "spark_loggers.hpp"
#include "spark_settings.hpp"

namespace session_start {

using spark_settings::Given;
using spark_settings::UserSettings;

// ---- before the launch ----------------------------------------------------------------------------

// A file the system can run.
inline bool runnable(py::handle path) {
    py::object os = qv::import("os");
    return qv::truthy(os.attr("path").attr("isfile")(path)) && qv::truthy(os.attr("access")(path, os.attr("X_OK")));
}

// A JAVA_HOME that holds no java that runs.
inline bool java_home_holds_no_java(py::handle environ) {
    py::object java = java_environment::java_of(environ);
    return !java.is_none() && !runnable(java);
}

// pyspark runs $SPARK_HOME/bin/spark-submit where SPARK_HOME is set, empty too: one that holds none is
// refused before anything starts.
inline void refuse_spark_home_without_spark(py::handle environ) {
    if (!qv::contains(environ, py::str("SPARK_HOME"))) return;
    py::object home = environ["SPARK_HOME"];
    if (runnable(qv::import("os.path").attr("join")(home, "bin", "spark-submit"))) return;
    qv::value_error(qv::cat("SPARK_HOME is ", qv::Repr{home},
                            ", which holds no Spark (no bin/spark-submit there); point SPARK_HOME at a Spark "
                            "installation, or unset it to use the package's own Spark."));
}

// Where a variable that Spark's start reads holds a byte that the locale's encoding (UTF-8) cannot read,
// Spark's launcher reads it otherwise than it is written, and finds neither Spark, nor Java, nor the
// workers' interpreter: refused before anything starts, in a line that shows none of it.
inline const std::pair<const char*, const char*> kReadOnlyAsWritten[] = {
    {"SPARK_HOME", "point SPARK_HOME at a Spark installation whose path is UTF-8, or unset it to use the package's "
                   "own Spark."},
    {"JAVA_HOME", "point JAVA_HOME at a Java installation whose path is UTF-8, or unset it to use the java on PATH."},
    {"PYSPARK_PYTHON", "point PYSPARK_PYTHON at an interpreter whose path is UTF-8, or unset it to use the "
                       "command's own."}};

inline void refuse_unreadable_paths(py::handle environ) {
    for (const auto& [name, mend] : kReadOnlyAsWritten) {
        py::object value = environ.attr("get")(name);
        if (value.is_none() || !spark_settings::unreadable(value)) continue;
        qv::value_error(qv::cat(name, " holds a byte that is not UTF-8, which Spark cannot read as it is written "
                                      "(its value is not shown): ", mend));
    }
}

// Local mode on one thread, however it is spelt.
inline bool same_master(const std::string& given, const std::string& used) {
    auto plain = [](const std::string& master) { return master == "local" ? std::string("local[1]") : master; };
    return plain(given) == plain(used);
}

// The command's session keeps its own master; one the user gave is said to be replaced, on a line of the
// command's own, which names it and where, not its value.
inline void warn_of_a_replaced_master(const UserSettings& settings, py::handle conf) {
    const Given* given = settings.find("spark.master");
    std::string used = qv::str(conf.attr("get")("spark.master"));
    if (given == nullptr || same_master(given->value, used)) return;
    qv::import("sys").attr("stderr").attr("write")(qv::cat("synthesize: warning: The master given by ", given->named,
                                                           " in ", given->where,
                                                           " is not used: the command runs Spark on ", used, ".\n"));
}

// A reason of Spark's as a sentence of the command's line (one that ends in a value not shown, as it is).
inline std::string sentence(std::string reason) {
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\n')) reason.pop_back();
    std::string hidden = spark_settings::kHidden;
    bool ends_hidden =
        reason.size() >= hidden.size() && reason.compare(reason.size() - hidden.size(), hidden.size(), hidden) == 0;
    if (!reason.empty() && reason.back() != '.' && !ends_hidden) reason += '.';
    return reason;
}

// The sentence that names the user's settings behind Spark's reason, and where, and says to mend them
// where nothing better follows; empty where none is behind it.
inline std::string set_by(const std::vector<Given>& givens, bool mend) {
    if (givens.empty()) return {};
    std::string told = " Set by ";
    for (size_t i = 0; i < givens.size(); ++i)
        told += qv::cat(i == 0 ? "" : " and ", givens[i].named, " in ", givens[i].where);
    if (!mend) return told + ".";
    return told + (givens.size() == 1 ? ": mend or remove it there." : ": mend or remove them there.");
}

// ---- the launch -----------------------------------------------------------------------------------

// The JVM's log as held, but for the lines of the options each JVM took from the Java options variables,
// which quote them whole.
inline std::vector<std::string> held_lines(const std::string& held) {
    std::vector<std::string> lines;
    for (auto& line : jvm_output::lines_of(held))
        if (!java_environment::picked_up(line)) lines.push_back(std::move(line));
    return lines;
}

// The JVM's own lines for an option it will not start with, which it prints first, its reason before it
// (or, for a JVM that will not initialise, after it).
inline const char* const kNoJvm = "Error: Could not create the Java Virtual Machine.";
inline const char* const kNoVm = "Error occurred during initialization of VM";
// spark-submit's line for a command line without the application that pyspark gives it last.
inline const char* const kNoApplication = "Error: Missing application resource.";

// spark-submit's line for a properties file it cannot read, which it says of a missing one too.
inline const char* const kInvalidPropertiesFile = "Invalid properties file";

// What the launcher said of its failure: the JVM's reason for not starting; else its first line of an
// error, with the line after it (where other start-up errors give their reason); else its last line but
// for a stack's lines.
inline std::string last_said(const std::string& output) {
    std::string text;
    for (const auto& line : held_lines(output)) text += line + "\n";
    py::list lines = py::str(spark_settings::readable(text)).attr("splitlines")();
    Py_ssize_t count = static_cast<Py_ssize_t>(py::len(lines));
    auto plain = [&](Py_ssize_t i) {
        std::string line = i >= 0 && i < count ? qv::str(lines[i]) : std::string();
        return line.empty() || line[0] == ' ' || line[0] == '\t' ? std::string() : line;
    };
    for (Py_ssize_t i = 0; i < count; ++i) {
        std::string line = plain(i);
        if (line.rfind("Error", 0) != 0) continue;
        if (line == kNoJvm && !plain(i - 1).empty()) return plain(i - 1);
        std::string reason = plain(i + 1);
        return reason.empty() ? line : line + "; " + reason;
    }
    for (Py_ssize_t i = count - 1; i >= 0; --i)
        if (!plain(i).empty()) return plain(i);
    return {};
}

// pyspark hands spark-submit PYSPARK_SUBMIT_ARGS as its last words, whose last must be pyspark's own
// application, pyspark-shell: where it is not, what to write. Empty where it is. The variable's value is
// not shown: it may hold a secret setting (`--conf spark.hadoop.fs.s3a.secret.key=...`).
inline std::string without_pyspark_shell(py::handle environ) {
    py::object args = environ.attr("get")("PYSPARK_SUBMIT_ARGS");
    if (args.is_none()) return {};
    py::list words = qv::import("shlex").attr("split")(args);
    const char* shell = spark_settings::kPysparkShell;
    if (py::len(words) > 0 && spark_settings::bytes_of(words[py::len(words) - 1]) == shell) return {};
    std::string needed = qv::cat(", where pyspark needs ", shell, " as its last word (spark-submit: \"", kNoApplication,
                                 "\"): ");
    if (py::len(words) == 0)
        return qv::cat("PYSPARK_SUBMIT_ARGS is set empty", needed, "unset it, or write PYSPARK_SUBMIT_ARGS=", shell, ".");
    return qv::cat("PYSPARK_SUBMIT_ARGS does not end with ", shell, needed, "add it at the end (PYSPARK_SUBMIT_ARGS='... ",
                   shell, "').");
}

// The line of spark-class's own (bash's error) where the JVM of the launcher, which builds the JVM's
// command line, ended without giving one.
inline const char* const kLauncherScriptLine = "spark-class: line ";

// A word of PYSPARK_SUBMIT_ARGS that is no option, which spark-submit takes for the application to run
// (it cannot), and what to write; the word is not shown, but for the key of a setting written without its
// --conf.
inline std::string stray_word_failure(const spark_settings::StrayWord& stray) {
    std::string word = qv::cat("word ", stray.position, " of PYSPARK_SUBMIT_ARGS");
    if (!stray.key.empty())
        return qv::cat(word, ", ", stray.key, "=", spark_settings::kHidden,
                       ", is not an option of spark-submit, which takes it for the application to run: give the "
                       "setting with --conf (PYSPARK_SUBMIT_ARGS='--conf ", stray.key, "=... pyspark-shell').");
    return qv::cat(word, " (not shown) is neither an option of spark-submit nor an option's value, and spark-submit "
                         "takes it for the application to run: give each setting with its option (--conf key=value, "
                         "--driver-memory 2g), and pyspark-shell last.");
}

// Why the JVM exited before its gateway was open, with `status` the launcher's exit status: the JVM's
// end at a signal (the system's out-of-memory killer), the launcher's JVM's, or the reason it gave, with
// none of the user's values that it quotes and the settings that hold them (-Xmx<memory>, which the
// launcher makes of the driver's memory, among them).
[[noreturn]] inline void refuse_launch(const std::string& output, const UserSettings& settings, int status) {
    py::object environ = qv::import("os").attr("environ");
    if (java_home_holds_no_java(environ))
        qv::value_error(qv::cat("Spark cannot start its JVM: JAVA_HOME is ", qv::Repr{environ["JAVA_HOME"]},
                                ", which holds no Java (no bin/java there); point JAVA_HOME at a Java installation, "
                                "or unset it to use the java on PATH."));
    if (status < 0) qv::value_error("Spark cannot start its JVM: " + spark_failures::jvm_failure_of(status));
    std::string lacking = output.find(kNoApplication) == std::string::npos ? std::string() : without_pyspark_shell(environ);
    if (!lacking.empty()) qv::value_error("Spark cannot start its JVM: " + lacking);
    std::string said = last_said(output);
    std::string java = java_environment::unsupported_java(environ);
    // A JVM that refuses to start without quoting its option, or the launcher's, whose reason goes to the
    // launcher's script: the Java options variables are named, where no other Java is to blame.
    std::string options = java.empty() ? java_environment::options_variables_note(environ) : std::string();
    if (said.find(kLauncherScriptLine) != std::string::npos)
        qv::value_error(qv::cat("Spark cannot start its JVM: the JVM of its launcher, which builds the JVM's command "
                                "line, ended before it gave one (the launcher's exit status ", status, ").",
                                java, options));
    if (said.empty())
        qv::value_error(
            qv::cat("Spark cannot start its JVM: it ended as it started (exit status ", status, ").", java));
    bool jvm_refused = output.find(kNoJvm) != std::string::npos || output.find(kNoVm) != std::string::npos;
    // spark-submit refuses a word it cannot parse first ("Error: Unrecognized option: --colour").
    if (!jvm_refused && said.rfind("Error", 0) != 0 && settings.stray_word() != nullptr)
        qv::value_error(qv::cat("Spark cannot start its JVM: ", stray_word_failure(*settings.stray_word()), java));
    std::vector<Given> quoted = settings.quoted_in(said);
    std::string reason = sentence(settings.hidden(said));
    if (settings.properties_file_missing() && said.find(kInvalidPropertiesFile) != std::string::npos)
        reason = qv::cat("the properties file '", spark_settings::kHidden, "' does not exist.");
    qv::value_error(qv::cat("Spark cannot start its JVM: ", reason, set_by(quoted, true), java,
                            jvm_refused && quoted.empty() ? options : std::string()));
}

// ---- the session ----------------------------------------------------------------------------------

// The Java exception behind an error of Spark's: py4j's, or the one pyspark turned it into (its origin).
inline py::object java_exception_of(py::handle error) {
    if (py::hasattr(error, "java_exception")) return error.attr("java_exception");
    return py::getattr(error, "_origin", qv::none());
}

// Spark's reason: its exception's message, or the cause's where the message only leads to it ("Error
// while instantiating '…SessionStateBuilder':" over a setting's refusal).
inline std::string java_reason(py::handle error) {
    py::object java = java_exception_of(error);
    if (java.is_none()) return qv::str(error);
    for (;;) {
        py::object message = java.attr("getMessage")();
        std::string reason = qv::str(message.is_none() ? java.attr("toString")() : message);
        py::object cause = java.attr("getCause")();
        size_t end = reason.find_last_not_of(" \n");
        if (cause.is_none() || end == std::string::npos || reason[end] != ':') return reason;
        java = cause;
    }
}

// Spark's reason for a session it would not start, with the user's settings it is about, and what to do
// where Spark's driver has too little memory (Spark's least, which it names in bytes) or JAVA_HOME names
// a Java that Spark does not run on.
inline std::string context_failure(py::handle error, const UserSettings& settings) {
    std::string reason = java_reason(error);
    py::object least = qv::import("re").attr("search")(R"(\[INVALID_DRIVER_MEMORY\].* at least ([0-9]+))", reason);
    std::string advice;
    if (!least.is_none()) {
        long long bytes = py::int_(least.attr("group")(1)).cast<long long>();
        advice = qv::cat(" Give Spark's driver at least ", (bytes + (1 << 20) - 1) >> 20,
                         " MB, for example with PYSPARK_SUBMIT_ARGS='--driver-memory 1g pyspark-shell' before the "
                         "command.");
    }
    std::vector<Given> behind = settings.behind(reason);
    return qv::cat("Spark cannot start its session: ", sentence(settings.hidden(reason, behind)),
                   set_by(behind, advice.empty()), advice,
                   java_environment::unsupported_java(qv::import("os").attr("environ")));
}

// The status Spark's JVM exits with where it can make none of its local folders, and its log's lines for
// a folder it tried to make in one (its Java exception on the next line) and for one it gave up.
constexpr int kNoLocalFolderStatus = 53;
using local_folders::kFolderGivenUp;
using local_folders::kFolderNotMade;
using local_folders::kGivenUpEnd;

// The local folders that Spark's log says it cannot make, each with the Java exception of its first try
// ("java.nio.file.NoSuchFileException: /nowhere"), then who gave them and what to do.
inline std::string local_folders_failure(const std::string& output, const UserSettings& settings) {
    py::list lines = py::str(spark_settings::readable(output)).attr("splitlines")();
    std::map<std::string, std::string> reasons;
    std::string folders;
    size_t count = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = qv::str(lines[i]);
        size_t tried = line.find(kFolderNotMade);
        if (tried != std::string::npos && i + 1 < lines.size()) {
            std::string folder = line.substr(tried + std::strlen(kFolderNotMade));
            std::string next = qv::str(lines[i + 1]);
            if (next.rfind("java.", 0) == 0) reasons.emplace(folder.substr(0, folder.rfind('/')), next);
        }
        size_t given_up = line.find(kFolderGivenUp);
        size_t end = line.rfind(kGivenUpEnd);
        if (given_up == std::string::npos || end == std::string::npos) continue;
        size_t start = given_up + std::strlen(kFolderGivenUp);
        std::string folder = line.substr(start, end - start);
        auto reason = reasons.find(folder);
        folders += qv::cat(count++ == 0 ? "" : ", ", qv::Repr{py::str(folder)},
                           reason == reasons.end() ? std::string() : " (" + reason->second + ")");
    }
    const char* it = count > 1 ? "them" : "it";
    std::string given;
    const Given* setting = settings.find("spark.local.dir");
    if (qv::contains(qv::import("os").attr("environ"), py::str("SPARK_LOCAL_DIRS")))
        given = qv::cat(" SPARK_LOCAL_DIRS names ", it,
                        ": point SPARK_LOCAL_DIRS at folders Spark can write, or unset it.");
    else if (setting != nullptr)
        given = qv::cat(" Set by ", setting->named, " in ", setting->where, ": point it at folders Spark can "
                        "write, or remove it there.");
    else
        given = " Spark's local folders are SPARK_LOCAL_DIRS, else spark.local.dir, else Java's java.io.tmpdir: point "
                "one at folders Spark can write.";
    std::string where = count == 0 ? std::string() : qv::cat(" in ", folders);
    return qv::cat("Spark cannot make its local folder", count > 1 ? "s" : "", where, ".", given);
}

// How long the output of a launcher that has exited may take to be read to its end.
constexpr double kLauncherEnding = 2.0;

// Spark's reason for a session it would not start, where it tells one: its exception, or its JVM's end:
// where it can make none of its local folders, the folders; else its exit status. Empty otherwise.
inline std::string session_failure(py::error_already_set& error, py::handle process, jvm_output::JvmOutput& output,
                                   const UserSettings& settings) {
    py::tuple told = py::make_tuple(qv::import("py4j.protocol").attr("Py4JJavaError"),
                                    qv::import("pyspark.errors.exceptions.captured").attr("CapturedException"));
    if (error.matches(told)) return context_failure(error.value(), settings);
    if (!spark_failures::lost_connection(error) || !jvm_process::ends_within(process, spark_failures::kJvmExiting))
        return {};
    int status = process.attr("returncode").cast<int>();
    if (status != kNoLocalFolderStatus)
        return "Spark cannot start its session: " + spark_failures::jvm_failure_of(status);
    return local_folders_failure(output.held_once_ended(kLauncherEnding), settings);
}

// The JVM's output passed on from now on (see JvmOutput::pass_on), but for what the command says in lines
// of its own instead: the Java options that each JVM prints whole, and the records of the local folders
// that Spark passed over and of the jars it goes on without. Spark makes its local folders and adds its
// jars as its context is made: once the session is up, what its log said of them is held.
inline void pass_on(jvm_output::JvmOutput& output, const UserSettings& settings) {
    std::vector<local_folders::PassedOver> folders;
    size_t jars = 0;
    output.edit_held([&](const std::string& held) {
        std::vector<std::string> lines = held_lines(held);
        folders = local_folders::passed_over(lines);
        jars = missing_jars::missing(lines);
        auto told = [&](size_t i) {
            return local_folders::tells_of(lines[i], folders) || missing_jars::tells_of(lines, i);
        };
        return jvm_output::without_records(lines, told, !held.empty() && held.back() == '\n');
    });
    output.pass_on();
    py::object stderr = qv::import("sys").attr("stderr");
    if (!folders.empty()) stderr.attr("write")(local_folders::warning(folders));
    if (jars > 0) stderr.attr("write")(missing_jars::warning(jars, settings.find("spark.jars")));
}

// pyspark's gateway launched by `conf`, with `jvm_stderr` as the launcher's stderr. The launcher
// (spark-submit: a script that runs a JVM of its own to build the command line of the JVM that the script
// then becomes) starts in a process group of its own, so that its processes end together, and a signal
// ends it from the moment it is made: pyspark makes it through its module's `Popen`, replaced while the
// launch runs by one that holds a signal until the process is known, kept in `launcher`.
inline py::object launched_gateway(const char* module, py::handle conf, int jvm_stderr,
                                   const std::shared_ptr<py::object>& launcher) {
    py::object java_gateway = qv::import("pyspark.java_gateway");
    py::object popen = java_gateway.attr("Popen");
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
        // At a signal, the command's end ends the launcher once its line is out. A JVM whose connection is
        // lost as its gateway opens is let end as it does, to tell its exit status.
        if (error.matches(PyExc_KeyboardInterrupt)) throw;
        if (spark_failures::lost_connection(error)) jvm_process::ends_within(*launcher, spark_failures::kJvmExiting);
        jvm_process::end(*launcher);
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
    refuse_unreadable_paths(qv::import("os").attr("environ"));
    refuse_spark_home_without_spark(qv::import("os").attr("environ"));
    UserSettings settings = UserSettings::read(conf);
    warn_of_a_replaced_master(settings, conf);
    auto& output = jvm_output::JvmOutput::start();
    py::object gateway;
    auto launcher = std::make_shared<py::object>(qv::none());
    try {
        gateway = launched_gateway(module, conf, output.jvm_end(), launcher);
    } catch (py::error_already_set& error) {
        output.close_jvm_end();
        bool exited = error.matches(qv::import("pyspark.errors").attr("PySparkRuntimeError")) ||
                      (spark_failures::lost_connection(error) && jvm_process::ended(*launcher));
        if (!exited) throw;
        py::object status = launcher->is_none() ? qv::none() : launcher->attr("returncode");
        refuse_launch(output.held_once_ended(kLauncherEnding), settings, status.is_none() ? 1 : status.cast<int>());
    }
    output.close_jvm_end();
    py::object spark;
    try {
        spark_loggers::keep_to_the_shells_level(gateway.attr("jvm"));
        interruption::keeping_the_handler([&] { context_class(py::arg("conf") = conf, py::arg("gateway") = gateway); });
        spark = builder.attr("getOrCreate")();
        // Spark reads its SQL settings as it makes the session's state, at the first read otherwise: made
        // now, so that a value it refuses is told at the start.
        py::getattr(spark, "conf");
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_KeyboardInterrupt)) throw;  // the command's end ends the JVM once its line is out
        py::object process = py::getattr(gateway, "proc", qv::none());
        std::string failure = session_failure(error, process, output, settings);
        jvm_process::end(process);
        if (!failure.empty()) qv::value_error(failure);
        pass_on(output, settings);  // what the JVM said of a failure unknown here
        throw;
    }
    pass_on(output, settings);
    return spark;
}

}  // namespace session_start
