// Mask: the abstract validated record behind every privacy mask, and the application of its
// per-value function to the columns of a pandas or Spark table.
#include <quorvel/support.hpp>

#include <structmember.h>

#include <cmath>
#include <vector>

namespace {

namespace rec = qv::records;
using qv::arg;
using qv::Args;

const char* const kDoc =
    "Abstract base class for privacy masks.\n"
    "\n"
    "Attributes:\n"
    "    enable_none_passthrough: Whether None, NaN and NaT values are passed through without\n"
    "        masking. Defaults to True.\n"
    "    ps_output_type: The output type when masking a PySpark DataFrame.\n"
    "    pd_output_type: The output type when masking a pandas DataFrame.";

using qv::truthy;

// pandas.isna of one value, without the call for the common scalar types.
class MissingTest {
public:
    MissingTest() {
        auto pandas = qv::import("pandas");
        isna_ = pandas.attr("isna");
        timestamp_ = pandas.attr("Timestamp");
        auto datetime = qv::import("datetime");
        date_ = datetime.attr("date");
        datetime_ = datetime.attr("datetime");
    }

    bool operator()(py::handle value) const {
        PyObject* v = value.ptr();
        if (v == Py_None) return true;
        if (PyFloat_CheckExact(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
        if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return false;
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
        if (type == timestamp_.ptr() || type == date_.ptr() || type == datetime_.ptr()) return false;
        return truthy(isna_(value));
    }

private:
    py::object isna_, timestamp_, date_, datetime_;
};

struct Frames {
    py::object pandas_frame, spark_frame;
};

// The column being rewritten followed by the mask's exogenous columns (which must be a list).
py::list argument_columns(py::handle self, py::handle col) {
    py::list first;
    first.append(col);
    PyObject* joined = PySequence_Concat(first.ptr(), self.attr("exogenous_cols").ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(joined);
}

py::object per_pass_function(py::handle self, py::handle inverse) {
    return self.attr(truthy(inverse) ? "_inverse_mask" : "_mask");
}

using Kernel = PyObject* (*)(PyObject* self, PyObject* const* values, Py_ssize_t count);

// The C++ function behind a bound per-value method of a concrete mask (carried as `__kernel__`),
// called without binding arguments for every value; nullptr for any other callable.
Kernel kernel_of(py::handle bound) {
    if (!PyMethod_Check(bound.ptr())) return nullptr;
    PyObject* capsule = PyObject_GetAttrString(PyMethod_GET_FUNCTION(bound.ptr()), "__kernel__");
    if (capsule == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    auto kernel = reinterpret_cast<Kernel>(PyCapsule_GetPointer(capsule, "quorvel3.mask.kernel"));
    Py_DECREF(capsule);
    if (kernel == nullptr) PyErr_Clear();
    return kernel;
}

// fn(*values): through its kernel when it has one.
PyObject* call_per_value(py::handle fn, Kernel kernel, PyObject* const* values, size_t count) {
    if (kernel) return kernel(PyMethod_GET_SELF(fn.ptr()), values, static_cast<Py_ssize_t>(count));
    return PyObject_Vectorcall(fn.ptr(), values, count, nullptr);
}

py::object passthrough(const Args& a, const MissingTest& missing) {
    const auto& val = a["val"];
    if (missing(val)) return py::none();
    py::tuple rest = a["args"];
    std::vector<PyObject*> call_args{val.ptr()};
    for (auto item : rest) call_args.push_back(item.ptr());
    const auto& fn = a["mask_fn"];
    PyObject* result = call_per_value(fn, kernel_of(fn), call_args.data(), call_args.size());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The per-value function Spark runs: the mask's bound method behind the missing-value
// pass-through, as a plain C type (what functools.partial of _allow_none_passthrough does, without
// binding arguments for every row). Pickled as NonePassthrough(mask_fn).
struct NonePassthrough {
    PyObject_HEAD
    PyObject* mask_fn;
    Kernel kernel;
    vectorcallfunc vectorcall;
};

const MissingTest* missing_test;  // set when the module loads

PyObject* none_passthrough_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* object = reinterpret_cast<NonePassthrough*>(self);
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    return qv::detail::guarded([&]() -> py::object {
        if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) qv::type_error("NonePassthrough takes no keyword arguments");
        if (count < 1) qv::type_error("NonePassthrough needs the value to mask");
        if ((*missing_test)(args[0])) return py::none();
        PyObject* result = call_per_value(object->mask_fn, object->kernel, args, static_cast<size_t>(count));
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    });
}

PyObject* none_passthrough_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* mask_fn;
    static const char* names[] = {"mask_fn", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NonePassthrough", const_cast<char**>(names), &mask_fn))
        return nullptr;
    auto* object = reinterpret_cast<NonePassthrough*>(type->tp_alloc(type, 0));
    if (object == nullptr) return nullptr;
    object->mask_fn = Py_NewRef(mask_fn);
    object->kernel = kernel_of(mask_fn);
    object->vectorcall = none_passthrough_vectorcall;
    return reinterpret_cast<PyObject*>(object);
}

void none_passthrough_dealloc(PyObject* self) {
    Py_CLEAR(reinterpret_cast<NonePassthrough*>(self)->mask_fn);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* none_passthrough_reduce(PyObject* self, PyObject*) {
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         reinterpret_cast<NonePassthrough*>(self)->mask_fn);
}

py::object none_passthrough_type() {
    static PyMethodDef methods[] = {{"__reduce__", none_passthrough_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(NonePassthrough, vectorcall), READONLY, nullptr},
        {"mask_fn", T_OBJECT, offsetof(NonePassthrough, mask_fn), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(none_passthrough_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(none_passthrough_dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_methods, methods},
        {Py_tp_members, members},
        {Py_tp_doc, const_cast<char*>("mask_fn(val, *args), or None when val is missing.")},
        {0, nullptr}};
    static PyType_Spec spec = {"quorvel3.mask.mask.NonePassthrough", sizeof(NonePassthrough), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(type);
}

// Each value comes from its own column in that column's dtype (never from a row that pandas
// would upcast), so an int64 column reaches the mask as exact integers.
py::object transform_pandas(const Args& a, const MissingTest& missing) {
    const auto& self = a["self"];
    const auto& data = a["data"];
    const auto& col = a["col"];
    qv::require_str(col, "col");
    py::object output_type = self.attr("pd_output_type");
    if (!truthy(output_type)) output_type = data.attr("dtypes")[col];
    py::object copy = data.attr("copy")(py::arg("deep") = false);
    py::object fn = per_pass_function(self, a["inverse"]);
    Kernel kernel = kernel_of(fn);
    bool skip_missing = truthy(self.attr("enable_none_passthrough"));
    py::list cols = argument_columns(self, col);

    std::vector<py::list> columns;
    for (auto name : cols) columns.push_back(copy[name].attr("tolist")());
    const Py_ssize_t rows = py::len(copy.attr("index"));
    const size_t width = columns.size();
    py::list results(rows);
    std::vector<Py_ssize_t> missing_rows;
    std::vector<PyObject*> call_args(width);
    for (Py_ssize_t row = 0; row < rows; ++row) {
        for (size_t c = 0; c < width; ++c) call_args[c] = PyList_GET_ITEM(columns[c].ptr(), row);
        PyObject* result;
        if (skip_missing && missing(call_args[0])) {
            missing_rows.push_back(row);
            result = Py_NewRef(Py_None);
        } else {
            result = call_per_value(fn, kernel, call_args.data(), width);
            if (result == nullptr) throw py::error_already_set();
        }
        PyList_SET_ITEM(results.ptr(), row, result);
    }

    auto pandas = qv::import("pandas");
    py::object series = pandas.attr("Series")(results, py::arg("index") = copy.attr("index"),
                                              py::arg("dtype") = rec::builtin("object"));
    py::object converted = series.attr("astype")(output_type);
    // A text conversion would turn a passed-through None into the text "None": keep it missing.
    if (!missing_rows.empty() && py::object(converted.attr("dtype")).equal(py::str("object")) &&
        !py::object(converted.attr("iat")[py::int_(missing_rows.front())]).is_none()) {
        py::object values = converted.attr("to_numpy")(py::arg("copy") = true);
        for (Py_ssize_t row : missing_rows) values[py::int_(row)] = py::none();
        converted = pandas.attr("Series")(values, py::arg("index") = copy.attr("index"));
    }
    // pandas takes a frame referenced this few times for a temporary of a chained assignment
    // and warns; hold it as a Python caller would.
    py::object held = copy;
    copy[col] = converted;
    return copy;
}

// A column name as a Spark identifier, quoted so that dots and backticks stay part of the name.
py::object spark_column(py::handle functions, py::handle name) {
    std::string quoted = "`";
    for (char ch : qv::str(name)) {
        if (ch == '`') quoted += '`';
        quoted += ch;
    }
    quoted += '`';
    return functions.attr("col")(quoted);
}

py::object transform_spark(const Args& a, const py::object& none_passthrough) {
    const auto& self = a["self"];
    const auto& data = a["data"];
    const auto& col = a["col"];
    qv::require_str(col, "col");
    py::object output_type = self.attr("ps_output_type");
    if (!truthy(output_type)) output_type = data.attr("schema")[col].attr("dataType");
    py::object fn = per_pass_function(self, a["inverse"]);
    if (truthy(self.attr("enable_none_passthrough"))) fn = none_passthrough(fn);
    auto functions = qv::import("pyspark.sql.functions");
    py::object user_function = functions.attr("udf")(fn, output_type);
    // Output drawn at random on purpose: Spark must not recompute a cell and get another answer.
    if (!truthy(self.attr("_deterministic"))) user_function = user_function.attr("asNondeterministic")();
    py::list arguments;
    for (auto name : argument_columns(self, col)) arguments.append(spark_column(functions, name));
    return data.attr("withColumn")(col, user_function(*arguments));
}

py::object apply(const Args& a, const Frames& frames, bool inverse) {
    const auto& self = a["self"];
    py::object data = a["data"];
    for (auto col : py::list(self.attr("columns"))) {
        const char* method;
        if (py::isinstance(data, frames.spark_frame)) {
            method = "_transform_spark";
        } else if (py::isinstance(data, frames.pandas_frame)) {
            method = "_transform_pandas";
        } else {
            qv::not_implemented(qv::cat("Data type ", qv::type_text(data),
                                        " not supported. Currently only PySpark or Pandas\n"
                                        "                        DataFrames are supported."));
        }
        if (inverse) {
            data = self.attr(method)(py::arg("data") = data, py::arg("col") = col, py::arg("inverse") = true);
        } else {
            data = self.attr(method)(py::arg("data") = data, py::arg("col") = col);
        }
    }
    return data;
}

using qv::not_overridden;

}  // namespace

QUORVEL_MODULE(mask, m) {
    auto pandas = qv::import("pandas");
    auto spark_sql = qv::import("pyspark.sql");
    qv::import("pyspark.sql.functions");
    Frames frames{pandas.attr("DataFrame"), spark_sql.attr("DataFrame")};
    m.attr("DataT") = rec::typing("TypeVar")("DataT", frames.pandas_frame, frames.spark_frame);
    py::object DataT = m.attr("DataT");
    missing_test = new MissingTest();
    py::object none_passthrough = none_passthrough_type();
    m.attr("NonePassthrough") = none_passthrough;

    qv::ClassBuilder builder(m, "Mask", py::make_tuple(qv::import("abc").attr("ABC"), rec::pydantic().attr("BaseModel")));
    auto mask_class = builder.class_cell();
    builder.doc(kDoc)
        .attr("Config", rec::untouched_config(m, "Mask"))
        .annotate("columns", rec::list_of(rec::builtin("str")),
                  rec::field(rec::required(), "List of columns to be masked."))
        .annotate("type", rec::builtin("str"), py::str("Mask"));

    auto literal = rec::typing("Literal");
    builder.attr("__init_subclass__",
                 rec::builtin("classmethod")(builder.function(
                     "__init_subclass__", {arg("cls"), qv::varkw("kwargs")}, [mask_class, literal](const Args& a) {
                         const auto& cls = a["cls"];
                         qv::super(*mask_class, cls).attr("__init_subclass__")(**a.var_kwargs());
                         py::object name = cls.attr("__name__");
                         py::object field = cls.attr("__fields__")["type"];
                         py::object type = literal[name];
                         field.attr("default") = name;
                         field.attr("field_info").attr("default") = name;
                         field.attr("type_") = type;
                         field.attr("outer_type_") = type;
                         field.attr("annotation") = type;
                         field.attr("prepare")();
                         return py::none();
                     })));
    builder.classmethod("get_subclasses", {arg("cls")},
                        [](const Args& a) { return py::object(py::tuple(a["cls"].attr("__subclasses__")())); });
    builder.property("ps_output_type", not_overridden, "The output type when masking a PySpark DataFrame.", true);
    builder.property("pd_output_type", not_overridden, "The output type when masking a pandas DataFrame.", true);
    builder.property(
        "enable_none_passthrough", [](const Args&) { return py::object(py::bool_(true)); },
        "Whether None, NaN and NaT values bypass the mask.");
    builder.property(
        "exogenous_cols", [](const Args&) { return py::object(py::list()); },
        "Further columns whose values in the same row the mask needs.");
    builder.property(
        "_deterministic", [](const Args&) { return py::object(py::bool_(true)); },
        "False for a mask whose output is drawn at random on purpose.");
    builder.method("_mask", {arg("self"), arg("val"), qv::varargs("args")}, not_overridden,
                   "Mask one value; the values of the exogenous columns follow it.", true);
    builder.method("_inverse_mask", {arg("self"), arg("val"), qv::varargs("args")}, [](const Args&) -> py::object {
        qv::not_implemented("This mask is not invertible.");
    });
    builder.method(
        "transform", {arg("self"), arg("data").annotated(DataT)},
        [frames](const Args& a) { return apply(a, frames, false); }, "Mask the columns of a table.", false,
        DataT);
    builder.method(
        "inverse_transform", {arg("self"), arg("data").annotated(DataT)},
        [frames](const Args& a) { return apply(a, frames, true); }, "Unmask the columns of a table.", false,
        DataT);
    builder.staticmethod(
        "_allow_none_passthrough", {arg("mask_fn"), arg("val"), qv::varargs("args")},
        [](const Args& a) { return passthrough(a, *missing_test); },
        "Return None for a missing value, else mask_fn(val, *args).");
    builder.method("_transform_spark", {arg("self"), arg("data"), arg("col"), arg("inverse", py::bool_(false))},
                   [none_passthrough](const Args& a) { return transform_spark(a, none_passthrough); });
    builder.method("_transform_pandas", {arg("self"), arg("data"), arg("col"), arg("inverse", py::bool_(false))},
                   [](const Args& a) { return transform_pandas(a, *missing_test); });
    builder.build_into(m);
}
