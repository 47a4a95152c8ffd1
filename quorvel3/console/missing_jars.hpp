// The jars of spark.jars (--jars, or spark.jars in --conf or a properties file) that do not exist, as
// Spark's log tells them at its start: a warning as spark-submit leaves a jar off the class path, and an
// error with its stack as the context leaves it out, each quoting the path, which may hold a secret (a
// presigned token, a folder named for one). Spark goes on without them; the command says so in one line
// of its own, naming the setting and where it was written, in place of those records (dropped from the
// log as the session starts).
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "spark_settings.hpp"

namespace missing_jars {

// The log's lines for a jar left off the class path, and for one the context left out (its Java
// exception on the next line).
inline const char* const kNotOnClassPath = "Local jar ";
inline const char* const kNotOnClassPathEnd = " does not exist, skipping.";
inline const char* const kNotAdded = "Failed to add ";
inline const char* const kNotAddedEnd = " to Spark environment";
inline const char* const kNotFound = "java.io.FileNotFoundException: ";

// The text of `line` between `start` and the line's end `end`; empty where it is not such a line.
inline std::string between(const std::string& line, const char* start, const char* end) {
    std::string ending = end;
    size_t at = line.find(start);
    if (at == std::string::npos || line.size() < ending.size() ||
        line.compare(line.size() - ending.size(), ending.size(), ending) != 0)
        return {};
    size_t from = at + std::string(start).size();
    return from < line.size() - ending.size() ? line.substr(from, line.size() - ending.size() - from) : std::string();
}

// The jar that the line at `i` says is left off the class path; empty for any other line.
inline std::string off_the_class_path(const std::vector<std::string>& lines, size_t i) {
    return between(lines[i], kNotOnClassPath, kNotOnClassPathEnd);
}

// The jar that the line at `i` says the context left out for not existing; empty for any other line.
inline std::string left_out(const std::vector<std::string>& lines, size_t i) {
    bool not_found = i + 1 < lines.size() && lines[i + 1].rfind(kNotFound, 0) == 0;
    return not_found ? between(lines[i], kNotAdded, kNotAddedEnd) : std::string();
}

// Whether the line at `i` tells of a jar that does not exist.
inline bool tells_of(const std::vector<std::string>& lines, size_t i) {
    return !off_the_class_path(lines, i).empty() || !left_out(lines, i).empty();
}

// How many jars the log says do not exist: each is told both ways (as a path, then as a URI), a jar of
// the scheme local: only off the class path.
inline size_t missing(const std::vector<std::string>& lines) {
    std::set<std::string> off, out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (std::string jar = off_the_class_path(lines, i); !jar.empty()) off.insert(jar);
        if (std::string jar = left_out(lines, i); !jar.empty()) out.insert(jar);
    }
    return std::max(off.size(), out.size());
}

// The command's line for `count` jars that do not exist, naming the setting that gave them and where,
// not their paths.
inline std::string warning(size_t count, const spark_settings::Given* given) {
    std::string named = given == nullptr ? "Spark was given" : qv::cat(given->named, " in ", given->where, " names");
    std::string jars = count == 1 ? std::string("A jar that ") + named + " does not exist (its path is not shown)"
                                  : qv::cat(count, " jars that ", named, " do not exist (their paths are not shown)");
    return qv::cat("synthesize: warning: ", jars, ": Spark goes on without ", count == 1 ? "it" : "them", ".\n");
}

}  // namespace missing_jars
