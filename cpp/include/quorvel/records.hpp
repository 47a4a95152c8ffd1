// Declaring pydantic (v1) records from C++: fields with their options, validators, and the
// Config that keeps the library's function objects out of the fields.
#pragma once

#include "py.hpp"

#include <string>
#include <utility>

#include "class_builder.hpp"
#include "function.hpp"

namespace quorvel::records {
namespace py = pybind11;

inline py::object pydantic() { return import("pydantic"); }
inline py::object typing(const char* name) { return import("typing").attr(name); }
using quorvel::builtin;

inline py::object optional(py::object type) { return typing("Optional")[type]; }
inline py::object list_of(py::object type) { return typing("List")[type]; }
inline py::object union_of(py::tuple members) { return typing("Union")[members]; }

// pydantic's marker for a required field.
inline py::object required() { return py::ellipsis(); }

// Field(default, description=..., **options).
inline py::object field(py::object default_value, const std::string& description, py::dict options = py::dict()) {
    options["description"] = description;
    return pydantic().attr("Field")(default_value, **options);
}

// Field(default_factory=factory, description=..., **options).
inline py::object field_factory(py::object factory, const std::string& description, py::dict options = py::dict()) {
    options["default_factory"] = std::move(factory);
    options["description"] = description;
    return pydantic().attr("Field")(**options);
}

// A whole-record validator: runs after the field checks, and not at all once a check has failed.
inline py::object root_validator(py::object function) {
    return pydantic().attr("root_validator")(py::arg("skip_on_failure") = true)(std::move(function));
}

// A validator of one field, declared without options: runs only for a value the caller gives.
inline py::object field_validator(const char* field_name, py::object function) {
    return pydantic().attr("validator")(field_name)(std::move(function));
}

// `class Config: keep_untouched = (Function,)` nested in the record `owner`: without it pydantic
// would take the library's function objects for fields.
inline py::object untouched_config(py::handle m, const std::string& owner) {
    return ClassBuilder(m, "Config", py::tuple())
        .qualname(owner + ".Config")
        .attr("keep_untouched", py::make_tuple(function_type()))
        .build();
}

}  // namespace quorvel::records
