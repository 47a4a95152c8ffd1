// MetaCollection: the read-only, ordered map from column name to meta that describes one table.
#include <quorvel/support.hpp>

#include "meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;

const char* const kDoc =
    "A collection of metas describing the columns of one table.\n"
    "\n"
    "The collection is iterable and indexed by the column names of the table. Its keys belong to the\n"
    "table source it describes, never to an expanded or transformed source; sub-columns (a column's\n"
    "missing-value companion, the calendar parts of a datetime) are stored inside their parent\n"
    "column's meta.";

const char* const kInitDoc =
    "Initialise MetaCollection.\n"
    "\n"
    "Args:\n"
    "    metas: The metas to store; their names must be unique.\n"
    "    num_rows: Number of rows in the dataset.";

py::dict stored_metas(py::handle self) { return self.attr("__dict__")["_metas"]; }

py::object init(const Args& a) {
    const auto& self = a["self"];
    const auto& metas = a["metas"];
    const auto& num_rows = a["num_rows"];
    qv::require_int(num_rows, "num_rows");

    py::set names;
    for (auto meta : metas) qv::set_add(names, meta.attr("name"));
    if (py::len(names) < py::len(metas)) {
        qv::value_error(qv::cat("Cannot create MetaCollection from Metas with the same name. Names given: ",
                                qv::Repr{names}, "."));
    }
    py::dict by_name;
    for (auto meta : metas) by_name[meta.attr("name")] = meta;
    if (PyObject_RichCompareBool(num_rows.ptr(), py::int_(1).ptr(), Py_LT) == 1) {
        qv::value_error(
            qv::cat("Cannot create MetaCollection with num_rows=", num_rows, ". Must be strictly greater than 0."));
    }
    // Plain instance state: pickle and cloudpickle carry it as it is.
    py::dict state = self.attr("__dict__");
    state["_metas"] = by_name;
    state["_num_rows"] = num_rows;
    return py::none();
}

py::object get_item(const Args& a) {
    const auto& key = a["key"];
    qv::require_str(key, "key");
    PyObject* meta = PyDict_GetItemWithError(stored_metas(a["self"]).ptr(), key.ptr());  // borrowed
    if (meta == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        qv::key_error(key);
    }
    return py::reinterpret_borrow<py::object>(meta);
}

py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::dict metas;
    for (auto item : stored_metas(self)) metas[item.first] = item.second.attr("get_config")();
    py::dict config;
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["metas"] = metas;
    config["num_rows"] = self.attr("num_rows");
    return config;
}

}  // namespace

QUORVEL_MODULE(profile_collection, m) {
    auto typing = qv::import("typing");
    auto builtins = qv::import("builtins");
    auto meta_class = qv::import("quorvel3.meta.meta").attr("Meta");
    auto utils = qv::import("quorvel3.utils");
    auto get_registry = utils.attr("get_registry");
    auto assert_config = utils.attr("assert_dict_is_config_for_class");
    // Loading the factory loads the six concrete metas, so the registry of Meta knows them all.
    auto factory_class = qv::import("quorvel3.meta.profile_factory").attr("MetaFactory");
    auto data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
    auto str = builtins.attr("str"), int_ = builtins.attr("int");
    auto none = py::none();

    qv::ClassBuilder builder(m, "MetaCollection", py::make_tuple(typing.attr("Mapping")[py::make_tuple(str, meta_class)]));
    builder.doc(kDoc);
    builder.method("__init__",
                   {arg("self"), arg("metas").annotated(typing.attr("Sequence")[meta_class]),
                    arg("num_rows").annotated(int_)},
                   init, kInitDoc);
    builder.method("__getitem__", {arg("self"), arg("key").annotated(str)}, get_item, {}, false, meta_class);
    builder.method("__len__", {arg("self")}, [](const Args& a) { return py::int_(py::len(stored_metas(a["self"]))); });
    builder.method(
        "__iter__", {arg("self")}, [](const Args& a) { return py::object(py::iter(stored_metas(a["self"]))); },
        "Return an iterator that iterates through the keys indexing the MetaCollection");
    builder.property(
        "metas", [](const Args& a) { return py::object(py::list(stored_metas(a["self"]).attr("values")())); },
        "List of metas in the collection.");
    builder.property(
        "num_rows", [](const Args& a) { return py::object(a["self"].attr("__dict__")["_num_rows"]); },
        "Number of rows in the original dataset.");
    builder.method("get_config", {arg("self")}, get_config,
                   "Return a dictionary of attributes that define the MetaCollection.");

    builder.classmethod(
        "from_dict", {arg("cls"), arg("d").annotated(typing.attr("Dict"))},
        [get_registry, assert_config, meta_class](const Args& a) {
            const auto& cls = a["cls"];
            const auto& d = a["d"];
            qv::require_dict(d, "d");
            assert_config(d, cls);
            py::dict registry = get_registry(meta_class);
            py::list metas;
            for (auto config : d["metas"].attr("values")()) {
                // Each meta takes its name from its own map, not from the key it is stored under.
                metas.append(registry[config["__class__"]].attr("from_dict")(config));
            }
            py::object num_rows = d["num_rows"];
            return cls(py::arg("metas") = metas, py::arg("num_rows") = num_rows);
        },
        "Create a MetaCollection from a dictionary of attributes that define it.");

    auto overrides_type = typing.attr("Optional")[typing.attr("List")[typing.attr("Dict")]];
    builder.classmethod(
        "from_table_source",
        {arg("cls"), arg("table_source").annotated(data_interface),
         arg("meta_overrides", none).annotated(overrides_type), arg("num_quantiles", py::int_(100)).annotated(int_),
         arg("min_num_unique", py::int_(10)).annotated(int_)},
        [factory_class](const Args& a) {
            const auto& cls = a["cls"];
            const auto& source = a["table_source"];
            qv::require_exact(a["meta_overrides"], &PyList_Type, "meta_overrides", /*none_allowed=*/true);
            qv::require_int(a["num_quantiles"], "num_quantiles");
            qv::require_int(a["min_num_unique"], "min_num_unique");
            if (py::len(source.attr("columns")) == 0)
                qv::value_error("Cannot extract meta information from a dataset with no columns");

            py::object overrides = a["meta_overrides"];
            if (!qv::meta::truthy(overrides)) overrides = py::list();
            py::list named;
            for (auto record : overrides) named.append(record[py::str("name")]);
            // Refuse unknown columns before any statistic is computed.
            source.attr("assert_column_names_exist")(py::arg("column_names") = named,
                                                     py::arg("optional_text") = "Passed in via meta_overrides.");

            py::object factory = factory_class(py::arg("table_source") = source,
                                               py::arg("num_quantiles") = a["num_quantiles"],
                                               py::arg("min_num_unique") = a["min_num_unique"]);
            py::object metas = factory.attr("get_metas")(overrides);
            return cls(py::arg("metas") = metas, py::arg("num_rows") = source.attr("num_rows"));
        },
        "Factory for creating MetaCollection objects");

    builder.build_into(m);
}
