// MetaFactory: infers the meta of every column of a table source from the source's statistics,
// honouring the user's meta override records.
#include <quorvel/support.hpp>

#include <initializer_list>
#include <optional>
#include <vector>

#include "../column_kinds.hpp"
#include "../override_entries.hpp"
#include "meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::meta;

struct Uses {
    py::object column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
    py::object get_registry = qv::import("quorvel3.utils").attr("get_registry");
    py::object meta = qv::import("quorvel3.meta.meta").attr("Meta");
    // All six concrete metas are loaded, so the registry of Meta finds each by name.
    py::object affine = qv::import("quorvel3.meta.metas.affine_profile").attr("AffineMeta");
    py::object boolean = qv::import("quorvel3.meta.metas.boolean_profile").attr("BooleanMeta");
    py::object categorical = qv::import("quorvel3.meta.metas.categorical_profile").attr("CategoricalMeta");
    py::object constant = qv::import("quorvel3.meta.metas.constant_profile").attr("ConstantMeta");
    py::object datetime = qv::import("quorvel3.meta.metas.datetime_profile").attr("DatetimeMeta");
    py::object missing_value = qv::import("quorvel3.meta.metas.missing_value_profile").attr("MissingValueMeta");
    py::object data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
    py::object is_abstract = qv::import("inspect").attr("isabstract");
    py::object warn = qv::import("warnings").attr("warn");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kQuantilesNotReady =
    "Quantile extraction cannot occur since the _continuous_meta_columns variable has not been set in the "
    "MetaFactory.";

const char* const kExtractDoc =
    "Extract exogenous features from a datetime column, e.g. year, month, dow, hour etc.\n"
    "\n"
    "Args:\n"
    "    column_name: Name of datetime column\n"
    "    exogenous_features: List of exogenous features to extract\n"
    "\n"
    "Returns:\n"
    "    Dictionary of exogenous features names and their corresponding metas.";

// The storage type as its value text ("string"), also when given as a plain value string.
std::string dtype_text(py::handle observed_dtype) {
    return qv::format(py::hasattr(observed_dtype, "value") ? observed_dtype.attr("value") : observed_dtype);
}

// Whether a column of the storage type can be described by the meta class: a continuous meta needs
// numbers or times underneath (the datetime meta times), the other metas take any type.
bool carries(py::handle meta_class, py::handle observed_dtype) {
    if (meta_class.is(uses().datetime)) return ck::is_storage(observed_dtype, {"DATE", "DATETIME"});
    if (meta_class.is(uses().affine))
        return ck::is_storage(observed_dtype, {"INTEGER", "LONG", "FLOAT", "DOUBLE", "DATE", "DATETIME"});
    return true;
}

bool is_abstract(py::handle meta_class) { return qv::truthy(uses().is_abstract(meta_class)); }

bool is_missing_value_meta(py::handle meta_class) { return qv::is_subclass(meta_class, uses().missing_value); }

// The most categories a meta of the class holds (two for a boolean, one for a constant), as its
// "categories" field bounds them; none when it bounds none.
std::optional<long> most_categories(py::handle meta_class) {
    py::object field = py::dict(py::getattr(meta_class, "__fields__", py::dict())).attr("get")("categories");
    if (field.is_none()) return std::nullopt;
    py::object bound = field.attr("field_info").attr("max_items");
    if (bound.is_none()) return std::nullopt;
    return bound.cast<long>();
}

// A column pinned to a continuous meta that its storage type cannot carry is refused by name, rather
// than failing later inside some statistic.
void require_continuous_storage(py::handle meta_class, py::handle observed_dtype) {
    if (!carries(meta_class, observed_dtype))
        qv::value_error(qv::cat("Unsupported observed_dtype ", dtype_text(observed_dtype), " for ",
                                qv::type_name(meta_class), "."));
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    self.attr("table_source") = a["table_source"];
    self.attr("num_quantiles") = a["num_quantiles"];
    self.attr("min_num_unique") = a["min_num_unique"];
    self.attr("_continuous_meta_columns") = none();
    return none();
}

// The column's missing-value profile: its companion's name, the codes of its missing values, their
// frequencies and the share of missing rows.
py::object missing_value_profile(py::handle source, py::handle column) {
    py::object possible = source.attr("_missing_values_type_map")[source.attr("_schema_raw")[column]];
    py::list indices;
    for (auto value : source.attr("get_unique_missing_values")(column))
        indices.append(source.attr("_get_missing_value_repr")(possible, value));
    py::object name = source.attr("get_safe_name")(column, ck::kCompanionPostfix);
    py::object frequencies = source.attr("get_missing_value_frequencies")(column);
    py::object proportion = source.attr("get_missing_value_count")(column) / source.attr("num_rows");
    return uses().missing_value(py::arg("name") = name, py::arg("missing_value_indices") = indices,
                                py::arg("frequencies") = frequencies, py::arg("proportion_missing") = proportion);
}

py::object build_meta(const Args& a) {
    const auto& self = a["self"];
    py::object profile = none();
    if (qv::truthy(a["has_missing_values"]))
        profile = missing_value_profile(self.attr("table_source"), a["column_name"]);
    bool continuous = qv::truthy(self.attr("_is_continuous")(a["meta_class"]));
    py::object builder = self.attr(continuous ? "_create_continuous_meta" : "_create_categorical_profile");
    return builder(**a.keywords({"meta_class", "column_name", "observed_dtype"}),
                   py::arg("missing_value_profile") = profile);
}

// Class equality, not a subclass test: a subclass of AffineMeta is not continuous.
py::object is_continuous(const Args& a) {
    const auto& meta_class = a["meta_class"];
    return py::bool_(meta_class.equal(uses().affine) || meta_class.equal(uses().datetime));
}

py::object infer_meta(const Args& a) {
    const auto& dtype = a["observed_dtype"];
    const auto& u = uses();
    if (ck::is_storage(dtype, {"INTEGER", "LONG"})) {
        const auto& self = a["self"];
        py::object unique = self.attr("table_source").attr("get_nunique")(a["column_name"]);
        return unique < self.attr("min_num_unique") ? u.categorical : u.affine;
    }
    if (ck::is_storage(dtype, {"FLOAT", "DOUBLE"})) return u.affine;
    if (ck::is_storage(dtype, {"DATETIME", "DATE"})) return u.datetime;
    if (ck::is_storage(dtype, {"BOOLEAN"})) return u.boolean;
    return u.categorical;
}

// A date or timestamp column: its timestamp as an affine meta (seconds as LONG for a date, DOUBLE
// for a timestamp), then its calendar parts, described by a nested factory.
py::object create_datetime_meta(const Args& a) {
    const auto& self = a["self"];
    const auto& column = a["column_name"];
    const auto& dtype = a["observed_dtype"];
    require_continuous_storage(a["meta_class"], dtype);
    bool date = ck::is_storage(dtype, {"DATE"});
    py::object unix_meta = self.attr("_create_continuous_meta")(
        py::arg("meta_class") = uses().affine, py::arg("column_name") = column,
        py::arg("observed_dtype") = uses().column_type.attr(date ? "LONG" : "DOUBLE"),
        py::arg("missing_value_profile") = a["missing_value_profile"]);
    py::dict sub_metas = self.attr("extract_exogenous_datetime_features")(
        py::arg("column_name") = column, py::arg("exogenous_features") = ck::calendar_part_names(date));
    py::dict fields;
    fields["name"] = column;
    fields["observed_dtype"] = dtype;
    fields["missing_value_profile"] = a["missing_value_profile"];
    fields["unix_meta"] = unix_meta;
    for (auto item : sub_metas) {
        const ck::CalendarPart* part = ck::calendar_part(py::str(item.first).cast<std::string>());
        if (part == nullptr) qv::key_error(item.first);
        // The parts describe the column's own cells: they share its missing-value profile.
        item.second.attr("missing_value_profile") = unix_meta.attr("missing_value_profile");
        fields[part->meta_field] = item.second;
    }
    return uses().datetime(**fields);
}

py::object create_continuous_meta(const Args& a) {
    const auto& self = a["self"];
    const auto& column = a["column_name"];
    const auto& dtype = a["observed_dtype"];
    if (a["meta_class"].is(uses().datetime)) return create_datetime_meta(a);

    py::object columns = self.attr("_continuous_meta_columns");
    if (columns.is_none()) qv::raise(PyExc_AttributeError, kQuantilesNotReady);
    require_continuous_storage(uses().affine, dtype);
    py::object source = self.attr("table_source");
    py::object quantiles = source.attr("get_quantiles")(columns, self.attr("num_quantiles"))[column];

    py::object intervals = none(), min_value = none();
    bool integers = ck::is_storage(dtype, {"INTEGER", "LONG"});
    if (integers && source.attr("get_nunique")(column).equal(source.attr("num_rows"))) {
        intervals = source.attr("get_unique_diff")(column);
        // A single row has no gaps: such a column is described without them.
        if (qv::truthy(intervals))
            min_value = source.attr("get_min_value")(column);
        else
            intervals = none();
    }
    return uses().affine(py::arg("name") = column, py::arg("observed_dtype") = dtype, py::arg("quantiles") = quantiles,
                         py::arg("missing_value_profile") = a["missing_value_profile"], py::arg("intervals") = intervals,
                         py::arg("min_value") = min_value);
}

// A nested factory over the source's table of the column's calendar parts describes each part as
// categorical.
py::object extract_exogenous_datetime_features(const Args& a) {
    const auto& self = a["self"];
    const auto& features = a["exogenous_features"];
    py::object source = self.attr("table_source");
    py::object parts_frame =
        source.attr("expand_datetime")(py::arg("col") = a["column_name"], py::arg("exogenous_features") = features);
    py::object parts_source = py::type::handle_of(source)(parts_frame);
    py::list records;
    for (auto part_column : parts_source.attr("columns")) {
        py::dict record;
        record["name"] = part_column;
        record["type"] = "CategoricalMeta";
        records.append(record);
    }
    py::object nested = a.defining_class()(py::arg("table_source") = parts_source,
                                           py::arg("num_quantiles") = self.attr("num_quantiles"),
                                           py::arg("min_num_unique") = self.attr("min_num_unique"));
    py::object metas = nested.attr("get_metas")(records);
    py::dict by_part;
    py::ssize_t i = 0;
    for (auto feature : features) by_part[feature] = metas[py::int_(i++)];
    return std::move(by_part);
}

py::object create_categorical_profile(const Args& a) {
    const auto& column = a["column_name"];
    py::object source = a["self"].attr("table_source");
    py::object categories = source.attr("get_categories")(column);
    // A column of missing cells only is constant: its one value is the one its cells carry in the
    // training stream (the source's stand-in for a missing value of its type), every row missing.
    if (py::len(categories) == 0) {
        categories = py::list();
        categories.attr("append")(source.attr("_missing_value_type_replacement")[source.attr("_schema_raw")[column]]);
    }
    py::dict fields;
    fields["name"] = column;
    fields["observed_dtype"] = a["observed_dtype"];
    fields["categories"] = categories;
    fields["missing_value_profile"] = a["missing_value_profile"];
    if (py::len(categories) <= 1) return uses().constant(**fields);
    fields["frequencies"] = source.attr("get_frequencies")(column);
    return a["meta_class"](**fields);
}

// The metas an override record may pin that can describe a column of the storage type, by name:
// of `categories` categories, when it is told.
std::string metas_carrying(py::handle observed_dtype, std::optional<long> categories = std::nullopt) {
    const auto& u = uses();
    std::string names;
    for (const auto* meta_class : {&u.affine, &u.boolean, &u.categorical, &u.constant, &u.datetime}) {
        std::optional<long> most = most_categories(*meta_class);
        bool holds = !categories || !most || *categories <= *most;
        if (carries(*meta_class, observed_dtype) && holds)
            names += qv::cat(names.empty() ? "" : ", ", qv::type_name(*meta_class));
    }
    return names;
}

// An override record that pins a column to a meta its storage type cannot carry, refused naming the
// record, the column, its type and the metas that can describe it.
void refuse_uncarried_override(py::handle meta_class, py::handle observed_dtype, py::handle column,
                               py::handle position) {
    if (carries(meta_class, observed_dtype)) return;
    std::string type = dtype_text(observed_dtype);
    qv::value_error(qv::cat("Entry ", position, " of meta_overrides gives the column ", qv::Repr{column}, " the meta ",
                            qv::type_name(meta_class), ", which cannot describe a column of type ", type,
                            "; the metas that can: ", metas_carrying(observed_dtype), "."));
}

// Why a meta class built from categories cannot describe a column of that many: empty when it can.
// One category or none makes a constant column whatever the class.
std::string uncategorized(py::handle meta_class, long categories) {
    if (categories <= 1) return {};
    if (is_abstract(meta_class)) return "which is abstract";
    if (is_missing_value_meta(meta_class)) return "which describes the missing cells of a column, not a column";
    std::optional<long> most = most_categories(meta_class);
    if (most && categories > *most)
        return qv::cat("which cannot describe a column of ", categories, " distinct values (it holds at most ", *most,
                       ")");
    return {};
}

// A record pinning a column to a meta its categories cannot be built into (a boolean of three
// values, a constant of two, an abstract class), refused as the continuous metas are, before its
// meta is built. Only such classes ask for the categories, which the builder then reads again.
void refuse_uncategorized_override(py::handle source, py::handle meta_class, py::handle observed_dtype,
                                   py::handle column, py::handle position) {
    if (!is_abstract(meta_class) && !is_missing_value_meta(meta_class) && !most_categories(meta_class)) return;
    long categories = static_cast<long>(py::len(source.attr("get_categories")(column)));
    std::string reason = uncategorized(meta_class, categories);
    if (reason.empty()) return;
    qv::value_error(qv::cat("Entry ", position, " of meta_overrides gives the column ", qv::Repr{column}, " the meta ",
                            qv::type_name(meta_class), ", ", reason,
                            "; the metas that can: ", metas_carrying(observed_dtype, categories), "."));
}

// The metas an override record can give a column, by name: the registry's classes less the
// abstract ones and the missing-value profile.
std::string meta_names(const py::dict& registry) {
    py::list names;
    for (auto item : registry)
        if (!is_abstract(item.second) && !is_missing_value_meta(item.second)) names.append(item.first);
    names.attr("sort")();
    return qv::str(py::str(", ").attr("join")(names));
}

// What an override record gives that meta inference drops: a "type" that names no meta (the
// column's meta is then inferred), and a key that the meta it names has no field for (a misspelt
// one). Each is said in a warning naming the record.
void warn_of_ignored(py::handle record, size_t position, py::handle name, py::handle pinned,
                     const py::dict& registry) {
    if (pinned.is_none()) {
        uses().warn(qv::cat("Entry ", position, " of meta_overrides gives the column ", qv::Repr{name},
                            " the type ", qv::Repr{record[py::str("type")]},
                            ", which names no meta, so the column's meta is inferred; the metas are ",
                            meta_names(registry), "."));
        return;
    }
    py::dict fields = py::getattr(pinned, "__fields__", py::dict());
    for (auto key : record)
        if (!py::str("type").equal(key) && !fields.contains(key))
            uses().warn(qv::cat("Entry ", position, " of meta_overrides gives the column ", qv::Repr{name},
                                " the key ", qv::Repr{key}, ", which ", qv::type_name(pinned),
                                " has no field for, so it is ignored."));
}

// Each column's class: the last override record's for the column when it names a registered
// class, else the inferred one; a column without a value (`empty`), which no statistic of values
// can describe, is constant. `pinned_by` is filled with the position of the record that pins each
// column named by one (None where its type names no meta).
py::list chosen_classes(py::handle self, py::handle overrides, const py::list& columns, const py::list& observed,
                        const std::vector<bool>& empty, py::dict& pinned_by) {
    py::dict registry = uses().get_registry(uses().meta);
    py::dict pinned;  // column -> class
    size_t position = 0;
    for (auto record : overrides) {
        py::object name = record[py::str("name")];  // read before "type"
        pinned[name] = registry.attr("get")(record[py::str("type")]);
        pinned_by[name] = pinned[name].is_none() ? none() : py::object(py::int_(position));
        warn_of_ignored(record, position++, name, pinned[name], registry);
    }
    // A column pinned to a continuous meta its storage type cannot carry fails before any statistic.
    py::object is_continuous = self.attr("_is_continuous");
    for (size_t i = 0; i < columns.size(); ++i) {
        py::object meta_class = pinned.attr("get")(columns[i]);
        if (!meta_class.is_none() && qv::truthy(is_continuous(meta_class)))
            refuse_uncarried_override(meta_class, observed[i], columns[i], pinned_by[columns[i]]);
    }
    py::list classes;
    for (size_t i = 0; i < columns.size(); ++i) {
        py::object meta_class = pinned.attr("get")(columns[i]);
        if (meta_class.is_none())
            meta_class = empty[i] ? uses().constant : self.attr("_infer_meta")(observed[i], columns[i]);
        classes.append(meta_class);
    }
    return classes;
}

// The shape of override records as a configuration file may give them wrong, refused before any
// table is read, each naming its record: no "name", several columns under it, no "type", a "type"
// that is not a name, or two records of one column. A type that names no meta is left to
// get_metas, which warns of it.
py::object refuse_malformed_overrides(const Args& a) {
    py::dict registry = uses().get_registry(uses().meta);
    size_t position = 0;
    for (auto record : a["meta_overrides"]) {
        if (PyDict_Check(record.ptr())) {
            py::dict entry = py::reinterpret_borrow<py::dict>(record);
            if (!entry.contains("name"))
                qv::value_error(qv::cat("Entry ", position,
                                        " of meta_overrides has no \"name\": name the column whose meta it gives."));
            if (PyList_Check(py::object(entry["name"]).ptr()))
                qv::value_error(qv::cat("Entry ", position, " of meta_overrides gives \"name\" a list, but an entry "
                                        "gives one column its meta: write an entry for each column."));
            if (!entry.contains("type"))
                qv::value_error(qv::cat("Entry ", position, " of meta_overrides has no \"type\": name the meta of the "
                                        "column ", qv::Repr{entry["name"]}, ", one of ", meta_names(registry), "."));
            py::object type = entry["type"];
            if (!PyUnicode_Check(type.ptr()) && !PyType_Check(type.ptr()))
                qv::value_error(qv::cat("Entry ", position, " of meta_overrides gives \"type\" as ",
                                        qv::type_name(qv::builtin("type")(type)), ", not the name of a meta; the "
                                        "metas are ", meta_names(registry), "."));
        }
        ++position;
    }
    qv::override_entries::refuse_columns_given_twice(a["meta_overrides"], "meta_overrides", "name", "meta");
    return none();
}

py::object refuse_unknown_override_columns(const Args& a) {
    py::object caller_names = a["caller_names"].is_none() ? py::dict() : a["caller_names"];
    qv::override_entries::refuse_unknown_columns(a["meta_overrides"], "meta_overrides", "name", a["names"],
                                                 caller_names);
    return none();
}

py::object get_metas(const Args& a) {
    const auto& self = a["self"];
    py::object overrides = qv::truthy(a["meta_overrides"]) ? a["meta_overrides"] : py::list();
    py::object source = self.attr("table_source");

    py::list columns, has_missing, observed;
    std::vector<bool> empty;
    for (auto column : source.attr("columns")) {
        columns.append(column);
        py::object missing = source.attr("get_missing_value_count")(column);
        has_missing.append(py::bool_(missing > py::int_(0)));
        empty.push_back(missing.equal(source.attr("num_rows")));
    }
    for (auto column : source.attr("columns")) observed.append(source.attr("get_column_dtype")(column));
    py::dict pinned_by;
    py::list classes = chosen_classes(self, overrides, columns, observed, empty, pinned_by);

    py::object is_continuous = self.attr("_is_continuous");
    py::list continuous;
    for (size_t i = 0; i < columns.size(); ++i)
        if (qv::truthy(is_continuous(classes[i]))) continuous.append(columns[i]);
    self.attr("_continuous_meta_columns") = py::tuple(continuous);

    py::list metas;
    py::object build = self.attr("_build_meta");
    for (size_t i = 0; i < columns.size(); ++i) {
        bool pinned = pinned_by.contains(columns[i]) && !pinned_by[columns[i]].is_none();
        if (pinned && !qv::truthy(is_continuous(classes[i])))
            refuse_uncategorized_override(source, classes[i], observed[i], columns[i], pinned_by[columns[i]]);
        metas.append(build(py::arg("meta_class") = classes[i], py::arg("column_name") = columns[i],
                           py::arg("has_missing_values") = has_missing[i], py::arg("observed_dtype") = observed[i]));
    }
    return std::move(metas);
}

// The parameters of the two builders.
std::vector<qv::Param> builder_params() {
    const auto& u = uses();
    return {arg("self"), arg("meta_class").annotated(qm::typing("Type")[u.meta]),
            arg("column_name").annotated(qv::builtin("str")).exact(qv::str_),
            arg("observed_dtype").annotated(u.column_type),
            arg("missing_value_profile").annotated(qm::optional(u.missing_value))};
}

}  // namespace

QUORVEL_MODULE(profile_factory, m) {
    const auto& u = uses();
    auto str = qv::builtin("str"), int_ = qv::builtin("int");
    auto meta_type = qm::typing("Type")[u.meta];
    qv::ClassBuilder(m, "MetaFactory", py::tuple())
        .doc("Factory for creating Meta objects")
        .method("__init__",
                {arg("self"), arg("table_source").annotated(u.data_interface),
                 arg("num_quantiles").annotated(int_).exact(qv::int_),
                 arg("min_num_unique").annotated(int_).exact(qv::int_)},
                init)
        .method("_build_meta",
                {arg("self"), arg("meta_class").annotated(meta_type), arg("column_name").annotated(str).exact(qv::str_),
                 arg("has_missing_values").annotated(qv::builtin("bool")),
                 arg("observed_dtype").annotated(u.column_type)},
                build_meta, {}, false, u.meta)
        .staticmethod("_is_continuous", {arg("meta_class").annotated(meta_type)}, is_continuous, {},
                      qv::builtin("bool"))
        .method("_infer_meta",
                {arg("self"), arg("observed_dtype").annotated(u.column_type),
                 arg("column_name").annotated(str).exact(qv::str_)},
                infer_meta, {}, false, meta_type)
        .method("_create_continuous_meta", builder_params(), create_continuous_meta, {}, false, u.meta)
        .method("extract_exogenous_datetime_features",
                {arg("self"), arg("column_name").annotated(str).exact(qv::str_),
                 arg("exogenous_features").annotated(qm::list_of(str)).exact(qv::list_)},
                extract_exogenous_datetime_features, kExtractDoc, false,
                qm::typing("Dict")[py::make_tuple(str, u.meta)])
        .method("_create_categorical_profile", builder_params(), create_categorical_profile, {}, false, u.meta)
        .staticmethod("_refuse_malformed_overrides",
                      {arg("meta_overrides").exact(qv::list_)}, refuse_malformed_overrides,
                      "Refuse a meta override record without \"name\" or \"type\", one naming several columns or\n"
                      "whose \"type\" is not a name, and two records of one column, naming the records: what a\n"
                      "configuration file's reader checks before any table is read.")
        .staticmethod("_refuse_unknown_override_columns",
                      {arg("meta_overrides").exact(qv::list_), arg("names"),
                       arg("caller_names", none()).exact(qv::dict_).or_none()},
                      refuse_unknown_override_columns,
                      "Refuse a meta override record naming a column that none of names is; one naming a caller's\n"
                      "name of a column (caller_names maps each of names to it) is told the name to write.")
        .method("get_metas",
                {arg("self"), arg("meta_overrides", none())
                                  .annotated(qm::optional(qm::list_of(qm::typing("Dict"))))
                                  .exact(qv::list_)
                                  .or_none()},
                get_metas, {}, false, qm::typing("Sequence")[u.meta])
        .build_into(m);
}
