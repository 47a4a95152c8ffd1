// Message text built the way Python builds it: through str(), repr() and format().
#pragma once

#include "py.hpp"

#include <string>
#include <utility>

namespace quorvel {
namespace py = pybind11;

// format(obj): what an f-string shows for obj.
inline std::string format(py::handle obj) {
    PyObject* text = PyObject_Format(obj.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text).cast<std::string>();
}

inline std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }
inline std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// Marks a value that a message shows through repr() rather than format().
struct Repr {
    py::handle obj;
};

namespace detail {
inline void append(std::string& out, const std::string& s) { out += s; }
inline void append(std::string& out, const char* s) { out += s; }
inline void append(std::string& out, char c) { out += c; }
inline void append(std::string& out, Repr r) { out += quorvel::repr(r.obj); }
inline void append(std::string& out, py::handle obj) { out += quorvel::format(obj); }
inline void append(std::string& out, const py::object& obj) { out += quorvel::format(obj); }
template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
inline void append(std::string& out, T number) {
    out += quorvel::format(py::cast(number));
}
}  // namespace detail

// Joins the pieces of a message; Python objects are shown as format() shows them.
template <class... Pieces>
std::string cat(Pieces&&... pieces) {
    std::string out;
    (detail::append(out, std::forward<Pieces>(pieces)), ...);
    return out;
}

// The bare name of a type, as type.__name__ gives it.
inline std::string type_name(py::handle type) { return py::str(type.attr("__name__")).cast<std::string>(); }

// The type of obj, as the interpreter prints a type object: "<class 'float'>".
inline std::string type_text(py::handle obj) { return quorvel::str(py::type::handle_of(obj)); }

}  // namespace quorvel
