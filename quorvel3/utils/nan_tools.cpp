// Membership and position tests in which every NaN-like value (NaN, NaT, pd.NA) matches every
// other one, while None matches only None. The missing-value encoding of the table sources
// rests on these; the Spark source runs isin inside its executors.
#include <quorvel/support.hpp>

#include <cmath>

namespace {

using qv::arg;
using qv::Args;
using qv::truthy;

struct Uses {
    py::object isna = qv::import("pandas").attr("isna");
    py::object typing = qv::import("typing");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// pandas' isna, answered without the call for the plain scalars a table cell usually is.
py::object isna(py::handle value) {
    if (value.is_none()) return py::bool_(true);
    if (qv::is_exactly(value, &PyFloat_Type)) return py::bool_(std::isnan(PyFloat_AS_DOUBLE(value.ptr())));
    if (qv::is_exactly(value, &PyLong_Type) || qv::is_exactly(value, &PyUnicode_Type) ||
        qv::is_exactly(value, &PyBool_Type))
        return py::bool_(false);
    return uses().isna(value);
}

py::object isnan_of(py::handle value) {
    if (value.is_none()) return py::bool_(false);
    try {
        return isna(value);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_TypeError)) return py::bool_(false);
        throw;
    }
}

bool is_nan_like(py::handle value) { return truthy(isnan_of(value)); }

// value == item, asked of value even when both are one object (no identity shortcut).
bool equals(py::handle value, py::handle item) {
    auto answer = py::reinterpret_steal<py::object>(PyObject_RichCompare(value.ptr(), item.ptr(), Py_EQ));
    if (!answer) throw py::error_already_set();
    return truthy(answer);
}

// The elements of a list or tuple as they are; anything else iterated once into a list.
py::object elements_of(py::handle sequence) {
    if (PyList_CheckExact(sequence.ptr()) || PyTuple_CheckExact(sequence.ptr()))
        return py::reinterpret_borrow<py::object>(sequence);
    return py::list(py::reinterpret_borrow<py::object>(sequence));
}

bool holds(py::handle sequence, py::handle value) {
    auto items = elements_of(sequence);
    bool value_is_nan = is_nan_like(value);
    bool sequence_has_nan = false;
    for (auto item : items) {
        if (is_nan_like(item)) {
            sequence_has_nan = true;
            break;
        }
    }
    bool value_is_none = value.is_none();
    bool sequence_has_none = false;
    for (auto item : items) {
        if (item.is_none()) {
            sequence_has_none = true;
            break;
        }
    }
    if (value_is_nan && sequence_has_nan) return true;
    if (value_is_none && sequence_has_none) return true;
    // Plain membership among the elements that are neither NaN-like nor None.
    py::list present;
    for (auto item : items)
        if (!truthy(isna(item))) present.append(item);
    return qv::contains(present, value);
}

py::object get_index(const Args& a) {
    const auto& value = a["value"];
    const auto& sequence = a["sequence"];
    Py_ssize_t position = 0;
    for (auto item : py::iter(sequence)) {
        if (is_nan_like(item) && is_nan_like(value)) return py::int_(position);
        if (!is_nan_like(value) && equals(value, item)) return py::int_(position);
        ++position;
    }
    qv::key_error(qv::cat(value, " is not in ", sequence));
}

py::object isin(const Args& a) { return py::bool_(holds(a["sequence"], a["value"])); }

// Named apart from the C library's isnan, which Python.h brings into the global namespace.
py::object isnan_(const Args& a) { return isnan_of(a["value"]); }

py::object remove_nan_duplicates(const Args& a) {
    const auto& values = a["values"];
    py::set seen;
    py::list first_occurrences;
    for (auto item : py::iter(values)) {
        if (holds(seen, item)) continue;
        first_occurrences.append(item);
        qv::set_add(seen, item);  // an unhashable value raises its TypeError
    }
    return py::type::handle_of(values)(first_occurrences);
}

}  // namespace

QUORVEL_MODULE(nan_tools, m) {
    const auto& typing = uses().typing;
    py::object Any = typing.attr("Any");
    py::object boolean = qv::builtin("bool");

    qv::def(m, "get_index", {arg("value").annotated(Any), arg("sequence").annotated(typing.attr("Sequence")[Any])},
            get_index,
            "Returns the index of a value in a sequence, extended so that it can check for np.nan.\n\n"
            "Raises a KeyError if the value is not in the sequence.",
            qv::builtin("int"));
    qv::def(m, "isin", {arg("value").annotated(Any), arg("sequence").annotated(typing.attr("Collection")[Any])},
            isin, "Checks if a sequence contains a value, extended so that it can check for np.nan/math.nan.",
            boolean);
    qv::def(m, "isnan", {arg("value").annotated(Any)}, isnan_,
            "Checks if a value is np.nan or math.nan. Extends np.isnan so it can check any type.", boolean);
    qv::def(m, "remove_nan_duplicates", {arg("values").annotated(typing.attr("Iterable")[Any])},
            remove_nan_duplicates,
            "Returns an object of the same type as `values` with its duplicates removed, NaN values included,\n"
            "keeping the order of first occurrence.",
            typing.attr("Iterable")[Any]);
}
