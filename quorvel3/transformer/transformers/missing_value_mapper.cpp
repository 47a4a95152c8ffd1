// MissingValueTransformer: fills the feature of a continuous column, at the rows its companion
// marks as missing, with draws of the column's target distribution.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;

// Builds a Python transformer class that overwrites flagged entries of one feature and, in the
// inverse direction, hands its input straight back. Both factories end in the Python constructor,
// so init is where the instance state is stored, and call and the properties later read it from
// self. The direction is a plain attribute tested on each call, not a separate class. Python
// modules and classes are reached through the one shared Uses, while the module body at the end
// binds the free functions to their signatures and defaults.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object normal = qv::import("tensorflow_probability").attr("distributions").attr("Normal");
    py::object transformer = qm::transformer_base();
    py::object missing_value_meta = qv::import("quorvel3.meta").attr("MissingValueMeta");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Class for imputing missing values in a column.\n\n"
    "Forward, the feature of every row whose companion code is above 0 is replaced by a draw of the sampling "
    "distribution; inverse, the map passes unchanged.";

py::object init(const Args& a) {
    const auto& self = a["self"];
    // The base names the layer from `columns`, which reads both names: set them first.
    self.attr("_sampling_distribution") = a["sampling_distribution"];
    self.attr("_missing_value_col") = a["missing_value_col"];
    self.attr("col") = a["col"];
    // The base receives these four keywords and no others; the companion's name and the
    // distribution live on self alone.
    a.super().attr("__init__")(**a.keywords({"col", "inverse", "dtype", "sub_transformers"}));
    return none();
}

py::object sampling_distribution(const Args& a) { return a["self"].attr("_sampling_distribution"); }

py::object missing_value_col(const Args& a) { return a["self"].attr("_missing_value_col"); }

// Serves as both `columns` and `features`: the companion column is an input that impute reads and
// leaves in the dict, so it counts as an output too. The value column comes first, and each access
// builds a new list.
py::object both_columns(const Args& a) {
    py::list names;
    names.append(a["self"].attr("col"));
    names.append(a["self"].attr("_missing_value_col"));
    return std::move(names);
}

// Only the rows whose companion code is above 0 change; each gets a fresh, unseeded draw.
py::object impute(py::handle self, const py::object& xs) {
    const auto& tf = uses().tf;
    py::object col = self.attr("col");
    py::object data = xs[col];
    py::object missing_value_reprs = xs[self.attr("_missing_value_col")];
    // With a single argument, tf.where returns one coordinate row per hit, and the slice keeps the
    // first coordinate. Codes [0, 2, 0, 1] give [[1], [3]], hence row indices [1, 3].
    py::object missing_value_indices = tf.attr("where")(tf.attr("greater")(missing_value_reprs, 0))[py::make_tuple(
        py::slice(py::none(), py::none(), py::none()), 0)];
    // The gathered values are about to be overwritten; they serve only to give the draw its shape.
    // With no missing rows that shape is [0], and the update below changes nothing.
    py::object missing_values = tf.attr("gather")(data, missing_value_indices);
    // The sample shape comes before the distribution's own batch shape, so a scalar distribution
    // yields exactly one draw per gathered value, which is the shape the scatter needs.
    py::object sampled_values =
        self.attr("_sampling_distribution").attr("sample")(py::arg("sample_shape") = tf.attr("shape")(missing_values));
    // The scatter requires updates of the same dtype as the tensor. For an integer column the cast
    // drops the fraction, so a draw of 1.7 is stored as 1.
    sampled_values = tf.attr("cast")(sampled_values, data.attr("dtype"));
    // Each index must be a row of its own, so [1, 3] becomes [[1], [3]]. Data [5, 9, 7, 8] with
    // draws [0.3, -1.2] then gives [5, 0.3, 7, -1.2]. The result is a new tensor, but it replaces
    // the entry in `xs` itself.
    xs[col] = tf.attr("tensor_scatter_nd_update")(
        data, tf.attr("expand_dims")(missing_value_indices, py::arg("axis") = 1), sampled_values);
    return xs;
}

py::object call(const Args& a) {
    // Imputed values can't be told from observed ones in the feature alone, so the inverse
    // restores nothing and returns the same dict object.
    if (qv::truthy(a["self"].attr("inverse"))) return a["xs"];
    return impute(a["self"], a["xs"]);
}

py::object get_config(const Args& a) {
    // from_dict reads both names back by plain subscript, so the keys here and there must stay in
    // step.
    return qv::config_with_attributes(a, {"missing_value_col", "sampling_distribution"});
}

py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    py::object name = meta.attr("name");
    py::object dtype = qm::layer_dtype_of(meta);
    py::object profile = meta.attr("missing_value_profile");
    // None and an object of another type end in the same AttributeError, before the companion's
    // name is read from the profile.
    if (profile.is_none() || !py::isinstance(profile, uses().missing_value_meta))
        qv::raise(PyExc_AttributeError, qv::cat("No valid missing value meta found for column ", name));
    return a["cls"](py::arg("col") = name, py::arg("missing_value_col") = profile.attr("name"),
                    py::arg("inverse") = a["inverse"], py::arg("dtype") = dtype,
                    py::arg("sampling_distribution") = a["sampling_distribution"]);
}

py::object from_dict(const Args& a) {
    const auto& d = a["d"];
    // The direction comes from the argument, not from any "inverse" entry in `d`, and it is
    // applied to the nested transformers as well as to this one.
    py::object sub_transformers = qm::sub_transformers_of_config(d, a["cls"], a["inverse"]);
    py::object col = d[py::str("col")], missing_value_col = d[py::str("missing_value_col")];
    py::object dtype = d[py::str("dtype")];
    return a["cls"](py::arg("col") = col, py::arg("missing_value_col") = missing_value_col,
                    py::arg("inverse") = a["inverse"], py::arg("dtype") = dtype,
                    py::arg("sub_transformers") = sub_transformers,
                    py::arg("sampling_distribution") = d[py::str("sampling_distribution")]);
}

}  // namespace

// The body calls uses(), so importing this module already needs TensorFlow, TensorFlow Probability
// and quorvel3.meta to be importable.
QUORVEL_MODULE(missing_value_mapper, m) {
    // Built once and shared by every transformer that takes the default.
    py::object constructor_default = uses().normal(py::arg("loc") = 0, py::arg("scale") = 1);
    // from_meta passes its distribution on explicitly, so this default, not the constructor's,
    // applies on that path.
    py::object from_meta_default = uses().normal(py::arg("loc") = 0.0, py::arg("scale") = 1.0);

    qv::ClassBuilder(m, "MissingValueTransformer", py::make_tuple(uses().transformer))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("col").exact(qv::str_), arg("missing_value_col").exact(qv::str_), arg("dtype"),
                 arg("inverse", false), arg("sub_transformers", none()),
                 arg("sampling_distribution", constructor_default)},
                init,
                "Initialise the MissingValueTransformer.\n\n"
                "Args:\n"
                "    col: name of the value column and of its feature.\n"
                "    missing_value_col: name of the companion column of missing-value codes.\n"
                "    dtype: the column's tensor dtype.\n"
                "    inverse: if true, the transformer passes its input through.\n"
                "    sub_transformers: optional nested transformers, kept in the configuration.\n"
                "    sampling_distribution: the distribution the imputed values are drawn from.")
        .property("sampling_distribution", sampling_distribution,
                  "The distribution to sample from when imputing missing values.")
        .property("missing_value_col", missing_value_col, "The name of the missing value column.")
        .property("columns", both_columns, "The columns that this transformer applies to.")
        .property("features", both_columns, "The features that this transformer creates.")
        .method("call", {arg("self"), arg("xs").exact(qv::dict_), qv::varargs(), qv::varkw()}, call,
                "Imputes missing values in a column with samples drawn from a sampling distribution.")
        .method("get_config", {arg("self")}, get_config, "Returns the configuration of the object.")
        .classmethod("from_meta",
                     {arg("cls"), arg("meta"), arg("inverse"), arg("sampling_distribution", from_meta_default)},
                     from_meta, "Creates a MissingValueTransformer from a Meta object.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_), arg("inverse", false)}, from_dict,
                     "Creates a MissingValueTransformer from a dictionary of attributes that define it.")
        .build_into(m);
}
