// SkipTower: a chain of residual blocks, the body of the latent engine's encoder and decoder.
#include <quorvel/support.hpp>

#include "layer_stack.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::varkw;
using qv::none;

// The width of each block: one width repeated, or one per block.
py::object compute_dimensions(const Args& a) {
    const auto& units = a["units"];
    const auto& n_residuals = a["n_residuals"];
    qv::require_int(n_residuals, "n_residuals");
    if (PyLong_Check(units.ptr())) {
        py::list widths;
        for (long i = 0; i < n_residuals.cast<long>(); ++i) widths.append(units);
        return std::move(widths);
    }
    if (PyList_Check(units.ptr())) {
        if (!py::int_(py::len(units)).equal(n_residuals))
            qv::value_error(
                "n_residuals != len(units). If passing in units as a list, ensure it has the correct number of "
                "elements");
        return units;
    }
    qv::type_error(qv::cat("units should be an int or a list of ints. Got ", qv::type_text(units), " instead."));
}

}  // namespace

QUORVEL_MODULE(skiptower, m) {
    py::object Layer = qv::import("tensorflow").attr("keras").attr("layers").attr("Layer");
    py::object Residual = qv::import("quorvel3.layer.common.residual").attr("Residual");

    qv::ClassBuilder builder(m, "SkipTower", py::make_tuple(Layer));
    builder.doc("A tower of residual blocks applied one after the other.")
        .method("__init__",
                {arg("self"), arg("name", py::str("Skiptower")), arg("units", py::int_(64)),
                 arg("n_residuals", py::int_(2)), arg("residual_depth", py::int_(6)), arg("activation", py::str("relu")),
                 varkw()},
                [=](const Args& a) {
                    const auto& self = a["self"];
                    qv::require_str(a["name"], "name");
                    qv::require_int(a["n_residuals"], "n_residuals");
                    qv::require_int(a["residual_depth"], "residual_depth");
                    Layer.attr("__init__")(self, py::arg("name") = a["name"], **a.var_kwargs());
                    // A list of widths stays the caller's list: Keras would wrap it in a ListWrapper,
                    // which neither equals a rebuilt tower's units nor passes for a list.
                    qv::set_untracked(self, "units", a["units"]);
                    for (const char* field : {"n_residuals", "residual_depth", "activation"})
                        self.attr(field) = a[field];
                    std::string prefix = qv::str(self.attr("name")) + "_Residual_";
                    py::list blocks;
                    long i = 0;
                    for (auto width : compute_dimensions(a))
                        blocks.append(Residual(py::arg("name") = prefix + std::to_string(i++),
                                               py::arg("units") = width,
                                               py::arg("dense_stack_depth") = a["residual_depth"],
                                               py::arg("activation") = a["activation"]));
                    self.attr("layers") = blocks;
                    return none();
                })
        .staticmethod("compute_dimensions", {arg("units"), arg("n_residuals")}, compute_dimensions,
                      "Return the width of each residual block.");
    qv::stacks::add_stack_members(builder, Layer, {"units", "n_residuals", "residual_depth", "activation"});
    builder.build_into(m);
}
