// One-dimensional NumPy arrays filled natively through the buffer protocol.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "py.hpp"

namespace quorvel {
namespace py = pybind11;

// A new, contiguous 1-D array of `length` items of `dtype` (numpy.empty), writable as T[].
template <class T>
class NewArray {
public:
    NewArray(py::ssize_t length, const char* dtype)
        : array_(import("numpy").attr("empty")(length, py::arg("dtype") = dtype)) {
        if (PyObject_GetBuffer(array_.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
        if (view_.itemsize != static_cast<py::ssize_t>(sizeof(T))) {
            PyBuffer_Release(&view_);
            throw std::logic_error("array item size does not match its C++ type");
        }
    }
    NewArray(const NewArray&) = delete;
    NewArray& operator=(const NewArray&) = delete;
    ~NewArray() { PyBuffer_Release(&view_); }

    T& operator[](py::ssize_t index) { return static_cast<T*>(view_.buf)[index]; }
    T* data() { return static_cast<T*>(view_.buf); }
    py::ssize_t size() const { return view_.len / view_.itemsize; }
    const py::object& array() const { return array_; }

private:
    py::object array_;
    Py_buffer view_{};
};

// A writable view of an existing contiguous 1-D array as T[], for filling it in place (an object
// array's slots hold references: replace them with Py_XSETREF). The view keeps the array alive.
template <class T>
class WritableView {
public:
    explicit WritableView(py::object array) : array_(std::move(array)) {
        if (PyObject_GetBuffer(array_.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
        if (view_.itemsize != static_cast<py::ssize_t>(sizeof(T))) {
            PyBuffer_Release(&view_);
            throw std::logic_error("array item size does not match its C++ type");
        }
    }
    WritableView(const WritableView&) = delete;
    WritableView& operator=(const WritableView&) = delete;
    ~WritableView() { PyBuffer_Release(&view_); }

    T& operator[](py::ssize_t index) { return static_cast<T*>(view_.buf)[index]; }
    T* data() { return static_cast<T*>(view_.buf); }
    py::ssize_t size() const { return view_.len / view_.itemsize; }
    const py::object& array() const { return array_; }

private:
    py::object array_;
    Py_buffer view_{};
};

// A read-only view of a contiguous 1-D array (or any buffer) as T[], for native loops over columns.
// The array must already hold items of T's size; the view keeps the array alive.
template <class T>
class ArrayView {
public:
    explicit ArrayView(py::object array) : array_(std::move(array)) {
        if (PyObject_GetBuffer(array_.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        if (view_.itemsize != static_cast<py::ssize_t>(sizeof(T))) {
            PyBuffer_Release(&view_);
            throw std::logic_error("array item size does not match its C++ type");
        }
    }
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ~ArrayView() { PyBuffer_Release(&view_); }

    const T& operator[](py::ssize_t index) const { return static_cast<const T*>(view_.buf)[index]; }
    const T* data() const { return static_cast<const T*>(view_.buf); }
    py::ssize_t size() const { return view_.len / view_.itemsize; }

private:
    py::object array_;
    Py_buffer view_{};
};

}  // namespace quorvel
