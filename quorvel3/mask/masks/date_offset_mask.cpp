// DateShiftMask: dates and datetimes move by whole days, drawn per value, once for the table, or
// once per entity.
#include "mask_contract.hpp"

#include <map>
#include <string>

namespace {

// The first and last value of a type, and the same as instants in UTC (a zoned pandas Timestamp's
// ends are instants).
struct Ends {
    py::object first, last, first_instant, last_instant;
};

// pandas' Timestamp.min and Timestamp.max as each unit holds them (a column of seconds holds
// Timestamp.max as 2262-04-11 23:47:16).
std::map<std::string, Ends> timestamp_ends() {
    py::object timestamp = qv::import("pandas").attr("Timestamp");
    std::map<std::string, Ends> ends;
    for (const char* unit : {"s", "ms", "us", "ns"}) {
        py::object first = timestamp.attr("min").attr("as_unit")(unit);
        py::object last = timestamp.attr("max").attr("as_unit")(unit);
        ends[unit] = {first, last, first.attr("tz_localize")("UTC"), last.attr("tz_localize")("UTC")};
    }
    return ends;
}

struct Uses {
    py::object random_class = qv::import("random").attr("Random");
    py::object secure_choice = qv::import("secrets").attr("choice");
    py::object randbits = qv::import("secrets").attr("randbits");
    py::object timedelta = qv::import("datetime").attr("timedelta");
    py::object range = qv::builtin("range");
    py::object date = qv::import("datetime").attr("date");
    py::object datetime = qv::import("datetime").attr("datetime");
    py::object timestamp = qv::import("pandas").attr("Timestamp");
    py::object out_of_bounds = qv::import("pandas.errors").attr("OutOfBoundsDatetime");
    std::map<std::string, Ends> timestamp_ends = ::timestamp_ends();
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks date and datetime columns by shifting every value by a whole number of days between\n"
    "`lower_bound_days` and `upper_bound_days`: a fresh draw for every value (`maintain_diff` false),\n"
    "one shift for the whole table (`maintain_diff` true), or one shift per value of `entity_col`,\n"
    "which keeps the intervals between one entity's events. A value at its type's very end (a \"no end\"\n"
    "sentinel: pd.Timestamp.max or .min in its unit, date.max or .min, datetime.max or .min) is held as\n"
    "itself whatever the shift; any other value that its shift would take outside the dates its type\n"
    "holds is refused with a ValueError.";

py::object default_seed(const Args&) { return uses().randbits(32); }

// The days a shift may take: lower_bound_days to upper_bound_days, both included.
py::object day_range(py::handle lower, py::handle upper) { return uses().range(lower, upper + py::int_(1)); }
py::object day_range(py::handle self) {
    return day_range(qk::read(self, "lower_bound_days"), qk::read(self, "upper_bound_days"));
}

// A generator of its own, seeded as the interpreter's `random.seed` would be.
py::object generator(py::handle seed) { return uses().random_class(seed); }

bool is_one_of(py::handle value, py::handle first, py::handle last) {
    return value.equal(first) || value.equal(last);
}

// Whether the value lies at its type's very end: pandas' Timestamp.min or .max in the value's unit (a
// zoned one as that instant or on its zone's clock), date.min or .max, datetime.min or .max on the
// value's own clock. Spark hands its least and greatest date and timestamp over as these.
bool at_type_end(py::handle val) {
    const Uses& use = uses();
    if (py::isinstance(val, use.timestamp)) {
        const Ends& ends = use.timestamp_ends.at(qv::str(val.attr("unit")));
        if (val.attr("tzinfo").is_none()) return is_one_of(val, ends.first, ends.last);
        return is_one_of(val, ends.first_instant, ends.last_instant) ||
               is_one_of(val.attr("tz_localize")(py::none()), ends.first, ends.last);
    }
    if (py::isinstance(val, use.datetime)) {
        py::object clock = val.attr("tzinfo").is_none() ? py::reinterpret_borrow<py::object>(val)
                                                         : val.attr("replace")(py::arg("tzinfo") = py::none());
        return is_one_of(clock, use.datetime.attr("min"), use.datetime.attr("max"));
    }
    return py::isinstance(val, use.date) && is_one_of(val, use.date.attr("min"), use.date.attr("max"));
}

// val + delta days. A value that its type cannot hold once shifted is refused in words of the mask's
// own: the type's overflow error would show the shifted value, and from it the shift.
py::object shifted(py::handle val, py::handle delta) {
    try {
        return val + uses().timedelta(delta);  // timedelta's first parameter is days
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OverflowError) && !error.matches(uses().out_of_bounds)) throw;
    }
    qv::value_error("Value would be shifted outside the dates its type holds.");
}

py::object shift(py::handle self, PyObject* const* values, Py_ssize_t count) {
    py::handle val = values[0];
    // A value at its type's end is a sentinel ("no end"), not a date: held as itself whatever the
    // shift, since its shifted value would show the shift, and with one shift for the table, every date.
    if (at_type_end(val)) return py::reinterpret_borrow<py::object>(val);
    py::object delta;
    if (!qv::truthy(qk::read(self, "maintain_diff"))) {
        delta = uses().secure_choice(day_range(self));
    } else if (qk::read(self, "entity_col").is_none()) {
        delta = qk::read(self, "global_delta");
    } else {
        if (count < 2) qv::raise(PyExc_IndexError, "tuple index out of range");
        py::object text = py::str(py::handle(values[1])) + py::str(qk::read(self, "seed"));
        py::object entity_seed = qk::big_endian_int(qk::utf8(text));
        delta = generator(entity_seed).attr("choice")(day_range(self));
    }
    return shifted(val, delta);
}

py::object validate_bounds(const Args& a) {
    const auto& values = a["values"];
    if (py::object(values[py::str("upper_bound_days")]) <= py::object(values[py::str("lower_bound_days")]))
        qv::value_error("upper_bound_days must be greater than lower_bound_days.");
    return values;
}

// An empty entity column would name no column at all: refused rather than failing every value.
py::object entity_needs_maintain_diff(const Args& a) {
    const auto& values = a["values"];
    py::object entity_col = values[py::str("entity_col")];
    if (entity_col.is_none()) return values;
    if (py::len(entity_col) == 0) qv::value_error("'entity_col' must not be empty.");
    if (!qv::truthy(values[py::str("maintain_diff")]))
        qv::value_error("'maintain_diff' must be True when 'entity_col' is specified.");
    return values;
}

py::object set_global_delta(const Args& a) {
    const auto& values = a["values"];
    py::object drawn = generator(values[py::str("seed")]);
    if (qv::truthy(values[py::str("maintain_diff")]))
        values[py::str("global_delta")] =
            drawn.attr("choice")(day_range(values[py::str("lower_bound_days")], values[py::str("upper_bound_days")]));
    return values;
}

// The one shift of every date, as secret as the seed it is drawn from: kept as the record's value and
// attribute, left out of what repr() and str() show (and of a training record's, which reads the same
// class attribute).
constexpr const char* kValuesOutOfRepr = "_values_out_of_repr";

py::object repr_args(const Args& a) {
    py::object hidden = a["self"].attr(kValuesOutOfRepr);
    py::list shown;
    for (auto pair : a.super().attr("__repr_args__")()) {
        if (!hidden.contains(pair[py::int_(0)])) shown.append(pair);
    }
    return std::move(shown);
}

// None: the output keeps the column's own type.
py::object column_type_kept(const Args&) { return none(); }

py::object exogenous_cols(const Args& a) {
    py::object entity_col = a["self"].attr("entity_col");
    py::list cols;
    if (PyUnicode_Check(entity_col.ptr()) && PyUnicode_GET_LENGTH(entity_col.ptr()) > 0) cols.append(entity_col);
    return std::move(cols);
}

// Independent shifts are drawn at random on purpose.
py::object deterministic(const Args& a) { return a["self"].attr("maintain_diff"); }

}  // namespace

QUORVEL_MODULE(date_offset_mask, m) {
    uses();
    py::object int_ = qv::builtin("int");
    py::object seed_factory =
        qv::def(m, "default_seed", {}, default_seed, "A fresh random seed of 32 bits from the operating system.");
    py::dict seed_options = qk::secret();
    seed_options["ge"] = 0;
    auto mask = qk::concrete_mask(m, "DateShiftMask", kDoc);
    mask.annotate("lower_bound_days", int_,
                  rec::field(py::int_(-5),
                             "The lower_bound for the number of days to shift a date. For example, -5 means dates "
                             "are shifted at most 5 days into the past. Must be less than upper_bound_days."))
        .annotate("upper_bound_days", int_,
                  rec::field(py::int_(5),
                             "The upper bound of the number of days to shift a date. For example, 5 means dates are "
                             "shifted at most 5 days into the future. Must be greater than lower_bound_days."))
        .annotate("maintain_diff", qv::builtin("bool"),
                  rec::field(py::bool_(false), "Whether to maintain the time interval between events in a sequence."))
        .annotate("entity_col", rec::optional(qv::builtin("str")),
                  rec::field(py::none(),
                             "Optional column that contains unique entities to groupby when maintaining the diff of "
                             "events for a given entity."))
        .annotate("seed", rec::optional(int_),
                  rec::field_factory(seed_factory,
                                     "The seed to use for the random number generator. If None, a random seed will "
                                     "be used. If maintain_diff is False, the seed has no effect",
                                     seed_options))
        .attr("validate_bounds", qk::record_validator(mask, "validate_bounds", validate_bounds))
        .attr("check_maintain_diff_with_entity_true",
              qk::record_validator(mask, "check_maintain_diff_with_entity_true", entity_needs_maintain_diff))
        .attr("set_seed_and_global_delta", qk::record_validator(mask, "set_seed_and_global_delta", set_global_delta))
        .attr(kValuesOutOfRepr, py::make_tuple("global_delta"))
        .method("__repr_args__", {arg("self")}, repr_args)
        .property("ps_output_type", column_type_kept)
        .property("pd_output_type", column_type_kept)
        .property("exogenous_cols", exogenous_cols)
        .property("_deterministic", deterministic)
        .property("_masks_only", qk::masks_times)
        .attr("_mask", qk::per_value<shift>(mask, "_mask"))
        .build_into(m);
}
