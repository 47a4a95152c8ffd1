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
    bool beyond_years_in_utc;  // the instant, in UTC, lies before year 0001 or after 9999
    int16_t offset_minutes;  // east of UTC; 0 without an offset, which the session reads in UTC
    int16_t fraction_digits;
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

// The minutes east of UTC that an offset of Java's writes (offset_of holds).
inline int offset_minutes_of(std::string_view rest, Offset offset) {
    if (offset == Offset::kNone || offset == Offset::kZulu) return 0;
    int minutes = number_at(rest, 1, 2) * 60;
    if (offset == Offset::kCompact) minutes += number_at(rest, 3, 2);
    if (offset == Offset::kColon) minutes += number_at(rest, 4, 2);
    return rest[0] == '-' ? -minutes : minutes;
}

// A time on the calendar's first or last day that its offset moves out of years 0001-9999 in UTC
// (9999-12-31T23:59:59-05:00 is 10000-01-01 at 04:59:59 there).
inline bool beyond_years_in_utc(std::string_view cell, int offset_minutes) {
    int utc_minute = number_at(cell, 11, 2) * 60 + number_at(cell, 14, 2) - offset_minutes;
    std::string_view day = cell.substr(0, 10);
    return (day == "0001-01-01" && utc_minute < 0) || (day == "9999-12-31" && utc_minute >= 24 * 60);
}

// A real day and time of day; Spark's reader reads an hour 24 or a minute 60 as missing. An offset needs
// the seconds before it: Spark reads 10:59+02:00 as missing too.
inline std::optional<TimeShape> time_shape(std::string_view cell) {
    if (cell.size() < 16 || cell.size() > kTimeCellMax || !day_at_start(cell)) return std::nullopt;
    if (cell[10] != 'T' && cell[10] != ' ') return std::nullopt;
    if (!digits_at(cell, 11, 2) || cell[13] != ':' || !digits_at(cell, 14, 2)) return std::nullopt;
    if (number_at(cell, 11, 2) > 23 || number_at(cell, 14, 2) > 59) return std::nullopt;
    TimeShape shape{cell[10], false, Offset::kNone, false, 0, 0};
    size_t at = 16;
    if (at < cell.size() && cell[at] == ':') {
        if (!digits_at(cell, at + 1, 2) || number_at(cell, at + 1, 2) > 59) return std::nullopt;
        shape.seconds = true;
        at += 3;
        if (at < cell.size() && cell[at] == '.') {
            size_t first = ++at;
            while (at < cell.size() && cell[at] >= '0' && cell[at] <= '9') ++at;
            shape.fraction_digits = static_cast<int16_t>(at - first);
            if (shape.fraction_digits == 0) return std::nullopt;
        }
    }
    std::optional<Offset> offset = offset_of(cell.substr(at));
    if (!offset || (*offset != Offset::kNone && !shape.seconds)) return std::nullopt;
    shape.offset = *offset;
    shape.offset_minutes = static_cast<int16_t>(offset_minutes_of(cell.substr(at), *offset));
    shape.beyond_years_in_utc = beyond_years_in_utc(cell, shape.offset_minutes);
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
        int digits = shape.fraction_digits;
        fewest_digits_ = std::min(fewest_digits_, digits);
        most_digits_ = std::max(most_digits_, digits);
        if (digits > 0) fewest_written_ = std::min(fewest_written_, digits);
        ++offsets_[static_cast<size_t>(shape.offset)];
        note_offset_minutes(shape.offset_minutes);
        beyond_years_in_utc_ = beyond_years_in_utc_ || shape.beyond_years_in_utc;
    }

    // A date among timestamps, which Spark reads as midnight in the session's zone, UTC.
    void observe_date() { note_offset_minutes(0); }

    void merge(const TimeForm& other) {
        with_t_ += other.with_t_;
        with_space_ += other.with_space_;
        seconds_ = seconds_ || other.seconds_;
        fewest_digits_ = std::min(fewest_digits_, other.fewest_digits_);
        most_digits_ = std::max(most_digits_, other.most_digits_);
        fewest_written_ = std::min(fewest_written_, other.fewest_written_);
        for (size_t i = 0; i < kOffsets; ++i) offsets_[i] += other.offsets_[i];
        if (other.offset_noted_) note_offset_minutes(other.offset_minutes_);
        offsets_differ_ = offsets_differ_ || other.offsets_differ_;
        beyond_years_in_utc_ = beyond_years_in_utc_ || other.beyond_years_in_utc_;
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
    // The minutes east of UTC that every value writes, if they all write one offset.
    std::optional<int> one_offset_minutes() const {
        if (!offset_noted_ || offsets_differ_) return std::nullopt;
        return offset_minutes_;
    }
    // A value whose instant lies outside years 0001-9999 in UTC.
    bool beyond_years_in_utc() const { return beyond_years_in_utc_; }

  private:
    size_t with_t_ = 0, with_space_ = 0;
    bool seconds_ = false;
    int fewest_digits_ = INT_MAX, most_digits_ = 0;  // of the fractions written (0: none)
    int fewest_written_ = INT_MAX;  // the fewest digits of a fraction that is written
    std::array<size_t, kOffsets> offsets_{};
    bool offset_noted_ = false;
    bool offsets_differ_ = false;
    int offset_minutes_ = 0;  // the first value's offset
    bool beyond_years_in_utc_ = false;

    void note_offset_minutes(int minutes) {
        offsets_differ_ = offsets_differ_ || (offset_noted_ && minutes != offset_minutes_);
        if (!offset_noted_) offset_minutes_ = minutes;
        offset_noted_ = true;
    }
};

}  // namespace csv_check
