// EnumerationModel: an evenly spaced integer column (a row identifier, say) generated as the
// arithmetic sequence start, start + step, ... in the column's integer type.
#include <quorvel/support.hpp>

#include "learner_support.hpp"

#include <algorithm>
#include <cstdint>

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace ql = qv::learners;

// Generates an integer column by arithmetic alone, with no fitting and no randomness. Construction
// stores the start, the step and the TensorFlow dtype that the meta's observed type maps to.
// Sampling first checks that the first and last values fit the integer type, then fills a NumPy
// array and wraps it in a tensor. The order matters, because the fill loop uses wrapping
// arithmetic and does no range check of its own. The slice drawer makes that check once for the
// whole sample and then computes each slice from its first row.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object np = qv::import("numpy");
    py::object int_ = qv::builtin("int");
    py::object str = qv::builtin("str");
    py::object type_map = qv::import("quorvel3.storage_kind").attr("storage_kind_to_tf_type_map");
    py::object meta_collection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    py::object affine_meta = qv::import("quorvel3.meta.metas").attr("AffineMeta");
    py::object model = qv::import("quorvel3.model.model").attr("Model");
    py::object typing = qv::import("typing");
};
// Used from function bodies only, so the imports in Uses do not run during static initialisation,
// when there may be no interpreter yet.
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Model that enumerates row indexes.\n"
    "\n"
    "Attributes:\n"
    "    meta: The meta for the column that this model is enumerating.\n"
    "    dtype: Tensorflow dtype of the column that this model is enumerating. (int32 or int64)\n"
    "    start: Start value of the enumeration.\n"
    "    step: Step value of the enumeration.";

const char* const kInitDoc =
    "Initialise the EnumerationModel.\n"
    "\n"
    "Args:\n"
    "    profile_collection: MetaCollection containing the meta for the column that this model is\n"
    "        enumerating. Must be of length 1.\n"
    "    start: Start value of the enumeration. Defaults to 1.\n"
    "    step: Step value of the enumeration. Defaults to 1.\n"
    "    name: Name of the model. Defaults to \"EnumerationModel\".";

const char* const kSampleDoc =
    "Sample the data.\n"
    "\n"
    "Args:\n"
    "    num_rows: Number of rows to sample.\n"
    "    seed: NOT USED HERE.\n"
    "\n"
    "Returns:\n"
    "    Dictionary with the sampled data tensors";

const char* const kNoFit = "Returns self in this case, no fit required.";

// The values start + i * step, i < n, into an array of T. Every value fits T (the caller checked
// the first and the last), so the sums are taken modulo 2^64: exact, and no intermediate sum can
// overflow, even where start + n * step would leave the type.
template <class T>
py::object enumerate(py::handle start, py::handle step, Py_ssize_t n, const char* numpy_dtype) {
    // Reduces a Python integer of any size to its low 64 bits, so a negative step becomes its
    // two's complement: -3 turns into 2^64 - 3, and adding that is the same as subtracting 3.
    auto modulo = [](py::handle value) {
        unsigned long long bits = PyLong_AsUnsignedLongLongMask(value.ptr());
        // The mask function reports failure by returning all ones, which is also the correct
        // result for -1. Only the pending Python error tells the two apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return static_cast<std::uint64_t>(bits);
    };
    std::uint64_t value = modulo(start), delta = modulo(step);
    qv::NewArray<T> out(n, numpy_dtype);
    // With start 10, step -3 and n 4 the array receives 10, 7, 4, 1. The increment also runs after
    // the last element and may pass the type's limit there; the sum is unsigned, so it wraps,
    // where a signed sum would be undefined behaviour. The cast through int64 restores the sign
    // before the value is narrowed to T.
    for (Py_ssize_t i = 0; i < n; ++i, value += delta) out[i] = static_cast<T>(static_cast<std::int64_t>(value));
    return out.array();
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    // An empty name is replaced by the default as well, because the test is for truthiness.
    py::object name = qv::truthy(a["name"]) ? a["name"] : py::str("EnumerationModel");
    a.super().attr("__init__")(py::arg("profile_collection") = a["profile_collection"], py::arg("name") = name);
    py::list metas = a["profile_collection"].attr("metas");
    qv::check(py::len(metas) == 1, [] { return "EnumerationModel only supports single columns."; });
    py::object meta = metas[0];
    qv::check(ql::is_integer_column(meta), [] { return "EnumerationModel only supports integers."; });
    // A step of 0 would repeat one value in all rows. Negative steps pass and count downwards.
    qv::check(!a["step"].equal(py::int_(0)), [] { return "EnumerationModel does not support step=0."; });
    self.attr("meta") = meta;
    // This dtype later decides whether the values are built as int32 or int64, and with it which
    // limits the range check applies.
    self.attr("dtype") = uses().type_map[meta.attr("observed_dtype")];
    self.attr("start") = a["start"];
    self.attr("step") = a["step"];
    return none();
}

// One name only, the same one that enumerated uses as the key of its result.
py::object cols(const Args& a) {
    py::list cols;
    cols.append(a["self"].attr("meta").attr("name"));
    return std::move(cols);
}

// Serves both fit and fit_spark. It reads nothing but self, so the two can have different
// parameter lists, and returning self allows chained calls.
py::object no_fit(const Args& a) { return a["self"]; }

// Refuses a first or last value outside the range of the column's integer type.
void require_in_range(py::handle self, py::handle start, py::handle step, Py_ssize_t rows, const char* numpy_dtype) {
    py::object limits = uses().np.attr("iinfo")(numpy_dtype);
    // The sum is done with Python integers, which do not overflow, so a last value far outside 64
    // bits is still compared exactly.
    py::object last = start + step * py::int_(rows - 1);
    auto outside = [&](py::handle value) { return value < limits.attr("min") || value > limits.attr("max"); };
    // The sequence only rises or only falls, so checking both ends covers all values between them.
    // For int32 with start 2147483600 and step 10, five rows end at 2147483640 and pass, while six
    // would end at 2147483650, above the limit of 2147483647, and are refused.
    if (outside(start) || outside(last))
        qv::value_error(qv::cat("EnumerationModel cannot enumerate ", rows, " rows of column '",
                                self.attr("meta").attr("name"), "' from its start in its steps: the values leave "
                                "the range of ", numpy_dtype, "."));
}

// The array holds the column's own type; any other (assertions off) is reached by a cast.
bool is_narrow(py::handle self) { return self.attr("dtype").equal(uses().tf.attr("int32")); }

// Refuses a sample of `rows` rows whose first or last value leaves the column's integer type.
void require_rows_in_range(py::handle self, Py_ssize_t rows) {
    // Zero rows are skipped because there is no last value to check: the formula would give start
    // - step, and an empty sample could be refused for a number it does not contain.
    if (rows > 0) require_in_range(self, self.attr("start"), self.attr("step"), rows, is_narrow(self) ? "int32" : "int64");
}

// Rows first..first+rows of the sequence, under the column's name: the values start + i * step.
py::dict enumerated(py::handle self, long long first, Py_ssize_t rows) {
    const auto& tf = uses().tf;
    py::object dtype = self.attr("dtype"), step = self.attr("step");
    // Jumps straight to the slice's first value, so no earlier slice has to be generated: start 5,
    // step 2 and first 100 give 205. The product is a Python integer and cannot overflow.
    py::object start = py::object(self.attr("start")) + step * py::int_(first);
    bool narrow = is_narrow(self);
    const char* numpy_dtype = narrow ? "int32" : "int64";
    // The C++ element type and the NumPy dtype name describe the same array and must be changed as
    // a pair.
    py::object values = narrow ? enumerate<std::int32_t>(start, step, rows, numpy_dtype)
                               : enumerate<std::int64_t>(start, step, rows, numpy_dtype);
    py::object tensor = tf.attr("constant")(values);
    // The constant keeps the array's dtype, so int32 and int64 columns are already right and only
    // another dtype needs the cast.
    if (!narrow && !dtype.equal(tf.attr("int64"))) tensor = tf.attr("cast")(tensor, dtype);
    py::dict sampled;
    sampled[self.attr("meta").attr("name")] = tensor;
    return sampled;
}

py::object sample(const Args& a) {
    const auto& self = a["self"];
    // A negative row count becomes 0 and gives an empty tensor. The check on the next line must
    // stay ahead of enumerated, which relies on it.
    Py_ssize_t rows = std::max<long long>(a["num_rows"].cast<long long>(), 0);
    require_rows_in_range(self, rows);
    return enumerated(self, 0, rows);
}

// `_slice_drawer`: the sequence goes on at each slice's first row; the whole sample's range is checked
// before any slice is drawn.
py::object slice_drawer(const Args& a) {
    py::object self = a["self"];
    long long total = a["num_rows"].cast<long long>(), slice_rows = a["slice_rows"].cast<long long>();
    // Checking the whole sample up front means that an overflow in a late slice is reported before
    // the first one is handed out. Every slice lies between the ends checked here, so the returned
    // function does not check again.
    require_rows_in_range(self, std::max(total, 0LL));
    return qv::make_function("quorvel3.model.models.enumeration_learner", "EnumerationModel.slice_of_sample",
                             {arg("index")}, [self, total, slice_rows](const Args& d) {
                                 // A slice depends only on its index and the model's start and
                                 // step, so slices can be requested in any order or repeatedly
                                 // with the same result. The captured self keeps the model alive
                                 // for as long as the function exists.
                                 auto [first, end] = qv::slice_bounds(d["index"].cast<long long>(), slice_rows, total);
                                 return py::object(enumerated(self, first, end - first));
                             });
}

py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::dict config;
    ql::add_identity(config, self);
    // Start and step are stored as plain attributes, and from_config hands them back to the
    // constructor under the same keys, so these names must match on both sides.
    config["start"] = self.attr("start");
    config["step"] = self.attr("step");
    return std::move(config);
}

py::object from_config(const Args& a) {
    const auto& config = a["config"];
    py::object collection = ql::profiles_of_config(config, a["cls"], uses().assert_config, uses().meta_collection);
    // Building through the constructor repeats its checks on the metas and the step, and the dtype
    // is derived again from the meta instead of being read from the configuration.
    return a["cls"](py::arg("profile_collection") = collection, py::arg("start") = config["start"],
                    py::arg("step") = config["step"]);
}

}  // namespace

QUORVEL_MODULE(enumeration_learner, m) {
    const auto& in = uses();
    py::object optional_int = in.typing.attr("Optional")[in.int_];
    // The names given to arg are the keys that the functions read through a[...], so a renamed
    // parameter has to be changed in both places.
    qv::ClassBuilder(m, "EnumerationModel", py::make_tuple(in.model))
        .doc(kDoc)
        .annotate("meta", in.affine_meta)
        .annotate("dtype", py::str("tf.DType"))
        .annotate("start", in.int_)
        .annotate("step", in.int_)
        .method("__init__",
                {arg("self"), arg("profile_collection").annotated(in.meta_collection),
                 arg("start", 1).annotated(in.int_).exact(qv::int_), arg("step", 1).annotated(in.int_).exact(qv::int_),
                 arg("name", none()).annotated(in.typing.attr("Optional")[in.str]).exact(qv::str_).or_none()},
                init, kInitDoc)
        .property("cols", cols)
        .property("trained_cols", ql::no_trained_cols, "None: the model fits from its meta alone.")
        .method("fit", ql::fit_params(), no_fit, kNoFit)
        .method("fit_spark", ql::fit_spark_params(), no_fit, kNoFit)
        .method("sample",
                {arg("self"), arg("num_rows").annotated(in.int_).exact(qv::int_),
                 arg("seed", none()).annotated(optional_int).exact(qv::int_).or_none()},
                sample, kSampleDoc)
        .method("_slice_drawer",
                ql::slice_drawer_params(),
                slice_drawer,
                "A function of a slice's index that gives that slice of a sample of num_rows rows in slices of\n"
                "slice_rows: the sequence from the slice's first row.")
        .method("get_config", {arg("self")}, get_config, "Get the dictionary of attributes that define the model.")
        .classmethod("from_config", ql::from_config_params(), from_config,
                     "Create a EnumerationModel from a config dictionary of the attributes that define it.")
        .build_into(m);
}
