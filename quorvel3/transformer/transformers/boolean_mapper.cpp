// BooleanTransformer: a two-valued column to a three-slot one-hot feature (missing, False, True)
// and sampled slots back to booleans.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;

// Holds what the class needs from Python: the meta class parametrises the base in the module body,
// and the column type is compared with the meta's storage type in from_meta.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object transformer = qm::transformer_base();
    py::object boolean_meta = qv::import("quorvel3.meta").attr("BooleanMeta");
    py::object column_type = qv::import("quorvel3.storage_kind").attr("ColumnType");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Preprocessing layer that turns a boolean column into floating-point features.\n"
    "\n"
    "Forward, each value becomes a one-hot row of width 3: slot 0 for a missing value, slot 1 for\n"
    "False and slot 2 for True. Inverse, sampled slot indexes become booleans again.";

py::object init(const Args& a) {
    // The companion column is left out here because the base constructor has no parameter for it;
    // it is stored separately on the next line. The layer name does not depend on it, so the order
    // does no harm.
    a.super().attr("__init__")(**a.keywords({"col", "dtype", "inverse", "sub_transformers"}));
    a["self"].attr("missing_value_col") = a["missing_value_col"];
    return none();
}

// Replaces the column's entry in the given dict and returns that same dict, with the other entries
// left as they are. Input and output share one key because columns and features are the same
// property.
py::object call(const Args& a) {
    const auto& self = a["self"];
    const auto& xs = a["xs"];
    const auto& tf = uses().tf;
    py::object col = self.attr("_col");
    py::object values = xs[col];
    if (qv::truthy(self.attr("inverse"))) {
        // Undoes the shift of the forward direction: slot 1 becomes 0 and then False, slot 2
        // becomes 1 and then True.
        xs[col] = tf.attr("cast")(tf.attr("subtract")(values, 1), tf.attr("bool"));
        return xs;
    }
    // The cast gives 0 or 1; adding 1 moves False to slot 1 and True to slot 2, which keeps slot 0
    // free for missing rows.
    py::object ids = tf.attr("add")(tf.attr("cast")(values, tf.attr("int32")), 1);
    py::object missing_value_col = self.attr("missing_value_col");
    // Masking works on the slot numbers, so it has to happen before the one-hot step. It looks the
    // companion up in xs, which must still hold that column's codes and not its encoded feature.
    if (qm::masks_missing(missing_value_col))
        ids = qm::mask_missing_rows(xs, missing_value_col, tf.attr("constant")(0, tf.attr("int32")), ids);
    // For n rows the slot numbers have shape [n] and the result has shape [n, 3]. True has slot 2
    // and gives [0, 0, 1]; a masked row has slot 0 and gives [1, 0, 0].
    xs[col] = tf.attr("one_hot")(ids, 3, py::arg("axis") = 1, py::arg("on_value") = 1.0, py::arg("off_value") = 0.0,
                                 py::arg("dtype") = tf.attr("float32"));
    return xs;
}

// Adds the one attribute that the base config does not know; from_dict reads it back by the same
// key.
py::object get_config(const Args& a) { return qv::config_with_attributes(a, {"missing_value_col"}); }

// Always a BooleanTransformer, also when reached through a subclass.
py::object from_dict(const Args& a) {
    // The keys read below must be present, as a missing one raises KeyError. The direction comes
    // from the argument and not from the config.
    const auto& d = a["d"];
    py::object subs = qm::sub_transformers_of_config(d, a["cls"], a["inverse"]);
    return a.defining_class()(py::arg("col") = d[py::str("col")], py::arg("dtype") = d[py::str("dtype")],
                              py::arg("inverse") = a["inverse"], py::arg("sub_transformers") = subs,
                              py::arg("missing_value_col") = d[py::str("missing_value_col")]);
}

// A boolean meta on a column of another storage type would only fail inside the tf.data graph.
py::object from_meta(const Args& a) {
    // The storage type is tested here and not in the constructor, so building the class directly
    // or from a config goes past this test.
    const auto& meta = a["meta"];
    py::object observed_dtype = meta.attr("observed_dtype");
    if (!observed_dtype.equal(uses().column_type.attr("BOOLEAN")))
        qv::value_error(qv::cat("Column '", meta.attr("name"), "' of storage type ", observed_dtype,
                                " cannot be encoded as a boolean; only bool columns can."));
    // Unlike from_dict, this builds the class it was called on, so a subclass gets an instance of
    // itself. No sub-transformers are passed, which leaves the base with an empty list.
    return a["cls"](py::arg("col") = meta.attr("name"), py::arg("dtype") = qm::layer_dtype_of(meta),
                    py::arg("inverse") = a["inverse"], py::arg("missing_value_col") = ck::companion_name(meta));
}

}  // namespace

// The base is Transformer subscripted with the boolean meta class, so uses() must be able to
// import both before the class can be built.
QUORVEL_MODULE(boolean_mapper, m) {
    qv::ClassBuilder(m, "BooleanTransformer", py::make_tuple(uses().transformer[uses().boolean_meta]))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("col").exact(qv::str_), arg("inverse"), arg("dtype"), arg("sub_transformers", none()),
                 arg("missing_value_col", none()).exact(qv::str_).or_none()},
                init,
                "Initialise BooleanTransformer.\n\n"
                "Args:\n"
                "    col: the column to encode.\n"
                "    inverse: if true, sampled slots are mapped back to booleans.\n"
                "    dtype: dtype of the column's values.\n"
                "    sub_transformers: accepted and kept in the config; never applied.\n"
                "    missing_value_col: companion column whose positive codes mark missing rows.")
        .property("columns", qm::own_column, "Input column names to be processed.")
        .property("features", qm::own_column, "Features created by the transformer.")
        .method("call", {arg("self"), arg("xs").exact(qv::dict_), qv::varargs(), qv::varkw()}, call,
                "One-hot encode the booleans, or map sampled slots back to booleans.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_), arg("inverse")}, from_dict,
                     "Create a BooleanTransformer from a dictionary of attributes that define it.")
        .method("get_config", {arg("self")}, get_config,
                "Create a dictionary of attributes that fully define the layer.")
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse")}, from_meta,
                     "Create a BooleanTransformer from a BooleanMeta.")
        .build_into(m);
}
