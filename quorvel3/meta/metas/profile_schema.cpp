// MetaSchema and its subclasses: the records through which a user pins the meta class of a column.
#include <quorvel/support.hpp>

#include "../meta_contract.hpp"

namespace {

namespace qm = qv::meta;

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

py::dict meta_registry() {
    return qv::import("quorvel3.utils").attr("get_registry")(qv::import("quorvel3.meta.meta").attr("Meta"));
}

// Takes over the fields of the meta class that `type` names, so that all but `type` and `name`
// may be left out or set to None. The fields are copies: the meta class keeps its own checks.
void take_over_meta_fields(const py::object& cls) {
    py::dict fields = cls.attr("__fields__");
    py::object meta_class = meta_registry()[fields["type"].attr("default")];
    auto copy = qv::import("copy").attr("copy");
    for (auto item : py::dict(meta_class.attr("__fields__"))) fields[item.first] = copy(item.second);
    for (auto item : fields) {
        std::string name = py::str(item.first);
        if (name == "type" || name == "name") continue;
        auto field = item.second;
        field.attr("annotation") = qm::optional(field.attr("annotation"));
        field.attr("allow_none") = true;
        field.attr("required") = false;
    }
}

}  // namespace

QUORVEL_MODULE(profile_schema, m) {
    auto pydantic = qm::pydantic();
    auto super = qm::builtin("super");

    qm::ClassRef schema_class;
    qv::ClassBuilder builder(m, "MetaSchema", py::make_tuple(pydantic.attr("BaseModel")));
    builder.doc(kDoc).annotate("type", qm::builtin("str"), py::str("Meta"));
    // Runs while pydantic creates a subclass: after its field table exists, before its signature.
    builder.classmethod("__init_subclass__", {qv::arg("cls"), qv::varkw()}, [schema_class, super](const qv::Args& a) {
        const auto& cls = a["cls"];
        super(schema_class.get(), cls).attr("__init_subclass__")(**a.var_kwargs());
        take_over_meta_fields(cls);
        return py::none();
    });
    builder.classmethod(
        "get_subclasses", {qv::arg("cls")},
        [](const qv::Args& a) { return py::tuple(a["cls"].attr("__subclasses__")()); },
        "Reports the subclasses of the parent");
    builder.classmethod(
        "schema", {qv::arg("cls")},
        [schema_class, super](const qv::Args& a) {
            const auto& cls = a["cls"];
            py::object type = qv::import("inspect").attr("signature")(cls).attr("parameters")["type"].attr("default");
            py::object meta_class = meta_registry().attr("get")(type);
            if (!meta_class.is_none()) return meta_class.attr("schema")();
            return super(schema_class.get(), cls).attr("schema")();
        },
        "Returns the schema of the associated Meta object");
    auto meta_schema = builder.build_into(m);
    schema_class.set(meta_schema);

    for (const auto& schema : kSchemas) {
        py::str meta_name(schema[1]);
        qv::ClassBuilder(m, schema[0], py::make_tuple(meta_schema))
            .doc(qv::cat("Adapter for ", schema[1], "."))
            .annotate("type", qm::literal(meta_name), meta_name)
            .build_into(m);
    }
}
