// MetaCollection: the read-only, ordered map from column name to meta that describes one table.
#include <quorvel/support.hpp>

#include "meta_contract.hpp"

namespace {

using qv::arg;
using qv::Args;

// These handles are looked up on the first call of uses(), which the module body below makes, so
// loading this module also imports the modules named here.
struct Uses {
    py::object typing = qv::import("typing");
    py::object meta = qv::import("quorvel3.meta.meta").attr("Meta");
    py::object get_registry = qv::import("quorvel3.utils").attr("get_registry");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    // Loading the factory loads the six concrete metas, so the registry of Meta knows them all.
    py::object meta_factory = qv::import("quorvel3.meta.profile_factory").attr("MetaFactory");
    py::object data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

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

// Plain instance state: pickle and cloudpickle carry it as it is.
py::dict state_of(py::handle self) { return self.attr("__dict__"); }
// The result refers to the dict held by the instance, not to a copy, so a write through it would
// change the collection itself. It exists only once init has run to its end.
py::dict stored_metas(py::handle self) { return state_of(self)["_metas"]; }

// Both checks come before any state is written, so a refused call leaves the instance without
// _metas. The metas are iterated twice and measured with len, so a one-shot iterator will not do.
py::object init(const Args& a) {
    const auto& metas = a["metas"];
    const auto& num_rows = a["num_rows"];
    py::set names;
    for (auto meta : metas) qv::set_add(names, meta.attr("name"));
    // A set drops repeats: the names a, b, a leave two entries for three metas, and the call is
    // refused. Without this, the later a would silently replace the earlier one in the map below.
    // An empty sequence passes, as 0 is not less than 0.
    if (py::len(names) < py::len(metas))
        qv::value_error(qv::cat("Cannot create MetaCollection from Metas with the same name. Names given: ",
                                qv::Repr{names}, "."));
    // A dict keeps insertion order, so iteration, metas and get_config all follow the order in
    // which the metas were given.
    py::dict by_name;
    for (auto meta : metas) by_name[meta.attr("name")] = meta;
    if (num_rows < py::int_(1))
        qv::value_error(
            qv::cat("Cannot create MetaCollection with num_rows=", num_rows, ". Must be strictly greater than 0."));
    py::dict state = state_of(a["self"]);
    state["_metas"] = by_name;
    state["_num_rows"] = num_rows;
    return qv::none();
}

// An unknown name raises KeyError, which the get and the "in" test inherited from Mapping rely on
// to detect an absent column.
py::object get_item(const Args& a) { return stored_metas(a["self"])[a["key"]]; }

py::object length(const Args& a) { return py::int_(py::len(stored_metas(a["self"]))); }

py::object iterate(const Args& a) { return py::iter(stored_metas(a["self"])); }

// Builds a new list on each call: reordering or trimming it leaves the collection as it was,
// though the metas inside are shared.
py::object metas(const Args& a) { return py::list(stored_metas(a["self"]).attr("values")()); }

py::object num_rows(const Args& a) { return state_of(a["self"])["_num_rows"]; }

// The inverse of from_dict. "__class__" holds the name of the instance's own type, so a subclass
// records itself rather than MetaCollection.
py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::dict metas;
    for (auto item : stored_metas(self)) metas[item.first] = item.second.attr("get_config")();
    py::dict config;
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["metas"] = metas;
    config["num_rows"] = self.attr("num_rows");
    return std::move(config);
}

py::object from_dict(const Args& a) {
    const auto& d = a["d"];
    uses().assert_config(d, a["cls"]);
    // Maps class names to meta classes. The "__class__" entry in each nested config picks the
    // class whose from_dict rebuilds that meta.
    py::dict registry = uses().get_registry(uses().meta);
    py::list metas;
    // Each meta takes its name from its own map, not from the key it is stored under.
    for (auto config : d["metas"].attr("values")())
        metas.append(registry[config["__class__"]].attr("from_dict")(config));
    py::object num_rows = d["num_rows"];
    // Going through the constructor repeats its checks, so two entries stored under different keys
    // but carrying the same name are refused here.
    return a["cls"](py::arg("metas") = metas, py::arg("num_rows") = num_rows);
}

py::object from_table_source(const Args& a) {
    const auto& source = a["table_source"];
    if (py::len(source.attr("columns")) == 0)
        qv::value_error("Cannot extract meta information from a dataset with no columns");
    py::object overrides = a["meta_overrides"];
    // None and an empty list are treated alike, so the loop and the factory below get a list in
    // either case.
    if (!qv::truthy(overrides)) overrides = py::list();
    py::list named;
    for (auto record : overrides) named.append(record[py::str("name")]);
    // Refuse unknown columns before any statistic is computed.
    source.attr("assert_column_names_exist")(py::arg("column_names") = named,
                                             py::arg("optional_text") = "Passed in via meta_overrides.");
    // The three arguments are forwarded by name, so they must match the parameters of
    // MetaFactory's __init__. With the default min_num_unique of 10, an integer column without an
    // override is categorical at 9 distinct values and affine at 10.
    py::object factory = uses().meta_factory(**a.keywords({"table_source", "num_quantiles", "min_num_unique"}));
    // Returns one meta per column in the source's column order, which becomes the order of the
    // collection.
    py::object metas = factory.attr("get_metas")(overrides);
    return a["cls"](py::arg("metas") = metas, py::arg("num_rows") = source.attr("num_rows"));
}

}  // namespace

QUORVEL_MODULE(profile_collection, m) {
    const auto& u = uses();
    const auto& typing = u.typing;
    auto str = qv::builtin("str"), int_type = qv::builtin("int");
    // Mapping derives keys, items, values, get, containment and equality from __getitem__, __len__
    // and __iter__, so those three must stay consistent with one another.
    qv::ClassBuilder(m, "MetaCollection", py::make_tuple(typing.attr("Mapping")[py::make_tuple(str, u.meta)]))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("metas").annotated(typing.attr("Sequence")[u.meta]),
                 arg("num_rows").annotated(int_type).exact(qv::int_)},
                init, kInitDoc)
        .method("__getitem__", {arg("self"), arg("key").annotated(str).exact(qv::str_)}, get_item, {}, false, u.meta)
        .method("__len__", {arg("self")}, length)
        .method("__iter__", {arg("self")}, iterate,
                "Return an iterator that iterates through the keys indexing the MetaCollection")
        .property("metas", metas, "List of metas in the collection.")
        .property("num_rows", num_rows, "Number of rows in the original dataset.")
        .method("get_config", {arg("self")}, get_config,
                "Return a dictionary of attributes that define the MetaCollection.")
        .classmethod("from_dict", {arg("cls"), arg("d").annotated(typing.attr("Dict")).exact(qv::dict_)}, from_dict,
                     "Create a MetaCollection from a dictionary of attributes that define it.")
        .classmethod("from_table_source",
                     {arg("cls"), arg("table_source").annotated(u.data_interface),
                      arg("meta_overrides", qv::none())
                          .annotated(typing.attr("Optional")[typing.attr("List")[typing.attr("Dict")]])
                          .exact(qv::list_)
                          .or_none(),
                      arg("num_quantiles", 100).annotated(int_type).exact(qv::int_),
                      arg("min_num_unique", 10).annotated(int_type).exact(qv::int_)},
                     from_table_source, "Factory for creating MetaCollection objects")
        .build_into(m);
}
