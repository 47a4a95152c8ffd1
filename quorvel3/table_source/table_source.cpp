// DataInterface: the abstract table source through which every stage reads a table and writes one
// back, with the machinery all sources share: the training stream's signature, the missing-value
// encoding, safe derived column names and the cleaning of column names.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

// The NaN-aware membership helpers, looked up once when the module loads and kept for the life of
// the process (never released after the interpreter is gone).
PyObject* isin_function = nullptr;
PyObject* get_index_function = nullptr;

py::object isin(py::handle value, py::handle sequence) { return py::handle(isin_function)(value, sequence); }
py::object get_index(py::handle value, py::handle sequence) { return py::handle(get_index_function)(value, sequence); }

// ---- missing-value encoding -------------------------------------------------------------------

py::object missing_value_repr(py::handle possible_missing_values, py::handle value) {
    if (!qv::truthy(isin(value, possible_missing_values))) return py::int_(0);
    return get_index(value, possible_missing_values) + py::int_(1);
}

bool is_missing_value_repr(py::handle possible_missing_values, py::handle code) {
    long long k = code.cast<long long>();
    return k >= 1 && k <= static_cast<long long>(py::len(possible_missing_values));
}

py::object missing_value_from_repr(py::handle possible_missing_values, py::handle code) {
    if (is_missing_value_repr(possible_missing_values, code))
        return py::reinterpret_borrow<py::list>(possible_missing_values)[code.cast<py::ssize_t>() - 1];
    py::list valid;
    for (size_t k = 1; k <= py::len(possible_missing_values); ++k) valid.append(py::int_(k));
    qv::value_error(qv::cat("repr must be in ", valid, ", got\n            ", code));
}

py::object get_missing_value_repr(const Args& a) {
    qv::require_list(a["possible_missing_values"], "possible_missing_values");
    return missing_value_repr(a["possible_missing_values"], a["value"]);
}

py::object is_missing_value_repr_fn(const Args& a) {
    qv::require_list(a["possible_missing_values"], "possible_missing_values");
    qv::require_int(a["missing_value_repr"], "missing_value_repr");
    return py::bool_(is_missing_value_repr(a["possible_missing_values"], a["missing_value_repr"]));
}

py::object get_missing_value_from_repr(const Args& a) {
    qv::require_list(a["possible_missing_values"], "possible_missing_values");
    qv::require_int(a["missing_value_repr"], "missing_value_repr");
    return missing_value_from_repr(a["possible_missing_values"], a["missing_value_repr"]);
}

py::object impute_missing_values(const Args& a) {
    const auto& values = a["values"];
    const auto& codes = a["missing_value_reprs"];
    const auto& possible = a["possible_missing_values"];
    qv::require_list(values, "values");
    qv::require_list(codes, "missing_value_reprs");
    qv::require_list(possible, "possible_missing_values");
    py::list out;
    size_t length = std::min(py::len(values), py::len(codes));
    for (size_t i = 0; i < length; ++i) {
        py::object code = py::reinterpret_borrow<py::list>(codes)[i];
        qv::require_int(code, "missing_value_repr");
        out.append(is_missing_value_repr(possible, code) ? missing_value_from_repr(possible, code)
                                                         : py::object(py::reinterpret_borrow<py::list>(values)[i]));
    }
    return std::move(out);
}

py::object decode_byte_strings(const Args& a) {
    const auto& values = a["values"];
    qv::require_list(values, "values");
    py::list out;
    for (auto value : values) {
        if (PyBytes_Check(value.ptr())) {
            PyObject* text = PyUnicode_FromEncodedObject(value.ptr(), "utf-8", "strict");
            if (text == nullptr) throw py::error_already_set();
            out.append(py::reinterpret_steal<py::object>(text));
        } else {
            out.append(value);
        }
    }
    return std::move(out);
}

py::object process_missing_value_row(const Args& a) {
    qv::require_str(a["col"], "col");
    qv::require_str(a["missing_value_col"], "missing_value_col");
    const auto& possible = a["possible_missing_values"];
    qv::require_list(possible, "possible_missing_values");
    const auto& value = a["value"];
    py::dict row;
    row[a["col"]] = qv::truthy(isin(value, possible)) ? a["missing_value_replacement"] : value;
    row[a["missing_value_col"]] = missing_value_repr(possible, value);
    return std::move(row);
}

// ---- column names ------------------------------------------------------------------------------

bool keeps_character(Py_UCS4 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '\\' || c == '/' || c == '>' || c == '-';
}

// Quotes off both ends, every other character outside the kept set (whitespace included) becomes
// "_", runs of "_" merge, and a name that cannot start a column name gets an "A" in front.
py::object replace_spaces(const Args& a) {
    const auto& name = a["col_name"];
    qv::require_str(name, "col_name");
    PyObject* text = name.ptr();
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(text);
    while (begin < end && PyUnicode_READ_CHAR(text, begin) == '"') ++begin;
    while (end > begin && PyUnicode_READ_CHAR(text, end - 1) == '"') --end;
    std::string cleaned;
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        char kept = keeps_character(c) ? static_cast<char>(c) : '_';
        if (kept == '_' && !cleaned.empty() && cleaned.back() == '_') continue;
        cleaned += kept;
    }
    char first = cleaned.empty() ? '_' : cleaned.front();
    bool starts_well = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') ||
                       (first >= '0' && first <= '9') || first == '.';
    if (!starts_well) cleaned.insert(0, "A");
    return py::str(cleaned);
}

// ---- members of the contract implemented by the base ---------------------------------------

py::object assert_column_names_exist(const Args& a) {
    const auto& optional_text = a["optional_text"];
    qv::require_exact(optional_text, &PyUnicode_Type, "optional_text", /*none_allowed=*/true);
    py::set missing(a["column_names"]);
    for (auto column : py::iter(a["self"].attr("columns"))) PySet_Discard(missing.ptr(), column.ptr());
    if (py::len(missing) == 0) return py::none();
    PyErr_SetObject(PyExc_KeyError,
                    py::str(qv::cat("The following column names do not exist in the data interface: ",
                                    qv::Repr{missing}, ". ", optional_text))
                        .ptr());
    throw py::error_already_set();
}

py::object get_safe_name(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    const auto& postfix = a["name_postfix"];
    qv::require_str(col, "col");
    qv::require_str(postfix, "name_postfix");
    auto is_column = [&](const py::object& name) {  // the columns are read again for every test
        int found = PySequence_Contains(self.attr("columns").ptr(), name.ptr());
        if (found < 0) throw py::error_already_set();
        return found == 1;
    };
    if (!is_column(col))
        qv::value_error(qv::cat("Column ", col, " is not in the data interface but an extension is being attempted to "
                                                "be created"));
    py::object candidate = py::str(qv::cat(col, "_", postfix));
    for (long i = 1; is_column(candidate); ++i) candidate = py::str(qv::cat(col, "_", postfix, "_", i));
    return candidate;
}

py::object tf_dtypes(const Args& a) {
    const auto& self = a["self"];
    py::object type_map = self.attr("_type_map_tf");
    py::dict dtypes;
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_schema"))) dtypes[item.first] = type_map[item.second];
    return std::move(dtypes);
}

py::object shape_for(py::handle batch_size) {
    return batch_size.is_none() ? py::object(py::list()) : py::object(py::make_tuple(batch_size));
}

py::object get_tf_signature(const Args& a) {
    const auto& batch_size = a["batch_size"];
    qv::require_exact(batch_size, &PyLong_Type, "batch_size", /*none_allowed=*/true);
    auto tf = qv::import("tensorflow");
    py::object spec = tf.attr("TensorSpec");
    py::object shape = shape_for(batch_size);
    py::dict signature;
    for (auto item : py::reinterpret_borrow<py::dict>(a["self"].attr("_tf_dtypes"))) {
        signature[item.first] = spec(shape, item.second);
        py::object profile = a["profile_collection"][item.first].attr("missing_value_profile");
        if (!profile.is_none()) signature[profile.attr("name")] = spec(shape, tf.attr("int32"));
    }
    return std::move(signature);
}

py::object get_tf_dataset(const Args& a) {
    const auto& self = a["self"];
    const auto& batch_size = a["batch_size"];
    qv::require_int(batch_size, "batch_size");
    if (batch_size.cast<long long>() < 1) qv::value_error(qv::cat("Batch size must be at least 1, got ", batch_size));
    py::dict arguments;
    arguments["profile_collection"] = a["profile_collection"];
    arguments["batch_size"] = batch_size;
    py::object generator = qv::import("functools").attr("partial")(self.attr("_generate_data"), **arguments);
    py::object signature = self.attr("_get_tf_signature")(**arguments);
    return qv::import("tensorflow").attr("data").attr("Dataset").attr("from_generator")(
        generator, py::arg("output_signature") = signature);
}

// The body of an abstract member: the declared text argument is checked, then nothing is there.
qv::Impl abstract_with_text(const char* argument) {
    return [argument](const Args& a) -> py::object {
        qv::require_str(a[argument], argument);
        qv::not_implemented();
    };
}

using qv::not_overridden;

}  // namespace

QUORVEL_MODULE(table_source, m) {
    auto typing = qv::import("typing");
    auto builtins = qv::import("builtins");
    auto abc = qv::import("abc");
    qv::import("tensorflow");
    auto nan_tools = qv::import("quorvel3.utils.nan_tools");
    isin_function = py::object(nan_tools.attr("isin")).release().ptr();
    get_index_function = py::object(nan_tools.attr("get_index")).release().ptr();
    py::object Any = typing.attr("Any");
    py::object str = builtins.attr("str");
    py::object dict_any = typing.attr("Dict")[py::make_tuple(Any, Any)];

    qv::def(m, "pass_through", {arg("x")}, [](const Args& a) { return a["x"]; }, "Return the argument unchanged.");

    auto text_abstract = [](qv::ClassBuilder& b, const char* name, const char* doc) {
        b.method(name, {arg("self"), arg("col")}, abstract_with_text("col"), doc, /*is_abstract=*/true);
    };

    qv::ClassBuilder b(m, "DataInterface", py::make_tuple(abc.attr("ABC")));
    b.doc("Abstract class for the table sources: per-column statistics, the training stream and the way\n"
          "back from sampled tensors to a table.")
        .annotate("_type_map_tf", dict_any)
        .annotate("_missing_value_type_replacement", dict_any)
        .annotate("_missing_values_type_map", typing.attr("Dict")[py::make_tuple(Any, typing.attr("List")[Any])])
        .annotate("column_name_mapping", typing.attr("Dict")[py::make_tuple(str, str)]);
    b.property("raw_dataframe", not_overridden, "The raw dataframe of the connected dataset.", true)
        .property("columns", not_overridden, "The columns of the connected dataset.", true)
        .property("num_rows", not_overridden, "The number of rows in the connected dataset.", true)
        .method("expand_datetime", {arg("self"), arg("col"), arg("exogenous_features")},
                [](const Args& a) -> py::object {
                    qv::require_str(a["col"], "col");
                    qv::require_list(a["exogenous_features"], "exogenous_features");
                    qv::not_implemented();
                },
                "Return a frame of the requested calendar parts of a datetime column.", true)
        .method("get_tf_dataset", {arg("self"), arg("profile_collection"), arg("batch_size")}, get_tf_dataset,
                "Return the dataset as a tf.data.Dataset.");
    text_abstract(b, "get_column_dtype", "Return the internal ColumnType of a column.");
    b.method("assert_column_names_exist", {arg("self"), arg("column_names"), arg("optional_text", py::str(""))},
             assert_column_names_exist, "Raise a KeyError naming the given column names that are not columns.")
        .method("get_quantiles", {arg("self"), arg("cols"), arg("num_quantiles")},
                [](const Args& a) -> py::object {
                    qv::require_tuple(a["cols"], "cols");
                    qv::require_int(a["num_quantiles"], "num_quantiles");
                    qv::not_implemented();
                },
                "Return evenly spaced quantiles of each of the columns.", true);
    text_abstract(b, "get_categories", "Return the distinct values of a column.");
    text_abstract(b, "get_frequencies", "Return the share of each category among the present cells.");
    text_abstract(b, "get_unique_diff", "Return the distinct differences between consecutive present values.");
    text_abstract(b, "get_missing_value_frequencies", "Return the share of each missing value among missing cells.");
    text_abstract(b, "get_nunique", "Return the number of distinct present values.");
    text_abstract(b, "get_min_value", "Return the smallest present value.");
    text_abstract(b, "get_missing_value_count", "Return the number of missing cells.");
    text_abstract(b, "get_unique_missing_values", "Return the distinct missing values that occur.");
    b.method("_get_tf_signature", {arg("self"), arg("profile_collection"), arg("batch_size", py::none())},
             get_tf_signature, "Return the tensor spec of every entry of a column batch.")
        .method("_generate_data", {arg("self"), arg("profile_collection"), arg("batch_size")},
                [](const Args& a) -> py::object {
                    qv::require_int(a["batch_size"], "batch_size");
                    qv::not_implemented();
                },
                "Generator function used by get_tf_dataset.", true)
        .property("_tf_dtypes", tf_dtypes, "The TensorFlow dtype of every column of the schema.")
        .property("_schema", not_overridden, "Column name to type key of the streamed frame.")
        .property("_schema_raw", not_overridden, "Column name to type key before the source's preprocessing.")
        .method("get_safe_name", {arg("self"), arg("col"), arg("name_postfix")}, get_safe_name,
                "Return a name made of the column and the postfix that is not a column of the source.")
        .staticmethod("_process_missing_value_row",
                      {arg("col"), arg("missing_value_col"), arg("value"), arg("possible_missing_values"),
                       arg("missing_value_replacement")},
                      process_missing_value_row, "Split one cell into its value cell and its missing-value code.")
        .staticmethod("impute_missing_values",
                      {arg("values"), arg("missing_value_reprs"), arg("possible_missing_values")}, impute_missing_values,
                      "Put the missing values that the codes name back among the values.")
        .staticmethod("decode_byte_strings", {arg("values")}, decode_byte_strings,
                      "Decode every byte string of the list as UTF-8.")
        .staticmethod("_get_missing_value_from_repr", {arg("possible_missing_values"), arg("missing_value_repr")},
                      get_missing_value_from_repr, "Return the missing value that a code names.")
        .staticmethod("_get_missing_value_repr", {arg("possible_missing_values"), arg("value")}, get_missing_value_repr,
                      "Return the missing-value code of a value: 0 when present, else its 1-based position.")
        .staticmethod("_is_missing_value_repr", {arg("possible_missing_values"), arg("missing_value_repr")},
                      is_missing_value_repr_fn, "Whether a code names an entry of the list.")
        .method("from_tensors", {arg("self"), arg("tensors"), arg("profile_collection"), qv::varkw()},
                [](const Args& a) -> py::object {
                    qv::require_dict(a["tensors"], "tensors");
                    qv::not_implemented();
                },
                "Create a dataframe with observed_dtypes from a tensor dictionary.", true);
    b.build_into(m);

    qv::def(m, "_replace_spaces", {arg("col_name").annotated(str)}, replace_spaces,
            "Clean a column name so that it matches the Spark pattern for column names,\n"
            "^[A-Za-z0-9.][A-Za-z0-9_.\\\\/>-]*", str);
}
