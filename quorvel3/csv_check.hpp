// What the synthesize command checks of its CSV input before it trains: Spark's CSV reader reads a
// folder's files by one header's columns, by position, drops the fields a row has beyond its
// header, reads an unclosed quote to the end of the file, splits a file's rows at one kind of line
// end and reads bytes that are not UTF-8 as replacement characters, all without a word. The files
// are read here natively, record by record as Spark splits them (RFC 4180, quotes doubled), and a
// file Spark would misread is refused naming the file (and the line), never showing a cell. The
// check also tells the reader which files end their lines in which kind, and learns how each
// column writes its timestamps, so that the command writes them back the same way.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    kNotUtf8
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

// ---- How a column writes its timestamps ---------------------------------------------------------

// The offset after a timestamp: none, Z, +02:00, +0200 or +02.
enum class Offset { kNone, kZulu, kColon, kCompact, kHours };
constexpr size_t kOffsets = 5;

// One cell's timestamp as Spark reads it by default: yyyy-MM-dd, a 'T' or a space, HH:mm, and
// optionally :ss, a fraction of a second and an offset.
struct TimeShape {
    char separator;
    bool seconds;
    int fraction_digits;
    Offset offset;
};

// The longest cell read as a timestamp: 29 characters and an offset of 6.
constexpr size_t kTimeCellMax = 35;

inline bool digits_at(std::string_view text, size_t from, size_t count) {
    if (text.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

inline std::optional<Offset> offset_of(std::string_view rest) {
    if (rest.empty()) return Offset::kNone;
    if (rest == "Z") return Offset::kZulu;
    if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
    if (rest.size() == 3 && digits_at(rest, 1, 2)) return Offset::kHours;
    if (rest.size() == 5 && digits_at(rest, 1, 4)) return Offset::kCompact;
    if (rest.size() == 6 && digits_at(rest, 1, 2) && rest[3] == ':' && digits_at(rest, 4, 2)) return Offset::kColon;
    return std::nullopt;
}

inline std::optional<TimeShape> time_shape(std::string_view cell) {
    if (!digits_at(cell, 0, 4) || cell[4] != '-' || !digits_at(cell, 5, 2) || cell[7] != '-' || !digits_at(cell, 8, 2))
        return std::nullopt;
    if (cell.size() < 16 || (cell[10] != 'T' && cell[10] != ' ')) return std::nullopt;
    if (!digits_at(cell, 11, 2) || cell[13] != ':' || !digits_at(cell, 14, 2)) return std::nullopt;
    TimeShape shape{cell[10], false, 0, Offset::kNone};
    size_t at = 16;
    if (at < cell.size() && cell[at] == ':') {
        if (!digits_at(cell, at + 1, 2)) return std::nullopt;
        shape.seconds = true;
        at += 3;
        if (at < cell.size() && cell[at] == '.') {
            size_t first = ++at;
            while (at < cell.size() && cell[at] >= '0' && cell[at] <= '9') ++at;
            shape.fraction_digits = static_cast<int>(at - first);
            if (shape.fraction_digits == 0) return std::nullopt;
        }
    }
    std::optional<Offset> offset = offset_of(cell.substr(at));
    if (!offset) return std::nullopt;
    shape.offset = *offset;
    return shape;
}

// How the fraction of a second is written: never; always with `digits` digits; with `digits` digits
// where the value has a fraction (as Python's isoformat writes); or with up to `digits`, trailing
// zeros dropped.
enum class Fraction { kNone, kFixed, kWhereAny, kTrimmed };

// The forms of one column's timestamps, over every file read.
class TimeForm {
  public:
    void observe(const TimeShape& shape) {
        ++(shape.separator == 'T' ? with_t_ : with_space_);
        seconds_ = seconds_ || shape.seconds;
        fewest_digits_ = std::min(fewest_digits_, shape.fraction_digits);
        most_digits_ = std::max(most_digits_, shape.fraction_digits);
        if (shape.fraction_digits > 0) fewest_written_ = std::min(fewest_written_, shape.fraction_digits);
        ++offsets_[static_cast<size_t>(shape.offset)];
    }

    void merge(const TimeForm& other) {
        with_t_ += other.with_t_;
        with_space_ += other.with_space_;
        seconds_ = seconds_ || other.seconds_;
        fewest_digits_ = std::min(fewest_digits_, other.fewest_digits_);
        most_digits_ = std::max(most_digits_, other.most_digits_);
        fewest_written_ = std::min(fewest_written_, other.fewest_written_);
        for (size_t i = 0; i < kOffsets; ++i) offsets_[i] += other.offsets_[i];
    }

    bool seen() const { return with_t_ + with_space_ > 0; }
    char separator() const { return with_t_ > with_space_ ? 'T' : ' '; }
    bool seconds() const { return seconds_; }
    int digits() const { return most_digits_; }
    Fraction fraction() const {
        if (most_digits_ == 0) return Fraction::kNone;
        if (fewest_digits_ == most_digits_) return Fraction::kFixed;
        if (fewest_written_ == most_digits_) return Fraction::kWhereAny;
        return Fraction::kTrimmed;
    }
    // The offset form most values that have one write (Z when none has).
    Offset offset() const {
        auto most = std::max_element(offsets_.begin() + 1, offsets_.end());
        return *most == 0 ? Offset::kZulu : static_cast<Offset>(most - offsets_.begin());
    }

  private:
    size_t with_t_ = 0, with_space_ = 0;
    bool seconds_ = false;
    int fewest_digits_ = INT_MAX, most_digits_ = 0;  // of the fractions written (0: none)
    int fewest_written_ = INT_MAX;  // the fewest digits of a fraction that is written
    std::array<size_t, kOffsets> offsets_{};
};

// ---- The records of a file, read two ways -------------------------------------------------------

// How a quote is written inside a quoted cell: doubled (RFC 4180, as the command reads), or
// escaped with a backslash, which then escapes itself too (as Spark's CSV writer writes by default).
enum class Dialect { kDoubledQuotes, kBackslashEscapes };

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
// empty fields beyond it, a quote inside an unquoted cell. Read with backslash escapes, it also notes
// the first escape and whether the file holds anything Spark's writer never writes.
template <Dialect kDialect>
class Reading {
    static constexpr bool kDoubled = kDialect == Dialect::kDoubledQuotes;

  public:
    void text(const char* data, size_t size) {
        if (faulted()) return;
        switch (state_) {
            case State::kQuoteInQuoted: return fail(Fault::kTextAfterQuote, line_);
            case State::kEscape: lone_backslash(); break;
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
            case State::kQuoted:
                needs_quotes_ = true;
                return keep(",", 1);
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
                unlike_spark_ = true;  // Spark's writer quotes a value that holds a quote
                blank_ = false;
                return keep("\"", 1);
            case State::kQuoted: state_ = State::kQuoteInQuoted; return;
            case State::kQuoteInQuoted:
                if constexpr (!kDoubled) return fail(Fault::kTextAfterQuote, line_);
                state_ = State::kQuoted;  // a doubled quote: one quote of the cell
                return keep("\"", 1);
            case State::kEscape:
                escaped();
                needs_quotes_ = true;
                return keep("\"", 1);
        }
    }

    void backslash() {
        if constexpr (kDoubled) return text("\\", 1);
        if (faulted()) return;
        if (state_ == State::kQuoted) {
            state_ = State::kEscape;
        } else if (state_ == State::kEscape) {
            escaped();
            keep("\\", 1);
        } else {
            text("\\", 1);
        }
    }

    void line_break(LineEnd end) {
        if (faulted()) return;
        if (state_ == State::kEscape) lone_backslash();
        if (state_ == State::kQuoted) {
            needs_quotes_ = true;
            keep(text_of(end), std::char_traits<char>::length(text_of(end)));
            line_ += end == LineEnd::kCrCrLf ? 2 : 1;
            return;
        }
        if (end == LineEnd::kCrCrLf) return fail(Fault::kCrCrLf, line_);
        if (line_end_ == LineEnd::kNone) {
            line_end_ = end;
            line_end_line_ = line_;
            if (end != LineEnd::kLf) unlike_spark_ = true;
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
        if (state_ == State::kQuoteInQuoted) state_ = State::kUnquoted;
        if (started_) end_record();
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
    // The columns that hold a value in some row, and how each writes its timestamps.
    const std::vector<bool>& valued() const { return valued_; }
    const std::vector<TimeForm>& times() const { return times_; }
    // The line of the first escape (0: none), and whether the file holds what Spark's writer at its
    // defaults never writes: a header cell quoted by habit, a lone backslash in a quoted cell (it
    // doubles each), spaces or line breaks at a value's ends (it trims them), another line end than
    // LF, a quote in an unquoted cell, a short, wide or blank record.
    size_t escape_line() const { return escape_line_; }
    bool unlike_spark() const { return unlike_spark_ || oddities_ > 0; }

  private:
    enum class State { kCellStart, kUnquoted, kQuoted, kQuoteInQuoted, kEscape };

    static bool trimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    static bool only_blanks(const char* data, size_t size) {
        return std::all_of(data, data + size, [](char c) { return c == ' ' || c == '\t'; });
    }

    void keep(const char* data, size_t size) {
        if constexpr (kDoubled) {
            if (width_ == 0) cell_.append(data, size);
            else if (cell_.size() <= kTimeCellMax) cell_.append(data, std::min(size, kTimeCellMax + 1 - cell_.size()));
        } else {
            if (empty_cell_) first_ = data[0];
            last_ = data[size - 1];
        }
        empty_cell_ = false;
    }

    void escaped() {
        state_ = State::kQuoted;
        if (escape_line_ == 0) escape_line_ = line_;
    }

    // A backslash in a quoted cell that escapes neither a quote nor a backslash.
    void lone_backslash() {
        state_ = State::kQuoted;
        unlike_spark_ = true;
        keep("\\", 1);
    }

    void end_cell() {
        size_t column = fields_;
        if (width_ == 0) {
            if constexpr (kDoubled) header_.push_back(std::move(cell_));
        } else if (column >= width_) {
            if (!empty_cell_) extra_value_ = true;
        } else if constexpr (kDoubled) {
            if (!empty_cell_) valued_[column] = true;
            if (cell_.size() <= kTimeCellMax)
                if (auto shape = time_shape(cell_)) times_[column].observe(*shape);
        }
        if constexpr (!kDoubled) {
            // Spark's writer trims spaces and line breaks off a value's ends, after it has decided to quote
            // it for a line break there: a value quoted without need is Spark's too.
            if (!empty_cell_ && (trimmed(first_) || trimmed(last_) || (width_ == 0 && quoted_ && !needs_quotes_)))
                unlike_spark_ = true;
        }
        cell_.clear();
        empty_cell_ = true;
        quoted_ = false;
        needs_quotes_ = false;
        ++fields_;
        started_ = true;
        state_ = State::kCellStart;
    }

    void end_record() {
        if (started_) {
            bool blank_line = fields_ == 0 && blank_ && !empty_cell_;
            end_cell();
            if (blank_line) return fail(Fault::kBlankLine, record_line_);
            if (fields_ > kSparkMaxColumns) return fail(Fault::kTooManyFields, record_line_);
            if (width_ == 0) {
                width_ = fields_;
                if constexpr (kDoubled) {
                    valued_.assign(width_, false);
                    times_.assign(width_, TimeForm{});
                }
            } else {
                if (fields_ > width_ && extra_value_) return fail(Fault::kExtraFields, record_line_);
                if (fields_ != width_) ++oddities_;
                ++rows_;
            }
        } else if (width_ > 0) {
            unlike_spark_ = true;  // a blank line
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
    bool needs_quotes_ = false;  // it holds a comma, a quote or a line break
    bool blank_ = true;  // the record's first cell holds nothing but spaces or tabs so far
    bool extra_value_ = false;  // a field beyond the header's holds a value
    char first_ = 0, last_ = 0;  // the cell's first and last characters
    size_t oddities_ = 0;
    size_t escape_line_ = 0;
    bool unlike_spark_ = false;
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
    std::string cell_;  // a header cell whole, a row's cell as far as a timestamp reaches
    std::vector<std::string> header_;
    std::vector<bool> valued_;
    std::vector<TimeForm> times_;
};

// The bytes a file's readings stop at; every other byte is text to both.
constexpr std::array<bool, 256> special_bytes() {
    std::array<bool, 256> special{};
    for (unsigned char c : {',', '"', '\\', '\r', '\n'}) special[c] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;  // checked as UTF-8
    return special;
}
constexpr std::array<bool, 256> kSpecialBytes = special_bytes();

// The records of a CSV file as the command reads them (quotes doubled), and the same bytes read with
// backslash escapes, in one pass. A file is taken for one written with backslash escapes only where
// the whole file shows that reading it with doubled quotes would misread it: that reading breaks
// (or is odder) and the escaped one is whole; or both are whole, they differ, and nothing in the
// file shows a writer other than Spark's at its defaults, whose files would otherwise be misread.
class CsvRecords {
  public:
    // Takes the file's next bytes; false once the verdict is known (the rest need not be read).
    bool feed(const char* data, size_t size) {
        if (bytes_ == 0 && std::string_view(data, size).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            byte_order_mark_ = true;
            data += kByteOrderMark.size();
            size -= kByteOrderMark.size();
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
        return !(doubled_.faulted() && escaped_.faulted());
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
        bool escapes_read_well = !escaped_.faulted() && escaped_.escape_line() != 0;
        if (doubled_.faulted()) {
            if (escapes_read_well) return verdict(Fault::kBackslashEscape, escaped_.escape_line());
            return verdict(doubled_.fault(), doubled_.fault_line());
        }
        if (!escapes_read_well) return;
        bool unlike_spark = escaped_.unlike_spark() || byte_order_mark_;
        if (doubled_.oddities() > escaped_.oddities() || !unlike_spark)
            verdict(Fault::kBackslashEscape, escaped_.escape_line());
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
    const std::vector<bool>& valued() const { return doubled_.valued(); }
    const std::vector<TimeForm>& times() const { return doubled_.times(); }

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
    int pending_crs_ = 0;  // CRs whose next byte tells CR from CRLF (and CR CR LF)
    size_t line_ = 1;  // of the next byte
    bool byte_order_mark_ = false;
    size_t bytes_ = 0;  // read after the byte order mark
    Fault fault_ = Fault::kNone;
    size_t fault_line_ = 0;
};

// ---- Reading a file ----------------------------------------------------------------------------

// Read in blocks of this many bytes: a few calls through Python per file, little memory.
constexpr Py_ssize_t kCheckBlock = 1 << 22;

// "The input file '…'".
inline std::string file_named(py::handle file_path) { return qv::cat("The input file ", qv::Repr{file_path}); }

// "Line N of the input file '…'".
inline std::string line_of(size_t line, py::handle file_path) {
    return qv::cat("Line ", line, " of the input file ", qv::Repr{file_path});
}

// A codec Spark reads by a file name's suffix, as Hadoop matches it (in lower case only).
struct Codec {
    const char* suffix;
    const char* name;
    bool checked;  // the check reads it too
};
constexpr Codec kCodecs[] = {{".gz", "gzip", true},     {".bz2", "bzip2", true},    {".deflate", "deflate", true},
                             {".lz4", "lz4", false},    {".snappy", "snappy", false}, {".zst", "zstd", false}};

inline const Codec* codec_of(const std::string& name) {
    for (const auto& codec : kCodecs) {
        std::string_view suffix = codec.suffix;
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return &codec;
    }
    return nullptr;
}

// An archive told by its first bytes, and the suffix under which Spark would read it (none: Spark
// does not read it, or the check cannot).
struct Archive {
    std::string_view magic;
    const char* name;
    const char* suffix;
};
constexpr Archive kArchives[] = {{"\x1F\x8B", "gzip", ".gz"},
                                 {"PK\x03\x04", "zip", nullptr},
                                 {"PK\x05\x06", "zip", nullptr},
                                 {"\x28\xB5\x2F\xFD", "zstd", nullptr},
                                 {"\xFD" "7zXZ\x00", "xz", nullptr}};

inline const Archive* archive_of(std::string_view first) {
    for (const auto& archive : kArchives)
        if (first.substr(0, archive.magic.size()) == archive.magic) return &archive;
    // bzip2: BZh, a block size, and the first block's own magic.
    static const Archive bzip2{"BZh", "bzip2", ".bz2"};
    if (first.size() >= 10 && first.substr(0, 3) == "BZh" && first[3] >= '1' && first[3] <= '9' &&
        first.substr(4, 6) == "1AY&SY")
        return &bzip2;
    return nullptr;
}

// A file whose suffix Spark reads by a codec the check cannot read, or that is an archive under a
// name that Spark reads as text: refused, as the rest would be misread (or not checked).
inline void refuse_unchecked_codec(py::handle file_path, const Codec* codec, std::string_view first) {
    if (codec && !codec->checked)
        qv::value_error(qv::cat(file_named(file_path), " is compressed with ", codec->name, " (", codec->suffix,
                                "), which the command cannot check: unpack it, or compress it with gzip (.gz), "
                                "bzip2 (.bz2) or deflate (.deflate)."));
    if (codec) return;
    const Archive* archive = archive_of(first);
    if (!archive) return;
    if (!archive->suffix)
        qv::value_error(qv::cat(file_named(file_path), " is a ", archive->name,
                                " archive, which the command does not read: unpack it."));
    qv::value_error(qv::cat(file_named(file_path), " is compressed with ", archive->name,
                            ", but its name does not end in '", archive->suffix,
                            "', so Spark would read its compressed bytes as text: name it so (in lower case), or "
                            "unpack it."));
}

// The message of an error that stopped the reading of a file: an OSError's reason, without the path
// Python repeats.
inline std::string reason_of(py::error_already_set& error) {
    py::object reason = py::getattr(error.value(), "strerror", qv::none());
    return qv::str(reason.is_none() ? py::str(error.value()) : py::str(reason));
}

// The bytes a read gave, without a copy.
inline std::string_view bytes_of(py::handle block) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(block.ptr(), &data, &size) != 0) throw py::error_already_set();
    return {data, static_cast<size_t>(size)};
}

// Hands a block of the file's bytes to its records: false once they need no more.
inline bool feed_block(py::handle block, CsvRecords& records) {
    std::string_view bytes = bytes_of(block);
    return bytes.empty() || records.feed(bytes.data(), bytes.size());
}

// Inflates a deflate stream (zlib's format, as Hadoop writes it) a block at a time, so that memory
// stays flat however much a block inflates: false when the stream ends before its end.
inline bool feed_inflated(py::handle raw, CsvRecords& records) {
    py::object inflater = qv::import("zlib").attr("decompressobj")();
    py::object read = raw.attr("read");
    bool empty = true;
    for (py::object packed = read(kCheckBlock); py::len(packed) > 0; packed = read(kCheckBlock)) {
        empty = false;
        for (py::object rest = packed;;) {
            py::object block = inflater.attr("decompress")(rest, kCheckBlock);
            if (!feed_block(block, records)) return true;
            rest = inflater.attr("unconsumed_tail");
            if (py::len(rest) == 0 && py::len(block) < static_cast<size_t>(kCheckBlock)) break;
        }
        if (qv::truthy(inflater.attr("eof"))) return true;
    }
    return empty;
}

// Feeds `records` the file's bytes, decompressed as Spark will by the file's suffix: false when a
// deflate stream ends early (gzip and bzip2 raise EOFError).
inline bool feed_file(py::handle raw, const Codec* codec, CsvRecords& records) {
    std::string_view name = codec ? codec->name : "";
    if (name == "deflate") return feed_inflated(raw, records);
    py::object file = py::reinterpret_borrow<py::object>(raw);
    if (name == "gzip") file = qv::import("gzip").attr("GzipFile")(py::arg("fileobj") = raw, py::arg("mode") = "rb");
    if (name == "bzip2") file = qv::import("bz2").attr("BZ2File")(raw);
    py::object read = file.attr("read");
    for (py::object block = read(kCheckBlock); py::len(block) > 0 && feed_block(block, records);
         block = read(kCheckBlock)) {
    }
    return true;
}

[[noreturn]] inline void refuse_unreadable(py::handle file_path, py::error_already_set& error) {
    qv::value_error(qv::cat(file_named(file_path), " cannot be read: ", reason_of(error), "."));
}

[[noreturn]] inline void refuse_broken_archive(py::handle file_path, const Codec& codec) {
    qv::value_error(qv::cat(file_named(file_path), " is not a whole ", codec.name,
                            " archive (it is truncated or corrupt): the command reads every file whole."));
}

// The records of a file, read through the decompression Spark applies to its suffix. A file that
// cannot be read, or that is compressed in a way Spark or the check would not read, is refused by
// name.
inline CsvRecords records_of(py::handle file_path) {
    std::string name = qv::str(file_path);
    const Codec* codec = codec_of(name);
    py::object raw;
    try {
        raw = qv::builtin("open")(file_path, "rb");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        refuse_unreadable(file_path, error);
    }
    CsvRecords records;
    qv::with(raw, [&](py::object file) {
        try {
            refuse_unchecked_codec(file_path, codec, bytes_of(file.attr("read")(16)));
            file.attr("seek")(0);
            if (!feed_file(file, codec, records)) refuse_broken_archive(file_path, *codec);
        } catch (py::error_already_set& error) {
            bool broken = error.matches(PyExc_EOFError) || error.matches(PyExc_OSError) ||
                          error.matches(qv::import("zlib").attr("error").ptr());
            if (codec && broken) refuse_broken_archive(file_path, *codec);
            if (!error.matches(PyExc_OSError)) throw;
            refuse_unreadable(file_path, error);
        }
    });
    records.finish();
    return records;
}

// ---- Refusals ------------------------------------------------------------------------------------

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

// Refuses what Spark would misread without a word; the messages show no cell of the file. Not UTF-8
// first: nothing else can be told of such a file. Then another separator: its rows may hold commas
// too (decimal commas), which are not the fault.
inline void refuse_misread_file(py::handle file_path, const CsvRecords& records) {
    size_t line = records.fault_line();
    if (records.fault() == Fault::kNotUtf8)
        qv::value_error(qv::cat(line_of(line, file_path),
                                " is not UTF-8 text: the command reads UTF-8 (from Excel, save as \"CSV UTF-8\"); "
                                "convert the file to UTF-8."));
    if (auto delimiter = other_delimiter(records)) {
        py::str shown = py::repr(py::str(std::string(1, *delimiter)));
        qv::value_error(qv::cat(file_named(file_path), " seems to be separated by ", shown,
                                " (its header reads as one column): the command reads comma-separated files, and "
                                "a one-column file whose header holds ", shown, " must quote it."));
    }
    switch (records.fault()) {
        case Fault::kNone:
        case Fault::kNotUtf8: return;
        case Fault::kExtraFields:
            qv::value_error(qv::cat(line_of(line, file_path), " has ", records.fault_fields(), " fields, more than the ",
                                    records.header_fields(), " of its header: a cell that holds a comma must be quoted."));
        case Fault::kTooManyFields:
            qv::value_error(qv::cat(line_of(line, file_path), " has ", records.fault_fields(), " fields, more than the ",
                                    kSparkMaxColumns, " columns Spark's CSV reader reads."));
        case Fault::kOpenQuote:
            qv::value_error(qv::cat(file_named(file_path), " has a quoted cell, opened on line ", line,
                                    ", that is never closed: the rest of the file would be read as that one cell."));
        case Fault::kTextAfterQuote:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " has text after the closing quote of a quoted cell: a quoted cell ends at its "
                                    "closing quote, and a quote inside it is written doubled (\"\")."));
        case Fault::kBackslashEscape:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " looks written with backslash escapes (\\\" for a quote inside a quoted cell, "
                                    "\\\\ for a backslash), which the command would misread: it reads a quote inside "
                                    "a quoted cell written doubled (\"\") and a backslash as it is; write the file "
                                    "so (from Spark, with escape='\"')."));
        case Fault::kMixedLineEnds:
            qv::value_error(qv::cat(line_of(line, file_path), " ends in ", name_of(records.odd_line_end()),
                                    ", but line ", records.line_end_line(), " ends in ", name_of(records.line_end()),
                                    ": Spark splits a file's rows at one kind of line end and leaves the other in "
                                    "the cells; make the file's line ends one kind."));
        case Fault::kCrCrLf:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " ends in CR CR LF (\\r\\r\\n), as Python's csv module writes into a file opened "
                                    "on Windows without newline='': Spark cannot split such rows; write each row's "
                                    "line end once (open the file with newline='')."));
        case Fault::kBlankLine:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " holds nothing but spaces or tabs, which Spark would read as a row: delete it."));
        case Fault::kOnlyByteOrderMark:
            qv::value_error(qv::cat(file_named(file_path),
                                    " holds nothing but a byte order mark, which Spark reads as a header of one "
                                    "column: delete the file."));
    }
}

// The files read hold no row (a header at most): nothing to learn from.
[[noreturn]] inline void refuse_no_rows(py::handle first_path, size_t files) {
    if (files == 1) qv::value_error(qv::cat(file_named(first_path), " has no rows: there is nothing to learn from."));
    qv::value_error(qv::cat(file_named(first_path), " and the ", files - 1, files == 2 ? " other file" : " other files",
                            " read with it have no rows: there is nothing to learn from."));
}

// ---- What the check tells the reading and the writing ---------------------------------------------

// The files that end their lines in one kind, which Spark's reader is told; and the columns that hold a
// value in one of them (a column empty in all of them reads as text there, whatever it is elsewhere).
struct FileGroup {
    LineEnd line_end = LineEnd::kNone;
    py::list paths;
    std::vector<bool> valued;
};

struct CheckedFiles {
    std::vector<FileGroup> groups;  // one per kind of line end, in the order first met
    std::vector<TimeForm> times;  // by the header's position
    py::list columns;  // the names the read gives the header's positions, once the files are read
};

inline FileGroup& group_of(CheckedFiles& checked, LineEnd end) {
    for (auto& group : checked.groups)
        if (group.line_end == end) return group;
    checked.groups.push_back(FileGroup{end, py::list(), {}});
    return checked.groups.back();
}

inline void add_to_group(FileGroup& group, py::handle file_path, const CsvRecords& records) {
    group.paths.append(file_path);
    const auto& valued = records.valued();
    group.valued.resize(std::max(group.valued.size(), valued.size()), false);
    for (size_t i = 0; i < valued.size(); ++i) group.valued[i] = group.valued[i] || valued[i];
}

inline void add_times(CheckedFiles& checked, const CsvRecords& records) {
    const auto& times = records.times();
    checked.times.resize(std::max(checked.times.size(), times.size()));
    for (size_t i = 0; i < times.size(); ++i) checked.times[i].merge(times[i]);
}

// Spark reads every file by one header's columns, by position: each file read must be well formed
// and have the first one's header, and one of them must hold a row. The files are grouped by the kind
// of their line ends, each kind to be read with its own; a file without a line break (a header alone)
// joins the first group.
inline CheckedFiles check_csv_files(py::handle file_paths) {
    CheckedFiles checked;
    py::object first_path = qv::none();
    py::object first_file = qv::none();
    std::vector<std::string> first_header;
    std::vector<std::pair<py::object, CsvRecords>> unbroken;
    size_t files = 0;
    bool rows = false;
    for (auto file_path : file_paths) {
        if (files++ == 0) first_file = py::reinterpret_borrow<py::object>(file_path);
        CsvRecords records = records_of(file_path);
        refuse_misread_file(file_path, records);
        rows = rows || records.has_rows();
        if (records.header_fields() > 0) {
            if (first_path.is_none()) {
                first_path = py::reinterpret_borrow<py::object>(file_path);
                first_header = records.header();
            } else if (records.header() != first_header) {
                qv::value_error(qv::cat(file_named(file_path), " has another header than ", qv::Repr{first_path},
                                        ": the files the command reads together must share one header line."));
            }
        }
        add_times(checked, records);
        if (records.line_end() == LineEnd::kNone)
            unbroken.emplace_back(py::reinterpret_borrow<py::object>(file_path), std::move(records));
        else
            add_to_group(group_of(checked, records.line_end()), file_path, records);
    }
    if (files > 0 && !rows) refuse_no_rows(first_file, files);
    FileGroup& first_group = checked.groups.empty() ? group_of(checked, LineEnd::kNone) : checked.groups.front();
    for (const auto& [path, records] : unbroken) add_to_group(first_group, path, records);
    return checked;
}

}  // namespace csv_check
