// MaskCollection: masks kept by their column lists and run over one table in order.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object mask = qv::import("quorvel3.mask.mask").attr("Mask");
    py::object data_t = qv::import("quorvel3.mask.mask").attr("DataT");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks kept by their column lists (a later mask on the same list replaces the earlier one) and\n"
    "applied to a table in the order of their first storage.";

const char* const kFromConfigDoc =
    "Build a collection from mask configuration entries, for example\n"
    "\n"
    "    [{\"type\": \"CryptographicHashingMask\", \"columns\": [\"name\"], \"seed\": \"...\"}]\n"
    "\n"
    "\"type\" names the mask class (or is the class itself), \"columns\" its columns, and every other\n"
    "key is a field of that mask (they may also sit in a map under \"kwargs\"); a key that names no\n"
    "field is refused before any mask is built. The entries given are not changed.";

py::object init(const Args& a) {
    py::dict masks;
    for (auto mask : a["masks"]) masks[py::tuple(mask.attr("columns"))] = mask;
    a["self"].attr("masks") = masks;
    return none();
}

// Each mask's `method` in the collection's order, each on what the one before returned.
py::object walk(const Args& a, const char* method) {
    py::object data = a["data"];
    for (auto mask : py::dict(a["self"].attr("masks")).attr("values")()) data = mask.attr(method)(data);
    return data;
}

py::object transform(const Args& a) { return walk(a, "transform"); }
py::object inverse_transform(const Args& a) { return walk(a, "inverse_transform"); }

py::object from_config(const Args& a) {
    py::dict train;
    train["masks"] = a["config"];
    py::object record = qv::late_bound("quorvel3.schema", "SynthesizerConfig")(py::arg("train") = train);
    py::object entries = record.attr("get_train_kwargs")()[py::str("masks")];
    // Looked up here rather than at import: quorvel3.utils loads TensorFlow, which importing the
    // masks must not.
    py::dict registry = qv::import("quorvel3.utils").attr("get_registry")(uses().mask);
    py::list masks;
    for (auto entry : entries) {
        py::object type = entry.attr("pop")("type");
        if (PyUnicode_Check(type.ptr())) {
            if (!registry.contains(type)) qv::key_error(type);
            type = registry[type];
        }
        // The mask itself refuses a missing "columns" or a key that names none of its fields.
        masks.append(type(**entry));
    }
    return a["cls"](py::arg("masks") = masks);
}

}  // namespace

QUORVEL_MODULE(mask_chain, m) {
    const py::object& data_t = uses().data_t;
    qv::ClassBuilder(m, "MaskCollection", py::make_tuple())
        .doc(kDoc)
        .method("__init__", {arg("self"), arg("masks").exact(qv::list_)}, init)
        .method("transform", {arg("self"), arg("data").annotated(data_t)}, transform, "Apply every mask in order.",
                false, data_t)
        .method("inverse_transform", {arg("self"), arg("data").annotated(data_t)}, inverse_transform,
                "Reverse every mask, walking the masks in the same order as transform.", false, data_t)
        .classmethod("from_config", {arg("cls"), arg("config").exact(qv::list_)}, from_config, kFromConfigDoc)
        .build_into(m);
}
