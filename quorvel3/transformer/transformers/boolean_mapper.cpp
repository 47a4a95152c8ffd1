// BooleanTransformer: a two-valued column to a three-slot one-hot feature (missing, False, True)
// and sampled slots back to booleans.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace qm = qv::mapper;

const char* const kDoc =
    "Preprocessing layer that turns a boolean column into floating-point features.\n"
    "\n"
    "Forward, each value becomes a one-hot row of width 3: slot 0 for a missing value, slot 1 for\n"
    "False and slot 2 for True. Inverse, sampled slot indexes become booleans again.";

using qv::none;

py::object init(const std::shared_ptr<py::object>& cls, const Args& a) {
    const auto& self = a["self"];
    qv::require_str(a["col"], "col");
    qm::require_optional_str(a["missing_value_col"], "missing_value_col");
    qv::super(*cls, self).attr("__init__")(py::arg("col") = a["col"], py::arg("dtype") = a["dtype"],
                                           py::arg("inverse") = a["inverse"],
                                           py::arg("sub_transformers") = a["sub_transformers"]);
    self.attr("missing_value_col") = a["missing_value_col"];
    return none();
}

py::object call(const Args& a) {
    const auto& self = a["self"];
    const auto& xs = a["xs"];
    qv::require_dict(xs, "xs");
    py::object tf = qm::tf();
    py::object col = self.attr("_col");
    py::object values = xs[col];
    if (qm::truthy(self.attr("inverse"))) {
        xs[col] = tf.attr("cast")(tf.attr("subtract")(values, 1), tf.attr("bool"));
        return xs;
    }
    py::object ids = tf.attr("add")(tf.attr("cast")(values, tf.attr("int32")), 1);
    py::object missing_value_col = self.attr("missing_value_col");
    if (qm::masks_missing(missing_value_col))
        ids = qm::mask_missing_rows(xs, missing_value_col, tf.attr("constant")(0, tf.attr("int32")), ids);
    xs[col] = tf.attr("one_hot")(ids, 3, py::arg("axis") = 1, py::arg("on_value") = 1.0,
                                 py::arg("off_value") = 0.0, py::arg("dtype") = tf.attr("float32"));
    return xs;
}

py::object get_config(const std::shared_ptr<py::object>& cls, const Args& a) {
    py::dict config = qv::super(*cls, a["self"]).attr("get_config")();
    config["missing_value_col"] = a["self"].attr("missing_value_col");
    return std::move(config);
}

py::object from_dict(const std::shared_ptr<py::object>& cls, const Args& a) {
    const auto& d = a["d"];
    py::object subs = qm::sub_transformers_of_config(d, a["cls"], a["inverse"]);
    return (*cls)(py::arg("col") = d[py::str("col")], py::arg("dtype") = d[py::str("dtype")],
                  py::arg("inverse") = a["inverse"], py::arg("sub_transformers") = subs,
                  py::arg("missing_value_col") = d[py::str("missing_value_col")]);
}

// A boolean meta on a column of another storage type would only fail inside the tf.data graph.
py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    py::object observed_dtype = meta.attr("observed_dtype");
    if (!observed_dtype.equal(qv::import("quorvel3.storage_kind").attr("ColumnType").attr("BOOLEAN")))
        qv::value_error(qv::cat("Column '", meta.attr("name"), "' of storage type ", observed_dtype,
                                " cannot be encoded as a boolean; only bool columns can."));
    return a["cls"](py::arg("col") = meta.attr("name"), py::arg("dtype") = qm::layer_dtype_of(meta),
                    py::arg("inverse") = a["inverse"], py::arg("missing_value_col") = qm::companion_name(meta));
}

}  // namespace

QUORVEL_MODULE(boolean_mapper, m) {
    py::object BooleanMeta = qv::import("quorvel3.meta").attr("BooleanMeta");
    qv::ClassBuilder builder(m, "BooleanTransformer", py::make_tuple(qm::transformer_base()[BooleanMeta]));
    auto cls = builder.class_cell();
    builder.doc(kDoc)
        .method("__init__",
                {arg("self"), arg("col"), arg("inverse"), arg("dtype"), arg("sub_transformers", none()),
                 arg("missing_value_col", none())},
                [cls](const Args& a) { return init(cls, a); },
                "Initialise BooleanTransformer.\n\n"
                "Args:\n"
                "    col: the column to encode.\n"
                "    inverse: if true, sampled slots are mapped back to booleans.\n"
                "    dtype: dtype of the column's values.\n"
                "    sub_transformers: accepted and kept in the config; never applied.\n"
                "    missing_value_col: companion column whose positive codes mark missing rows.")
        .property("columns", qm::own_column, "Input column names to be processed.")
        .property("features", qm::own_column, "Features created by the transformer.")
        .method("call", {arg("self"), arg("xs"), qv::varargs(), qv::varkw()}, call,
                "One-hot encode the booleans, or map sampled slots back to booleans.")
        .classmethod("from_dict", {arg("cls"), arg("d"), arg("inverse")},
                     [cls](const Args& a) { return from_dict(cls, a); },
                     "Create a BooleanTransformer from a dictionary of attributes that define it.")
        .method("get_config", {arg("self")}, [cls](const Args& a) { return get_config(cls, a); },
                "Create a dictionary of attributes that fully define the layer.")
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse")}, from_meta,
                     "Create a BooleanTransformer from a BooleanMeta.");
    builder.build_into(m);
}
