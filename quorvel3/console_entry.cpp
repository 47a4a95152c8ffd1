// The `synthesize` command: a synthetic copy of a CSV file through a local Spark session, or the
// default configuration written as YAML.
#include <quorvel/support.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/config_checks.hpp"
#include "console/csv_check.hpp"
#include "console/csv_spark_io.hpp"
#include "console/interruption.hpp"
#include "console/jvm_output.hpp"
#include "console/jvm_process.hpp"
#include "console/jvm_watch.hpp"
#include "console/mask_checks.hpp"
#include "console/output_folder.hpp"
#include "console/session_start.hpp"
#include "console/spark_failures.hpp"
#include "console/spark_loggers.hpp"
#include "console/stdout_line.hpp"

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object argument_parser = qv::import("argparse").attr("ArgumentParser");
    py::object os = qv::import("os");
    py::object path = qv::import("os.path");
    py::object stat = qv::import("stat");
    py::object sys = qv::import("sys");
    py::object yaml = qv::import("yaml");
    py::object config_loader = qv::import("quorvel3.schema").attr("ConfigLoader");
    py::object environ = qv::import("os").attr("environ");
    py::object glob = qv::import("glob").attr("glob");
    py::object urlsplit = qv::import("urllib.parse").attr("urlsplit");
    py::object unquote = qv::import("urllib.parse").attr("unquote");
    py::object open = qv::builtin("open");
    py::object int_ = qv::builtin("int");
    py::object sorted = qv::builtin("sorted");
    py::object synthesizer_config = qv::import("quorvel3.schema").attr("SynthesizerConfig");
    py::object api = qv::import("quorvel3.api");
    py::object thread_pools = qv::import("quorvel3._thread_pools");
    py::object warnings = qv::import("warnings");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// A refusal's message on one line: a KeyError's text without the quotes str() gives it, and the
// lines of a message joined, by a space after a sentence and by "; " after a YAML or pydantic line.
std::string one_line(py::handle error) {
    py::tuple args(error.attr("args"));
    bool bare_text = PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError) && py::len(args) == 1 &&
                     py::isinstance<py::str>(args[0]);
    py::object text = bare_text ? py::object(args[0]) : py::object(py::str(error));
    std::string joined;
    for (auto line : text.attr("splitlines")()) {
        std::string stripped = qv::str(line.attr("strip")());
        if (stripped.empty()) continue;
        if (!joined.empty()) joined += joined.back() == '.' ? " " : "; ";
        joined += stripped;
    }
    return joined;
}

// A refusal printed as argparse prints a usage error, on one line under the command's name; the command
// exits with status 1.
[[noreturn]] void refuse(const std::string& message) {
    uses().sys.attr("stdout").attr("flush")();
    stdout_line::close();
    uses().sys.attr("stderr").attr("write")(qv::cat("synthesize: error: ", message, "\n"));
    qv::raise_with(PyExc_SystemExit, py::int_(1));
}

// Runs a step of the command. An error of the `refusals` types is a refusal of the command line, the
// paths, the -c file or the input. Any other error (a fault of the program, a failure inside Spark)
// keeps its traceback.
template <class Step>
auto refusing(py::handle refusals, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (py::error_already_set& error) {
        if (!error.matches(refusals)) throw;
        refuse(one_line(error.value()));
    }
}

// A step whose Spark jobs run the masks: a value that a mask refuses, or Python workers that cannot import
// the package to run them, end the command with one line, below the progress bar of the failed stage,
// which Spark leaves drawn.
template <class Step>
auto refusing_masked_values(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (py::error_already_set& error) {
        std::string refusal = spark_failures::refused_value(error);
        if (refusal.empty()) refusal = spark_failures::workers_without_the_package(error);
        if (refusal.empty()) throw;
        uses().sys.attr("stderr").attr("write")("\n");
        refuse(refusal);
    }
}

// A warning of the library (a batch capped to the table's rows, say) as one line of the command's own,
// without the file and the source line that Python's warnings print; a message's line breaks are spaces.
// None once the command is ending: pyspark's of a stop that the end cuts short would follow its last line.
py::object show_warning(const Args& a) {
    if (interruption::ending()) return none();
    py::object words = py::str(a["message"]).attr("split")();
    uses().sys.attr("stderr").attr("write")(qv::cat("synthesize: warning: ", py::str(" ").attr("join")(words), "\n"));
    return none();
}

// A `file:` URI stands for its path (percent escapes decoded, as Spark lists its files); anything
// else is a path as typed.
py::object local_path(py::handle typed) {
    if (!qv::truthy(py::str(typed).attr("startswith")("file:"))) return py::str(typed);
    return uses().unquote(uses().urlsplit(typed).attr("path"));
}

// The path as typed, prefixed with the working directory when relative (not normalised).
py::object absolute(py::handle typed) {
    py::object path = local_path(typed);
    if (qv::truthy(uses().path.attr("isabs")(path))) return path;
    return uses().path.attr("join")(uses().os.attr("getcwd")(), path);
}

// A count below 1 would only fail after a whole training run: a usage error instead, before any
// session starts (argparse's error prints the usage line and exits with status 2).
void refuse_below_one(py::handle parser, py::handle args, py::handle action) {
    py::object value = args.attr(action.attr("dest"));
    if (value.is_none() || !(value < py::int_(1))) return;
    parser.attr("error")(qv::cat("argument ", py::str("/").attr("join")(action.attr("option_strings")),
                                 ": must be at least 1, got ", value));
}

// -g writes the default configuration and trains nothing: a -c file beside it would be the file it
// writes over, an -o path one that is never written. argparse's own wording for exclusive options.
void refuse_beside_generate(py::handle parser, py::handle args, py::handle action) {
    if (args.attr("generate").is_none() || args.attr(action.attr("dest")).is_none()) return;
    parser.attr("error")(qv::cat("argument -g/--generate-config: not allowed with argument ",
                                 py::str("/").attr("join")(action.attr("option_strings"))));
}

py::object parse_command_line() {
    py::object defaults = uses().synthesizer_config();
    py::object parser = uses().argument_parser(
        py::arg("prog") = "synthesize", py::arg("description") = "Create a synthetic copy of a given csv file.");
    py::object add = parser.attr("add_argument");
    const auto& integer = uses().int_;
    add("in_file", py::arg("metavar") = "in_file",
        py::arg("help") = "The path to the target input file, or to a folder or a glob of input files.");
    py::object out_file = add("-o", "--out-file", py::arg("dest") = "out_file", py::arg("metavar") = "out_file",
                              py::arg("help") = "The destination folder for the quorvel data");
    add("-g", "--generate-config", py::arg("dest") = "generate", py::arg("metavar") = "generate.yaml",
        py::arg("help") = "Generate a config file with default values.");
    py::object config = add("-c", "--config", py::arg("dest") = "config", py::arg("metavar") = "config.yaml",
                            py::arg("help") = "Path to an optional yaml config file.");
    py::object num_rows = add(
        "-n", "--num-rows", py::arg("dest") = "n", py::arg("metavar") = "num_rows", py::arg("type") = integer,
        py::arg("help") = qv::cat("The number of rows to synthesize. (default: ",
                                  qv::str(defaults.attr("generate").attr("num_rows")),
                                  ", same number of rows as input dataset)"));
    py::object epochs = add(
        "-e", "--epochs", py::arg("dest") = "e", py::arg("metavar") = "epochs", py::arg("type") = integer,
        py::arg("help") = qv::cat("The number of training epochs. (default: ",
                                  qv::str(defaults.attr("hyperparameters").attr("epochs")), ")"));
    py::object batch_size = add(
        "-bs", "--batch-size", py::arg("dest") = "bs", py::arg("metavar") = "batch_size", py::arg("type") = integer,
        py::arg("help") = qv::cat("The batch size used during training. (default: ",
                                  qv::str(defaults.attr("hyperparameters").attr("batch_size")), ")"));
    py::object args = parser.attr("parse_args")();
    for (const auto& count : {num_rows, epochs, batch_size}) refuse_below_one(parser, args, count);
    refuse_beside_generate(parser, args, config);
    refuse_beside_generate(parser, args, out_file);
    return args;
}

py::object get_config(const Args& a) {
    const auto& args = a["args"];
    py::object loaded = none();
    py::object path = args.attr("config");
    if (!path.is_none()) {
        config_checks::refuse_unless_utf8(path);
        // Loaded from the open file, whose name PyYAML's error marks then give.
        loaded = qv::with(uses().open(path, py::arg("encoding") = "utf-8"), [](py::object file) {
            return uses().yaml.attr("load")(file, py::arg("Loader") = uses().config_loader);
        });
    }
    py::object config = uses().api.attr("load_and_validate_config")(loaded);
    if (!args.attr("e").is_none()) config.attr("hyperparameters").attr("epochs") = args.attr("e");
    if (!args.attr("bs").is_none()) config.attr("hyperparameters").attr("batch_size") = args.attr("bs");
    if (!args.attr("n").is_none()) config.attr("generate").attr("num_rows") = args.attr("n");
    return config;
}

py::object generate_config_and_save(const Args& a) {
    const auto& out_file = a["out_file"];
    py::object config = uses().api.attr("generate_default_config")(a["df"]);
    qv::with(uses().open(out_file, "w", py::arg("encoding") = "utf-8"),
             [&](py::object file) { uses().yaml.attr("safe_dump")(config, file); });
    uses().sys.attr("stdout").attr("write")(qv::cat("YAML config written to ", out_file, "\n"));
    return none();
}

// The output replaces an earlier output in its folder and -g truncates its file: neither may be an input
// file, lie inside an input folder or hold an input. Real paths see through `..` and symbolic links;
// a hard link has its own, so the files themselves are compared too.
void refuse_over_input(py::handle out_path, py::handle in_path, const char* role) {
    const auto& path = uses().path;
    std::string out = qv::str(path.attr("realpath")(out_path));
    std::string in = qv::str(path.attr("realpath")(in_path));
    std::string separator = qv::str(uses().os.attr("sep"));
    auto lies_under = [&](const std::string& inner, const std::string& outer) {
        return outer == separator || inner.rfind(outer + separator, 0) == 0;
    };
    bool same_file = qv::truthy(path.attr("exists")(out_path)) && qv::truthy(path.attr("exists")(in_path)) &&
                     qv::truthy(path.attr("samefile")(out_path, in_path));
    if (in == out || same_file || lies_under(in, out))
        qv::value_error(qv::cat("The ", role, " ", qv::Repr{out_path}, " would replace the input file ",
                                qv::Repr{in_path}, "; choose another ", role, "."));
    if (!lies_under(out, in)) return;
    if (qv::truthy(path.attr("isfile")(in_path)))
        qv::value_error(qv::cat("The ", role, " ", qv::Repr{out_path}, " lies under the input file ", qv::Repr{in_path},
                                ", which is a file; choose another ", role, "."));
    qv::value_error(qv::cat("The ", role, " ", qv::Repr{out_path}, " lies inside the input folder ", qv::Repr{in_path},
                            "; choose another ", role, "."));
}

// Spark reads its input path as a Hadoop glob: `?`, `*`, `[...]` (`[^...]` negated), `{a,b}`
// (nested too) and `\` escaping the next character.
bool is_glob(const std::string& pattern) { return pattern.find_first_of("*?[{\\") != std::string::npos; }

// The patterns a pattern's outermost `{...}` alternatives stand for, braces expanded recursively.
std::vector<std::string> expand_braces(const std::string& pattern) {
    size_t open = std::string::npos, close = std::string::npos;
    std::vector<size_t> commas;
    int depth = 0;
    for (size_t i = 0; i < pattern.size() && close == std::string::npos; ++i) {
        char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (c == '{') {
            if (depth++ == 0) open = i;
        } else if (c == '}' && depth > 0) {
            if (--depth == 0) close = i;
        } else if (c == ',' && depth == 1) {
            commas.push_back(i);
        }
    }
    if (close == std::string::npos) return {pattern};
    std::vector<std::string> expanded;
    size_t start = open + 1;
    commas.push_back(close);
    for (size_t end : commas) {
        std::string alternative = pattern.substr(0, open) + pattern.substr(start, end - start) + pattern.substr(close + 1);
        for (auto& each : expand_braces(alternative)) expanded.push_back(std::move(each));
        start = end + 1;
    }
    return expanded;
}

// A brace-free Hadoop glob in Python's glob syntax: `[^` negates as `[!`, an escaped character is
// matched literally (a one-character class for the glob's own specials).
std::string python_glob(const std::string& pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            char next = pattern[++i];
            if (next == '*' || next == '?' || next == '[') out += std::string("[") + next + "]";
            else out += next;
        } else if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == '^') {
            out += "[!";
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// What Spark will read: the input path itself when it exists as typed (glob characters and all), else
// every existing path its glob matches (hidden names too, as Hadoop's glob matches them).
py::list input_paths(py::handle in_path) {
    py::list paths;
    std::string pattern = qv::str(in_path);
    if (is_glob(pattern) && !qv::truthy(uses().path.attr("lexists")(in_path)))
        for (const auto& each : expand_braces(pattern))
            for (auto match : uses().glob(python_glob(each), py::arg("include_hidden") = true)) paths.append(match);
    if (py::len(paths) == 0) paths.append(in_path);
    return paths;
}

// The names in a folder, as paths.
void add_entries(py::list& named, py::handle folder) {
    for (auto name : uses().sorted(uses().os.attr("listdir")(folder)))
        named.append(uses().path.attr("join")(folder, name));
}

// Hadoop makes a relative path of each name it lists, and a ':' there reads as a URI scheme: Spark
// fails on such a file among those it reads, or in a folder it lists (an input folder, or the folder
// of a name its glob reads, escaped or not).
void refuse_unreadable_names(py::handle in_path) {
    const auto& path = uses().path;
    bool globbed = is_glob(qv::str(in_path));
    for (auto input : input_paths(in_path)) {
        py::list named;
        named.append(input);
        if (qv::truthy(path.attr("isdir")(input))) add_entries(named, input);
        py::object folder = path.attr("dirname")(input);
        if (globbed && qv::truthy(path.attr("isdir")(folder))) add_entries(named, folder);
        for (auto each : named)
            if (qv::contains(path.attr("basename")(each), py::str(":")))
                qv::value_error(qv::cat("The input file ", qv::Repr{each},
                                        " has a ':' in its name, which Spark cannot read; rename it."));
    }
}

// What a special file is, for a refusal: the stat module's test and its name.
const std::pair<const char*, const char*> kSpecialFiles[] = {
    {"S_ISFIFO", "a pipe or FIFO"}, {"S_ISCHR", "a character device"}, {"S_ISBLK", "a block device"},
    {"S_ISSOCK", "a socket"}};

// The names of a path between its slashes.
std::deque<std::string> path_parts(const std::string& path) {
    std::deque<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A resolved path that names a file descriptor of a process: /dev/fd, /dev/stdin (and its siblings),
// /proc/<pid>/fd and /proc/<pid>/task/<tid>/fd, or a name under them.
bool names_a_descriptor(const std::vector<std::string>& parts) {
    if (parts.size() >= 2 && parts[0] == "dev")
        return parts[1] == "fd" || parts[1] == "stdin" || parts[1] == "stdout" || parts[1] == "stderr";
    return parts.size() >= 3 && parts[0] == "proc" && std::find(parts.begin() + 2, parts.end(), "fd") != parts.end();
}

// Links followed before a path is taken for a loop (the system's own limit).
constexpr int kMostLinks = 40;

// Whether an absolute path, or a link on the way to its file, names a file descriptor. The links are
// followed one name at a time, as the system resolves the path, so that each step is seen.
bool reaches_a_descriptor(py::handle input) {
    std::deque<std::string> pending = path_parts(qv::str(input));
    std::vector<std::string> resolved;
    for (int links = 0; !pending.empty();) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(std::move(part));
        if (names_a_descriptor(resolved)) return true;
        std::string joined;
        for (const auto& name : resolved) joined += "/" + name;
        if (!qv::truthy(uses().path.attr("islink")(joined))) continue;
        if (++links > kMostLinks) return false;  // a loop of links: left to the reading, which names it
        std::string target = qv::str(uses().os.attr("readlink")(joined));
        resolved.pop_back();
        if (!target.empty() && target[0] == '/') resolved.clear();
        std::deque<std::string> linked = path_parts(target);
        pending.insert(pending.begin(), linked.begin(), linked.end());
    }
    return false;
}

// Spark opens its input by name in its own process: there a descriptor's name (/dev/fd/3, /dev/stdin)
// is the JVM's own descriptor, whatever it is in the command's process, a pipe (a process substitution
// such as <(zcat x.gz)) is a stream the check has drained, and a FIFO waits for ever. A folder's own
// entries are read, and its key=value partition folders; names that begin with '_' or '.' are skipped,
// as Spark skips them. A missing path is left to Spark, which names it. The files passed are added to
// `files`.
void refuse_unless_regular(py::handle input, py::list& files) {
    const auto& path = uses().path;
    if (reaches_a_descriptor(input))
        qv::value_error(qv::cat("The input ", qv::Repr{input},
                                " names a file descriptor of the command's own process (under /dev/fd, /dev/stdin or "
                                "/proc/<pid>/fd, or through a link there), which Spark, in a process of its own, would "
                                "open as another file: pass the file's own path (a stream: write it to a file first)."));
    if (!qv::truthy(path.attr("lexists")(input))) return;
    if (qv::truthy(path.attr("isdir")(input))) {
        for (auto name : uses().sorted(uses().os.attr("listdir")(input))) {
            std::string entry = qv::str(name);
            py::object inner = path.attr("join")(input, name);
            if (entry[0] == '_' || entry[0] == '.') continue;
            if (!qv::truthy(path.attr("isdir")(inner)) || entry.find('=') != std::string::npos)
                refuse_unless_regular(inner, files);
        }
        return;
    }
    py::object mode = uses().os.attr("stat")(input).attr("st_mode");
    if (qv::truthy(uses().stat.attr("S_ISREG")(mode))) return files.append(input);
    std::string kind = "not a regular file";
    for (const auto& [test, name] : kSpecialFiles)
        if (qv::truthy(uses().stat.attr(test)(mode))) kind = name;
    qv::value_error(qv::cat("The input ", qv::Repr{input}, " is ", kind,
                            ", not a regular file, which Spark cannot read as the command checks it: write it to a "
                            "file first."));
}

// The files Spark will read, as far as the command can tell before Spark lists them.
py::list refuse_what_is_not_a_file(py::handle in_path) {
    py::list files;
    for (auto input : input_paths(in_path)) refuse_unless_regular(input, files);
    return files;
}

void refuse_over_inputs(py::handle out_path, py::handle in_path, const char* role) {
    for (auto input : input_paths(in_path)) refuse_over_input(out_path, input, role);
}

// The local files Spark has listed to read, as the URIs it lists them by stand for.
py::list files_read(py::handle df) {
    py::list files;
    for (auto uri : df.attr("inputFiles")()) files.append(local_path(uri));
    return files;
}

// The output replaces an earlier output in its folder: only a missing or empty folder, or one that holds
// nothing but an earlier output, may be written over.
void refuse_occupied_output(py::handle out_file) {
    const auto& path = uses().path;
    if (!qv::truthy(path.attr("lexists")(out_file))) return;
    if (!qv::truthy(path.attr("isdir")(out_file)))
        qv::value_error(qv::cat("The output path ", qv::Repr{out_file},
                                " is an existing file; choose a missing or empty folder."));
    py::list names = uses().sorted(uses().os.attr("listdir")(out_file));
    for (auto name : names) {
        bool a_file = !qv::truthy(path.attr("isdir")(path.attr("join")(out_file, name)));
        if (output_folder::is_earlier_output(name) && a_file) continue;
        qv::value_error(qv::cat("The output folder ", qv::Repr{out_file}, " holds ", qv::Repr{name},
                                ", which is not an earlier output of synthesize; choose a missing or empty "
                                "folder."));
    }
}

// Spark creates a missing output folder and its parents, but not under a file: refused now, not after
// the whole training.
void refuse_output_under_a_file(py::handle out_file) {
    const auto& path = uses().path;
    py::object ancestor = path.attr("dirname")(out_file);
    while (!qv::truthy(path.attr("lexists")(ancestor))) ancestor = path.attr("dirname")(ancestor);
    if (!qv::truthy(path.attr("isdir")(ancestor)))
        qv::value_error(qv::cat("The output path ", qv::Repr{out_file}, " lies under ", qv::Repr{ancestor},
                                ", which is a file; choose a folder path."));
}

py::object parse_args(const Args&) { return parse_command_line(); }

py::object check_output_folder(const Args& a) {
    refuse_occupied_output(a["out_file"]);
    return none();
}

// Spark's Python workers start PYSPARK_PYTHON, by default the `python3` on PATH, which need not be
// an interpreter with this package (a virtual environment that is not activated): unless the
// user chose one, they run the interpreter that runs the command.
void run_workers_on_this_interpreter() {
    const auto& environ = uses().environ;
    if (qv::truthy(environ.attr("get")("PYSPARK_PYTHON"))) return;
    py::object executable = uses().sys.attr("executable");
    if (qv::truthy(executable)) environ["PYSPARK_PYTHON"] = executable;
}

// A path the command writes (an -o folder, a -g file) among the files Spark has listed to read: a check
// by Spark's own listing, beside the command's reading of the glob before Spark starts.
void refuse_over_files_read(py::handle written, py::handle files, const char* role) {
    for (auto file : files) refuse_over_input(written, file, role);
}

// Files read as RFC 4180 that a reading with backslash escapes would read otherwise: said on one line of
// standard error, under the command's name.
void note_read_otherwise(const csv_check::CheckedFiles& checked) {
    std::string note = csv_check::read_otherwise_note(checked);
    if (!note.empty()) uses().sys.attr("stderr").attr("write")(qv::cat("synthesize: note: ", note, "\n"));
}

// What the command read: the frame, and what the check learnt of its files.
struct Input {
    py::object frame;
    csv_check::CheckedFiles checked;
};

// The files as one set of real paths, for comparing two listings of them.
py::frozenset real_paths(py::handle files) {
    py::set paths;
    for (auto file : files) paths.add(uses().path.attr("realpath")(file));
    return py::frozenset(paths);
}

// Whether two listings name the same files (the command's reading of a glob or a folder before Spark
// starts may differ from Hadoop's).
bool same_files(py::handle files, py::handle other) { return real_paths(files).equal(real_paths(other)); }

// The input as the command reads it: the files Spark lists (none of them the path the command
// writes), each file's records checked (or as checked before Spark started), then the CSV read by the
// types and line ends the check found.
Input read_input(py::handle spark, py::handle in_path, py::handle written, const char* role,
                 const std::shared_ptr<const csv_check::CheckedFiles>& early, py::handle early_files) {
    py::object path = csv_spark_io::spark_path(in_path);
    // The text source only lists the files, where the CSV source would read a header first.
    py::list files = files_read(spark.attr("read").attr("format")("text").attr("load")(path));
    refuse_over_files_read(written, files, role);
    if (py::len(files) == 0)
        qv::value_error(qv::cat("The input folder ", qv::Repr{in_path},
                                " holds no file to read (Spark skips names that begin with '_' or '.')."));
    bool checked_before = early && same_files(files, early_files);
    Input input{none(), checked_before ? *early : csv_check::check_csv_files(files)};
    if (!checked_before) note_read_otherwise(input.checked);
    input.frame = csv_spark_io::read_csv(spark, path, input.checked);
    return input;
}

// The columns that the -c file's masks rewrite.
py::set masked_columns(py::handle masks) {
    py::set columns;
    if (masks.is_none()) return columns;
    for (auto item : py::dict(masks.attr("masks")))
        for (auto column : item.first) columns.add(column);
    return columns;
}

// What the command settles before Spark starts, from the command line, the paths and the -c file.
struct Settled {
    py::object in_path;
    py::object out_path;
    py::object generate;
    py::object written;  // the -o folder or the -g file
    const char* role;
    py::object config;
    py::object masks;
    // The check of the files before Spark starts, where a mask may refuse their empty strings.
    std::shared_ptr<const csv_check::CheckedFiles> checked;
    py::object checked_paths = none();
    // The -o folder, tried; what the run writes there is taken back unless it is done.
    std::shared_ptr<output_folder::TriedOutput> output;
};

// Where a mask may refuse the files' empty strings, the files are checked before Spark starts (and
// that check is kept for the read), so that the refusal needs no Spark.
void check_empty_texts_early(Settled& run, py::handle files) {
    if (!mask_checks::any_mask_refuses_empty_text(run.masks)) return;
    auto checked = std::make_shared<csv_check::CheckedFiles>(csv_check::check_csv_files(files));
    note_read_otherwise(*checked);
    mask_checks::refuse_empty_texts_under_masks(*checked, run.masks);
    run.checked = std::move(checked);
    run.checked_paths = py::reinterpret_borrow<py::object>(files);
}

// Every refusal known from the command line, the paths and the -c file (masks included).
Settled settle(py::handle args) {
    Settled run;
    run.in_path = absolute(args.attr("in_file"));
    run.out_path = args.attr("out_file").is_none() ? none() : absolute(args.attr("out_file"));
    run.generate = args.attr("generate").is_none() ? none() : local_path(args.attr("generate"));
    refuse_unreadable_names(run.in_path);
    py::list files = refuse_what_is_not_a_file(run.in_path);
    csv_check::refuse_repeated_header_names(files);
    run.written = run.generate.is_none() ? run.out_path : absolute(run.generate);
    run.role = run.generate.is_none() ? "output path" : "configuration path";
    if (run.written.is_none())
        qv::value_error("Please specify an output folder with -o/--out-file, or a configuration file to write with "
                        "-g/--generate-config");
    refuse_over_inputs(run.written, run.in_path, run.role);
    run.config = none();
    run.masks = none();
    if (run.generate.is_none()) {
        refuse_occupied_output(run.out_path);
        refuse_output_under_a_file(run.out_path);
        run.output = std::make_shared<output_folder::TriedOutput>(run.out_path);
        // Through the module, so that a replacement there is the one called.
        run.config = qv::late_bound("quorvel3.console_entry", "get_config")(args);
        run.masks = uses().api.attr("mask_collection")(run.config);
        mask_checks::refuse_bent_numbers(run.config.attr("train").attr("masks"));
        mask_checks::refuse_masks_beyond_header(run.masks, files);
        config_checks::refuse_malformed_overrides(run.config);
        config_checks::refuse_overrides_beyond_header(run.config, files);
        check_empty_texts_early(run, files);
    }
    return run;
}

// The errors that refuse what the user gave: before Spark starts (a path, the -c file and its YAML),
// as the input is read (the check's refusals, a path Spark cannot list), and as the table is masked
// and profiled (a column a mask or the source cannot take, an override naming no column).
py::tuple refusals_before_spark() {
    return py::make_tuple(qv::builtin("ValueError"), qv::builtin("TypeError"), qv::builtin("KeyError"),
                          qv::builtin("OSError"), uses().yaml.attr("YAMLError"));
}
py::tuple refusals_of_the_input() {
    return py::make_tuple(qv::builtin("ValueError"), qv::import("pyspark.errors").attr("AnalysisException"));
}
py::tuple refusals_of_the_table() {
    return py::make_tuple(qv::builtin("ValueError"), qv::builtin("TypeError"), qv::builtin("KeyError"));
}

// The command's own local Spark session: on the loopback interface, without the web UI, and working
// in UTC whatever the machine's time zone (TZ), so that a wall-clock value read without an offset
// converts to and from an instant in a zone that skips no hour, and instants are written in UTC; with
// column names told apart by case, as the input's header tells them (p95 and P95 are two columns).
const std::pair<const char*, const char*> kSessionSettings[] = {{"spark.master", "local[1]"},
                                                                {"spark.app.name", "VKT-on-Spark-CLI"},
                                                                {"spark.driver.host", "127.0.0.1"},
                                                                {"spark.driver.bindAddress", "127.0.0.1"},
                                                                {"spark.ui.enabled", "false"},
                                                                {"spark.sql.session.timeZone", "UTC"},
                                                                {"spark.sql.caseSensitive", "true"},
                                                                {"spark.driver.defaultJavaOptions",
                                                                 spark_failures::kExitOnOutOfMemory}};

// The command's session started, or refused in one line (the refusals of the command line, the paths and
// the -c file, which need no Java, come first). pyspark loads only now, once the command line has been
// read: a usage error answers at once.
py::object started_session() {
    py::object conf = qv::import("pyspark").attr("SparkConf")();
    for (const auto& [key, value] : kSessionSettings) conf.attr("set")(key, value);
    spark_failures::quiet_py4j("quorvel3.console_entry");
    return refusing(qv::builtin("ValueError"),
                    [&] { return session_start::started_session("quorvel3.console_entry", conf); });
}

// Spark's stop, on a thread of its own, waited for jvm_process::kStopping: whether it has returned by then
// (its error, where it failed, raised here). A JVM that does not answer would hold the stop for ever.
bool stopped_in_time(py::handle spark) {
    auto failure = std::make_shared<std::optional<py::error_already_set>>();
    py::object stop = qv::make_function(
        "quorvel3.console_entry", "_stop_spark", {},
        [spark = py::reinterpret_borrow<py::object>(spark), failure](const Args&) {
            try {
                spark.attr("stop")();
            } catch (py::error_already_set& error) {
                failure->emplace(error);
            }
            return none();
        },
        "Stop the command's Spark session, its error kept for the thread that waits for the stop.");
    py::object thread = qv::import("threading").attr("Thread")(py::arg("target") = stop, py::arg("daemon") = true);
    thread.attr("start")();
    thread.attr("join")(jvm_process::kStopping);
    if (qv::truthy(thread.attr("is_alive")())) return false;
    if (*failure) throw **failure;
    return true;
}

// The session stopped at the command's end, and its JVM let end before the command does. A stop that has
// not returned within jvm_process::kStopping is cut short: the command ends at once with the status that
// its run has come to, `status()`, its JVM ended. A JVM that has ended has no session left to stop: its
// stop would only fail on the lost connection.
template <class Status>
void stop_session(py::handle spark, Status&& status) {
    py::object jvm = jvm_process::of(spark);
    if (!jvm_process::ended(jvm)) {
        try {
            if (!stopped_in_time(spark)) interruption::end_with("", status());
        } catch (py::error_already_set& error) {
            if (!spark_failures::jvm_has_ended(spark, error)) throw;
        }
        jvm_process::let_end(jvm);
    }
    interruption::wait_if_ending_elsewhere();  // the JVM found stopped meanwhile
}

// The status that an error ending the command gives it where the command exits at once: a refusal's own
// (its line is out), or 1 below the error's traceback, printed as Python prints it.
int exit_status_under(py::error_already_set& error) {
    if (error.matches(PyExc_SystemExit)) return error.value().attr("code").cast<int>();
    uses().sys.attr("excepthook")(error.type(), error.value(), error.trace());
    return 1;
}

// Spark's steps of the command, in its session, stopped once they are done or have failed; but when the
// JVM ends under them (at its first OutOfMemoryError, say), whatever error tells it, one line says so and
// the command exits with status 1 at once: nothing more can run in Spark. At a signal, or once the JVM is
// found stopped, the JVM is ended and the command says so in one line. Either way, what the run wrote of
// its output is taken back (a write cut short leaves its hidden folder, which the next run would refuse),
// and so are the JVM's own folders, unless its new output is in place: the run is done then, and a signal
// only cuts the stop short.
template <class Steps>
void in_session(const py::object& spark, const std::shared_ptr<output_folder::TriedOutput>& output, Steps& steps) {
    std::weak_ptr<output_folder::TriedOutput> written = output;
    auto take_back = [written] {
        if (auto output = written.lock()) output->take_back();
    };
    py::object jvm = jvm_process::of(spark);
    interruption::end_at_once(jvm, take_back);
    jvm_watch::watch(jvm);
    spark_failures::quiet_accumulator_server("quorvel3.console_entry", spark);
    try {
        jvm_process::note_own_folders(spark);
        steps(spark);
    } catch (py::error_already_set& error) {
        interruption::wait_if_ending_elsewhere();
        if (spark_failures::jvm_has_ended(spark, error)) {
            take_back();
            jvm_process::remove_own_folders();
            jvm_output::last_line(qv::cat("error: ", spark_failures::jvm_failure(spark)));
            jvm_output::exit_at_once(1);
        }
        stop_session(spark, [&] { return exit_status_under(error); });
        throw;
    }
    stop_session(spark, [] { return 0; });
}

// A refusal of the system's met once Spark runs, as the command's last line, below what the JVM printed
// (a progress bar left drawn) and with nothing of it after; the command exits with status 1.
[[noreturn]] void refuse_below_the_jvm(const std::string& message) {
    jvm_output::last_line(qv::cat("error: ", message));
    qv::raise_with(PyExc_SystemExit, py::int_(1));
}

// The sample written into the hidden folder and put in place, which ends the run. A write that the system
// refuses (a full disk, a quota, a folder made read-only, an I/O error) ends the command in one line with
// the system's reason, which quotes no value of the output, once what the run wrote is taken back (Spark,
// on one worker thread, runs no task of the failed job any more), so that the line can name a folder that
// could not be removed.
void write_output(py::handle spark, py::handle sample, const Settled& run, const csv_check::CheckedFiles& checked) {
    std::string reason;
    try {
        csv_spark_io::write_output(spark, sample, run.output->writing_folder(), checked);
    } catch (py::error_already_set& error) {
        reason = csv_spark_io::write_failure(spark, error);
        if (reason.empty()) throw;
        std::string now = run.output->refusal_now();
        if (!now.empty()) reason = now;
    }
    if (reason.empty()) {
        try {
            interruption::completing([&] { run.output->put_in_place(); });
            return;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;
            reason = qv::str(output_folder::system_reason(error));
        }
    }
    if (reason.back() != '.') reason += '.';
    std::string line = qv::cat("writing the output into ", qv::Repr{run.out_path}, " failed: ", reason);
    if (run.output->earlier_output_kept()) line += " The earlier output there is kept as it was.";
    py::object left = run.output->take_back();
    if (!left.is_none())
        line += qv::cat(" The folder ", qv::Repr{left}, " that the run made could not be removed; delete it before the "
                        "next run.");
    refuse_below_the_jvm(line);
}

// TensorFlow's own log (its start-up lines among them) kept to errors, unless the user chose its level;
// set before TensorFlow loads, and so in Spark's Python workers too.
void keep_tensorflow_to_errors() {
    const auto& environ = uses().environ;
    if (!qv::contains(environ, py::str("TF_CPP_MIN_LOG_LEVEL"))) environ["TF_CPP_MIN_LOG_LEVEL"] = "2";
}

void run_command() {
    py::object args = parse_command_line();
    Settled run = refusing(refusals_before_spark(), [&] { return settle(args); });
    run_workers_on_this_interpreter();
    py::object spark = started_session();
    auto steps = [&](py::object spark) {
        spark_failures::quiet_failed_tasks(spark);
        spark_loggers::quiet_truncated_plans(spark);
        Input input = refusing(refusals_of_the_input(),
                               [&] {
                                   return read_input(spark, run.in_path, run.written, run.role, run.checked,
                                                     run.checked_paths);
                               });
        if (!run.generate.is_none()) {
            refusing(qv::builtin("OSError"), [&] {
                qv::late_bound("quorvel3.console_entry", "generate_config_and_save")(run.generate, input.frame);
            });
            return;
        }
        refusing(refusals_of_the_input(),
                 [&] { csv_check::refuse_infinite_columns(input.checked, masked_columns(run.masks)); });
        // The command owns its process: lean thread pools, set before TensorFlow runs anything.
        uses().thread_pools.attr("use_lean_thread_pools")();
        const auto& api = uses().api;
        refusing_masked_values([&] {
            py::tuple prepared = refusing(refusals_of_the_table(), [&] {
                return py::tuple(api.attr("prepare")(input.frame, run.config, py::arg("masks") = run.masks));
            });
            py::object synth = api.attr("fit")(prepared[0], prepared[1], run.config);
            api.attr("release")(prepared[1], input.frame);
            py::object synthetic = api.attr("generate")(synth, run.config, py::arg("spark") = spark);
            write_output(spark, synthetic, run, input.checked);
        });
    };
    in_session(spark, run.output, steps);
}

py::object synthesize(const Args&) {
    keep_tensorflow_to_errors();
    stdout_line::watch("quorvel3.console_entry");
    uses().warnings.attr("showwarning") = qv::late_bound("quorvel3.console_entry", "_show_warning");
    interruption::ending_at_signals("quorvel3.console_entry", run_command);
    return none();
}

constexpr const char* kCheckedName = "quorvel3.console_entry.CheckedFiles";

py::object check_csv_files_of(const Args& a) {
    auto* checked = new csv_check::CheckedFiles(csv_check::check_csv_files(a["paths"]));
    note_read_otherwise(*checked);
    return py::capsule(checked, kCheckedName, [](void* held) { delete static_cast<csv_check::CheckedFiles*>(held); });
}

csv_check::CheckedFiles& checked_of(py::handle capsule) {
    if (!PyCapsule_IsValid(capsule.ptr(), kCheckedName)) qv::type_error("checked must be what _check_csv_files returns");
    return *static_cast<csv_check::CheckedFiles*>(PyCapsule_GetPointer(capsule.ptr(), kCheckedName));
}

py::object read_csv_of(const Args& a) {
    return csv_spark_io::read_csv(a["spark"], a["path"], checked_of(a["checked"]));
}

py::object write_csv_of(const Args& a) {
    csv_spark_io::write_csv(a["frame"], a["path"], checked_of(a["checked"]));
    return none();
}

py::object session_settings(const Args&) {
    py::dict settings;
    for (const auto& [key, value] : kSessionSettings) settings[key] = value;
    return settings;
}

}  // namespace

QUORVEL_MODULE(console_entry, m) {
    uses();
    qv::def(m, "parse_args", {}, parse_args, "Parse the command line of the synthesize command.");
    qv::def(m, "synthesize", {}, synthesize, "Create a synthetic copy of a given csv file.");
    qv::def(m, "get_config", {arg("args")}, get_config,
            "Load the -c file (if any) into a SynthesizerConfig and apply the -e, -bs and -n overrides.\n"
            "The file is read by YAML 1.2's core schema, and a key given twice in one mapping is refused.");
    qv::def(m, "generate_config_and_save", {arg("out_file"), arg("df", none())}, generate_config_and_save,
            "Write the default configuration for the frame to out_file as YAML.");
    qv::def(m, "_check_csv_files", {arg("paths").exact(qv::list_)}, check_csv_files_of,
            "Refuse CSV files that Spark would misread as one table (not UTF-8, compressed otherwise than their\n"
            "names say, a row with more fields than its file's header, a quoted cell never closed or with text\n"
            "after it, backslash escapes, line ends of more than one kind, a line of blanks, a header of another\n"
            "dialect's separator, headers that differ, no row at all), and note on stderr, as the command does,\n"
            "files that backslash escapes would read otherwise; returns what _read_csv and _write_csv take: the\n"
            "files grouped by their line ends, and each column's type and how it writes its values.");
    qv::def(m, "_read_csv", {arg("spark"), arg("path"), arg("checked")}, read_csv_of,
            "Read the checked CSV files as the command does, each column by the type of its cells, each kind of\n"
            "line end with its own.");
    qv::def(m, "_write_csv", {arg("frame"), arg("path"), arg("checked")}, write_csv_of,
            "Write a frame as the command writes its output, each column in the form of the checked files.");
    qv::def(m, "_show_warning",
            {arg("message"), arg("category"), arg("filename"), arg("lineno"), arg("file", none()), arg("line", none())},
            show_warning, "Print a warning as the command's own line on stderr (what warnings.showwarning does).");
    qv::def(m, "_session_settings", {}, session_settings, "The settings of the command's Spark session.");
    qv::def(m, "_refuse_occupied_output", {arg("out_file")}, check_output_folder,
            "Refuse an output path that is a file, or a folder holding anything but an earlier output.");
}
