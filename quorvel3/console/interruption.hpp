// Ctrl-C in the synthesize command: one line, `synthesize: interrupted`, and status 130, as a shell
// tells a command ended by SIGINT; the JVM ended (pyspark starts it with SIGINT ignored, so that the
// terminal's Ctrl-C never reaches it) and with it Spark's Python workers.
#pragma once

#include <quorvel/support.hpp>

#include "jvm_output.hpp"
#include "jvm_process.hpp"

namespace interruption {

constexpr int kInterruptedStatus = 130;

// The command's end at Ctrl-C: its line at once, then the JVM ended (None where no session has started)
// and what the run wrote taken back (`take_back`), a second Ctrl-C ignored meanwhile.
template <class TakeBack>
[[noreturn]] void end_interrupted(py::handle jvm, TakeBack&& take_back) {
    py::object signal = qv::import("signal");
    // The handler running this is held here: Python holds only the handler that is set.
    py::object running = signal.attr("getsignal")(signal.attr("SIGINT"));
    signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
    jvm_output::last_line("interrupted");
    jvm_process::end(jvm);
    take_back();
    jvm_output::exit_at_once(kInterruptedStatus);
}

// Once the session has started, Ctrl-C ends the command in its signal handler itself, wherever the
// main thread is: a KeyboardInterrupt would unwind through TensorFlow's and pyspark's code, which an
// interruption at any bytecode may leave waiting for ever on a lock of its own, and pyspark's own
// handler cancels every job through the JVM first, whose jobs cut short print their stacks.
template <class TakeBack>
void end_at_ctrl_c(const char* module, py::object jvm, TakeBack take_back) {
    py::object handler = qv::make_function(
        module, "_end_interrupted", {qv::arg("signum"), qv::arg("frame")},
        [jvm, take_back](const qv::Args&) -> py::object { end_interrupted(jvm, take_back); },
        "End the command at Ctrl-C: its line, the JVM ended, what the run wrote taken back, status 130.");
    py::object signal = qv::import("signal");
    signal.attr("signal")(signal.attr("SIGINT"), handler);
}

// Runs the command; Ctrl-C before its session has started ends it too, as a KeyboardInterrupt through
// the command's own steps (what it had begun to write is taken back as they unwind).
template <class Command>
void ending_at_ctrl_c(Command&& command) {
    try {
        command();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyboardInterrupt)) throw;
        end_interrupted(qv::none(), [] {});
    }
}

}  // namespace interruption
