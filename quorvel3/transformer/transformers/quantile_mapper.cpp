// QuantileTransformer: a continuous column mapped through its quantile edges onto a standard
// normal or a uniform feature, and back; with the two tensor helpers it is built on.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"

#include <string>

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;

struct Uses {
    py::object tf = qv::import("tensorflow");
    py::object np = qv::import("numpy");
    py::object tfd = qv::import("tensorflow_probability").attr("distributions");
    py::object cast = tf.attr("cast"), round = tf.attr("round"), as_dtype = tf.attr("as_dtype");
    py::object shape = tf.attr("shape"), reshape = tf.attr("reshape"), searchsorted = tf.attr("searchsorted");
    py::object minimum = tf.attr("minimum"), maximum = tf.attr("maximum"), gather = tf.attr("gather");
    py::object where = tf.attr("where"), equal = tf.attr("equal"), less_equal = tf.attr("less_equal");
    py::object greater_equal = tf.attr("greater_equal"), clip_by_value = tf.attr("clip_by_value");
    py::object reverse = tf.attr("reverse"), constant = tf.attr("constant");
    py::object convert_to_tensor = tf.attr("convert_to_tensor"), float64 = tf.attr("float64");
    py::object transformer = qm::transformer_base();
    py::object affine_meta = qv::import("quorvel3.meta").attr("AffineMeta");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Preprocessing layer that maps a continuous column through its quantile edges onto a standard normal or a "
    "uniform distribution, and back.";

bool is_integer(py::handle dtype) { return uses().as_dtype(dtype).attr("is_integer").cast<bool>(); }

// x cast to dtype; rounded half to even first when dtype is an integer type.
py::object round_and_cast(py::object x, py::handle dtype) {
    if (is_integer(dtype)) x = uses().round(x);
    return uses().cast(x, dtype);
}

// The piecewise-linear interpolant through (xp, yp) at x, in float64 and of x's shape: flat at
// and below the first point, extended linearly beyond the last; a tie resolves to its first member.
py::object interp_1d(py::handle x, py::handle xp, py::handle yp_in) {
    const Uses& t = uses();
    py::object yp = t.cast(yp_in, t.float64);
    py::object flat = t.reshape(t.cast(x, xp.attr("dtype")), py::make_tuple(-1));
    py::object last = py::object(t.shape(xp)[py::int_(0)]) - py::int_(1);
    py::object upper_idx = t.minimum(t.searchsorted(xp, flat, py::arg("side") = "left"), last);
    py::object zero = t.constant(0, py::arg("dtype") = upper_idx.attr("dtype"));
    py::object lower_idx = t.maximum(upper_idx - py::int_(1), zero);
    py::object lower_xs = t.cast(t.gather(xp, lower_idx), t.float64);
    py::object upper_xs = t.cast(t.gather(xp, upper_idx), t.float64);
    py::object lower_ys = t.gather(yp, lower_idx);
    py::object upper_ys = t.gather(yp, upper_idx);
    py::object grads = t.where(t.equal(upper_xs, lower_xs), t.constant(0.0, py::arg("dtype") = t.float64),
                               (upper_ys - lower_ys) / (upper_xs - lower_xs));
    py::object intercepts = upper_ys - grads * upper_xs;
    py::object result = grads * t.cast(flat, t.float64) + intercepts;
    return t.reshape(result, t.shape(x));
}

py::object interp_1d_tf(const Args& a) { return interp_1d(a["x"], a["xp"], a["yp"]); }

py::object round_and_cast_function(const Args& a) { return round_and_cast(a["x"], a["dtype"]); }

// Fewer than two edges cannot be indexed, and a NaN or infinite edge turns every feature into
// NaN: both are refused here, naming the column, rather than deep inside a training step.
void require_usable_edges(py::handle col, py::handle edges) {
    const auto& np = uses().np;
    auto count = py::len(edges.attr("reshape")(-1));
    if (count < 2)
        qv::value_error(qv::cat("QuantileTransformer for column ", qv::Repr{col},
                                " needs at least two quantile edges, got ", count, "."));
    if (!np.attr("all")(np.attr("isfinite")(edges)).cast<bool>())
        qv::value_error(qv::cat("QuantileTransformer for column ", qv::Repr{col},
                                " needs finite quantile edges, got ", qv::Repr{edges}, "."));
}

// Sets every constant the mapping reads: edges and references, the bounds threshold, the target
// distribution with its clip bounds, and the domain (forward) or image (inverse) bounds.
void set_mapping_constants(py::handle self, py::handle col, py::handle quantiles_in, py::handle references_in,
                           const std::string& distribution_name) {
    const Uses& t = uses();
    py::object edges = t.np.attr("squeeze")(quantiles_in.attr("transpose")());
    py::object refs = t.np.attr("squeeze")(references_in.attr("transpose")());
    require_usable_edges(col, edges);
    py::object quantiles = t.convert_to_tensor(edges);
    py::object references = t.convert_to_tensor(refs);
    py::object layer_dtype = t.as_dtype(self.attr("dtype"));
    if (!layer_dtype.attr("is_integer").cast<bool>()) {
        quantiles = round_and_cast(quantiles, layer_dtype);
        references = round_and_cast(references, layer_dtype);
    }
    self.attr("quantiles") = quantiles;
    self.attr("references") = references;

    if (distribution_name != "normal" && distribution_name != "uniform")
        qv::not_implemented(distribution_name +
                            " not recognised. Only uniform and normal distributions are currently implemented.");
    self.attr("_output_distribution") = py::str(distribution_name);

    bool inverse = qv::truthy(self.attr("inverse"));
    py::object bounds_dtype = (inverse ? references : quantiles).attr("dtype");
    py::object threshold = bounds_dtype.attr("is_integer").cast<bool>()
                               ? t.constant(0, py::arg("dtype") = bounds_dtype)
                               : t.constant(1e-6, py::arg("dtype") = bounds_dtype);
    self.attr("bounds_threshold") = threshold;

    py::object engine = self.attr("_engine_dtype");
    if (distribution_name == "normal") {
        py::object distribution = t.tfd.attr("Normal")(py::arg("loc") = t.constant(0, py::arg("dtype") = engine),
                                                       py::arg("scale") = t.constant(1, py::arg("dtype") = engine));
        auto quantile_at = [&](double p) {
            return t.cast(distribution.attr("quantile")(t.constant(p, py::arg("dtype") = engine)), engine);
        };
        self.attr("distribution") = distribution;
        self.attr("output_clip_min") = quantile_at(1e-6);
        self.attr("output_clip_max") = quantile_at(0.999999);
    } else {
        self.attr("distribution") = t.tfd.attr("Uniform")(0, 1);
        self.attr("output_clip_min") = none();
        self.attr("output_clip_max") = none();
    }

    if (inverse) {
        self.attr("image_min") = py::object(references[py::int_(0)]) + threshold;
        self.attr("image_max") = py::object(references[py::int_(-1)]) - threshold;
    } else {
        self.attr("domain_min") = py::object(quantiles[py::int_(0)]) + threshold;
        self.attr("domain_max") = py::object(quantiles[py::int_(-1)]) - threshold;
    }
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    a.super().attr("__init__")(**a.keywords({"col", "inverse", "dtype", "sub_transformers"}));
    // Every batch reads these constants: make them eagerly even when a graph is being traced.
    qv::with(uses().tf.attr("init_scope")(), [&](py::object) {
        set_mapping_constants(self, a["col"], a["quantiles"], a["references"],
                              a["output_distribution"].cast<std::string>());
    });
    return none();
}

// A new dict holding the entries of xs named by `names` (KeyError for an absent one).
py::dict select(py::handle xs, py::handle names) {
    py::dict selected;
    for (auto name : names) selected[name] = xs[name];
    return selected;
}

py::object forward_call(py::handle self, py::handle xs) {
    const Uses& t = uses();
    py::dict outputs = select(xs, self.attr("columns"));
    py::object col = self.attr("_col");
    py::object domain_min = self.attr("domain_min"), domain_max = self.attr("domain_max");
    py::object x = round_and_cast(outputs[col], self.attr("quantiles").attr("dtype"));
    py::object xs_clipped = t.clip_by_value(x, domain_min, domain_max);
    py::object ys_interpolated = self.attr("_interpolate")(xs_clipped);
    py::object ys_unclipped =
        self.attr("_unclip")(ys_interpolated, t.less_equal(x, domain_min), t.greater_equal(x, domain_max));
    outputs[col] = self.attr("_map_distribution")(ys_unclipped);
    return std::move(outputs);
}

py::object inverse_call(py::handle self, py::handle xs) {
    const Uses& t = uses();
    py::dict outputs = select(xs, self.attr("features"));
    py::object col = self.attr("_col");
    py::object image_min = self.attr("image_min"), image_max = self.attr("image_max");
    py::object ys_clipped = self.attr("_map_distribution")(outputs[col]);
    py::object xs_interpolated = self.attr("_interpolate")(ys_clipped);
    py::object xs_unclipped = self.attr("_unclip")(xs_interpolated, t.less_equal(ys_clipped, image_min),
                                                   t.greater_equal(ys_clipped, image_max));
    outputs[col] = round_and_cast(xs_unclipped, self.attr("dtype"));
    return std::move(outputs);
}

py::object call(const Args& a) {
    return qv::truthy(a["self"].attr("inverse")) ? inverse_call(a["self"], a["xs"]) : forward_call(a["self"], a["xs"]);
}

// Forward, averages an ascending pass and a mirrored descending one, so that a value shared by a
// run of equal edges lands in the middle of their references.
py::object interpolate(const Args& a) {
    const Uses& t = uses();
    const auto& self = a["self"];
    const auto& x = a["x"];
    py::object quantiles = self.attr("quantiles"), references = self.attr("references");
    if (qv::truthy(self.attr("inverse")))
        return round_and_cast(interp_1d(x, references, quantiles), quantiles.attr("dtype"));
    py::object ascending = interp_1d(x, quantiles, references);
    py::object descending =
        interp_1d(-x, -t.reverse(quantiles, py::make_tuple(0)), -t.reverse(references, py::make_tuple(0)));
    return t.cast(py::float_(0.5) * (ascending - descending), references.attr("dtype"));
}

py::object unclip(const Args& a) {
    const auto& self = a["self"];
    py::object bounds = self.attr(qv::truthy(self.attr("inverse")) ? "quantiles" : "references");
    py::object x_lower = uses().where(a["lower_mask"], bounds[py::int_(0)], a["x"]);
    return uses().where(a["upper_mask"], bounds[py::int_(-1)], x_lower);
}

py::object map_distribution(const Args& a) {
    const Uses& t = uses();
    const auto& self = a["self"];
    const auto& x = a["x"];
    py::object engine = self.attr("_engine_dtype");
    bool uniform = self.attr("_output_distribution").cast<std::string>() == "uniform";
    if (!qv::truthy(self.attr("inverse"))) {
        py::object z = t.cast(x, engine);
        if (uniform) return z;
        z = t.cast(self.attr("distribution").attr("quantile")(z), engine);
        return t.clip_by_value(z, self.attr("output_clip_min"), self.attr("output_clip_max"));
    }
    py::object reference_dtype = self.attr("references").attr("dtype");
    py::object y = uniform ? t.cast(x, reference_dtype)
                           : t.cast(self.attr("distribution").attr("cdf")(t.cast(x, engine)), reference_dtype);
    return t.clip_by_value(y, self.attr("image_min"), self.attr("image_max"));
}

py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::dict config = a.super().attr("get_config")();
    config["quantiles"] = self.attr("quantiles").attr("numpy")();
    config["references"] = self.attr("references").attr("numpy")();
    config["output_distribution"] = self.attr("_output_distribution");
    return std::move(config);
}

py::object from_dict(const Args& a) {
    const auto& d = a["d"];
    py::object sub_transformers = qm::sub_transformers_of_config(d, a["cls"], a["inverse"]);
    py::object col = d[py::str("col")], dtype = d[py::str("dtype")];
    py::object quantiles = d[py::str("quantiles")], references = d[py::str("references")];
    return a["cls"](py::arg("col") = col, py::arg("dtype") = dtype, py::arg("inverse") = a["inverse"],
                    py::arg("quantiles") = quantiles, py::arg("references") = references,
                    py::arg("output_distribution") = d[py::str("output_distribution")],
                    py::arg("sub_transformers") = sub_transformers);
}

py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    py::object edges = uses().np.attr("array")(meta.attr("quantiles"));
    py::object references = uses().np.attr("linspace")(0, 1, edges.attr("size"));
    return a["cls"](py::arg("col") = meta.attr("name"), py::arg("dtype") = qm::layer_dtype_of(meta),
                    py::arg("inverse") = a["inverse"], py::arg("quantiles") = edges,
                    py::arg("references") = references, py::arg("output_distribution") = a["output_distribution"]);
}

}  // namespace

QUORVEL_MODULE(quantile_mapper, m) {
    qv::def(m, "interp_1d_tf", {arg("x"), arg("xp"), arg("yp")}, interp_1d_tf,
            "Piecewise-linear interpolation of (xp, yp) at x, in float64; xp ascending, ties allowed.");
    qv::def(m, "round_and_cast", {arg("x"), arg("dtype")}, round_and_cast_function,
            "Cast x to dtype, rounding half to even first when dtype is an integer type.");
    qv::ClassBuilder(m, "QuantileTransformer", py::make_tuple(uses().transformer[uses().affine_meta]))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("col").exact(qv::str_), arg("inverse"), arg("quantiles"), arg("references"),
                 arg("dtype"), arg("output_distribution", "normal").exact(qv::str_), arg("sub_transformers", none())},
                init,
                "Initialise the QuantileTransformer.\n\n"
                "Args:\n"
                "    col: name of the column, also the name of its feature.\n"
                "    inverse: if true, features are turned back into column values.\n"
                "    quantiles: the ascending quantile bin edges of the raw data, in the column's unit.\n"
                "    references: the probabilities in [0, 1] of the edges, one per edge.\n"
                "    dtype: the column's tensor dtype.\n"
                "    output_distribution: \"normal\" or \"uniform\", the distribution of the feature.\n"
                "    sub_transformers: optional nested transformers, kept in the configuration.")
        .property("columns", qm::own_column, "Input column names to be processed.")
        .property("features", qm::own_column, "Features created by the transformer.")
        .method("call", {arg("self"), arg("xs").exact(qv::dict_), qv::varargs(), qv::varkw()}, call,
                "Map the column to its feature (forward) or the feature back to the column (inverse).")
        .method("_interpolate", {arg("self"), arg("x")}, interpolate,
                "Place values on the scale of the references (forward) or of the edges (inverse).")
        .method("_unclip", {arg("self"), arg("x"), arg("lower_mask"), arg("upper_mask")}, unclip,
                "Pin the masked rows to the outermost reference (forward) or edge (inverse).")
        .method("_map_distribution", {arg("self"), arg("x")}, map_distribution,
                "Map the [0, 1] scale onto the target distribution (forward) or back (inverse).")
        .method("get_config", {arg("self")}, get_config,
                "Create a dictionary of attributes that fully define the layer.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_), arg("inverse")}, from_dict,
                     "Create a QuantileTransformer from a dictionary of attributes that define it.")
        .classmethod("from_meta",
                     {arg("cls"), arg("meta"), arg("inverse"), arg("output_distribution", "normal").exact(qv::str_)},
                     from_meta, "Create a QuantileTransformer from an AffineMeta.")
        .build_into(m);
}
