// MaskCollection: masks kept by their column lists and run over one table in order.
#include <quorvel/support.hpp>

namespace {

namespace rec = qv::records;
using qv::arg;
using qv::Args;

const char* const kFromConfigDoc =
    "Build a collection from mask configuration entries, for example\n"
    "\n"
    "    [{\"type\": \"CryptographicHashingMask\", \"columns\": [\"name\"], \"seed\": \"...\"}]\n"
    "\n"
    "\"type\" names the mask class (or is the class itself), \"columns\" its columns, and every other\n"
    "key is a field of that mask. The entries given are not changed.";

// Removes `key` from an entry and returns its value; KeyError naming the key when absent.
py::object take(py::handle entry, const char* key) { return entry.attr("pop")(key); }

py::object from_config(const Args& a, const py::object& mask_class) {
    qv::require_list(a["config"], "config");
    py::dict train;
    train["masks"] = a["config"];
    py::object record = qv::import("quorvel3.schema").attr("SynthesizerConfig")(py::arg("train") = train);
    py::object entries = record.attr("get_train_kwargs")()[py::str("masks")];
    if (!entries.is_none()) qv::require_list(entries, "masks");
    py::dict registry = qv::import("quorvel3.utils").attr("get_registry")(mask_class);
    py::list masks;
    for (auto entry : entries) {
        py::object type = take(entry, "type");
        if (PyUnicode_Check(type.ptr())) {
            if (!registry.contains(type)) qv::key_error(type);
            type = registry[type];
        }
        py::object columns = take(entry, "columns");
        masks.append(type(py::arg("columns") = columns, **entry));
    }
    return a["cls"](py::arg("masks") = masks);
}

}  // namespace

QUORVEL_MODULE(mask_chain, m) {
    qv::import("pandas");
    qv::import("pyspark.sql");
    py::object mask_class = qv::import("quorvel3.mask.mask").attr("Mask");
    py::object DataT = qv::import("quorvel3.mask.mask").attr("DataT");
    auto walk = [](const char* method) {
        return [method](const Args& a) {
            py::object data = a["data"];
            for (auto mask : py::dict(a["self"].attr("masks")).attr("values")()) data = mask.attr(method)(data);
            return data;
        };
    };
    qv::ClassBuilder(m, "MaskCollection", py::make_tuple())
        .doc("Masks kept by their column lists (a later mask on the same list replaces the earlier one) and\n"
             "applied to a table in the order of their first storage.")
        .method("__init__", {arg("self"), arg("masks")},
                [](const Args& a) {
                    qv::require_list(a["masks"], "masks");
                    py::dict masks;
                    for (auto mask : a["masks"]) masks[py::tuple(mask.attr("columns"))] = mask;
                    a["self"].attr("masks") = masks;
                    return py::none();
                })
        .method("transform", {arg("self"), arg("data").annotated(DataT)}, walk("transform"),
                "Apply every mask in order.", false, DataT)
        .method("inverse_transform", {arg("self"), arg("data").annotated(DataT)}, walk("inverse_transform"),
                "Reverse every mask, walking the masks in the same order as transform.", false, DataT)
        .classmethod(
            "from_config", {arg("cls"), arg("config")},
            [mask_class](const Args& a) { return from_config(a, mask_class); }, kFromConfigDoc)
        .build_into(m);
}
