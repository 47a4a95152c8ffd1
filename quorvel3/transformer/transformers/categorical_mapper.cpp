// CategoricalTransformer: a categorical column, a calendar part or a missing-value companion to a
// one-hot feature through a lookup table, and sampled indexes back to categories.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::mapper;

const char* const kDoc =
    "Maps a categorical column to a one-hot feature and sampled category indexes back to values.\n"
    "\n"
    "Index i in 1..K stands for the i-th category; index 0 for a value outside the categories or a\n"
    "row that the missing-value companion column marks as missing.";

using qv::none;

py::object index_dtype(py::handle tf, py::handle layer_dtype) {
    py::object int64 = tf.attr("int64");
    return layer_dtype.equal(int64) ? int64 : py::object(tf.attr("int32"));
}

py::object init(const std::shared_ptr<py::object>& cls, const Args& a) {
    const auto& self = a["self"];
    qv::require_str(a["col"], "col");
    qm::require_optional_str(a["missing_value_col"], "missing_value_col");
    qv::super(*cls, self).attr("__init__")(py::arg("col") = a["col"], py::arg("dtype") = a["dtype"],
                                           py::arg("inverse") = a["inverse"]);
    self.attr("categories") = qm::plain_list(a["categories"]);
    self.attr("missing_value_col") = a["missing_value_col"];
    self.attr("table") = none();
    return none();
}

// The lookup table of the transformer's direction, created once, outside any traced function.
py::object build(const std::shared_ptr<py::object>& cls, const Args& a) {
    const auto& self = a["self"];
    py::object tf = qm::tf();
    py::object table = qv::with(tf.attr("init_scope")(), [&](py::object) {
        py::object layer_dtype = tf.attr("as_dtype")(self.attr("dtype"));
        py::object categories = tf.attr("constant")(qm::plain_list(self.attr("categories")), py::arg("dtype") = layer_dtype);
        py::object ids_dtype = index_dtype(tf, layer_dtype);
        py::int_ stop(py::len(self.attr("categories")) + 1);
        py::object ids = tf.attr("range")(1, stop, py::arg("dtype") = ids_dtype);
        py::dict defaults = self.attr("_default_values_per_dtype");
        py::object lookup = tf.attr("lookup");
        py::str col = self.attr("_col");
        if (qm::truthy(self.attr("inverse")))
            return lookup.attr("StaticHashTable")(lookup.attr("KeyValueTensorInitializer")(ids, categories),
                                                  py::arg("default_value") = defaults[categories.attr("dtype")],
                                                  py::arg("name") = py::str("inverse_categorical_lookup") + col);
        return lookup.attr("StaticHashTable")(lookup.attr("KeyValueTensorInitializer")(categories, ids),
                                              py::arg("default_value") = defaults[ids_dtype],
                                              py::arg("name") = py::str("categorical_lookup") + col);
    });
    self.attr("table") = table;
    qv::super(*cls, self).attr("build")(a["input_shape"]);
    return none();
}

py::object call(const Args& a) {
    const auto& self = a["self"];
    const auto& xs = a["xs"];
    qv::require_dict(xs, "xs");
    py::object table = self.attr("table");
    qv::check(!table.is_none(), [&] {
        return qv::cat(qv::type_text(self), " object is being called but has not yet been fit.");
    });
    py::object tf = qm::tf();
    py::object col = self.attr("_col");
    py::object ids = table.attr("lookup")(xs[col]);
    if (qm::truthy(self.attr("inverse"))) {
        xs[col] = ids;
        return xs;
    }
    py::object missing_value_col = self.attr("missing_value_col");
    if (qm::masks_missing(missing_value_col)) {
        py::object zero = tf.attr("constant")(0, py::arg("dtype") = index_dtype(tf, tf.attr("as_dtype")(self.attr("dtype"))));
        ids = qm::mask_missing_rows(xs, missing_value_col, zero, ids);
    }
    py::int_ depth(py::len(self.attr("categories")) + 1);
    xs[col] = tf.attr("one_hot")(ids, depth, py::arg("axis") = 1, py::arg("dtype") = tf.attr("float32"));
    return xs;
}

py::object get_config(const std::shared_ptr<py::object>& cls, const Args& a) {
    const auto& self = a["self"];
    py::dict config = qv::super(*cls, self).attr("get_config")();
    config["categories"] = qm::plain_list(self.attr("categories"));
    config["missing_value_col"] = self.attr("missing_value_col");
    return std::move(config);
}

py::object from_dict(const Args& a) {
    qv::require_dict(a["d"], "d");
    py::dict d = py::reinterpret_borrow<py::dict>(a["d"]);
    auto entry = [&](const char* key) -> py::object {
        if (!d.contains(key)) qv::key_error(key);
        return d[key];
    };
    py::object col = entry("col"), dtype = entry("dtype"), categories = entry("categories");
    py::object missing_value_col = entry("missing_value_col");
    return a["cls"](py::arg("col") = col, py::arg("inverse") = a["inverse"], py::arg("categories") = categories,
                    py::arg("dtype") = dtype, py::arg("missing_value_col") = missing_value_col);
}

// Storage types whose values a lookup table of categories cannot take: a categorical meta on
// such a column would fail inside the tf.data graph, so it is refused here, naming the column.
bool categories_unsupported(py::handle observed_dtype) {
    for (const char* kind : {"FLOAT", "DOUBLE", "DATETIME", "BOOLEAN"})
        if (observed_dtype.equal(qv::import("quorvel3.storage_kind").attr("ColumnType").attr(kind))) return true;
    return false;
}

py::object from_meta(const Args& a) {
    const auto& cls = a["cls"];
    const auto& meta = a["meta"];
    py::object missing_value_meta = qv::import("quorvel3.meta").attr("MissingValueMeta");
    py::object observed_dtype = meta.attr("observed_dtype");
    if (!py::isinstance(meta, missing_value_meta) && categories_unsupported(observed_dtype))
        qv::value_error(qv::cat("Column '", meta.attr("name"), "' of storage type ", observed_dtype,
                                " cannot be encoded as categories; use a meta that its storage type can feed."));
    py::object dtype = qm::layer_dtype_of(meta);
    py::dict defaults = cls.attr("_default_values_per_dtype");
    if (!defaults.contains(dtype)) dtype = qm::tf().attr("int32");
    return cls(py::arg("col") = meta.attr("name"), py::arg("inverse") = a["inverse"],
               py::arg("categories") = meta.attr("categories"), py::arg("dtype") = dtype,
               py::arg("missing_value_col") = qm::companion_name(meta));
}

}  // namespace

QUORVEL_MODULE(categorical_mapper, m) {
    py::object tf = qm::tf();
    py::object base = qm::transformer_base();

    py::dict defaults;
    defaults[tf.attr("string")] = py::str("\xef\xbf\xbd");  // U+FFFD
    defaults[tf.attr("int32")] = py::int_(0);
    defaults[tf.attr("int64")] = py::int_(0);

    qv::ClassBuilder builder(m, "CategoricalTransformer", py::make_tuple(base));
    auto cls = builder.class_cell();
    builder.doc(kDoc)
        .attr("_default_values_per_dtype", defaults)
        .method("__init__",
                {arg("self"), arg("col"), arg("inverse"), arg("categories"), arg("dtype"),
                 arg("missing_value_col", none())},
                [cls](const Args& a) { return init(cls, a); },
                "Initialise CategoricalTransformer.\n\n"
                "Args:\n"
                "    col: the column to encode.\n"
                "    inverse: if true, sampled indexes are mapped back to categories.\n"
                "    categories: the ordered categories; the i-th has index i + 1.\n"
                "    dtype: dtype of the column's values.\n"
                "    missing_value_col: companion column whose positive codes mark missing rows.")
        .method("build", {arg("self"), arg("input_shape")}, [cls](const Args& a) { return build(cls, a); },
                "Create the lookup table of the transformer's direction.")
        .property("columns", qm::own_column, "Input column names to be processed.")
        .property("features", qm::own_column, "Features created by the transformer.")
        .method("call", {arg("self"), arg("xs"), qv::varargs(), qv::varkw()}, call,
                "One-hot encode the column's categories, or map sampled indexes back to categories.")
        .method("get_config", {arg("self")}, [cls](const Args& a) { return get_config(cls, a); },
                "Create a dictionary of attributes that fully define the layer.")
        .classmethod("from_dict", {arg("cls"), arg("d"), arg("inverse")}, from_dict,
                     "Create a CategoricalTransformer from a dictionary of attributes that define it.")
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse")}, from_meta,
                     "Create a CategoricalTransformer from a CategoricalMeta or MissingValueMeta.");
    builder.build_into(m);
}
