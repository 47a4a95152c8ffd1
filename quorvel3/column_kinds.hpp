// The one vocabulary of column kinds shared by the package's modules: the calendar parts of a date
// or timestamp column, the kind of a meta with the lookup from a meta to its kind, the test of a
// storage type, the metas through which a column reaches the network's inputs, and the name of a
// column's missing-value companion.
// Adding a calendar part or a meta kind is one row here, plus one row in each factory's table.
#pragma once

#include <quorvel/support.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>

namespace quorvel::column_kinds {

// ---- calendar parts -----------------------------------------------------------------------------

// The Spark source's computation of a part from a column of seconds since the epoch, in UTC with
// Monday 0: `functions` is pyspark.sql.functions, handed in so that this header loads no pyspark.
using SparkPartOf = py::object (*)(py::handle functions, const py::object& seconds);

namespace spark {

inline py::object whole_days(py::handle functions, const py::object& seconds) {
    return functions.attr("floor")(seconds / py::int_(86400)).attr("cast")("int");
}
// count modulo `period`, never negative, as an int column.
inline py::object cycle(py::handle functions, const py::object& count, long period) {
    return functions.attr("pmod")(count, functions.attr("lit")(period)).attr("cast")("int");
}
inline py::object of_date(py::handle functions, const char* function, const py::object& seconds) {
    return functions.attr(function)(functions.attr("date_from_unix_date")(whole_days(functions, seconds)));
}

inline py::object hour(py::handle f, const py::object& s) { return cycle(f, f.attr("floor")(s / py::int_(3600)), 24); }
// 1970-01-01, day 0, was a Thursday.
inline py::object day_of_week(py::handle f, const py::object& s) { return cycle(f, whole_days(f, s) + py::int_(3), 7); }
inline py::object day_of_month(py::handle f, const py::object& s) { return of_date(f, "dayofmonth", s); }
inline py::object month(py::handle f, const py::object& s) { return of_date(f, "month", s); }
inline py::object year(py::handle f, const py::object& s) { return of_date(f, "year", s); }

}  // namespace spark

// The categories that DatetimeMeta admits for a part, and its refusal of others.
struct CategoryRange {
    long first, last;
    const char* refusal;  // the message's prefix; the column's name follows (never the categories)
};

struct CalendarPart {
    const char* name;             // the part's name in part frames and in exogenous_features
    const char* meta_field;       // the DatetimeMeta field that holds the part's sub-meta
    const char* portion;          // how that field's description names the part
    bool timestamps_only;         // a date has no such part: the field is optional
    const char* pandas_accessor;  // the pandas source's Series.dt accessor
    SparkPartOf spark;            // the Spark source's computation
    std::optional<CategoryRange> range;  // none: any category
};

// In their fixed order: that of the sub-metas, the datetime transformer's features and the input layers.
// The datetime transformer's calendar_parts computes the parts in this order and names them by position.
inline const CalendarPart kCalendarParts[] = {
    {"hour", "hour_meta", "hour", true, "hour", spark::hour,
     CategoryRange{0, 23, "Categories used to create hour_meta of datetime meta not within allowed range of 0-23"}},
    {"dow", "dow_meta", "day-of-week", false, "dayofweek", spark::day_of_week,
     CategoryRange{0, 7, "Categories used to create dow_meta not within allowed range of 0-7"}},
    {"day", "day_meta", "day of month", false, "day", spark::day_of_month,
     CategoryRange{1, 31, "Categories used to create day_meta not within allowed range of 1-31"}},
    {"month", "month_meta", "month", false, "month", spark::month,
     CategoryRange{1, 12, "Categories used to create month_meta not within allowed range of 1-12"}},
    {"year", "year_meta", "year", false, "year", spark::year, std::nullopt},
};

// The part of that name, or nullptr.
inline const CalendarPart* calendar_part(const std::string& name) {
    for (const auto& part : kCalendarParts)
        if (name == part.name) return &part;
    return nullptr;
}

// The names of the parts that describe a column: a date has no hour.
inline py::list calendar_part_names(bool date) {
    py::list names;
    for (const auto& part : kCalendarParts)
        if (!(date && part.timestamps_only)) names.append(part.name);
    return names;
}

// ---- meta kinds ---------------------------------------------------------------------------------

enum class MetaKind { affine, boolean, categorical, constant, datetime, missing_value };

inline constexpr const char* kMetaClassNames[] = {"AffineMeta",   "BooleanMeta",  "CategoricalMeta",
                                                  "ConstantMeta", "DatetimeMeta", "MissingValueMeta"};
static_assert(std::size(kMetaClassNames) == static_cast<std::size_t>(MetaKind::missing_value) + 1,
              "one class name per meta kind, in the enum's order");

// The six concrete meta classes, by kind, imported once from quorvel3.meta.
struct MetaClasses {
    py::object of[std::size(kMetaClassNames)];
    MetaClasses() {
        py::object metas = import("quorvel3.meta");
        for (std::size_t kind = 0; kind < std::size(kMetaClassNames); ++kind)
            of[kind] = metas.attr(kMetaClassNames[kind]);
    }
};
inline const MetaClasses& meta_classes() { return filled_once<MetaClasses>(); }
inline const py::object& meta_class(MetaKind kind) { return meta_classes().of[static_cast<std::size_t>(kind)]; }

inline bool is_of_kind(py::handle meta, MetaKind kind) { return py::isinstance(meta, meta_class(kind)); }

// The width of a one-hot meta's feature, which is also its head's: one slot per category after slot
// 0 (reserved) for a categorical or missing-value meta, three slots for a boolean; none for a meta
// of another kind.
inline std::optional<long> one_hot_width(py::handle meta) {
    if (is_of_kind(meta, MetaKind::categorical) || is_of_kind(meta, MetaKind::missing_value))
        return meta.attr("num_categories").cast<long>() + 1;
    if (is_of_kind(meta, MetaKind::boolean)) return 3;
    return std::nullopt;
}

// The kind of a meta, as a factory sees it: the first row of the factory's table (rows of a `kind`
// member, tested in table order, the order its rule fixes) whose class the meta is an instance of;
// nullptr for an object of any other class.
template <class Row, std::size_t N>
const Row* row_of_kind(const Row (&table)[N], py::handle meta) {
    for (const auto& row : table)
        if (is_of_kind(meta, row.kind)) return &row;
    return nullptr;
}

// A factory's refusal of an object of no kind it knows; `shown` is what the message names.
template <class Shown>
[[noreturn]] void refuse_unrecognized(const Shown& shown) {
    not_implemented(cat("Unrecognized meta type ", shown));
}

// ---- storage types ------------------------------------------------------------------------------

struct StorageTypes {
    py::object column_type = import("quorvel3.storage_kind").attr("ColumnType");
};

// Whether the storage type is one of the ColumnType members named.
inline bool is_storage(py::handle observed_dtype, std::initializer_list<const char*> members) {
    const auto& column_type = filled_once<StorageTypes>().column_type;
    for (const char* member : members)
        if (observed_dtype.equal(column_type.attr(member))) return true;
    return false;
}

// ---- the metas of a column ----------------------------------------------------------------------

// Each calendar part that a datetime meta keeps as a feature, with its sub-meta, in table order: a
// part is kept unless its sub-meta is a ConstantMeta (which tells the model nothing) or, for a part
// that a date lacks, none.
template <class Visit>
void for_each_kept_calendar_part(py::handle datetime_meta, Visit visit) {
    for (const auto& part : kCalendarParts) {
        py::object part_meta = datetime_meta.attr(part.meta_field);
        if ((part.timestamps_only && part_meta.is_none()) || is_of_kind(part_meta, MetaKind::constant)) continue;
        visit(part, part_meta);
    }
}

// The metas through which a column's meta reaches the network's inputs: a datetime meta contributes
// its timestamp meta, then its kept calendar parts; any other meta (or object) itself. The column's
// missing-value profile follows, added by the collections.
inline py::list fed_metas(py::handle meta) {
    py::list metas;
    if (!is_of_kind(meta, MetaKind::datetime)) {
        metas.append(meta);
        return metas;
    }
    metas.append(meta.attr("unix_meta"));
    for_each_kept_calendar_part(meta, [&](const CalendarPart&, py::handle part_meta) { metas.append(part_meta); });
    return metas;
}

// Whether a column needs no model, whatever a record names: it holds one value and no missing cell,
// and its constant transformer rebuilds it from the row count alone.
inline bool rebuilt_without_a_model(py::handle meta) {
    return is_of_kind(meta, MetaKind::constant) && meta.attr("missing_value_profile").is_none();
}

// ---- the missing-value companion ----------------------------------------------------------------

// The postfix by which a table source's get_safe_name names a column's missing-value companion.
inline constexpr const char* kCompanionPostfix = "missing_values";

// The metas a column of the meta collection contributes, in their fixed order: its own meta, then
// its missing-value profile when it has one.
inline py::list column_metas(py::handle meta) {
    py::list metas;
    metas.append(meta);
    py::object profile = meta.attr("missing_value_profile");
    if (!profile.is_none()) metas.append(profile);
    return metas;
}

// The name of the meta's missing-value companion column (its profile's name), or None.
inline py::object companion_name(py::handle meta) {
    py::object profile = meta.attr("missing_value_profile");
    return profile.is_none() ? none() : py::object(profile.attr("name"));
}

}  // namespace quorvel::column_kinds

namespace ck = quorvel::column_kinds;
