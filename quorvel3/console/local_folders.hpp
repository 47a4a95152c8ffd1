// Spark's local folders (SPARK_LOCAL_DIRS, else spark.local.dir) as its log tells them at its start: of
// a folder it cannot make, a stack for each of its tries (ten of them) and for each part of Spark that
// then gives it up, before it goes on with the others. Where none is left the JVM exits (see
// session_start.hpp); where one is, the run goes on, and the command says in one line of its own which
// it passed over, in place of those stacks (dropped from the log as the session starts).
#pragma once

#include <quorvel/support.hpp>

#include <string>
#include <utility>
#include <vector>

namespace local_folders {

// The log's lines for a folder Spark tried to make in a local folder (its Java exception on the next
// line), and for a local folder it gave up: its block manager's, and its own root folders' (made or
// not, with no stack), each ending in kGivenUpEnd.
inline const char* const kFolderNotMade = "Failed to create directory ";
inline const char* const kFolderGivenUp = "Failed to create local dir in ";
inline const char* const kGivenUpEnd = ". Ignoring this directory.";
inline const char* const kGivenUp[] = {kFolderGivenUp, "Failed to create dir in ",
                                       "Failed to create local root dir in "};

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

}  // namespace local_folders
