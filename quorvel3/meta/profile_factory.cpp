// MetaFactory: infers the meta of every column of a table source from the source's statistics,
// honouring the user's meta override records.
#include <quorvel/support.hpp>

#include <memory>
#include <vector>

#include "meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::meta;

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

// What the factory's methods look up once, at import.
struct Refs {
    py::object column_type, meta, affine, boolean, categorical, constant, datetime, missing_value, get_registry;
    std::shared_ptr<py::object> factory;  // MetaFactory itself, once built

    py::object kind(const char* member) const { return column_type.attr(member); }
    bool is_kind(py::handle dtype, std::initializer_list<const char*> members) const {
        for (const char* member : members)
            if (dtype.equal(kind(member))) return true;
        return false;
    }
};

py::object call_kw(py::handle callable, py::dict kwargs) { return callable(**kwargs); }

// The storage type as its value text ("string"), also when given as a plain value string.
std::string dtype_text(py::handle observed_dtype) {
    return qv::format(py::hasattr(observed_dtype, "value") ? observed_dtype.attr("value") : observed_dtype);
}

// A continuous meta needs numbers or times underneath: a column pinned to one that its storage
// type cannot carry is refused by name, rather than failing later inside some statistic.
void require_continuous_storage(const Refs& r, py::handle meta_class, py::handle observed_dtype) {
    bool carried = meta_class.is(r.datetime)
                       ? r.is_kind(observed_dtype, {"DATE", "DATETIME"})
                       : r.is_kind(observed_dtype, {"INTEGER", "LONG", "FLOAT", "DOUBLE", "DATE", "DATETIME"});
    if (!carried) {
        qv::value_error(qv::cat("Unsupported observed_dtype ", dtype_text(observed_dtype), " for ",
                                qv::type_name(meta_class), "."));
    }
}

bool greater_than(py::handle a, long b) {
    int result = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object init(const Args& a) {
    qv::require_int(a["num_quantiles"], "num_quantiles");
    qv::require_int(a["min_num_unique"], "min_num_unique");
    const auto& self = a["self"];
    self.attr("table_source") = a["table_source"];
    self.attr("num_quantiles") = a["num_quantiles"];
    self.attr("min_num_unique") = a["min_num_unique"];
    self.attr("_continuous_meta_columns") = py::none();
    return py::none();
}

py::object build_meta(const Refs& r, const Args& a) {
    const auto& self = a["self"];
    const auto& column = a["column_name"];
    qv::require_str(column, "column_name");
    py::object source = self.attr("table_source");

    py::object profile = py::none();
    if (qm::truthy(a["has_missing_values"])) {
        py::object possible = source.attr("_missing_values_type_map")[source.attr("_schema_raw")[column]];
        py::object repr_of = source.attr("_get_missing_value_repr");
        py::list indices;
        for (auto value : source.attr("get_unique_missing_values")(column)) indices.append(repr_of(possible, value));
        py::dict fields;
        fields["name"] = source.attr("get_safe_name")(column, "missing_values");
        fields["missing_value_indices"] = indices;
        fields["frequencies"] = source.attr("get_missing_value_frequencies")(column);
        auto share = PyNumber_TrueDivide(source.attr("get_missing_value_count")(column).ptr(),
                                         source.attr("num_rows").ptr());
        if (share == nullptr) throw py::error_already_set();
        fields["proportion_missing"] = py::reinterpret_steal<py::object>(share);
        profile = call_kw(r.missing_value, fields);
    }

    py::dict kwargs;
    kwargs["meta_class"] = a["meta_class"];
    kwargs["column_name"] = column;
    kwargs["observed_dtype"] = a["observed_dtype"];
    kwargs["missing_value_profile"] = profile;
    bool continuous = qm::truthy(self.attr("_is_continuous")(a["meta_class"]));
    return call_kw(self.attr(continuous ? "_create_continuous_meta" : "_create_categorical_profile"), kwargs);
}

py::object infer_meta(const Refs& r, const Args& a) {
    const auto& dtype = a["observed_dtype"];
    const auto& column = a["column_name"];
    qv::require_str(column, "column_name");
    if (r.is_kind(dtype, {"INTEGER", "LONG"})) {
        const auto& self = a["self"];
        py::object unique = self.attr("table_source").attr("get_nunique")(column);
        int few = PyObject_RichCompareBool(unique.ptr(), self.attr("min_num_unique").ptr(), Py_LT);
        if (few < 0) throw py::error_already_set();
        return few ? r.categorical : r.affine;
    }
    if (r.is_kind(dtype, {"FLOAT", "DOUBLE"})) return r.affine;
    if (r.is_kind(dtype, {"DATETIME", "DATE"})) return r.datetime;
    if (r.is_kind(dtype, {"BOOLEAN"})) return r.boolean;
    return r.categorical;
}

py::object create_continuous_meta(const Refs& r, const Args& a) {
    const auto& self = a["self"];
    const auto& meta_class = a["meta_class"];
    const auto& column = a["column_name"];
    const auto& dtype = a["observed_dtype"];
    const auto& profile = a["missing_value_profile"];
    qv::require_str(column, "column_name");

    if (meta_class.is(r.datetime)) {
        require_continuous_storage(r, meta_class, dtype);
        bool date = r.is_kind(dtype, {"DATE"});
        py::list parts;
        if (!date) parts.append("hour");
        for (const char* part : {"dow", "day", "month", "year"}) parts.append(part);

        py::dict unix_fields;
        unix_fields["meta_class"] = r.affine;
        unix_fields["column_name"] = column;
        unix_fields["observed_dtype"] = r.kind(date ? "LONG" : "DOUBLE");
        unix_fields["missing_value_profile"] = profile;
        py::object unix_meta = call_kw(self.attr("_create_continuous_meta"), unix_fields);
        py::dict sub_metas = self.attr("extract_exogenous_datetime_features")(py::arg("column_name") = column,
                                                                              py::arg("exogenous_features") = parts);

        py::dict fields;
        fields["name"] = column;
        fields["observed_dtype"] = dtype;
        fields["missing_value_profile"] = profile;
        fields["unix_meta"] = unix_meta;
        for (auto item : sub_metas) {
            // The parts describe the column's own cells: they share its missing-value profile.
            item.second.attr("missing_value_profile") = unix_meta.attr("missing_value_profile");
            fields[py::str(qv::cat(item.first, "_meta"))] = item.second;
        }
        return call_kw(r.datetime, fields);
    }

    py::object columns = self.attr("_continuous_meta_columns");
    if (columns.is_none()) qv::raise(PyExc_AttributeError, kQuantilesNotReady);
    require_continuous_storage(r, r.affine, dtype);
    py::object source = self.attr("table_source");
    py::object quantiles = source.attr("get_quantiles")(columns, self.attr("num_quantiles"))[column];

    py::object intervals = py::none(), min_value = py::none();
    if (r.is_kind(dtype, {"INTEGER", "LONG"}) &&
        source.attr("get_nunique")(column).equal(source.attr("num_rows"))) {
        intervals = source.attr("get_unique_diff")(column);
        // A single row has no gaps: such a column is described without them.
        if (qm::truthy(intervals)) {
            min_value = source.attr("get_min_value")(column);
        } else {
            intervals = py::none();
        }
    }
    py::dict fields;
    fields["name"] = column;
    fields["observed_dtype"] = dtype;
    fields["quantiles"] = quantiles;
    fields["missing_value_profile"] = profile;
    fields["intervals"] = intervals;
    fields["min_value"] = min_value;
    return call_kw(r.affine, fields);
}

py::object extract_exogenous_features(const Refs& r, const Args& a) {
    const auto& self = a["self"];
    const auto& column = a["column_name"];
    const auto& features = a["exogenous_features"];
    qv::require_str(column, "column_name");
    qv::require_list(features, "exogenous_features");

    py::object source = self.attr("table_source");
    py::object parts_frame = source.attr("expand_datetime")(py::arg("col") = column,
                                                           py::arg("exogenous_features") = features);
    py::object parts_source = py::type::handle_of(source)(parts_frame);
    py::list records;
    for (auto part_column : parts_source.attr("columns")) {
        py::dict record;
        record["name"] = part_column;
        record["type"] = "CategoricalMeta";
        records.append(record);
    }
    py::object nested = (*r.factory)(py::arg("table_source") = parts_source,
                                     py::arg("num_quantiles") = self.attr("num_quantiles"),
                                     py::arg("min_num_unique") = self.attr("min_num_unique"));
    py::object metas = nested.attr("get_metas")(records);
    py::dict by_part;
    py::ssize_t i = 0;
    for (auto feature : features) by_part[feature] = metas[py::int_(i++)];
    return by_part;
}

py::object create_categorical_profile(const Refs& r, const Args& a) {
    const auto& column = a["column_name"];
    qv::require_str(column, "column_name");
    py::object source = a["self"].attr("table_source");
    py::object categories = source.attr("get_categories")(column);

    py::dict fields;
    fields["name"] = column;
    fields["observed_dtype"] = a["observed_dtype"];
    fields["categories"] = categories;
    fields["missing_value_profile"] = a["missing_value_profile"];
    if (py::len(categories) <= 1) return call_kw(r.constant, fields);
    fields["frequencies"] = source.attr("get_frequencies")(column);
    return call_kw(a["meta_class"], fields);
}

py::object get_metas(const Refs& r, const Args& a) {
    const auto& self = a["self"];
    qv::require_exact(a["meta_overrides"], &PyList_Type, "meta_overrides", /*none_allowed=*/true);
    py::object overrides = qm::truthy(a["meta_overrides"]) ? a["meta_overrides"] : py::list();
    py::object source = self.attr("table_source");

    std::vector<py::object> columns;
    std::vector<bool> has_missing;
    for (auto column : source.attr("columns")) {
        columns.push_back(py::reinterpret_borrow<py::object>(column));
        has_missing.push_back(greater_than(source.attr("get_missing_value_count")(column), 0));
    }
    py::list observed;
    for (auto column : source.attr("columns")) observed.append(source.attr("get_column_dtype")(column));

    py::dict registry = r.get_registry(r.meta);
    py::dict pinned;
    for (auto record : overrides) {
        py::object name = record[py::str("name")];  // read before "type"
        pinned[name] = registry.attr("get")(record[py::str("type")]);
    }
    // A column pinned to a continuous meta its storage type cannot carry fails before any statistic.
    py::object is_continuous = self.attr("_is_continuous");
    for (size_t i = 0; i < columns.size(); ++i) {
        py::object meta_class = pinned.attr("get")(columns[i]);
        if (!meta_class.is_none() && qm::truthy(is_continuous(meta_class)))
            require_continuous_storage(r, meta_class, observed[i]);
    }

    py::list classes;
    for (size_t i = 0; i < columns.size(); ++i) {
        py::object meta_class = pinned.attr("get")(columns[i]);
        if (meta_class.is_none()) meta_class = self.attr("_infer_meta")(observed[i], columns[i]);
        classes.append(meta_class);
    }
    py::list continuous;
    for (size_t i = 0; i < columns.size(); ++i)
        if (qm::truthy(is_continuous(classes[i]))) continuous.append(columns[i]);
    self.attr("_continuous_meta_columns") = py::tuple(continuous);

    py::list metas;
    py::object build = self.attr("_build_meta");
    for (size_t i = 0; i < columns.size(); ++i) {
        metas.append(build(py::arg("meta_class") = classes[i], py::arg("column_name") = columns[i],
                           py::arg("has_missing_values") = py::bool_(has_missing[i]),
                           py::arg("observed_dtype") = observed[i]));
    }
    return metas;
}

}  // namespace

QUORVEL_MODULE(profile_factory, m) {
    auto typing = qv::import("typing");
    auto refs = std::make_shared<Refs>();
    Refs& r = *refs;
    r.column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
    r.get_registry = qv::import("quorvel3.utils").attr("get_registry");
    r.meta = qv::import("quorvel3.meta.meta").attr("Meta");
    // All six concrete metas are loaded, so the registry of Meta finds each by name.
    r.affine = qv::import("quorvel3.meta.metas.affine_profile").attr("AffineMeta");
    r.boolean = qv::import("quorvel3.meta.metas.boolean_profile").attr("BooleanMeta");
    r.categorical = qv::import("quorvel3.meta.metas.categorical_profile").attr("CategoricalMeta");
    r.constant = qv::import("quorvel3.meta.metas.constant_profile").attr("ConstantMeta");
    r.datetime = qv::import("quorvel3.meta.metas.datetime_profile").attr("DatetimeMeta");
    r.missing_value = qv::import("quorvel3.meta.metas.missing_value_profile").attr("MissingValueMeta");
    auto data_interface = qv::import("quorvel3.table_source").attr("DataInterface");

    auto str = qm::builtin("str"), int_ = qm::builtin("int");
    auto meta_type = typing.attr("Type")[r.meta];
    auto optional_profile = qm::optional(r.missing_value);
    auto builder_params = [&] {
        return std::vector<qv::Param>{arg("self"), arg("meta_class").annotated(meta_type),
                                      arg("column_name").annotated(str), arg("observed_dtype").annotated(r.column_type),
                                      arg("missing_value_profile").annotated(optional_profile)};
    };

    qv::ClassBuilder builder(m, "MetaFactory", py::tuple());
    builder.doc("Factory for creating Meta objects");
    r.factory = builder.class_cell();
    builder.method("__init__",
                   {arg("self"), arg("table_source").annotated(data_interface), arg("num_quantiles").annotated(int_),
                    arg("min_num_unique").annotated(int_)},
                   init);
    builder.method("_build_meta",
                   {arg("self"), arg("meta_class").annotated(meta_type), arg("column_name").annotated(str),
                    arg("has_missing_values").annotated(qm::builtin("bool")),
                    arg("observed_dtype").annotated(r.column_type)},
                   [refs](const Args& a) { return build_meta(*refs, a); }, {}, false, r.meta);
    builder.staticmethod(
        "_is_continuous", {arg("meta_class").annotated(meta_type)},
        [refs](const Args& a) {
            // Class equality, not a subclass test: a subclass of AffineMeta is not continuous.
            const auto& meta_class = a["meta_class"];
            return py::object(py::bool_(meta_class.equal(refs->affine) || meta_class.equal(refs->datetime)));
        },
        {}, qm::builtin("bool"));
    builder.method("_infer_meta",
                   {arg("self"), arg("observed_dtype").annotated(r.column_type), arg("column_name").annotated(str)},
                   [refs](const Args& a) { return infer_meta(*refs, a); }, {}, false, meta_type);
    builder.method("_create_continuous_meta", builder_params(),
                   [refs](const Args& a) { return create_continuous_meta(*refs, a); }, {}, false, r.meta);
    builder.method("extract_exogenous_datetime_features",
                   {arg("self"), arg("column_name").annotated(str),
                    arg("exogenous_features").annotated(qm::list_of(str))},
                   [refs](const Args& a) { return extract_exogenous_features(*refs, a); }, kExtractDoc, false,
                   typing.attr("Dict")[py::make_tuple(str, r.meta)]);
    builder.method("_create_categorical_profile", builder_params(),
                   [refs](const Args& a) { return create_categorical_profile(*refs, a); }, {}, false, r.meta);
    builder.method("get_metas",
                   {arg("self"), arg("meta_overrides", py::none())
                                     .annotated(qm::optional(qm::list_of(typing.attr("Dict"))))},
                   [refs](const Args& a) { return get_metas(*refs, a); }, {}, false,
                   typing.attr("Sequence")[r.meta]);
    builder.build_into(m);
}
