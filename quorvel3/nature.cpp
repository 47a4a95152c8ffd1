// Nature: whether a column is modelled as continuous or categorical.
#include <quorvel/support.hpp>

namespace {

struct Uses {
    py::object enum_ = qv::import("enum").attr("Enum");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

}  // namespace

QUORVEL_MODULE(nature, m) {
    qv::ClassBuilder(m, "Nature", py::make_tuple(uses().enum_))
        .doc("Class to define how a column should be modelled")
        .attr("CONTINUOUS", py::str("continuous"))
        .attr("CATEGORICAL", py::str("categorical"))
        .build_into(m);
}
