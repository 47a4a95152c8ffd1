// DatetimeTransformer: a date or timestamp column as its quantile-mapped timestamp plus one-hot
// calendar parts (hour, day of week, day of month, month, year), and back to the timestamp.
#include <quorvel/support.hpp>

#include "../../column_kinds.hpp"
#include "../mapper_contract.hpp"

#include <iterator>
#include <utility>

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qm = qv::mapper;

// The quantile and categorical classes come from their own modules, so loading this one loads
// those two first. from_meta builds the sub-transformers with them, and check_invariants tests the
// inverse one against the quantile class.
struct Uses {
    py::object tf = qv::tensorflow();
    // Both round toward minus infinity, which times before 1970 depend on: -1 second is day -1
    // with 86399 seconds of the day passed, where truncation would give day 0 and a negative time.
    py::object floordiv = tf.attr("math").attr("floordiv"), floormod = tf.attr("math").attr("floormod");
    py::object transformer = qm::transformer_base();
    py::object quantile_transformer =
        qv::import("quorvel3.transformer.transformers.quantile_mapper").attr("QuantileTransformer");
    py::object categorical_transformer =
        qv::import("quorvel3.transformer.transformers.categorical_mapper").attr("CategoricalTransformer");
    const ck::MetaClasses& meta_classes = ck::meta_classes();  // filled while the module loads
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Preprocessing layer to create additional exogenous features from a UNIX timestamp\n\n"
    "Forward, the timestamp becomes its quantile feature, followed by one one-hot feature per calendar part "
    "kept; inverse, the timestamp is rebuilt from its feature alone.";

// The five calendar parts of seconds since 1970-01-01 00:00:00 UTC, as int32 tensors of the
// input's shape: proleptic Gregorian calendar, no time zone, Monday 0, astronomical years.
py::dict calendar_parts(py::object seconds) {
    const auto& tf = uses().tf;
    const auto& fd = uses().floordiv;
    const auto& fm = uses().floormod;
    py::object cast = tf.attr("cast"), int32 = tf.attr("int32");
    auto times = [](long k, const py::object& a) { return py::int_(k) * a; };
    // Whole seconds first: the float remainder of a tiny negative time rounds up to 86400,
    // which would make hour 24 of the day before.
    if (seconds.attr("dtype").attr("is_floating").cast<bool>()) seconds = tf.attr("floor")(seconds);

    // Divided in the input's own dtype and narrowed afterwards: seconds outgrow int32 in 2038,
    // while the day count and the second of the day still fit. 951782400 seconds give day 11016
    // and time 0.
    py::object days = cast(fd(seconds, 86400), int32);
    py::object time = cast(fm(seconds, 86400), int32);
    // Moves day 0 back to 1 March of year 0. Years counted from March have the leap day at their
    // end, so the formulas below need no leap-year case. Day 11016 becomes 730484.
    py::object days_base = days + py::int_(719468);
    // 146097 days make 400 Gregorian years, after which the calendar repeats. 730484 lies in era
    // 4, with 146096 as the day of the era. Floor division keeps that day in 0..146096 for earlier
    // dates too.
    py::object era = fd(days_base, 146097);
    py::object doe = days_base - times(146097, era);
    // The corrections take out the leap days before dividing by 365, which gives 0..399. For day
    // 146096: 146096 - 100 + 4 - 1 = 145999, divided by 365 is 399, so the March-based year is 399
    // + 1600 = 1999.
    py::object yoe = fd(doe - fd(doe, 1460) + fd(doe, 36524) - fd(doe, 146096), 365);
    py::object year = yoe + times(400, era);
    // Days since 1 March, 0..365. In the example the years before take 145635 + 99 - 3 = 145731
    // days, which leaves 365.
    py::object doy = doe - (times(365, yoe) + fd(yoe, 4) - fd(yoe, 100));
    // Month index with March as 0 and February as 11: (5 * 365 + 2) / 153 rounds down to 11. Its
    // first day is (153 * 11 + 2) / 5 = 337, so the day of the month is 365 - 337 + 1 = 29.
    py::object days_since_march = fd(times(5, doy) + py::int_(2), 153);
    py::object day_of_month = doy - fd(times(153, days_since_march) + py::int_(2), 5) + py::int_(1);
    // 1 for January and February, the indexes 10 and 11, and 0 otherwise. The month is then the
    // index minus 9 or plus 3: 11 becomes 2, and 0 becomes 3.
    py::object past_december = fd(days_since_march, 10);
    py::object month = days_since_march + times(3, fm(past_december + py::int_(1), 2)) - times(9, past_december);
    py::object boolean = tf.attr("bool");
    // January and February belong to the next calendar year. A cast to bool is false for zero
    // alone, so the exclusive or is true just for months 1 and 2. The example ends as 29 February
    // 2000.
    year = year + cast(tf.attr("math").attr("logical_xor")(cast(month - py::int_(1), boolean),
                                                           cast(month - py::int_(2), boolean)),
                       int32);

    // In the order of the vocabulary's calendar parts, which names them.
    const py::object computed[] = {fd(time, 3600), fm(fm(days, 7) - py::int_(4), 7), day_of_month, month, year};
    // Compares the counts only. A change of order in either array would still compile and put
    // values under the wrong names.
    static_assert(sizeof(computed) / sizeof(computed[0]) == std::size(ck::kCalendarParts));
    py::dict parts;
    // Day 0 was a Thursday: (0 - 4) mod 7 gives 3 in the weekday entry, which is Thursday when
    // Monday is 0.
    for (size_t i = 0; i < std::size(computed); ++i) parts[ck::kCalendarParts[i].name] = computed[i];
    return parts;
}

// The key dtype of each part's lookup, by feature name: part metas stored as 64-bit integers
// give int64 tables, while the parts are int32.
py::dict part_key_dtypes(py::handle self) {
    py::dict dtypes;
    for (auto sub : self.attr("sub_transformers")) {
        py::object dtype = uses().tf.attr("as_dtype")(sub.attr("dtype"));
        // Leaves out sub-transformers with a float or string dtype. A lookup table refuses keys of
        // another dtype than its own, so forward_call casts a part to the dtype recorded here.
        if (!dtype.attr("is_integer").cast<bool>()) continue;
        for (auto name : sub.attr("columns")) dtypes[name] = dtype;
    }
    return dtypes;
}

// Runs each sub-transformer as a layer on xs and merges what it returns into xs.
void run_sub_transformers(py::handle self, py::dict& xs) {
    for (auto sub : self.attr("sub_transformers")) {
        // Calls the layer object, not its call method, so Keras builds the lookup tables on first
        // use. The result is merged explicitly, which works whether or not the sub-transformer
        // changed the dict it was given.
        py::dict result(sub(xs));
        for (auto item : result) xs[item.first] = item.second;
    }
}

py::object forward_call(py::handle self, py::dict& xs) {
    // Must come before the sub-transformers run, because the quantile one replaces the raw
    // timestamp in xs.
    py::dict parts = calendar_parts(xs[self.attr("_col")]);
    py::dict key_dtypes = part_key_dtypes(self);
    py::dict features;
    // Maps a part's name to its feature name. All five parts are computed, but just those in this
    // mapping go on.
    for (auto item : py::dict(self.attr("exogenous_features"))) {
        py::str name(item.second);
        py::object part = parts[item.first];
        if (key_dtypes.contains(name)) part = uses().tf.attr("cast")(part, key_dtypes[name]);
        features[name] = part;
    }
    // The integer parts are placed under their feature names, where the categorical
    // sub-transformers then find them and put one-hot features in their place.
    for (auto item : features) xs[item.first] = item.second;
    run_sub_transformers(self, xs);
    return std::move(xs);
}

py::object inverse_call(py::handle self, py::dict& xs) {
    run_sub_transformers(self, xs);
    py::object features = self.attr("features");
    py::dict outputs;
    // Unlike the forward direction, this returns a new dict with the transformer's own features.
    // The constructor empties the mapping for inverse, so that is the timestamp column alone.
    for (auto item : xs)
        if (features.contains(item.first)) outputs[item.first] = item.second;
    return std::move(outputs);
}

// The constructor's invariants; assertions, so skipped under python -O.
void check_invariants(py::handle self) {
    py::list values(self.attr("exogenous_features").attr("values")());
    // Feature names are keys in xs, so two parts with one name would overwrite each other.
    qv::check(py::len(py::set(values)) == py::len(values), [&] {
        return qv::cat("Values in exogenous_features ", qv::Repr{values},
                       " are not unique. Please ensure unique feature names are provided.");
    });
    // Keras' ListWrapper derives from list but keeps its items elsewhere: read it through its methods.
    py::object subs = self.attr("sub_transformers");
    auto count = py::len(subs);
    if (!qv::truthy(self.attr("inverse"))) {
        // One quantile transformer for the timestamp plus one transformer for each kept part:
        // three parts need four.
        qv::check(count == py::len(values) + 1, [&] {
            return qv::cat("DatetimeTransformer was not created with the correct number of sub_transformers, ", count,
                           ", for the number of features to process, ", py::len(values) + 1, ".");
        });
    } else {
        // The timestamp is rebuilt from its quantile feature, so one quantile transformer is
        // enough and calendar parts have no place here.
        qv::check(count == 1 && py::isinstance(subs[py::int_(0)], uses().quantile_transformer), [&] {
            return qv::cat("DatetimeTransformer should only be created with a single sub_transformer for the inverse "
                           "call. Was created with ",
                           count, ".");
        });
    }
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    const auto& given = a["exogenous_features"];
    // Inverse drops the mapping even if one is given; None and an empty mapping count as the same.
    bool keep = !qv::truthy(a["inverse"]) && !given.is_none() && py::len(given) > 0;
    // A plain dict, not Keras' tracking wrapper: it holds names only. Set before the base
    // constructor, which names the layer from `features`.
    py::object exogenous_features = keep ? given : py::dict();
    qv::set_untracked(self, "exogenous_features", exogenous_features);
    a.super().attr("__init__")(**a.keywords({"col", "inverse", "dtype", "sub_transformers"}));
    // Comes after the base constructor, which is what stores the sub-transformers being counted.
    check_invariants(self);
    return none();
}

py::object features(const Args& a) {
    // The timestamp's own column comes first, then the part features in the order of the mapping.
    // This needs the mapping on the instance, so it must be set before the layer is named.
    py::list names;
    names.append(a["self"].attr("_col"));
    for (auto name : a["self"].attr("exogenous_features").attr("values")()) names.append(name);
    return std::move(names);
}

py::object call(const Args& a) {
    // Borrowed, not copied: both directions write into the dict that was passed in.
    py::dict xs = py::reinterpret_borrow<py::dict>(a["xs"]);
    return qv::truthy(a["self"].attr("inverse")) ? inverse_call(a["self"], xs) : forward_call(a["self"], xs);
}

py::object get_config(const Args& a) {
    py::dict config = a.super().attr("get_config")();
    // A copy, so that editing the config leaves the layer alone. It is an empty dict when no part
    // is kept, and the constructor accepts that on the way back.
    config["exogenous_features"] = py::dict(a["self"].attr("exogenous_features"));
    return std::move(config);
}

py::object from_dict(const Args& a) {
    const auto& d = a["d"];
    // Children are rebuilt in the order of the config, and the constructor checks their number
    // against the mapping.
    py::object sub_transformers = qm::sub_transformers_of_config(d, a["cls"], a["inverse"]);
    py::object col = d[py::str("col")], dtype = d[py::str("dtype")];
    return a["cls"](py::arg("col") = col, py::arg("dtype") = dtype, py::arg("inverse") = a["inverse"],
                    py::arg("exogenous_features") = d[py::str("exogenous_features")],
                    py::arg("sub_transformers") = sub_transformers);
}

py::object from_meta(const Args& a) {
    const auto& meta = a["meta"];
    const auto& inverse = a["inverse"];
    py::dict kept;
    py::list sub_transformers;
    // Put first and called without a distribution, so the setting of the factory does not reach
    // the timestamp's quantile transformer.
    sub_transformers.append(uses().quantile_transformer.attr("from_meta")(meta.attr("unix_meta"), inverse));
    if (!qv::truthy(inverse)) {
        // One callback fills the mapping and the list together, so their sizes meet the
        // constructor's count and their orders match. For inverse it is skipped, which leaves the
        // single quantile transformer that direction requires.
        ck::for_each_kept_calendar_part(meta, [&](const ck::CalendarPart& part, py::handle part_meta) {
            kept[part.name] = part_meta.attr("name");
            sub_transformers.append(uses().categorical_transformer.attr("from_meta")(part_meta, inverse));
        });
    }
    return a["cls"](py::arg("col") = meta.attr("name"), py::arg("dtype") = qm::layer_dtype_of(meta),
                    py::arg("inverse") = inverse,
                    py::arg("exogenous_features") = py::len(kept) > 0 ? py::object(kept) : none(),
                    py::arg("sub_transformers") = sub_transformers);
}

}  // namespace

QUORVEL_MODULE(datetime_mapper, m) {
    // The annotations read as they would in Python source: forward references by name.
    using ann = py::str;
    // The datetime meta class has to be available at this point, because the base class is
    // subscripted with it.
    py::object base = uses().transformer[ck::meta_class(ck::MetaKind::datetime)];
    qv::ClassBuilder(m, "DatetimeTransformer", py::make_tuple(base))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("col").annotated(ann("str")).exact(qv::str_), arg("inverse").annotated(ann("bool")),
                 arg("dtype").annotated(ann("tf.DType")),
                 arg("exogenous_features", none())
                     .annotated(ann("Optional[Dict[str, str]]"))
                     .exact(qv::dict_)
                     .or_none(),
                 arg("sub_transformers", none()).annotated(ann("Optional[Sequence[Transformer]]"))},
                init,
                "Initialise the DatetimeTransformer.\n\n"
                "Args:\n"
                "    col: input column name to be processed.\n"
                "    inverse: If true, the transformer is inverted.\n"
                "    dtype: dtype of the input data, must be of numeric type.\n"
                "    exogenous_features: mapping of exogenous feature types to feature names.\n"
                "    sub_transformers: Transformers corresponding to exogenous_features in dataset.")
        .property("columns", qm::own_column, "Input column names to be processed.")
        .property("features", features, "Features created by the transformer.")
        .method("call",
                {arg("self"), arg("xs").annotated(ann("Dict[str, tf.Tensor]")).exact(qv::dict_), qv::varargs(),
                 qv::varkw()},
                call, "Create exogenous features from a UNIX timestamp or inverse the transformation.", false,
                ann("Dict[str, tf.Tensor]"))
        .method("get_config", {arg("self")}, get_config, "Return config dictionary for the transformer.", false,
                ann("Dict[str, Any]"))
        .classmethod("from_dict",
                     {arg("cls"), arg("d").annotated(ann("Dict[str, Any]")).exact(qv::dict_),
                      arg("inverse").annotated(ann("bool"))},
                     from_dict, "Create DatetimeTransformer from config dictionary.", false,
                     ann("'DatetimeTransformer'"))
        .classmethod("from_meta", {arg("cls"), arg("meta"), arg("inverse").annotated(ann("bool"))}, from_meta,
                     "Create DatetimeTransformer from a meta.", false, ann("'DatetimeTransformer'"))
        .build_into(m);
}
