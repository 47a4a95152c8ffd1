// Meta: the abstract validated record that describes one column of an input table.
#include <quorvel/support.hpp>

#include "meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::meta;

// MissingValueMeta is not here: it derives from Meta, so the module imports it once Meta is built.
struct Uses {
    // These initialisers import Python modules, so building a Uses needs a running interpreter and
    // raises if an import fails. Keep it behind uses(): an object at namespace scope would run the
    // imports while the library is still loading.
    py::object column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
    py::object nature = qv::import("quorvel3.nature").attr("Nature");
    py::object abc = qv::import("abc").attr("ABC");
    py::object base_model = qm::pydantic().attr("BaseModel");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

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

// Takes the inherited schema and overwrites one description in it. The text is a constant, so
// calling this again on a map that already has it changes nothing. The field "nature" must be in
// the schema, because the nested lookup raises KeyError otherwise.
py::object schema(const Args& a) {
    py::object schema = a.super().attr("schema")();
    schema["properties"]["nature"]["description"] =
        "Label referring to interpretation of column as categorical or continuous";
    return schema;
}

// The type is read from the object itself, so an instance of a subclass shows its own class and
// not Meta.
py::object as_text(const Args& a) {
    const auto& self = a["self"];
    return py::str(qv::cat(self.attr("name"), ": ", qv::type_name(py::type::handle_of(self))));
}

// Leaves out nature: the concrete metas admit a single nature and default to it, so a rebuilt
// object gets it back without the map saying so. DatetimeMeta extends this map through super.
py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::object profile = self.attr("missing_value_profile");
    py::dict config;
    // DatetimeMeta looks this name up to decide which class rebuilds a nested map, so it has to be
    // the class of the instance, not the class that declares get_config.
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["name"] = self.attr("name");
    config["observed_dtype"] = self.attr("observed_dtype");
    // The profile goes in as a nested map, or as none when there is none, so the key is present
    // either way. The from_dict methods read the key without a default and would raise KeyError if
    // it were dropped.
    config["missing_value_profile"] = qv::truthy(profile) ? profile.attr("get_config")() : qv::none();
    return std::move(config);
}

}  // namespace

QUORVEL_MODULE(meta, m) {
    const auto& u = uses();
    m.attr("Optional") = qm::typing("Optional");  // the forward reference is resolved among these names
    // from_dict is abstract, so Meta itself can't be instantiated and a concrete meta has to
    // declare its own. A name of length zero is refused. The metas for continuous columns replace
    // the categorical default of nature with their own.
    py::object meta = qv::ClassBuilder(m, "Meta", py::make_tuple(u.abc, u.base_model))
        .doc(kDoc)
        .annotate("name", qm::builtin("str"),
                  qm::field(qm::required(), "Name of the column referenced by the meta information.",
                            py::dict(py::arg("min_length") = 1)))
        .annotate("observed_dtype", u.column_type, qm::field(qm::required(), "Storage datatype of column"))
        .annotate("nature", u.nature, u.nature.attr("CATEGORICAL"))
        .annotate("missing_value_profile", qm::optional(py::str("MissingValueMeta")),
                  qm::field(qv::none(), "Optional meta object describing missing values in the column"))
        .attr("Config", qv::records::untouched_config(m, "Meta"))
        .classmethod("schema", {arg("cls")}, schema)
        .method("__str__", {arg("self")}, as_text, "String value to be displayed when printing or logging the object.")
        .method("get_config", {arg("self")}, get_config,
                "Get all internal state required to fully recreate this object, as a dictionary.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_)}, qv::not_overridden,
                     "Create this object from a dictionary containing all required information.", /*is_abstract=*/true)
        .build_into(m);
    // The missing-value meta derives from Meta: only now can it be imported, and the reference resolved.
    m.attr("MissingValueMeta") = qv::import("quorvel3.meta.metas").attr("MissingValueMeta");
    // Has to come after the assignment above: pydantic looks the string up among the names of this
    // module, and an unknown name would raise NameError.
    meta.attr("update_forward_refs")();
}
