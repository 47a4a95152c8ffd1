// The Spark settings a user gives the command's session from outside it, read as spark-submit reads them:
// PYSPARK_SUBMIT_ARGS (the options that stand for a setting, its --conf settings, its --properties-file)
// and the properties file, by default spark-defaults.conf in SPARK_CONF_DIR, else in SPARK_HOME's conf
// folder (the package's own Spark's where SPARK_HOME is unset). An option wins over a --conf setting,
// which wins over the file. With them, the Java options of the environment, which every JVM takes. So
// that a failure of Spark's, or a setting that the command replaces, can be told with the setting the
// user wrote and where, and never with its value, which may be a secret.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "java_environment.hpp"
#include "java_properties.hpp"

namespace spark_settings {

// ---- the environment's text ------------------------------------------------------------------------
//
// Python reads a byte of the environment that the locale's encoding (UTF-8) cannot read as a lone
// surrogate, which no UTF-8 text holds: such a text is handled as its bytes, as pyspark hands them on, and
// shown only as the JVM reads it.

// The bytes of a text of the environment (a variable, a word of PYSPARK_SUBMIT_ARGS, a path).
inline std::string bytes_of(py::handle text) { return qv::import("os").attr("fsencode")(text).cast<std::string>(); }

// Whether Python found a byte of the environment's text that the locale's encoding cannot read.
inline bool unreadable(py::handle text) {
    return qv::raises(PyExc_UnicodeEncodeError, [&] { text.attr("encode")("utf-8"); });
}

// Bytes as UTF-8 text, each byte that is not read as U+FFFD, as the JVM reads them.
inline std::string readable(const std::string& bytes) {
    return qv::str(py::bytes(bytes).attr("decode")("utf-8", "replace"));
}

// ---- the settings ----------------------------------------------------------------------------------

// Where PYSPARK_SUBMIT_ARGS's options end: pyspark's own primary resource, after which come the
// application's arguments.
inline const char* const kPysparkShell = "pyspark-shell";

// spark-submit's options that stand for a setting, which the command reads.
inline const std::pair<const char*, const char*> kOptions[] = {
    {"--master", "spark.master"},
    {"--driver-memory", "spark.driver.memory"},
    {"--driver-java-options", "spark.driver.extraJavaOptions"},
    {"--jars", "spark.jars"}};

// spark-submit's other options that take a value: their values are the user's too, never shown.
inline const char* const kValueOptions[] = {
    "--archives", "--class", "--deploy-mode", "--driver-class-path", "--driver-cores", "--driver-library-path",
    "--executor-cores", "--executor-memory", "--files", "--keytab", "--kill", "--name",
    "--num-executors", "--packages", "--exclude-packages", "--principal", "--proxy-user", "--py-files", "--queue",
    "--repositories", "--status", "--total-executor-cores"};

// A setting as the user wrote it, and where: `--master local[4]` or `--conf spark.master=local[4]` in
// PYSPARK_SUBMIT_ARGS, `spark.master local[4]` in a properties file. Its value is read, never shown.
struct Given {
    std::string key;
    std::string value;  // as the JVM reads it
    std::string named;  // "--master", "--conf spark.master", "spark.master", "JAVA_TOOL_OPTIONS"
    std::string where;  // "PYSPARK_SUBMIT_ARGS", the file's path as repr() shows it, or "the environment"
};

// The first word of PYSPARK_SUBMIT_ARGS that is neither an option nor an option's value (a setting written
// without its --conf), which spark-submit takes for the application to run: its place among the words,
// counted from 1, and the key it begins with where it looks like a setting (spark.…=…).
struct StrayWord {
    size_t position;
    std::string key;
};

// A text that names `key` itself, not a longer key that begins with it (spark.driver.memoryOverhead).
inline bool names(const std::string& text, const std::string& key) {
    auto part_of_a_key = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t end = at + key.size();
        bool before = at > 0 && (part_of_a_key(text[at - 1]) || text[at - 1] == '.');
        bool after = end < text.size() && (part_of_a_key(text[end]) ||
                                           (text[end] == '.' && end + 1 < text.size() && part_of_a_key(text[end + 1])));
        if (!before && !after) return true;
    }
    return false;
}

// What stands for a value that a line does not show.
inline const char* const kHidden = "…";

inline bool word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the character of `text` at `at`, beside a piece of it (before it where `step` is -1, after it
// where 1), makes the piece part of a longer word: a letter, a digit or `_`, or a `.`, `-` or `$` that
// joins it to one (spark.sql.shuffle, --driver-memory, Outer$Inner).
inline bool joins(const std::string& text, size_t at, int step) {
    char c = text[at];
    if (word_character(c)) return true;
    if (c != '.' && c != '-' && c != '$') return false;
    if ((step < 0 && at == 0) || (step > 0 && at + 1 >= text.size())) return false;
    char beyond = text[at + step];
    return word_character(beyond) || (c == '-' && beyond == '-');
}

// The JVM's size options, which run their value into the option's name (-Xmx300m).
inline bool sized_at(const std::string& text, size_t at) {
    if (at < 4 || text[at - 4] != '-' || text[at - 3] != 'X') return false;
    return text.compare(at - 2, 2, "mx") == 0 || text.compare(at - 2, 2, "ms") == 0 ||
           text.compare(at - 2, 2, "ss") == 0;
}

// The places where `piece` stands as a word of its own in `text`, not inside a longer word (a key, an
// option, a class), but for the JVM's size options.
inline std::vector<size_t> places_of(const std::string& text, const std::string& piece) {
    std::vector<size_t> places;
    if (piece.empty()) return places;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        size_t end = at + piece.size();
        bool before = at > 0 && word_character(piece.front()) && !sized_at(text, at) && joins(text, at - 1, -1);
        bool after = end < text.size() && word_character(piece.back()) && joins(text, end, 1);
        if (!before && !after) places.push_back(at);
    }
    return places;
}

// The key that a --conf word without `=` begins with, where it looks like one (spark.…): shown to name it.
inline std::string key_shown(const std::string& word) {
    size_t end = 0;
    while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) || word[end] == '.' ||
                                 word[end] == '_' || word[end] == '-'))
        ++end;
    std::string key = word.substr(0, end);
    return key.rfind("spark.", 0) == 0 && key.size() > 6 ? key : std::string();
}

class UserSettings {
public:
    // The settings that the environment gives. Those of the keys that `conf`, the command's own settings,
    // sets never apply: they are found (a master said to be replaced) but never named behind a failure.
    // The Java options variables are read as settings without a key, written in the environment.
    // PYSPARK_SUBMIT_ARGS that cannot be split into words as pyspark splits it, as a shell does, is refused
    // with a ValueError, which shows none of it (it may hold a secret setting).
    static UserSettings read(py::handle conf) {
        UserSettings settings;
        settings.conf_ = py::reinterpret_borrow<py::object>(conf);
        py::object environ = qv::import("os").attr("environ");
        std::vector<Given> options, confs;
        py::object properties_file = qv::none();
        std::vector<std::string> words = submit_words(environ);
        for (size_t i = 0; i < words.size(); ++i) {
            std::string option = words[i];
            if (option == kPysparkShell) {
                for (++i; i < words.size(); ++i) settings.hide(words[i]);  // the application's arguments
                break;
            }
            std::string value;
            size_t equals = option.find('=');
            if (option.rfind("--", 0) == 0 && equals != std::string::npos) {  // --master=local[4]
                value = option.substr(equals + 1);
                option.erase(equals);
            } else if (takes_value(option) && i + 1 < words.size()) {
                value = words[++i];
            } else {
                if (!option.empty() && option[0] == '-') continue;  // a flag (--verbose)
                settings.hide(option);
                std::string key = key_shown(readable(option));
                bool setting = !key.empty() && option.size() > key.size() && option[key.size()] == '=';
                if (!settings.stray_) settings.stray_ = StrayWord{i + 1, setting ? key : std::string()};
                continue;
            }
            std::string shown_option = readable(option);
            Given written{"", readable(value), shown_option, "PYSPARK_SUBMIT_ARGS"};
            if (option == "--properties-file") {
                properties_file = py::bytes(value);
                py::object name = qv::import("os").attr("fsdecode")(properties_file);
                settings.properties_file_missing_ = !qv::truthy(qv::import("os.path").attr("exists")(name));
            }
            if (is_conf(option) && value.find('=') != std::string::npos) {
                std::string key = readable(value.substr(0, value.find('=')));
                written = {key, readable(value.substr(value.find('=') + 1)), shown_option + " " + key,
                           "PYSPARK_SUBMIT_ARGS"};
                confs.push_back(written);
            } else if (is_conf(option)) {  // spark-submit refuses it, quoting it whole
                std::string key = key_shown(value);
                written.named = key.empty() ? shown_option : shown_option + " " + key;
            }
            if (const char* key = setting_of(option)) {
                written.key = key;
                options.push_back(written);
            }
            settings.written_.push_back(std::move(written));
        }
        if (properties_file.is_none()) properties_file = default_properties_file(environ);
        settings.read_file(properties_file);
        for (const char* variable : java_environment::kOptionsVariables) {
            py::object options = environ.attr("get")(variable);
            if (qv::truthy(options))
                settings.written_.push_back({"", readable(bytes_of(options)), variable, "the environment"});
        }
        for (auto& given : confs) settings.given_[given.key] = std::move(given);
        for (auto& given : options) settings.given_[given.key] = std::move(given);
        return settings;
    }

    // The setting of `key` the user gave, whether or not the command replaces it; null where none.
    const Given* find(const std::string& key) const {
        auto found = given_.find(key);
        return found == given_.end() ? nullptr : &found->second;
    }

    // The settings of the user's that Spark uses and a text of Spark's names, by their keys.
    std::vector<Given> named_in(const std::string& text) const {
        std::vector<Given> named;
        for (const auto& [key, given] : given_)
            if (!qv::truthy(conf_.attr("contains")(key)) && names(text, key)) named.push_back(given);
        return named;
    }

    // What the user wrote whose value a text of Spark's quotes (a --conf word spark-submit refuses, the
    // Java options the JVM refuses), each once.
    std::vector<Given> quoted_in(const std::string& text) const {
        std::vector<Given> quoted;
        for (const auto& given : written_) {
            bool seen = std::any_of(quoted.begin(), quoted.end(), [&](const Given& other) {
                return other.named == given.named && other.where == given.where;
            });
            auto pieces = pieces_of(given.value);
            bool in_text = std::any_of(pieces.begin(), pieces.end(),
                                       [&](const std::string& piece) { return !places_of(text, piece).empty(); });
            if (!seen && in_text) quoted.push_back(given);
        }
        return quoted;
    }

    // The settings that a reason of Spark's for a session it will not start is about: those it names by
    // their keys (a SQL setting it refuses), else those whose values it quotes (a file that does not
    // exist, a size it cannot read).
    std::vector<Given> behind(const std::string& text) const {
        std::vector<Given> named = named_in(text);
        return named.empty() ? quoted_in(text) : named;
    }

    // A text of Spark's with every value the user gave it, and every part of one, replaced by `…`.
    std::string hidden(const std::string& text) const {
        std::vector<std::string> pieces;
        for (const auto& given : written_)
            for (auto& piece : pieces_of(given.value)) pieces.push_back(std::move(piece));
        return hidden_in(text, std::move(pieces));
    }

    // A text of Spark's about the settings `about` with their values replaced by `…`, and any word of
    // PYSPARK_SUBMIT_ARGS that is no setting's. Another setting's value that it holds as a plain word, of
    // letters alone, is a word of Spark's own (spark.app.name=int beside "should be int, but was …").
    std::string hidden(const std::string& text, const std::vector<Given>& about) const {
        std::vector<std::string> pieces;
        for (const auto& given : written_) {
            bool behind = std::any_of(about.begin(), about.end(), [&](const Given& other) {
                return (!other.key.empty() && other.key == given.key) ||
                       (other.named == given.named && other.where == given.where);
            });
            auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
            for (auto& piece : pieces_of(given.value))
                if (behind || !std::all_of(piece.begin(), piece.end(), letter)) pieces.push_back(std::move(piece));
        }
        return hidden_in(text, std::move(pieces));
    }

    // The first word of PYSPARK_SUBMIT_ARGS that is neither an option nor an option's value; null where none.
    const StrayWord* stray_word() const { return stray_ ? &*stray_ : nullptr; }

    // Whether --properties-file names a file that does not exist.
    bool properties_file_missing() const { return properties_file_missing_; }

private:
    static const char* setting_of(const std::string& option) {
        for (const auto& [name, key] : kOptions)
            if (option == name) return key;
        return nullptr;
    }
    static bool is_conf(const std::string& option) { return option == "--conf" || option == "-c"; }
    // The options that take a value; any other word is passed over (but for its value, hidden).
    static bool takes_value(const std::string& option) {
        if (is_conf(option) || option == "--properties-file" || setting_of(option) != nullptr) return true;
        return std::any_of(std::begin(kValueOptions), std::end(kValueOptions),
                           [&](const char* name) { return option == name; });
    }

    // A value of the user's, what follows its `=`, its words and what follows a `=` in each: the text of
    // it that a line of Spark's may quote; of the JVM's options, the size of -Xmx300m (quoted -Xmx…), and
    // the name of -XX:+Name and -XX:Name=value, as the JVM quotes them ('Name', 'Name=value').
    static std::vector<std::string> pieces_of(const std::string& value) {
        std::vector<std::string> pieces;
        if (value.find('=') != std::string::npos) pieces.push_back(value.substr(value.find('=') + 1));
        bool sized = false;
        for (size_t at = 0; at < value.size();) {
            size_t end = std::min(value.find_first_of(" \t\n", at), value.size());
            std::string word = value.substr(at, end - at);
            at = end + 1;
            if (word.size() > 4 && sized_at(word, 4)) {
                pieces.push_back(word.substr(4));
                sized = word.size() == value.size();
                continue;
            }
            pieces.push_back(word);
            for (size_t equals = word.find('='); equals != std::string::npos; equals = word.find('=', equals + 1))
                pieces.push_back(word.substr(equals + 1));
            if (word.rfind("-XX:", 0) == 0) pieces.push_back(word.substr(word[4] == '+' || word[4] == '-' ? 5 : 4));
        }
        if (!sized) pieces.push_back(value);
        return pieces;
    }

    // `text` with `pieces` of values, and the words of no setting, replaced by `…`, the longest first.
    std::string hidden_in(std::string text, std::vector<std::string> pieces) const {
        pieces.insert(pieces.end(), unowned_.begin(), unowned_.end());
        std::sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) {
            return a.size() > b.size();
        });
        for (const auto& piece : pieces) {
            std::vector<size_t> places = places_of(text, piece);
            for (auto at = places.rbegin(); at != places.rend(); ++at) text.replace(*at, piece.size(), kHidden);
        }
        return text;
    }

    // A word of PYSPARK_SUBMIT_ARGS that is no setting's value (its bytes), hidden as the JVM reads it.
    void hide(const std::string& bytes) {
        for (auto& piece : pieces_of(readable(bytes))) unowned_.push_back(std::move(piece));
    }

    // PYSPARK_SUBMIT_ARGS's words as pyspark hands them to spark-submit, each as its bytes.
    static std::vector<std::string> submit_words(py::handle environ) {
        py::object args = environ.attr("get")("PYSPARK_SUBMIT_ARGS");
        std::vector<std::string> words;
        if (args.is_none()) return words;
        try {
            for (py::handle word : qv::import("shlex").attr("split")(args)) words.push_back(bytes_of(word));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;
            qv::value_error(qv::cat("PYSPARK_SUBMIT_ARGS cannot be split into words as a shell splits them (",
                                    error.value(), "); mend it, or unset it."));
        }
        return words;
    }

    // spark-submit's spark-defaults.conf: in SPARK_CONF_DIR, else in SPARK_HOME's conf folder, where its
    // launcher sets SPARK_HOME to its own Spark's home (pyspark's folder, for the package's Spark).
    static py::object default_properties_file(py::handle environ) {
        py::object path = qv::import("os.path");
        py::object folder = environ.attr("get")("SPARK_CONF_DIR");
        if (folder.is_none()) {
            py::object home = environ.attr("get")("SPARK_HOME");
            if (home.is_none()) home = path.attr("dirname")(qv::import("pyspark").attr("__file__"));
            folder = path.attr("join")(home, "conf");
        }
        return path.attr("join")(folder, "spark-defaults.conf");
    }

    // Spark reads the file as UTF-8 and keeps its spark.* entries, each value trimmed of its blanks and
    // control characters but line ends. A path the JVM cannot read as it is written (a byte that is not
    // UTF-8) names no file it finds.
    void read_file(py::handle file) {
        py::object name = py::isinstance<py::bytes>(file) ? qv::import("os").attr("fsdecode")(file)
                                                          : py::reinterpret_borrow<py::object>(file);
        if (unreadable(name) || !qv::truthy(qv::import("os.path").attr("isfile")(name))) return;
        py::object opened = qv::builtin("open")(name, py::arg("encoding") = "utf-8", py::arg("errors") = "replace");
        py::object text = qv::with(opened, [](py::object file) { return file.attr("read")(); });
        std::string where = qv::repr(qv::import("os.path").attr("abspath")(name));
        for (auto& [key, value] : java_properties::entries(qv::str(text))) {
            if (key.rfind("spark.", 0) != 0) continue;
            auto trimmed = [](unsigned char c) { return c <= ' ' && c != '\r' && c != '\n'; };
            while (!value.empty() && trimmed(value.back())) value.pop_back();
            value.erase(0, std::find_if_not(value.begin(), value.end(), trimmed) - value.begin());
            given_[key] = {key, value, key, where};
            written_.push_back(given_[key]);
        }
    }

    std::map<std::string, Given> given_;
    std::vector<Given> written_;        // all the user wrote of a value, in its order
    std::vector<std::string> unowned_;  // the text of the words of no setting, as a line of Spark's may quote it
    std::optional<StrayWord> stray_;
    bool properties_file_missing_ = false;
    py::object conf_;
};

}  // namespace spark_settings
