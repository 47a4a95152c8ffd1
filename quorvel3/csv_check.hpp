// What the synthesize command checks of its CSV input before it trains: Spark's CSV reader reads a
// folder's files by one header's columns, by position, drops the fields a row has beyond its
// header, reads an unclosed quote to the end of the file and splits a file's rows at one kind of line
// end, all without a word. The files are read here natively, record by record as Spark splits them
// (RFC 4180, quotes doubled), and a file Spark would misread is refused naming the file (and the
// line), never showing a cell. The check also tells the reader which line end to split at.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace csv_check {

enum class LineEnd { kNone, kLf, kCr, kCrLf };

inline const char* name_of(LineEnd end) {
    switch (end) {
        case LineEnd::kLf: return "LF";
        case LineEnd::kCr: return "CR";
        case LineEnd::kCrLf: return "CRLF";
        default: return "none";
    }
}

inline const char* text_of(LineEnd end) {
    switch (end) {
        case LineEnd::kLf: return "\n";
        case LineEnd::kCr: return "\r";
        case LineEnd::kCrLf: return "\r\n";
        default: return "";
    }
}

// Spark's reader skips a UTF-8 byte order mark at the start of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The records of a CSV file as pandas splits them, and as Spark does when told the file's line end:
// a quote opens a quoted cell only at a cell's start, a doubled quote inside one is a quote, line
// breaks inside one belong to it, blank lines are skipped. It keeps the header's cells and stops at
// the first thing Spark would misread:
// - a record with more fields than the header, unless those beyond it are all empty (Spark drops
//   them);
// - a quoted cell still open at the end of the file (Spark reads the rest of the file into it);
// - text after a quoted cell's closing quote (not RFC 4180: Spark and pandas read it apart);
// - a quoted cell written with backslash escapes (\" for a quote, \\ for a backslash), as Spark's own
//   writer writes by default: read as RFC 4180, the cell would end early, run into the next cells or
//   keep its escapes;
// - a line break outside quoted cells of another kind than the first such one (Spark splits a
//   file's rows at one kind only; the others stay in the cells);
// - a file of a byte order mark alone (Spark reads it as a header of one cell).
class CsvRecords {
  public:
    enum class Fault {
        kNone,
        kExtraFields,
        kOpenQuote,
        kTextAfterQuote,
        kBackslashEscape,
        kMixedLineEnds,
        kOnlyByteOrderMark
    };

    // Takes the file's next bytes; false once a fault is found (the rest need not be read). The first
    // block holds the file's first bytes whole (a few MB, or the whole file).
    bool feed(const char* data, size_t size) {
        if (bytes_ == 0 && std::string_view(data, size).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            byte_order_mark_ = true;
            data += kByteOrderMark.size();
            size -= kByteOrderMark.size();
        }
        for (const char* end = data + size; data != end; ++data) {
            ++bytes_;
            if (!take(*data)) return false;
        }
        return true;
    }

    // At the end of the file: its last record may have no line break after it.
    void finish() {
        if (fault_ != Fault::kNone) return;
        if (pending_cr_ && !line_break(LineEnd::kCr)) return;
        if (byte_order_mark_ && bytes_ == 0) {
            fail(Fault::kOnlyByteOrderMark, 1);
        } else if (state_ == State::kQuoted) {
            if (escaped_quote_closed_) fail(Fault::kBackslashEscape, line_);
            else fail(Fault::kOpenQuote, quote_line_);
        } else {
            if (state_ == State::kQuoteInQuoted) cell_closed();
            if (started_ && !end_record()) return;
            // Backslashes in pairs, and nothing written as RFC 4180 alone writes it.
            if (paired_backslashes_line_ != 0 && !plainly_rfc_) fail(Fault::kBackslashEscape, paired_backslashes_line_);
        }
    }

    Fault fault() const { return fault_; }
    // The line of the fault (counted from 1): where the faulty record, or the cell left open, starts;
    // the line that ends in another kind; the line of the escape that gives a backslash away.
    size_t fault_line() const { return fault_line_; }
    size_t fault_fields() const { return fields_; }
    size_t header_fields() const { return width_; }
    const std::vector<std::string>& header() const { return header_; }
    bool header_quoted() const { return header_quoted_; }
    bool has_rows() const { return rows_ > 0; }
    // The kind of the line breaks outside quoted cells, and the line the first one ends.
    LineEnd line_end() const { return line_end_; }
    size_t line_end_line() const { return line_end_line_; }
    // The other kind that a line ends in (with kMixedLineEnds).
    LineEnd odd_line_end() const { return odd_line_end_; }
    // The first line break of the file, quoted or not, and where it lies: Spark, told no line end,
    // splits the file at the kind it meets first in its first buffer.
    LineEnd first_break() const { return first_break_; }
    size_t first_break_line() const { return first_break_line_; }
    size_t first_break_offset() const { return first_break_offset_; }

  private:
    enum class State { kCellStart, kUnquoted, kQuoted, kQuoteInQuoted };

    bool take(char c) {
        if (pending_cr_) {
            pending_cr_ = false;
            if (c == '\n') return line_break(LineEnd::kCrLf);
            if (!line_break(LineEnd::kCr)) return false;
        }
        if (c == '\r') {
            pending_cr_ = true;
            return true;
        }
        if (c == '\n') return line_break(LineEnd::kLf);
        return character(c);
    }

    bool line_break(LineEnd end) {
        if (first_break_ == LineEnd::kNone) {
            first_break_ = end;
            first_break_line_ = line_;
            first_break_offset_ = bytes_;
        }
        if (state_ == State::kQuoted) {
            if (escaped_quote_closed_) return fail(Fault::kBackslashEscape, line_);
            end_backslashes();
            keep_text(text_of(end));
            ++line_;
            return true;
        }
        if (line_end_ == LineEnd::kNone) {
            line_end_ = end;
            line_end_line_ = line_;
        } else if (end != line_end_) {
            odd_line_end_ = end;
            return fail(Fault::kMixedLineEnds, line_);
        }
        if (state_ == State::kQuoteInQuoted) cell_closed();
        ++line_;
        return end_record();
    }

    bool character(char c) {
        switch (state_) {
            case State::kQuoted:
                return quoted(c);
            case State::kQuoteInQuoted:
                if (c == '"') {  // a doubled quote: one quote of the cell
                    keep(c);
                    state_ = State::kQuoted;
                    // After an odd run of backslashes, Spark's writer's \" and the cell's closing quote.
                    if (quote_escaped_) escaped_quote_closed_ = true;
                    else plainly_rfc_ = true;
                    return true;
                }
                if (c != ',')
                    return fail(quote_escaped_ ? Fault::kBackslashEscape : Fault::kTextAfterQuote, line_);
                cell_closed();
                end_cell();
                return true;
            case State::kCellStart:
                started_ = true;
                if (c == '"') {
                    state_ = State::kQuoted;
                    quote_line_ = line_;
                    if (width_ == 0 && fields_ == 0) header_quoted_ = true;
                    return true;
                }
                if (c == ',') {
                    end_cell();
                    return true;
                }
                state_ = State::kUnquoted;
                keep(c);
                return true;
            case State::kUnquoted:
                if (c == ',') {
                    end_cell();
                    return true;
                }
                // The quote that closes a cell whose \" closed it early ends up in an unquoted cell.
                if (c == '"' && escaped_close_line_ != 0) return fail(Fault::kBackslashEscape, escaped_close_line_);
                keep(c);
                return true;
        }
        return true;
    }

    bool quoted(char c) {
        // What follows Spark's writer's \" that ends a cell: a field separator or the record's end.
        if (escaped_quote_closed_ && c == ',') return fail(Fault::kBackslashEscape, line_);
        escaped_quote_closed_ = false;
        if (c == '\\') {
            keep(c);
            ++backslashes_;
            return true;
        }
        if (c == '"') {
            state_ = State::kQuoteInQuoted;
            quote_escaped_ = backslashes_ % 2 == 1;
            if (!quote_escaped_ && backslashes_ > 0) paired_backslashes();
            backslashes_ = 0;
            return true;
        }
        end_backslashes();
        keep(c);
        return true;
    }

    // Inside a quoted cell, a run of backslashes that a quote does not follow: pairs of them are how
    // Spark's writer writes a backslash; a lone one, never.
    void end_backslashes() {
        if (backslashes_ % 2 == 1) plainly_rfc_ = true;
        else if (backslashes_ > 0) paired_backslashes();
        backslashes_ = 0;
    }

    void paired_backslashes() {
        if (paired_backslashes_line_ == 0) paired_backslashes_line_ = line_;
    }

    // A quoted cell closed right after an odd run of backslashes holds a value that ends in one, or
    // ends early at Spark's writer's \": only an unquoted quote further on tells the second.
    void cell_closed() {
        if (quote_escaped_ && escaped_close_line_ == 0) escaped_close_line_ = line_;
        state_ = State::kUnquoted;
    }

    void keep(char c) {
        empty_cell_ = false;
        if (width_ == 0) cell_ += c;
    }

    void keep_text(const char* text) {
        for (; *text; ++text) keep(*text);
    }

    void end_cell() {
        if (width_ == 0) header_.push_back(std::move(cell_));
        else if (fields_ >= width_ && !empty_cell_) extra_value_ = true;
        cell_.clear();
        ++fields_;
        started_ = true;
        empty_cell_ = true;
        state_ = State::kCellStart;
    }

    bool end_record() {
        if (started_) {
            end_cell();
            if (width_ == 0) {
                width_ = fields_;
            } else if (fields_ > width_ && extra_value_) {
                return fail(Fault::kExtraFields, record_line_);
            } else {
                ++rows_;
            }
        }
        fields_ = 0;
        started_ = false;
        extra_value_ = false;
        record_line_ = line_;
        return true;
    }

    bool fail(Fault fault, size_t line) {
        fault_ = fault;
        fault_line_ = line;
        return false;
    }

    State state_ = State::kCellStart;
    Fault fault_ = Fault::kNone;
    size_t fault_line_ = 0;
    bool byte_order_mark_ = false;
    size_t bytes_ = 0;  // read after the byte order mark
    bool pending_cr_ = false;  // a CR whose next byte tells CR from CRLF
    bool started_ = false;  // the record holds a cell or a field separator: not a blank line
    bool empty_cell_ = true;
    bool extra_value_ = false;  // a field beyond the header's holds a value
    // Backslash escapes, inside quoted cells: the backslashes just read, whether the quote just read
    // follows an odd run of them, whether a \"" was just read (Spark's \" and a closing quote), the
    // line of the first cell an escaped quote closed, the line of the first pair of backslashes, and
    // whether the file holds what only RFC 4180 writes (a doubled quote, a lone backslash).
    size_t backslashes_ = 0;
    bool quote_escaped_ = false;
    bool escaped_quote_closed_ = false;
    size_t escaped_close_line_ = 0;
    size_t paired_backslashes_line_ = 0;
    bool plainly_rfc_ = false;
    size_t line_ = 1;
    size_t record_line_ = 1;
    size_t quote_line_ = 0;
    size_t fields_ = 0;
    size_t width_ = 0;  // the header's fields; 0 until the header is read
    size_t rows_ = 0;
    LineEnd line_end_ = LineEnd::kNone;
    size_t line_end_line_ = 0;
    LineEnd odd_line_end_ = LineEnd::kNone;
    LineEnd first_break_ = LineEnd::kNone;
    size_t first_break_line_ = 0;
    size_t first_break_offset_ = 0;
    bool header_quoted_ = false;  // the header's first cell was quoted
    std::string cell_;
    std::vector<std::string> header_;
};

// Read in blocks of this many bytes: a few calls through Python per file, little memory.
constexpr Py_ssize_t kCheckBlock = 1 << 22;

// The records of a file, read through the decompression Spark applies to its suffix. A file of a
// codec that only Hadoop reads (deflate, lz4, snappy, zstd) is left to Spark: empty.
inline std::optional<CsvRecords> records_of(py::handle file_path) {
    std::string name = qv::str(file_path);
    auto ends_with = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (std::string_view suffix : {".deflate", ".lz4", ".snappy", ".zst"})
        if (ends_with(suffix)) return std::nullopt;
    py::object opener = qv::builtin("open");
    if (ends_with(".gz")) opener = qv::import("gzip").attr("open");
    else if (ends_with(".bz2")) opener = qv::import("bz2").attr("open");
    CsvRecords records;
    qv::with(opener(file_path, "rb"), [&](py::object file) {
        py::object read = file.attr("read");
        for (;;) {
            py::object block = read(kCheckBlock);
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(block.ptr(), &data, &size) != 0) throw py::error_already_set();
            if (size == 0 || !records.feed(data, static_cast<size_t>(size))) break;
        }
    });
    records.finish();
    return records;
}

// The field separators of other CSV dialects, the most common first.
constexpr std::string_view kOtherDelimiters = ";\t|";

// A header read as one unquoted column that holds another dialect's separator: the separator it
// holds most. A quoted one is a one-column header as written.
inline std::optional<char> other_delimiter(const CsvRecords& records) {
    const auto& header = records.header();
    if (header.size() != 1 || records.header_quoted()) return std::nullopt;
    std::optional<char> found;
    long most = 0;
    for (char delimiter : kOtherDelimiters) {
        long count = std::count(header[0].begin(), header[0].end(), delimiter);
        if (count > most) {
            most = count;
            found = delimiter;
        }
    }
    return found;
}

// "Line N of the input file '…'".
inline std::string line_of(size_t line, py::handle file_path) {
    return qv::cat("Line ", line, " of the input file ", qv::Repr{file_path});
}

// Refuses what Spark would misread without a word; the messages show no cell of the file. Another
// separator first: its rows may hold commas too (decimal commas), which are not the fault.
inline void refuse_misread_file(py::handle file_path, const CsvRecords& records) {
    if (auto delimiter = other_delimiter(records)) {
        py::str shown = py::repr(py::str(std::string(1, *delimiter)));
        qv::value_error(qv::cat("The input file ", qv::Repr{file_path}, " seems to be separated by ", shown,
                                " (its header reads as one column): the command reads comma-separated files, and "
                                "a one-column file whose header holds ", shown, " must quote it."));
    }
    size_t line = records.fault_line();
    switch (records.fault()) {
        case CsvRecords::Fault::kNone: return;
        case CsvRecords::Fault::kExtraFields:
            qv::value_error(qv::cat(line_of(line, file_path), " has ", records.fault_fields(), " fields, more than the ",
                                    records.header_fields(), " of its header: a cell that holds a comma must be quoted."));
        case CsvRecords::Fault::kOpenQuote:
            qv::value_error(qv::cat("The input file ", qv::Repr{file_path}, " has a quoted cell, opened on line ", line,
                                    ", that is never closed: the rest of the file would be read as that one cell."));
        case CsvRecords::Fault::kTextAfterQuote:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " has text after the closing quote of a quoted cell: a quoted cell ends at its "
                                    "closing quote, and a quote inside it is written doubled (\"\")."));
        case CsvRecords::Fault::kBackslashEscape:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " has a quoted cell written with backslash escapes (\\\" for a quote, \\\\ for a "
                                    "backslash), as Spark's CSV writer writes by default: the command reads a quote "
                                    "inside a quoted cell written doubled (\"\") and a backslash as it is; write the "
                                    "file so (from Spark, with escape='\"')."));
        case CsvRecords::Fault::kMixedLineEnds:
            qv::value_error(qv::cat(line_of(line, file_path), " ends in ", name_of(records.odd_line_end()),
                                    ", but line ", records.line_end_line(), " ends in ", name_of(records.line_end()),
                                    ": Spark splits a file's rows at one kind of line end and leaves the other in "
                                    "the cells; make the file's line ends one kind."));
        case CsvRecords::Fault::kOnlyByteOrderMark:
            qv::value_error(qv::cat("The input file ", qv::Repr{file_path},
                                    " holds nothing but a byte order mark, which Spark reads as a header of one "
                                    "column: delete the file."));
    }
}

// Spark, told no line end, splits each file at the first line break in its first buffer (about a
// million characters), or at LF when that holds none. Bytes are never fewer than characters, so a
// break this early is certainly in that buffer.
constexpr size_t kDetectionWindow = 1'000'000;

// What the reader's line end depends on in a file read: how its lines end, and whether Spark would
// find that kind by itself.
struct FileLineEnd {
    py::object path;
    LineEnd line_end;
    LineEnd first_break;
    size_t first_break_line;
    bool found_by_spark;
};

inline FileLineEnd line_end_of(py::handle file_path, const CsvRecords& records) {
    LineEnd end = records.line_end();
    bool early = records.first_break_offset() < kDetectionWindow;
    bool found = records.first_break() == end && (early || end == LineEnd::kLf);
    return {py::reinterpret_borrow<py::object>(file_path), end, records.first_break(), records.first_break_line(),
            found};
}

// The line end to tell Spark: the one kind every file ends its lines in. Files that end them in
// different kinds are left to Spark, file by file, which then must find each file's own.
inline py::object line_end_to_read(const std::vector<FileLineEnd>& files, bool all_read) {
    if (files.empty()) return qv::none();
    bool one_kind = std::all_of(files.begin(), files.end(),
                                [&](const FileLineEnd& file) { return file.line_end == files.front().line_end; });
    if (all_read && one_kind) return py::str(text_of(files.front().line_end));
    for (const auto& file : files) {
        if (file.found_by_spark) continue;
        std::string split_at =
            file.first_break == file.line_end
                ? std::string("at LF, as it splits a file whose first line break lies over a million bytes in")
                : qv::cat("at its first line break, the ", name_of(file.first_break), " inside a quoted cell on line ",
                          file.first_break_line);
        qv::value_error(qv::cat("The input file ", qv::Repr{file.path}, " ends its lines in ", name_of(file.line_end),
                                ", but among files that end theirs otherwise Spark would split it ", split_at,
                                ": make the line ends of the files one kind."));
    }
    return qv::none();
}

// The files read hold no row (a header at most): nothing to learn from.
[[noreturn]] inline void refuse_no_rows(py::handle first_path, size_t files) {
    if (files == 1)
        qv::value_error(qv::cat("The input file ", qv::Repr{first_path}, " has no rows: there is nothing to learn from."));
    qv::value_error(qv::cat("The input file ", qv::Repr{first_path}, " and the ", files - 1,
                            files == 2 ? " other file" : " other files",
                            " read with it have no rows: there is nothing to learn from."));
}

// Spark reads every file by one header's columns, by position: each file read must be well formed
// and have the first one's header, and one of them must hold a row. Returns the line end to tell
// Spark's reader (None: it finds each file's own).
inline py::object check_csv_files(py::handle file_paths) {
    py::object first_path = qv::none();
    py::object first_file = qv::none();
    std::vector<std::string> first_header;
    std::vector<FileLineEnd> line_ends;
    size_t files = 0;
    bool all_read = true;
    bool rows = false;
    for (auto file_path : file_paths) {
        if (files++ == 0) first_file = py::reinterpret_borrow<py::object>(file_path);
        std::optional<CsvRecords> records = records_of(file_path);
        if (!records) {
            all_read = false;
            continue;
        }
        refuse_misread_file(file_path, *records);
        rows = rows || records->has_rows();
        if (records->line_end() != LineEnd::kNone) line_ends.push_back(line_end_of(file_path, *records));
        if (records->header_fields() == 0) continue;  // an empty file adds no row
        if (first_path.is_none()) {
            first_path = py::reinterpret_borrow<py::object>(file_path);
            first_header = records->header();
        } else if (records->header() != first_header) {
            qv::value_error(qv::cat("The input file ", qv::Repr{file_path}, " has another header than ",
                                    qv::Repr{first_path},
                                    ": the files the command reads together must share one header line."));
        }
    }
    if (files > 0 && all_read && !rows) refuse_no_rows(first_file, files);
    return line_end_to_read(line_ends, all_read);
}

}  // namespace csv_check
