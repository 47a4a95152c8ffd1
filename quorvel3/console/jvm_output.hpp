// What Spark's JVM prints (its log, its progress bar, its launcher's messages, its Python workers'
// stderr), passed to the command's standard error through a pipe of the command's own: held back while
// the session starts, so that a session Spark will not start is told in one line; passed on while the
// command runs; dropped once the command is ending in one line, so that the stacks of jobs cut short
// never follow it. What was held is read as lines and records, so that the start can drop the records
// it says in lines of its own.
#pragma once

#include <quorvel/support.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stdout_line.hpp"

namespace jvm_output {

class JvmOutput {
public:
    // The pipe's end to hand to the JVM as its stderr; closed here once the JVM holds it.
    int jvm_end() const { return write_end_; }
    void close_jvm_end() {
        if (write_end_ >= 0) ::close(write_end_);
        write_end_ = -1;
    }

    // What the JVM printed while held back, all of it once the JVM has exited (its end of the pipe closed)
    // or `seconds` have passed.
    std::string held_once_ended(double seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return read_to_end_; });
        return held_;
    }

    // What is held so far, as `edit` gives it back.
    template <class Edit>
    void edit_held(Edit&& edit) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = edit(static_cast<const std::string&>(held_));
    }

    // From now on the output is passed on, what was held first.
    void pass_on() {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = Mode::passing;
        if (held_.empty()) return;
        write_all(held_);
        line_open_ = held_.back() != '\n';
        held_.clear();
    }

    // From now on the output is dropped; whether a line that it printed is left open (Spark's progress
    // bar is redrawn over one line, without a line end).
    bool drop() {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = Mode::dropping;
        return line_open_;
    }

    // The pipe, made for the JVM that the command starts; never destroyed: its thread reads until the JVM
    // and its workers are gone, at the process's end.
    static JvmOutput& start() {
        if (!current_) current_ = new JvmOutput();
        return *current_;
    }
    // The pipe, if the command has started a JVM.
    static JvmOutput* current() { return current_; }

private:
    enum class Mode { holding, passing, dropping };

    JvmOutput() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for the JVM's output");
        write_end_ = ends[1];
        std::thread([this, read_end = ends[0]] { forward(read_end); }).detach();
    }

    void forward(int read_end) {
        char buffer[8192];
        for (;;) {
            ssize_t count = ::read(read_end, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            std::string text(buffer, static_cast<size_t>(count));
            if (mode_ == Mode::holding) held_ += text;
            if (mode_ != Mode::passing) continue;
            write_all(text);
            line_open_ = text.back() != '\n';
        }
        ::close(read_end);
        std::lock_guard<std::mutex> lock(mutex_);
        read_to_end_ = true;
        ended_.notify_all();
    }

    static void write_all(const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            ssize_t count = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return;
            done += static_cast<size_t>(count);
        }
    }

    static inline JvmOutput* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool read_to_end_ = false;
    Mode mode_ = Mode::holding;
    std::string held_;
    bool line_open_ = false;
    int write_end_ = -1;
};

// ---- the JVM's log, as held --------------------------------------------------------------------------

// The log's lines, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The log without the records whose lines `told(i)` picks out, each with the stack below it (the
// exception's line, where a frame's line follows it, then its indented lines and its causes); `ends_a_line`
// where the log's last line was ended.
template <class Told>
std::string without_records(const std::vector<std::string>& lines, Told&& told, bool ends_a_line) {
    std::string kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!told(i)) {
            kept += lines[i];
            if (i + 1 < lines.size() || ends_a_line) kept += '\n';
            continue;
        }
        auto frame = [&](size_t at) { return at < lines.size() && lines[at].rfind("\tat ", 0) == 0; };
        if (frame(i + 2)) ++i;
        while (i + 1 < lines.size() && (lines[i + 1].rfind("\t", 0) == 0 || lines[i + 1].rfind(" ", 0) == 0 ||
                                        lines[i + 1].rfind("Caused by: ", 0) == 0))
            ++i;
    }
    return kept;
}

// Nothing more of what the JVM prints passed on, the command's own streams flushed and its line left open
// on standard output ended; whether a line that the JVM printed is left open. Safe in a signal's handler.
inline bool end_output() {
    bool line_open = JvmOutput::current() && JvmOutput::current()->drop();
    py::object sys = qv::import("sys");
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            sys.attr(stream).attr("flush")();
        } catch (py::error_already_set&) {  // a flush of a write that the end interrupts: the end matters
        }
    }
    stdout_line::close();
    return line_open;
}

// The command's last line, below whatever the JVM printed, nothing of which follows it, and below the
// command's own line left open on standard output. Written to the descriptor itself: it may be said from
// a signal's handler, amid a write of Python's to sys.stderr.
inline void last_line(const std::string& line) {
    bool line_open = end_output();
    qv::import("os").attr("write")(STDERR_FILENO, py::bytes(qv::cat(line_open ? "\n" : "", "synthesize: ", line, "\n")));
}

// The process's end at once, after its last line: nothing more can run in Spark, and the interpreter's
// own end would wait on threads that wait on the JVM.
[[noreturn]] inline void exit_at_once(int status) {
    qv::import("os").attr("_exit")(status);
    throw std::logic_error("os._exit returned");
}

}  // namespace jvm_output
