// DatetimeMeta: a date or timestamp column, as a continuous timestamp and its calendar parts.
#include <quorvel/support.hpp>

#include "../../column_kinds.hpp"
#include "../meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::meta;

// Builds DatetimeMeta, which describes a date column through nested metas: an AffineMeta for the
// unix timestamp and a categorical or constant meta for each calendar part. The table
// ck::kCalendarParts drives the field declarations, the validators, get_config and from_dict, so
// they agree on the parts and their order. On construction a first validator checks the kind of
// each part, pydantic then validates the fields, and a last one checks the categories against the
// range of the part. from_dict rebuilds the nested metas before it calls the constructor.
struct Uses {
    py::object meta = qv::import("quorvel3.meta.meta").attr("Meta");
    py::object missing_value_meta = qv::import("quorvel3.meta.metas.missing_value_profile").attr("MissingValueMeta");
    py::object affine_meta = qv::import("quorvel3.meta.metas.affine_profile").attr("AffineMeta");
    py::object categorical_meta = qv::import("quorvel3.meta.metas.categorical_profile").attr("CategoricalMeta");
    py::object constant_meta = qv::import("quorvel3.meta.metas.constant_profile").attr("ConstantMeta");
    py::object continuous = qv::import("quorvel3.nature").attr("Nature").attr("CONTINUOUS");
    py::object get_registry = qv::import("quorvel3.utils").attr("get_registry");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Metaclass to store information about columns which are to be treated as containing datetimes.\n"
    "\n"
    "For now, restricted to be continuous in nature. The timestamp is described by an AffineMeta and\n"
    "each calendar part (hour, day of the week, day of the month, month, year) by a CategoricalMeta, or\n"
    "by a ConstantMeta when the part takes a single value.";

// Used for both the isinstance check and the declared field type, so the two can't drift apart.
py::tuple calendar_part_classes() { return py::make_tuple(uses().categorical_meta, uses().constant_meta); }

// pydantic would turn any meta into a CategoricalMeta through its fields when they fit;
// a calendar part is a CategoricalMeta or a ConstantMeta, or a map of fields that validates as one.
py::object calendar_parts_must_be_categorical_or_constant(const Args& a) {
    const auto& value = a["v"];
    // none passes here even for a required part, since the validation of the field itself comes
    // next and settles whether none is allowed. A map passes as well, for pydantic to turn into
    // one of the two classes.
    if (value.is_none() || py::isinstance<py::dict>(value) || py::isinstance(value, calendar_part_classes()))
        return value;
    qv::type_error(qv::cat("A calendar part must be described by a CategoricalMeta or a ConstantMeta, not ",
                           qv::type_name(py::type::of(value)), "."));
}

// Compares the categories of each part with the whole numbers its table entry allows, and stops at
// the first part that holds something else. Frequencies play no role here.
py::object check_categories_are_within_allowed_limits(const Args& a) {
    const auto& values = a["values"];
    for (const auto& part : ck::kCalendarParts) {
        // A part without a range in the table has no limits to check.
        if (!part.range) continue;
        py::object sub_meta = values.attr("get")(part.meta_field);
        // Covers a part that was left out as well as one that failed its own validation and so is
        // not in values.
        if (!qv::truthy(sub_meta)) continue;
        py::set allowed;
        // Both ends belong to the range: with first 0 and last 23 the set holds 24 numbers, so a
        // category of 23 passes and 24 is refused.
        for (long value = part.range->first; value <= part.range->last; ++value) allowed.add(py::int_(value));
        // As a set, order and repeats don't matter. Members are compared as Python compares them,
        // so 1.0 counts as 1 but the string "1" does not. An unhashable category raises TypeError
        // here.
        py::set categories(sub_meta.attr("categories"));
        qv::check(qv::truthy(categories.attr("issubset")(allowed)), [&] {
            return qv::cat(part.range->refusal, " (column '", values.attr("get")("name"), "').");
        });
    }
    return values;
}

// Starts from the map that Meta makes and adds a nested map for each sub-meta, the form that
// from_dict reads.
py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::dict config = a.super().attr("get_config")();
    config["unix_meta"] = self.attr("unix_meta").attr("get_config")();
    for (const auto& part : ck::kCalendarParts) {
        py::object sub_meta = self.attr(part.meta_field);
        // An absent part keeps its key with none under it, because from_dict looks up the key of
        // every part in the table.
        config[part.meta_field] = qv::truthy(sub_meta) ? sub_meta.attr("get_config")() : qv::none();
    }
    return std::move(config);
}

// A nested map rebuilt by the meta class that its "__class__" names.
py::object sub_meta_from_config(const py::dict& registry, py::handle config) {
    // A map without "__class__", or with a name the registry lacks, raises KeyError. A name of
    // some other meta is rebuilt as that class, and the kind check then refuses it on
    // construction.
    return registry[config[py::str("__class__")]].attr("from_dict")(config);
}

// Doesn't go through from_config, which would hand the nested maps to the constructor as they are.
// Here the class each map names rebuilds it first, so its own configuration check runs too.
py::object from_dict(const Args& a) {
    const auto& u = uses();
    const auto& d = a["d"];
    u.assert_config(d, a["cls"]);
    py::dict registry = u.get_registry(u.meta);
    py::dict kwargs;
    kwargs["name"] = d["name"];
    kwargs["observed_dtype"] = d["observed_dtype"];
    // The timestamp has one possible class, so no registry lookup is needed.
    kwargs["unix_meta"] = u.affine_meta.attr("from_dict")(d["unix_meta"]);
    for (const auto& part : ck::kCalendarParts) {
        py::object config = d[part.meta_field];
        // Only a part that a date lacks may be none.
        bool absent = part.timestamps_only && config.is_none();
        // For a part that must be present, none goes on to sub_meta_from_config, where
        // subscripting it raises TypeError.
        kwargs[part.meta_field] = absent ? qv::none() : sub_meta_from_config(registry, config);
    }
    py::object profile = d["missing_value_profile"];
    kwargs["missing_value_profile"] = profile.is_none() ? qv::none() : u.missing_value_meta.attr("from_dict")(profile);
    return a.defining_class()(**kwargs);
}

// validator("hour_meta", ..., "year_meta", pre=True): runs on each calendar part before its own validation.
py::object before_each_calendar_part(py::object function) {
    py::list fields;
    for (const auto& part : ck::kCalendarParts) fields.append(part.meta_field);
    // pydantic refuses a validator that names a field the class doesn't have, so every part listed
    // here must also be annotated.
    return qm::pydantic().attr("validator")(*fields, py::arg("pre") = true)(std::move(function));
}

// The field of each part, in table order: optional for a part that a date lacks, required otherwise.
qv::ClassBuilder& annotate_calendar_parts(qv::ClassBuilder& b) {
    // pydantic tries the classes of the union in order. A map with one category fails the minimum
    // of two in CategoricalMeta and becomes a ConstantMeta; one with two categories and matching
    // frequencies becomes a CategoricalMeta.
    auto calendar_part = qm::typing("Union")[calendar_part_classes()];
    for (const auto& part : ck::kCalendarParts) {
        std::string description =
            qv::cat("Meta object containing metadata regarding the ", part.portion, " portion of the timestamp");
        if (part.timestamps_only)
            b.annotate(part.meta_field, qm::optional(calendar_part), qm::field(qv::none(), description));
        else
            b.annotate(part.meta_field, calendar_part, qm::field(qm::required(), description));
    }
    return b;
}

}  // namespace

QUORVEL_MODULE(datetime_profile, m) {
    const auto& u = uses();
    // Each name serves as both the attribute and the name of the function behind it, so the two
    // stay the same.
    const char* const kKindCheck = "calendar_parts_must_be_categorical_or_constant";
    const char* const kRangeCheck = "check_categories_are_within_allowed_limits";
    m.attr("MissingValueMeta") = u.missing_value_meta;  // the inherited profile field names it
    qv::ClassBuilder b(m, "DatetimeMeta", py::make_tuple(u.meta));
    b.doc(kDoc)
        .annotate("nature", qm::literal(u.continuous), u.continuous)
        .annotate("unix_meta", u.affine_meta,
                  qm::field(qm::required(), "Meta object containing metadata regarding the unix timestamp"));
    // annotate_calendar_parts returns the builder it was given, so the chain carries on with the
    // same class.
    annotate_calendar_parts(b)
        .attr(kKindCheck, before_each_calendar_part(b.function(
                              kKindCheck, {arg("cls"), arg("v")}, calendar_parts_must_be_categorical_or_constant,
                              "Refuse a calendar part that is neither a CategoricalMeta nor a ConstantMeta.")))
        .attr(kRangeCheck,
              qm::root_validator(b.function(
                  kRangeCheck, {arg("cls"), arg("values")}, check_categories_are_within_allowed_limits,
                  "Check that the categories used to create the datetime meta are within allowed limits.")))
        .method("get_config", {arg("self")}, get_config,
                "Get a dictionary of the attributes that define the DatetimeMeta.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_)}, from_dict,
                     "Create a DatetimeMeta object from a config dictionary of its attributes.\n\n"
                     "(The dictionary can be created from the object using the `get_config` method.)")
        .build_into(m)
        .attr("update_forward_refs")();
}
