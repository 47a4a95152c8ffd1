// The synthesize command's standard output as its last line needs it: whether a line written there is
// left open (the training's progress line, which each report overwrites after a carriage return, with no
// line end), so that the command's end closes it before its own line, which a terminal would otherwise
// show at the end of the progress line.
#pragma once

#include <quorvel/support.hpp>

#include <unistd.h>

namespace stdout_line {

inline bool& open() {
    static bool left_open = false;
    return left_open;
}

// sys.stdout's writes watched: its `write` replaced on the stream itself (the callers that write there
// look it up at each write) by one that passes the text on and notes whether it left a line open. A
// stream that takes no attribute of its own is left unwatched.
inline void watch(const char* module) {
    py::object out = qv::import("sys").attr("stdout");
    if (out.is_none()) return;
    py::object write = out.attr("write");
    py::object watched = qv::make_function(
        module, "_write_watched", {qv::arg("text")},
        [write](const qv::Args& a) {
            py::object written = write(a["text"]);
            py::str text(a["text"]);
            if (py::len(text) > 0) open() = !qv::truthy(text.attr("endswith")("\n"));
            return written;
        },
        "Write to the command's standard output, noting whether the text leaves a line open.");
    try {
        out.attr("write") = watched;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
    }
}

// The open line ended, written to the descriptor itself (this may run in a signal's handler, amid a
// write of Python's to sys.stdout, which has been flushed as far as it could be).
inline void close() {
    if (!open()) return;
    open() = false;
    ssize_t written = ::write(STDOUT_FILENO, "\n", 1);
    (void)written;  // a standard output that is gone has no line to end
}

}  // namespace stdout_line
