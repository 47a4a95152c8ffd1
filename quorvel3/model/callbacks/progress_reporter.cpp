// ProgressManager: reports training progress on one console line that each report overwrites.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

// The six frames of the per-batch spinner, as UTF-8.
const char* const kSpinner[] = {"\u280F", "\u281B", "\u2839", "\u283C", "\u2836", "\u2827"};

const char* const kDoc =
    "Callback that reports the progress of the training.\n"
    "\n"
    "Attributes:\n"
    "    monitor: The metric to monitor.\n"
    "    verbose: Verbosity level.";

const char* const kInitDoc =
    "Initialize the ProgressManager.\n"
    "\n"
    "Args:\n"
    "    monitor: The metric to monitor. Defaults to \"loss\".\n"
    "    verbose: Verbosity level. 0 = silent, 1 = minor, 2 = full detailed output. Defaults to\n"
    "        1.";

using qv::builtin;

long verbosity(py::handle self) { return self.attr("verbose").cast<long>(); }

// "loss=0.52  ": the monitored metric, left-aligned in four characters with two decimals.
std::string metric_piece(py::handle self, py::handle logs) {
    py::object monitor = self.attr("monitor");
    return qv::cat(monitor, "=", qv::str(builtin("format")(logs[monitor], "<4.2f")));
}

// "epoch  1": the 1-based epoch number, right-aligned in two characters.
std::string epoch_piece(py::handle self) {
    return "epoch " + qv::str(builtin("format")(py::object(self.attr("_epoch")) + py::int_(1), "2d"));
}

// Written as it stands: no line end, no flush; the leading carriage return overwrites the line.
void write(const std::string& text) { qv::import("sys").attr("stdout").attr("write")(py::str(text)); }

}  // namespace

QUORVEL_MODULE(progress_reporter, m) {
    py::object Callback = qv::import("tensorflow").attr("keras").attr("callbacks").attr("Callback");
    py::object str = builtin("str"), int_ = builtin("int");

    qv::ClassBuilder builder(m, "ProgressManager", py::make_tuple(Callback));
    auto cell = builder.class_cell();
    builder.doc(kDoc)
        .method("__init__",
                {arg("self"), arg("monitor", py::str("loss")).annotated(str), arg("verbose", py::int_(1)).annotated(int_)},
                [Callback](const Args& a) {
                    const auto& self = a["self"];
                    qv::require_str(a["monitor"], "monitor");
                    qv::require_int(a["verbose"], "verbose");
                    Callback.attr("__init__")(self);
                    self.attr("monitor") = a["monitor"];
                    self.attr("_epoch") = py::int_(0);
                    self.attr("verbose") = a["verbose"];
                    return none();
                },
                kInitDoc)
        .method("on_epoch_begin", {arg("self"), arg("epoch"), arg("logs", none())},
                [](const Args& a) {
                    a["self"].attr("_epoch") = a["epoch"];
                    return none();
                },
                "Set the epoch number on epoch begin.")
        .method("on_train_batch_end", {arg("self"), arg("batch"), arg("logs", none())},
                [](const Args& a) {
                    const auto& self = a["self"];
                    if (verbosity(self) <= 1) return none();
                    // The optimizer's step count runs on across epochs, so the frames cycle through the whole fit.
                    py::object steps = self.attr("model").attr("optimizer").attr("iterations").attr("numpy")();
                    long frame = py::int_(steps).cast<long>() % 6;
                    if (frame < 0) frame += 6;
                    std::string graphic = kSpinner[frame];
                    std::string loss = metric_piece(self, a["logs"]);
                    write("\r" + graphic + " Training " + epoch_piece(self) + " " + loss + "  ");
                    return none();
                },
                "Print the progress bar on batch end.")
        .method("on_epoch_end", {arg("self"), arg("epoch"), arg("logs", none())},
                [](const Args& a) {
                    const auto& self = a["self"];
                    if (verbosity(self) != 1) return none();
                    std::string loss = metric_piece(self, a["logs"]);
                    write("\rTraining " + epoch_piece(self) + " " + loss + "  ");
                    return none();
                },
                "Print the progress bar on epoch end.")
        .method("on_train_end", {arg("self"), arg("logs", none())},
                [cell](const Args& a) {
                    const auto& self = a["self"];
                    qv::super(*cell, self).attr("on_train_end")(py::arg("logs") = a["logs"]);
                    if (verbosity(self) > 0) builtin("print")("\nTraining Complete.");
                    return none();
                },
                "Print the training complete message on train end.")
        .build_into(m);
}
