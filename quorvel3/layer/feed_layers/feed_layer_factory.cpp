// InputLayerFactory: the input layers one meta contributes to the generative network.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    py::object input_layer = qv::import("quorvel3.layer.feed_layers.feed_layer").attr("InputLayer");
    py::object pass_through_input = qv::import("quorvel3.layer.feed_layers.pass_through_feed").attr("PassThroughInput");
    py::object constant_meta = qv::import("quorvel3.meta").attr("ConstantMeta");
    py::object datetime_meta = qv::import("quorvel3.meta").attr("DatetimeMeta");
    py::object meta = qv::import("quorvel3.meta").attr("Meta");
    py::object typing = qv::import("typing");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::object get_feed_layer(const Args& a) {
    const auto& meta = a["meta"];
    py::object pass_through = uses().pass_through_input.attr("from_meta");
    py::list layers;
    if (!py::isinstance(meta, uses().datetime_meta)) {
        layers.append(pass_through(meta));
        return std::move(layers);
    }
    // The timestamp, then each calendar part that varies, in the datetime transformer's order.
    layers.append(pass_through(meta.attr("unix_meta")));
    py::object hour = meta.attr("hour_meta");
    if (!hour.is_none() && !py::isinstance(hour, uses().constant_meta)) layers.append(pass_through(hour));
    for (const char* part : {"dow_meta", "day_meta", "month_meta", "year_meta"}) {
        py::object part_meta = meta.attr(part);
        if (!py::isinstance(part_meta, uses().constant_meta)) layers.append(pass_through(part_meta));
    }
    return std::move(layers);
}

}  // namespace

QUORVEL_MODULE(feed_layer_factory, m) {
    qv::ClassBuilder(m, "InputLayerFactory", py::make_tuple())
        .doc("Factory for creating input layers.")
        .staticmethod("get_feed_layer", {arg("meta").annotated(uses().meta)}, get_feed_layer,
                      "Return the input layers of a meta.", uses().typing.attr("List")[uses().input_layer])
        .build_into(m);
}
