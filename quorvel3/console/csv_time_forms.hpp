// Which cells are dates and timestamps, and how a column writes its timestamps, as the CSV check learns
// it from the cells it reads and the command writes them back: the shape of one cell, and the forms of a
// column over every file read.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace csv_check {

// The offset after a timestamp: none, Z, +02:00, +0200 or +02.
enum class Offset : uint8_t { kNone, kZulu, kColon, kCompact, kHours };
constexpr size_t kOffsets = 5;

// One cell's timestamp as Spark reads it by default: yyyy-MM-dd, a 'T' or a space, HH:mm, and
// optionally :ss, a fraction of a second and an offset.
struct TimeShape {
    char separator;
    bool seconds;
    Offset offset;
    int fraction_digits;
};

// The longest cell read as a timestamp: 29 characters and an offset of 6.
constexpr size_t kTimeCellMax = 35;

inline bool digits_at(std::string_view text, size_t from, size_t count) {
    if (text.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

inline bool char_at(std::string_view text, size_t at, char c) { return at < text.size() && text[at] == c; }

// The number that `count` digits at `from` write (digits_at holds).
inline int number_at(std::string_view text, size_t from, size_t count) {
    int number = 0;
    for (size_t i = from; i < from + count; ++i) number = number * 10 + (text[i] - '0');
    return number;
}

// A day of the proleptic Gregorian calendar from year 1 on (Python's dates, as the synthesizer gives them back).
inline bool is_day(int year, int month, int day) {
    static constexpr int kDaysOfMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDaysOfMonth[month - 1] + (month == 2 && leap ? 1 : 0);
}

// yyyy-MM-dd at the start of `text`, a real day: Spark's reader fails the whole read on 2021-02-30 in a
// date column, and reads it as missing in a timestamp column.
inline bool day_at_start(std::string_view text) {
    return digits_at(text, 0, 4) && char_at(text, 4, '-') && digits_at(text, 5, 2) && char_at(text, 7, '-') &&
           digits_at(text, 8, 2) && is_day(number_at(text, 0, 4), number_at(text, 5, 2), number_at(text, 8, 2));
}

// A date as Spark's reader reads one by default, and writes it.
inline bool is_date(std::string_view cell) { return cell.size() == 10 && day_at_start(cell); }

// An offset of hours and minutes that Java takes (up to 18 hours either way); Spark's reader fails the
// whole read on another.
inline bool offset_in_range(int hours, int minutes) {
    return minutes < 60 && (hours < 18 || (hours == 18 && minutes == 0));
}

inline std::optional<Offset> offset_of(std::string_view rest) {
    if (rest.empty()) return Offset::kNone;
    if (rest == "Z") return Offset::kZulu;
    if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
    if (rest.size() == 3 && digits_at(rest, 1, 2) && offset_in_range(number_at(rest, 1, 2), 0)) return Offset::kHours;
    if (rest.size() == 5 && digits_at(rest, 1, 4) && offset_in_range(number_at(rest, 1, 2), number_at(rest, 3, 2)))
        return Offset::kCompact;
    if (rest.size() == 6 && digits_at(rest, 1, 2) && rest[3] == ':' && digits_at(rest, 4, 2) &&
        offset_in_range(number_at(rest, 1, 2), number_at(rest, 4, 2)))
        return Offset::kColon;
    return std::nullopt;
}

// A real day and time of day; Spark's reader reads an hour 24 or a minute 60 as missing. An offset needs
// the seconds before it: Spark reads 10:59+02:00 as missing too.
inline std::optional<TimeShape> time_shape(std::string_view cell) {
    if (cell.size() < 16 || cell.size() > kTimeCellMax || !day_at_start(cell)) return std::nullopt;
    if (cell[10] != 'T' && cell[10] != ' ') return std::nullopt;
    if (!digits_at(cell, 11, 2) || cell[13] != ':' || !digits_at(cell, 14, 2)) return std::nullopt;
    if (number_at(cell, 11, 2) > 23 || number_at(cell, 14, 2) > 59) return std::nullopt;
    TimeShape shape{cell[10], false, Offset::kNone, 0};
    size_t at = 16;
    if (at < cell.size() && cell[at] == ':') {
        if (!digits_at(cell, at + 1, 2) || number_at(cell, at + 1, 2) > 59) return std::nullopt;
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
    if (!offset || (*offset != Offset::kNone && !shape.seconds)) return std::nullopt;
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

}  // namespace csv_check
