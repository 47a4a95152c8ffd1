// InputLayerFactory: the input layers one meta contributes to the generative network.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

}  // namespace

QUORVEL_MODULE(feed_layer_factory, m) {
    py::object InputLayer = qv::import("quorvel3.layer.feed_layers.feed_layer").attr("InputLayer");
    py::object PassThroughInput = qv::import("quorvel3.layer.feed_layers.pass_through_feed").attr("PassThroughInput");
    py::object meta_package = qv::import("quorvel3.meta");
    py::object ConstantMeta = meta_package.attr("ConstantMeta");
    py::object DatetimeMeta = meta_package.attr("DatetimeMeta");
    py::object Meta = meta_package.attr("Meta");
    py::object list_of_inputs = qv::import("typing").attr("List")[InputLayer];

    qv::ClassBuilder(m, "InputLayerFactory", py::make_tuple())
        .doc("Factory for creating input layers.")
        .staticmethod(
            "get_feed_layer", {arg("meta").annotated(Meta)},
            [=](const Args& a) {
                const auto& meta = a["meta"];
                py::list layers;
                if (!py::isinstance(meta, DatetimeMeta)) {
                    layers.append(PassThroughInput.attr("from_meta")(meta));
                    return py::object(layers);
                }
                // The timestamp, then each calendar part that varies, in the datetime transformer's order.
                layers.append(PassThroughInput.attr("from_meta")(meta.attr("unix_meta")));
                py::object hour = meta.attr("hour_meta");
                if (!hour.is_none() && !py::isinstance(hour, ConstantMeta))
                    layers.append(PassThroughInput.attr("from_meta")(hour));
                for (const char* part : {"dow_meta", "day_meta", "month_meta", "year_meta"}) {
                    py::object part_meta = meta.attr(part);
                    if (!py::isinstance(part_meta, ConstantMeta))
                        layers.append(PassThroughInput.attr("from_meta")(part_meta));
                }
                return py::object(layers);
            },
            "Return the input layers of a meta.", list_of_inputs)
        .build_into(m);
}
