// ConstantTransformer: a single-valued column to a placeholder feature of zeros, and back to its
// one value repeated for every sampled row.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::mapper;

const char* const kDoc =
    "Preprocessing layer for a column that holds a single value.\n"
    "\n"
    "Forward, the column becomes a float32 placeholder of zeros, one per row; inverse, the stored\n"
    "constant is repeated once for every sampled row.";

using qv::none;

py::object init(const std::shared_ptr<py::object>& cls, const Args& a) {
    const auto& self = a["self"];
    qv::require_str(a["col"], "col");
    qv::super(*cls, self).attr("__init__")(py::arg("col") = a["col"], py::arg("inverse") = a["inverse"],
                                           py::arg("dtype") = a["dtype"],
                                           py::arg("sub_transformers") = a["sub_transformers"]);
    self.attr("default_value") = py::float_(0.0);
    self.attr("constant") = a["constant"];
    return none();
}

py::object rows_of(py::handle tf, py::handle tensor) { return tf.attr("shape")(tensor)[py::int_(0)]; }

py::object call(const Args& a) {
    const auto& self = a["self"];
    const auto& xs = a["xs"];
    qv::require_dict(xs, "xs");
    py::object tf = qm::tf();
    py::object col = self.attr("_col");
    if (qm::truthy(self.attr("inverse"))) {
        // Nothing is sampled for the column: any entry gives the number of rows.
        py::dict entries = py::reinterpret_borrow<py::dict>(xs);
        if (entries.empty()) qv::raise(PyExc_IndexError, "list index out of range");
        py::object first = py::reinterpret_borrow<py::object>(entries.begin()->second);
        py::object value = tf.attr("constant")(self.attr("constant"), py::arg("dtype") = tf.attr("as_dtype")(self.attr("dtype")));
        py::object restored = tf.attr("fill")(tf.attr("expand_dims")(rows_of(tf, first), 0), value);
        xs[col] = restored;
        return xs;
    }
    py::object rows = rows_of(tf, xs[col]);
    py::object zero = tf.attr("constant")(self.attr("default_value"), py::arg("dtype") = tf.attr("float32"));
    xs[col] = tf.attr("fill")(tf.attr("expand_dims")(rows, 0), zero);
    return xs;
}

py::object get_config(const std::shared_ptr<py::object>& cls, const Args& a) {
    py::dict config = qv::super(*cls, a["self"]).attr("get_config")();
    config["constant"] = a["self"].attr("constant");
    return std::move(config);
}

py::object from_dict(const std::shared_ptr<py::object>& cls, const Args& a) {
    const auto& d = a["d"];
    py::object subs = qm::sub_transformers_of_config(d, a["cls"], a["inverse"]);
    py::object constant = d[py::str("constant")];
    return (*cls)(py::arg("col") = d[py::str("col")], py::arg("dtype") = d[py::str("dtype")],
                  py::arg("inverse") = a["inverse"], py::arg("constant") = constant, py::arg("sub_transformers") = subs);
}

py::object from_meta(const std::shared_ptr<py::object>& cls, const Args& a) {
    const auto& meta = a["meta"];
    py::object dtype = qm::layer_dtype_of(meta);
    py::object constant = meta.attr("categories")[py::int_(0)];
    return (*cls)(py::arg("col") = meta.attr("name"), py::arg("dtype") = dtype, py::arg("inverse") = a["inverse"],
                  py::arg("constant") = constant);
}

}  // namespace

QUORVEL_MODULE(constant_mapper, m) {
    qv::ClassBuilder builder(m, "ConstantTransformer", py::make_tuple(qm::transformer_base()));
    auto cls = builder.class_cell();
    builder.doc(kDoc)
        .method("__init__",
                {arg("self"), arg("col"), arg("inverse"), arg("dtype"), arg("constant"), arg("sub_transformers", none())},
                [cls](const Args& a) { return init(cls, a); },
                "Initialise ConstantTransformer.\n\n"
                "Args:\n"
                "    col: the column.\n"
                "    inverse: if true, the constant is restored for every sampled row.\n"
                "    dtype: dtype of the column's values.\n"
                "    constant: the column's single value.\n"
                "    sub_transformers: accepted and kept in the config; never applied.")
        .property("columns", qm::own_column, "Input column names to be processed.")
        .property("features", qm::own_column, "Features created by the transformer.")
        .method("call", {arg("self"), arg("xs"), qv::varargs(), qv::varkw()}, call,
                "Replace the column by zeros, or restore the constant for every sampled row.")
        .method("get_config", {arg("self")}, [cls](const Args& a) { return get_config(cls, a); },
                "Create a dictionary of attributes that fully define the layer.")
        .classmethod("from_dict", {arg("cls"), arg("d"), arg("inverse", py::bool_(false))},
                     [cls](const Args& a) { return from_dict(cls, a); },
                     "Create a ConstantTransformer from a dictionary of attributes that define it.")
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse")},
                     [cls](const Args& a) { return from_meta(cls, a); },
                     "Create a ConstantTransformer from a ConstantMeta.");
    builder.build_into(m);
}
