// DataInterface: the abstract table source through which every stage reads a table and writes one
// back, with the machinery all sources share: the training stream's signature, the missing-value
// encoding, safe derived column names and the cleaning of column names.
#include <quorvel/support.hpp>

#include "table_sources/source_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
using qv::not_overridden;
namespace qs = qv::table_sources;
using qs::exact_text;

// Python objects that the functions below call, fetched by the member initialisers. Constructing a
// Uses therefore imports TensorFlow, functools, abc, typing and the nan_tools module, and a
// failing import surfaces at that point.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object partial = qv::import("functools").attr("partial");
    py::object abc = qv::import("abc").attr("ABC");
    py::object typing = qv::import("typing");
    // The function objects are taken when the struct is built, so rebinding `isin` or `get_index`
    // in nan_tools afterwards does not change what the code below calls.
    py::object isin = qv::import("quorvel3.utils.nan_tools").attr("isin");
    py::object get_index = qv::import("quorvel3.utils.nan_tools").attr("get_index");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Abstract class for the table sources: per-column statistics, the training stream and the way\n"
    "back from sampled tensors to a table.";

// ---- missing-value encoding -------------------------------------------------------------------

// The code of a value: 0 when present, else the 1-based position of the entry it matches.
py::object code_of(py::handle possible_missing_values, py::handle value) {
    // The membership test comes first, so `get_index` is asked only about values that are in the
    // list. Adding 1 to its result keeps 0 free to mean "present": an entry at index 1 gets code
    // 2.
    if (!qv::truthy(uses().isin(value, possible_missing_values))) return py::int_(0);
    return uses().get_index(value, possible_missing_values) + py::int_(1);
}

// Lists of three entries accept the codes 1, 2 and 3. Code 0, negative codes and 4 upwards are
// refused, and an empty list accepts none. The cast throws for a code that does not fit a long
// long.
bool code_is_listed(py::handle possible_missing_values, py::handle code) {
    long long k = code.cast<long long>();
    return k >= 1 && k <= static_cast<long long>(py::len(possible_missing_values));
}

// Inverse of `code_of` for missing values only. Code 0 stands for a present value, names no entry
// and ends in the ValueError below. The list is borrowed without a type check, so callers have to
// pass a real Python list.
py::object listed_value_of(py::handle possible_missing_values, py::handle code) {
    if (code_is_listed(possible_missing_values, code))
        return py::reinterpret_borrow<py::list>(possible_missing_values)[code.cast<py::ssize_t>() - 1];
    // Spells out the accepted codes for the message: three entries give [1, 2, 3], an empty list
    // gives [].
    py::list valid;
    for (size_t k = 1; k <= py::len(possible_missing_values); ++k) valid.append(py::int_(k));
    qv::value_error(qv::cat("repr must be in ", valid, ", got ", code));
}

py::object get_missing_value_repr(const Args& a) {
    return code_of(a["possible_missing_values"], a["value"]);
}

py::object is_missing_value_repr(const Args& a) {
    return py::bool_(code_is_listed(a["possible_missing_values"], a["missing_value_repr"]));
}

// Raises for code 0 and for codes beyond the list, so a caller that may hold such codes has to ask
// `_is_missing_value_repr` first, as `impute_missing_values` does through the shared helper.
py::object get_missing_value_from_repr(const Args& a) {
    return listed_value_of(a["possible_missing_values"], a["missing_value_repr"]);
}

// Walks values and codes in step and builds a new list, leaving both inputs as they were. With
// values [5, 0, 7], codes [0, 2, 0] and possible missing values [None, nan], the middle code picks
// the second entry and the result is [5, nan, 7].
py::object impute_missing_values(const Args& a) {
    py::list values = a["values"], codes = a["missing_value_reprs"];
    const auto& possible = a["possible_missing_values"];
    py::list out;
    // Stops at the end of the shorter list, as Python's zip does, so surplus values or codes are
    // dropped without an error.
    size_t length = std::min(py::len(values), py::len(codes));
    for (size_t i = 0; i < length; ++i) {
        py::object code = codes[i];
        // The registration constrains the list of codes but not its elements, so each one is
        // checked here, before `code_is_listed` casts it.
        qv::require_int(code, "missing_value_repr");
        // Testing the code before the lookup keeps `listed_value_of` from raising. A code of 0, or
        // one outside the list, leaves the value in its place unchanged.
        out.append(code_is_listed(possible, code) ? listed_value_of(possible, code) : py::object(values[i]));
    }
    return std::move(out);
}

// Builds a new list of the same length and order. Elements that are not bytes are passed on as the
// same objects, so mixed lists are fine.
py::object decode_byte_strings(const Args& a) {
    py::list out;
    for (auto value : a["values"]) {
        if (PyBytes_Check(value.ptr())) {
            // Strict decoding raises on bytes that are not valid UTF-8 instead of replacing them.
            // The call returns a new reference, which is why the result is stolen below; borrowing
            // it would leak one reference per string.
            PyObject* text = PyUnicode_FromEncodedObject(value.ptr(), "utf-8", "strict");
            if (text == nullptr) throw py::error_already_set();
            out.append(py::reinterpret_steal<py::object>(text));
        } else {
            out.append(value);
        }
    }
    return std::move(out);
}

// Produces the two cells that `impute_missing_values` later merges again. With possible missing
// values [-1] and a replacement of 0, the value -1 becomes 0 with code 1, while the value 7 stays
// 7 with code 0.
py::object process_missing_value_row(const Args& a) {
    const auto& possible = a["possible_missing_values"];
    const auto& value = a["value"];
    py::dict row;
    // The replacement stands in for the missing value only in the value cell; which missing value
    // it was survives solely in the code written next. The two column names must differ, or the
    // code would overwrite the value.
    row[a["col"]] = qv::truthy(uses().isin(value, possible)) ? a["missing_value_replacement"] : value;
    row[a["missing_value_col"]] = code_of(possible, value);
    return std::move(row);
}

// ---- column names ------------------------------------------------------------------------------

bool keeps_character(Py_UCS4 c) {
    // Only ASCII letters and digits count, so an accented letter is turned into "_" as well. That
    // also makes the narrowing to char in `replace_spaces` lossless for every character kept.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '\\' || c == '/' || c == '>' || c == '-';
}

// Quotes off both ends, every other character outside the kept set (whitespace included) becomes
// "_", runs of "_" merge, and a name that cannot start a column name gets an "A" in front.
py::object replace_spaces(const Args& a) {
    // The PyUnicode macros used here do not check their argument, so `col_name` has to be a str by
    // the time this runs.
    PyObject* text = a["col_name"].ptr();
    // `begin` and `end` close in on the text between the quotes. Comparing them in both loops
    // stops a name made only of quotes from being read past its ends; it is left empty.
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(text);
    while (begin < end && PyUnicode_READ_CHAR(text, begin) == '"') ++begin;
    while (end > begin && PyUnicode_READ_CHAR(text, end - 1) == '"') --end;
    std::string cleaned;
    for (Py_ssize_t i = begin; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        char kept = keeps_character(c) ? static_cast<char>(c) : '_';
        // Underscores already in the name and those put in for other characters are merged alike:
        // "my  col__x", with two spaces, comes out as "my_col_x".
        if (kept == '_' && !cleaned.empty() && cleaned.back() == '_') continue;
        cleaned += kept;
    }
    // An empty result is treated like one starting with "_", so an empty name becomes "A" and
    // `front()` is never called on an empty string.
    char first = cleaned.empty() ? '_' : cleaned.front();
    // Narrower than the kept set: "_", "-", "/", ">" and the backslash may occur inside a name but
    // not at its start. Thus "-x" becomes "A-x", and " x" becomes "_x" and then "A_x".
    bool starts_well = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') ||
                       (first >= '0' && first <= '9') || first == '.';
    if (!starts_well) cleaned.insert(0, "A");
    return py::str(cleaned);
}

// The names a table source gives the caller's labels, for a reader that needs them before any
// source exists (the command, from the input's header).
py::object clean_column_names(const Args& a) {
    // The cleaner is handed over by module and attribute name, which ties this call to the
    // `_replace_spaces` registration at the end of the module; the two have to be renamed
    // together.
    return qs::clean_column_names(a["labels"], qv::late_bound("quorvel3.table_source.table_source", "_replace_spaces"));
}

// ---- members of the contract implemented by the base ---------------------------------------

py::object assert_column_names_exist(const Args& a) {
    // Starts from the requested names and strikes out each column the source has, so what remains
    // is exactly the set to report. Duplicate requests collapse, and an empty request passes.
    py::set missing(a["column_names"]);
    for (auto column : py::iter(a["self"].attr("columns"))) PySet_Discard(missing.ptr(), column.ptr());
    if (py::len(missing) == 0) return none();
    qv::raise_with(PyExc_KeyError, py::str(qv::cat("The following column names do not exist in the data interface: ",
                                                   qv::Repr{missing}, ". ", a["optional_text"])));
}

// Tries the plain name first, then counts upwards. For column "a" and postfix "nan", with columns
// "a", "a_nan" and "a_nan_1", it returns "a_nan_2". Nothing is reserved: a second call before the
// new column is added returns the same name.
py::object get_safe_name(const Args& a) {
    const auto& self = a["self"];
    const auto& col = a["col"];
    const auto& postfix = a["name_postfix"];
    // The columns are read again for every test.
    auto is_column = [&](const py::object& name) { return qv::contains(self.attr("columns"), name); };
    if (!is_column(col))
        qv::value_error(qv::cat("Column ", col, " is not in the data interface but an extension is being attempted to "
                                                "be created"));
    py::object candidate = py::str(qv::cat(col, "_", postfix));
    // The loop ends only on a name that is absent from the columns at that moment; the number
    // starts at 1 and is appended after the postfix.
    for (long i = 1; is_column(candidate); ++i) candidate = py::str(qv::cat(col, "_", postfix, "_", i));
    return candidate;
}

// Translates the type key of each schema column through the source's `_type_map_tf`, keeping the
// schema's column order. A type key that the map lacks fails at the lookup, so a new type needs an
// entry there before it can be streamed.
py::object tf_dtypes(const Args& a) {
    const auto& self = a["self"];
    py::object type_map = self.attr("_type_map_tf");
    py::dict dtypes;
    for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_schema"))) dtypes[item.first] = type_map[item.second];
    return std::move(dtypes);
}

// Describes one element of the stream. A column with a missing-value profile contributes two
// entries, its own and an int32 one for the codes under the profile's name. The dictionaries
// yielded by `_generate_data` have to carry the same keys, dtypes and shapes, because
// `from_generator` checks them against this.
py::object get_tf_signature(const Args& a) {
    const auto& batch_size = a["batch_size"];
    py::object spec = uses().tf.attr("TensorSpec");
    // Without a batch size the shape is empty and each entry is a scalar. A batch size of 32 gives
    // the shape (32,), which is fixed, so each batch then has to hold exactly 32 rows.
    py::object shape = batch_size.is_none() ? py::object(py::list()) : py::object(py::make_tuple(batch_size));
    py::dict signature;
    for (auto item : py::reinterpret_borrow<py::dict>(a["self"].attr("_tf_dtypes"))) {
        signature[item.first] = spec(shape, item.second);
        // The collection is indexed by column name, so it needs an entry for every column of the
        // schema, including columns without missing values.
        py::object profile = a["profile_collection"][item.first].attr("missing_value_profile");
        if (!profile.is_none()) signature[profile.attr("name")] = spec(shape, uses().tf.attr("int32"));
    }
    return std::move(signature);
}

py::object get_tf_dataset(const Args& a) {
    const auto& self = a["self"];
    const auto& batch_size = a["batch_size"];
    // Checked up front, because the generator body runs only once the dataset is iterated, and an
    // error would otherwise appear far from the call that caused it.
    qs::require_positive_batch_size(batch_size.cast<long long>());
    // The same arguments go to the generator and to the signature, which keeps the batches and
    // their declared shapes in agreement.
    py::dict arguments = a.keywords({"profile_collection", "batch_size"});
    // `from_generator` wants a callable, not a running generator. The partial binds the arguments
    // and can be called again, so each pass over the dataset starts a fresh generator.
    py::object generator = uses().partial(self.attr("_generate_data"), **arguments);
    py::object signature = self.attr("_get_tf_signature")(**arguments);
    return uses().tf.attr("data").attr("Dataset").attr("from_generator")(generator,
                                                                         py::arg("output_signature") = signature);
}

// `_from_tensor_slices`: the slices of one sample joined and rebuilt as from_tensors rebuilds a whole
// sample; a source that can take them one at a time overrides it.
py::object from_tensor_slices(const Args& a) {
    // Collects the tensors of each key in slice order. The whole iterable is consumed and all its
    // tensors are held before anything is joined, so memory grows with the full sample.
    py::dict pieces;
    for (auto slice : a["slices"])
        for (auto item : py::reinterpret_borrow<py::dict>(slice)) {
            if (!pieces.contains(item.first)) pieces[item.first] = py::list();
            // The cast yields another reference to the list stored in the dictionary, so the
            // append changes that stored list and nothing has to be written back.
            pieces[item.first].cast<py::list>().append(item.second);
        }
    py::dict joined;
    // Joins along the rows: slices holding [1, 2] and [3] under one key give [1, 2, 3]. The
    // tensors need at least one dimension, since TensorFlow cannot concatenate scalars along axis
    // 0.
    for (auto item : pieces) joined[item.first] = uses().tf.attr("concat")(item.second, py::arg("axis") = 0);
    // Goes through `self`, so the subclass's `from_tensors` does the rebuilding, and extra keyword
    // arguments reach it untouched. If there were no slices, it receives an empty dictionary.
    return a["self"].attr("from_tensors")(joined, py::arg("profile_collection") = a["profile_collection"],
                                          **a.var_kwargs());
}

py::object pass_through(const Args& a) { return a["x"]; }

// A per-column statistic.
std::vector<qv::Param> column_member() { return {arg("self"), exact_text("col")}; }

}  // namespace

QUORVEL_MODULE(table_source, m) {
    const auto& u = uses();
    py::object any = u.typing.attr("Any"), str = qv::builtin("str");
    py::object dict_any = u.typing.attr("Dict")[py::make_tuple(any, any)];
    // Names the trailing flag of the registrations below. `_schema` and `_schema_raw` are bound to
    // `not_overridden` without it, so they are not declared abstract, although `_tf_dtypes` reads
    // `_schema`.
    const bool abstract = true;

    qv::def(m, "pass_through", {arg("x")}, pass_through, "Return the argument unchanged.");
    // Deriving from `abc.ABC` is what lets Python refuse to instantiate a subclass that leaves
    // abstract members open. The concrete members reach the subclass through attributes on `self`,
    // so overrides of `columns`, `_schema` or `_generate_data` take effect in them.
    qv::ClassBuilder(m, "DataInterface", py::make_tuple(u.abc))
        .doc(kDoc)
        .annotate("_type_map_tf", dict_any)
        .annotate("_missing_value_type_replacement", dict_any)
        .annotate("_missing_values_type_map", u.typing.attr("Dict")[py::make_tuple(any, u.typing.attr("List")[any])])
        .annotate("column_name_mapping", u.typing.attr("Dict")[py::make_tuple(str, str)])
        .property("raw_dataframe", not_overridden, "The raw dataframe of the connected dataset.", abstract)
        .property("columns", not_overridden, "The columns of the connected dataset.", abstract)
        .property("num_rows", not_overridden, "The number of rows in the connected dataset.", abstract)
        .method("expand_datetime", {arg("self"), exact_text("col"), qs::calendar_parts_param()}, not_overridden,
                "Return a frame of the requested calendar parts of a datetime column.", abstract)
        .method("get_tf_dataset", {arg("self"), arg("profile_collection"), qs::batch_size_param()}, get_tf_dataset,
                "Return the dataset as a tf.data.Dataset.")
        .method("get_column_dtype", column_member(), not_overridden, "Return the internal ColumnType of a column.",
                abstract)
        .method("assert_column_names_exist",
                {arg("self"), arg("column_names"), arg("optional_text", "").exact(qv::str_).or_none()},
                assert_column_names_exist, "Raise a KeyError naming the given column names that are not columns.")
        .method("get_quantiles", qs::quantile_params(), not_overridden,
                "Return evenly spaced quantiles of each of the columns.", abstract)
        .method("get_categories", column_member(), not_overridden, "Return the distinct values of a column.", abstract)
        .method("get_frequencies", column_member(), not_overridden,
                "Return the share of each category among the present cells.", abstract)
        .method("get_unique_diff", column_member(), not_overridden,
                "Return the distinct differences between consecutive present values.", abstract)
        .method("get_missing_value_frequencies", column_member(), not_overridden,
                "Return the share of each missing value among missing cells.", abstract)
        .method("get_nunique", column_member(), not_overridden, "Return the number of distinct present values.",
                abstract)
        .method("get_min_value", column_member(), not_overridden, "Return the smallest present value.", abstract)
        .method("get_missing_value_count", column_member(), not_overridden, "Return the number of missing cells.",
                abstract)
        .method("get_unique_missing_values", column_member(), not_overridden,
                "Return the distinct missing values that occur.", abstract)
        .method("_get_tf_signature", {arg("self"), arg("profile_collection"), qs::signature_batch_size_param()},
                get_tf_signature, "Return the tensor spec of every entry of a column batch.")
        .method("_generate_data", {arg("self"), arg("profile_collection"), qs::batch_size_param()}, not_overridden,
                "Generator function used by get_tf_dataset.", abstract)
        .property("_tf_dtypes", tf_dtypes, "The TensorFlow dtype of every column of the schema.")
        .property("_schema", not_overridden, "Column name to type key of the streamed frame.")
        .property("_schema_raw", not_overridden, "Column name to type key before the source's preprocessing.")
        .method("get_safe_name", {arg("self"), exact_text("col"), exact_text("name_postfix")}, get_safe_name,
                "Return a name made of the column and the postfix that is not a column of the source.")
        .staticmethod("_process_missing_value_row",
                      {exact_text("col"), exact_text("missing_value_col"), arg("value"),
                       arg("possible_missing_values").exact(qv::list_), arg("missing_value_replacement")},
                      process_missing_value_row, "Split one cell into its value cell and its missing-value code.")
        .staticmethod("impute_missing_values",
                      {arg("values").exact(qv::list_), arg("missing_value_reprs").exact(qv::list_),
                       arg("possible_missing_values").exact(qv::list_)},
                      impute_missing_values, "Put the missing values that the codes name back among the values.")
        .staticmethod("decode_byte_strings", {arg("values").exact(qv::list_)}, decode_byte_strings,
                      "Decode every byte string of the list as UTF-8.")
        .staticmethod("_get_missing_value_from_repr",
                      {arg("possible_missing_values").exact(qv::list_), arg("missing_value_repr").exact(qv::int_)},
                      get_missing_value_from_repr, "Return the missing value that a code names.")
        .staticmethod("_get_missing_value_repr", {arg("possible_missing_values").exact(qv::list_), arg("value")},
                      get_missing_value_repr,
                      "Return the missing-value code of a value: 0 when present, else its 1-based position.")
        .staticmethod("_is_missing_value_repr",
                      {arg("possible_missing_values").exact(qv::list_), arg("missing_value_repr").exact(qv::int_)},
                      is_missing_value_repr, "Whether a code names an entry of the list.")
        .method("from_tensors", {arg("self"), qs::tensors_param(), arg("profile_collection"), qv::varkw()},
                not_overridden, "Create a dataframe with observed_dtypes from a tensor dictionary.", abstract)
        .method("_from_tensor_slices", {arg("self"), arg("slices"), arg("profile_collection"), qv::varkw()},
                from_tensor_slices,
                "Create a dataframe from an iterable of tensor dictionaries, the slices of one sample: joined,\n"
                "then rebuilt by from_tensors.")
        .build_into(m);
    // Registered on the module and not on the class, since `clean_column_names` refers to it by
    // this module path and name.
    qv::def(m, "_replace_spaces", {qs::annotated_text("col_name")}, replace_spaces,
            "Clean a column name so that it matches the Spark pattern for column names,\n"
            "^[A-Za-z0-9.][A-Za-z0-9_.\\\\/>-]*",
            str);
    qv::def(m, "_clean_column_names", {arg("labels")}, clean_column_names,
            "The cleaned names of the labels, as a table source names its columns: each cleaned alone, and\n"
            "labels that clean alike told apart by a suffix.");
}
