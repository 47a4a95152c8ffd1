// Java's properties format, as Spark reads its spark-defaults.conf (java.util.Properties.load): a key,
// then `=`, `:` or blanks, then its value; a line that starts with `#` or `!` is a comment; a line that
// ends in an odd number of backslashes goes on in the next, whose leading blanks are dropped; backslash
// escapes as Java reads them.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace java_properties {

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// The logical lines of a text, continuations joined, comments and blank lines left out.
inline std::vector<std::string> logical_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    bool continued = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        std::string_view natural = text.substr(at, end - at);
        at = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
        while (!natural.empty() && blank(natural.front())) natural.remove_prefix(1);
        if (!continued && (natural.empty() || natural.front() == '#' || natural.front() == '!')) continue;
        size_t backslashes = 0;
        while (backslashes < natural.size() && natural[natural.size() - 1 - backslashes] == '\\') ++backslashes;
        continued = backslashes % 2 == 1;
        line += natural.substr(0, natural.size() - (continued ? 1 : 0));
        if (!continued) lines.push_back(std::move(line)), line.clear();
    }
    if (continued) lines.push_back(std::move(line));
    return lines;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 code unit of a \uXXXX escape at `at` (the backslash), or -1 where there is none.
inline long code_unit_at(std::string_view text, size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

inline void append_utf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A key or a value as Java reads it: \t, \n, \r and \f, \uXXXX (a surrogate pair as its one character;
// a lone surrogate, which UTF-8 cannot write, as U+FFFD), any other escaped character as itself.
inline std::string unescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        long unit = code_unit_at(text, i);
        if (unit >= 0) {
            long low = unit >= 0xD800 && unit < 0xDC00 ? code_unit_at(text, i + 6) : -1;
            bool pair = low >= 0xDC00 && low < 0xE000;
            bool lone = !pair && unit >= 0xD800 && unit < 0xE000;
            append_utf8(out, pair ? 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00) : lone ? 0xFFFD : unit);
            i += pair ? 11 : 5;
            continue;
        }
        char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'f' ? '\f' : c;
    }
    return out;
}

// The key ends at its first unescaped `=`, `:` or blank; blanks and at most one `=` or `:` part it from
// the value.
inline std::pair<std::string, std::string> entry_of(std::string_view line) {
    size_t key_end = 0;
    bool separated = false;
    for (bool escaped = false; key_end < line.size(); ++key_end) {
        char c = line[key_end];
        if (!escaped && (c == '=' || c == ':' || blank(c))) {
            separated = c == '=' || c == ':';
            break;
        }
        escaped = !escaped && c == '\\';
    }
    size_t value_start = std::min(key_end + 1, line.size());
    for (; value_start < line.size(); ++value_start) {
        char c = line[value_start];
        if (blank(c)) continue;
        if (separated || (c != '=' && c != ':')) break;
        separated = true;
    }
    return {unescaped(line.substr(0, key_end)), unescaped(line.substr(value_start))};
}

// The entries of a properties text in its order (a key given twice: its last value is the one read).
inline std::vector<std::pair<std::string, std::string>> entries(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& line : logical_lines(text)) found.push_back(entry_of(line));
    return found;
}

}  // namespace java_properties
