// BucketingMask: numbers become the label of their bucket, equal-width or configured.
#include "mask_contract.hpp"

#include <cmath>

namespace {

// Python objects the mask uses while labelling, fetched by the member initialisers: building a
// Uses performs the imports, and a missing module or name throws from there.
struct Uses {
    py::object floor = qv::import("math").attr("floor");
    py::object numpy_object = qv::import("numpy").attr("object_");
    py::object base_model = qv::import("pydantic").attr("BaseModel");
    py::object positive_int = qv::import("pydantic").attr("PositiveInt");
    py::object positive_float = qv::import("pydantic").attr("PositiveFloat");
    py::object forbid = qv::import("pydantic").attr("Extra").attr("forbid");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks numeric columns by replacing each value with the label of the bucket it falls into.\n"
    "\n"
    "Global bucketing mode: `bucket_size`, `lower_bound` and `upper_bound` give equal-width buckets\n"
    "counted from `lower_bound`, labelled lower:upper, and the labels <lower_bound and >upper_bound for\n"
    "values outside the bounds. Custom bucketing mode: `bucket_config` lists CustomisedBuckets, each an\n"
    "inclusive range with an optional label; the first bucket holding the value decides.";

// lower_bound + bucket_size * (n + offset)
py::object edge(py::handle lower_bound, py::handle size, long offset, py::handle n) {
    // The operators act on Python numbers, so int operands give an int edge of any size. The
    // offset joins n before the multiplication, so two neighbouring buckets compute their shared
    // edge alike: lower_bound 0, size 10 and n 3 give 30 for offset 0 and 40 for offset 1.
    return lower_bound + size * (n + py::int_(offset));
}

// The shortest text that reads back as x, as Python's repr of a float.
std::string float_text(double x) {
    // Py_DTSF_ADD_DOT_0 keeps a whole float recognisable, "10.0" rather than "10", as repr does.
    // The buffer belongs to the caller, so it is copied into a std::string and then released with
    // PyMem_Free.
    char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

// A double that holds `value` exactly: a float, or an int of at most 53 bits.
bool exact_double(py::handle value, double& out) {
    // Only exact types pass. Subclasses such as bool or numpy's float64 may print or calculate in
    // their own way, so they are left to the Python arithmetic.
    if (PyFloat_CheckExact(value.ptr())) {
        out = PyFloat_AS_DOUBLE(value.ptr());
        return true;
    }
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    long long whole = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Beyond 2^53 a double skips whole numbers: 2^53 + 1 would round to 2^53. On overflow the call
    // returns -1, which looks like an ordinary value, so the flag has to be tested as well.
    if (overflow || whole > (1LL << 53) || whole < -(1LL << 53)) return false;
    out = static_cast<double>(whole);
    return true;
}

// The labelling below in doubles, for float bounds, a float or int width and a value that a
// double holds exactly: every step rounds as Python's int and float arithmetic does. Returns
// false where it cannot promise that (the caller then computes with Python numbers).
bool label_global_natively(py::handle val, py::handle lower_bound, py::handle upper_bound, py::handle size,
                           std::string& label) {
    double v, low, high;
    // Bounds must be floats because float_text writes them with a decimal point, while an int
    // bound has to appear in the label without one.
    if (!exact_double(val, v) || !PyFloat_CheckExact(lower_bound.ptr()) || !PyFloat_CheckExact(upper_bound.ptr()))
        return false;
    low = PyFloat_AS_DOUBLE(lower_bound.ptr());
    high = PyFloat_AS_DOUBLE(upper_bound.ptr());
    bool whole_width = PyLong_CheckExact(size.ptr());
    long long width_whole = 0;
    double width;
    if (whole_width) {
        int overflow = 0;
        width_whole = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
        if (overflow || width_whole > (1LL << 53)) return false;
        width = static_cast<double>(width_whole);
    } else if (PyFloat_CheckExact(size.ptr())) {
        width = PyFloat_AS_DOUBLE(size.ptr());
    } else {
        return false;
    }
    // Both comparisons are strict, so a value equal to a bound goes on to the buckets. With bounds
    // 0.0 and 30.0 and width 10, the value 30.0 is labelled 30.0:40.0, a bucket that starts at the
    // upper bound.
    if (v < low) {
        label = "<" + float_text(low);
        return true;
    }
    if (v > high) {
        label = ">" + float_text(high);
        return true;
    }
    // For low 0.0, width 10 and value 25.0 the quotient 2.5 floors to 2, giving the edges 20.0 and
    // 30.0.
    double quotient = std::floor((v - low) / width);
    // NaN passes both bound tests and is caught here, as is an infinite quotient; the Python path
    // then raises its own error. The limit 9.0e15 lies under 2^53, so n and its neighbours convert
    // to double without rounding.
    if (!std::isfinite(quotient) || std::fabs(quotient) > 9.0e15) return false;
    auto n = static_cast<long long>(quotient);
    bool exact = true;
    // An int width is multiplied as integers and rounded once on conversion, as Python multiplies
    // two ints before adding the float bound. A float width is multiplied in double, again as
    // Python does.
    auto edge_at = [&](long long k) {
        if (!whole_width) return low + width * static_cast<double>(k);
        long long product;
        if (__builtin_mul_overflow(width_whole, k, &product)) exact = false;
        return low + static_cast<double>(product);
    };
    double lower = edge_at(n), upper = edge_at(n + 1);
    // Rounding in the division can leave the value just outside the chosen bucket, so the bucket
    // moves by one, reusing the edge already computed. A value equal to upper does not move.
    if (v < lower) {
        upper = lower;
        lower = edge_at(n - 1);
    } else if (v > upper) {
        lower = upper;
        upper = edge_at(n + 2);
    }
    // If a product overflowed, the edges are meaningless. The test comes after the last edge_at
    // call and before label is written.
    if (!exact) return false;
    label = float_text(lower) + ":" + float_text(upper);
    return true;
}

// Tries the double arithmetic first and repeats the same steps on Python numbers when that
// declines. Both paths must keep the same comparisons, floor and one-bucket correction, or a
// value's label would depend on its numeric type.
py::object label_global(py::handle self, py::handle val) {
    py::object lower_bound = qk::read(self, "lower_bound"), upper_bound = qk::read(self, "upper_bound");
    py::object size = qk::read(self, "bucket_size");
    std::string native;
    if (label_global_natively(val, lower_bound, upper_bound, size, native)) return py::str(native);
    if (val < lower_bound) return py::str(qv::cat("<", lower_bound));
    if (upper_bound < val) return py::str(qv::cat(">", upper_bound));
    // math.floor returns a Python int of unlimited size, so large quotients that the native path
    // declines still work here. NaN raises a ValueError at this point.
    py::object n = uses().floor((val - lower_bound) / size);
    py::object lower = edge(lower_bound, size, 0, n), upper = edge(lower_bound, size, 1, n);
    // Floating error can put the value just outside the bucket the floor chose: move once.
    if (val < lower) {
        upper = lower;
        lower = edge(lower_bound, size, -1, n);
    } else if (upper < val) {
        lower = upper;
        upper = edge(lower_bound, size, 2, n);
    }
    return py::str(qv::cat(lower, ":", upper));
}

// Scans the buckets in their configured order. Both edges are inclusive, so with 0 to 10 followed
// by 10 to 20, the value 10 belongs to the first; reordering overlapping buckets changes labels.
py::object label_custom(py::handle self, py::handle val) {
    for (auto bucket : qk::read(self, "bucket_config")) {
        py::object low = qk::read(bucket, "min"), high = qk::read(bucket, "max");
        if (!(low <= val && val <= high)) continue;
        py::object label = qk::read(bucket, "replacement_value");
        // An empty replacement_value counts as unset, and the bucket is then labelled by its
        // edges, for example 0:10.
        if (PyUnicode_Check(label.ptr()) && PyUnicode_GET_LENGTH(label.ptr()) > 0) return label;
        return py::str(qv::cat(low, ":", high));
    }
    // Reached by values in a gap between buckets, and by NaN, which fails every comparison.
    qv::value_error("Value is not in any bucket range. Please check your bucket_config.");
}

// bucket_config alone selects the mode. If it is set beside an incomplete set of global arguments,
// which config_or_global accepts, those arguments are ignored.
py::object label(py::handle self, PyObject* const* values, Py_ssize_t) {
    py::handle val = values[0];
    return qk::read(self, "bucket_config").is_none() ? label_global(self, val) : label_custom(self, val);
}

const char* const kEitherMode =
    "Please provide either a customised bucket_config or all global bucketing arguments (bucket_size, "
    "lower_bound and upper_bound)";

// Checks the fields together and returns them unchanged. Exactly one complete mode must be
// present: two of the three global arguments without a bucket_config are refused like none at all.
py::object config_or_global(const Args& a) {
    py::dict values = a["values"];
    // The key is looked up first because indexing a missing one would throw a KeyError in place of
    // the message meant for the user.
    auto present = [&values](const char* key) {
        return values.contains(key) && !py::object(values[key]).is_none();
    };
    bool got_global = present("bucket_size") && present("lower_bound") && present("upper_bound");
    bool got_bucket_config = present("bucket_config");
    if (got_global) {
        py::object lower_bound = values["lower_bound"], upper_bound = values["upper_bound"];
        // Equal bounds are refused too. This runs before the test for both modes, so a
        // configuration with both mistakes reports its bounds.
        if (lower_bound >= upper_bound)
            qv::value_error(
                qv::cat("lower_bound (", lower_bound, ") must be less than upper_bound (", upper_bound, ")"));
        if (got_bucket_config) qv::value_error(std::string(kEitherMode) + ", not both");
    }
    if (!got_global && !got_bucket_config) qv::value_error(kEitherMode);
    return values;
}

// These two call one labelling routine directly, without the mode test in label, so the mask must
// already hold the fields of that mode.
py::object transform_global(const Args& a) { return label_global(a["self"], a["val"]); }
py::object transform_custom(const Args& a) { return label_custom(a["self"], a["val"]); }

py::object pd_output_type(const Args&) { return uses().numpy_object; }

// A misspelt key of a bucket ("mx") would leave the bucket without its edge: refused, and the
// error's location names the bucket's position in bucket_config and the key.
py::object strict_bucket_config(py::handle m) {
    py::object config = rec::untouched_config(m, "CustomisedBucket");
    config.attr("extra") = uses().forbid;
    return config;
}

}  // namespace

QUORVEL_MODULE(binning_mask, m) {
    uses();
    py::object int_ = qv::builtin("int"), float_ = qv::builtin("float"), str = qv::builtin("str");
    py::object whole_or_real = rec::union_of(py::make_tuple(int_, float_));
    // The bucket class has to exist before the mask, whose bucket_config field is typed as a list
    // of it.
    py::object bucket =
        qv::ClassBuilder(m, "CustomisedBucket", py::make_tuple(uses().base_model))
            .doc("Custom bucket class used to specify bucket edges and an alias for the bucket.")
            .attr("Config", strict_bucket_config(m))
            .annotate("min", whole_or_real, rec::field(rec::required(), "Value of lower bucket edge."))
            .annotate("max", whole_or_real, rec::field(rec::required(), "Value of upper bucket edge."))
            .annotate("replacement_value", rec::optional(str),
                      rec::field(py::none(),
                                 "Optional string identifier for the bucket. Defaults to lower_bound-upper_bound"))
            .build_into(m);

    py::object none_type = py::type::of(py::none());
    py::object bound = rec::union_of(py::make_tuple(none_type, float_, int_));
    auto mask = qk::concrete_mask(m, "BucketingMask", kDoc);
    // The positive types refuse a zero or negative width, which the division by bucket_size in
    // label_global depends on.
    mask.annotate("bucket_size", rec::union_of(py::make_tuple(none_type, uses().positive_int, uses().positive_float)),
                  rec::field(py::none(), "Width of each bucket. Only used in global bucketing mode."))
        .annotate("lower_bound", bound,
                  rec::field(py::none(),
                             "Lower bound for bucketing. Values below this are set to the lower bound. Only used in "
                             "global bucketing mode."))
        .annotate("upper_bound", bound,
                  rec::field(py::none(),
                             "Upper bound for bucketing. Values above this are set to the upper bound. Only used in "
                             "global bucketing mode."))
        .annotate("bucket_config", rec::optional(rec::list_of(bucket)),
                  rec::field(py::none(), "List of CustomisedBuckets. Only used in custom bucketing mode. "))
        .attr("validate_config_or_global", qk::record_validator(mask, "validate_config_or_global", config_or_global))
        .property("ps_output_type", qk::string_column)
        .property("pd_output_type", pd_output_type)
        .property("_masks_only", qk::masks_numbers)
        .attr("_mask", qk::per_value<label>(mask, "_mask"))
        .method("_transform_global", {arg("self"), arg("val").annotated(whole_or_real)}, transform_global, {}, false,
                str)
        .method("_transform_custom", {arg("self"), arg("val").annotated(whole_or_real)}, transform_custom, {}, false,
                str)
        .build_into(m);
}
