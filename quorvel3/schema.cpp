// The configuration records: SynthesizerConfig and its training section, TrainConfig.
// Records hand back copies of what they hold, so a caller's entries are never consumed.
#include <quorvel/records.hpp>
#include <quorvel/support.hpp>

namespace {

namespace rec = qv::records;
using qv::arg;
using qv::Args;

// Every field of a record, by declaration order, as deep copies.
py::dict copied_fields(py::handle record) {
    auto deepcopy = qv::import("copy").attr("deepcopy");
    py::dict copies;
    for (auto name : record.attr("__fields__")) copies[name] = deepcopy(record.attr(name.cast<std::string>().c_str()));
    return copies;
}

}  // namespace

QUORVEL_MODULE(schema, m) {
    auto entry = rec::typing("Dict")[py::make_tuple(rec::builtin("str"), rec::typing("Any"))];
    py::object train_config =
        qv::ClassBuilder(m, "TrainConfig", py::make_tuple(rec::pydantic().attr("BaseModel")))
            .doc("Options of the training run.")
            .attr("Config", rec::untouched_config(m, "TrainConfig"))
            .annotate("masks", rec::list_of(entry),
                      rec::field_factory(rec::builtin("list"),
                                         "Mask configuration entries: each names the mask class under \"type\", "
                                         "its columns under \"columns\" and the mask's own fields."))
            .build_into(m);

    qv::ClassBuilder(m, "SynthesizerConfig", py::make_tuple(rec::pydantic().attr("BaseModel")))
        .doc("The whole configuration of a synthesizer run.")
        .attr("Config", rec::untouched_config(m, "SynthesizerConfig"))
        .annotate("train", train_config, rec::field_factory(train_config, "Training options."))
        .method(
            "get_train_kwargs", {arg("self")}, [](const Args& a) { return copied_fields(a["self"].attr("train")); },
            "The training options as keyword arguments, copied: changing them leaves the record as it was.")
        .build_into(m);
}
