// Spark's JVM watched while the synthesize command runs: a JVM that SIGSTOP or SIGTSTP has stopped answers
// nothing, and the command, waiting on it, would wait for ever. Stopped for jvm_process::kStoppedFor
// seconds, it ends the command as a signal does (interruption.hpp), in one line of its own; once the new
// output is in place, with status 0. A JVM that is merely slow (a long job, a long pause, a hung mount) is
// left to run: the command cannot tell it from one that works.
#pragma once

#include <quorvel/support.hpp>

#include <chrono>
#include <thread>

#include "interruption.hpp"
#include "jvm_output.hpp"
#include "jvm_process.hpp"

namespace jvm_watch {

// How often the JVM's process is looked at. Its stop is counted in looks rather than by the clock, so that
// a stop of the command's own (a job suspended whole and resumed) does not count.
constexpr auto kEvery = std::chrono::milliseconds(500);
constexpr int kLooks = jvm_process::kStoppedFor * 1000 / kEvery.count();

// Watches the JVM from a native thread of its own, which needs the GIL only to end the command, until the
// JVM is gone (its start time tells it from a later process given its pid).
inline void watch(py::handle process) {
    if (process.is_none()) return;
    int pid = jvm_process::pid_of(process);
    unsigned long long started = jvm_process::stat_of(pid).started;
    std::thread([pid, started] {
        for (int looks = 0; looks < kLooks;) {
            std::this_thread::sleep_for(kEvery);
            jvm_process::Stat now = jvm_process::stat_of(pid);
            if (now.state == 0 || now.started != started) return;
            looks = now.state == 'T' ? looks + 1 : 0;
        }
        PyGILState_STATE gil = PyGILState_Ensure();
        try {
            interruption::receive(interruption::kJvmStopped);
        } catch (py::error_already_set& error) {  // the end itself failed: told as Python tells it, and ended
            error.restore();
            PyErr_Print();
            jvm_output::exit_at_once(1);
        }
        PyGILState_Release(gil);  // a stop held during a step that must not be cut short: acted on after it
    }).detach();
}

}  // namespace jvm_watch
