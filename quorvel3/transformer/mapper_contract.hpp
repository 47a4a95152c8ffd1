// What the transformer modules share: the single-column shape, the layer dtype of a meta and
// the masking of rows that a missing-value companion marks as missing.
#pragma once

#include <quorvel/support.hpp>

#include "../column_kinds.hpp"

namespace quorvel::mapper {

inline py::object transformer_base() { return qv::import("quorvel3.transformer.transformer").attr("Transformer"); }

// Mapping several transformers of one class at once. A TransformerCollection runs its members over
// one shared map (name -> tensor), with the results of running them one by one in order. A class
// may define, in its own body, the class method
//
//     _call_together(cls, members: list, xs: dict) -> dict
//
// members: one or more transformers of exactly that class, in the collection's order, ready to
//     run (no earlier member still pending reads or writes a name they read or write) and touching
//     pairwise disjoint names, so that they may be mapped in any order or as one;
// xs: the shared map, to be read and not changed;
// returns: a map holding, for every member, the entries its own call on xs returns, with the same
//     values, value for value, as those calls give.
//
// Only a class's own method counts: a subclass that does not define it again is never grouped, so
// that its own stages are never bypassed by its base's grouped mapping. The scheduler orders
// members by their `columns` and `features` alone, trusting them as the whole of what each reads
// and writes in the shared map. Grouped members run after the other ready members of their sweep,
// later than their positions, so every name a grouped class reads or writes must be in them. A
// name a member reads outside them (the boolean and categorical transformers read their
// missing-value companion) is not ordered by the scheduler.
constexpr const char* kCallTogether = "_call_together";

// Whether `member`'s own class maps several of its members at once (`kCallTogether` in its body).
inline bool runs_together(py::handle member) {
    return qv::contains(py::type::handle_of(member).attr("__dict__"), py::str(kCallTogether));
}

// A new plain list of the items (pybind11's list() keeps a list, or a Keras ListWrapper, as it is).
inline py::list plain_list(py::handle items) {
    PyObject* copy = PySequence_List(items.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// `columns` and `features` of a transformer that reads and writes its own column only:
// a new one-element list on every read.
inline py::object own_column(const qv::Args& a) {
    py::list names;
    names.append(a["self"].attr("_col"));
    return std::move(names);
}

// The tensor dtype of a meta's storage type.
inline py::object layer_dtype_of(py::handle meta) {
    py::object type_map = qv::import("quorvel3.storage_kind").attr("storage_kind_to_tf_type_map");
    return type_map[meta.attr("observed_dtype")];
}

// A companion name that is neither None nor empty: rows must be masked by its codes.
inline bool masks_missing(py::handle missing_value_col) {
    return !missing_value_col.is_none() && qv::truthy(missing_value_col);
}

// `index` where the companion's code is greater than 0 (the row is missing), else `ids`.
inline py::object mask_missing_rows(py::handle xs, py::handle missing_value_col, py::handle index, py::handle ids) {
    py::object codes = xs[missing_value_col];
    py::object tf = qv::tf();
    return tf.attr("where")(tf.attr("greater")(codes, py::int_(0)), index, ids);
}

// The first step of from_dict: `d` is checked to be a configuration of `cls`, then its
// sub-transformers are rebuilt in the given direction.
inline py::object sub_transformers_of_config(py::handle d, py::handle cls, py::handle inverse) {
    qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class")(d, cls);
    return transformer_base().attr("_get_sub_transformers")(d[py::str("sub_transformers")], inverse);
}

}  // namespace quorvel::mapper
