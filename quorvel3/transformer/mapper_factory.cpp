// TransformerFactory: the rule that gives every meta its transformers. Loading this module loads
// every transformer class, which the class registry needs before a config map is read back.
#include <quorvel/support.hpp>

#include "../column_kinds.hpp"
#include "mapper_contract.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

// Python objects the rules below need, fetched by import when the struct is built. The module body
// already calls uses() for its annotations, so these imports run while the module loads and a
// failing import shows up there, not in the first get_transformer call.
struct Uses {
    const ck::MetaClasses& meta_classes = ck::meta_classes();  // filled while the module loads
    py::object meta = qv::import("quorvel3.meta").attr("Meta");
    py::object mappers = qv::import("quorvel3.transformer.transformers");
    py::object boolean_transformer = mappers.attr("BooleanTransformer");
    py::object categorical_transformer = mappers.attr("CategoricalTransformer");
    py::object constant_transformer = mappers.attr("ConstantTransformer");
    py::object datetime_transformer = mappers.attr("DatetimeTransformer");
    py::object missing_value_transformer = mappers.attr("MissingValueTransformer");
    py::object pass_through_transformer = mappers.attr("PassThroughTransformer");
    py::object quantile_transformer = mappers.attr("QuantileTransformer");
    py::object transformer = qv::mapper::transformer_base();
    py::object list_of = qv::import("typing").attr("List");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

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

py::object init(const Args& a) {
    // Kept as given; affine_transformers reads the attribute again at each call and hands it to
    // the quantile transformer.
    a["self"].attr("quantile_distribution") = a["quantile_distribution"];
    return none();
}

// An evenly spaced, all-distinct integer column without missing values: its raw values are the feature.
bool is_identifier_like(py::handle meta) {
    py::object intervals = meta.attr("intervals");
    // The None test has to come first, because py::len raises on None.
    return !intervals.is_none() && py::len(intervals) == 1 && meta.attr("missing_value_profile").is_none();
}

py::list affine_transformers(py::handle self, py::handle meta, py::handle inverse) {
    const Uses& u = uses();
    py::list result;
    // This branch passes on neither the direction nor the distribution and ends the function, so
    // such a column gets no quantile transformer and no imputer.
    if (is_identifier_like(meta)) {
        result.append(u.pass_through_transformer.attr("from_meta")(meta));
        return result;
    }
    // Built ahead of the imputer, which takes its sampling distribution from this transformer's
    // attribute and not from the factory's.
    py::object quantile = u.quantile_transformer.attr("from_meta")(meta, inverse, self.attr("quantile_distribution"));
    // A default-constructed py::object is a null handle, not None; it tests false below unless an
    // imputer is made.
    py::object imputer;
    if (!meta.attr("missing_value_profile").is_none())
        imputer = u.missing_value_transformer.attr("from_meta")(
            meta, inverse, py::arg("sampling_distribution") = quantile.attr("distribution"));
    result.append(quantile);
    if (imputer) result.append(imputer);
    return result;
}

// The one transformer that the class `maker` makes from the meta in the factory's direction.
template <py::object Uses::*maker>
py::list one_made_by(py::handle, py::handle meta, py::handle inverse) {
    // The template argument points to a member of Uses and is resolved through uses() at call
    // time. The rule table can therefore hold plain function pointers and touches no Python object
    // when it is initialised.
    py::list result;
    result.append((uses().*maker).attr("from_meta")(meta, inverse));
    return result;
}

// The signature carries self for affine_transformers, which reads the distribution from it;
// one_made_by ignores it.
struct Rule {
    ck::MetaKind kind;
    py::list (*transformers)(py::handle self, py::handle meta, py::handle inverse);
};

// Tested in this order, first match wins.
const Rule kRules[] = {
    {ck::MetaKind::affine, affine_transformers},
    {ck::MetaKind::datetime, one_made_by<&Uses::datetime_transformer>},
    {ck::MetaKind::boolean, one_made_by<&Uses::boolean_transformer>},
    {ck::MetaKind::categorical, one_made_by<&Uses::categorical_transformer>},
    {ck::MetaKind::missing_value, one_made_by<&Uses::categorical_transformer>},
    {ck::MetaKind::constant, one_made_by<&Uses::constant_transformer>},
};

// The result is a list even for a single transformer: quantile then imputer for an affine meta
// with missing values, one element for a boolean meta. Categorical and missing-value metas share
// CategoricalTransformer.
py::object get_transformer(const Args& a) {
    const auto& meta = a["meta"];
    const Rule* rule = ck::row_of_kind(kRules, meta);
    // Has to throw: rule is null here and the next line dereferences it.
    if (rule == nullptr) ck::refuse_unrecognized(qv::type_name(py::type::handle_of(meta)));
    return rule->transformers(a["self"], meta, a["inverse"]);
}

}  // namespace

QUORVEL_MODULE(mapper_factory, m) {
    qv::ClassBuilder(m, "TransformerFactory", py::make_tuple())
        .doc("Chooses and builds the transformers of a column from its meta.")
        .method("__init__", {arg("self"), arg("quantile_distribution").annotated(qv::builtin("str")).exact(qv::str_)},
                init, kInitDoc)
        .method("get_transformer",
                {arg("self"), arg("meta").annotated(uses().meta), arg("inverse").annotated(qv::builtin("bool"))},
                get_transformer, kGetDoc, false, uses().list_of[uses().transformer])
        .build_into(m);
}
