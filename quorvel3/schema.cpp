// The configuration records: SynthesizerConfig and its sections (training, hyperparameters,
// generation), and the YAML loader of configuration files. Records hand back copies of what they
// hold, so a caller's entries (model overrides, meta overrides, masks) are never consumed or
// changed through them.
#include <quorvel/support.hpp>

#include <string>
#include <vector>

#include "limits.hpp"

namespace {

namespace rec = qv::records;
using qv::arg;
using qv::Args;

// The most characters of a value that a refusal shows: a value may be huge (an alias bomb of a few
// hundred bytes of YAML unfolds to gigabytes of text) or hold what its writer never meant to show.
constexpr Py_ssize_t kShownLength = 80;

// reprlib's repr, which formats only a few levels and items of a nested value, and a short cut of
// a long text or number: its work and its length stay bounded however large the value.
py::object bounded_repr() {
    py::object shortener = qv::import("reprlib").attr("Repr")();
    shortener.attr("maxlevel") = 3;
    shortener.attr("maxstring") = kShownLength;
    shortener.attr("maxother") = kShownLength;
    return shortener.attr("repr");
}

struct Uses {
    py::object base_model = qv::import("pydantic").attr("BaseModel");
    py::object validator = qv::import("pydantic").attr("validator");
    py::object forbid = qv::import("pydantic").attr("Extra").attr("forbid");
    py::object deepcopy = qv::import("copy").attr("deepcopy");
    // Counts take whole integers only: pydantic's int would cut 2.7 to 2 and read true as 1.
    py::object whole = qv::import("pydantic").attr("StrictInt");
    // A count of epochs, rows or a batch below 1 would only fail after a whole training run.
    py::object count = qv::import("pydantic").attr("conint")(py::arg("strict") = true, py::arg("ge") = 1);
    // The table sources refuse fewer than one quantile too, but only once Spark has read the table.
    py::object quantile_count = qv::import("pydantic").attr("conint")(
        py::arg("strict") = true, py::arg("ge") = 1, py::arg("le") = qv::limits::kMaxQuantiles);
    py::object entries = rec::list_of(rec::typing("Dict")[py::make_tuple(qv::builtin("str"), rec::typing("Any"))]);
    py::object yaml = qv::import("yaml");
    py::object constructor_error = qv::import("yaml.constructor").attr("ConstructorError");
    py::object yaml_error = qv::import("yaml").attr("YAMLError");
    py::object mark = qv::import("yaml").attr("Mark");
    py::object scalar_node = qv::import("yaml.nodes").attr("ScalarNode");
    py::object compile = qv::import("re").attr("compile");
    py::object mapping = qv::import("collections.abc").attr("Mapping");
    py::object brief_repr = bounded_repr();
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// A value as a refusal shows it: its bounded repr, cut to kShownLength characters.
py::str shown_briefly(py::handle value) {
    py::str shown = uses().brief_repr(value);
    if (py::len(shown) <= static_cast<size_t>(kShownLength)) return shown;
    return py::str(shown[py::slice(0, kShownLength - 3, 1)]) + py::str("...");
}

// Training options settled from None to their defaults, in declaration order after "masks".
const char* const kSettledOptions[] = {"meta_overrides",          "model_overrides", "max_deep_categories",
                                       "category_threshold_multiplier", "num_quantiles",   "min_num_unique"};

// None stands for "the default" wherever an option is given.
py::object settle_none(const Args& a) {
    return a["value"].is_none() ? a["field"].attr("get_default")() : a["value"];
}

py::object none_settler(const qv::ClassBuilder& train) {
    py::tuple settled(std::size(kSettledOptions));
    for (size_t i = 0; i < std::size(kSettledOptions); ++i) settled[i] = py::str(kSettledOptions[i]);
    auto settle = train.function("settle_none", {arg("cls"), arg("value"), arg("field")}, settle_none);
    return uses().validator(*settled, py::arg("pre") = true)(settle);
}

// How a refusal names an entry: by its place among a configuration's options ("Entry 0 of masks"),
// saying how a YAML file writes what it asks for; or as MaskCollection.from_config's caller gave it
// ("Mask entry 0 (BucketingMask)"). A -c file's refusals keep the words the command has always shown.
struct Naming {
    std::string entry;
    bool in_a_file;
};

Naming in_a_file(const char* option, Py_ssize_t position) {
    return {qv::cat("Entry ", position, " of ", option), true};
}

py::str type_of(py::handle value) { return qv::builtin("type")(value).attr("__name__"); }

// A mask entry in its nested form, the mask's fields in a map under "kwargs", as a new flat
// entry: its keys then reach the mask, and its check of the keys, as flat ones do. A key given
// both ways is refused rather than one of the two values dropped.
py::object flat_entry(const py::dict& entry, const Naming& naming) {
    py::str kwargs("kwargs");
    if (!entry.contains(kwargs)) return entry;
    py::object nested = entry[kwargs];
    if (!PyDict_Check(nested.ptr())) {
        if (naming.in_a_file)
            qv::raise_with(PyExc_ValueError, py::str("The \"kwargs\" of a mask entry must be a map of the mask's "
                                                     "fields, got {}.").attr("format")(type_of(nested)));
        qv::raise_with(PyExc_ValueError, py::str("{} gives \"kwargs\" as {}, not a map of the mask's fields.")
                                             .attr("format")(naming.entry, type_of(nested)));
    }
    py::dict flat;
    for (auto item : entry)
        if (!kwargs.equal(item.first)) flat[item.first] = item.second;
    for (auto item : py::reinterpret_borrow<py::dict>(nested)) {
        if (flat.contains(item.first))
            qv::raise_with(PyExc_ValueError,
                           py::str("{} gives {} both nested under \"kwargs\" and beside it; give it once.")
                               .attr("format")(naming.in_a_file ? std::string("The mask entry") : naming.entry,
                                               shown_briefly(item.first)));
        flat[item.first] = item.second;
    }
    return std::move(flat);
}

// Column names are text: a YAML file's `true`, `null` or `12` under "columns" (or "name") is not
// the column named so, and would otherwise be turned into the text "True" or "12" in silence.
void require_column_texts(const py::dict& entry, const char* key, const Naming& naming) {
    if (!entry.contains(key)) return;
    // A list of names ("columns") or one ("name").
    py::object named = entry[key];
    py::list columns = PyList_Check(named.ptr()) ? py::list(named) : py::list(py::make_tuple(named));
    for (auto column : columns)
        if (!PyUnicode_Check(column.ptr()))
            qv::raise_with(PyExc_ValueError,
                           py::str("{} names the column {} under \"{}\", which is {} and not text; a column name is "
                                   "text{}.")
                               .attr("format")(naming.entry, shown_briefly(column), key, type_of(column),
                                               naming.in_a_file ? " (in a YAML file, quote a name such as \"true\" "
                                                                  "or \"12\")"
                                                                : ""));
}

void require_column_texts(py::handle entries, const char* option, const char* key) {
    Py_ssize_t position = 0;
    for (auto entry : entries)
        require_column_texts(py::reinterpret_borrow<py::dict>(entry), key, in_a_file(option, position++));
}

// The mask classes: the base and every class derived from it at any depth, a caller's own included.
// Looked up when an entry is checked or a record shown, never at import: the masks' collection
// imports this module.
std::vector<py::object> mask_classes() {
    std::vector<py::object> found, pending{qv::import("quorvel3.mask").attr("Mask")};
    while (!pending.empty()) {
        py::object cls = pending.back();
        pending.pop_back();
        for (auto subclass : qv::direct_subclasses(cls))
            pending.push_back(py::reinterpret_borrow<py::object>(subclass));
        found.push_back(std::move(cls));
    }
    return found;
}

// Whether the mask an entry's "type" names (or is) takes the field as text.
bool takes_text(py::handle type, py::handle field_name) {
    for (const auto& cls : mask_classes()) {
        if (!cls.is(type) && !py::object(cls.attr("__name__")).equal(type)) continue;
        py::dict fields = cls.attr("__fields__");
        if (fields.contains(field_name) && py::object(fields[field_name].attr("type_")).is(qv::builtin("str")))
            return true;
    }
    return false;
}

// The secrets of the masks that take them as text. A number in their place would be turned into
// text, and not as written: YAML reads seed: 0123 as the integer 123, so the mask would run with
// another seed than the one the file gives (the date shift's seed is a number, and stays one).
const char* const kTextSecrets[] = {"seed", "salt", "key", "tweak"};

void require_text_secrets(const py::dict& entry, const Naming& naming) {
    py::object type = entry.attr("get")("type");
    for (const char* name : kTextSecrets) {
        py::str key(name);
        if (!entry.contains(key)) continue;
        py::object value = entry[key];
        if (value.is_none() || PyUnicode_Check(value.ptr()) || !takes_text(type, key)) continue;
        // The value itself is a secret: only its type is named.
        std::string how = naming.in_a_file ? qv::cat(": quote it (in a YAML file, ", name, ": \"0123\" keeps the "
                                                     "leading zero that ", name, ": 0123 loses)")
                                           : "";
        qv::raise_with(PyExc_ValueError,
                       py::str("{0} gives \"{1}\" as {2}, not text; the mask takes its {1} as text{3}.")
                           .attr("format")(naming.entry, key, type_of(value), how));
    }
}

py::object flatten_masks(const Args& a) {
    py::list flat;
    Py_ssize_t position = 0;
    for (auto entry : a["value"])
        flat.append(flat_entry(py::reinterpret_borrow<py::dict>(entry), in_a_file("masks", position++)));
    require_column_texts(flat, "masks", "columns");
    position = 0;
    for (auto entry : flat)
        require_text_secrets(py::reinterpret_borrow<py::dict>(entry), in_a_file("masks", position++));
    return std::move(flat);
}

// What the records refuse of one mask entry, refused in the words of a Python caller's entry: `named`
// says which ("Mask entry 0 (BucketingMask)").
py::object refuse_malformed_mask_entry(const Args& a) {
    Naming naming{qv::str(a["named"]), false};
    py::dict flat = flat_entry(a["entry"], naming);
    require_column_texts(flat, "columns", naming);
    require_text_secrets(flat, naming);
    return qv::none();
}

py::object check_model_overrides(const Args& a) {
    require_column_texts(a["value"], "model_overrides", "columns");
    return a["value"];
}

py::object check_meta_overrides(const Args& a) {
    require_column_texts(a["value"], "meta_overrides", "name");
    return a["value"];
}

// A number, not a boolean: pydantic's float would read true as 1.0.
py::object refuse_boolean(const Args& a) {
    const auto& value = a["value"];
    if (PyBool_Check(value.ptr()))
        qv::raise_with(PyExc_ValueError, py::str("{} must be a number, not the boolean {}.")
                                             .attr("format")(a["field"].attr("name"), value));
    return value;
}

// The names that some mask class keeps out of its own repr: its secret fields (keys, tweaks, seeds,
// salts) and values it derives from them (a date shift drawn from its seed).
py::set secret_mask_fields() {
    py::set names;
    for (const auto& cls : mask_classes()) {
        for (auto field : cls.attr("__fields__").attr("values")())
            if (!qv::truthy(field.attr("field_info").attr("repr"))) names.add(field.attr("name"));
        for (auto name : py::getattr(cls, "_values_out_of_repr", py::tuple())) names.add(name);
    }
    return names;
}

// The mask entries as shown: every secret value replaced, the entries themselves untouched.
py::list shown_masks(py::handle entries) {
    py::set secrets = secret_mask_fields();
    py::list shown;
    for (auto entry : entries) {
        if (!PyDict_Check(entry.ptr())) {
            shown.append(entry);
            continue;
        }
        py::dict copy = py::reinterpret_borrow<py::dict>(entry).attr("copy")();
        for (auto name : secrets)
            if (copy.contains(name)) copy[name] = py::str("**********");
        shown.append(copy);
    }
    return shown;
}

// What repr() and str() show of a training record: its fields, with the masks' secrets hidden.
py::object train_repr_args(const Args& a) {
    py::list shown;
    for (auto pair : a.super().attr("__repr_args__")()) {
        py::object name = pair[py::int_(0)];
        if (name.equal(py::str("masks")))
            shown.append(py::make_tuple(name, shown_masks(pair[py::int_(1)])));
        else
            shown.append(pair);
    }
    return shown;
}

// The masks always, then every other training option the caller named, as deep copies: options
// left out keep their consumers' own defaults.
py::object get_train_kwargs(const Args& a) {
    py::object train = a["self"].attr("train");
    py::object named = train.attr("__fields_set__");
    py::dict copies;
    for (auto name : train.attr("__fields__")) {
        if (std::string(py::str(name)) != "masks" && !named.contains(name)) continue;
        copies[name] = uses().deepcopy(train.attr(name));
    }
    return std::move(copies);
}

// ---- the keys of a configuration map -------------------------------------------------------------
//
// pydantic refuses a key that its record has no field for as an "extra field", and says neither what
// the record takes nor that the key is one of another record's (model_overrides written at the top
// level, where it belongs under train).

// A record of the configuration and where it sits: "" for the top, "train" for the training options.
struct Level {
    std::string path;
    py::object record;
};

// The record that a field holds, when it holds one (train holds TrainConfig); None otherwise.
py::object record_of(py::handle field) {
    py::object type = field.attr("type_");
    bool record = PyType_Check(type.ptr()) && qv::is_subclass(type, uses().base_model);
    return record ? type : qv::none();
}

std::string below(const std::string& path, py::handle key) {
    return path.empty() ? qv::str(key) : path + "." + qv::str(key);
}

// The record and every record below it, the top first.
void gather_levels(py::handle record, const std::string& path, std::vector<Level>& levels) {
    levels.push_back({path, py::reinterpret_borrow<py::object>(record)});
    for (auto item : py::dict(record.attr("__fields__"))) {
        py::object sub = record_of(item.second);
        if (!sub.is_none()) gather_levels(sub, below(path, item.first), levels);
    }
}

std::string place(const std::string& path) { return path.empty() ? "at the top level" : "under " + path; }

// The places of the records other than the one at `path` that take the key, joined by "or".
std::string places_taking(py::handle key, const std::string& path, const std::vector<Level>& levels) {
    std::string places;
    for (const auto& level : levels)
        if (level.path != path && py::dict(level.record.attr("__fields__")).contains(key))
            places += (places.empty() ? "" : " or ") + place(level.path);
    return places;
}

// Each key of the map at `path`, and of the maps its records' keys hold, taken by its record; a key
// that is not is refused naming the keys the record takes and where else the key belongs. What a
// key holds of the wrong type is left to pydantic.
void refuse_unknown_keys_at(py::handle given, py::handle record, const std::string& path,
                            const std::vector<Level>& levels) {
    if (!py::isinstance(given, uses().mapping)) return;
    py::dict fields = record.attr("__fields__");
    for (auto item : given.attr("items")()) {
        py::object key = item[py::int_(0)];
        if (fields.contains(key)) {
            py::object sub = record_of(fields[key]);
            if (!sub.is_none()) refuse_unknown_keys_at(item[py::int_(1)], sub, below(path, key), levels);
            continue;
        }
        std::string message = qv::cat("The configuration has no key ", shown_briefly(key), " ", place(path),
                                      ", which takes ", py::str(", ").attr("join")(fields));
        std::string elsewhere = places_taking(key, path, levels);
        if (!elsewhere.empty()) message += ": it belongs " + elsewhere;
        qv::value_error(message + ".");
    }
}

py::object refuse_unknown_keys(const Args& a) {
    py::object top = qv::late_bound("quorvel3.schema", "SynthesizerConfig");
    std::vector<Level> levels;
    gather_levels(top, "", levels);
    refuse_unknown_keys_at(a["config"], top, "", levels);
    return qv::none();
}

// ---- the YAML loader of configuration files ------------------------------------------------------
//
// YAML 1.2's core schema: only true and false (in three spellings) are booleans, an integer is
// decimal, 0o octal or 0x hexadecimal, and nothing else is read as a number, a null or a date. A
// column named no stays the text "no", and seed: 0777 stays 777 (YAML 1.1, PyYAML's default,
// reads them as false and 511). Merge keys (<<: *base) are YAML 1.1's, and merge as they always did.
struct CoreResolver {
    const char* tag;
    const char* pattern;
    const char* first;
};
const CoreResolver kCoreResolvers[] = {
    {"tag:yaml.org,2002:bool", "^(?:true|True|TRUE|false|False|FALSE)$", "tTfF"},
    {"tag:yaml.org,2002:int", "^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$", "-+0123456789"},
    {"tag:yaml.org,2002:float",
     "^(?:[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$",
     "-+.0123456789"},
    {"tag:yaml.org,2002:null", "^(?:~|null|Null|NULL|)$", "~nN"},
    {"tag:yaml.org,2002:merge", "^(?:<<)$", "<"},
};

// A core schema integer; a leading zero is not octal.
py::object construct_core_int(const Args& a) {
    std::string text = qv::str(a["self"].attr("construct_scalar")(a["node"]));
    const auto& int_ = qv::builtin("int");
    if (text.rfind("0o", 0) == 0) return int_(text.substr(2), 8);
    if (text.rfind("0x", 0) == 0) return int_(text.substr(2), 16);
    return int_(text, 10);
}

// A position in the file without the text around it: PyYAML's marks print the line they point
// into, and a line of a configuration file may hold a key, seed or salt (or, given a data file
// by mistake, a real row).
py::object get_mark(const Args& a) {
    const auto& self = a["self"];
    return uses().mark(self.attr("name"), self.attr("index"), self.attr("line"), self.attr("column"), qv::none(),
                       qv::none());
}

// A value that its tag cannot read (seed: !!int s3cret) raises Python's own error, whose text
// shows the value: refused as a YAML error naming the tag and the position instead.
py::object construct_object(const Args& a) {
    const auto& node = a["node"];
    try {
        return a.super().attr("construct_object")(node, py::arg("deep") = a["deep"]);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception) || error.matches(uses().yaml_error.ptr())) throw;
        py::str problem = py::str("found a value that the tag {!r} cannot read ({})")
                              .attr("format")(node.attr("tag"), qv::builtin("type")(error.value()).attr("__name__"));
        qv::raise_with(uses().constructor_error.ptr(),
                       uses().constructor_error(qv::none(), qv::none(), problem, node.attr("start_mark")));
    }
}

bool is_merge_key(py::handle key_node) {
    return py::object(key_node.attr("tag")).equal(py::str("tag:yaml.org,2002:merge"));
}

// A mapping that gives one key twice is refused, naming the key and both places: PyYAML would keep
// the last value in silence (a second train: section would drop the first one's masks). The lines
// are named rather than shown, since they may hold secrets. A merge key merges once per mapping
// (merge several mappings with <<: [*a, *b]); keys written beside it are not duplicates of the
// merged ones.
void refuse_repeated_keys(py::handle self, py::handle node) {
    py::dict first_places;
    for (auto pair : node.attr("value")) {
        py::object key_node = pair[py::int_(0)];
        py::object key =
            is_merge_key(key_node) ? py::object(py::str("<<")) : self.attr("construct_object")(key_node, true);
        if (PyObject_Hash(key.ptr()) == -1) {
            PyErr_Clear();  // an unhashable key: the base class refuses it
            continue;
        }
        py::object mark = key_node.attr("start_mark");
        py::str place = py::str("line {}, column {}")
                            .attr("format")(py::object(mark.attr("line")) + py::int_(1),
                                            py::object(mark.attr("column")) + py::int_(1));
        if (first_places.contains(key)) {
            py::str problem = py::str("found the key {} twice, at {} and at {}; give each key once")
                                  .attr("format")(shown_briefly(key), first_places[key], place);
            qv::raise_with(uses().constructor_error.ptr(), uses().constructor_error(qv::none(), qv::none(), problem));
        }
        first_places[key] = place;
    }
}

// The pairs of a flattened mapping with each key written once, at its last place, which holds the
// value a dict built from all of them would keep. Merging a mapping that merges copies of another
// copies their pairs: without this, nine levels of nine merges make billions of pairs out of a few
// hundred bytes.
void keep_last_of_each_key(py::handle node) {
    py::list pairs = node.attr("value");
    py::list kept;
    py::set seen;
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(pairs)) - 1; i >= 0; --i) {
        py::object pair = pairs[i];
        py::object key_node = pair[py::int_(0)];
        if (py::isinstance(key_node, uses().scalar_node)) {
            py::tuple written = py::make_tuple(key_node.attr("tag"), key_node.attr("value"));
            if (seen.contains(written)) continue;
            seen.add(written);
        }
        kept.append(pair);
    }
    kept.attr("reverse")();
    node.attr("value") = kept;
}

// Flattening merges the mappings that merge keys name into this one. Its own keys are checked the
// first time, while they are as written: a mapping merged into others is flattened again each time,
// its pairs by then the merged ones too.
py::object flatten_mapping(const Args& a) {
    const auto& self = a["self"];
    const auto& node = a["node"];
    py::str checked_name("_mappings_checked");
    if (!py::hasattr(self, checked_name)) self.attr(checked_name) = py::set();
    py::set checked = self.attr(checked_name);
    if (!checked.contains(node)) {
        refuse_repeated_keys(self, node);
        checked.add(node);
    }
    a.super().attr("flatten_mapping")(node);
    keep_last_of_each_key(node);
    return qv::none();
}

py::object config_loader(py::handle m) {
    const auto& u = uses();
    py::object safe_loader = u.yaml.attr("SafeLoader");
    qv::ClassBuilder loader(m, "ConfigLoader", py::make_tuple(safe_loader));
    loader.doc("The loader of configuration files: PyYAML's safe loader with YAML 1.2's core schema and\n"
               "merge keys, refusing a key given twice in one mapping; its errors name positions, never\n"
               "the text there.")
        .attr("yaml_implicit_resolvers", py::dict())
        .method("get_mark", {arg("self")}, get_mark)
        .method("construct_object", {arg("self"), arg("node"), arg("deep", false)}, construct_object)
        .method("flatten_mapping", {arg("self"), arg("node")}, flatten_mapping)
        .method("construct_core_int", {arg("self"), arg("node")}, construct_core_int);
    py::object cls = loader.build_into(m);
    for (const auto& resolver : kCoreResolvers) {
        py::list first;
        for (const char* c = resolver.first; *c; ++c) first.append(py::str(std::string(1, *c)));
        if (std::string(resolver.tag) == "tag:yaml.org,2002:null") first.append(py::str(""));
        cls.attr("add_implicit_resolver")(resolver.tag, u.compile(resolver.pattern), first);
    }
    cls.attr("add_constructor")("tag:yaml.org,2002:int", cls.attr("construct_core_int"));
    return cls;
}

// A section's Config: the library's functions kept out of the fields, and a misspelt key refused,
// so that it cannot leave its option at the default in silence.
py::object strict_config(py::handle m, const char* owner) {
    py::object config = rec::untouched_config(m, owner);
    config.attr("extra") = uses().forbid;
    return config;
}

}  // namespace

QUORVEL_MODULE(schema, m) {
    const auto& u = uses();
    auto base = py::make_tuple(u.base_model);
    config_loader(m);
    qv::def(m, "_refuse_malformed_mask_entry", {arg("entry").exact(qv::dict_), arg("named").exact(qv::str_)},
            refuse_malformed_mask_entry,
            "Refuse what the records refuse of one mask entry (a \"kwargs\" that is not a map or repeats a key,\n"
            "a column name or a secret that is not text), naming the entry as `named` says.");
    qv::def(m, "_refuse_unknown_keys", {arg("config")}, refuse_unknown_keys,
            "Refuse a key of a configuration map that its level does not take, in one line naming the keys\n"
            "the level takes and, for a key of another level, where it belongs.");

    qv::ClassBuilder train(m, "TrainConfig", base);
    train.doc("Options of the training run.")
        .annotate("masks", u.entries,
                  rec::field_factory(qv::builtin("list"),
                                     "Mask configuration entries: each names the mask class under \"type\", "
                                     "its columns under \"columns\" and the mask's own fields."))
        .annotate("meta_overrides", u.entries,
                  rec::field_factory(qv::builtin("list"),
                                     "Meta override records: the column under \"name\", the meta class under \"type\"."))
        .annotate("model_overrides", u.entries,
                  rec::field_factory(qv::builtin("list"),
                                     "Model override records: the columns under \"columns\", the model under "
                                     "\"type\" (text or schema class), and the schema's own fields."))
        .annotate("max_deep_categories", u.whole,
                  rec::field(py::int_(10), "Categorical columns with more categories than the threshold built from "
                                           "this are sampled by frequency instead of learnt."))
        .annotate("category_threshold_multiplier", qv::builtin("float"),
                  rec::field(py::float_(2.5), "Multiplier of the natural logarithm of the row count in that threshold."))
        .annotate("num_quantiles", u.quantile_count,
                  rec::field(py::int_(100), qv::cat("Quantiles profiled per continuous column, from 1 to ",
                                                    qv::limits::kMaxQuantiles, ".")))
        .annotate("min_num_unique", u.whole,
                  rec::field(py::int_(10), "Fewest distinct values for a numeric column to be continuous."))
        .attr("settle_none", none_settler(train))
        .attr("flatten_masks", rec::field_validator("masks", train.function("flatten_masks", {arg("cls"), arg("value")},
                                                                            flatten_masks)))
        .attr("check_model_overrides",
              rec::field_validator("model_overrides", train.function("check_model_overrides",
                                                                     {arg("cls"), arg("value")}, check_model_overrides)))
        .attr("check_meta_overrides",
              rec::field_validator("meta_overrides", train.function("check_meta_overrides",
                                                                    {arg("cls"), arg("value")}, check_meta_overrides)))
        .attr("refuse_boolean", uses().validator("category_threshold_multiplier", py::arg("pre") = true)(
                                    train.function("refuse_boolean", {arg("cls"), arg("value"), arg("field")},
                                                   refuse_boolean)))
        .method("__repr_args__", {arg("self")}, train_repr_args)
        .attr("Config", strict_config(m, "TrainConfig"));
    py::object train_config = train.build_into(m);

    py::object hyperparameters_config =
        qv::ClassBuilder(m, "HyperparametersConfig", base)
            .doc("Settings of the training loop.")
            .annotate("epochs", u.count, rec::field(py::int_(400), "Maximum number of training epochs."))
            .annotate("batch_size", u.count, rec::field(py::int_(1024), "Rows per training step."))
            .attr("Config", strict_config(m, "HyperparametersConfig"))
            .build_into(m);

    py::object generate_config =
        qv::ClassBuilder(m, "GenerateConfig", base)
            .doc("Settings of sampling.")
            .annotate("num_rows", rec::optional(u.count),
                      rec::field(py::none(), "Rows to synthesize; None: as many as the input table."))
            .attr("Config", strict_config(m, "GenerateConfig"))
            .build_into(m);

    qv::ClassBuilder(m, "SynthesizerConfig", base)
        .doc("The whole configuration of a synthesizer run.")
        .annotate("train", train_config, rec::field_factory(train_config, "Training options."))
        .annotate("hyperparameters", hyperparameters_config,
                  rec::field_factory(hyperparameters_config, "Training loop settings."))
        .annotate("generate", generate_config, rec::field_factory(generate_config, "Sampling settings."))
        .method("get_train_kwargs", {arg("self")}, get_train_kwargs,
                "The masks and every training option given to the record, settled and copied as keyword arguments:\n"
                "changing them leaves the record, and the caller's entries, as they were.")
        .attr("Config", strict_config(m, "SynthesizerConfig"))
        .build_into(m);
}
