// One-dimensional NumPy arrays filled natively through the buffer protocol.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "py.hpp"

namespace quorvel {
namespace py = pybind11;

namespace detail {

// A contiguous 1-D buffer (a NumPy array or any buffer) seen as T[], held for as long as the view
// lives; `Flags` asks for write access or not. The items must already have T's size.
template <class T, int Flags>
class BufferView {
public:
    explicit BufferView(py::object array) : array_(std::move(array)) {
        if (PyObject_GetBuffer(array_.ptr(), &view_, Flags | PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        if (view_.itemsize != static_cast<py::ssize_t>(sizeof(T))) {
            PyBuffer_Release(&view_);
            throw std::logic_error("array item size does not match its C++ type");
        }
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view_); }

    py::ssize_t size() const { return view_.len / view_.itemsize; }
    const py::object& array() const { return array_; }

protected:
    T* items() const { return static_cast<T*>(view_.buf); }

private:
    py::object array_;
    Py_buffer view_{};
};

}  // namespace detail

// A writable view of an existing contiguous 1-D array as T[], for filling it in place (an object
// array's slots hold references: replace them with Py_XSETREF).
template <class T>
class WritableView : public detail::BufferView<T, PyBUF_WRITABLE> {
public:
    using detail::BufferView<T, PyBUF_WRITABLE>::BufferView;
    T& operator[](py::ssize_t index) { return this->items()[index]; }
    T* data() { return this->items(); }
};

// A new, contiguous 1-D array of `length` items of `dtype` (numpy.empty), writable as T[].
template <class T>
class NewArray : public WritableView<T> {
public:
    NewArray(py::ssize_t length, const char* dtype)
        : WritableView<T>(import("numpy").attr("empty")(length, py::arg("dtype") = dtype)) {}
};

// A read-only view of a contiguous 1-D array (or any buffer) as T[], for native loops over columns.
template <class T>
class ArrayView : public detail::BufferView<T, PyBUF_SIMPLE> {
public:
    using detail::BufferView<T, PyBUF_SIMPLE>::BufferView;
    const T& operator[](py::ssize_t index) const { return this->items()[index]; }
    const T* data() const { return this->items(); }
};

}  // namespace quorvel
