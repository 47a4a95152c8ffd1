// MissingValueMeta: the missing-value codes of one column, their shares and the share of missing rows.
#include <quorvel/support.hpp>

#include <cmath>

#include "../meta_contract.hpp"

namespace {

namespace qm = qv::meta;

py::object missing_values_must_be_unique(const qv::Args& a) {
    const auto& indices = a["v"];
    qv::require_list(indices, "v");
    auto count = py::len(indices);
    if (count == 0 || count != py::len(py::set(indices))) qv::value_error("Missing value indices must be unique.");
    return indices;
}

// Only a sum of exactly 1.0 passes: its neighbours lie 2**-53 below and 2**-52 above, both
// further away than the tolerance of a quarter spacing (2**-54).
py::object frequencies_must_sum_to_one(const qv::Args& a) {
    const auto& frequencies = a["v"];
    qv::require_list(frequencies, "v");
    double total = qm::plain_sum(frequencies);
    if (!(std::abs(total - 1.0) <= std::ldexp(1.0, -54)))
        qv::value_error(qv::cat("The frequencies must sum to one, got ", qv::Repr{py::float_(total)}, "."));
    return frequencies;
}

py::object frequencies_match_indices(const qv::Args& a) {
    const auto& values = a["values"];
    qv::require_dict(values, "values");
    if (py::len(values["frequencies"]) != py::len(values["missing_value_indices"]))
        qv::value_error("The number of frequencies must be equal to the number of missing values.");
    return values;
}

py::object categories(const qv::Args& a) {
    py::object indices = a["self"].attr("missing_value_indices");
    if (!indices.is_none() && !PyList_CheckExact(indices.ptr()))
        qv::type_error(qv::cat("missing_value_indices must be a list, got ", qv::type_name(py::type::of(indices)), "."));
    return indices;
}

}  // namespace

QUORVEL_MODULE(missing_value_profile, m) {
    auto column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
    auto pydantic = qm::pydantic();
    auto int_type = qm::builtin("int"), float_type = qm::builtin("float");

    qm::ClassRef self_class;
    auto builder = qm::concrete_meta(m, "MissingValueMeta", "Meta class to represent the missing values in columns",
                                     "CATEGORICAL");
    builder.annotate("observed_dtype", qm::literal(column_type.attr("BOOLEAN")), column_type.attr("BOOLEAN"))
        .annotate("missing_value_profile", py::none(), py::none())
        .annotate("missing_value_indices", qm::list_of(int_type),
                  qm::described(qm::required(), "Internal representation of missing types.",
                                py::dict(py::arg("min_items") = 1)))
        .annotate("frequencies", qm::list_of(float_type),
                  qm::described(qm::required(),
                                "Frequency of missing value types as a proportion of total number of missing values.",
                                py::dict(py::arg("min_items") = 1)))
        .annotate("proportion_missing", float_type,
                  qm::described(qm::required(), "Proportion of values that are missing in column.",
                                py::dict(py::arg("ge") = 0, py::arg("le") = 1)));

    auto field_validator = [&](const char* field, const char* name, qv::Impl impl, const char* doc) {
        auto function = builder.function(name, {qv::arg("cls"), qv::arg("v")}, std::move(impl), doc);
        builder.attr(name, pydantic.attr("validator")(field)(function));
    };
    field_validator("missing_value_indices", "missing_values_must_be_unique", missing_values_must_be_unique,
                    "Ensures that the missing values are unique.");
    field_validator("frequencies", "frequencies_must_sum_to_one", frequencies_must_sum_to_one,
                    "Ensures that the frequencies sum to one.\n\n"
                    "The next double after 1.0 lies one spacing above it and the one before it half a spacing\n"
                    "below, so a difference of at most a quarter spacing makes a number the same as 1.0.");
    const char* length_check = "frequencies_must_have_same_length_as_missing_value_indices";
    builder.attr(length_check,
                 qm::root_validator(builder.function(length_check, {qv::arg("cls"), qv::arg("values")},
                                                     frequencies_match_indices,
                                                     "Ensures that the frequencies have the same length as the "
                                                     "missing value indices.")));

    qm::add_from_dict(builder, self_class, {"name", "missing_value_indices", "frequencies", "proportion_missing"},
                      "Build MissingValueMeta from a dictionary of attributes that define it.");
    qm::add_get_config(builder, {"missing_value_indices", "frequencies", "proportion_missing"},
                       "Returns the configuration of the object.");
    builder.property("categories", categories, "Returns the categories of the possible representations.");
    builder.property(
        "num_categories", [](const qv::Args& a) { return py::int_(py::len(a["self"].attr("categories"))); },
        "Returns the number of categories.");

    self_class.set(builder.build_into(m));
}
