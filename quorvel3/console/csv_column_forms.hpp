// What a CSV column is, as the check learns it from the cells it reads: each cell's form (an integer, a
// decimal or scientific number, a boolean, a date, a timestamp, a missing value's mark, or text), the
// column's type over all its cells, widened as Spark's own inference widens types, and how the column
// writes its values and its missing cells, so that the command reads it by that type and writes it back
// in that form. Every cell of a typed column is one that Spark's reader parses as that type (a cell it
// cannot parse would be read as missing), or a mark that the command reads as missing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string_view>

#include "csv_time_forms.hpp"

namespace csv_check {

// A column's type, by Spark's types: int, bigint, double, boolean, date, timestamp_ntz and timestamp.
// kNone: no value yet; kText: anything else (string).
enum class ColumnType : uint8_t { kNone, kInt, kLong, kDouble, kBoolean, kDate, kTimestampNtz, kTimestamp, kText };

// The cells that mark a missing value in a column of one type, quoted or not: R's NA, N/A, SQL's NULL and
// null. In a text column they are text.
constexpr std::array<std::string_view, 4> kMissingMarks = {"NA", "N/A", "NULL", "null"};
constexpr uint8_t kNoMark = kMissingMarks.size();

// How a boolean is spelled: true (Spark), True (pandas), TRUE (Excel), or otherwise (tRuE).
enum class Spelling : uint8_t { kLower, kCapital, kUpper, kOther };
constexpr size_t kSpellings = 3;  // the three a column may be written in

// What one cell is: small, as the check makes one for every cell (16 bytes, returned in registers).
struct CellForm {
    ColumnType type = ColumnType::kText;  // kNone for a missing value's mark
    uint8_t mark = kNoMark;  // a missing value's mark: its place in kMissingMarks
    bool scientific = false;  // a number with an exponent
    bool plain = false;  // a number in plain digits (NaN and the infinities are neither)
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
            form.plain = true;
        } else if (state_ == State::kFraction || (state_ == State::kPoint && whole_digits_ > 0)) {
            form.type = ColumnType::kDouble;
            form.plain = true;
            form.decimals = static_cast<int16_t>(std::min(decimals_, kMostDecimals));
        } else if (state_ == State::kExponentDigits) {
            form.type = ColumnType::kDouble;
            form.scientific = true;
            long exponent = exponent_negative_ ? -exponent_ : exponent_;
            form.decimals = static_cast<int16_t>(std::clamp(decimals_ - exponent, 0L, long{kMostDecimals}));
        }
        return form;
    }

  private:
    enum class State { kStart, kSign, kWhole, kPoint, kFraction, kExponent, kExponentSign, kExponentDigits, kNot };

    static constexpr size_t kLongDigits = 19;
    // The most decimals Java's DecimalFormat writes of a double; an exponent's value is followed no further.
    static constexpr int kMostDecimals = 340;
    static constexpr long kExponentMost = 100000;

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // A run of digits, where the state allows them: whole digits, a fraction's, an exponent's.
    void digits(const char* begin, const char* end) {
        switch (state_) {
            case State::kStart:
            case State::kSign:
            case State::kWhole: return whole(begin, end);
            case State::kPoint:
            case State::kFraction:
                decimals_ += static_cast<int>(end - begin);
                state_ = State::kFraction;
                return;
            case State::kExponent:
            case State::kExponentSign:
            case State::kExponentDigits:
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
            state_ = State::kExponent;
        } else if (state_ == State::kExponent && sign) {
            exponent_negative_ = c == '-';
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
    bool exponent_negative_ = false;
    long exponent_ = 0;  // the exponent's digits, up to kExponentMost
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
// Java writes and reads them.
inline bool is_special_double(std::string_view cell) {
    for (std::string_view special : {"NaN", "Inf", "-Inf", "Infinity", "+Infinity", "-Infinity"})
        if (cell == special) return true;
    return false;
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
    } else if (is_special_double(cell)) {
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

inline bool integral(ColumnType type) { return type == ColumnType::kInt || type == ColumnType::kLong; }
inline bool numeric(ColumnType type) { return integral(type) || type == ColumnType::kDouble; }
inline bool temporal(ColumnType type) {
    return type == ColumnType::kDate || type == ColumnType::kTimestampNtz || type == ColumnType::kTimestamp;
}

// A column's type and how it writes its values and its missing cells, over the cells of every file read.
class ColumnForm {
  public:
    void observe(const CellForm& cell) {
        ++cells_[cell.mark];
        widen(cell.type);
        if (numeric(cell.type)) {
            decimals_ = std::max<int>(decimals_, cell.decimals);
            scientific_ = scientific_ || cell.scientific;
            plain_ = plain_ || cell.plain;
        } else if (cell.type == ColumnType::kBoolean && cell.spelling != Spelling::kOther) {
            ++spellings_[static_cast<size_t>(cell.spelling)];
        } else if (cell.type == ColumnType::kTimestampNtz || cell.type == ColumnType::kTimestamp) {
            times_.observe(cell.time);
        } else if (cell.type == ColumnType::kDate) {
            times_.observe_date();
        }
    }

    // The rows of the file read: those without a cell observed are missing (an empty cell, or none).
    void observe_rows(size_t rows) { rows_ += rows; }

    void merge(const ColumnForm& other) {
        if (other.type_ != ColumnType::kNone) widen(other.type_);
        decimals_ = std::max(decimals_, other.decimals_);
        scientific_ = scientific_ || other.scientific_;
        plain_ = plain_ || other.plain_;
        for (size_t i = 0; i < kSpellings; ++i) spellings_[i] += other.spellings_[i];
        times_.merge(other.times_);
        for (size_t i = 0; i < cells_.size(); ++i) cells_[i] += other.cells_[i];
        rows_ += other.rows_;
    }

    ColumnType type() const { return type_; }
    // A column of one type (not text) that marks missing values: its marks are read as missing.
    bool reads_marks_as_missing() const {
        return type_ != ColumnType::kNone && type_ != ColumnType::kText &&
               std::any_of(cells_.begin(), cells_.begin() + kNoMark, [](size_t count) { return count > 0; });
    }
    // How such a column writes most of its missing cells: the mark, or empty (also for any other column).
    std::string_view missing_written() const {
        if (!reads_marks_as_missing()) return "";
        size_t most = std::max_element(cells_.begin(), cells_.begin() + kNoMark) - cells_.begin();
        size_t empty = rows_ - std::accumulate(cells_.begin(), cells_.end(), size_t{0});
        return cells_[most] > empty ? kMissingMarks[most] : "";
    }
    // Numbers: the most digits after the point that a value needs in plain digits (1.3e-05 needs 6), and
    // whether every value is written with an exponent.
    int decimals() const { return decimals_; }
    bool scientific() const { return scientific_ && !plain_; }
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
    int decimals_ = 0;
    bool scientific_ = false;  // any number with an exponent
    bool plain_ = false;  // any in plain digits
    std::array<size_t, kSpellings> spellings_{};
    TimeForm times_;
    std::array<size_t, kMissingMarks.size() + 1> cells_{};  // each mark's, by its place, then the values'
    size_t rows_ = 0;
};

}  // namespace csv_check
