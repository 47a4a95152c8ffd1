// A CSV file's records as Spark splits them, read natively from its bytes and knowing nothing of
// Python: the kinds of line end, the faults that make Spark misread a file, the UTF-8 check, and the
// file read two ways in one pass (quotes doubled, and backslash escapes).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv_column_forms.hpp"

namespace csv_check {

// A line end outside quoted cells. CR CR LF is what Python's csv module writes on Windows into a
// file opened without newline='': pandas reads it as CR and a blank line, Spark cannot split it so.
enum class LineEnd { kNone, kLf, kCr, kCrLf, kCrCrLf };

inline const char* name_of(LineEnd end) {
    switch (end) {
        case LineEnd::kLf: return "LF";
        case LineEnd::kCr: return "CR";
        case LineEnd::kCrLf: return "CRLF";
        case LineEnd::kCrCrLf: return "CR CR LF";
        default: return "none";
    }
}

inline const char* text_of(LineEnd end) {
    switch (end) {
        case LineEnd::kLf: return "\n";
        case LineEnd::kCr: return "\r";
        case LineEnd::kCrLf: return "\r\n";
        case LineEnd::kCrCrLf: return "\r\r\n";
        default: return "";
    }
}

// Spark's reader skips a UTF-8 byte order mark at the start of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Spark's CSV reader fails on a record of more fields than this (its maxColumns).
constexpr size_t kSparkMaxColumns = 20480;

// A UTF-16 file starts with its byte order mark, little- or big-endian.
constexpr std::string_view kUtf16Marks[] = {"\xFF\xFE", "\xFE\xFF"};

// What makes a file misread, or refused.
enum class Fault {
    kNone,
    kExtraFields,
    kTooManyFields,
    kOpenQuote,
    kTextAfterQuote,
    kBackslashEscape,
    kMixedLineEnds,
    kCrCrLf,
    kBlankLine,
    kOnlyByteOrderMark,
    kNotUtf8,
    kUtf16
};

// UTF-8 as Python's strict decoder reads it (no overlong form, no surrogate, nothing past U+10FFFF),
// across block boundaries.
class Utf8Check {
  public:
    // Takes bytes of 0x80 and above: false on an invalid sequence.
    bool take(const unsigned char* data, const unsigned char* end) {
        for (; data != end; ++data)
            if (!take(*data)) return false;
        return true;
    }
    // No sequence left unfinished: an ASCII byte may follow.
    bool idle() const { return needed_ == 0; }

  private:
    bool take(unsigned char byte) {
        if (needed_ > 0) {
            if (byte < low_ || byte > high_) return false;
            --needed_;
            low_ = 0x80;
            high_ = 0xBF;
            return true;
        }
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed_ = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed_ = 2;
            if (byte == 0xE0) low_ = 0xA0;
            if (byte == 0xED) high_ = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed_ = 3;
            if (byte == 0xF0) low_ = 0x90;
            if (byte == 0xF4) high_ = 0x8F;
        } else {
            return false;
        }
        return true;
    }

    int needed_ = 0;  // continuation bytes still to come
    unsigned char low_ = 0x80, high_ = 0xBF;  // the range of the next one
};

// ---- The records of a file, read two ways -------------------------------------------------------

// How a quote is written inside a cell: doubled in a quoted cell (RFC 4180, as the command reads), or
// escaped with a backslash, which then escapes itself too, as Spark's CSV writer writes by default,
// pandas with escapechar='\\' and MySQL's INTO OUTFILE ... ESCAPED BY '\\' (which also escapes a
// line break, and writes a missing value as \N).
enum class Dialect { kDoubledQuotes, kBackslashEscapes };

// MySQL's missing value, a whole unquoted cell, read with backslash escapes.
constexpr std::string_view kEscapedNull = "\\N";

// A file's records read in one dialect, as pandas splits them, and as Spark does when told the
// file's line end: a quote opens a quoted cell only at a cell's start, line breaks inside one
// belong to it, blank lines are skipped. It stops at the first thing Spark would misread:
// - a record with more fields than the header, unless those beyond it are all empty (Spark drops
//   them), or with more than Spark reads at all;
// - a quoted cell still open at the end of the file (Spark reads the rest of the file into it);
// - text after a quoted cell's closing quote (not RFC 4180: Spark and pandas read it apart);
// - a line break outside quoted cells of another kind than the first such one (Spark splits a
//   file's rows at one kind only; the others stay in the cells), or a CR CR LF;
// - a line of nothing but spaces or tabs (pandas skips it, Spark reads a row).
// It counts what both readers read but no writer writes (oddities): a record shorter than the header,
// empty fields beyond it, a quote inside an unquoted cell that its dialect does not escape. Read with
// backslash escapes, it also notes the first line it reads otherwise than the doubled quotes do (\\,
// \", a backslash before a line break in a quoted cell, an unquoted \N), and the first \".
template <Dialect kDialect>
class Reading {
    static constexpr bool kDoubled = kDialect == Dialect::kDoubledQuotes;

  public:
    void text(const char* data, size_t size) {
        if (faulted()) return;
        switch (state_) {
            case State::kQuoteInQuoted: return fail(Fault::kTextAfterQuote, line_);
            case State::kEscape:
            case State::kUnquotedEscape: lone_backslash(); break;
            case State::kCellStart:
                started_ = true;
                state_ = State::kUnquoted;
                break;
            default: break;
        }
        if (state_ == State::kUnquoted && blank_ && fields_ == 0) blank_ = only_blanks(data, size);
        keep(data, size);
    }

    void comma() {
        if (faulted()) return;
        switch (state_) {
            case State::kEscape: lone_backslash(); [[fallthrough]];
            case State::kQuoted: return keep(",", 1);
            case State::kUnquotedEscape: lone_backslash(); [[fallthrough]];
            default: return end_cell();
        }
    }

    void quote() {
        if (faulted()) return;
        switch (state_) {
            case State::kCellStart:
                state_ = State::kQuoted;
                started_ = true;
                quoted_ = true;
                blank_ = false;
                quote_line_ = line_;
                if (width_ == 0 && fields_ == 0) header_quoted_ = true;
                return;
            case State::kUnquoted:
                ++oddities_;
                blank_ = false;
                return keep("\"", 1);
            case State::kQuoted: state_ = State::kQuoteInQuoted; return;
            case State::kQuoteInQuoted:
                if constexpr (!kDoubled) return fail(Fault::kTextAfterQuote, line_);
                state_ = State::kQuoted;  // a doubled quote: one quote of the cell
                return keep("\"", 1);
            case State::kEscape:
            case State::kUnquotedEscape:
                if (quote_escape_line_ == 0) quote_escape_line_ = line_;
                escaped();
                return keep("\"", 1);
        }
    }

    void backslash() {
        if constexpr (kDoubled) return text("\\", 1);
        if (faulted()) return;
        switch (state_) {
            case State::kQuoted: state_ = State::kEscape; return;
            case State::kEscape:
            case State::kUnquotedEscape:
                escaped();
                return keep("\\", 1);
            default:
                text("\\", 1);
                if (state_ == State::kUnquoted) state_ = State::kUnquotedEscape;
        }
    }

    void line_break(LineEnd end) {
        if (faulted()) return;
        if (state_ == State::kEscape) escaped();  // MySQL escapes a line break inside a value
        if (state_ == State::kUnquotedEscape) lone_backslash();
        if (state_ == State::kQuoted) {
            keep(text_of(end), std::char_traits<char>::length(text_of(end)));
            line_ += end == LineEnd::kCrCrLf ? 2 : 1;
            return;
        }
        if (end == LineEnd::kCrCrLf) return fail(Fault::kCrCrLf, line_);
        if (line_end_ == LineEnd::kNone) {
            line_end_ = end;
            line_end_line_ = line_;
        } else if (end != line_end_) {
            odd_line_end_ = end;
            return fail(Fault::kMixedLineEnds, line_);
        }
        if (state_ == State::kQuoteInQuoted) state_ = State::kUnquoted;
        ++line_;
        end_record();
    }

    // At the end of the file: its last record may have no line break after it.
    void finish() {
        if (faulted()) return;
        if (state_ == State::kQuoted || state_ == State::kEscape) return fail(Fault::kOpenQuote, quote_line_);
        if (state_ == State::kUnquotedEscape) lone_backslash();
        if (state_ == State::kQuoteInQuoted) state_ = State::kUnquoted;
        if (started_) end_record();
        if constexpr (kDoubled)
            for (auto& column : columns_) column.observe_rows(rows_);
    }

    bool faulted() const { return fault_ != Fault::kNone; }
    Fault fault() const { return fault_; }
    // Where the faulty record, or the cell left open, starts; the line that ends otherwise.
    size_t fault_line() const { return fault_line_; }
    size_t fields() const { return fields_; }
    size_t oddities() const { return oddities_; }
    size_t width() const { return width_; }
    const std::vector<std::string>& header() const { return header_; }
    bool header_quoted() const { return header_quoted_; }
    bool has_rows() const { return rows_ > 0; }
    LineEnd line_end() const { return line_end_; }
    size_t line_end_line() const { return line_end_line_; }
    LineEnd odd_line_end() const { return odd_line_end_; }
    // Each column's type and how it writes its values, as its cells tell.
    const std::vector<ColumnForm>& columns() const { return columns_; }
    // The first line read otherwise than with doubled quotes, and the first line of a \" (0: none).
    size_t differs_line() const { return differs_line_; }
    size_t quote_escape_line() const { return quote_escape_line_; }

  private:
    // kEscape and kUnquotedEscape: after a backslash, in a quoted cell and in an unquoted one.
    enum class State { kCellStart, kUnquoted, kQuoted, kQuoteInQuoted, kEscape, kUnquotedEscape };

    static bool only_blanks(const char* data, size_t size) {
        return std::all_of(data, data + size, [](char c) { return c == ' ' || c == '\t'; });
    }

    void keep(const char* data, size_t size) {
        if constexpr (kDoubled) {
            if (width_ == 0) cell_.append(data, size);
            else if (fields_ < width_ && columns_[fields_].type() != ColumnType::kText) value_.take(data, size);
        } else if (cell_.size() <= kEscapedNull.size()) {
            if (cell_.empty()) cell_line_ = line_;
            cell_.append(data, std::min(size, kEscapedNull.size() + 1 - cell_.size()));
        }
        empty_cell_ = false;
    }

    // The byte after a backslash, which it escapes.
    void escaped() {
        state_ = state_ == State::kEscape ? State::kQuoted : State::kUnquoted;
        differs(line_);
    }

    // A backslash that escapes nothing: as it is. An unquoted cell has already kept it.
    void lone_backslash() {
        if (state_ == State::kEscape) keep("\\", 1);
        state_ = state_ == State::kEscape ? State::kQuoted : State::kUnquoted;
    }

    void differs(size_t line) {
        if (differs_line_ == 0) differs_line_ = line;
    }

    void end_cell() {
        size_t column = fields_;
        if (width_ == 0) {
            if constexpr (kDoubled) header_.push_back(std::move(cell_));
        } else if (column >= width_) {
            if (!empty_cell_) extra_value_ = true;
        } else if constexpr (kDoubled) {
            // A text column stays text: its cells are no longer kept.
            if (!empty_cell_ && columns_[column].type() != ColumnType::kText) observe(columns_[column]);
            if (empty_cell_ && quoted_) columns_[column].observe_empty_string();
            value_.clear();
        }
        if constexpr (!kDoubled) {
            if (!quoted_ && cell_ == kEscapedNull) differs(cell_line_);
        }
        cell_.clear();
        empty_cell_ = true;
        quoted_ = false;
        ++fields_;
        started_ = true;
        state_ = State::kCellStart;
    }

    // A cell's form, and how it writes an exponent where it writes one.
    void observe(ColumnForm& column) const {
        CellForm form = value_.form();
        column.observe(form);
        if (form.notation == Notation::kExponent) column.observe_exponent(value_.exponent_shape());
    }

    void end_record() {
        if (started_) {
            bool blank_line = fields_ == 0 && blank_ && !empty_cell_;
            end_cell();
            if (blank_line) return fail(Fault::kBlankLine, record_line_);
            if (fields_ > kSparkMaxColumns) return fail(Fault::kTooManyFields, record_line_);
            if (width_ == 0) {
                width_ = fields_;
                if constexpr (kDoubled) columns_.assign(width_, ColumnForm{});
            } else {
                if (fields_ > width_ && extra_value_) return fail(Fault::kExtraFields, record_line_);
                if (fields_ != width_) ++oddities_;
                ++rows_;
            }
        }
        fields_ = 0;
        started_ = false;
        extra_value_ = false;
        blank_ = true;
        record_line_ = line_;
    }

    void fail(Fault fault, size_t line) {
        fault_ = fault;
        fault_line_ = line;
    }

    State state_ = State::kCellStart;
    Fault fault_ = Fault::kNone;
    size_t fault_line_ = 0;
    bool started_ = false;  // the record holds a cell or a field separator: not a blank line
    bool empty_cell_ = true;
    bool quoted_ = false;  // the cell opened with a quote
    bool blank_ = true;  // the record's first cell holds nothing but spaces or tabs so far
    bool extra_value_ = false;  // a field beyond the header's holds a value
    size_t oddities_ = 0;
    size_t differs_line_ = 0;
    size_t quote_escape_line_ = 0;
    size_t line_ = 1;
    size_t record_line_ = 1;
    size_t quote_line_ = 0;
    size_t fields_ = 0;
    size_t width_ = 0;  // the header's fields; 0 until the header is read
    size_t rows_ = 0;
    LineEnd line_end_ = LineEnd::kNone;
    size_t line_end_line_ = 0;
    LineEnd odd_line_end_ = LineEnd::kNone;
    bool header_quoted_ = false;  // the header's first cell was quoted
    // Quotes doubled: a header cell whole. Backslash escapes: a cell as far as tells an escaped missing
    // value.
    std::string cell_;
    size_t cell_line_ = 0;  // where the cell's first byte is
    std::vector<std::string> header_;
    CellText value_;  // a row's cell, as far as its form needs
    std::vector<ColumnForm> columns_;
};

// The control characters that may stand in for a cell no file holds: which of them a file holds is noted.
constexpr bool is_stand_in(unsigned char c) { return c >= 0x01 && c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// The bytes a file's readings stop at; every other byte is text to both.
constexpr std::array<bool, 256> special_bytes() {
    std::array<bool, 256> special{};
    for (unsigned char c : {',', '"', '\\', '\r', '\n'}) special[c] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;  // checked as UTF-8
    for (int c = 0; c < 0x20; ++c)
        if (is_stand_in(static_cast<unsigned char>(c))) special[c] = true;  // noted
    return special;
}
constexpr std::array<bool, 256> kSpecialBytes = special_bytes();

// The records of a CSV file as the command reads them (quotes doubled), and the same bytes read with
// backslash escapes, in one pass; the verdict comes from what the two readings disagree on. A file is
// taken for one written with backslash escapes where its bytes show it: reading it with doubled quotes
// breaks and reading it with backslash escapes does not (a quoted cell that only a \" leaves open, as
// in "say \"hi\""), or both readings are whole and the doubled one is odder (a \" in an unquoted
// cell, which holds a quote no RFC 4180 writer leaves unquoted). Where the backslash reading breaks,
// the file is RFC 4180. Where both are whole and the doubled one is no odder (backslashes in pairs,
// every quote doubled), the bytes cannot tell: the file is read as RFC 4180, and the first line that
// the backslash reading reads otherwise is noted for the user.
class CsvRecords {
  public:
    // Reading the header only, the records need no more bytes once it is read.
    explicit CsvRecords(bool header_only = false) : header_only_(header_only) {}

    // Takes the file's next bytes; false once the verdict is known (the rest need not be read).
    bool feed(const char* data, size_t size) {
        if (bytes_ == 0 && !byte_order_mark_) {
            std::string_view first(data, size);
            for (auto mark : kUtf16Marks) {
                if (first.substr(0, mark.size()) != mark) continue;
                verdict(Fault::kUtf16, 1);
                return false;
            }
            if (first.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
                byte_order_mark_ = true;
                data += kByteOrderMark.size();
                size -= kByteOrderMark.size();
            }
        }
        bytes_ += size;
        auto next = reinterpret_cast<const unsigned char*>(data);
        auto end = next + size;
        while (next != end) {
            auto run = next;
            while (next != end && !kSpecialBytes[*next]) ++next;
            if (next != run && !text(run, next)) return false;
            if (next == end) break;
            unsigned char c = *next;
            if (c >= 0x80) {
                run = next;
                while (next != end && *next >= 0x80) ++next;
                if (!utf8_.take(run, next)) return not_utf8();
                flush_crs();
                both([&](auto& reading) { reading.text(reinterpret_cast<const char*>(run), next - run); });
                continue;
            }
            ++next;
            if (!utf8_.idle()) return not_utf8();
            if (is_stand_in(c)) {
                controls_ |= uint32_t{1} << c;
                if (!text(next - 1, next)) return false;
                continue;
            }
            if (c == '\r') {
                if (pending_crs_ == 2) line_break(LineEnd::kCr);
                else ++pending_crs_;
                continue;
            }
            if (c == '\n') {
                LineEnd ends[] = {LineEnd::kLf, LineEnd::kCrLf, LineEnd::kCrCrLf};
                line_break(ends[pending_crs_]);
                pending_crs_ = 0;
                continue;
            }
            flush_crs();
            if (c == ',') both([](auto& reading) { reading.comma(); });
            else if (c == '"') both([](auto& reading) { reading.quote(); });
            else both([](auto& reading) { reading.backslash(); });
        }
        return !(doubled_.faulted() && escaped_.faulted()) &&
               !(header_only_ && (doubled_.width() > 0 || doubled_.faulted()));
    }

    // At the end of the file: the verdict.
    void finish() {
        if (fault_ != Fault::kNone) return;
        if (!utf8_.idle()) {
            not_utf8();
            return;
        }
        flush_crs();
        if (byte_order_mark_ && bytes_ == 0) return verdict(Fault::kOnlyByteOrderMark, 1);
        doubled_.finish();
        escaped_.finish();
        size_t escape_line = escaped_.faulted() ? 0 : escaped_.quote_escape_line();
        if (doubled_.faulted()) {
            if (escape_line != 0) return verdict(Fault::kBackslashEscape, escape_line);
            return verdict(doubled_.fault(), doubled_.fault_line());
        }
        if (escaped_.faulted() || escaped_.differs_line() == 0) return;
        if (escape_line != 0 && doubled_.oddities() > escaped_.oddities())
            return verdict(Fault::kBackslashEscape, escape_line);
        read_otherwise_line_ = escaped_.differs_line();
    }

    Fault fault() const { return fault_; }
    // The line of the fault (counted from 1): where the faulty record, or the cell left open, starts;
    // the line that ends in another kind; the line of the first escape; the line of a byte that is
    // not UTF-8.
    size_t fault_line() const { return fault_line_; }
    size_t fault_fields() const { return doubled_.fields(); }
    size_t header_fields() const { return doubled_.width(); }
    const std::vector<std::string>& header() const { return doubled_.header(); }
    bool header_quoted() const { return doubled_.header_quoted(); }
    bool has_rows() const { return doubled_.has_rows(); }
    // The kind of the line breaks outside quoted cells, and the line the first one ends.
    LineEnd line_end() const { return doubled_.line_end(); }
    size_t line_end_line() const { return doubled_.line_end_line(); }
    // The other kind that a line ends in (with kMixedLineEnds).
    LineEnd odd_line_end() const { return doubled_.odd_line_end(); }
    const std::vector<ColumnForm>& columns() const { return doubled_.columns(); }
    // Of a file read as RFC 4180 whose bytes cannot tell it from one written with backslash escapes:
    // the first line that the backslash reading reads otherwise (0: none).
    size_t read_otherwise_line() const { return read_otherwise_line_; }
    // The control characters the file holds, as bits by their codes.
    uint32_t controls() const { return controls_; }

  private:
    template <class Event>
    void both(Event&& event) {
        event(doubled_);
        event(escaped_);
    }

    bool text(const unsigned char* begin, const unsigned char* end) {
        if (!utf8_.idle()) return not_utf8();
        flush_crs();
        both([&](auto& reading) { reading.text(reinterpret_cast<const char*>(begin), end - begin); });
        return true;
    }

    void line_break(LineEnd end) {
        line_ += end == LineEnd::kCrCrLf ? 2 : 1;
        both([&](auto& reading) { reading.line_break(end); });
    }

    // CRs not followed by LF end their lines alone.
    void flush_crs() {
        for (; pending_crs_ > 0; --pending_crs_) line_break(LineEnd::kCr);
    }

    bool not_utf8() {
        verdict(Fault::kNotUtf8, line_ + (pending_crs_ > 0 ? 1 : 0));
        return false;
    }

    void verdict(Fault fault, size_t line) {
        fault_ = fault;
        fault_line_ = line;
    }

    Reading<Dialect::kDoubledQuotes> doubled_;
    Reading<Dialect::kBackslashEscapes> escaped_;
    Utf8Check utf8_;
    bool header_only_;
    uint32_t controls_ = 0;
    int pending_crs_ = 0;  // CRs whose next byte tells CR from CRLF (and CR CR LF)
    size_t line_ = 1;  // of the next byte
    bool byte_order_mark_ = false;
    size_t bytes_ = 0;  // read after the byte order mark
    Fault fault_ = Fault::kNone;
    size_t fault_line_ = 0;
    size_t read_otherwise_line_ = 0;
};

}  // namespace csv_check
