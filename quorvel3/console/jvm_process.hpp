// Spark's JVM as the synthesize command sees its process: whether it has ended or is stopped, ending it
// within a bound, and the temporary folders of its own that a JVM killed leaves behind.
#pragma once

#include <quorvel/support.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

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

// How long the JVM may take to do what it is asked at the command's end (Spark's stop; its exit, whose
// shutdown hooks cancel its jobs and delete its temporary folders) before it is ended: a JVM stopped, in a
// long pause or on a hung mount would hold the command for ever, and the command cannot tell them apart.
constexpr double kStopping = 5.0;

// How long a killed JVM may take to be gone: one in an uninterruptible wait (a hung mount) goes only once
// the wait is over, after the command.
constexpr double kKilled = 2.0;

// How many seconds the JVM may stay stopped while the command runs before the run is ended: the command
// cannot go on without it, and would wait for ever.
constexpr int kStoppedFor = 5;

// A process as /proc/<pid>/stat tells it: its state letter ('T' stopped by a signal) and its start time,
// which tells it from a later process given the same pid; state 0 for a process that is gone.
struct Stat {
    char state = 0;
    unsigned long long started = 0;
};

inline Stat stat_of(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t name_end = text.rfind(')');  // the command's name may hold spaces and parentheses
    if (name_end == std::string::npos) return {};
    std::istringstream fields(text.substr(name_end + 1));
    Stat stat;
    std::string skipped;
    fields >> stat.state;
    for (int field = 4; field < 22; ++field) fields >> skipped;  // the start time is the 22nd field
    fields >> stat.started;
    return fields ? stat : Stat{};
}

inline int pid_of(py::handle process) { return process.attr("pid").cast<int>(); }

// A process that SIGSTOP or SIGTSTP has stopped: until it is continued, it acts on no signal but SIGKILL.
inline bool stopped(py::handle process) { return stat_of(pid_of(process)).state == 'T'; }

// A signal to the process, and to the rest of its process group where it leads one: the command starts
// pyspark's launcher in a group of its own, so that its script, the JVM that builds the JVM's command line
// and the JVM that the script becomes end together, whichever of them runs yet, and Spark's Python workers
// with them.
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

// The JVM's own temporary folders in Spark's local folder (its block manager's blockmgr-*, and the spark-*
// that holds pyspark's and the added files' folders), as the JVM tells them once its session is up: it
// deletes them as it exits, but a JVM killed leaves them, however large its shuffles made them.
inline py::list& own_folders() {
    static py::list* const noted = new py::list();
    return *noted;
}

inline void note_own_folders(py::handle spark) {
    py::object context = spark.attr("sparkContext");
    py::object in_spark = context.attr("_jvm").attr("org").attr("apache").attr("spark");
    py::list& noted = own_folders();
    py::object block_manager = in_spark.attr("SparkEnv").attr("get")().attr("blockManager")();
    for (auto folder : block_manager.attr("diskBlockManager")().attr("localDirs")())
        noted.append(folder.attr("getAbsolutePath")());
    // Through Spark's Utils object itself: py4j finds no static forwarder of the method on its class.
    py::object utils = py::getattr(in_spark.attr("util"), "Utils$").attr("MODULE$");
    for (auto folder : utils.attr("getOrCreateLocalRootDirs")(context.attr("_jsc").attr("sc")().attr("conf")()))
        noted.append(folder);
}

// What a JVM that has ended, or is being killed, left of its own folders removed.
inline void remove_own_folders() {
    py::object rmtree = qv::import("shutil").attr("rmtree");
    for (auto folder : own_folders()) rmtree(folder, py::arg("ignore_errors") = true);
}

// Ends the JVM within a bound: asked first, as the system asks a process to stop (unless it is stopped),
// then killed; what it could not remove of its own folders removed then.
inline void end(py::handle process) {
    if (process.is_none() || ended(process)) return;
    bool asked = !stopped(process);
    if (asked) send(process, SIGTERM);
    if (!asked || !ends_within(process, kStopping)) {
        send(process, SIGKILL);
        ends_within(process, kKilled);
    }
    remove_own_folders();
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
