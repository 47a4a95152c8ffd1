// MissingValueTransformer: fills the feature of a continuous column, at the rows its companion
// marks as missing, with draws of the column's target distribution.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::varargs;
using qv::varkw;
using qv::mapper::truthy;
using qv::none;

py::object both_columns(const Args& a) {
    py::list names;
    names.append(a["self"].attr("col"));
    names.append(a["self"].attr("_missing_value_col"));
    return names;
}

// Only the rows whose companion code is above 0 change; each gets a fresh, unseeded draw.
py::object impute(const py::object& tf, const py::object& self, const py::dict& xs) {
    py::object col = self.attr("col");
    py::object data = xs[col];
    py::object missing_value_reprs = xs[self.attr("_missing_value_col")];
    py::object missing_value_indices =
        tf.attr("where")(tf.attr("greater")(missing_value_reprs, 0))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    py::object missing_values = tf.attr("gather")(data, missing_value_indices);
    py::object sampled_values =
        self.attr("_sampling_distribution").attr("sample")(py::arg("sample_shape") = tf.attr("shape")(missing_values));
    sampled_values = tf.attr("cast")(sampled_values, data.attr("dtype"));
    xs[col] = tf.attr("tensor_scatter_nd_update")(data, tf.attr("expand_dims")(missing_value_indices, py::arg("axis") = 1),
                                                  sampled_values);
    return xs;
}

}  // namespace

QUORVEL_MODULE(missing_value_mapper, m) {
    auto tf = qv::import("tensorflow");
    py::object Normal = qv::import("tensorflow_probability").attr("distributions").attr("Normal");
    py::object Transformer = qv::import("quorvel3.transformer.transformer").attr("Transformer");
    py::object MissingValueMeta = qv::import("quorvel3.meta").attr("MissingValueMeta");

    // Built once and shared by every transformer that takes the default.
    py::object constructor_default = Normal(py::arg("loc") = 0, py::arg("scale") = 1);
    py::object from_meta_default = Normal(py::arg("loc") = 0.0, py::arg("scale") = 1.0);

    qv::ClassBuilder builder(m, "MissingValueTransformer", py::make_tuple(Transformer));
    auto cls_cell = builder.class_cell();
    builder.doc(
        "Class for imputing missing values in a column.\n\n"
        "Forward, the feature of every row whose companion code is above 0 is replaced by a draw of the sampling "
        "distribution; inverse, the map passes unchanged.");

    builder.method(
        "__init__",
        {arg("self"), arg("col"), arg("missing_value_col"), arg("dtype"), arg("inverse", py::bool_(false)),
         arg("sub_transformers", none()), arg("sampling_distribution", constructor_default)},
        [Transformer](const Args& a) {
            const auto& self = a["self"];
            qv::require_str(a["col"], "col");
            qv::require_str(a["missing_value_col"], "missing_value_col");
            // The base names the layer from `columns`, which reads both names: set them first.
            self.attr("_sampling_distribution") = a["sampling_distribution"];
            self.attr("_missing_value_col") = a["missing_value_col"];
            self.attr("col") = a["col"];
            Transformer.attr("__init__")(self, py::arg("col") = a["col"], py::arg("inverse") = a["inverse"],
                                         py::arg("dtype") = a["dtype"],
                                         py::arg("sub_transformers") = a["sub_transformers"]);
            return none();
        },
        "Initialise the MissingValueTransformer.\n\n"
        "Args:\n"
        "    col: name of the value column and of its feature.\n"
        "    missing_value_col: name of the companion column of missing-value codes.\n"
        "    dtype: the column's tensor dtype.\n"
        "    inverse: if true, the transformer passes its input through.\n"
        "    sub_transformers: optional nested transformers, kept in the configuration.\n"
        "    sampling_distribution: the distribution the imputed values are drawn from.");

    builder.property(
        "sampling_distribution", [](const Args& a) { return py::object(a["self"].attr("_sampling_distribution")); },
        "The distribution to sample from when imputing missing values.");
    builder.property(
        "missing_value_col", [](const Args& a) { return py::object(a["self"].attr("_missing_value_col")); },
        "The name of the missing value column.");
    builder.property("columns", both_columns, "The columns that this transformer applies to.");
    builder.property("features", both_columns, "The features that this transformer creates.");

    builder.method(
        "call", {arg("self"), arg("xs"), varargs(), varkw()},
        [tf](const Args& a) -> py::object {
            qv::require_dict(a["xs"], "xs");
            py::dict xs = py::reinterpret_borrow<py::dict>(a["xs"]);
            if (truthy(a["self"].attr("inverse"))) return std::move(xs);
            return impute(tf, a["self"], xs);
        },
        "Imputes missing values in a column with samples drawn from a sampling distribution.");

    builder.method(
        "get_config", {arg("self")},
        [cls_cell](const Args& a) {
            const auto& self = a["self"];
            py::dict config = qv::super(*cls_cell, self).attr("get_config")();
            config["missing_value_col"] = self.attr("missing_value_col");
            config["sampling_distribution"] = self.attr("sampling_distribution");
            return py::object(config);
        },
        "Returns the configuration of the object.");

    builder.classmethod(
        "from_meta", {arg("cls"), arg("meta"), arg("inverse"), arg("sampling_distribution", from_meta_default)},
        [MissingValueMeta](const Args& a) {
            const auto& meta = a["meta"];
            py::object name = meta.attr("name");
            py::object dtype = qv::mapper::layer_dtype_of(meta);
            py::object profile = meta.attr("missing_value_profile");
            if (profile.is_none() || !py::isinstance(profile, MissingValueMeta))
                qv::raise(PyExc_AttributeError, qv::cat("No valid missing value meta found for column ", name));
            return a["cls"](py::arg("col") = name, py::arg("missing_value_col") = profile.attr("name"),
                            py::arg("inverse") = a["inverse"], py::arg("dtype") = dtype,
                            py::arg("sampling_distribution") = a["sampling_distribution"]);
        },
        "Creates a MissingValueTransformer from a Meta object.");

    builder.classmethod(
        "from_dict", {arg("cls"), arg("d"), arg("inverse", py::bool_(false))},
        [](const Args& a) {
            const auto& cls = a["cls"];
            const auto& d = a["d"];
            qv::require_dict(d, "d");
            py::object sub_transformers = qv::mapper::sub_transformers_of_config(d, cls, a["inverse"]);
            py::object col = d[py::str("col")], missing_value_col = d[py::str("missing_value_col")];
            py::object dtype = d[py::str("dtype")];
            return cls(py::arg("col") = col, py::arg("missing_value_col") = missing_value_col,
                       py::arg("inverse") = a["inverse"], py::arg("dtype") = dtype,
                       py::arg("sub_transformers") = sub_transformers,
                       py::arg("sampling_distribution") = d[py::str("sampling_distribution")]);
        },
        "Creates a MissingValueTransformer from a dictionary of attributes that define it.");

    builder.build_into(m);
}
