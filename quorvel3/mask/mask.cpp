// Mask: the abstract validated record behind every privacy mask, and the application of its
// per-value function to the columns of a pandas or Spark table.
#include <quorvel/support.hpp>
#include <quorvel/spark_workers.hpp>

#include <structmember.h>

#include <cmath>
#include <vector>

namespace {

namespace rec = qv::records;
using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object isna = qv::import("pandas").attr("isna");
    py::object is_integer_dtype = qv::import("pandas.api.types").attr("is_integer_dtype");
    py::object timestamp = qv::import("pandas").attr("Timestamp");
    py::object series = qv::import("pandas").attr("Series");
    py::object pandas_frame = qv::import("pandas").attr("DataFrame");
    py::object spark_frame = qv::import("pyspark.sql").attr("DataFrame");
    py::object spark_functions = qv::import("pyspark.sql.functions");
    py::object spark_data_type = qv::import("pyspark.sql.types").attr("DataType");
    py::object spark_string = qv::import("pyspark.sql.types").attr("StringType");
    py::object spark_integral = qv::import("pyspark.sql.types").attr("IntegralType");
    py::object spark_fractional = qv::import("pyspark.sql.types").attr("FractionalType");
    py::object spark_timestamp = qv::import("pyspark.sql.types").attr("TimestampType");
    py::object spark_wall_clock = qv::import("pyspark.sql.types").attr("TimestampNTZType");
    py::object date = qv::import("datetime").attr("date");
    py::object datetime = qv::import("datetime").attr("datetime");
    py::object type_var = qv::import("typing").attr("TypeVar");
    py::object literal = qv::import("typing").attr("Literal");
    py::object abc = qv::import("abc").attr("ABC");
    py::object base_model = qv::import("pydantic").attr("BaseModel");
    py::object root_validator = qv::import("pydantic").attr("root_validator");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Abstract base class for privacy masks.\n"
    "\n"
    "Attributes:\n"
    "    enable_none_passthrough: Whether None, NaN and NaT values are passed through without\n"
    "        masking. Defaults to True.\n"
    "    ps_output_type: The output type when masking a PySpark DataFrame.\n"
    "    pd_output_type: The output type when masking a pandas DataFrame.";

// pandas.isna of one value, without the call for the common scalar types.
bool is_missing(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None) return true;
    if (PyFloat_CheckExact(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
    const Uses& use = uses();
    if (type == use.timestamp.ptr() || type == use.date.ptr() || type == use.datetime.ptr()) return false;
    return qv::truthy(use.isna(value));
}

// The column being rewritten followed by the mask's exogenous columns (which must be a list).
py::list argument_columns(py::handle self, py::handle col) {
    py::list first;
    first.append(col);
    PyObject* joined = PySequence_Concat(first.ptr(), self.attr("exogenous_cols").ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(joined);
}

py::object per_pass_function(py::handle self, py::handle inverse) {
    return self.attr(qv::truthy(inverse) ? "_inverse_mask" : "_mask");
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

py::object allow_none_passthrough(const Args& a) {
    const auto& val = a["val"];
    if (is_missing(val)) return none();
    py::tuple rest = a["args"];
    std::vector<PyObject*> call_args{val.ptr()};
    for (auto item : rest) call_args.push_back(item.ptr());
    const auto& fn = a["mask_fn"];
    PyObject* result = call_per_value(fn, kernel_of(fn), call_args.data(), call_args.size());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Adds a note naming the column to the error being raised: per-value messages never show the
// value, so the note tells where it failed.
void note_column(py::handle column) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    PyObject* added = PyObject_CallMethod(value, "add_note", "N",
                                          PyUnicode_FromFormat("Raised for a value of column %R.", column.ptr()));
    if (added == nullptr) PyErr_Clear();  // the mask's own error matters more than its note
    Py_XDECREF(added);
    PyErr_Restore(type, value, traceback);
}

// The per-value function Spark runs for one column: the mask's bound method behind the
// missing-value pass-through when the mask asks for it (what functools.partial of
// _allow_none_passthrough does, without binding arguments for every row), with errors that name
// the column, as a plain C type. Pickled as ColumnFunction(mask_fn, column, skip_missing).
struct ColumnFunction {
    PyObject_HEAD
    PyObject* mask_fn;
    PyObject* column;
    int skip_missing;
    Kernel kernel;
    vectorcallfunc vectorcall;
};

PyObject* column_function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* object = reinterpret_cast<ColumnFunction*>(self);
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    return qv::detail::guarded([&]() -> py::object {
        if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0)
            qv::type_error("ColumnFunction takes no keyword arguments");
        if (count < 1) qv::type_error("ColumnFunction needs the value to mask");
        if (object->skip_missing && is_missing(args[0])) return none();
        PyObject* result = call_per_value(object->mask_fn, object->kernel, args, static_cast<size_t>(count));
        if (result == nullptr) {
            note_column(object->column);
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(result);
    });
}

PyObject* column_function_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject *mask_fn, *column;
    int skip_missing = 1;
    static const char* names[] = {"mask_fn", "column", "skip_missing", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|p:ColumnFunction", const_cast<char**>(names), &mask_fn, &column,
                                     &skip_missing))
        return nullptr;
    auto* object = reinterpret_cast<ColumnFunction*>(type->tp_alloc(type, 0));
    if (object == nullptr) return nullptr;
    object->mask_fn = Py_NewRef(mask_fn);
    object->column = Py_NewRef(column);
    object->skip_missing = skip_missing;
    object->kernel = kernel_of(mask_fn);
    object->vectorcall = column_function_vectorcall;
    return reinterpret_cast<PyObject*>(object);
}

void column_function_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<ColumnFunction*>(self);
    Py_CLEAR(object->mask_fn);
    Py_CLEAR(object->column);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* column_function_reduce(PyObject* self, PyObject*) {
    auto* object = reinterpret_cast<ColumnFunction*>(self);
    return Py_BuildValue("(O(OON))", reinterpret_cast<PyObject*>(Py_TYPE(self)), object->mask_fn, object->column,
                         PyBool_FromLong(object->skip_missing));
}

py::handle make_column_function_type() {
    static PyMethodDef methods[] = {{"__reduce__", column_function_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(ColumnFunction, vectorcall), READONLY, nullptr},
        {"mask_fn", T_OBJECT, offsetof(ColumnFunction, mask_fn), READONLY, nullptr},
        {"column", T_OBJECT, offsetof(ColumnFunction, column), READONLY, nullptr},
        {"skip_missing", T_BOOL, offsetof(ColumnFunction, skip_missing), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(column_function_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(column_function_dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_methods, methods},
        {Py_tp_members, members},
        {Py_tp_doc, const_cast<char*>("mask_fn(val, *args) for the values of one column: None when val is missing "
                                      "and skip_missing is set; an error it raises names the column.")},
        {0, nullptr}};
    static PyType_Spec spec = {"quorvel3.mask.mask.ColumnFunction", sizeof(ColumnFunction), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    return type;
}

// The ColumnFunction type, made once and kept for good.
py::handle column_function_type() {
    static py::handle type = make_column_function_type();
    return type;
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

// How a column's type reaches a mask that works on text.
enum class ColumnKind { Text, Integer, Other };

// A pandas dtype or a Spark data type, sorted for a text mask: an object, string or category
// column holds text (each value is still checked by the mask), an integer column is masked through
// its decimal text, and a column of any other type is refused.
ColumnKind kind_of(py::handle type) {
    const Uses& use = uses();
    if (py::isinstance(type, use.spark_data_type)) {
        if (py::isinstance(type, use.spark_string)) return ColumnKind::Text;
        return py::isinstance(type, use.spark_integral) ? ColumnKind::Integer : ColumnKind::Other;
    }
    if (qv::truthy(use.is_integer_dtype(type))) return ColumnKind::Integer;
    const std::string kind = qv::str(type.attr("kind"));
    return kind == "O" || kind == "U" ? ColumnKind::Text : ColumnKind::Other;
}

// The type a column of the frame holds, as its frame names it; None when the frame has no such
// column (masking it then fails as it always has).
py::object column_type(py::handle data, py::handle col) {
    if (py::isinstance(data, uses().spark_frame)) {
        py::object schema = data.attr("schema");
        return qv::contains(schema.attr("names"), col) ? py::object(schema[col].attr("dataType")) : none();
    }
    return qv::contains(data.attr("columns"), col) ? py::object(data.attr("dtypes")[col]) : none();
}

py::str shown_type(py::handle type) {
    return py::isinstance(type, uses().spark_data_type) ? py::str(type.attr("simpleString")()) : py::str(type);
}

// Whether the frame's column holds no present value (None, NaN or NaT in every row): such a column
// passes every mask unchanged, whatever its type (pandas reads an empty CSV column as float64). On
// Spark a small job, which stops at the first present value.
bool holds_no_value(py::handle data, py::handle col) {
    if (!py::isinstance(data, uses().spark_frame)) return !qv::truthy(data[col].attr("notna")().attr("any")());
    const auto& functions = uses().spark_functions;
    py::object column = spark_column(functions, col);
    py::object present = column.attr("isNotNull")();
    if (py::isinstance(data.attr("schema")[col].attr("dataType"), uses().spark_fractional))
        present = present & ~functions.attr("isnan")(column);
    return py::int_(data.attr("where")(present).attr("limit")(1).attr("count")()).equal(py::int_(0));
}

// Whether the mask works on text and the column's type is neither text nor integers.
bool type_refused(py::handle self, py::handle data, py::handle col) {
    if (!qv::truthy(self.attr("_works_on_text"))) return false;
    py::object type = column_type(data, col);
    return !type.is_none() && kind_of(type) == ColumnKind::Other;
}

// Whether the mask leaves the column as it is, for holding no present value. A Spark frame is asked
// only of a column whose type the mask would refuse: a mask applied to a Spark frame runs no job of
// its own, and there the other columns' missing values pass through the mask one by one.
bool passes_unchanged(py::handle self, py::handle data, py::handle col) {
    if (column_type(data, col).is_none()) return false;
    if (py::isinstance(data, uses().spark_frame) && !type_refused(self, data, col)) return false;
    return holds_no_value(data, col);
}

// Whether `col` reaches the mask as the decimal text of its integers. A mask that works on text
// refuses a column of another type here, before any of its values is masked, rather than failing
// on every value, unless the column holds no value at all.
bool through_decimal_text(py::handle self, py::handle data, py::handle col) {
    if (!qv::truthy(self.attr("_works_on_text"))) return false;
    py::object type = column_type(data, col);
    if (type.is_none()) return false;
    ColumnKind kind = kind_of(type);
    if (kind == ColumnKind::Other && !holds_no_value(data, col))
        qv::raise_with(PyExc_TypeError,
                       py::str("Column {!r} has type {}, which {} cannot mask: it masks text, and integers as their "
                               "decimal text.")
                           .attr("format")(col, shown_type(type), qv::builtin("type")(self).attr("__name__")));
    return kind == ColumnKind::Integer;
}

// The decimal text of each integer; missing values stay as they are.
py::list decimal_texts(const py::list& values) {
    const Py_ssize_t rows = PyList_GET_SIZE(values.ptr());
    py::list texts(rows);
    for (Py_ssize_t row = 0; row < rows; ++row) {
        PyObject* value = PyList_GET_ITEM(values.ptr(), row);
        PyObject* text = is_missing(value) ? Py_NewRef(value) : PyObject_Str(value);
        if (text == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(texts.ptr(), row, text);
    }
    return texts;
}

// Each value comes from its own column in that column's dtype (never from a row that pandas
// would upcast), so an int64 column reaches the mask as exact integers.
py::object transform_pandas(const Args& a) {
    const auto& self = a["self"];
    const auto& data = a["data"];
    const auto& col = a["col"];
    py::object output_type = self.attr("pd_output_type");
    if (!qv::truthy(output_type)) output_type = data.attr("dtypes")[col];
    py::object copy = data.attr("copy")(py::arg("deep") = false);
    py::object fn = per_pass_function(self, a["inverse"]);
    Kernel kernel = kernel_of(fn);
    bool skip_missing = qv::truthy(self.attr("enable_none_passthrough"));
    py::list cols = argument_columns(self, col);
    bool as_text = through_decimal_text(self, data, col);

    std::vector<py::list> columns;
    for (auto name : cols) columns.push_back(copy[name].attr("tolist")());
    if (as_text) columns[0] = decimal_texts(columns[0]);
    const Py_ssize_t rows = py::len(copy.attr("index"));
    const size_t width = columns.size();
    py::list results(rows);
    std::vector<Py_ssize_t> missing_rows;
    std::vector<PyObject*> call_args(width);
    for (Py_ssize_t row = 0; row < rows; ++row) {
        for (size_t c = 0; c < width; ++c) call_args[c] = PyList_GET_ITEM(columns[c].ptr(), row);
        PyObject* result;
        if (skip_missing && is_missing(call_args[0])) {
            missing_rows.push_back(row);
            result = Py_NewRef(Py_None);
        } else {
            result = call_per_value(fn, kernel, call_args.data(), width);
            if (result == nullptr) {
                note_column(col);
                throw py::error_already_set();
            }
        }
        PyList_SET_ITEM(results.ptr(), row, result);
    }

    py::object series = uses().series(results, py::arg("index") = copy.attr("index"),
                                      py::arg("dtype") = qv::builtin("object"));
    py::object converted = series.attr("astype")(output_type);
    // A text conversion would turn a passed-through None into the text "None": keep it missing.
    if (!missing_rows.empty() && py::object(converted.attr("dtype")).equal(py::str("object")) &&
        !py::object(converted.attr("iat")[py::int_(missing_rows.front())]).is_none()) {
        py::object values = converted.attr("to_numpy")(py::arg("copy") = true);
        for (Py_ssize_t row : missing_rows) values[py::int_(row)] = py::none();
        converted = uses().series(values, py::arg("index") = copy.attr("index"));
    }
    // pandas takes a frame referenced this few times for a temporary of a chained assignment
    // and warns; hold it as a Python caller would.
    py::object held = copy;
    copy[col] = converted;
    return copy;
}

bool is_timestamp(py::handle type) { return !type.is_none() && py::isinstance(type, uses().spark_timestamp); }

// Spark hands a row-at-a-time function a timestamp as a naive datetime on the clock of the worker's
// machine (its TZ), and reads one back so: a mask reads and writes a timestamp as the session's wall
// clock instead (a timestamp_ntz, which travels as it is), so that its output is the same whatever the
// machine's zone, as Spark's own functions read the session's.
py::object transform_spark(const Args& a) {
    const auto& self = a["self"];
    const auto& data = a["data"];
    const auto& col = a["col"];
    py::object output_type = self.attr("ps_output_type");
    if (!qv::truthy(output_type)) output_type = data.attr("schema")[col].attr("dataType");
    bool writes_timestamps = is_timestamp(output_type);
    if (writes_timestamps) output_type = uses().spark_wall_clock();
    bool as_text = through_decimal_text(self, data, col);
    // Before the lazy frame goes back: a worker that cannot import the package would otherwise fail
    // only once the frame is computed, far from here.
    qv::spark_workers::require_package_in_workers(data.attr("sparkSession").attr("sparkContext"),
                                                  column_function_type());
    py::object fn = column_function_type()(per_pass_function(self, a["inverse"]), col,
                                           py::bool_(qv::truthy(self.attr("enable_none_passthrough"))));
    const auto& functions = uses().spark_functions;
    py::object user_function = functions.attr("udf")(fn, output_type);
    // Output drawn at random on purpose: Spark must not recompute a cell and get another answer.
    if (!qv::truthy(self.attr("_deterministic"))) user_function = user_function.attr("asNondeterministic")();
    py::list arguments;
    for (auto name : argument_columns(self, col)) {
        py::object argument = spark_column(functions, name);
        if (is_timestamp(column_type(data, name))) argument = argument.attr("cast")("timestamp_ntz");
        arguments.append(argument);
    }
    if (as_text) arguments[0] = arguments[0].attr("cast")("string");
    py::object masked = user_function(*arguments);
    if (writes_timestamps) masked = masked.attr("cast")("timestamp");
    return data.attr("withColumn")(col, masked);
}

// The method that masks one column of `data`: `_transform_spark` or `_transform_pandas`.
const char* column_method(py::handle data) {
    if (py::isinstance(data, uses().spark_frame)) return "_transform_spark";
    if (py::isinstance(data, uses().pandas_frame)) return "_transform_pandas";
    qv::not_implemented(qv::cat("Data type ", qv::type_text(data),
                                " not supported. Currently only PySpark or Pandas DataFrames are supported."));
}

// Whether the frame's column holds text: a Spark string column, or a pandas column of objects or
// strings whose first present value is a str (an object column may hold dates or numbers).
bool holds_text(py::handle data, py::handle col) {
    py::object type = column_type(data, col);
    if (type.is_none()) return false;
    if (py::isinstance(data, uses().spark_frame)) return py::isinstance(type, uses().spark_string);
    if (kind_of(type) != ColumnKind::Text) return false;
    py::object column = data[col];
    py::object present = column[column.attr("notna")()];
    return py::len(present) > 0 && PyUnicode_Check(py::object(present.attr("iloc")[py::int_(0)]).ptr());
}

// A mask of numbers or times (`_masks_only` says which) refuses a text column before any of its
// values reaches the mask, where it would fail on the first value compared with a number or a date.
void refuse_text_column(py::handle self, py::handle data, py::handle col) {
    py::object masks_only = self.attr("_masks_only");
    if (masks_only.is_none() || !holds_text(data, col)) return;
    qv::raise_with(PyExc_TypeError,
                   py::str("Column {!r} has type {}, which {} cannot mask: it masks {}.")
                       .attr("format")(col, shown_type(column_type(data, col)),
                                       qv::builtin("type")(self).attr("__name__"), masks_only));
}

py::object check_column_types(const Args& a) {
    py::list columns(a["self"].attr("columns"));
    if (!columns.empty()) column_method(a["data"]);  // a table of another kind is refused as such
    for (auto col : columns) {
        through_decimal_text(a["self"], a["data"], col);
        refuse_text_column(a["self"], a["data"], col);
    }
    return none();
}

py::object apply(const Args& a, bool inverse) {
    const auto& self = a["self"];
    py::object data = a["data"];
    py::list columns(self.attr("columns"));
    if (columns.empty()) return data;
    const char* method = column_method(data);
    self.attr("_check_column_types")(data);
    for (auto col : columns) {
        if (passes_unchanged(self, data, col)) continue;
        if (inverse) {
            data = self.attr(method)(py::arg("data") = data, py::arg("col") = col, py::arg("inverse") = true);
        } else {
            data = self.attr(method)(py::arg("data") = data, py::arg("col") = col);
        }
    }
    return data;
}

py::object transform(const Args& a) { return apply(a, false); }
py::object inverse_transform(const Args& a) { return apply(a, true); }

// Declares the class's own name as the only value of its `type` field.
py::object init_subclass(const Args& a) {
    const auto& cls = a["cls"];
    a.super().attr("__init_subclass__")(**a.var_kwargs());
    py::object name = cls.attr("__name__");
    py::object field = cls.attr("__fields__")["type"];
    py::object type = uses().literal[name];
    field.attr("default") = name;
    field.attr("field_info").attr("default") = name;
    field.attr("type_") = type;
    field.attr("outer_type_") = type;
    field.attr("annotation") = type;
    field.attr("prepare")();
    return none();
}

// The fields a caller gives, as Python shows their names ("type" aside: it names the class).
py::object given_fields(py::handle cls) {
    py::list names;
    for (auto name : cls.attr("__fields__"))
        if (!py::str(name).equal(py::str("type"))) names.append(py::repr(name));
    return py::str(", ").attr("join")(names);
}

// A misspelt key would leave its field at the default in silence (for a seed, one drawn anew in
// every process, so pseudonyms that change between runs): every key must name a field. Runs
// before the fields are read; the message shows keys, never their values.
py::object refuse_unknown_keys(const Args& a) {
    const auto& cls = a["cls"];
    const auto& values = a["values"];
    py::object fields = cls.attr("__fields__");
    for (auto key : values)
        if (!qv::contains(fields, key))
            qv::raise_with(PyExc_ValueError, py::str("{} has no field {!r}; its fields are {}.")
                                                 .attr("format")(cls.attr("__name__"), key, given_fields(cls)));
    if (!qv::contains(values, py::str("columns")))
        qv::raise_with(PyExc_ValueError, py::str("{} needs 'columns', the columns to mask; its fields are {}.")
                                             .attr("format")(cls.attr("__name__"), given_fields(cls)));
    return py::reinterpret_borrow<py::object>(values);
}

py::object get_subclasses(const Args& a) { return py::tuple(qv::direct_subclasses(a["cls"])); }

py::object always_true(const Args&) { return py::bool_(true); }
py::object always_false(const Args&) { return py::bool_(false); }
py::object no_columns(const Args&) { return py::list(); }
py::object none_at_all(const Args&) { return none(); }

[[noreturn]] py::object not_invertible(const Args&) { qv::not_implemented("This mask is not invertible."); }

}  // namespace

QUORVEL_MODULE(mask, m) {
    const Uses& use = uses();
    py::object data_t = use.type_var("DataT", use.pandas_frame, use.spark_frame);
    m.attr("DataT") = data_t;
    m.attr("ColumnFunction") = column_function_type();
    qv::ClassBuilder mask(m, "Mask", py::make_tuple(use.abc, use.base_model));
    mask.doc(kDoc)
        .attr("Config", rec::untouched_config(m, "Mask"))
        .annotate("columns", rec::list_of(qv::builtin("str")), rec::field(rec::required(), "List of columns to be masked."))
        .annotate("type", qv::builtin("str"), py::str("Mask"))
        .attr("_refuse_unknown_keys", use.root_validator(py::arg("pre") = true)(mask.function(
                                          "_refuse_unknown_keys", {arg("cls"), arg("values")}, refuse_unknown_keys)))
        .classmethod("__init_subclass__", {arg("cls"), qv::varkw("kwargs")}, init_subclass)
        .classmethod("get_subclasses", {arg("cls")}, get_subclasses)
        .property("ps_output_type", qv::not_overridden, "The output type when masking a PySpark DataFrame.", true)
        .property("pd_output_type", qv::not_overridden, "The output type when masking a pandas DataFrame.", true)
        .property("enable_none_passthrough", always_true, "Whether None, NaN and NaT values bypass the mask.")
        .property("exogenous_cols", no_columns, "Further columns whose values in the same row the mask needs.")
        .property("_deterministic", always_true, "False for a mask whose output is drawn at random on purpose.")
        .property("_works_on_text", always_false,
                  "True for a mask whose per-value function takes text: it gets an integer column as decimal text "
                  "and refuses a column of any other type.")
        .property("_masks_only", none_at_all,
                  "What a mask that cannot take text masks (\"numbers\", for one), or None: it refuses a text column.")
        .method("_check_column_types", {arg("self"), arg("data")}, check_column_types,
                "Refuse, before any value is masked, a column whose type the mask cannot take.")
        .method("_mask", {arg("self"), arg("val"), qv::varargs("args")}, qv::not_overridden,
                "Mask one value; the values of the exogenous columns follow it.", true)
        .method("_inverse_mask", {arg("self"), arg("val"), qv::varargs("args")}, not_invertible)
        .method("transform", {arg("self"), arg("data").annotated(data_t)}, transform, "Mask the columns of a table.",
                false, data_t)
        .method("inverse_transform", {arg("self"), arg("data").annotated(data_t)}, inverse_transform,
                "Unmask the columns of a table.", false, data_t)
        .staticmethod("_allow_none_passthrough", {arg("mask_fn"), arg("val"), qv::varargs("args")},
                      allow_none_passthrough, "Return None for a missing value, else mask_fn(val, *args).")
        .method("_transform_spark", {arg("self"), arg("data"), arg("col").exact(qv::str_), arg("inverse", false)},
                transform_spark)
        .method("_transform_pandas", {arg("self"), arg("data"), arg("col").exact(qv::str_), arg("inverse", false)},
                transform_pandas);
    mask.build_into(m);
}
