// MaskCollection: masks, one per column, run over one table in order.
#include <quorvel/support.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object mask = qv::import("quorvel3.mask.mask").attr("Mask");
    py::object data_t = qv::import("quorvel3.mask.mask").attr("DataT");
    py::object is_abstract = qv::import("inspect").attr("isabstract");
    py::object normalize = qv::import("unicodedata").attr("normalize");
    py::object warn = qv::import("warnings").attr("warn");
    py::object mapping = qv::import("collections.abc").attr("Mapping");
    py::object validation_error = qv::import("pydantic").attr("ValidationError");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

const char* const kDoc =
    "Masks applied to a table in the order given, one mask per column: two masks that rewrite the\n"
    "same column, or one mask that lists a column twice, are refused (the second pass would rewrite\n"
    "what the first wrote), naming the column and the masks. The masks are kept by their column lists.";

const char* const kFromConfigDoc =
    "Build a collection from mask configuration entries, for example\n"
    "\n"
    "    [{\"type\": \"CryptographicHashingMask\", \"columns\": [\"name\"], \"seed\": \"...\"}]\n"
    "\n"
    "\"type\" names the mask class (or is the class itself), \"columns\" its columns, and every other\n"
    "key is a field of that mask (they may also sit in a map under \"kwargs\"); a key that names no\n"
    "field, an entry without \"type\" or with a type that names no mask, two entries over one column\n"
    "and an entry that lists a column twice are refused before any mask runs. An entry whose fields are\n"
    "refused is named by its place and mask, in one line (\"Mask entry 1 (BucketingMask): bucket_size;\n"
    "...\"). The entries given are not changed.";

// "RedactionMask at position 2": how a message names one mask of the list.
py::str shown_entry(py::handle mask, size_t position) {
    return py::str("{} at position {}").attr("format")(qv::builtin("type")(mask).attr("__name__"), position);
}

// A column rewritten twice, by two masks or by one that lists it twice, would come out of the second
// pass applied to the first one's output, not as the mask configures it: refused, before any mask runs.
void refuse_shared_columns(const py::list& masks) {
    py::dict first_mask_of;  // column -> position of the first mask that rewrites it
    for (size_t position = 0; position < masks.size(); ++position) {
        py::handle mask = masks[position];
        for (auto column : mask.attr("columns")) {
            if (!first_mask_of.contains(column)) {
                first_mask_of[column] = position;
                continue;
            }
            auto earlier = first_mask_of[column].cast<size_t>();
            if (earlier == position)
                qv::raise_with(PyExc_ValueError,
                               py::str("Column {!r} is listed twice by {}, which would rewrite it twice: list each "
                                       "column once.")
                                   .attr("format")(column, shown_entry(mask, position)));
            qv::raise_with(PyExc_ValueError,
                           py::str("Column {!r} is rewritten by two masks, {} and {}: give each column one mask.")
                               .attr("format")(column, shown_entry(masks[earlier], earlier),
                                               shown_entry(mask, position)));
        }
    }
}

// A mask that lists no column masks nothing: kept, as the user gave it, and said.
void warn_of_masks_without_columns(const py::list& masks) {
    for (size_t position = 0; position < masks.size(); ++position)
        if (py::len(masks[position].attr("columns")) == 0)
            uses().warn(qv::cat(shown_entry(masks[position], position), " lists no column, so it masks nothing."));
}

py::object init(const Args& a) {
    py::list given = a["masks"];
    refuse_shared_columns(given);
    warn_of_masks_without_columns(given);
    py::dict masks;
    for (auto mask : given) masks[py::tuple(mask.attr("columns"))] = mask;
    a["self"].attr("masks") = masks;
    return none();
}

// The names of `names` that differ from `column` only in case, as a refusal lists them.
py::str names_differing_in_case(py::handle column, py::handle names) {
    py::object folded = column.attr("casefold")();
    py::list alike;
    for (auto name : names)
        if (PyUnicode_Check(name.ptr()) && py::object(name.attr("casefold")()).equal(folded))
            alike.append(py::repr(name));
    return py::str(", ").attr("join")(alike);
}

// The names of `names` that are `column` written in another Unicode form (an accented letter as one
// character, or as a letter and a combining mark), which print alike: shown with their code points.
py::str names_differing_in_form(py::handle column, py::handle names) {
    py::object composed = uses().normalize("NFC", column);
    py::list alike;
    for (auto name : names)
        if (PyUnicode_Check(name.ptr()) && !column.equal(name) &&
            py::object(uses().normalize("NFC", name)).equal(composed))
            alike.append(qv::builtin("ascii")(name));
    return py::str(", ").attr("join")(alike);
}

// The text field of the mask that names a column it reads beside its own (DateShiftMask's
// entity_col); None if no field holds it.
py::object field_naming(py::handle mask, py::handle column) {
    for (auto name : mask.attr("__fields__"))
        if (!py::str("columns").equal(name) && py::getattr(mask, name, none()).equal(column))
            return py::reinterpret_borrow<py::object>(name);
    return none();
}

// A column that no name of the table (or of the header the table will be read from) is: refused
// before any mask runs, naming the names that differ from it only in case (`Id` beside `id`) or in
// Unicode form. The columns a mask reads beside its own (`exogenous_cols`) are looked up too.
py::object refuse_unknown_columns(const Args& a) {
    py::set known(a["names"]);
    py::list masks(py::dict(a["self"].attr("masks")).attr("values")());
    for (size_t position = 0; position < masks.size(); ++position) {
        py::handle mask = masks[position];
        py::list own(mask.attr("columns"));
        py::list named(own + py::list(mask.attr("exogenous_cols")));
        for (size_t i = 0; i < named.size(); ++i) {
            py::object column = named[i];
            if (known.contains(column)) continue;
            py::object field = i < own.size() ? none() : field_naming(mask, column);
            py::str under = field.is_none() ? py::str("") : py::str(" (its {})").attr("format")(field);
            py::str message = py::str("{} names the column {!r}{}, which {} does not hold")
                                  .attr("format")(shown_entry(mask, position), column, under, a["holder"]);
            py::str in_case = names_differing_in_case(column, a["names"]);
            if (py::len(in_case) > 0)
                message = message + py::str("; its names that differ from it only in case: ") + in_case;
            py::str in_form = names_differing_in_form(column, a["names"]);
            if (py::len(in_form) > 0)
                message = message + py::str("; its names that differ from it only in Unicode form (an accented letter "
                                            "written as one character, or as a letter and a combining mark), as "
                                            "code points: ") +
                          in_form + py::str(" (the mask's: ") + qv::builtin("ascii")(column) + py::str(")");
            qv::raise_with(PyExc_ValueError, message + py::str("."));
        }
    }
    return none();
}

// The names of a pandas or a Spark frame's columns.
py::list column_names(py::handle data) { return py::list(data.attr("columns")); }

// Each mask's `method` in the collection's order, each on what the one before returned. Every
// mask first checks its columns' types in the table given (each column has one mask, so no mask
// changes a type that another checks), and its columns are looked up among the table's: a column a
// mask cannot take, or that the table lacks, is refused before any mask runs.
py::object walk(const Args& a, const char* method) {
    py::object data = a["data"];
    py::list masks(py::dict(a["self"].attr("masks")).attr("values")());
    for (auto mask : masks) mask.attr("_check_column_types")(data);
    if (!masks.empty()) a["self"].attr("_refuse_unknown_columns")(column_names(data), "the table");
    for (auto mask : masks) data = mask.attr(method)(data);
    return data;
}

py::object transform(const Args& a) { return walk(a, "transform"); }
py::object inverse_transform(const Args& a) { return walk(a, "inverse_transform"); }

// The names of the masks an entry can build (the registry less its abstract classes), sorted.
py::str known_mask_types(const py::dict& registry) {
    py::list names;
    for (auto item : registry)
        if (!qv::truthy(uses().is_abstract(item.second))) names.append(item.first);
    names.attr("sort")();
    return py::str(", ").attr("join")(names);
}

// The class an entry's "type" names (or is), taken out of the entry.
py::object entry_class(py::handle entry, size_t position, const py::dict& registry) {
    if (!qv::contains(entry, py::str("type")))
        qv::raise_with(PyExc_ValueError,
                       py::str("Mask entry {} has no \"type\": name its mask, one of {}.")
                           .attr("format")(position, known_mask_types(registry)));
    py::object type = entry.attr("pop")("type");
    if (!PyUnicode_Check(type.ptr())) return type;
    if (!registry.contains(type))
        qv::raise_with(PyExc_ValueError,
                       py::str("Mask entry {} has the \"type\" {!r}, which names no mask; the masks are {}.")
                           .attr("format")(position, type, known_mask_types(registry)));
    return registry[type];
}

// "Mask entry 0 (BucketingMask)": an entry as a refusal names it to the caller who gave it, by its
// place and by the mask its "type" names (or is).
py::str named_entry(py::handle entry, size_t position) {
    py::object type = py::isinstance(entry, uses().mapping) ? entry.attr("get")("type") : none();
    if (PyType_Check(type.ptr())) type = type.attr("__name__");
    if (!PyUnicode_Check(type.ptr())) return py::str("Mask entry {}").attr("format")(position);
    return py::str("Mask entry {} ({})").attr("format")(position, type);
}

// The caller's entries checked as the configuration records check them, before the records do: the
// records name an entry as a -c file's ("Entry 0 of masks"), a place that the caller never wrote.
void refuse_malformed_entries(py::handle config) {
    py::object refuse = qv::late_bound("quorvel3.schema", "_refuse_malformed_mask_entry");
    size_t position = 0;
    for (auto entry : config) {
        if (!py::isinstance(entry, uses().mapping))
            qv::raise_with(PyExc_ValueError,
                           py::str("Mask entry {} is of type {}: an entry is a map of its mask's \"type\", \"columns\" "
                                   "and fields.")
                               .attr("format")(position, qv::builtin("type")(entry).attr("__name__")));
        refuse(qv::builtin("dict")(entry), named_entry(entry, position));
        ++position;
    }
}

// Where an error of a validated record lies, as Python writes it: "bucket_config[1].max"; empty for
// the record as a whole.
std::string written_place(py::handle loc) {
    std::string place;
    for (auto part : loc) {
        if (PyLong_Check(part.ptr())) {
            place += qv::cat("[", py::str(part), "]");
        } else if (!py::str("__root__").equal(part)) {
            place += (place.empty() ? "" : ".") + qv::str(part);
        }
    }
    return place;
}

// A mask's validation error in one line: each place with its messages, as pydantic words them
// ("bucket_size; ensure this value is greater than 0"; a union's members' messages joined by "or"),
// an error of the whole record by its message alone.
std::string in_one_line(py::handle error) {
    std::vector<std::pair<std::string, std::vector<std::string>>> places;
    for (auto item : error.attr("errors")()) {
        std::string place = written_place(item["loc"]), message = qv::str(item["msg"]);
        auto found = std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == place; });
        if (found == places.end()) found = places.insert(places.end(), {place, {}});
        if (std::find(found->second.begin(), found->second.end(), message) == found->second.end())
            found->second.push_back(message);
    }
    std::string line;
    for (const auto& [place, messages] : places) {
        if (!line.empty()) line += "; ";
        if (!place.empty()) line += place + "; ";
        for (size_t i = 0; i < messages.size(); ++i) line += (i ? " or " : "") + messages[i];
    }
    return line.empty() || line.back() == '.' ? line : line + ".";
}

// The masks of entries that the configuration records have settled, each built by its class. The mask
// itself refuses a missing "columns" or a key that names none of its fields; with `named`, its refusal
// names the entry as a Python caller gave it, in one line, rather than in pydantic's record and lines.
py::list built_masks(py::handle entries, bool named) {
    // Looked up here rather than at import: quorvel3.utils loads TensorFlow, which importing the
    // masks must not.
    py::dict registry = qv::import("quorvel3.utils").attr("get_registry")(uses().mask);
    py::list masks;
    size_t position = 0;
    for (auto entry : entries) {
        py::str shown = named_entry(entry, position);  // before entry_class takes its "type"
        py::object type = entry_class(entry, position, registry);
        try {
            masks.append(type(**entry));
        } catch (py::error_already_set& error) {
            if (!named || !error.matches(uses().validation_error)) throw;
            qv::value_error(qv::cat(shown, ": ", in_one_line(error.value())));
        }
        ++position;
    }
    return masks;
}

py::object from_config(const Args& a) {
    refuse_malformed_entries(a["config"]);
    py::dict train;
    train["masks"] = a["config"];
    py::object record = qv::late_bound("quorvel3.schema", "SynthesizerConfig")(py::arg("train") = train);
    py::object entries = record.attr("get_train_kwargs")()[py::str("masks")];
    return a["cls"](py::arg("masks") = built_masks(entries, true));
}

// The command's road: its -c file's entries, settled by the records that read the file, whose words
// for a refusal name the file's places; a mask's own refusal is left in pydantic's words there.
py::object from_settled_entries(const Args& a) { return a["cls"](py::arg("masks") = built_masks(a["entries"], false)); }

}  // namespace

QUORVEL_MODULE(mask_chain, m) {
    const py::object& data_t = uses().data_t;
    qv::ClassBuilder(m, "MaskCollection", py::make_tuple())
        .doc(kDoc)
        .method("__init__", {arg("self"), arg("masks").exact(qv::list_)}, init)
        .method("transform", {arg("self"), arg("data").annotated(data_t)}, transform, "Apply every mask in order.",
                false, data_t)
        .method("inverse_transform", {arg("self"), arg("data").annotated(data_t)}, inverse_transform,
                "Reverse every mask, walking the masks in the same order as transform.", false, data_t)
        .method("_refuse_unknown_columns", {arg("self"), arg("names"), arg("holder").exact(qv::str_)},
                refuse_unknown_columns,
                "Refuse a mask's column that none of names is, saying it is not in holder (\"the table\").")
        .classmethod("from_config", {arg("cls"), arg("config").exact(qv::list_)}, from_config, kFromConfigDoc)
        .classmethod("_from_settled_entries", {arg("cls"), arg("entries").exact(qv::list_)}, from_settled_entries,
                     "The collection of a configuration file's mask entries, as its records settled them.")
        .build_into(m);
}
