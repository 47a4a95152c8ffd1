// Meta: the abstract validated record that describes one column of an input table.
#include <quorvel/support.hpp>

#include "meta_contract.hpp"

namespace {

namespace qm = qv::meta;

const char* const kDoc =
    "Abstract base class & Pydantic model to store meta info about a tabular data column.\n"
    "\n"
    "Args:\n"
    "    name (str): Name of the column the meta information being stored is about.\n"
    "    nature (Nature): Relates to whether the data is interpreted categorically\n"
    "        or continuously\n"
    "    observed_dtype (ColumnType): The storage datatype of the column, converted to our internal\n"
    "        column type ColumnType. E.g. data stored in a database as a VARCHAR(24) here would be\n"
    "        saved as STRING, or similar.\n"
    "    missing_value_profile (MissingValueMeta): Optional instance of\n"
    "        the MissingValueMeta submeta if it exists for this column.";

// pydantic would take our function objects for fields; listing their type keeps them methods.
py::object untouched_functions_config(py::handle m) {
    return qv::ClassBuilder(m, "Config", py::tuple())
        .qualname("Meta.Config")
        .attr("keep_untouched", py::make_tuple(qv::function_type()))
        .build();
}

}  // namespace

QUORVEL_MODULE(meta, m) {
    auto column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
    auto nature = qv::import("quorvel3.nature").attr("Nature");
    auto abc = qv::import("abc");
    m.attr("Optional") = qm::typing("Optional");  // the forward reference is resolved among these names

    qm::ClassRef meta_class;
    qv::ClassBuilder builder(m, "Meta", py::make_tuple(abc.attr("ABC"), qm::pydantic().attr("BaseModel")));
    builder.doc(kDoc)
        .annotate("name", qm::builtin("str"),
                  qm::described(qm::required(), "Name of the column referenced by the meta information.",
                                py::dict(py::arg("min_length") = 1)))
        .annotate("observed_dtype", column_type, qm::described(qm::required(), "Storage datatype of column"))
        .annotate("nature", nature, nature.attr("CATEGORICAL"))
        .annotate("missing_value_profile", qm::optional(py::str("MissingValueMeta")),
                  qm::described(py::none(), "Optional meta object describing missing values in the column"))
        .attr("Config", untouched_functions_config(m));

    builder.classmethod("schema", {qv::arg("cls")}, [meta_class](const qv::Args& a) {
        py::object schema = qm::builtin("super")(meta_class.get(), a["cls"]).attr("schema")();
        schema["properties"]["nature"]["description"] =
            "Label referring to interpretation of column as categorical or continuous";
        return schema;
    });
    builder.method(
        "__str__", {qv::arg("self")},
        [](const qv::Args& a) {
            const auto& self = a["self"];
            return py::str(qv::cat(self.attr("name"), ": ", qv::type_name(py::type::handle_of(self))));
        },
        "String value to be displayed when printing or logging the object.");
    builder.method(
        "get_config", {qv::arg("self")},
        [](const qv::Args& a) {
            const auto& self = a["self"];
            py::object profile = self.attr("missing_value_profile");
            py::dict config;
            config["__class__"] = py::type::handle_of(self).attr("__name__");
            config["name"] = self.attr("name");
            config["observed_dtype"] = self.attr("observed_dtype");
            config["missing_value_profile"] = qm::truthy(profile) ? profile.attr("get_config")() : py::none();
            return config;
        },
        "Get all internal state required to fully recreate this object, as a dictionary.");
    builder.classmethod(
        "from_dict", {qv::arg("cls"), qv::arg("d")},
        [](const qv::Args& a) -> py::object {
            qv::require_dict(a["d"], "d");
            qv::not_implemented();
        },
        "Create this object from a dictionary containing all required information.", /*is_abstract=*/true);

    auto cls = builder.build_into(m);
    meta_class.set(cls);
    // The missing-value meta derives from Meta: only now can it be imported, and the reference resolved.
    m.attr("MissingValueMeta") = qv::import("quorvel3.meta.metas").attr("MissingValueMeta");
    cls.attr("update_forward_refs")();
}
