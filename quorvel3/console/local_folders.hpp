// Spark's local folders (SPARK_LOCAL_DIRS, else spark.local.dir) as its log tells them at its start: of
// a folder it cannot make, a stack for each of its tries (ten of them) and for each part of Spark that
// then gives it up, before it goes on with the others. Where none is left the JVM exits (see
// session_start.hpp); where one is, the run goes on, and the command says in one line of its own which
// it passed over, in place of those stacks.
#pragma once

#include <quorvel/support.hpp>

#include <string>
#include <utility>
#include <vector>

#include "jvm_output.hpp"

namespace local_folders {

// The log's lines for a folder Spark tried to make in a local folder (its Java exception on the next
// line), and for a local folder it gave up: its block manager's, and its own root folders' (made or
// not, with no stack), each ending in kGivenUpEnd.
inline const char* const kFolderNotMade = "Failed to create directory ";
inline const char* const kFolderGivenUp = "Failed to create local dir in ";
inline const char* const kGivenUpEnd = ". Ignoring this directory.";
inline const char* const kGivenUp[] = {kFolderGivenUp, "Failed to create dir in ",
                                       "Failed to create local root dir in "};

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

// The local folder that a line of the log says Spark gave up; empty for any other line.
inline std::string given_up(const std::string& line) {
    size_t end = line.rfind(kGivenUpEnd);
    if (end == std::string::npos || end + std::string(kGivenUpEnd).size() != line.size()) return {};
    for (const char* said : kGivenUp) {
        size_t at = line.find(said);
        size_t start = at + std::string(said).size();
        if (at != std::string::npos && start < end) return line.substr(start, end - start);
    }
    return {};
}

// A local folder given up, with the Java exception of the first try to make a folder in it (empty where
// the log tells none).
struct PassedOver {
    std::string folder;
    std::string reason;
};

// The start of the folders that Spark makes in a local folder, as its log names them.
inline std::string inside(const std::string& folder) {
    return kFolderNotMade + folder + (folder.back() == '/' ? "" : "/");
}

// The folders that the log says Spark gave up, once each, as it first names them.
inline std::vector<PassedOver> passed_over(const std::vector<std::string>& lines) {
    std::vector<PassedOver> folders;
    for (const auto& line : lines) {
        std::string folder = given_up(line);
        if (folder.empty()) continue;
        bool known = false;
        for (const auto& told : folders) known = known || told.folder == folder;
        if (known) continue;
        PassedOver told{folder, {}};
        for (size_t i = 0; i + 1 < lines.size() && told.reason.empty(); ++i) {
            if (lines[i].find(inside(folder)) != std::string::npos && lines[i + 1].rfind("java.", 0) == 0)
                told.reason = lines[i + 1];
        }
        folders.push_back(std::move(told));
    }
    return folders;
}

// Whether a line of the log tells of a passed-over folder: its giving up, or a try to make a folder in it.
inline bool tells_of(const std::string& line, const std::vector<PassedOver>& folders) {
    if (!given_up(line).empty()) return true;
    for (const auto& told : folders)
        if (line.find(inside(told.folder)) != std::string::npos) return true;
    return false;
}

// The log without what it tells of the passed-over folders: those lines, each with the stack below it
// (the exception's line, where a frame's line follows it, then its indented lines and its causes).
inline std::string without_their_records(const std::vector<std::string>& lines, const std::vector<PassedOver>& folders,
                                         bool ends_a_line) {
    std::string kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!tells_of(lines[i], folders)) {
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

// Text of the log as Python's text, whatever its bytes (a folder's name need not be UTF-8).
inline py::object text_of(const std::string& said) {
    return py::bytes(said).attr("decode")("utf-8", "backslashreplace");
}

// The command's line for the folders Spark passed over; their paths alone, no other setting's value.
inline py::object warning(const std::vector<PassedOver>& folders) {
    std::string named;
    for (size_t i = 0; i < folders.size(); ++i)
        named += qv::cat(i == 0 ? "" : i + 1 == folders.size() ? " and " : ", ", qv::repr(text_of(folders[i].folder)),
                         folders[i].reason.empty() ? std::string() : " (" + folders[i].reason + ")");
    bool one = folders.size() == 1;
    return text_of(qv::cat("synthesize: warning: Spark cannot make its local folder", one ? " in " : "s in ", named,
                           ": it goes on with the others.\n"));
}

// The JVM's output passed on from now on (see JvmOutput::pass_on), what it told of local folders that
// Spark passed over said in the command's one line instead. Spark makes its local folders as its
// context is made: once the session is up, what its log said of them is held.
inline void pass_on(jvm_output::JvmOutput& output) {
    std::vector<PassedOver> folders;
    output.edit_held([&](const std::string& held) {
        std::vector<std::string> lines = lines_of(held);
        folders = passed_over(lines);
        return folders.empty() ? held : without_their_records(lines, folders, !held.empty() && held.back() == '\n');
    });
    output.pass_on();
    if (!folders.empty()) qv::import("sys").attr("stderr").attr("write")(warning(folders));
}

}  // namespace local_folders
