// ProgressManager: reports training progress on one console line that each report overwrites.
#include <quorvel/support.hpp>

#include <string>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object callback = qv::tensorflow().attr("keras").attr("callbacks").attr("Callback");
    py::object str = qv::builtin("str");
    py::object int_ = qv::builtin("int");
    py::object format = qv::builtin("format");
    py::object print = qv::builtin("print");
    py::object sys = qv::import("sys");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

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

long verbosity(py::handle self) { return self.attr("verbose").cast<long>(); }

// "loss=0.52  ": the monitored metric, left-aligned in four characters with two decimals.
std::string metric_piece(py::handle self, py::handle logs) {
    py::object monitor = self.attr("monitor");
    return qv::cat(monitor, "=", qv::str(uses().format(logs[monitor], "<4.2f")));
}

// "epoch  1": the 1-based epoch number, right-aligned in two characters.
std::string epoch_piece(py::handle self) {
    return "epoch " + qv::str(uses().format(py::object(self.attr("_epoch")) + py::int_(1), "2d"));
}

// Written as it stands: no line end, no flush; the leading carriage return overwrites the line.
// sys.stdout is read at each write, so that a caller's replacement (pytest's capture) gets it.
void write(const std::string& text) { uses().sys.attr("stdout").attr("write")(py::str(text)); }

py::object init(const Args& a) {
    const auto& self = a["self"];
    a.super().attr("__init__")();
    self.attr("monitor") = a["monitor"];
    self.attr("_epoch") = py::int_(0);
    self.attr("verbose") = a["verbose"];
    return none();
}

py::object on_epoch_begin(const Args& a) {
    a["self"].attr("_epoch") = a["epoch"];
    return none();
}

py::object on_train_batch_end(const Args& a) {
    const auto& self = a["self"];
    if (verbosity(self) <= 1) return none();
    // The optimizer's step count runs on across epochs, so the frames cycle through the whole fit.
    py::object steps = self.attr("model").attr("optimizer").attr("iterations").attr("numpy")();
    std::string graphic = kSpinner[qv::mod(py::int_(steps), py::int_(6)).cast<long>()];
    std::string loss = metric_piece(self, a["logs"]);
    write("\r" + graphic + " Training " + epoch_piece(self) + " " + loss + "  ");
    return none();
}

py::object on_epoch_end(const Args& a) {
    const auto& self = a["self"];
    if (verbosity(self) != 1) return none();
    std::string loss = metric_piece(self, a["logs"]);
    write("\rTraining " + epoch_piece(self) + " " + loss + "  ");
    return none();
}

py::object on_train_end(const Args& a) {
    const auto& self = a["self"];
    a.super().attr("on_train_end")(**a.keywords({"logs"}));
    if (verbosity(self) > 0) uses().print("\nTraining Complete.");
    return none();
}

}  // namespace

QUORVEL_MODULE(progress_reporter, m) {
    const auto& in = uses();
    qv::ClassBuilder(m, "ProgressManager", py::make_tuple(in.callback))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("monitor", "loss").annotated(in.str).exact(qv::str_),
                 arg("verbose", 1).annotated(in.int_).exact(qv::int_)},
                init, kInitDoc)
        .method("on_epoch_begin", {arg("self"), arg("epoch"), arg("logs", none())}, on_epoch_begin,
                "Set the epoch number on epoch begin.")
        .method("on_train_batch_end", {arg("self"), arg("batch"), arg("logs", none())}, on_train_batch_end,
                "Print the progress bar on batch end.")
        .method("on_epoch_end", {arg("self"), arg("epoch"), arg("logs", none())}, on_epoch_end,
                "Print the progress bar on epoch end.")
        .method("on_train_end", {arg("self"), arg("logs", none())}, on_train_end,
                "Print the training complete message on train end.")
        .build_into(m);
}
