// Spark's Python workers unpickle what the driver ships them (per-value functions, training
// tasks), which imports this package by reference. A worker interpreter without the package fails
// only when a job runs, deep in a Spark traceback; this check asks once, up front, and says what
// to do.
#pragma once

#include "errors.hpp"
#include "py.hpp"
#include "text.hpp"

namespace quorvel::spark_workers {
namespace py = pybind11;

// The last line of a worker's traceback when unpickling needs the package and cannot find it.
inline const char* const kMissingPackage = "ModuleNotFoundError: No module named 'quorvel3'";

// SparkContext -> the worker interpreters (its pythonExec) known to import the package. Kept on
// the package, so that every module shares one memo; a stopped context takes its entry with it.
inline py::object known_good_interpreters() {
    py::object home = import("quorvel3");
    if (!py::hasattr(home, "_spark_workers_checked"))
        home.attr("_spark_workers_checked") = import("weakref").attr("WeakKeyDictionary")();
    return home.attr("_spark_workers_checked");
}

// Whether a failed job (its exception) failed because a worker could not import the package. A
// message that cannot be read (the JVM gone, say) answers no, so that the job's own error is what is
// raised.
inline bool lacks_package(py::handle failure) {
    PyObject* text = PyObject_Str(failure.ptr());
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    return contains(py::reinterpret_steal<py::str>(text), py::str(kMissingPackage));
}

// RuntimeError rather than ImportError: nothing failed to import in this process, and a caller's
// `except ImportError` around optional imports must not take a broken Spark setup for a missing
// extra. The job's error stays attached as the cause.
[[noreturn]] inline void raise_lacking_package(py::handle context, const py::error_already_set& failure) {
    std::string message = cat(
        "Spark's Python workers cannot import quorvel3: they run ", Repr{context.attr("pythonExec")},
        " (the interpreter PySpark starts, PYSPARK_PYTHON or else python3 on the PATH), which does not have it. "
        "Set PYSPARK_PYTHON to an interpreter that has quorvel3 installed, for example the one running this "
        "program (",
        Repr{import("sys").attr("executable")}, "), before the Spark session starts.");
    py::object error = builtin("RuntimeError")(message);
    PyException_SetCause(error.ptr(), failure.value().inc_ref().ptr());
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw py::error_already_set();
}

// Raises RuntimeError when the Python workers of Spark context `context` cannot import the
// package. `shipped` is an object of the package that pickles by reference (a class or function
// of the caller's module): one job of one partition unpickles it in a worker, which imports its
// module exactly as unpickling the real work does. Once per context and worker interpreter; any
// other failure of that job is raised unchanged.
inline void require_package_in_workers(py::handle context, py::handle shipped) {
    py::object known = known_good_interpreters();
    py::object interpreter = context.attr("pythonExec");
    py::object checked = known.attr("get")(context);
    if (!checked.is_none() && contains(checked, interpreter)) return;
    try {
        py::list items;
        items.append(shipped);
        context.attr("parallelize")(items, 1).attr("count")();
    } catch (py::error_already_set& failure) {
        if (!lacks_package(failure.value())) throw;
        raise_lacking_package(context, failure);
    }
    known.attr("setdefault")(context, py::set()).attr("add")(interpreter);
}

}  // namespace quorvel::spark_workers
