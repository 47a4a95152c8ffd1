// What the synthesize command checks of its CSV input before it trains: Spark's CSV reader reads a
// folder's files by one header's columns, by position, drops the fields a row has beyond its
// header and reads an unclosed quote to the end of the file, all without a word. The files are
// read here natively, record by record as Spark splits them, and a file Spark would misread is
// refused naming the file (and the line), never showing a cell.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace csv_check {

// The records of a CSV file as Spark's multiLine reader splits them (RFC 4180: a quote opens a quoted
// cell only at a cell's start, a doubled quote inside one is a quote, line breaks inside one belong to
// it, blank lines are skipped). It keeps the header's cells and stops at the first fault: a record
// with more fields than the header (Spark drops the extra ones) or a quoted cell still open at the end
// of the file (Spark reads the rest of the file into it). A record with fewer fields is read as it is.
class CsvRecords {
  public:
    enum class Fault { kNone, kExtraFields, kOpenQuote };

    // Takes the file's next bytes; false once a fault is found (the rest need not be read).
    bool feed(const char* data, size_t size) {
        for (const char* end = data + size; data != end; ++data)
            if (!take(*data)) return false;
        return true;
    }

    // At the end of the file: its last record may have no line break after it.
    void finish() {
        if (fault_ != Fault::kNone) return;
        if (state_ == State::kQuoted) fault_ = Fault::kOpenQuote;
        else if (started_) end_record();
    }

    Fault fault() const { return fault_; }
    // The line where the faulty record, or the cell left open, starts (counted from 1).
    size_t fault_line() const { return fault_ == Fault::kOpenQuote ? quote_line_ : record_line_; }
    size_t fault_fields() const { return fields_; }
    size_t header_fields() const { return width_; }
    const std::vector<std::string>& header() const { return header_; }

  private:
    enum class State { kCellStart, kUnquoted, kQuoted, kQuoteInQuoted };

    bool take(char c) {
        // "\r\n" is one line break, as are a lone "\n" and a lone "\r".
        bool second_half = c == '\n' && after_cr_;
        after_cr_ = c == '\r';
        if (second_half) return true;
        bool line_break = c == '\n' || c == '\r';
        if (state_ == State::kQuoted) {
            if (c == '"') state_ = State::kQuoteInQuoted;
            else keep(c);
            if (line_break) ++line_;
            return true;
        }
        if (state_ == State::kQuoteInQuoted) {
            state_ = c == '"' ? State::kQuoted : State::kUnquoted;
            if (c == '"') {
                keep(c);
                return true;
            }
        }
        if (c == ',') {
            end_cell();
            return true;
        }
        if (line_break) {
            ++line_;
            return end_record();
        }
        if (state_ == State::kCellStart && c == '"') {
            state_ = State::kQuoted;
            quote_line_ = line_;
        } else {
            state_ = State::kUnquoted;
            keep(c);
        }
        started_ = true;
        return true;
    }

    void keep(char c) {
        if (width_ == 0) cell_ += c;
    }

    void end_cell() {
        if (width_ == 0) header_.push_back(std::move(cell_));
        cell_.clear();
        ++fields_;
        started_ = true;
        state_ = State::kCellStart;
    }

    bool end_record() {
        if (started_) {
            end_cell();
            if (width_ == 0) {
                width_ = fields_;
            } else if (fields_ > width_) {
                fault_ = Fault::kExtraFields;
                return false;
            }
        }
        fields_ = 0;
        started_ = false;
        record_line_ = line_;
        return true;
    }

    State state_ = State::kCellStart;
    Fault fault_ = Fault::kNone;
    bool after_cr_ = false;
    bool started_ = false;  // the record holds a cell or a field separator: not a blank line
    size_t line_ = 1;
    size_t record_line_ = 1;
    size_t quote_line_ = 0;
    size_t fields_ = 0;
    size_t width_ = 0;  // the header's fields; 0 until the header is read
    std::string cell_;
    std::vector<std::string> header_;
};

// Read in blocks of this many bytes: a few calls through Python per file, little memory.
constexpr Py_ssize_t kCheckBlock = 1 << 22;

// The records of a file, read through the decompression Spark applies to its suffix. A file of a
// codec that only Hadoop reads (deflate, lz4, snappy, zstd) is left to Spark: empty.
std::optional<CsvRecords> records_of(py::handle file_path) {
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

// A header read as one column that holds another dialect's separator: the separator it holds most.
std::optional<char> other_delimiter(const std::vector<std::string>& header) {
    if (header.size() != 1) return std::nullopt;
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

// Refuses what Spark would misread without a word; the messages show no cell of the file. Another
// separator first: its rows may hold commas too (decimal commas), which are not the fault.
void refuse_misread_file(py::handle file_path, const CsvRecords& records) {
    if (auto delimiter = other_delimiter(records.header()))
        qv::value_error(qv::cat("The input file ", qv::Repr{file_path}, " seems to be separated by ",
                                qv::Repr{py::str(std::string(1, *delimiter))},
                                " (its header reads as one column): the command reads comma-separated files."));
    if (records.fault() == CsvRecords::Fault::kExtraFields)
        qv::value_error(qv::cat("Line ", records.fault_line(), " of the input file ", qv::Repr{file_path}, " has ",
                                records.fault_fields(), " fields, more than the ", records.header_fields(),
                                " of its header: a cell that holds a comma must be quoted."));
    if (records.fault() == CsvRecords::Fault::kOpenQuote)
        qv::value_error(qv::cat("The input file ", qv::Repr{file_path}, " has a quoted cell, opened on line ",
                                records.fault_line(), ", that is never closed: the rest of the file would be read "
                                "as that one cell."));
}

// Spark reads every file by one header's columns, by position: each file read must be well formed
// and have the first one's header.
void check_csv_files(py::handle file_paths) {
    py::object first_path = qv::none();
    std::vector<std::string> first_header;
    for (auto file_path : file_paths) {
        std::optional<CsvRecords> records = records_of(file_path);
        if (!records) continue;
        refuse_misread_file(file_path, *records);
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
}

}  // namespace csv_check
