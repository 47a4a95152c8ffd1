// The Spark settings a user gives the command's session from outside it, read as spark-submit reads them:
// PYSPARK_SUBMIT_ARGS (the options that stand for a setting, its --conf settings, its --properties-file)
// and the properties file, by default spark-defaults.conf in SPARK_CONF_DIR, else in SPARK_HOME's conf
// folder (the package's own Spark's where SPARK_HOME is unset). An option wins over a --conf setting,
// which wins over the file; so that a failure of Spark's, or a setting that the command replaces, can be
// told with the setting the user wrote and where.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "java_properties.hpp"

namespace spark_settings {

// Where PYSPARK_SUBMIT_ARGS's options end: pyspark's own primary resource, after which come the
// application's arguments.
inline const char* const kPysparkShell = "pyspark-shell";

// spark-submit's options that stand for a setting, which the command reads.
inline const std::pair<const char*, const char*> kOptions[] = {{"--master", "spark.master"},
                                                               {"--driver-memory", "spark.driver.memory"}};

// A setting as the user wrote it, and where: `--master local[4]` or `--conf spark.master=local[4]` in
// PYSPARK_SUBMIT_ARGS, `spark.master local[4]` in a properties file.
struct Given {
    std::string key;
    std::string value;
    std::string named;  // "--master", "--conf spark.master", "spark.master"
    std::string joiner;  // between the name and the value, as written
    std::string where;  // "PYSPARK_SUBMIT_ARGS", or the file's path as repr() shows it
    std::string written() const { return named + joiner + value; }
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

class UserSettings {
public:
    // The settings that the environment gives. Those of the keys that `conf`, the command's own settings,
    // sets never apply: they are found (a master said to be replaced) but never named behind a failure.
    // PYSPARK_SUBMIT_ARGS that cannot be split into words as pyspark splits it, as a shell does, is refused
    // with a ValueError, which shows none of it (it may hold a secret setting).
    static UserSettings read(py::handle conf) {
        UserSettings settings;
        settings.conf_ = py::reinterpret_borrow<py::object>(conf);
        py::object environ = qv::import("os").attr("environ");
        std::vector<Given> options, confs;
        py::object properties_file = qv::none();
        py::list words = submit_words(environ);
        for (size_t i = 0; i < words.size(); ++i) {
            std::string option = qv::str(words[i]);
            if (option == kPysparkShell) break;
            std::string value;
            size_t equals = option.find('=');
            if (option.rfind("--", 0) == 0 && equals != std::string::npos) {  // --master=local[4]
                value = option.substr(equals + 1);
                option.erase(equals);
            } else if (takes_value(option) && i + 1 < words.size()) {
                value = qv::str(words[++i]);
            } else {
                continue;
            }
            if (option == "--properties-file") properties_file = py::str(value);
            if (is_conf(option) && value.find('=') != std::string::npos) {
                std::string key = value.substr(0, value.find('='));
                confs.push_back({key, value.substr(key.size() + 1), option + " " + key, "=", "PYSPARK_SUBMIT_ARGS"});
            }
            if (const char* key = setting_of(option)) options.push_back({key, value, option, " ", "PYSPARK_SUBMIT_ARGS"});
        }
        if (properties_file.is_none()) properties_file = default_properties_file(environ);
        settings.read_file(properties_file);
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

private:
    static const char* setting_of(const std::string& option) {
        for (const auto& [name, key] : kOptions)
            if (option == name) return key;
        return nullptr;
    }
    static bool is_conf(const std::string& option) { return option == "--conf" || option == "-c"; }
    // The options read here that take a value; any other word is passed over.
    static bool takes_value(const std::string& option) {
        return is_conf(option) || option == "--properties-file" || setting_of(option) != nullptr;
    }

    static py::list submit_words(py::handle environ) {
        py::object args = environ.attr("get")("PYSPARK_SUBMIT_ARGS");
        if (args.is_none()) return py::list();
        try {
            return qv::import("shlex").attr("split")(args);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;
            qv::value_error(qv::cat("PYSPARK_SUBMIT_ARGS cannot be split into words as a shell splits them (",
                                    error.value(), "); mend it, or unset it."));
        }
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
    // control characters but line ends.
    void read_file(py::handle file) {
        if (!qv::truthy(qv::import("os.path").attr("isfile")(file))) return;
        py::object text = qv::with(qv::builtin("open")(file, py::arg("encoding") = "utf-8", py::arg("errors") = "replace"),
                                   [](py::object opened) { return opened.attr("read")(); });
        std::string where = qv::repr(qv::import("os.path").attr("abspath")(file));
        for (auto& [key, value] : java_properties::entries(qv::str(text))) {
            if (key.rfind("spark.", 0) != 0) continue;
            auto trimmed = [](unsigned char c) { return c <= ' ' && c != '\r' && c != '\n'; };
            while (!value.empty() && trimmed(value.back())) value.pop_back();
            value.erase(0, std::find_if_not(value.begin(), value.end(), trimmed) - value.begin());
            given_[key] = {key, value, key, " ", where};
        }
    }

    std::map<std::string, Given> given_;
    py::object conf_;
};

}  // namespace spark_settings
