// Turns a batch of row maps into one map of column lists: the last step of every training stream.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    py::object typing = qv::import("typing");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// A (key, value) pair from an items() view; other iterables are unpacked as Python unpacks them.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(pair.ptr()));
    if (!items) throw py::error_already_set();
    if (items.size() > 2) qv::value_error("too many values to unpack (expected 2)");
    if (items.size() < 2) qv::value_error(qv::cat("not enough values to unpack (expected 2, got ", items.size(), ")"));
    return {items[0], items[1]};
}

py::object aggregate_records(const Args& a) {
    py::dict columns;  // key -> list of its values, keys in order of first appearance
    for (auto record : a["records"]) {
        for (auto pair : py::iter(record.attr("items")())) {
            auto [key, value] = unpack_pair(pair);
            PyObject* column = PyDict_GetItemWithError(columns.ptr(), key.ptr());  // borrowed
            if (column == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                py::list fresh;
                columns[key] = fresh;
                column = fresh.ptr();
            }
            if (PyList_Append(column, value.ptr()) < 0) throw py::error_already_set();
        }
    }
    return std::move(columns);
}

}  // namespace

QUORVEL_MODULE(aggregate, m) {
    const auto& ty = uses().typing;
    py::object K = ty.attr("TypeVar")("K");
    py::object V = ty.attr("TypeVar")("V");
    m.attr("K") = K;
    m.attr("V") = V;

    qv::def(m, "aggregate_records",
            {arg("records").exact(qv::list_).annotated(ty.attr("List")[ty.attr("Dict")[py::make_tuple(K, V)]])},
            aggregate_records,
            "Aggregate a list of dictionaries (all with the same keys) into a dictionary of lists.\n\n"
            "Keys appear in the order in which they are first met; each list holds its key's values in record order.",
            ty.attr("Dict")[py::make_tuple(K, ty.attr("List")[V])]);
}
