// The synthesize command's end at a signal: Ctrl-C (SIGINT) in one line, `synthesize: interrupted`, and
// SIGTERM (what `kill`, `timeout` and job schedulers send) or SIGHUP (a closed terminal) in one line,
// `synthesize: terminated`, each with the status a shell tells of a command ended by the signal (128 and
// its number); the JVM that the run started ended (pyspark starts it with SIGINT ignored, so that the
// terminal's Ctrl-C never reaches it) and with it Spark's Python workers, and what the run wrote taken
// back. Once the new output is in place the run is done: a signal then only cuts Spark's stop short, and
// the command ends as a run that is done ends, with status 0. A signal is never lost: one that arrives
// where the command cannot act on it is held until it can.
#pragma once

#include <quorvel/support.hpp>

#include <csignal>
#include <functional>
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
    int received = 0;  // the first signal, once one has arrived
    py::object handler;  // held here too: Python holds only the handler that is set
    py::object on_sigint;  // the handler, or SIG_IGN where the command started with SIGINT ignored
    py::object jvm = qv::none();
    std::function<void()> take_back;
};
inline State& state() {
    static State* const held = new State();
    return *held;
}

// The command's end at a signal: its line at once, then the JVM ended and what the run wrote taken back,
// any further signal ignored meanwhile.
[[noreturn]] inline void end(int signal) {
    auto& now = state();
    now.acting = Acting::ending;
    py::object signals = qv::import("signal");
    const char* word = kEndings[0].word;
    for (const auto& ending : kEndings) {
        signals.attr("signal")(ending.signal, signals.attr("SIG_IGN"));
        if (ending.signal == signal) word = ending.word;
    }
    try {
        jvm_output::last_line(word);
    } catch (py::error_already_set&) {  // a terminal that is gone: the rest of the end matters
    }
    jvm_process::end(now.jvm);
    if (now.take_back) now.take_back();
    jvm_output::exit_at_once(128 + signal);
}

// The command's end at a signal once its run is done, nothing to take back: the JVM ended (its stop cut
// short), nothing of what it prints meanwhile passed on, and the status of a run that is done.
[[noreturn]] inline void end_done() {
    auto& now = state();
    now.acting = Acting::ending;
    py::object signals = qv::import("signal");
    for (const auto& ending : kEndings) signals.attr("signal")(ending.signal, signals.attr("SIG_IGN"));
    jvm_output::end_output();
    jvm_process::end(now.jvm);
    jvm_output::exit_at_once(0);
}

// A signal received and not yet acted on, acted on as the command now acts.
inline void act_on_received() {
    auto& now = state();
    if (now.received == 0) return;
    if (now.acting == Acting::at_once) end(now.received);
    if (now.acting == Acting::done) end_done();
    if (now.acting == Acting::unwinding) qv::raise_bare(PyExc_KeyboardInterrupt);
}

inline py::object on_signal(const qv::Args& a) {
    auto& now = state();
    if (now.acting == Acting::ending) return qv::none();
    bool first = now.received == 0;
    if (first) now.received = a["signum"].cast<int>();
    // While unwinding, only the first signal interrupts: a second would cut short the taking back.
    if (now.acting == Acting::at_once || now.acting == Acting::done || (now.acting == Acting::unwinding && first))
        act_on_received();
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
