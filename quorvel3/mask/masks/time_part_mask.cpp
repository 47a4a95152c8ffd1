// TimeExtractionMask: dates and datetimes become one integer calendar or clock part.
#include "mask_contract.hpp"

namespace {

struct Uses {
    py::object date = qv::import("datetime").attr("date");
    py::object datetime = qv::import("datetime").attr("datetime");
    py::object enum_ = qv::import("enum").attr("Enum");
    py::object int64 = qv::import("pandas").attr("Int64Dtype");
    py::object integer_type = qv::import("pyspark.sql.types").attr("IntegerType");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks date and datetime columns by replacing each value with one integer part of it, chosen by\n"
    "`time_part`, read in the value's own time zone.";

// The order is fixed by extract, which switches on the index: the first five are calendar parts,
// and the rest line up with kClockAttributes. A new part needs its place in both.
const char* const kParts[] = {"YEAR",           "MONTH",          "DAY_OF_MONTH",     "DAY_OF_WEEK",          "WEEK_OF_YEAR",
                              "HOUR_OF_DAY",    "MINUTE_OF_HOUR", "SECOND_OF_MINUTE", "MICROSECOND_OF_SECOND"};
const char* const kClockAttributes[] = {"hour", "minute", "second", "microsecond"};

// Points to a list that is never deleted, so no static destructor releases Python objects after
// the interpreter has shut down. The module's initialisation must set it before extract runs.
const py::list* time_parts;  // the TimePart members in declaration order, once the class is built

long as_long(py::handle value) { return value.cast<long>(); }

// Days since 1970-01-01 of a proleptic Gregorian date (the calendar of Python's datetime).
long days_from_civil(long year, long month, long day) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long year_of_era = year - era * 400;
    // With March as month 0, the fraction gives the days before each month: 0 for March, 31 for
    // April, 61 for May.
    const long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // Each 400-year era has 146097 days. 1970-01-01 becomes year 1969, era 4, day 135080 of the
    // era: 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// Weeks run Monday to Sunday; the days before the year's first Monday form week 1 on their own.
long week_of_year(py::handle val) {
    long year = as_long(qk::read(val, "year"));
    long new_year = days_from_civil(year, 1, 1);
    long day_of_year = days_from_civil(year, as_long(qk::read(val, "month")), as_long(qk::read(val, "day"))) - new_year + 1;
    // C++ remainders can be negative, so 7 is added for years before 1970: 1969 starts at day
    // -365, the remainder is -1, and the result is 3, a Wednesday.
    long new_year_weekday = ((new_year % 7 + 7 + 3) % 7) + 1;  // 1970-01-01 was a Thursday (4)
    // Shifts the count so that each Monday lands on a multiple of 7. 2021 began on a Friday (5): 1
    // January gives 4, week 1, and Monday 4 January gives 7, week 2. ISO numbering differs,
    // putting that 1 January in week 53 of 2020. The highest result is 54, as on 31 December 2012.
    long offset_day_of_year = day_of_year + new_year_weekday - 2;
    return offset_day_of_year / 7 + 1;
}

void validate_value(py::handle val) {
    if (PyObject_IsInstance(val.ptr(), uses().date.ptr()) == 1 || PyObject_IsInstance(val.ptr(), uses().datetime.ptr()) == 1)
        return;
    // A failed isinstance check returns -1 rather than 1, so its own exception is raised here
    // instead of the error below.
    if (PyErr_Occurred()) throw py::error_already_set();
    qv::value_error(qv::cat("Value must be a date or datetime type but received a ", py::type::handle_of(val),
                            " dtype."));
}

py::object validate_val(const Args& a) {
    validate_value(a["val"]);
    return none();
}

py::object extract(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    validate_value(val);
    py::object part = qk::read(self, "time_part");
    for (size_t index = 0; index < std::size(kParts); ++index) {
        if (!part.equal((*time_parts)[index])) continue;
        switch (index) {
            case 0: return qk::read(val, "year");
            case 1: return qk::read(val, "month");
            case 2: return qk::read(val, "day");
            case 3: return qk::read(val, "isoweekday")();
            case 4: return py::int_(week_of_year(val));
            default:
                // A plain date has no clock attributes, so its clock parts are 0. The test is for
                // the exact type because datetime derives from date and would pass an isinstance
                // check.
                if (Py_TYPE(val.ptr()) == reinterpret_cast<PyTypeObject*>(uses().date.ptr())) return py::int_(0);
                // Index 6, MINUTE_OF_HOUR, reads kClockAttributes[1], "minute".
                return val.attr(kClockAttributes[index - 5]);
        }
    }
    qv::value_error(qv::cat("The TimePart entered is not supported. TimePart entered: ", part, "."));
}

// ISO weekday (Monday 1 .. Sunday 7) of 1 January of `year`.
py::object get_first_weekday_of_year(const Args& a) { return uses().date(a["year"], 1, 1).attr("isoweekday")(); }

// The nullable integer dtype can hold missing entries beside the integers, which a plain int64
// column cannot.
py::object pd_output_type(const Args&) { return uses().int64(); }
// 32 bits are enough: the largest part is a microsecond, at most 999999.
py::object ps_output_type(const Args&) { return uses().integer_type(); }

py::object time_part_enum(py::handle m) {
    qv::ClassBuilder parts(m, "TimePart", py::make_tuple(uses().enum_));
    parts.doc("Enum to define what part of the date or datetime to extract in TimeExtractionMask");
    // Each member's value is its own name as text.
    for (const char* name : kParts) parts.attr(name, py::str(name));
    return parts.build_into(m);
}

}  // namespace

QUORVEL_MODULE(time_part_mask, m) {
    uses();
    // Built before the mask, whose time_part field is annotated with this class.
    py::object time_part = time_part_enum(m);
    auto* members = new py::list();
    for (const char* name : kParts) members->append(time_part.attr(name));
    time_parts = members;

    auto mask = qk::concrete_mask(m, "TimeExtractionMask", kDoc);
    mask.annotate("time_part", time_part,
                  rec::field(rec::required(), "Enum specifying which part of the date or datetime to extract"))
        .property("pd_output_type", pd_output_type)
        .property("ps_output_type", ps_output_type)
        .property("_masks_only", qk::masks_times)
        .attr("_mask", qk::per_value<extract>(mask, "_mask"))
        .staticmethod("get_first_weekday_of_year", {arg("year").annotated(qv::builtin("int")).exact(qv::int_)},
                      get_first_weekday_of_year)
        .staticmethod("_validate_val", {arg("val")}, validate_val)
        .build_into(m);
}
