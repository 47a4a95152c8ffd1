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
    auto modulo = [](py::handle value) {
        unsigned long long bits = PyLong_AsUnsignedLongLongMask(value.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        return static_cast<std::uint64_t>(bits);
    };
    std::uint64_t value = modulo(start), delta = modulo(step);
    qv::NewArray<T> out(n, numpy_dtype);
    for (Py_ssize_t i = 0; i < n; ++i, value += delta) out[i] = static_cast<T>(static_cast<std::int64_t>(value));
    return out.array();
}

}  // namespace

QUORVEL_MODULE(enumeration_learner, m) {
    auto tf = qv::import("tensorflow");
    auto np = qv::import("numpy");
    auto builtins = qv::import("builtins");
    auto storage_kind = qv::import("quorvel3.storage_kind");
    py::object ColumnType = storage_kind.attr("ColumnType");
    py::object type_map = storage_kind.attr("storage_kind_to_tf_type_map");
    py::object MetaCollection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object AffineMeta = qv::import("quorvel3.meta.metas").attr("AffineMeta");
    py::object Model = qv::import("quorvel3.model.model").attr("Model");
    py::object int_ = builtins.attr("int"), str = builtins.attr("str");
    py::object optional_int = qv::import("typing").attr("Optional")[int_];

    qv::ClassBuilder builder(m, "EnumerationModel", py::make_tuple(Model));
    builder.doc(kDoc)
        .annotate("meta", AffineMeta)
        .annotate("dtype", py::str("tf.DType"))
        .annotate("start", int_)
        .annotate("step", int_)
        .method(
            "__init__",
            {arg("self"), arg("profile_collection").annotated(MetaCollection), arg("start", py::int_(1)).annotated(int_),
             arg("step", py::int_(1)).annotated(int_),
             arg("name", none()).annotated(qv::import("typing").attr("Optional")[str])},
            [=](const Args& a) {
                const auto& self = a["self"];
                qv::require_int(a["start"], "start");
                qv::require_int(a["step"], "step");
                qv::require_exact(a["name"], &PyUnicode_Type, "name", true);
                py::object name = py::bool_(a["name"]) ? a["name"] : py::str("EnumerationModel");
                Model.attr("__init__")(self, py::arg("profile_collection") = a["profile_collection"],
                                       py::arg("name") = name);
                py::list metas = a["profile_collection"].attr("metas");
                qv::check(py::len(metas) == 1, [] { return "EnumerationModel only supports single columns."; });
                qv::check(py::isinstance(metas[0], AffineMeta) &&
                              (metas[0].attr("observed_dtype").equal(ColumnType.attr("INTEGER")) ||
                               metas[0].attr("observed_dtype").equal(ColumnType.attr("LONG"))),
                          [] { return "EnumerationModel only supports integers."; });
                qv::check(!a["step"].equal(py::int_(0)), [] { return "EnumerationModel does not support step=0."; });
                py::object meta = metas[0];
                self.attr("meta") = meta;
                self.attr("dtype") = type_map[meta.attr("observed_dtype")];
                self.attr("start") = a["start"];
                self.attr("step") = a["step"];
                return none();
            },
            kInitDoc)
        .property("cols",
                  [](const Args& a) {
                      py::list cols;
                      cols.append(a["self"].attr("meta").attr("name"));
                      return py::object(cols);
                  })
        .method(
            "fit",
            {arg("self"), arg("data"), arg("epochs"), arg("steps_per_epoch"), arg("callbacks", none()),
             arg("verbose", py::int_(0))},
            [](const Args& a) { return a["self"]; }, kNoFit)
        .method(
            "fit_spark",
            {arg("self"), arg("table_source"), arg("mapper_collection"), arg("profile_collection"), arg("batch_size"),
             arg("epochs"), arg("steps_per_epoch"), arg("num_workers"), arg("callbacks", none()),
             arg("verbose", py::int_(0))},
            [](const Args& a) { return a["self"]; }, kNoFit)
        .method(
            "sample", {arg("self"), arg("num_rows").annotated(int_), arg("seed", none()).annotated(optional_int)},
            [=](const Args& a) {
                const auto& self = a["self"];
                qv::require_int(a["num_rows"], "num_rows");
                qv::require_exact(a["seed"], &PyLong_Type, "seed", true);
                py::object dtype = self.attr("dtype"), start = self.attr("start"), step = self.attr("step");
                py::object meta_name = self.attr("meta").attr("name");
                Py_ssize_t rows = std::max<long long>(a["num_rows"].cast<long long>(), 0);
                // The array holds the column's own type; any other (assertions off) is reached by a cast.
                bool narrow = dtype.equal(tf.attr("int32"));
                const char* numpy_dtype = narrow ? "int32" : "int64";
                if (rows > 0) {
                    py::object limits = np.attr("iinfo")(numpy_dtype);
                    py::object last = start + step * py::int_(rows - 1);
                    auto outside = [&](py::handle value) {
                        return value < limits.attr("min") || value > limits.attr("max");
                    };
                    if (outside(start) || outside(last))
                        qv::value_error(qv::cat("EnumerationModel cannot enumerate ", rows, " rows of column '",
                                                meta_name, "' from ", start, " in steps of ", step,
                                                ": the values leave the range of ", numpy_dtype, "."));
                }
                py::object values = narrow ? enumerate<std::int32_t>(start, step, rows, numpy_dtype)
                                           : enumerate<std::int64_t>(start, step, rows, numpy_dtype);
                py::object tensor = tf.attr("constant")(values);
                if (!narrow && !dtype.equal(tf.attr("int64"))) tensor = tf.attr("cast")(tensor, dtype);
                py::dict sampled;
                sampled[meta_name] = tensor;
                return py::object(sampled);
            },
            kSampleDoc)
        .method(
            "get_config", {arg("self")},
            [](const Args& a) {
                const auto& self = a["self"];
                py::dict config;
                qv::learners::add_identity(config, self);
                config["start"] = self.attr("start");
                config["step"] = self.attr("step");
                return py::object(config);
            },
            "Get the dictionary of attributes that define the model.")
        .classmethod(
            "from_config", {arg("cls"), arg("config"), arg("custom_objects", none())},
            [=](const Args& a) {
                const auto& config = a["config"];
                py::object collection = qv::learners::profiles_of_config(config, a["cls"]);
                return a["cls"](py::arg("profile_collection") = collection, py::arg("start") = config["start"],
                                py::arg("step") = config["step"]);
            },
            "Create a EnumerationModel from a config dictionary of the attributes that define it.")
        .build_into(m);
}
