// CategoricalTransformer: a categorical column, a calendar part or a missing-value companion to a
// one-hot feature through a lookup table, and sampled indexes back to categories.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;

// The missing-value meta and the column type serve from_meta, which exempts the former from its
// storage type test.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object transformer = qm::transformer_base();
    py::object missing_value_meta = qv::import("quorvel3.meta").attr("MissingValueMeta");
    py::object column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Maps a categorical column to a one-hot feature and sampled category indexes back to values.\n"
    "\n"
    "Index i in 1..K stands for the i-th category; index 0 for a value outside the categories or a\n"
    "row that the missing-value companion column marks as missing.";

// int64 columns get int64 indexes; others, strings included, get int32. The table and the zero
// used for masking both take their dtype from here, because TensorFlow does not mix integer dtypes
// in one operation.
py::object index_dtype(py::handle layer_dtype) {
    py::object int64 = uses().tf.attr("int64");
    return layer_dtype.equal(int64) ? int64 : py::object(uses().tf.attr("int32"));
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    // sub_transformers is not a parameter of this class, so the base falls back to its own default
    // and stores an empty list.
    a.super().attr("__init__")(**a.keywords({"col", "dtype", "inverse"}));
    // Keras wraps a list assigned to a layer in a tracking object, which is why later readers pass
    // the attribute through plain_list again.
    self.attr("categories") = qm::plain_list(a["categories"]);
    self.attr("missing_value_col") = a["missing_value_col"];
    // None marks a layer that has not been built; build replaces it and call tests it.
    self.attr("table") = none();
    return none();
}

// The lookup table of the transformer's direction, created once, outside any traced function.
py::object lookup_table(py::handle self) {
    const auto& tf = uses().tf;
    // Normalised to a DType object, because the default values are keyed by DType and a layer's
    // dtype may be a plain name.
    py::object layer_dtype = tf.attr("as_dtype")(self.attr("dtype"));
    py::object categories = tf.attr("constant")(qm::plain_list(self.attr("categories")), py::arg("dtype") = layer_dtype);
    py::object ids_dtype = index_dtype(layer_dtype);
    // The upper bound is exclusive: three categories give the indexes 1, 2 and 3. Index 0 is left
    // out so that it can stand for unknown and missing values.
    py::object ids = tf.attr("range")(1, py::len(self.attr("categories")) + 1, py::arg("dtype") = ids_dtype);
    py::dict defaults = self.attr("_default_values_per_dtype");
    py::object lookup = tf.attr("lookup");
    py::str col = self.attr("_col");
    // Keys are the indexes and values the categories. An index without a category, such as 0,
    // yields the default for the category dtype: the replacement character for strings, 0 for
    // integers. A dtype absent from the defaults raises KeyError here.
    if (qv::truthy(self.attr("inverse")))
        return lookup.attr("StaticHashTable")(lookup.attr("KeyValueTensorInitializer")(ids, categories),
                                              py::arg("default_value") = defaults[categories.attr("dtype")],
                                              py::arg("name") = py::str("inverse_categorical_lookup") + col);
    // Keys are the categories, so they must be distinct: TensorFlow refuses a table that gives one
    // key two values. A value outside them gets 0, the default for both index dtypes.
    return lookup.attr("StaticHashTable")(lookup.attr("KeyValueTensorInitializer")(categories, ids),
                                          py::arg("default_value") = defaults[ids_dtype],
                                          py::arg("name") = py::str("categorical_lookup") + col);
}

py::object build(const Args& a) {
    const auto& self = a["self"];
    // Keras runs build on the first call of the layer, which may happen while a function is being
    // traced. init_scope lifts the table out of that trace; otherwise it would belong to one graph
    // and be unusable from another.
    self.attr("table") = qv::with(uses().tf.attr("init_scope")(), [&](py::object) { return lookup_table(self); });
    // Runs after the table exists, because the base method marks the layer as built and Keras does
    // not build it a second time.
    a.super().attr("build")(a["input_shape"]);
    return none();
}

py::object call(const Args& a) {
    const auto& self = a["self"];
    const auto& xs = a["xs"];
    const auto& tf = uses().tf;
    py::object table = self.attr("table");
    // Calling the layer object builds it first; this guards a direct call of this method, which
    // finds the table still None. The message is put together in a lambda, so it costs nothing on
    // the normal path.
    qv::check(!table.is_none(), [&] {
        return qv::cat(qv::type_text(self), " object is being called but has not yet been fit.");
    });
    py::object col = self.attr("_col");
    // One line serves both directions, as the table was made for one of them. Inverse, the result
    // holds categories despite the variable's name.
    py::object ids = table.attr("lookup")(xs[col]);
    if (qv::truthy(self.attr("inverse"))) {
        xs[col] = ids;
        return xs;
    }
    py::object missing_value_col = self.attr("missing_value_col");
    if (qm::masks_missing(missing_value_col)) {
        // Has the dtype of the table's indexes, since the mask picks between this zero and those
        // indexes.
        py::object zero = tf.attr("constant")(0, py::arg("dtype") = index_dtype(tf.attr("as_dtype")(self.attr("dtype"))));
        ids = qm::mask_missing_rows(xs, missing_value_col, zero, ids);
    }
    // The width is the number of categories plus one for index 0. With categories a, b and c, the
    // value b has index 2 and gives [0, 0, 1, 0], while an unknown value or a masked row gives [1,
    // 0, 0, 0].
    xs[col] = tf.attr("one_hot")(ids, py::len(self.attr("categories")) + 1, py::arg("axis") = 1,
                                 py::arg("dtype") = tf.attr("float32"));
    return xs;
}

py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::dict config = a.super().attr("get_config")();
    // Copied into a plain list so that the config carries no Keras wrapper. The table is left out,
    // as build makes it again from these categories.
    config["categories"] = qm::plain_list(self.attr("categories"));
    config["missing_value_col"] = self.attr("missing_value_col");
    return std::move(config);
}

py::object from_dict(const Args& a) {
    py::dict d = py::reinterpret_borrow<py::dict>(a["d"]);
    // A missing key is reported by name before anything is built. The sub_transformers entry that
    // the base config writes is not read, because the constructor has no parameter for it.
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
    // A list of refusals, not of permissions: a storage type not named here is accepted.
    for (const char* kind : {"FLOAT", "DOUBLE", "DATETIME", "BOOLEAN"})
        if (observed_dtype.equal(uses().column_type.attr(kind))) return true;
    return false;
}

py::object from_meta(const Args& a) {
    const auto& cls = a["cls"];
    const auto& meta = a["meta"];
    py::object observed_dtype = meta.attr("observed_dtype");
    // A missing-value meta skips the test whatever its storage type.
    if (!py::isinstance(meta, uses().missing_value_meta) && categories_unsupported(observed_dtype))
        qv::value_error(qv::cat("Column '", meta.attr("name"), "' of storage type ", observed_dtype,
                                " cannot be encoded as categories; use a meta that its storage type can feed."));
    py::object dtype = qm::layer_dtype_of(meta);
    py::dict defaults = cls.attr("_default_values_per_dtype");
    // The table of defaults doubles as the list of dtypes the lookup can use. A dtype outside it,
    // int16 for example, is replaced by int32, so the column's values must then arrive as int32.
    if (!defaults.contains(dtype)) dtype = uses().tf.attr("int32");
    return cls(py::arg("col") = meta.attr("name"), py::arg("inverse") = a["inverse"],
               py::arg("categories") = meta.attr("categories"), py::arg("dtype") = dtype,
               py::arg("missing_value_col") = ck::companion_name(meta));
}

// Keyed by DType object, not by name, so lookups must use a DType as well. It gives the fallback
// value of the table in either direction and, in from_meta, decides which dtypes are kept.
py::dict default_values_per_dtype() {
    const auto& tf = uses().tf;
    py::dict defaults;
    defaults[tf.attr("string")] = py::str("\xef\xbf\xbd");  // U+FFFD
    defaults[tf.attr("int32")] = py::int_(0);
    defaults[tf.attr("int64")] = py::int_(0);
    return defaults;
}

}  // namespace

// The defaults are computed once while the module loads and stored on the class, so instances
// share one dict. from_meta reads it through cls, which lets a subclass supply its own.
QUORVEL_MODULE(categorical_mapper, m) {
    qv::ClassBuilder(m, "CategoricalTransformer", py::make_tuple(uses().transformer))
        .doc(kDoc)
        .attr("_default_values_per_dtype", default_values_per_dtype())
        .method("__init__",
                {arg("self"), arg("col").exact(qv::str_), arg("inverse"), arg("categories"), arg("dtype"),
                 arg("missing_value_col", none()).exact(qv::str_).or_none()},
                init,
                "Initialise CategoricalTransformer.\n\n"
                "Args:\n"
                "    col: the column to encode.\n"
                "    inverse: if true, sampled indexes are mapped back to categories.\n"
                "    categories: the ordered categories; the i-th has index i + 1.\n"
                "    dtype: dtype of the column's values.\n"
                "    missing_value_col: companion column whose positive codes mark missing rows.")
        .method("build", {arg("self"), arg("input_shape")}, build,
                "Create the lookup table of the transformer's direction.")
        .property("columns", qm::own_column, "Input column names to be processed.")
        .property("features", qm::own_column, "Features created by the transformer.")
        .method("call", {arg("self"), arg("xs").exact(qv::dict_), qv::varargs(), qv::varkw()}, call,
                "One-hot encode the column's categories, or map sampled indexes back to categories.")
        .method("get_config", {arg("self")}, get_config,
                "Create a dictionary of attributes that fully define the layer.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_), arg("inverse")}, from_dict,
                     "Create a CategoricalTransformer from a dictionary of attributes that define it.")
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse")}, from_meta,
                     "Create a CategoricalTransformer from a CategoricalMeta or MissingValueMeta.")
        .build_into(m);
}
