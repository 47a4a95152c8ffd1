// ConstantTransformer: a single-valued column to a placeholder feature of zeros, and back to its
// one value repeated for every sampled row.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;

// Needed by the module body for the base class and by the tensor code in call and one_per_row.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object transformer = qm::transformer_base();
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Preprocessing layer for a column that holds a single value.\n"
    "\n"
    "Forward, the column becomes a float32 placeholder of zeros, one per row; inverse, the stored\n"
    "constant is repeated once for every sampled row.";

py::object init(const Args& a) {
    const auto& self = a["self"];
    a.super().attr("__init__")(**a.keywords({"col", "inverse", "dtype", "sub_transformers"}));
    // The value of the forward placeholder. It is set to the same number for each instance, which
    // is why the config does not carry it.
    self.attr("default_value") = py::float_(0.0);
    // Read in the inverse direction only; the forward direction does not compare the column with
    // it.
    self.attr("constant") = a["constant"];
    return none();
}

// A one-dimensional tensor holding `value` once for every row of `tensor` (its run-time row count).
py::object one_per_row(py::handle tensor, py::handle value) {
    const auto& tf = uses().tf;
    // Taken from the run-time shape, because the static batch size can be unknown while a function
    // is traced. The tensor needs at least one dimension.
    py::object rows = tf.attr("shape")(tensor)[py::int_(0)];
    // fill wants its dimensions as a vector, so the scalar row count is expanded: a tensor of
    // shape [5, 3] gives 5, then [5], then five copies of the value.
    return tf.attr("fill")(tf.attr("expand_dims")(rows, 0), value);
}

py::object call(const Args& a) {
    const auto& self = a["self"];
    const auto& xs = a["xs"];
    const auto& tf = uses().tf;
    py::object col = self.attr("_col");
    if (qv::truthy(self.attr("inverse"))) {
        // Nothing is sampled for the column: any entry gives the number of rows.
        py::dict entries = py::reinterpret_borrow<py::dict>(xs);
        // Without an entry there is no row count, and the begin() below would have nothing to
        // point at.
        if (entries.empty()) qv::raise(PyExc_IndexError, "list index out of range");
        // Takes its own reference, so the tensor stays alive even if it is the entry that is
        // overwritten below. Whichever entry comes first will do as long as the entries agree on
        // their number of rows.
        py::object first = py::reinterpret_borrow<py::object>(entries.begin()->second);
        // Made in the column's dtype, not in the float32 of the placeholder, so the restored
        // column has its original type.
        py::object value =
            tf.attr("constant")(self.attr("constant"), py::arg("dtype") = tf.attr("as_dtype")(self.attr("dtype")));
        // Adds the column to the caller's dict or replaces its entry; the sampled entries stay in
        // place.
        xs[col] = one_per_row(first, value);
        return xs;
    }
    // Used for its row count alone. The values are not read, so the column may have another dtype
    // than the float32 result, which is one-dimensional.
    py::object values = xs[col];
    py::object zero = tf.attr("constant")(self.attr("default_value"), py::arg("dtype") = tf.attr("float32"));
    xs[col] = one_per_row(values, zero);
    return xs;
}

// The constant is the one thing from_dict needs beyond the base entries.
py::object get_config(const Args& a) { return qv::config_with_attributes(a, {"constant"}); }

// from_dict and from_meta build a ConstantTransformer even when reached through a subclass.
py::object from_dict(const Args& a) {
    const auto& d = a["d"];
    py::object subs = qm::sub_transformers_of_config(d, a["cls"], a["inverse"]);
    // Read by key before the constructor runs, so a config without it raises KeyError.
    py::object constant = d[py::str("constant")];
    return a.defining_class()(py::arg("col") = d[py::str("col")], py::arg("dtype") = d[py::str("dtype")],
                              py::arg("inverse") = a["inverse"], py::arg("constant") = constant,
                              py::arg("sub_transformers") = subs);
}

py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    py::object dtype = qm::layer_dtype_of(meta);
    // The constant is the first category, so the meta must have at least one; further ones would
    // be ignored.
    py::object constant = meta.attr("categories")[py::int_(0)];
    // No sub-transformers are passed, so the base stores an empty list.
    return a.defining_class()(py::arg("col") = meta.attr("name"), py::arg("dtype") = dtype,
                              py::arg("inverse") = a["inverse"], py::arg("constant") = constant);
}

}  // namespace

// from_dict has a default of false for inverse here, so a config alone is enough to rebuild the
// forward transformer.
QUORVEL_MODULE(constant_mapper, m) {
    qv::ClassBuilder(m, "ConstantTransformer", py::make_tuple(uses().transformer))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("col").exact(qv::str_), arg("inverse"), arg("dtype"), arg("constant"),
                 arg("sub_transformers", none())},
                init,
                "Initialise ConstantTransformer.\n\n"
                "Args:\n"
                "    col: the column.\n"
                "    inverse: if true, the constant is restored for every sampled row.\n"
                "    dtype: dtype of the column's values.\n"
                "    constant: the column's single value.\n"
                "    sub_transformers: accepted and kept in the config; never applied.")
        .property("columns", qm::own_column, "Input column names to be processed.")
        .property("features", qm::own_column, "Features created by the transformer.")
        .method("call", {arg("self"), arg("xs").exact(qv::dict_), qv::varargs(), qv::varkw()}, call,
                "Replace the column by zeros, or restore the constant for every sampled row.")
        .method("get_config", {arg("self")}, get_config,
                "Create a dictionary of attributes that fully define the layer.")
        .classmethod("from_dict", {arg("cls"), arg("d"), arg("inverse", false)}, from_dict,
                     "Create a ConstantTransformer from a dictionary of attributes that define it.")
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse")}, from_meta,
                     "Create a ConstantTransformer from a ConstantMeta.")
        .build_into(m);
}
