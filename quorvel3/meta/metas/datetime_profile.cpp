// DatetimeMeta: a date or timestamp column, as a continuous timestamp and its calendar parts.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

namespace qm = qv::meta;

const char* const kDoc =
    "Metaclass to store information about columns which are to be treated as containing datetimes.\n"
    "\n"
    "For now, restricted to be continuous in nature. The timestamp is described by an AffineMeta and\n"
    "each calendar part (hour, day of the week, day of the month, month, year) by a CategoricalMeta, or\n"
    "by a ConstantMeta when the part takes a single value.";

const char* const kCalendarParts[] = {"hour_meta", "dow_meta", "day_meta", "month_meta", "year_meta"};

struct CalendarRange {
    const char* field;
    long first, last;
    const char* message;
};

const CalendarRange kCalendarRanges[] = {
    {"hour_meta", 0, 23, "Categories used to create hour_meta of datetime meta not within allowed range of 0-23: "},
    {"dow_meta", 0, 7, "Categories used to create dow_meta not within allowed range of 0-7: "},
    {"day_meta", 1, 31, "Categories used to create day_meta not within allowed range of 1-31: "},
    {"month_meta", 1, 12, "Categories used to create month_meta not within allowed range of 1-12: "},
};

py::object categories_within_limits(const qv::Args& a) {
    const auto& values = a["values"];
    for (const auto& range : kCalendarRanges) {
        py::object sub_meta = values.attr("get")(range.field);
        if (!qm::truthy(sub_meta)) continue;
        py::set allowed;
        for (long value = range.first; value <= range.last; ++value) allowed.add(py::int_(value));
        py::set categories(sub_meta.attr("categories"));
        qv::check(qm::truthy(categories.attr("issubset")(allowed)),
                  [&] { return qv::cat(range.message, categories); });
    }
    return values;
}

// pydantic would turn any meta into a CategoricalMeta through its fields when they fit;
// a calendar part is a CategoricalMeta or a ConstantMeta, or a map of fields that validates as one.
py::object calendar_part_kind(const qv::Args& a, const py::object& calendar_classes) {
    const auto& value = a["v"];
    if (value.is_none() || PyDict_Check(value.ptr()) || PyObject_IsInstance(value.ptr(), calendar_classes.ptr()) == 1)
        return value;
    qv::type_error(qv::cat("A calendar part must be described by a CategoricalMeta or a ConstantMeta, not ",
                           qv::type_name(py::type::of(value)), "."));
}

py::object sub_meta_from_config(const py::dict& registry, const py::object& config) {
    return registry[config["__class__"]].attr("from_dict")(config);
}

}  // namespace

QUORVEL_MODULE(datetime_profile, m) {
    auto affine = qv::import("quorvel3.meta.metas.affine_profile").attr("AffineMeta");
    auto categorical = qv::import("quorvel3.meta.metas.categorical_profile").attr("CategoricalMeta");
    auto constant = qv::import("quorvel3.meta.metas.constant_profile").attr("ConstantMeta");
    auto missing_value = qv::import("quorvel3.meta.metas.missing_value_profile").attr("MissingValueMeta");
    auto meta_class = qv::import("quorvel3.meta.meta").attr("Meta");
    auto calendar_part = qm::typing("Union")[py::make_tuple(categorical, constant)];

    qm::ClassRef self_class;
    auto builder = qm::concrete_meta(m, "DatetimeMeta", kDoc, "CONTINUOUS");
    builder
        .annotate("unix_meta", affine,
                  qm::described(qm::required(), "Meta object containing metadata regarding the unix timestamp"))
        .annotate("hour_meta", qm::optional(calendar_part),
                  qm::described(py::none(),
                                "Meta object containing metadata regarding the hour portion of the timestamp"))
        .annotate("dow_meta", calendar_part,
                  qm::described(qm::required(),
                                "Meta object containing metadata regarding the day-of-week portion of the timestamp"))
        .annotate("day_meta", calendar_part,
                  qm::described(qm::required(),
                                "Meta object containing metadata regarding the day of month portion of the timestamp"))
        .annotate("month_meta", calendar_part,
                  qm::described(qm::required(),
                                "Meta object containing metadata regarding the month portion of the timestamp"))
        .annotate("year_meta", calendar_part,
                  qm::described(qm::required(),
                                "Meta object containing metadata regarding the year portion of the timestamp"));

    auto calendar_classes = py::make_tuple(categorical, constant);
    const char* kind_check = "calendar_parts_must_be_categorical_or_constant";
    builder.attr(kind_check,
                 qm::pydantic().attr("validator")(*py::make_tuple(kCalendarParts[0], kCalendarParts[1],
                                                                  kCalendarParts[2], kCalendarParts[3],
                                                                  kCalendarParts[4]),
                                                  py::arg("pre") = true)(builder.function(
                     kind_check, {qv::arg("cls"), qv::arg("v")},
                     [calendar_classes](const qv::Args& a) { return calendar_part_kind(a, calendar_classes); },
                     "Refuse a calendar part that is neither a CategoricalMeta nor a ConstantMeta.")));
    const char* range_check = "check_categories_are_within_allowed_limits";
    builder.attr(range_check,
                 qm::root_validator(builder.function(
                     range_check, {qv::arg("cls"), qv::arg("values")}, categories_within_limits,
                     "Check that the categories used to create the datetime meta are within allowed limits.")));

    builder.method(
        "get_config", {qv::arg("self")},
        [meta_class](const qv::Args& a) {
            const auto& self = a["self"];
            py::dict config = meta_class.attr("get_config")(self);
            config["unix_meta"] = self.attr("unix_meta").attr("get_config")();
            for (const char* part : kCalendarParts) {
                py::object sub_meta = self.attr(part);
                config[part] = qm::truthy(sub_meta) ? sub_meta.attr("get_config")() : py::none();
            }
            return config;
        },
        "Get a dictionary of the attributes that define the DatetimeMeta.");
    auto utils = qv::import("quorvel3.utils");
    auto assert_config = utils.attr("assert_dict_is_config_for_class"), get_registry = utils.attr("get_registry");
    builder.classmethod(
        "from_dict", {qv::arg("cls"), qv::arg("d")},
        [self_class, meta_class, affine, missing_value, assert_config, get_registry](const qv::Args& a) {
            const auto& d = a["d"];
            assert_config(d, a["cls"]);
            py::dict registry = get_registry(meta_class);
            py::dict kwargs;
            kwargs["name"] = d["name"];
            kwargs["observed_dtype"] = d["observed_dtype"];
            kwargs["unix_meta"] = affine.attr("from_dict")(d["unix_meta"]);
            py::object hour = d["hour_meta"];
            kwargs["hour_meta"] = hour.is_none() ? py::object(py::none()) : sub_meta_from_config(registry, hour);
            for (const char* part : {"dow_meta", "day_meta", "month_meta", "year_meta"})
                kwargs[part] = sub_meta_from_config(registry, d[part]);
            py::object profile = d["missing_value_profile"];
            kwargs["missing_value_profile"] =
                profile.is_none() ? py::object(py::none()) : missing_value.attr("from_dict")(profile);
            return self_class.get()(**kwargs);
        },
        "Create a DatetimeMeta object from a config dictionary of its attributes.\n\n"
        "(The dictionary can be created from the object using the `get_config` method.)");
    qm::finish_concrete_meta(m, builder, self_class);
}
