// The synthesize command's end at a signal: Ctrl-C (SIGINT) in one line, `synthesize: interrupted`, and
// SIGTERM (what `kill`, `timeout` and job schedulers send) or SIGHUP (a closed terminal) in one line,
// `synthesize: terminated`, each with the status a shell tells of a command ended by the signal (128 and
// its number); the JVM that the run started ended (pyspark starts it with SIGINT ignored, so that the
// terminal's Ctrl-C never reaches it) and with it Spark's Python workers, and what the run wrote taken
// back. Spark's JVM found stopped (jvm_watch.hpp) ends the command the same way, in a line of its own.
// Once the new output is in place the run is done: a signal then only cuts Spark's stop short, and the
// command ends as a run that is done ends, with status 0. A signal is never lost: one that arrives where
// the command cannot act on it is held until it can.
#pragma once

#include <quorvel/support.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "jvm_output.hpp"
#include "jvm_process.hpp"

namespace interruption {

// The signals that end the command, and the word of its last line for each.
struct Ending {
    int signal;
    const char* word;
};
inline const Ending kEndings[] = {{SIGINT, "interrupted"}, {SIGTERM, "terminated"}, {SIGHUP, "terminated"}};

// What ends the command where no signal does: Spark's JVM found stopped, from another thread.
constexpr int kJvmStopped = -1;

// How a signal is acted on where it arrives.
enum class Acting {
    unwinding,  // a KeyboardInterrupt through the command's own steps, which take back as they unwind
    holding,    // kept until a step that must not be cut short is done
    at_once,    // the command ended in the signal's handler itself
    done,       // the run done: the command ended in the handler, with status 0
    ending,     // ignored: the command is ending already
};

// What an ending needs, from wherever the handler runs. Never destroyed: the handler may run until the
// process's end.
struct State {
    Acting acting = Acting::unwinding;
    int received = 0;  // the first signal (or kJvmStopped), once one has arrived
    py::object handler;  // held here too: Python holds only the handler that is set
    py::object on_sigint;  // the handler, or SIG_IGN where the command started with SIGINT ignored
    py::object jvm = qv::none();
    std::function<void()> take_back;
    std::thread::id ender;  // the thread that ends the command, once one does
};
inline State& state() {
    static State* const held = new State();
    return *held;
}

// Whether the command is ending already, in its line or as a run that is done.
inline bool ending() { return state().acting == Acting::ending; }

// Where another thread is ending the command, this one waits for the end (the process's exit) rather than
// go on, or end it otherwise, meanwhile.
inline void wait_if_ending_elsewhere() {
    auto& now = state();
    if (now.acting != Acting::ending || now.ender == std::this_thread::get_id()) return;
    PyEval_SaveThread();  // the GIL let go for good: the other thread needs it
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The command's end from whichever thread ends it: its line at once (none for a run that has come to its
// status already), any further signal ignored meanwhile (the handler does nothing once the command is
// ending), nothing more of what the JVM prints passed on, the JVM ended, what the run wrote taken back
// (nothing, once its new output is in place), and `status`.
[[noreturn]] inline void end_with(const std::string& line, int status) {
    wait_if_ending_elsewhere();
    auto& now = state();
    now.acting = Acting::ending;
    now.ender = std::this_thread::get_id();
    try {
        if (line.empty()) jvm_output::end_output();
        else jvm_output::last_line(line);
    } catch (py::error_already_set&) {  // a terminal that is gone: the rest of the end matters
    }
    jvm_process::end(now.jvm);
    if (now.take_back) now.take_back();
    jvm_output::exit_at_once(status);
}

// The command's end at a signal, or at its JVM found stopped.
[[noreturn]] inline void end(int cause) {
    if (cause == kJvmStopped)
        end_with(qv::cat("error: Spark's JVM stayed stopped for ", jvm_process::kStoppedFor,
                         " s (a SIGSTOP or SIGTSTP sent to it), so the run was ended."),
                 1);
    const char* word = kEndings[0].word;
    for (const auto& ending : kEndings)
        if (ending.signal == cause) word = ending.word;
    end_with(word, 128 + cause);
}

// The command's end at a signal once its run is done: its stop cut short, and the status of a run that is
// done.
[[noreturn]] inline void end_done() { end_with("", 0); }

// A signal received and not yet acted on, acted on as the command now acts.
inline void act_on_received() {
    auto& now = state();
    if (now.received == 0) return;
    if (now.acting == Acting::at_once) end(now.received);
    if (now.acting == Acting::done) end_done();
    if (now.acting == Acting::unwinding) qv::raise_bare(PyExc_KeyboardInterrupt);
}

// A signal, or the JVM found stopped (with the GIL, from another thread), acted on as the command now acts.
inline void receive(int cause) {
    auto& now = state();
    if (now.acting == Acting::ending) return;
    bool first = now.received == 0;
    if (first) now.received = cause;
    // While unwinding, only the first signal interrupts: a second would cut short the taking back.
    if (now.acting == Acting::at_once || now.acting == Acting::done || (now.acting == Acting::unwinding && first))
        act_on_received();
}

inline py::object on_signal(const qv::Args& a) {
    receive(a["signum"].cast<int>());
    return qv::none();
}

// SIGINT handled as the command chose at its start, where something has set a handler of its own.
inline void handle_sigint_again() {
    if (state().on_sigint) qv::import("signal").attr("signal")(SIGINT, state().on_sigint);
}

// The JVM that the run has started (its launcher's process, as soon as it is made): ended on the way out.
inline void jvm_started(py::handle process) { state().jvm = py::reinterpret_borrow<py::object>(process); }

// Runs a step that a signal must not cut short: one arriving meanwhile is acted on once the step is done
// (or has failed, in the failure's place), as the command acts `then` (as before, where it has failed).
template <class Step>
void holding_then(Acting then, Step&& step) {
    auto& now = state();
    Acting was = now.acting;
    if (was == Acting::ending) return step();
    now.acting = Acting::holding;
    try {
        step();
    } catch (...) {
        now.acting = was;
        act_on_received();
        throw;
    }
    now.acting = then;
    act_on_received();
}

template <class Step>
void holding(Step&& step) {
    holding_then(state().acting, std::forward<Step>(step));
}

// Runs the step that puts the new output in place, held as above; once it is done, so is the run: a
// signal then, or one that arrived during the step, ends the command with status 0.
template <class Step>
void completing(Step&& step) {
    holding_then(Acting::done, std::forward<Step>(step));
}

// pyspark's SparkContext sets a SIGINT handler of its own, which cancels every job through the JVM and
// raises a KeyboardInterrupt: the command's handler is set again once `step` (the context made) is done.
template <class Step>
void keeping_the_handler(Step&& step) {
    step();
    handle_sigint_again();
}

// Once the session has started, a signal ends the command in its handler itself, wherever the main thread
// is: a KeyboardInterrupt would unwind through TensorFlow's and pyspark's code, which an interruption at
// any bytecode may leave waiting for ever on a lock of its own, and pyspark's own handler cancels every
// job through the JVM first, whose jobs cut short print their stacks. A signal that arrived as the session
// started ends it now.
inline void end_at_once(py::handle jvm, std::function<void()> take_back) {
    auto& now = state();
    if (!jvm.is_none()) now.jvm = py::reinterpret_borrow<py::object>(jvm);
    now.take_back = std::move(take_back);
    now.acting = Acting::at_once;
    handle_sigint_again();
    act_on_received();
}

// Runs the command with its handler set for each ending signal but one it started with ignored (nohup's
// SIGHUP, SIGINT in a job a script runs in the background); before its session has started, a signal
// ends it as a KeyboardInterrupt through the command's own steps (what it had begun to write is taken
// back as they unwind), as does pyspark's own handler while the session starts.
template <class Command>
void ending_at_signals(const char* module, Command&& command) {
    auto& now = state();
    now.handler = qv::make_function(module, "_end_at_a_signal", {qv::arg("signum"), qv::arg("frame")}, on_signal,
                                    "End the command at a signal: its line, the JVM ended, what the run wrote "
                                    "taken back, the status a shell tells of the signal.");
    py::object signals = qv::import("signal");
    for (const auto& ending : kEndings)
        if (!signals.attr("getsignal")(ending.signal).equal(signals.attr("SIG_IGN")))
            signals.attr("signal")(ending.signal, now.handler);
    now.on_sigint = signals.attr("getsignal")(SIGINT);
    try {
        command();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyboardInterrupt)) throw;
        end(now.received != 0 ? now.received : SIGINT);
    }
}

}  // namespace interruption
