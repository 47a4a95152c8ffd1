// TransformerFactory: the rule that gives every meta its transformers. Loading this module loads
// every transformer class, which the class registry needs before a config map is read back.
#include <quorvel/support.hpp>

#include <string>

#include "mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;

const char* const kInitDoc =
    "Initialise TransformerFactory.\n"
    "\n"
    "Args:\n"
    "    quantile_distribution: Distribution used to compute quantiles.\n"
    "        One of {'normal', 'uniform'}.";

const char* const kGetDoc =
    "Returns the correct transformer based on the meta type.\n"
    "\n"
    "Args:\n"
    "    meta: Meta object for the column.\n"
    "    inverse: If true, the transformer is inverted.";

// The classes the rule reads, looked up once when the module loads.
struct Classes {
    py::object AffineMeta, BooleanMeta, CategoricalMeta, ConstantMeta, DatetimeMeta, MissingValueMeta;
    py::object BooleanTransformer, CategoricalTransformer, ConstantTransformer, DatetimeTransformer,
        MissingValueTransformer, PassThroughTransformer, QuantileTransformer;
};

// An evenly spaced, all-distinct integer column without missing values: its raw values are the feature.
bool is_identifier_like(py::handle meta) {
    py::object intervals = meta.attr("intervals");
    return !intervals.is_none() && py::len(intervals) == 1 && meta.attr("missing_value_profile").is_none();
}

py::list affine_transformers(const Classes& c, py::handle self, py::handle meta, py::handle inverse) {
    py::list result;
    if (is_identifier_like(meta)) {
        result.append(c.PassThroughTransformer.attr("from_meta")(meta));
        return result;
    }
    py::object quantile = c.QuantileTransformer.attr("from_meta")(meta, inverse, self.attr("quantile_distribution"));
    py::object imputer;
    if (!meta.attr("missing_value_profile").is_none())
        imputer = c.MissingValueTransformer.attr("from_meta")(
            meta, inverse, py::arg("sampling_distribution") = quantile.attr("distribution"));
    result.append(quantile);
    if (imputer) result.append(imputer);
    return result;
}

py::object get_transformer(const Classes& c, const Args& a) {
    const auto& self = a["self"];
    const auto& meta = a["meta"];
    const auto& inverse = a["inverse"];
    if (py::isinstance(meta, c.AffineMeta)) return affine_transformers(c, self, meta, inverse);
    py::object maker;
    if (py::isinstance(meta, c.DatetimeMeta)) {
        maker = c.DatetimeTransformer;
    } else if (py::isinstance(meta, c.BooleanMeta)) {
        maker = c.BooleanTransformer;
    } else if (py::isinstance(meta, c.CategoricalMeta) || py::isinstance(meta, c.MissingValueMeta)) {
        maker = c.CategoricalTransformer;
    } else if (py::isinstance(meta, c.ConstantMeta)) {
        maker = c.ConstantTransformer;
    } else {
        qv::not_implemented(qv::cat("Unrecognized meta type ", qv::type_name(py::type::handle_of(meta))));
    }
    py::list result;
    result.append(maker.attr("from_meta")(meta, inverse));
    return std::move(result);
}

}  // namespace

QUORVEL_MODULE(mapper_factory, m) {
    auto metas = qv::import("quorvel3.meta");
    auto mappers = qv::import("quorvel3.transformer.transformers");
    Classes c;
    c.AffineMeta = metas.attr("AffineMeta");
    c.BooleanMeta = metas.attr("BooleanMeta");
    c.CategoricalMeta = metas.attr("CategoricalMeta");
    c.ConstantMeta = metas.attr("ConstantMeta");
    c.DatetimeMeta = metas.attr("DatetimeMeta");
    c.MissingValueMeta = metas.attr("MissingValueMeta");
    c.BooleanTransformer = mappers.attr("BooleanTransformer");
    c.CategoricalTransformer = mappers.attr("CategoricalTransformer");
    c.ConstantTransformer = mappers.attr("ConstantTransformer");
    c.DatetimeTransformer = mappers.attr("DatetimeTransformer");
    c.MissingValueTransformer = mappers.attr("MissingValueTransformer");
    c.PassThroughTransformer = mappers.attr("PassThroughTransformer");
    c.QuantileTransformer = mappers.attr("QuantileTransformer");

    auto typing = qv::import("typing");
    py::object Transformer = qv::mapper::transformer_base();
    qv::ClassBuilder(m, "TransformerFactory", py::make_tuple())
        .doc("Chooses and builds the transformers of a column from its meta.")
        .method("__init__", {arg("self"), arg("quantile_distribution").annotated(qv::import("builtins").attr("str"))},
                [](const Args& a) {
                    qv::require_str(a["quantile_distribution"], "quantile_distribution");
                    a["self"].attr("quantile_distribution") = a["quantile_distribution"];
                    return py::object(py::none());
                },
                kInitDoc)
        .method("get_transformer",
                {arg("self"), arg("meta").annotated(metas.attr("Meta")),
                 arg("inverse").annotated(qv::import("builtins").attr("bool"))},
                [c](const Args& a) { return get_transformer(c, a); }, kGetDoc, false,
                typing.attr("List")[Transformer])
        .build_into(m);
}
