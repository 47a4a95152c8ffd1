// SkipTower: a chain of residual blocks, the body of the latent engine's encoder and decoder.
#include <quorvel/support.hpp>

#include "layer_stack.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;
namespace qs = qv::stacks;

// Chains Residual blocks, each taking the previous one's output. The constructor turns `units` and
// `n_residuals` into one width per block, creates the blocks and stores them in the `layers`
// attribute. The shared call and build of the layer stack read that attribute, so the list's order
// is the order of execution. Each block has its own projection, so neighbouring widths may differ.
struct Uses {
    py::object layer = qv::tensorflow().attr("keras").attr("layers").attr("Layer");
    py::object residual = qv::import("quorvel3.layer.common.residual").attr("Residual");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// The width of each block: one width repeated, or one per block.
py::object compute_dimensions(const Args& a) {
    // An int is repeated: units 64 with n_residuals 3 gives [64, 64, 64], and a count of 0 gives
    // an empty list. A list such as [128, 64] is returned as the same object, not a copy, so
    // callers must not modify the result. The constructor passes its own arguments here, which
    // works because both signatures use these two names.
    const auto& units = a["units"];
    const auto& n_residuals = a["n_residuals"];
    if (py::isinstance<py::int_>(units)) {
        py::list widths;
        for (long i = 0; i < n_residuals.cast<long>(); ++i) widths.append(units);
        return std::move(widths);
    }
    if (py::isinstance<py::list>(units)) {
        // Without this check the list's length would silently override n_residuals, and the
        // configuration would report a count that the tower does not have.
        if (!py::int_(py::len(units)).equal(n_residuals))
            qv::value_error(
                "n_residuals != len(units). If passing in units as a list, ensure it has the correct number of "
                "elements");
        return units;
    }
    qv::type_error(qv::cat("units should be an int or a list of ints. Got ", qv::type_text(units), " instead."));
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    a.super().attr("__init__")(py::arg("name") = a["name"], **a.var_kwargs());
    // A list of widths stays the caller's list: Keras would wrap it in a ListWrapper, which neither
    // equals a rebuilt tower's units nor passes for a list.
    qv::set_untracked(self, "units", a["units"]);
    for (const char* field : {"n_residuals", "residual_depth", "activation"}) self.attr(field) = a[field];
    // Numbering starts at 0, so a tower named "Skiptower" holds "Skiptower_Residual_0",
    // "Skiptower_Residual_1" and so on.
    std::string prefix = qv::str(self.attr("name")) + "_Residual_";
    py::list blocks;
    long i = 0;
    for (auto width : compute_dimensions(a))
        blocks.append(uses().residual(py::arg("name") = prefix + std::to_string(i++), py::arg("units") = width,
                                      py::arg("dense_stack_depth") = a["residual_depth"],
                                      py::arg("activation") = a["activation"]));
    self.attr("layers") = blocks;
    return none();
}

py::object get_config(const Args& a) {
    // Reports `units` as it was passed, an int or a list, and not the computed widths, so a
    // rebuilt tower goes through the same branch of compute_dimensions.
    return qv::config_with_attributes(a, {"units", "n_residuals", "residual_depth", "activation"});
}

}  // namespace

QUORVEL_MODULE(skiptower, m) {
    qv::ClassBuilder(m, "SkipTower", py::make_tuple(uses().layer))
        .doc("A tower of residual blocks applied one after the other.")
        .method("__init__",
                {arg("self"), arg("name", "Skiptower").exact(qv::str_), arg("units", 64),
                 arg("n_residuals", 2).exact(qv::int_), arg("residual_depth", 6).exact(qv::int_),
                 arg("activation", "relu"), qv::varkw()},
                init)
        .staticmethod("compute_dimensions", {arg("units"), arg("n_residuals").exact(qv::int_)}, compute_dimensions,
                      "Return the width of each residual block.")
        .method("call", {arg("self"), arg("inputs"), qv::varargs(), qv::varkw()}, qs::call)
        .method("build", {arg("self"), arg("input_shape")}, qs::build)
        .method("get_config", {arg("self")}, get_config)
        .build_into(m);
}
