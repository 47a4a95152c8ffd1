// MetaSchema and its subclasses: the records through which a user pins the meta class of a column.
#include <quorvel/support.hpp>

#include <string>

#include "../meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::meta;

struct Uses {
    py::object base_model = qm::pydantic().attr("BaseModel");
    py::object meta = qv::import("quorvel3.meta.meta").attr("Meta");
    py::object get_registry = qv::import("quorvel3.utils").attr("get_registry");
    py::object copy = qv::import("copy").attr("copy");
    py::object signature = qv::import("inspect").attr("signature");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Adapter for interfacing TrainConfig with the Meta module.\n"
    "\n"
    "Args:\n"
    "    type (str): Meta class type referenced by MetaSchema object";

// (class, meta class it adapts) in definition order.
const char* const kSchemas[][2] = {
    {"AffineMetaSchema", "AffineMeta"},           {"BooleanMetaSchema", "BooleanMeta"},
    {"CategoricalMetaSchema", "CategoricalMeta"}, {"ConstantMetaSchema", "ConstantMeta"},
    {"DatetimeMetaSchema", "DatetimeMeta"},
};

py::dict meta_registry() { return uses().get_registry(uses().meta); }

// Takes over the fields of the meta class that `type` names, so that all but `type` and `name`
// may be left out or set to None. The fields are copies: the meta class keeps its own checks.
void take_over_meta_fields(py::handle cls) {
    py::dict fields = cls.attr("__fields__");
    py::object meta_class = meta_registry()[fields["type"].attr("default")];
    for (auto item : py::dict(meta_class.attr("__fields__"))) fields[item.first] = uses().copy(item.second);
    for (auto item : fields) {
        std::string name = py::str(item.first);
        if (name == "type" || name == "name") continue;
        auto field = item.second;
        field.attr("annotation") = qm::optional(field.attr("annotation"));
        field.attr("allow_none") = true;
        field.attr("required") = false;
    }
}

// Runs while pydantic creates a subclass: after its field table exists, before its signature.
py::object init_subclass(const Args& a) {
    a.super().attr("__init_subclass__")(**a.var_kwargs());
    take_over_meta_fields(a["cls"]);
    return qv::none();
}

py::object get_subclasses(const Args& a) { return py::tuple(qv::direct_subclasses(a["cls"])); }

py::object schema(const Args& a) {
    py::object type = uses().signature(a["cls"]).attr("parameters")["type"].attr("default");
    py::object meta_class = meta_registry().attr("get")(type);
    if (!meta_class.is_none()) return meta_class.attr("schema")();
    return a.super().attr("schema")();
}

}  // namespace

QUORVEL_MODULE(profile_schema, m) {
    py::object meta_schema = qv::ClassBuilder(m, "MetaSchema", py::make_tuple(uses().base_model))
        .doc(kDoc)
        .annotate("type", qm::builtin("str"), py::str("Meta"))
        .classmethod("__init_subclass__", {arg("cls"), qv::varkw()}, init_subclass)
        .classmethod("get_subclasses", {arg("cls")}, get_subclasses, "Reports the subclasses of the parent")
        .classmethod("schema", {arg("cls")}, schema, "Returns the schema of the associated Meta object")
        .build_into(m);
    for (const auto& schema : kSchemas) {
        py::str meta_name(schema[1]);
        qv::ClassBuilder(m, schema[0], py::make_tuple(meta_schema))
            .doc(qv::cat("Adapter for ", schema[1], "."))
            .annotate("type", qm::literal(meta_name), meta_name)
            .build_into(m);
    }
}
