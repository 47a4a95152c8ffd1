// The shape shared by the network's layer collections (input, output and sampling layers): a
// read-only typing.Mapping from each member's name to the member, built from a list or from a
// meta collection through a factory that gives the layers of one meta.
#pragma once

#include "py.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "class_builder.hpp"
#include "errors.hpp"
#include "function.hpp"

namespace quorvel {
namespace py = pybind11;

struct LayerCollectionKind {
    std::string class_name;
    std::string doc;
    std::string members_arg;  // constructor argument; the members live in "_" + members_arg
    std::string key_attr;     // the member attribute that names it, e.g. "output_name"
    py::object member_type;   // the Mapping's value type
    py::object factory;       // factory(meta) -> list of the layers of one meta
    // When set, from_profile_collection refuses two layers of one name (a ValueError naming it)
    // instead of keeping only the later one.
    std::string unique_member_noun = {};
    // Docstrings of the constructor (none when empty) and of from_profile_collection.
    std::string init_doc = {};
    std::string from_profile_collection_doc =
        "Build the collection from a meta collection: each meta's layers, then its missing-value profile's.";
    // The metas one column of a meta collection contributes, in order (the package's vocabulary).
    py::list (*column_metas)(py::handle meta) = nullptr;
};

// A Keras layer attribute set past Keras's tracking, which would store a list as a ListWrapper.
inline void set_untracked(py::handle obj, const char* name, py::handle value) {
    if (PyObject_GenericSetAttr(obj.ptr(), py::str(name).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The members of a collection built by layer_collection() whose constructor argument is
// `members_arg`, in order.
inline py::dict collection_members(py::handle self, const std::string& members_arg) {
    return self.attr(("_" + members_arg).c_str());
}
inline py::dict collection_members(py::handle self, const LayerCollectionKind& kind) {
    return collection_members(self, kind.members_arg);
}

namespace collections {

// Refuses a list of layers in which two share a name.
inline void require_unique_names(py::handle layers, const LayerCollectionKind& kind) {
    py::set names;
    for (auto layer : layers) {
        py::object name = layer.attr(kind.key_attr.c_str());
        if (names.contains(name))
            value_error(cat("More than one ", kind.unique_member_noun, " is named '", name, "'."));
        set_add(names, name);
    }
}

inline py::object init(const LayerCollectionKind& kind, const Args& a) {
    py::dict members;  // a repeated name keeps its first position, holding the later layer
    for (auto layer : a[kind.members_arg.c_str()]) members[layer.attr(kind.key_attr.c_str())] = layer;
    a["self"].attr(("_" + kind.members_arg).c_str()) = members;
    return none();
}

inline py::object getitem(const LayerCollectionKind& kind, const Args& a) {
    const auto& key = a["key"];
    py::dict members = collection_members(a["self"], kind);
    if (!members.contains(key)) key_error(key);
    return members[key];
}

inline py::object iter(const LayerCollectionKind& kind, const Args& a) {
    return py::iter(collection_members(a["self"], kind));
}

inline py::object len(const LayerCollectionKind& kind, const Args& a) {
    return py::int_(py::len(collection_members(a["self"], kind)));
}

// The layers of every meta each column contributes, in the meta collection's order.
inline py::object from_profile_collection(const LayerCollectionKind& kind, const Args& a) {
    py::list layers;
    for (auto column : a["profile_collection"].attr("metas"))
        for (auto meta : kind.column_metas(column))
            for (auto layer : kind.factory(meta)) layers.append(layer);
    if (!kind.unique_member_noun.empty()) require_unique_names(layers, kind);
    py::dict keywords;
    keywords[py::str(kind.members_arg)] = layers;
    return a["cls"](**keywords);
}

// A member's body, given the kind of collection it belongs to.
inline Impl of_kind(py::object (*body)(const LayerCollectionKind&, const Args&), const LayerCollectionKind& kind) {
    return [body, kind](const Args& a) { return body(kind, a); };
}

}  // namespace collections

// A builder holding the mapping operations and from_profile_collection; the caller adds what
// calling the collection means and builds it.
inline ClassBuilder layer_collection(py::handle m, const LayerCollectionKind& kind) {
    namespace qc = collections;
    // from_profile_collection calls it unchecked.
    if (kind.column_metas == nullptr) throw std::logic_error(kind.class_name + ": column_metas is not set");
    py::object typing = import("typing");
    py::object mapping = typing.attr("Mapping")[py::make_tuple(builtin("str"), kind.member_type)];
    ClassBuilder builder(m, kind.class_name, py::make_tuple(mapping));
    builder.doc(kind.doc)
        .method("__init__",
                {arg("self"), arg(kind.members_arg).annotated(typing.attr("List")[kind.member_type]).exact(list_)},
                qc::of_kind(qc::init, kind), kind.init_doc)
        .method("__getitem__", {arg("self"), arg("key").exact(str_)}, qc::of_kind(qc::getitem, kind))
        .method("__iter__", {arg("self")}, qc::of_kind(qc::iter, kind))
        .method("__len__", {arg("self")}, qc::of_kind(qc::len, kind))
        .classmethod("from_profile_collection", {arg("cls"), arg("profile_collection")},
                     qc::of_kind(qc::from_profile_collection, kind), kind.from_profile_collection_doc);
    return builder;
}

}  // namespace quorvel
