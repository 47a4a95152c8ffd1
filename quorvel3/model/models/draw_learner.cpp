// SamplingModel: a high-cardinality categorical column drawn row by row from the category
// frequencies recorded in its meta, with its missing-value indicator drawn from its profile.
#include <quorvel/support.hpp>

#include "learner_support.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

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

void require_draw_arguments(const Args& a) {
    qv::require_int(a["num_rows"], "num_rows");
    qv::require_exact(a["seed"], &PyLong_Type, "seed", true);
}

}  // namespace

QUORVEL_MODULE(draw_learner, m) {
    auto tf = qv::import("tensorflow");
    auto builtins = qv::import("builtins");
    auto typing = qv::import("typing");
    py::object type_map = qv::import("quorvel3.storage_kind").attr("storage_kind_to_tf_type_map");
    auto meta_package = qv::import("quorvel3.meta");
    py::object MetaCollection = meta_package.attr("MetaCollection");
    py::object CategoricalMeta = meta_package.attr("CategoricalMeta");
    py::object Model = qv::import("quorvel3.model").attr("Model");
    py::object int_ = builtins.attr("int"), str = builtins.attr("str");
    py::object optional_int = typing.attr("Optional")[int_];

    auto as_row_tensor = [tf](py::list values) {
        py::list row;
        row.append(values);
        return tf.attr("convert_to_tensor")(row, py::arg("dtype") = tf.attr("float32"));
    };

    qv::ClassBuilder builder(m, "SamplingModel", py::make_tuple(Model));
    auto cell = builder.class_cell();
    builder.doc(kDoc)
        .method(
            "__init__",
            {arg("self"), arg("profile_collection").annotated(MetaCollection),
             arg("name", none()).annotated(typing.attr("Optional")[str])},
            [=](const Args& a) {
                const auto& self = a["self"];
                qv::require_exact(a["name"], &PyUnicode_Type, "name", true);
                py::object name = py::bool_(a["name"]) ? a["name"] : py::str("SamplingModel");
                qv::super(*cell, self).attr("__init__")(a["profile_collection"], py::arg("name") = name);
                py::list metas = a["profile_collection"].attr("metas");
                if (py::len(metas) != 1)
                    qv::value_error(qv::cat("SamplingModel can only be used with a single CategoricalMeta. Received ",
                                            py::len(metas), " metas."));
                py::object meta = metas[0];
                self.attr("meta") = meta;
                if (!py::isinstance(meta, CategoricalMeta))
                    qv::value_error(qv::cat("SamplingModel can only be used with categorical meta. Received meta '",
                                            meta.attr("name"), "' which is a ", qv::type_name(py::type::handle_of(meta))));
                self.attr("tf_frequencies") = none();
                self.attr("tf_missing_value_frequencies") = none();
                return none();
            },
            "Initialise the SamplingModel.\n"
            "\n"
            "Args:\n"
            "    profile_collection: MetaCollection holding the one CategoricalMeta of the column.\n"
            "    name: Name of the model, defaults to \"SamplingModel\".")
        .property("cols",
                  [](const Args& a) {
                      py::object meta = a["self"].attr("meta");
                      py::list cols;
                      cols.append(meta.attr("name"));
                      py::object profile = meta.attr("missing_value_profile");
                      if (!profile.is_none()) cols.append(profile.attr("name"));
                      return py::object(cols);
                  })
        .method(
            "fit",
            {arg("self"), arg("data"), arg("epochs"), arg("steps_per_epoch"), arg("callbacks", none()),
             arg("verbose", py::int_(0))},
            [=](const Args& a) {
                const auto& self = a["self"];
                py::object meta = self.attr("meta");
                self.attr("tf_frequencies") = as_row_tensor(builtins.attr("list")(meta.attr("frequencies")));
                py::object profile = meta.attr("missing_value_profile");
                if (profile.is_none()) return self;
                // Slot 0: rows holding a value; slot k: rows missing in the k-th way.
                double missing = profile.attr("proportion_missing").cast<double>();
                py::list indicator;
                indicator.append(py::float_(1.0 - missing));
                for (auto frequency : profile.attr("frequencies"))
                    indicator.append(py::float_(frequency.cast<double>() * missing));
                self.attr("tf_missing_value_frequencies") = as_row_tensor(indicator);
                return self;
            },
            kFitDoc)
        .method(
            "fit_spark",
            {arg("self"), arg("table_source"), arg("mapper_collection"), arg("profile_collection"), arg("batch_size"),
             arg("epochs"), arg("steps_per_epoch"), arg("num_workers"), arg("callbacks", none()),
             arg("verbose", py::int_(0))},
            [](const Args& a) {
                const auto& self = a["self"];
                self.attr("fit")(py::arg("data") = none(), py::arg("epochs") = a["epochs"],
                                 py::arg("steps_per_epoch") = a["steps_per_epoch"]);
                return self;
            },
            "Proxy through to fit as we don't need to fit the model on spark.")
        .method(
            "_sample_categories_or_missing",
            {arg("self"), arg("num_rows").annotated(int_), arg("seed", none()).annotated(optional_int),
             arg("missing_values", py::bool_(false))},
            [=](const Args& a) {
                const auto& self = a["self"];
                require_draw_arguments(a);
                bool indicator = py::bool_(a["missing_values"]);
                py::object frequencies = self.attr(indicator ? "tf_missing_value_frequencies" : "tf_frequencies");
                if (frequencies.is_none())
                    qv::value_error(qv::cat(qv::type_name(py::type::handle_of(self)), " '", self.attr("name"),
                                            "' has not been fitted. Please call `fit` or `fit_spark` before calling "
                                            "sample."));
                py::object meta = self.attr("meta");
                // A zero frequency gives minus infinity: that slot is never drawn.
                py::object logits = tf.attr("math").attr("log")(frequencies);
                bool wide = !indicator && py::object(type_map[meta.attr("observed_dtype")]).equal(tf.attr("int64"));
                py::object dtype = tf.attr(wide ? "int64" : "int32");
                py::object random = tf.attr("random"), draws;
                const auto& seed = a["seed"];
                if (seed.is_none()) {
                    draws = random.attr("categorical")(logits, py::arg("num_samples") = a["num_rows"],
                                                       py::arg("dtype") = dtype);
                } else {
                    // Values and indicator take seed pairs of their own: one pair would give the j-th
                    // value and the j-th indicator the same uniform number, tying missing rows to the
                    // first categories.
                    draws = random.attr("stateless_categorical")(logits, py::arg("num_samples") = a["num_rows"],
                                                                 py::arg("seed") = py::make_tuple(seed, indicator ? 1 : 0),
                                                                 py::arg("dtype") = dtype);
                }
                // The value column's slot 0 is the placeholder of a missing value: categories start at 1.
                py::object shifted = tf.attr("add")(draws, tf.attr("constant")(indicator ? 0 : 1, py::arg("dtype") = dtype));
                py::dict out;
                py::object key = indicator ? py::object(meta.attr("missing_value_profile").attr("name")) : py::object(meta.attr("name"));
                out[key] = tf.attr("reshape")(shifted, py::make_tuple(a["num_rows"]));
                return py::object(out);
            },
            kDrawDoc)
        .method(
            "sample", {arg("self"), arg("num_rows").annotated(int_), arg("seed", none()).annotated(optional_int)},
            [](const Args& a) {
                const auto& self = a["self"];
                require_draw_arguments(a);
                py::dict out = self.attr("_sample_categories_or_missing")(
                    py::arg("num_rows") = a["num_rows"], py::arg("seed") = a["seed"], py::arg("missing_values") = false);
                if (!self.attr("meta").attr("missing_value_profile").is_none())
                    out.attr("update")(self.attr("_sample_categories_or_missing")(
                        py::arg("num_rows") = a["num_rows"], py::arg("seed") = a["seed"],
                        py::arg("missing_values") = true));
                return py::object(out);
            },
            "Sample from the model.\n"
            "\n"
            "Args:\n"
            "    num_rows: Number of rows to sample.\n"
            "    seed: Random seed to use; None draws unseeded.\n"
            "\n"
            "Returns:\n"
            "    Dict of the column's category indexes and, when it has missing values, its indicator.")
        .method(
            "get_config", {arg("self")},
            [cell](const Args& a) {
                const auto& self = a["self"];
                py::dict config = qv::super(*cell, self).attr("get_config")();
                qv::learners::add_identity(config, self);
                return py::object(config);
            },
            "Get a dictionary of the attributes that define the SamplingModel.")
        .classmethod(
            "from_config", {arg("cls"), arg("config"), arg("custom_objects", none())},
            [=](const Args& a) {
                const auto& config = a["config"];
                py::object collection = qv::learners::profiles_of_config(config, a["cls"]);
                return a["cls"](py::arg("profile_collection") = collection, py::arg("name") = config["name"]);
            },
            "Create a SamplingModel from a dictionary of it's attributes.")
        .build_into(m);
}
