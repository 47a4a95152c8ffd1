// SamplingModel: a high-cardinality categorical column drawn row by row from the category
// frequencies recorded in its meta, with its missing-value indicator drawn from its profile.
#include <quorvel/support.hpp>

#include "learner_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace ql = qv::learners;

// Turns a categorical column's recorded frequencies into one-row tensors and draws category
// indexes from them through TensorFlow. Construction checks the meta and leaves the tensors None,
// fit fills them from the meta alone, and drawing raises an error while the tensor it needs is
// still None. Sampling makes one draw for the values and, when the column has a missing-value
// profile, a second for the indicator, then merges both into one dict. The slice drawer builds on
// the same sampling method. The Python objects gathered in this struct are shared by the functions
// below.
struct Uses {
    py::object tf = qv::tensorflow();
    py::object list = qv::builtin("list");
    py::object int_ = qv::builtin("int");
    py::object str = qv::builtin("str");
    py::object typing = qv::import("typing");
    py::object type_map = qv::import("quorvel3.storage_kind").attr("storage_kind_to_tf_type_map");
    py::object meta_collection = qv::import("quorvel3.meta").attr("MetaCollection");
    py::object assert_config = qv::import("quorvel3.utils").attr("assert_dict_is_config_for_class");
    py::object categorical_meta = qv::import("quorvel3.meta").attr("CategoricalMeta");
    py::object model = qv::import("quorvel3.model").attr("Model");
};
// Called from function bodies only, not from a namespace-scope initialiser, so the imports in Uses
// wait until the module is being set up and an interpreter is there to run them.
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Model that samples the unique values of one column.\n"
    "\n"
    "Metas corresponding to the column must be CategoricalMeta.\n"
    "\n"
    "Attributes:\n"
    "    meta: The meta for the column that this model is sampling.\n"
    "    tf_frequencies: Frequencies of the categories, as a tensor of shape (1, K).\n"
    "    tf_missing_value_frequencies: Frequencies of the missing-value indicator, as a tensor of\n"
    "        shape (1, M + 1), or None when the column has no missing values.\n"
    "    name: Name of the model.";

const char* const kDrawDoc =
    "Sample the categories or missing values.\n"
    "\n"
    "Draws are based on tf_frequencies or tf_missing_value_frequencies. missing_values decides\n"
    "whether the 0th category may be drawn: it may for the missing-value indicator, where it stands\n"
    "for a present value, and it may not for the value column, where it is the placeholder for\n"
    "missing values (which should not be sampled).\n"
    "\n"
    "Args:\n"
    "    num_rows: Number of rows to sample.\n"
    "    seed: Random seed to use; None draws unseeded.\n"
    "    missing_values: Whether to sample the missing-value indicator instead of the categories.\n"
    "\n"
    "Returns:\n"
    "    Dict with one key: the column (or its indicator) and its sampled indexes.";

const char* const kFitDoc =
    "Fit the model.\n"
    "\n"
    "For this model fitting only converts the frequencies to tensors that can be sampled from.";

const char* const kInitDoc =
    "Initialise the SamplingModel.\n"
    "\n"
    "Args:\n"
    "    profile_collection: MetaCollection holding the one CategoricalMeta of the column.\n"
    "    name: Name of the model, defaults to \"SamplingModel\".";

const char* const kSampleDoc =
    "Sample from the model.\n"
    "\n"
    "Args:\n"
    "    num_rows: Number of rows to sample.\n"
    "    seed: Random seed to use (0 is a seed too); None draws unseeded. The values and the indicator\n"
    "        draw under seed pairs of their own, mixed from the seed and the column's name, so that\n"
    "        columns sampled under one seed are drawn independently of each other.\n"
    "\n"
    "Returns:\n"
    "    Dict of the column's category indexes and, when it has missing values, its indicator.";

// A one-row float32 tensor of the values.
py::object as_row_tensor(py::list values) {
    // The categorical draws expect logits of shape (batch, classes), so the values are wrapped in
    // an outer list of one row: [0.5, 0.3, 0.2] becomes a tensor of shape (1, 3). The dtype is
    // given explicitly because whole-number frequencies would otherwise become an integer tensor,
    // which the logarithm does not accept.
    py::list row;
    row.append(values);
    return uses().tf.attr("convert_to_tensor")(row, py::arg("dtype") = uses().tf.attr("float32"));
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    // The test is for truthiness, so an empty name gets the default just as None does.
    py::object name = qv::truthy(a["name"]) ? a["name"] : py::str("SamplingModel");
    a.super().attr("__init__")(a["profile_collection"], py::arg("name") = name);
    py::list metas = a["profile_collection"].attr("metas");
    // The count is checked before metas[0] is read, so an empty collection gets this message
    // instead of an index error.
    if (py::len(metas) != 1)
        qv::value_error(qv::cat("SamplingModel can only be used with a single CategoricalMeta. Received ",
                                py::len(metas), " metas."));
    py::object meta = metas[0];
    self.attr("meta") = meta;
    if (!py::isinstance(meta, uses().categorical_meta))
        qv::value_error(qv::cat("SamplingModel can only be used with categorical meta. Received meta '",
                                meta.attr("name"), "' which is a ", qv::type_name(py::type::handle_of(meta))));
    // None marks a tensor as not yet fitted, and sample_categories_or_missing tests for it. The
    // attributes have to exist from construction on, or that test would fail with an attribute
    // error instead of the message asking for a fit.
    self.attr("tf_frequencies") = none();
    self.attr("tf_missing_value_frequencies") = none();
    return none();
}

// Lists the value column first and then the indicator column, if there is one. These are the same
// names that sample uses as keys, so the two must change together.
py::object cols(const Args& a) {
    py::object meta = a["self"].attr("meta");
    py::list cols;
    cols.append(meta.attr("name"));
    py::object profile = meta.attr("missing_value_profile");
    if (!profile.is_none()) cols.append(profile.attr("name"));
    return std::move(cols);
}

py::object fit(const Args& a) {
    const auto& self = a["self"];
    py::object meta = self.attr("meta");
    // The list holds the K real categories without a slot for the missing placeholder, which is
    // why the draw is shifted up by one later.
    self.attr("tf_frequencies") = as_row_tensor(uses().list(meta.attr("frequencies")));
    py::object profile = meta.attr("missing_value_profile");
    // Without a profile the indicator tensor keeps the None from construction, and sample makes no
    // indicator draw.
    if (profile.is_none()) return self;
    // Slot 0: rows holding a value; slot k: rows missing in the k-th way.
    double missing = profile.attr("proportion_missing").cast<double>();
    py::list indicator;
    // The profile's frequencies are shares among the missing rows, so each is scaled by the
    // proportion missing. With 0.25 missing and shares [0.6, 0.4] the row becomes [0.75, 0.15,
    // 0.1], which again sums to 1.
    indicator.append(py::float_(1.0 - missing));
    for (auto frequency : profile.attr("frequencies")) indicator.append(py::float_(frequency.cast<double>() * missing));
    self.attr("tf_missing_value_frequencies") = as_row_tensor(indicator);
    return self;
}

py::object fit_spark(const Args& a) {
    const auto& self = a["self"];
    // Goes through the Python attribute, so a subclass that overrides fit is respected. Passing
    // None for data is enough because fit above reads nothing but the meta.
    self.attr("fit")(py::arg("data") = none(), **a.keywords({"epochs", "steps_per_epoch"}));
    return self;
}

py::object sample_categories_or_missing(const Args& a) {
    const auto& self = a["self"];
    const auto& tf = uses().tf;
    // This one flag selects the tensor, the dtype, the seed stream, the shift and the output key.
    // They have to agree, or indicator draws would be shifted or stored like category indexes.
    bool indicator = qv::truthy(a["missing_values"]);
    py::object frequencies = self.attr(indicator ? "tf_missing_value_frequencies" : "tf_frequencies");
    // An indicator draw requested directly for a column without a missing-value profile ends here
    // too, even after fit, because its tensor stays None.
    if (frequencies.is_none())
        qv::value_error(qv::cat(qv::type_name(py::type::handle_of(self)), " '", self.attr("name"),
                                "' has not been fitted. Please call `fit` or `fit_spark` before calling sample."));
    py::object meta = self.attr("meta");
    // A zero frequency gives minus infinity: that slot is never drawn.
    py::object logits = tf.attr("math").attr("log")(frequencies);
    // The draw operations give int32 or int64 only. Values use int64 when the column's observed
    // type maps to it and int32 otherwise; the indicator is int32 whatever the column's type.
    bool wide = !indicator && py::object(uses().type_map[meta.attr("observed_dtype")]).equal(tf.attr("int64"));
    py::object dtype = tf.attr(wide ? "int64" : "int32");
    py::object random = tf.attr("random"), draws;
    const auto& seed = a["seed"];
    // Compared with None and not tested for truthiness, so that seed 0 takes the stateless branch
    // and gives repeatable rows.
    if (seed.is_none()) {
        draws = random.attr("categorical")(logits, py::arg("num_samples") = a["num_rows"], py::arg("dtype") = dtype);
    } else {
        // Each column's values and indicator take seed pairs of their own, mixed from the column's
        // name (which its configuration and a pickled model keep): with one pair for all, every such
        // column would draw the same uniform numbers, tying their categories and their missing rows.
        long long stream = qv::stream_seed(meta.attr("name").cast<std::string>(), indicator ? 1 : 0);
        // The stateless operation takes a seed of exactly two integers, here the caller's seed and
        // the column's stream. It depends on nothing else that is random, so equal arguments
        // repeat the same rows.
        draws = random.attr("stateless_categorical")(logits, py::arg("num_samples") = a["num_rows"],
                                                     py::arg("seed") = py::make_tuple(seed, stream),
                                                     py::arg("dtype") = dtype);
    }
    // The value column's slot 0 is the placeholder of a missing value: categories start at 1.
    py::object shifted = tf.attr("add")(draws, tf.attr("constant")(indicator ? 0 : 1, py::arg("dtype") = dtype));
    py::object key = indicator ? meta.attr("missing_value_profile").attr("name") : meta.attr("name");
    py::dict out;
    // The draw has shape (1, num_rows); the reshape drops the leading axis and leaves one value
    // per row.
    out[key] = tf.attr("reshape")(shifted, py::make_tuple(a["num_rows"]));
    return std::move(out);
}

py::object sample(const Args& a) {
    const auto& self = a["self"];
    // Looked up on self by its registered name, so an override in a subclass serves both draws
    // below.
    py::object draw = self.attr("_sample_categories_or_missing");
    py::dict out = draw(**a.keywords({"num_rows", "seed"}), py::arg("missing_values") = false);
    // Both calls receive the same seed, and the stream number keeps them apart. The indicator has
    // its own key, so the update adds an entry next to the values and does not replace them.
    if (!self.attr("meta").attr("missing_value_profile").is_none())
        out.attr("update")(draw(**a.keywords({"num_rows", "seed"}), py::arg("missing_values") = true));
    return std::move(out);
}

// `_slice_drawer`: a seeded draw is one stateless draw of all rows (a few bytes a row), drawn once and
// sliced, so that its rows are those `sample` gives; an unseeded one draws each slice afresh.
py::object slice_drawer(const Args& a) {
    py::object self = a["self"];
    long long total = a["num_rows"].cast<long long>(), slice_rows = a["slice_rows"].cast<long long>();
    const std::string module = "quorvel3.model.models.draw_learner";
    // The whole sample is drawn here, before any slice is asked for. The arguments are passed by
    // position, so sample must keep num_rows before seed.
    if (!a["seed"].is_none())
        return qv::drawer_of_whole(module, self.attr("sample")(a["num_rows"], a["seed"]), total, slice_rows);
    // The closure holds its own reference to the model, which therefore lives as long as the
    // returned function. Asking for the same index twice gives different rows, since each call
    // draws again without a seed.
    return qv::make_function(module, "SamplingModel.slice_of_sample", {arg("index")},
                             [self, total, slice_rows](const Args& d) {
                                 auto [first, end] = qv::slice_bounds(d["index"].cast<long long>(), slice_rows, total);
                                 return self.attr("sample")(py::int_(end - first), none());
                             });
}

py::object get_config(const Args& a) {
    // Starts from the base class's dictionary and adds to it, so entries the base class supplies
    // are kept.
    py::dict config = a.super().attr("get_config")();
    ql::add_identity(config, a["self"]);
    return std::move(config);
}

py::object from_config(const Args& a) {
    const auto& config = a["config"];
    py::object collection = ql::profiles_of_config(config, a["cls"], uses().assert_config, uses().meta_collection);
    // Calls cls, so a subclass rebuilds as itself. The configuration holds no tensors from here:
    // construction sets them to None, and the new model needs fit before it can sample.
    return a["cls"](py::arg("profile_collection") = collection, py::arg("name") = config["name"]);
}

}  // namespace

QUORVEL_MODULE(draw_learner, m) {
    const auto& in = uses();
    py::object optional_int = in.typing.attr("Optional")[in.int_];
    // The argument names registered here are the keys the functions read through a[...], and the
    // name _sample_categories_or_missing is looked up as a string by sample. Renaming one side
    // alone breaks the call at run time, not at compile time.
    qv::ClassBuilder(m, "SamplingModel", py::make_tuple(in.model))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("profile_collection").annotated(in.meta_collection),
                 arg("name", none()).annotated(in.typing.attr("Optional")[in.str]).exact(qv::str_).or_none()},
                init, kInitDoc)
        .property("cols", cols)
        .property("trained_cols", ql::no_trained_cols, "None: the model fits from its meta alone.")
        .method("fit", ql::fit_params(), fit, kFitDoc)
        .method("fit_spark", ql::fit_spark_params(), fit_spark,
                "Proxy through to fit as we don't need to fit the model on spark.")
        .method("_sample_categories_or_missing",
                {arg("self"), arg("num_rows").annotated(in.int_).exact(qv::int_),
                 arg("seed", none()).annotated(optional_int).exact(qv::int_).or_none(),
                 arg("missing_values", false)},
                sample_categories_or_missing, kDrawDoc)
        .method("sample",
                {arg("self"), arg("num_rows").annotated(in.int_).exact(qv::int_),
                 arg("seed", none()).annotated(optional_int).exact(qv::int_).or_none()},
                sample, kSampleDoc)
        .method("_slice_drawer",
                ql::slice_drawer_params(),
                slice_drawer,
                "A function of a slice's index that gives that slice of a sample of num_rows rows in slices of\n"
                "slice_rows: seeded, the rows of one draw of them all; unseeded, drawn afresh.")
        .method("get_config", {arg("self")}, get_config,
                "Get a dictionary of the attributes that define the SamplingModel.")
        .classmethod("from_config", ql::from_config_params(), from_config,
                     "Create a SamplingModel from a dictionary of it's attributes.")
        .build_into(m);
}
