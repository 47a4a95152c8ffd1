// The numeric kernel of the quantile transformer: the piecewise-linear interpolant through a
// column's quantile edges, and the same interpolant as tables of lines made once from constant
// edges (scaled near the float64 maximum), for one transformer or for several stacked row by row.
// It takes tensors and arrays only; what a transformer keeps and maps is quantile_mapper.cpp's.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvel::quantile_kernel {

// What the kernel takes from TensorFlow and NumPy.
struct Ops {
    py::object tf = tensorflow();
    py::object np = import("numpy");
    py::object cast = tf.attr("cast"), shape = tf.attr("shape"), reshape = tf.attr("reshape");
    py::object searchsorted = tf.attr("searchsorted"), minimum = tf.attr("minimum"), maximum = tf.attr("maximum");
    py::object gather = tf.attr("gather"), constant = tf.attr("constant"), clip_by_value = tf.attr("clip_by_value");
    py::object float64 = tf.attr("float64");
};
inline const Ops& ops() { return filled_once<Ops>(); }

// The line of the segment from (lower_xs, lower_ys) to (upper_xs, upper_ys), in float64: its
// slope (0 where the two ends tie; the quotient is evaluated everywhere and discarded there) and
// its intercept. `lib` computes it: TensorFlow over tensors, NumPy over arrays, with the same
// operations, so that both give the same values.
inline std::pair<py::object, py::object> segment_lines(py::handle lib, py::handle zero, py::handle lower_xs,
                                                       py::handle upper_xs, py::handle lower_ys,
                                                       py::handle upper_ys) {
    py::object uy = py::reinterpret_borrow<py::object>(upper_ys), ux = py::reinterpret_borrow<py::object>(upper_xs);
    py::object grads = lib.attr("where")(lib.attr("equal")(upper_xs, lower_xs), zero, (uy - lower_ys) / (ux - lower_xs));
    return {grads, uy - grads * ux};
}

// The piecewise-linear interpolant through (xp, yp) at x, in float64 and of x's shape: flat at
// and below the first point, extended linearly beyond the last; a tie resolves to its first member.
// It takes any tensors, traced ones included. The transformer reads the same lines from segment
// tables made once from its constant edges (below), value for value but near the float64 maximum.
inline py::object interp_1d(py::handle x, py::handle xp, py::handle yp_in) {
    const Ops& t = ops();
    py::object yp = t.cast(yp_in, t.float64);
    py::object flat = t.reshape(t.cast(x, xp.attr("dtype")), py::make_tuple(-1));
    py::object last = py::object(t.shape(xp)[py::int_(0)]) - py::int_(1);
    py::object upper_idx = t.minimum(t.searchsorted(xp, flat, py::arg("side") = "left"), last);
    py::object zero = t.constant(0, py::arg("dtype") = upper_idx.attr("dtype"));
    py::object lower_idx = t.maximum(upper_idx - py::int_(1), zero);
    auto [grads, intercepts] =
        segment_lines(t.tf, t.constant(0.0, py::arg("dtype") = t.float64), t.cast(t.gather(xp, lower_idx), t.float64),
                      t.cast(t.gather(xp, upper_idx), t.float64), t.gather(yp, lower_idx), t.gather(yp, upper_idx));
    py::object result = grads * t.cast(flat, t.float64) + intercepts;
    return t.reshape(result, t.shape(x));
}

// The same interpolant as tables over a value's search position among the edges (the first edge
// at or above it): the edges, and the slope and intercept of the segment each position selects.
// The lines are those interp_1d computes for a value at that position, made once instead of for
// every value; a position past the last edge selects the last segment, as interp_1d caps it, so
// the line tables hold their last entry twice.
//
// Near the float64 maximum a line leaves float64's normal range (out_of_range), where interp_1d
// gives NaN or a flat segment: such a segment's line is drawn with its quantile side scaled by a
// power of two, 2^-k with k the exponent of its larger end, and `scales` holds, per position, what
// a value meets on the way: forward (the quantile side is the value) the factor 2^-k before the
// line, inverse (it is the result) the factor 2^k after it, the result then bounded by the
// outermost edges (`low`, `high`), which rounding at the float64 maximum could otherwise pass.
// Every other segment keeps k = 0, and a pass without such a segment has no scales at all: its
// values are the plain lines', bit for bit.
struct Segments {
    py::object edges, slopes, intercepts;
    py::object scales, low, high;  // empty unless a segment is scaled
    bool scales_result = false;    // inverse: the quantile side is the line's result
    bool stacked = false;          // several transformers' tables, one row each, searched row by row
};

// The lines of the segments between the given ends, in NumPy. The quotient of a tied segment
// divides by zero (its value is discarded) and a line may overflow (segments_through redraws it).
inline std::pair<py::object, py::object> numpy_lines(py::handle lower_xs, py::handle upper_xs, py::handle lower_ys,
                                                     py::handle upper_ys) {
    std::pair<py::object, py::object> lines;
    with(ops().np.attr("errstate")(py::arg("all") = "ignore"), [&](py::object) {
        lines = segment_lines(ops().np, py::float_(0.0), lower_xs, upper_xs, lower_ys, upper_ys);
    });
    return lines;
}

// Whether each segment's line leaves float64's normal range: a slope, an intercept or the difference
// of its ends past the maximum, or a slope below the smallest normal number, which TensorFlow's
// kernels flush to zero (the segment would turn flat).
inline py::object out_of_range(const std::pair<py::object, py::object>& lines, py::handle lower_xs,
                               py::handle upper_xs, py::handle lower_ys, py::handle upper_ys) {
    const auto& np = ops().np;
    py::object finite = np.attr("isfinite");
    py::object ux = py::reinterpret_borrow<py::object>(upper_xs), uy = py::reinterpret_borrow<py::object>(upper_ys);
    py::object magnitude = np.attr("abs")(lines.first);
    py::object subnormal = np.attr("greater")(magnitude, 0) &
                           np.attr("less")(magnitude, np.attr("finfo")("float64").attr("tiny"));
    py::object fine;
    with(np.attr("errstate")(py::arg("all") = "ignore"), [&](py::object) {
        fine = finite(lines.first) & finite(lines.second) & finite(ux - lower_xs) & finite(uy - lower_ys);
    });
    return ~fine | subnormal;
}

inline Segments segments_through(py::handle xp, py::handle yp_in, bool quantiles_are_results) {
    const Ops& t = ops();
    const auto& np = t.np;
    py::object edges = xp.attr("numpy")();
    py::object xs = edges.attr("astype")("float64"), ys = yp_in.attr("numpy")().attr("astype")("float64");
    py::object upper = np.attr("arange")(py::len(edges));
    py::object lower = np.attr("maximum")(upper - py::int_(1), 0);
    py::object lx = xs[lower], ux = xs[upper], ly = ys[lower], uy = ys[upper];
    auto lines = numpy_lines(lx, ux, ly, uy);
    auto last_twice = [&](py::object table) { return t.constant(np.attr("append")(table, table[py::int_(-1)])); };
    py::object scaled = out_of_range(lines, lx, ux, ly, uy);
    if (!truthy(np.attr("any")(scaled)))
        return {t.constant(edges), last_twice(lines.first), last_twice(lines.second)};

    py::object& low_end = quantiles_are_results ? ly : lx;
    py::object& high_end = quantiles_are_results ? uy : ux;
    py::object larger = np.attr("maximum")(np.attr("abs")(low_end), np.attr("abs")(high_end));
    py::object exponent = np.attr("clip")(py::tuple(np.attr("frexp")(larger))[1], -1022, 1022);
    py::object k = np.attr("where")(scaled, exponent, 0).attr("astype")("int32");
    py::object down = np.attr("ldexp")(1.0, -k);
    low_end = low_end * down;
    high_end = high_end * down;
    lines = numpy_lines(lx, ux, ly, uy);
    Segments segments{t.constant(edges), last_twice(lines.first), last_twice(lines.second)};
    segments.scales = last_twice(quantiles_are_results ? np.attr("ldexp")(1.0, k) : down);
    segments.scales_result = quantiles_are_results;
    if (quantiles_are_results) {
        segments.low = t.constant(np.attr("min")(ys));
        segments.high = t.constant(np.attr("max")(ys));
    }
    return segments;
}

// Values interpolated through segment tables: one transformer's (one-dimensional; x of any
// shape) or several transformers' stacked row by row (x holding one row per transformer).
inline py::object interpolate_through(const Segments& segments, py::handle x_in) {
    const Ops& t = ops();
    py::object x = t.cast(x_in, segments.edges.attr("dtype"));
    py::object flat = segments.stacked ? x : t.reshape(x, py::make_tuple(-1));
    py::object position = t.searchsorted(segments.edges, flat, py::arg("side") = "left");
    int batch_dims = segments.stacked ? 1 : 0;
    auto at = [&](py::handle table) { return t.gather(table, position, py::arg("batch_dims") = batch_dims); };
    py::object slopes = at(segments.slopes);
    py::object intercepts = at(segments.intercepts);
    py::object values = t.cast(flat, t.float64);
    bool scaled = static_cast<bool>(segments.scales);
    if (scaled && !segments.scales_result) values = values * at(segments.scales);
    py::object result = slopes * values + intercepts;
    if (scaled && segments.scales_result)
        result = t.clip_by_value(result * at(segments.scales), segments.low, segments.high);
    return segments.stacked ? result : t.reshape(result, t.shape(x));
}

// The tables of a transformer's pass by name, as the transformer keeps them: those a pass does
// not have are None. A kept pass is one transformer's, never stacked.
inline constexpr std::pair<const char*, py::object Segments::*> kTables[] = {
    {"edges", &Segments::edges}, {"slopes", &Segments::slopes}, {"intercepts", &Segments::intercepts},
    {"scales", &Segments::scales}, {"low", &Segments::low},       {"high", &Segments::high}};
inline constexpr const char* kScalesResult = "scales_result";

inline py::dict tables_of(const Segments& segments) {
    py::dict tables;
    for (const auto& [name, table] : kTables) tables[name] = segments.*table ? segments.*table : py::object(none());
    tables[kScalesResult] = py::bool_(segments.scales_result);
    return tables;
}

inline Segments segments_of(py::handle tables) {
    Segments segments;
    for (const auto& [name, table] : kTables) {
        py::object kept = tables[py::str(name)];
        if (!kept.is_none()) segments.*table = kept;
    }
    segments.scales_result = truthy(tables[py::str(kScalesResult)]);
    return segments;
}

// The tables of one pass of several transformers, one row each, padded to the widest: the edges
// with the largest value of their dtype (no value searched for lies beyond a row's last edge, so the
// position found stays within the row's own edges or one past them) and the lines with their
// last entry, which is what a position past the last edge selects. When a row has scales, every
// row has: 1 where a row has none, and unbounded results.
inline Segments stacked_segments(const std::vector<Segments>& rows) {
    const Ops& t = ops();
    const auto& np = t.np;
    size_t width = 0;
    const Segments* scaled = nullptr;
    for (const auto& s : rows) {
        width = std::max(width, py::len(s.edges));
        if (s.scales) scaled = &s;
    }
    py::list edges, slopes, intercepts, scales, lows, highs;
    for (const auto& s : rows) {
        py::object row = s.edges.attr("numpy")();
        py::object dtype = row.attr("dtype");
        py::object largest = truthy(np.attr("issubdtype")(dtype, np.attr("integer")))
                                 ? np.attr("iinfo")(dtype).attr("max")
                                 : np.attr("inf");
        auto padding = py::make_tuple(py::make_tuple(0, width - py::len(row)));
        edges.append(np.attr("pad")(row, padding, py::arg("constant_values") = largest));
        slopes.append(np.attr("pad")(s.slopes.attr("numpy")(), padding, py::arg("mode") = "edge"));
        intercepts.append(np.attr("pad")(s.intercepts.attr("numpy")(), padding, py::arg("mode") = "edge"));
        if (!scaled) continue;
        py::object row_scales =
            s.scales ? s.scales.attr("numpy")() : np.attr("ones_like")(s.slopes.attr("numpy")());
        scales.append(np.attr("pad")(row_scales, padding, py::arg("mode") = "edge"));
        lows.append(s.low ? s.low.attr("numpy")() : -np.attr("inf"));
        highs.append(s.high ? s.high.attr("numpy")() : np.attr("inf"));
    }
    Segments stacked{t.constant(np.attr("stack")(edges)), t.constant(np.attr("stack")(slopes)),
                     t.constant(np.attr("stack")(intercepts))};
    stacked.stacked = true;
    if (!scaled) return stacked;
    stacked.scales = t.constant(np.attr("stack")(scales));
    stacked.scales_result = scaled->scales_result;
    if (stacked.scales_result) {
        auto column = [&](const py::list& bounds) {
            return t.constant(np.attr("array")(bounds, py::arg("dtype") = "float64").attr("reshape")(-1, 1));
        };
        stacked.low = column(lows);
        stacked.high = column(highs);
    }
    return stacked;
}

}  // namespace quorvel::quantile_kernel
