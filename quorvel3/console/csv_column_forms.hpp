// What a CSV column is, as the check learns it from the cells it reads: each cell's form (an integer, a
// decimal or scientific number, NaN or an infinity, a boolean, a date, a timestamp, a missing value's
// mark, or text), the column's type over all its cells, widened as Spark's own inference widens types,
// and how the column writes its values, its missing cells and its empty strings, so that the command
// reads it by that type and writes it back in that form. Every cell of a typed column is one that
// Spark's reader parses as that type (a cell it cannot parse would be read as missing), or one that the
// command reads as text first: a mark that it reads as missing, an empty string (""), missing there too,
// or NaN or an infinity as Python writes them (nan, inf), which it spells as Java reads them.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string_view>
#include <utility>

#include "csv_time_forms.hpp"

namespace csv_check {

// A column's type, by Spark's types: int, bigint, double, boolean, date, timestamp_ntz and timestamp.
// kNone: no value yet; kText: anything else (string).
enum class ColumnType : uint8_t { kNone, kInt, kLong, kDouble, kBoolean, kDate, kTimestampNtz, kTimestamp, kText };

inline bool integral(ColumnType type) { return type == ColumnType::kInt || type == ColumnType::kLong; }
inline bool numeric(ColumnType type) { return integral(type) || type == ColumnType::kDouble; }
inline bool temporal(ColumnType type) {
    return type == ColumnType::kDate || type == ColumnType::kTimestampNtz || type == ColumnType::kTimestamp;
}

// The cells that mark a missing value in a column of one type, quoted or not: R's NA, N/A, SQL's NULL and
// null. In a text column they are text.
constexpr std::array<std::string_view, 4> kMissingMarks = {"NA", "N/A", "NULL", "null"};
constexpr uint8_t kNoMark = kMissingMarks.size();

// How a cell writes a number.
enum class Notation : uint8_t {
    kNone,  // not a number
    kInteger,  // digits alone: 17
    kPoint,  // digits and a point: 17.0, 18.5, .5
    kExponent,  // an exponent: 1e+05, 1.5E-3
    kNaN,
    kInfinity,  // as Spark's reader reads it: Inf, -Inf, Infinity, +Infinity, -Infinity
    // As Python writes them (pandas, DuckDB), which Spark's reader does not read: nan, and inf and -inf.
    kLowerNaN,
    kLowerInfinity,
};
constexpr size_t kNotations = 8;

// NaN and the infinities as Python writes them, and as Java reads them.
constexpr std::pair<std::string_view, std::string_view> kJavaSpellings[] = {
    {"nan", "NaN"}, {"inf", "Infinity"}, {"-inf", "-Infinity"}};

// How a boolean is spelled: true (Spark), True (pandas), TRUE (Excel), or otherwise (tRuE).
enum class Spelling : uint8_t { kLower, kCapital, kUpper, kOther };
constexpr size_t kSpellings = 3;  // the three a column may be written in

// How a number in exponent notation writes itself: 4.4e-05 has 2 significant digits, 1 after the point,
// a lower-case e and an exponent of 2 digits after its sign. Read apart from a cell's form, which stays
// small, and only of a cell whose form has an exponent.
struct ExponentShape {
    uint8_t significant;  // the mantissa's digits from the first that is not 0 to the last, at most 255
    uint8_t decimals;  // the mantissa's digits after its point, at most 255
    uint8_t digits;  // the exponent's, leading zeros included, at most 255
    bool upper;  // E
    char sign;  // '+', '-', or 0 (none)
};

// What one cell is: small, as the check makes one for every cell (16 bytes, returned in registers).
struct CellForm {
    ColumnType type = ColumnType::kText;  // kNone for a missing value's mark
    uint8_t mark = kNoMark;  // a missing value's mark: its place in kMissingMarks
    Notation notation = Notation::kNone;  // a number's
    bool whole = false;  // a number whose value is whole: 17, 17.0, 1e+05
    Spelling spelling = Spelling::kOther;  // a boolean's
    int16_t decimals = 0;  // a number: the digits after its point in plain digits (1.3e-05: 6)
    TimeShape time{};  // a timestamp's
};
static_assert(sizeof(CellForm) <= 16, "a cell's form is returned in registers");

// A number as Java's parsers (Integer, Long, BigDecimal, Double), which Spark's reader uses, all take it:
// a sign, digits with a point or not ("1.", ".5"), an exponent ("1e5", "1.5E-3"); never Java's suffixes
// ("30d", "1F"), spaces or control characters, which Double.parseDouble takes too. Read a piece at a
// time, and no further than its first character that no number holds.
class NumberScan {
  public:
    void take(const char* data, size_t size) {
        const char* end = data + size;
        while (data != end && state_ != State::kNot) {
            const char* run = data;
            while (data != end && is_digit(*data)) ++data;
            if (data != run) digits(run, data);
            if (data != end) step(*data++);
        }
    }

    // The number the whole cell writes; text if it is none.
    CellForm form() const {
        CellForm form;
        if (state_ == State::kWhole) {
            form = integer();
            form.notation = integral(form.type) ? Notation::kInteger : Notation::kNone;
            form.whole = integral(form.type);
        } else if (state_ == State::kFraction || (state_ == State::kPoint && whole_digits_ > 0)) {
            form.type = ColumnType::kDouble;
            form.notation = Notation::kPoint;
            form.whole = last_nonzero_decimal_ == 0;
            form.decimals = static_cast<int16_t>(std::min(decimals_, kMostDecimals));
        } else if (state_ == State::kExponentDigits) {
            form.type = ColumnType::kDouble;
            form.notation = Notation::kExponent;
            long exponent = exponent_negative_ ? -exponent_ : exponent_;
            // Whole where the exponent moves every digit of the fraction before the point (1.5e1), or
            // where every digit is 0.
            form.whole = last_nonzero_decimal_ <= exponent || (significant_ == 0 && last_nonzero_decimal_ == 0);
            form.decimals = static_cast<int16_t>(std::clamp(decimals_ - exponent, 0L, long{kMostDecimals}));
        }
        return form;
    }

    // How the number writes its exponent, where its form is one with an exponent (kExponent).
    ExponentShape exponent_shape() const {
        return ExponentShape{byte(significant_digits()), byte(decimals_), byte(exponent_digits_), exponent_upper_,
                             exponent_sign_};
    }

  private:
    enum class State { kStart, kSign, kWhole, kPoint, kFraction, kExponent, kExponentSign, kExponentDigits, kNot };

    static constexpr size_t kLongDigits = 19;
    // The most decimals Java's DecimalFormat writes of a double; an exponent's value is followed no further.
    static constexpr int kMostDecimals = 340;
    static constexpr long kExponentMost = 100000;

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static uint8_t byte(size_t count) { return static_cast<uint8_t>(std::min<size_t>(count, UINT8_MAX)); }

    // The mantissa's digits from its first that is not 0 to its last, a whole one counted (1.50e3 and
    // 0.015e5: 2, 10e3: 2).
    size_t significant_digits() const {
        if (significant_ > 0) return significant_ + last_nonzero_decimal_;
        return first_nonzero_decimal_ == 0 ? 0 : last_nonzero_decimal_ - first_nonzero_decimal_ + 1;
    }

    // A run of digits, where the state allows them: whole digits, a fraction's, an exponent's.
    void digits(const char* begin, const char* end) {
        switch (state_) {
            case State::kStart:
            case State::kSign:
            case State::kWhole: return whole(begin, end);
            case State::kPoint:
            case State::kFraction:
                if (significant_ == 0 && first_nonzero_decimal_ == 0)
                    for (const char* first = begin; first != end; ++first)
                        if (*first != '0') {
                            first_nonzero_decimal_ = decimals_ + static_cast<int>(first - begin) + 1;
                            break;
                        }
                for (const char* last = end; last != begin; --last)
                    if (last[-1] != '0') {
                        last_nonzero_decimal_ = decimals_ + static_cast<int>(last - begin);
                        break;
                    }
                decimals_ += static_cast<int>(end - begin);
                state_ = State::kFraction;
                return;
            case State::kExponent:
            case State::kExponentSign:
            case State::kExponentDigits:
                exponent_digits_ += end - begin;
                for (; begin != end; ++begin) exponent_ = std::min(exponent_ * 10 + (*begin - '0'), kExponentMost);
                state_ = State::kExponentDigits;
                return;
            case State::kNot: return;
        }
    }

    void whole(const char* begin, const char* end) {
        state_ = State::kWhole;
        whole_digits_ += end - begin;
        if (significant_ == 0)
            while (begin != end && *begin == '0') ++begin;
        significant_ += end - begin;
        if (significant_ <= kLongDigits)
            for (; begin != end; ++begin) value_ = value_ * 10 + static_cast<unsigned>(*begin - '0');
    }

    // A character that is not a digit.
    void step(char c) {
        bool exponent = c == 'e' || c == 'E';
        bool sign = c == '+' || c == '-';
        if (state_ == State::kStart && sign) {
            negative_ = c == '-';
            plus_ = c == '+';
            state_ = State::kSign;
        } else if ((state_ == State::kStart || state_ == State::kSign || state_ == State::kWhole) && c == '.') {
            state_ = State::kPoint;
        } else if (exponent && (state_ == State::kWhole || state_ == State::kFraction ||
                                (state_ == State::kPoint && whole_digits_ > 0))) {
            exponent_upper_ = c == 'E';
            state_ = State::kExponent;
        } else if (state_ == State::kExponent && sign) {
            exponent_negative_ = c == '-';
            exponent_sign_ = c;
            state_ = State::kExponentSign;
        } else {
            state_ = State::kNot;
        }
    }

    // Spark's int or bigint, as Java's Integer and Long read the digits. A code is text: digits led by a
    // zero or a '+' (a ZIP code, a phone number), which an integer would not write back; so is an integer
    // beyond 64 bits (an account number), which only a decimal or a double would hold.
    CellForm integer() const {
        bool code = plus_ || (whole_digits_ > 1 && significant_ < whole_digits_);
        uint64_t beyond = negative_ ? 1 : 0;  // the negative limits are one further from 0
        if (code) return CellForm{ColumnType::kText};
        if (significant_ <= 10 && value_ <= uint64_t{INT32_MAX} + beyond) return CellForm{ColumnType::kInt};
        if (significant_ <= kLongDigits && value_ <= uint64_t{INT64_MAX} + beyond) return CellForm{ColumnType::kLong};
        return CellForm{ColumnType::kText};
    }

    State state_ = State::kStart;
    bool negative_ = false;
    bool plus_ = false;
    size_t whole_digits_ = 0;
    size_t significant_ = 0;  // whole digits from the first that is not 0
    uint64_t value_ = 0;  // their value, while it fits a long's digits
    int decimals_ = 0;
    int last_nonzero_decimal_ = 0;  // the place after the point of the fraction's last digit that is not 0
    int first_nonzero_decimal_ = 0;  // and of its first, while no whole digit is (0: none yet)
    bool exponent_upper_ = false;
    char exponent_sign_ = 0;
    bool exponent_negative_ = false;
    long exponent_ = 0;  // the exponent's digits, up to kExponentMost
    size_t exponent_digits_ = 0;
};

// true or false in any case, as Java's equalsIgnoreCase reads them (in ASCII here).
inline bool is_boolean(std::string_view cell) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    auto is = [&](std::string_view word) {
        return cell.size() == word.size() &&
               std::equal(cell.begin(), cell.end(), word.begin(), [&](char a, char b) { return lower(a) == b; });
    };
    return is("true") || is("false");
}

inline Spelling spelling_of(std::string_view word) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    size_t capitals = std::count_if(word.begin(), word.end(), upper);
    if (capitals == 0) return Spelling::kLower;
    if (capitals == word.size()) return Spelling::kUpper;
    if (capitals == 1 && upper(word[0])) return Spelling::kCapital;
    return Spelling::kOther;
}

// NaN and the infinities as Spark's reader spells them (its nanValue, positiveInf and negativeInf) and as
// Java writes and reads them, and as Python writes them (kNone: none of them).
inline Notation special_double_of(std::string_view cell) {
    if (cell == "NaN") return Notation::kNaN;
    for (std::string_view infinity : {"Inf", "-Inf", "Infinity", "+Infinity", "-Infinity"})
        if (cell == infinity) return Notation::kInfinity;
    if (cell == "nan") return Notation::kLowerNaN;
    if (cell == "inf" || cell == "-inf") return Notation::kLowerInfinity;
    return Notation::kNone;
}

inline uint8_t missing_mark_of(std::string_view cell) {
    return static_cast<uint8_t>(std::find(kMissingMarks.begin(), kMissingMarks.end(), cell) - kMissingMarks.begin());
}

// What a whole cell is. Four digits and a '-' start a date or a timestamp, never a number (whose '-'
// follows its sign or its exponent's e).
inline CellForm cell_form(std::string_view cell) {
    CellForm form;
    if (digits_at(cell, 0, 4) && char_at(cell, 4, '-')) {
        if (is_date(cell)) {
            form.type = ColumnType::kDate;
        } else if (auto shape = time_shape(cell)) {
            form.type = shape->offset == Offset::kNone ? ColumnType::kTimestampNtz : ColumnType::kTimestamp;
            form.time = *shape;
        }
        return form;
    }
    NumberScan number;
    number.take(cell.data(), cell.size());
    form = number.form();
    if (form.type != ColumnType::kText) return form;
    if (is_boolean(cell)) {
        form.type = ColumnType::kBoolean;
        form.spelling = spelling_of(cell);
    } else if ((form.notation = special_double_of(cell)) != Notation::kNone) {
        form.type = ColumnType::kDouble;
    } else if ((form.mark = missing_mark_of(cell)) != kNoMark) {
        form.type = ColumnType::kNone;
    }
    return form;
}

// The text of a cell as far as the check needs it: whole up to kCellPrefix characters; a longer cell can
// only be a number, so only that is followed (and a long text stops costing at its first letter).
class CellText {
  public:
    static constexpr size_t kCellPrefix = 48;
    static_assert(kCellPrefix > kTimeCellMax, "a timestamp fits the prefix");

    void take(const char* data, size_t size) {
        if (!long_ && size_ + size <= kCellPrefix) {
            std::memcpy(prefix_.data() + size_, data, size);
            size_ += size;
            return;
        }
        if (!long_) {
            long_ = true;
            number_.take(prefix_.data(), size_);
        }
        number_.take(data, size);
    }

    CellForm form() const {
        if (!long_) return cell_form(std::string_view(prefix_.data(), size_));
        return number_.form();
    }

    // Of a cell whose form has an exponent: the prefix read again, a number alone.
    ExponentShape exponent_shape() const {
        if (long_) return number_.exponent_shape();
        NumberScan number;
        number.take(prefix_.data(), size_);
        return number.exponent_shape();
    }

    void clear() {
        size_ = 0;
        if (long_) number_ = NumberScan{};
        long_ = false;
    }

  private:
    std::array<char, kCellPrefix> prefix_;
    size_t size_ = 0;
    bool long_ = false;  // past the prefix: read by number_
    NumberScan number_;
};

// How a column writes its exponents, over the cells that write one: the most significant digits a
// value carries, the fewest digits a mantissa writes after its point (Java writes 1.0E-6, printf's %.2e
// 1.00e-06), the e's case and the sign of a positive exponent as most cells write them, and the fewest
// digits an exponent is written with (4.4e-05 and 7e+06: 2 significant digits, 0 decimals, e, a '+', 2
// digits).
class ExponentForm {
  public:
    void observe(const ExponentShape& shape) {
        significant_ = std::max<int>(significant_, shape.significant);
        fewest_decimals_ = std::min<int>(fewest_decimals_, shape.decimals);
        fewest_digits_ = std::min<int>(fewest_digits_, shape.digits);
        ++(shape.upper ? upper_ : lower_);
        if (shape.sign != '-') ++(shape.sign == '+' ? signed_positive_ : bare_positive_);
    }

    void merge(const ExponentForm& other) {
        significant_ = std::max(significant_, other.significant_);
        fewest_decimals_ = std::min(fewest_decimals_, other.fewest_decimals_);
        fewest_digits_ = std::min(fewest_digits_, other.fewest_digits_);
        upper_ += other.upper_;
        lower_ += other.lower_;
        signed_positive_ += other.signed_positive_;
        bare_positive_ += other.bare_positive_;
    }

    // At least 1: a value's digits, 0 included.
    int significant() const { return std::max(significant_, 1); }
    int fewest_decimals() const { return fewest_decimals_ == INT_MAX ? 0 : fewest_decimals_; }
    int digits() const { return fewest_digits_ == INT_MAX ? 1 : fewest_digits_; }
    bool upper() const { return upper_ > lower_; }
    // A positive exponent is written with its '+' (as C's printf, Python and R write every exponent),
    // unless most cells write one without it (as Java does).
    bool plus() const { return signed_positive_ >= bare_positive_; }

  private:
    int significant_ = 0;
    int fewest_decimals_ = INT_MAX;
    int fewest_digits_ = INT_MAX;
    size_t upper_ = 0, lower_ = 0;
    size_t signed_positive_ = 0, bare_positive_ = 0;
};

// How a column writes its numbers, over every file read: in which notations, its whole values bare (17,
// 1e+05) or with a point (17.0), with how many digits after the point, and its exponents.
class NumberForm {
  public:
    void observe(const CellForm& cell) {
        ++notations_[static_cast<size_t>(cell.notation)];
        decimals_ = std::max<int>(decimals_, cell.decimals);
        if (cell.notation == Notation::kPoint)
            fewest_point_decimals_ = std::min<int>(fewest_point_decimals_, cell.decimals);
        if (cell.whole) ++(cell.notation == Notation::kPoint ? whole_with_point_ : whole_bare_);
    }

    void observe_exponent(const ExponentShape& shape) { exponents_.observe(shape); }

    void merge(const NumberForm& other) {
        for (size_t i = 0; i < kNotations; ++i) notations_[i] += other.notations_[i];
        decimals_ = std::max(decimals_, other.decimals_);
        fewest_point_decimals_ = std::min(fewest_point_decimals_, other.fewest_point_decimals_);
        exponents_.merge(other.exponents_);
        whole_bare_ += other.whole_bare_;
        whole_with_point_ += other.whole_with_point_;
    }

    // The most digits after the point that a value needs in plain digits (1.3e-05 needs 6).
    int decimals() const { return decimals_; }
    // Every value is written with an exponent.
    bool scientific() const { return count(Notation::kExponent) > 0 && plain() == 0; }
    // The digits after the point that every value is written with, as a fixed decimal type writes them
    // (numeric(10,2): 15.50, 3.00); 0 where they are not all written so.
    int fixed_decimals() const {
        bool only_points = count(Notation::kPoint) > 0 && count(Notation::kInteger) + count(Notation::kExponent) == 0;
        return only_points && fewest_point_decimals_ == decimals_ ? decimals_ : 0;
    }
    // Whole values are written bare (17, 1e+05, as R and PostgreSQL write them) more often than with a
    // point (17.0, as pandas writes them).
    bool whole_values_bare() const { return whole_bare_ > whole_with_point_; }
    bool infinite() const { return count(Notation::kInfinity) + count(Notation::kLowerInfinity) > 0; }
    // NaN or an infinity spelt as Python writes them (nan, inf, -inf), which Spark's reader does not read.
    bool python_spellings() const { return count(Notation::kLowerNaN) + count(Notation::kLowerInfinity) > 0; }
    // Most NaN cells are spelt as Python writes them (nan, as its csv module does), not as Java (NaN).
    bool python_nan() const { return count(Notation::kLowerNaN) > count(Notation::kNaN); }
    const ExponentForm& exponents() const { return exponents_; }

  private:
    size_t count(Notation notation) const { return notations_[static_cast<size_t>(notation)]; }
    size_t plain() const { return count(Notation::kInteger) + count(Notation::kPoint); }

    std::array<size_t, kNotations> notations_{};
    int decimals_ = 0;
    int fewest_point_decimals_ = INT_MAX;  // of the values written with a point
    ExponentForm exponents_;
    size_t whole_bare_ = 0, whole_with_point_ = 0;
};

// A column's type and how it writes its values, its missing cells and its empty strings, over the cells of
// every file read.
class ColumnForm {
  public:
    void observe(const CellForm& cell) {
        ++cells_[cell.mark];
        widen(cell.type);
        if (numeric(cell.type)) {
            numbers_.observe(cell);
        } else if (cell.type == ColumnType::kBoolean && cell.spelling != Spelling::kOther) {
            ++spellings_[static_cast<size_t>(cell.spelling)];
        } else if (cell.type == ColumnType::kTimestampNtz || cell.type == ColumnType::kTimestamp) {
            times_.observe(cell.time);
        } else if (cell.type == ColumnType::kDate) {
            times_.observe_date();
        }
    }

    // How a cell of the column that writes a number with an exponent writes it.
    void observe_exponent(const ExponentShape& shape) { numbers_.observe_exponent(shape); }

    // A quoted empty cell (""), as PostgreSQL, DuckDB and Spark write an empty string (and a missing value
    // as an empty cell). It counts among the missing cells of a typed column.
    void observe_empty_string() { ++empty_strings_; }

    // The rows of the file read: those without a cell observed are missing (an empty cell, or none).
    void observe_rows(size_t rows) { rows_ += rows; }

    void merge(const ColumnForm& other) {
        if (other.type_ != ColumnType::kNone) widen(other.type_);
        numbers_.merge(other.numbers_);
        empty_strings_ += other.empty_strings_;
        for (size_t i = 0; i < kSpellings; ++i) spellings_[i] += other.spellings_[i];
        times_.merge(other.times_);
        for (size_t i = 0; i < cells_.size(); ++i) cells_[i] += other.cells_[i];
        rows_ += other.rows_;
    }

    ColumnType type() const { return type_; }
    // Of one type, not text.
    bool typed() const { return type_ != ColumnType::kNone && type_ != ColumnType::kText; }
    // A typed column that marks missing values: its marks are read as missing.
    bool reads_marks_as_missing() const {
        return typed() && std::any_of(cells_.begin(), cells_.begin() + kNoMark, [](size_t count) { return count > 0; });
    }
    // A typed column with cells that Spark's reader does not read as its type or as missing (NA, an empty
    // string read as one, inf): read as text first.
    bool read_as_text_first() const {
        return reads_marks_as_missing() || (typed() && (empty_strings_ > 0 || numbers_.python_spellings()));
    }
    // Cells written "": in a text column, its empty strings.
    bool empty_strings() const { return empty_strings_ > 0; }
    // How such a column writes most of its missing cells: the mark, or empty (also for any other column).
    std::string_view missing_written() const {
        if (!reads_marks_as_missing()) return "";
        size_t most = std::max_element(cells_.begin(), cells_.begin() + kNoMark) - cells_.begin();
        size_t empty = rows_ - std::accumulate(cells_.begin(), cells_.end(), size_t{0});
        return cells_[most] > empty ? kMissingMarks[most] : "";
    }
    const NumberForm& numbers() const { return numbers_; }
    // The spelling of most of its booleans (Spark's, true, when none is one of the three).
    Spelling spelling() const {
        return static_cast<Spelling>(std::max_element(spellings_.begin(), spellings_.end()) - spellings_.begin());
    }
    const TimeForm& times() const { return times_; }

  private:
    // As Spark's inference widens the types of two cells: integers to the wider integer, numbers
    // to double, a date and timestamps to the timestamp that holds both, anything else to text. A missing
    // value's mark (kNone) leaves the type as it is.
    void widen(ColumnType type) {
        if (type_ == ColumnType::kNone || type_ == type) {
            type_ = type;
        } else if (integral(type_) && integral(type)) {
            type_ = ColumnType::kLong;
        } else if (numeric(type_) && numeric(type)) {
            type_ = ColumnType::kDouble;
        } else if (temporal(type_) && temporal(type)) {
            type_ = std::max(type_, type);
        } else if (type_ != type && type != ColumnType::kNone) {
            type_ = ColumnType::kText;
        }
    }

    ColumnType type_ = ColumnType::kNone;
    NumberForm numbers_;
    std::array<size_t, kSpellings> spellings_{};
    TimeForm times_;
    std::array<size_t, kMissingMarks.size() + 1> cells_{};  // each mark's, by its place, then the values'
    size_t empty_strings_ = 0;
    size_t rows_ = 0;
};

}  // namespace csv_check
