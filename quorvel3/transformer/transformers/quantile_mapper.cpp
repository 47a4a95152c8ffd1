// QuantileTransformer: a continuous column mapped through its quantile edges onto a standard
// normal or a uniform feature, and back, by the interpolation of quantile_kernel.hpp; with the two
// tensor helpers it is built on.
#include <quorvel/support.hpp>

#include "../mapper_contract.hpp"
#include "quantile_kernel.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;
namespace qk = qv::quantile_kernel;
using qk::Segments;

struct Uses {
    py::object tf = qv::tensorflow();
    py::object np = qv::import("numpy");
    py::object tfd = qv::import("tensorflow_probability").attr("distributions");
    py::object cast = tf.attr("cast"), round = tf.attr("round"), as_dtype = tf.attr("as_dtype");
    py::object where = tf.attr("where"), less_equal = tf.attr("less_equal");
    py::object greater = tf.attr("greater"), greater_equal = tf.attr("greater_equal");
    py::object clip_by_value = tf.attr("clip_by_value");
    py::object reverse = tf.attr("reverse"), constant = tf.attr("constant");
    py::object stack = tf.attr("stack"), unstack = tf.attr("unstack");
    py::object convert_to_tensor = tf.attr("convert_to_tensor");
    py::object transformer = qm::transformer_base();
    py::object affine_meta = qv::import("quorvel3.meta").attr("AffineMeta");
    const qk::Ops& kernel = qk::ops();  // the kernel's imports happen with the module's
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Preprocessing layer that maps a continuous column through its quantile edges onto a standard normal or a "
    "uniform distribution, and back.";

bool is_integer(py::handle dtype) { return uses().as_dtype(dtype).attr("is_integer").cast<bool>(); }

// The floats of x's type nearest the ends of integer `dtype`'s range, within it: its minimum (0 or
// a power of two) and the largest float at or below its maximum (the float nearest int64's maximum
// is 2^63, which would overflow the cast).
template <class T>
py::tuple integer_range_in(py::handle dtype) {
    py::object type = uses().as_dtype(dtype), max = type.attr("max");
    T high = static_cast<T>(max.cast<double>());
    if (py::float_(static_cast<double>(high)) > max) high = std::nextafter(high, T(0));
    return py::make_tuple(type.attr("min").cast<double>(), static_cast<double>(high));
}

// x cast to dtype; rounded half to even first when dtype is an integer type, and a float beyond
// that type's range held at its end: a float cast past it wraps (2^63 would become -2^63). A float
// above the largest one within the range is at or past the type's maximum, which it becomes exactly
// (int64's 2^63 - 1, which no float64 holds), so that a column's clip to its real maximum, in integer
// arithmetic, gives back a value at that maximum as itself.
py::object round_and_cast(py::object x, py::handle dtype) {
    const auto& u = uses();
    if (!is_integer(dtype)) return u.cast(x, dtype);
    x = u.round(x);
    py::object float_type = x.attr("dtype");
    if (!float_type.attr("is_floating").cast<bool>()) return u.cast(x, dtype);
    bool single = float_type.attr("size").cast<int>() < 8;
    py::tuple range = single ? integer_range_in<float>(dtype) : integer_range_in<double>(dtype);
    // Made in x's type: a Python float given to a cast would first become a float32.
    py::object low = u.constant(range[0], py::arg("dtype") = float_type);
    py::object high = u.constant(range[1], py::arg("dtype") = float_type);
    py::object within = u.cast(u.clip_by_value(x, low, high), dtype);
    py::object maximum = u.constant(u.as_dtype(dtype).attr("max"), py::arg("dtype") = dtype);
    return u.where(u.greater(x, high), maximum, within);
}

py::object interp_1d_tf(const Args& a) { return qk::interp_1d(a["x"], a["xp"], a["yp"]); }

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
                                " needs finite quantile edges, got a NaN or infinite one."));
}

// The interpolation passes as segment tables by name, kept past Keras's tracking: forward the
// ascending pass through the edges and the mirrored descending one, inverse the pass back to the edges.
void set_segment_tables(py::handle self, py::handle quantiles, py::handle references, bool inverse) {
    const Uses& t = uses();
    py::list passes;
    auto add = [&](const Segments& s) { passes.append(qk::tables_of(s)); };
    if (inverse) {
        add(qk::segments_through(references, quantiles, /*quantiles_are_results=*/true));
    } else {
        add(qk::segments_through(quantiles, references, false));
        py::object axis = py::make_tuple(0);
        add(qk::segments_through(-t.reverse(quantiles, axis), -t.reverse(references, axis), false));
    }
    qv::set_untracked(self, "_segment_tables", py::tuple(passes));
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
    // What the pinning puts in: the outermost references (forward) or edges (inverse).
    py::object pins = inverse ? quantiles : references;
    qv::set_untracked(self, "_pins", py::make_tuple(pins[py::int_(0)], pins[py::int_(-1)]));
    set_segment_tables(self, quantiles, references, inverse);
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

// ---- the mapping ----------------------------------------------------------------------------------
//
// What the stages of a call read: one transformer's constants or, for several transformers mapped
// together, the group's own (direction, distribution, dtypes) and each other constant stacked with
// one row per transformer (bounds and pins as a column, the segment tables padded to one width).
// The stacked stages make the same computations, value for value, as each transformer's own: the
// interpolation and pinning are exact per element; the distribution's quantile or cdf, whose
// packed evaluation may differ in the last bit, runs on each transformer's own row.
struct Mapping {
    std::vector<py::object> members;  // one transformer, or the transformers of the rows
    bool stacked = false;
    bool inverse = false, uniform = false;
    py::object quantile_dtype, reference_dtype, engine_dtype;
    py::object low, high;           // the domain (forward) or image (inverse) bounds
    py::object first, last;         // what the pinning puts in, below and above
    py::object clip_min, clip_max;  // None for the uniform target
    std::vector<Segments> passes;
};

Mapping own_mapping(py::handle self) {
    Mapping m;
    m.members.push_back(py::reinterpret_borrow<py::object>(self));
    m.inverse = qv::truthy(self.attr("inverse"));
    m.uniform = self.attr("_output_distribution").cast<std::string>() == "uniform";
    m.quantile_dtype = self.attr("quantiles").attr("dtype");
    m.reference_dtype = self.attr("references").attr("dtype");
    m.engine_dtype = self.attr("_engine_dtype");
    m.low = self.attr(m.inverse ? "image_min" : "domain_min");
    m.high = self.attr(m.inverse ? "image_max" : "domain_max");
    py::tuple pins = self.attr("_pins");
    m.first = pins[0];
    m.last = pins[1];
    m.clip_min = self.attr("output_clip_min");
    m.clip_max = self.attr("output_clip_max");
    for (auto tables : self.attr("_segment_tables")) m.passes.push_back(qk::segments_of(tables));
    return m;
}

[[noreturn]] void refuse_unlike(const char* what) {
    qv::value_error(qv::cat("QuantileTransformers mapped together must share their ", what, "."));
}

template <class Value>
bool same(const Value& a, const Value& b) { return a == b; }
bool same(const py::object& a, const py::object& b) { return a.equal(b); }

// What every transformer of a group has alike: theirs, checked.
template <class Read>
auto shared_by(const std::vector<Mapping>& own, Read read, const char* what) {
    auto value = std::invoke(read, own.front());
    for (const auto& m : own)
        if (!same(std::invoke(read, m), value)) refuse_unlike(what);
    return value;
}

// One constant of every transformer's own mapping, as a column of one row each, or None when they
// all have none (the clip bounds of the uniform target). The constants are read as NumPy values:
// they were made eagerly, while the stacked constants may be made inside a trace.
py::object column_of(const std::vector<Mapping>& own, py::object Mapping::*constant) {
    const Uses& t = uses();
    if (shared_by(own, [&](const Mapping& m) { return (m.*constant).is_none(); }, "target distribution"))
        return none();
    py::list values;
    for (const auto& m : own) values.append((m.*constant).attr("numpy")());
    return t.constant(t.np.attr("stack")(values).attr("reshape")(-1, 1));
}

// The fields that form a group of transformers mapped together, each with the name a refusal
// gives it: the group key is made of them, and the group's mapping takes them from its members.
template <class Visit>
void for_each_group_field(Visit visit) {
    visit(&Mapping::inverse, "direction");
    visit(&Mapping::uniform, "target distribution");
    visit(&Mapping::quantile_dtype, "quantile dtype");
    visit(&Mapping::reference_dtype, "reference dtype");
    visit(&Mapping::engine_dtype, "engine dtype");
}

// The key of the group a transformer joins, from its own mapping and its input: inverse, the
// features are stacked as they come, so their dtype forms the group too.
py::tuple group_key(const Mapping& own, py::handle input) {
    py::list key;
    for_each_group_field([&](auto field, const char*) { key.append(own.*field); });
    key.append(own.inverse ? input.attr("dtype") : none());
    return py::tuple(key);
}

// The mapping of several transformers, built from theirs field by field: none is taken from the
// first transformer alone.
Mapping stacked_mapping(const std::vector<Mapping>& own) {
    Mapping m;
    for (const auto& one : own) m.members.push_back(one.members.front());
    m.stacked = true;
    for_each_group_field([&](auto field, const char* what) { m.*field = shared_by(own, field, what); });
    m.low = column_of(own, &Mapping::low);
    m.high = column_of(own, &Mapping::high);
    m.first = column_of(own, &Mapping::first);
    m.last = column_of(own, &Mapping::last);
    m.clip_min = column_of(own, &Mapping::clip_min);
    m.clip_max = column_of(own, &Mapping::clip_max);
    size_t passes = shared_by(own, [](const Mapping& m) { return m.passes.size(); }, "number of passes");
    for (size_t pass = 0; pass < passes; ++pass) {
        std::vector<Segments> rows;
        for (const auto& one : own) rows.push_back(one.passes[pass]);
        m.passes.push_back(qk::stacked_segments(rows));
    }
    return m;
}

// `_interpolate`: forward, the mean of the ascending pass and the mirrored descending one, in the
// reference dtype, so that a value shared by a run of equal edges lands in the middle of their
// references; inverse, the pass back to the edges, in the quantile dtype.
py::object interpolated(const Mapping& m, py::handle x) {
    const Uses& t = uses();
    if (m.inverse) return round_and_cast(qk::interpolate_through(m.passes[0], x), m.quantile_dtype);
    py::object ascending = qk::interpolate_through(m.passes[0], x);
    py::object descending = qk::interpolate_through(m.passes[1], -py::reinterpret_borrow<py::object>(x));
    return t.cast(py::float_(0.5) * (ascending - descending), m.reference_dtype);
}

// `_unclip`: the masked rows pinned to the outermost reference (forward) or edge (inverse).
py::object pinned(const Mapping& m, py::handle x, py::handle lower_mask, py::handle upper_mask) {
    py::object x_lower = uses().where(lower_mask, m.first, x);
    return uses().where(upper_mask, m.last, x_lower);
}

// fn(distribution, x) for each transformer, on its own row when they are stacked.
template <class Fn>
py::object through_distributions(const Mapping& m, py::object x, Fn fn) {
    if (!m.stacked) return fn(m.members.front().attr("distribution"), x);
    py::list rows = uses().unstack(x);
    for (size_t i = 0; i < m.members.size(); ++i) rows[i] = fn(m.members[i].attr("distribution"), rows[i]);
    return uses().stack(rows);
}

// `_map_distribution`: forward, the [0, 1] scale onto the target distribution, in the engine
// dtype; inverse, back onto the [0, 1] scale in the reference dtype, clipped to the image bounds.
py::object distributed(const Mapping& m, py::handle x) {
    const Uses& t = uses();
    if (!m.inverse) {
        py::object z = t.cast(x, m.engine_dtype);
        if (m.uniform) return z;
        z = through_distributions(m, z, [&](py::handle d, py::handle row) {
            return t.cast(d.attr("quantile")(row), m.engine_dtype);
        });
        return t.clip_by_value(z, m.clip_min, m.clip_max);
    }
    py::object y = m.uniform ? t.cast(x, m.reference_dtype)
                             : through_distributions(m, t.cast(x, m.engine_dtype), [&](py::handle d, py::handle row) {
                                   return t.cast(d.attr("cdf")(row), m.reference_dtype);
                               });
    return t.clip_by_value(y, m.low, m.high);
}

// The stages of a call: one transformer's own methods (a subclass may redefine them), or the
// functions behind them over stacked constants.
struct OwnStages {
    py::handle self;
    const Mapping& m;
    py::object interpolate(py::handle x) const { return self.attr("_interpolate")(x); }
    py::object unclip(py::handle x, py::handle lower, py::handle upper) const {
        return self.attr("_unclip")(x, lower, upper);
    }
    py::object map_distribution(py::handle x) const { return self.attr("_map_distribution")(x); }
};

struct StackedStages {
    const Mapping& m;
    py::object interpolate(py::handle x) const { return interpolated(m, x); }
    py::object unclip(py::handle x, py::handle lower, py::handle upper) const { return pinned(m, x, lower, upper); }
    py::object map_distribution(py::handle x) const { return distributed(m, x); }
};

// Column values (in the quantile dtype) to features: clipped to the domain, interpolated, the
// outermost rows pinned, mapped onto the distribution.
template <class Stages>
py::object forward_mapping(const Stages& stages, py::handle x) {
    const Uses& t = uses();
    const Mapping& m = stages.m;
    py::object ys = stages.interpolate(t.clip_by_value(x, m.low, m.high));
    ys = stages.unclip(ys, t.less_equal(x, m.low), t.greater_equal(x, m.high));
    return stages.map_distribution(ys);
}

// Features back to column values in the quantile dtype (each transformer casts to its own dtype).
template <class Stages>
py::object inverse_mapping(const Stages& stages, py::handle x) {
    const Uses& t = uses();
    const Mapping& m = stages.m;
    py::object ys = stages.map_distribution(x);
    py::object xs = stages.interpolate(ys);
    return stages.unclip(xs, t.less_equal(ys, m.low), t.greater_equal(ys, m.high));
}

py::object call(const Args& a) {
    const auto& self = a["self"];
    Mapping m = own_mapping(self);
    OwnStages stages{self, m};
    py::object col = self.attr("_col");
    if (m.inverse) {
        py::dict outputs = select(a["xs"], self.attr("features"));
        outputs[col] = round_and_cast(inverse_mapping(stages, outputs[col]), self.attr("dtype"));
        return std::move(outputs);
    }
    py::dict outputs = select(a["xs"], self.attr("columns"));
    outputs[col] = forward_mapping(stages, round_and_cast(outputs[col], m.quantile_dtype));
    return std::move(outputs);
}

py::object interpolate(const Args& a) { return interpolated(own_mapping(a["self"]), a["x"]); }

py::object unclip(const Args& a) { return pinned(own_mapping(a["self"]), a["x"], a["lower_mask"], a["upper_mask"]); }

py::object map_distribution(const Args& a) { return distributed(own_mapping(a["self"]), a["x"]); }

// Several transformers of this very class mapped as one: those that share their dtypes, target
// distribution and direction (and, inverse, the dtype of their features) are stacked row by row
// and mapped by one set of operations, instead of one set per column; a transformer alone is
// called as usual. Returns every transformer's entry.
py::object call_together(const Args& a) {
    const Uses& t = uses();
    const auto& xs = a["xs"];
    py::dict outputs;
    std::vector<Mapping> own;
    py::dict groups;  // key -> the places in `own` of the transformers that share it, in order
    for (auto member : a["members"]) {
        own.push_back(own_mapping(member));
        py::tuple key = group_key(own.back(), xs[member.attr("_col")]);
        if (!groups.contains(key)) groups[key] = py::list();
        py::list(groups[key]).append(own.size() - 1);
    }
    for (auto item : groups) {
        std::vector<Mapping> group;
        for (auto place : item.second) group.push_back(own[place.cast<size_t>()]);
        if (group.size() == 1) {
            outputs.attr("update")(group.front().members.front()(xs));
            continue;
        }
        Mapping m = stacked_mapping(group);
        const auto& members = m.members;
        py::list rows;
        for (const auto& member : members) {
            py::object input = xs[member.attr("_col")];
            rows.append(m.inverse ? input : round_and_cast(input, m.quantile_dtype));
        }
        StackedStages stages{m};
        py::object mapped = m.inverse ? inverse_mapping(stages, t.stack(rows)) : forward_mapping(stages, t.stack(rows));
        py::list results = t.unstack(mapped);
        for (size_t i = 0; i < members.size(); ++i) {
            const auto& member = members[i];
            py::object result = results[i];
            outputs[member.attr("_col")] = m.inverse ? round_and_cast(result, member.attr("dtype")) : result;
        }
    }
    return std::move(outputs);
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
        .classmethod("_call_together", {arg("cls"), arg("members").exact(qv::list_), arg("xs").exact(qv::dict_)},
                     call_together,
                     "Map several transformers of this class at once (one set of operations for those that share\n"
                     "their dtypes, distribution and direction); returns the entry of each.")
        .method("get_config", {arg("self")}, get_config,
                "Create a dictionary of attributes that fully define the layer.")
        .classmethod("from_dict", {arg("cls"), arg("d").exact(qv::dict_), arg("inverse")}, from_dict,
                     "Create a QuantileTransformer from a dictionary of attributes that define it.")
        .classmethod("from_meta",
                     {arg("cls"), arg("meta"), arg("inverse"), arg("output_distribution", "normal").exact(qv::str_)},
                     from_meta, "Create a QuantileTransformer from an AffineMeta.")
        .build_into(m);
}
