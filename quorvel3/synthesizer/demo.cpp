// The runnable example: learns the bundled example table, samples as many rows and prints the
// real and the synthetic table side by side (type, missing share, summary), with the timings.
#include <quorvel/support.hpp>

#include <chrono>

namespace {

using qv::Args;
using qv::none;

struct Uses {
    py::object pandas = qv::import("pandas");
    py::object sys = qv::import("sys");
    py::object example_table = qv::import("quorvel3.utils.docs").attr("get_example_pandas_df");
    py::object table_synthesizer = qv::import("quorvel3.synthesizer").attr("TableSynthesizer");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// Training settings of the example: the whole table in every step, enough steps for the
// summaries to settle, well inside two minutes on two cores.
constexpr int kEpochs = 30;
constexpr int kStepsPerEpoch = 20;
constexpr int kSeed = 42;

std::string fmt(const char* spec, py::handle value) { return py::str(spec).attr("format")(value).cast<std::string>(); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

enum class Kind { number, time, category };

// How a column is summarised, decided on the real column so that both sides read alike.
Kind kind_of(const py::object& column) {
    py::object types = uses().pandas.attr("api").attr("types");
    if (types.attr("is_bool_dtype")(column).cast<bool>()) return Kind::category;
    if (types.attr("is_datetime64_any_dtype")(column).cast<bool>()) return Kind::time;
    if (types.attr("is_numeric_dtype")(column).cast<bool>()) return Kind::number;
    return Kind::category;
}

// One column's summary: mean and spread for numbers and times, the top categories otherwise.
std::string summary(const py::object& column, Kind kind) {
    const auto& pandas = uses().pandas;
    py::object present = column.attr("dropna")();
    if (py::len(present) == 0) return "all missing";
    if (kind == Kind::time) {
        present = pandas.attr("to_datetime")(present);
        return "mean " + fmt("{:%Y-%m-%d}", present.attr("mean")()) + " std " +
               fmt("{:.0f}", present.attr("std")().attr("days")) + " days";
    }
    if (kind == Kind::number) {
        py::object values = pandas.attr("to_numeric")(present).attr("astype")("float64");
        return "mean " + fmt("{:.4g}", values.attr("mean")()) + " std " + fmt("{:.4g}", values.attr("std")());
    }
    py::object shares = present.attr("astype")("str").attr("value_counts")(py::arg("normalize") = true).attr("head")(3);
    std::string text;
    for (auto item : shares.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (!text.empty()) text += ", ";
        text += qv::str(pair[0]) + " " + fmt("{:.0%}", pair[1]);
    }
    return text;
}

std::string row(py::handle values) {
    return py::str("{:<10} {:<16} {:>15}  {:<32} {}").attr("format")(*values).cast<std::string>();
}

// sys.stdout is read at each line: a caller (or pytest) may have replaced it.
void print_line(const std::string& line) {
    py::object out = uses().sys.attr("stdout");
    out.attr("write")(line + "\n");
    out.attr("flush")();
}

py::object run(const Args&) {
    py::object real = uses().example_table();
    py::int_ rows(py::len(real));
    print_line(qv::cat("Example table (quorvel_datasets demographic people): ", rows, " rows, ",
                       py::len(real.attr("columns")), " columns"));

    auto start = std::chrono::steady_clock::now();
    py::object synthesizer = uses().table_synthesizer.attr("from_df")(real);
    synthesizer.attr("fit")(real, py::arg("batch_size") = rows, py::arg("epochs") = kEpochs,
                            py::arg("steps_per_epoch") = kStepsPerEpoch, py::arg("verbose") = 0);
    double fit_seconds = seconds_since(start);
    start = std::chrono::steady_clock::now();
    py::object synthetic = synthesizer.attr("sample")(rows, py::arg("seed") = kSeed);
    double sample_seconds = seconds_since(start);

    print_line(qv::cat("fit: ", fmt("{:.1f}", py::float_(fit_seconds)), " s (", kEpochs, " epochs x ", kStepsPerEpoch,
                       " steps, batch ", rows, ", ", synthesizer.attr("n_training_epochs"),
                       " epochs run)   sample ", rows, " rows: ", fmt("{:.2f}", py::float_(sample_seconds)), " s"));
    print_line("");
    print_line(row(py::make_tuple("column", "type", "missing", "real", "synthetic")));
    for (auto name : real.attr("columns")) {
        py::object before = real[name], after = synthetic[name];
        std::string type = qv::str(before.attr("dtype"));
        if (type != qv::str(after.attr("dtype"))) type += "/" + qv::str(after.attr("dtype"));
        std::string missing = fmt("{:.1%}", before.attr("isna")().attr("mean")()) + " / " +
                              fmt("{:.1%}", after.attr("isna")().attr("mean")());
        Kind kind = kind_of(before);
        print_line(row(py::make_tuple(name, type, missing, summary(before, kind), summary(after, kind))));
    }
    return none();
}

}  // namespace

QUORVEL_MODULE(demo, m) {
    uses();
    m.doc() = "The runnable example: learn the bundled example table and compare a synthetic copy with it.";
    qv::def(m, "main", {}, run, "Learn the example table, sample as many rows and print both side by side.");
}
