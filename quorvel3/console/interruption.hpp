// Ctrl-C in the synthesize command: one line, `synthesize: interrupted`, and status 130, as a shell
// tells a command ended by SIGINT; the JVM ended (pyspark starts it with SIGINT ignored, so that the
// terminal's Ctrl-C never reaches it) and with it Spark's Python workers.
#pragma once

#include <quorvel/support.hpp>

#include "jvm_output.hpp"
#include "jvm_process.hpp"

namespace interruption {

constexpr int kInterruptedStatus = 130;

// pyspark's own SIGINT handler cancels every job through the JVM before it raises KeyboardInterrupt, and
// the jobs cut short print their stacks: the command takes Python's own handler back once its session
// has started, and ends the JVM itself.
inline void answer_ctrl_c_itself() {
    py::object signal = qv::import("signal");
    signal.attr("signal")(signal.attr("SIGINT"), signal.attr("default_int_handler"));
}

// The command's end at Ctrl-C: its line at once, then the JVM ended (None where no session has started)
// and what the run wrote taken back (`take_back`), a second Ctrl-C ignored meanwhile.
template <class TakeBack>
[[noreturn]] void end_interrupted(py::handle jvm, TakeBack&& take_back) {
    py::object signal = qv::import("signal");
    signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
    jvm_output::last_line("interrupted");
    jvm_process::end(jvm);
    take_back();
    jvm_output::exit_at_once(kInterruptedStatus);
}

// Runs the command, Ctrl-C before its session has started ending it too (what it had begun to write is
// taken back as its steps unwind).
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
