// What the learners share: the parameters of the model protocol's members as the base declares
// them, the entries that name a learner and its profiles in its configuration map, reading the
// profiles back from one, and the columns an enumerator can generate.
#pragma once

#include <quorvel/support.hpp>

#include "../../column_kinds.hpp"

#include <vector>

namespace quorvel::learners {

inline std::vector<Param> fit_params() {
    return {arg("self"), arg("data"), arg("epochs"), arg("steps_per_epoch"), arg("callbacks", none()),
            arg("verbose", 0)};
}

inline std::vector<Param> fit_spark_params() {
    return {arg("self"), arg("table_source"), arg("mapper_collection"), arg("profile_collection"),
            arg("batch_size"), arg("epochs"), arg("steps_per_epoch"), arg("num_workers"),
            arg("callbacks", none()), arg("verbose", 0)};
}

// The trained_cols of a model that fits from its metas alone: it reads nothing of the training stream,
// so that stream need not make its features.
inline py::object no_trained_cols(const Args&) { return py::list(); }

// `_slice_drawer`'s: a function of a slice's index for a sample of num_rows rows in slices of slice_rows.
inline std::vector<Param> slice_drawer_params() {
    return {arg("self"), arg("num_rows").exact(qv::int_), arg("seed", none()).exact(qv::int_).or_none(),
            arg("slice_rows").exact(qv::int_)};
}

inline std::vector<Param> from_config_params() { return {arg("cls"), arg("config"), arg("custom_objects", none())}; }

// Adds the learner's class name and its profile collection's map to its configuration.
inline void add_identity(py::dict& config, py::handle self) {
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["profile_collection"] = self.attr("profile_collection").attr("get_config")();
}

// The profile collection of a configuration map, once `assert_config` (the caller's
// assert_dict_is_config_for_class) has checked the map to be one of `cls`.
inline py::object profiles_of_config(py::handle config, py::handle cls, py::handle assert_config,
                                     py::handle meta_collection) {
    assert_config(config, cls);
    return meta_collection.attr("from_dict")(config["profile_collection"]);
}

// Whether an enumerator can generate the column of the meta: an affine meta over integers.
inline bool is_integer_column(py::handle meta) {
    return column_kinds::is_of_kind(meta, column_kinds::MetaKind::affine) &&
           column_kinds::is_storage(meta.attr("observed_dtype"), {"INTEGER", "LONG"});
}

}  // namespace quorvel::learners
