// Nature: whether a column is modelled as continuous or categorical.
#include <quorvel/support.hpp>

QUORVEL_MODULE(nature, m) {
    qv::ClassBuilder(m, "Nature", py::make_tuple(qv::import("enum").attr("Enum")))
        .doc("Class to define how a column should be modelled")
        .attr("CONTINUOUS", py::str("continuous"))
        .attr("CATEGORICAL", py::str("categorical"))
        .build_into(m);
}
