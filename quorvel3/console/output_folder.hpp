// The synthesize command's output folder: what an earlier run leaves there, the folder tried before
// Spark starts, the new output written beside the earlier one and put in its place once whole, and what a
// run that fails before then leaves there taken back.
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
    py::object token_hex = qv::import("secrets").attr("token_hex");
    // The part files, the success marker and their checksums, and nothing else.
    py::object earlier_output = qv::import("re").attr("compile")(
        std::string(R"(_SUCCESS|\._SUCCESS\.crc|)") + kSparkPart + R"(|\.)" + kSparkPart + R"(\.crc)");
};
inline const Uses& uses() { return qv::filled_once<Uses>(); }

// What an earlier run of this command leaves in its output folder (Spark's part files, its success
// marker and their checksums). Matched on the name as Python holds it, so that a name that is not
// UTF-8 is refused like any other.
inline bool is_earlier_output(py::handle name) { return !uses().earlier_output.attr("fullmatch")(name).is_none(); }

// The success marker and its checksum: what tells a reader that the output is whole.
inline bool is_success_marker(py::handle name) {
    return name.equal(py::str("_SUCCESS")) || name.equal(py::str("._SUCCESS.crc"));
}

// The names of a folder's files, the success marker last; only those of an earlier output where
// `earlier_only`.
inline std::vector<py::object> files_marker_last(py::handle folder, bool earlier_only) {
    const auto& path = uses().path;
    std::vector<py::object> files, markers;
    for (auto name : uses().os.attr("listdir")(folder)) {
        if (earlier_only && !is_earlier_output(name)) continue;
        if (qv::truthy(path.attr("isdir")(path.attr("join")(folder, name)))) continue;
        (is_success_marker(name) ? markers : files).push_back(py::reinterpret_borrow<py::object>(name));
    }
    files.insert(files.end(), markers.begin(), markers.end());
    return files;
}

// The system's reason for an OSError, as its error code tells it ("No space left on device").
inline py::object system_reason(py::error_already_set& error) {
    py::object reason = error.value().attr("strerror");
    return reason.is_none() ? py::object(py::str(error.value())) : reason;
}

// The hidden folder inside the output folder where the new output is written (readers and Spark skip a
// name that begins with '.'), so that the earlier output stays until the new one is whole.
inline const char* const kWritingPrefix = ".synthesize-writing-";

// The output folder, tried before Spark starts: the folders missing on its path made (Spark would make
// them at the write) and a file written in it and removed, so that a folder the user may not write (a
// read-only mount, a folder without write permission, /proc) is refused now, not after the training.
// Until the new output is put in place, what the run writes there is taken back when it fails, and so are
// the folders made here (once empty).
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
        attempt([&] { probe(folder_); }, out_path, "writing a file in", folder_);
    }

    TriedOutput(const TriedOutput&) = delete;
    TriedOutput& operator=(const TriedOutput&) = delete;

    // Where the write goes: a hidden folder of the output folder's, which Spark makes.
    py::object writing_folder() {
        if (writing_.is_none())
            writing_ = uses().path.attr("join")(folder_, kWritingPrefix + qv::str(uses().token_hex(8)));
        return writing_;
    }

    // The write is done: the earlier output removed, its success marker first, and the new one moved in
    // its place, its success marker last, so that a folder stopped between the two never reads as whole;
    // the hidden folder removed then. From the first change on, the folder stays as it is, whatever
    // happens: a swap that fails before it is taken back as any write.
    void put_in_place() {
        const auto& path = uses().path;
        std::vector<py::object> earlier = files_marker_last(folder_, true);
        for (auto each = earlier.rbegin(); each != earlier.rend(); ++each) {
            uses().os.attr("remove")(path.attr("join")(folder_, *each));
            kept_ = true;
        }
        for (const auto& name : files_marker_last(writing_, false)) {
            uses().os.attr("replace")(path.attr("join")(writing_, name), path.attr("join")(folder_, name));
            kept_ = true;
        }
        kept_ = true;
        uses().rmtree(writing_);
    }

    // The system's refusal of a file written now in the hidden folder (in the output folder, where Spark
    // has not made it), for a write that Hadoop tells failed without the system's reason (a folder made
    // read-only during the run: "Mkdirs failed to create …"); empty where the system lets it be written.
    std::string refusal_now() {
        py::object folder = qv::truthy(uses().path.attr("isdir")(writing_folder())) ? writing_ : folder_;
        try {
            probe(folder);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;
            return qv::str(system_reason(error));
        }
        return {};
    }

    // Whether the folder holds an earlier output that the run has left as it was.
    bool earlier_output_kept() const {
        if (kept_) return false;
        try {
            return !files_marker_last(folder_, true).empty();
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;
            return false;  // a folder that cannot be listed now tells nothing
        }
    }

    // What the run wrote (the hidden folder, Spark's temporary files in it) removed, and the folders made
    // by the probe once empty; what the folder held before stays. Done once. Returns the outermost folder of
    // the run's that the system would not remove (one made read-only), which the next run would refuse or
    // leave behind; None where none is left.
    py::object take_back() {
        if (kept_ || taken_back_) return left_;
        taken_back_ = true;
        const auto& os = uses().os;
        if (!writing_.is_none()) {
            uses().rmtree(writing_, py::arg("ignore_errors") = true);
            if (qv::truthy(uses().path.attr("lexists")(writing_))) left_ = writing_;
        }
        py::object errno_ = qv::import("errno");
        py::tuple written_in = py::make_tuple(errno_.attr("ENOTEMPTY"), errno_.attr("EEXIST"));
        for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
            try {
                os.attr("rmdir")(*made);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_OSError)) throw;
                // A folder that something else wrote in stays, as it should; so does one that holds the
                // hidden folder left.
                if (!qv::contains(written_in, error.value().attr("errno"))) left_ = *made;
            }
        }
        return left_;
    }

    ~TriedOutput() {
        try {
            take_back();
        } catch (...) {
        }
    }

private:
    // A file made in the folder and removed.
    static void probe(py::handle folder) {
        py::tuple made(uses().mkstemp(py::arg("dir") = folder, py::arg("prefix") = ".synthesize-"));
        uses().os.attr("close")(made[0]);
        uses().os.attr("remove")(made[1]);
    }

    // A step of the probe; the system's refusal of it refuses the output path, what was made so far
    // taken back first.
    template <class Step>
    void attempt(Step&& step, py::handle out_path, const char* doing, py::handle where) {
        try {
            step();
        } catch (py::error_already_set& error) {
            take_back();
            if (!error.matches(PyExc_OSError)) throw;
            qv::value_error(qv::cat("The output path ", qv::Repr{out_path}, " cannot be written (", doing, " ",
                                    qv::Repr{where}, ": ", system_reason(error), "); choose another output path."));
        }
    }

    py::object folder_;
    std::vector<py::object> made_;  // outermost first
    py::object writing_ = qv::none();  // the hidden folder, once named
    py::object left_ = qv::none();  // what take_back could not remove
    bool kept_ = false;
    bool taken_back_ = false;
};

}  // namespace output_folder
