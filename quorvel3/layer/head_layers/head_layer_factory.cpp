// OutputLayerFactory: which output heads a meta gets.
#include <quorvel/support.hpp>

#include "../column_outputs.hpp"

namespace {

using qv::arg;
using qv::Args;

// Exposes one static method that passes a meta to co::outputs_of and returns what that selects,
// declared as a list of OutputLayer. Uses holds the head classes it selects from.
struct Uses {
    const ck::MetaClasses& meta_classes = ck::meta_classes();  // filled while the module loads
    py::dict heads = co::layer_classes(&co::OutputRule::head);
    py::object meta = qv::import("quorvel3.meta").attr("Meta");
    py::object typing = qv::import("typing");
    py::object output_layer = qv::import("quorvel3.layer.head_layers.head_layer").attr("OutputLayer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The rule member passed here must be the one uses().heads was built from, so that the rules and
// the classes both concern heads.
py::object get_head_layer(const Args& a) { return co::outputs_of(a["meta"], &co::OutputRule::head, uses().heads); }

}  // namespace

QUORVEL_MODULE(head_layer_factory, m) {
    qv::ClassBuilder(m, "OutputLayerFactory", py::make_tuple())
        .doc("Factory for creating output layers")
        .staticmethod("get_head_layer", {arg("meta").annotated(uses().meta)}, get_head_layer,
                      "Returns the correct output layer based on the meta type.",
                      uses().typing.attr("List")[uses().output_layer])
        .build_into(m);
}
