// What the learners share: the entries that name a learner and its profiles in its configuration
// map, and reading the profiles back from one.
#pragma once

#include <quorvel/support.hpp>

namespace quorvel::learners {

// Adds the learner's class name and its profile collection's map to its configuration.
inline void add_identity(py::dict& config, py::handle self) {
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["profile_collection"] = self.attr("profile_collection").attr("get_config")();
}

// The profile collection of a configuration map, once the map is checked to be one of `cls`.
inline py::object profiles_of_config(py::handle config, py::handle cls) {
    import("quorvel3.utils").attr("assert_dict_is_config_for_class")(config, cls);
    return import("quorvel3.meta").attr("MetaCollection").attr("from_dict")(config["profile_collection"]);
}

}  // namespace quorvel::learners
