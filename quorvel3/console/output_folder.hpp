// The synthesize command's output folder: what an earlier run leaves there, the folder tried before
// Spark starts, and what a run that fails before its write is done leaves there taken back.
#pragma once

#include <quorvel/support.hpp>

#include <string>
#include <vector>

namespace output_folder {

// A part file as Spark's CSV writer names it: part-<split>-<write job's UUID>[-c<file counter>].csv.
// ASCII digits only: Python's \d also matches other scripts' digits.
inline const char* const kSparkPart =
    R"(part-[0-9]{5}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(-c[0-9]{3})?\.csv)";

struct Uses {
    py::object os = qv::import("os");
    py::object path = qv::import("os.path");
    py::object mkstemp = qv::import("tempfile").attr("mkstemp");
    py::object rmtree = qv::import("shutil").attr("rmtree");
    // The part files, the success marker and their checksums, and nothing else.
    py::object earlier_output = qv::import("re").attr("compile")(
        std::string(R"(_SUCCESS|\._SUCCESS\.crc|)") + kSparkPart + R"(|\.)" + kSparkPart + R"(\.crc)");
};
inline const Uses& uses() { return qv::filled_once<Uses>(); }

// What an earlier run of this command leaves in its output folder (Spark's part files, its success
// marker and their checksums). Matched on the name as Python holds it, so that a name that is not
// UTF-8 is refused like any other.
inline bool is_earlier_output(py::handle name) { return !uses().earlier_output.attr("fullmatch")(name).is_none(); }

// Where Spark's write keeps its tasks' files until the write is done.
inline const char* const kSparkTemporary = "_temporary";

// The output folder, tried before Spark starts: the folders missing on its path made (Spark would make
// them at the write) and a file written in it and removed, so that a folder the user may not write (a
// read-only mount, a folder without write permission, /proc) is refused now, not after the training.
// Until `keep`, what the run adds there of Spark's output is taken back when it fails, and so are the
// folders made here (once empty).
class TriedOutput {
public:
    explicit TriedOutput(py::handle out_path) : folder_(uses().path.attr("normpath")(out_path)) {
        const auto& path = uses().path;
        std::vector<py::object> missing;
        for (py::object each = folder_; !qv::truthy(path.attr("lexists")(each)); each = path.attr("dirname")(each))
            missing.insert(missing.begin(), each);
        for (const auto& each : missing) {
            attempt([&] { uses().os.attr("mkdir")(each); }, out_path, "making the folder", each);
            made_.push_back(each);
        }
        attempt([&] {
                    py::tuple probe(uses().mkstemp(py::arg("dir") = folder_, py::arg("prefix") = ".synthesize-"));
                    uses().os.attr("close")(probe[0]);
                    uses().os.attr("remove")(probe[1]);
                },
                out_path, "writing a file in", folder_);
        found_ = py::set(uses().os.attr("listdir")(folder_));
        tried_ = true;
    }

    TriedOutput(const TriedOutput&) = delete;
    TriedOutput& operator=(const TriedOutput&) = delete;

    // The run is done: its output stays.
    void keep() { kept_ = true; }

    // What the run added of Spark's output, its write's temporary folder included, removed, and the
    // folders made by the probe once empty; what the folder held before stays. Done once.
    void take_back() {
        if (kept_ || taken_back_) return;
        taken_back_ = true;
        const auto& path = uses().path;
        try {
            if (tried_ && qv::truthy(path.attr("isdir")(folder_)))
                for (auto name : uses().os.attr("listdir")(folder_)) {
                    if (qv::contains(found_, name)) continue;
                    py::object added = path.attr("join")(folder_, name);
                    if (name.equal(py::str(kSparkTemporary)))
                        uses().rmtree(added, py::arg("ignore_errors") = true);
                    else if (is_earlier_output(name) && !qv::truthy(path.attr("isdir")(added)))
                        uses().os.attr("remove")(added);
                }
            for (auto made = made_.rbegin(); made != made_.rend(); ++made) uses().os.attr("rmdir")(*made);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;  // a folder that something else wrote in stays
        }
    }

    ~TriedOutput() {
        try {
            take_back();
        } catch (...) {
        }
    }

private:
    // A step of the probe; the system's refusal of it refuses the output path, what was made so far
    // taken back first.
    template <class Step>
    void attempt(Step&& step, py::handle out_path, const char* doing, py::handle where) {
        try {
            step();
        } catch (py::error_already_set& error) {
            take_back();
            if (!error.matches(PyExc_OSError)) throw;
            py::object reason = error.value().attr("strerror");
            qv::value_error(qv::cat("The output path ", qv::Repr{out_path}, " cannot be written (", doing, " ",
                                    qv::Repr{where}, ": ", reason.is_none() ? py::str(error.value()) : reason,
                                    "); choose another output path."));
        }
    }

    py::object folder_;
    std::vector<py::object> made_;  // outermost first
    py::set found_;  // what the folder held once tried
    bool tried_ = false;
    bool kept_ = false;
    bool taken_back_ = false;
};

}  // namespace output_folder
