// What the synthesize command checks of its CSV input before it trains: Spark's CSV reader reads a
// folder's files by one header's columns, by position, drops the fields a row has beyond its
// header, reads an unclosed quote to the end of the file, splits a file's rows at one kind of line
// end and reads bytes that are not UTF-8 as replacement characters, all without a word. The files
// are read here natively, record by record as Spark splits them (RFC 4180, quotes doubled), and a
// file Spark would misread is refused naming the file (and the line), never showing a cell. The
// check also tells the reader which files end their lines in which kind, and learns each column's
// type and how it writes its values, so that the command reads it by that type and writes it back
// the same way. The records are split by csv_records.hpp and a cell's form is read by
// csv_column_forms.hpp; here the files are read (codecs, archives, blocks), refused and grouped.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_records.hpp"

namespace csv_check {

// ---- Reading a file ----------------------------------------------------------------------------

// Read in blocks of this many bytes: a few calls through Python per file, little memory.
constexpr Py_ssize_t kCheckBlock = 1 << 22;

// "The input file '…'".
inline std::string file_named(py::handle file_path) { return qv::cat("The input file ", qv::Repr{file_path}); }

// "Line N of the input file '…'".
inline std::string line_of(size_t line, py::handle file_path) {
    return qv::cat("Line ", line, " of the input file ", qv::Repr{file_path});
}

// A codec Spark reads by a file name's suffix, as Hadoop matches it (in lower case only).
struct Codec {
    const char* suffix;
    const char* name;
    bool checked;  // the check reads it too
};
constexpr Codec kCodecs[] = {{".gz", "gzip", true},     {".bz2", "bzip2", true},    {".deflate", "deflate", true},
                             {".lz4", "lz4", false},    {".snappy", "snappy", false}, {".zst", "zstd", false}};

inline const Codec* codec_of(const std::string& name) {
    for (const auto& codec : kCodecs) {
        std::string_view suffix = codec.suffix;
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return &codec;
    }
    return nullptr;
}

// An archive told by its first bytes, and the suffix under which Spark would read it (none: Spark
// does not read it, or the check cannot).
struct Archive {
    std::string_view magic;
    const char* name;
    const char* suffix;
};
constexpr Archive kArchives[] = {{"\x1F\x8B", "gzip", ".gz"},
                                 {"PK\x03\x04", "zip", nullptr},
                                 {"PK\x05\x06", "zip", nullptr},
                                 {"\x28\xB5\x2F\xFD", "zstd", nullptr},
                                 {"\xFD" "7zXZ\x00", "xz", nullptr}};

inline const Archive* archive_of(std::string_view first) {
    for (const auto& archive : kArchives)
        if (first.substr(0, archive.magic.size()) == archive.magic) return &archive;
    // bzip2: BZh, a block size, and the first block's own magic.
    static const Archive bzip2{"BZh", "bzip2", ".bz2"};
    if (first.size() >= 10 && first.substr(0, 3) == "BZh" && first[3] >= '1' && first[3] <= '9' &&
        first.substr(4, 6) == "1AY&SY")
        return &bzip2;
    return nullptr;
}

// A file whose suffix Spark reads by a codec the check cannot read, or that is an archive under a
// name that Spark reads as text: refused, as the rest would be misread (or not checked).
inline void refuse_unchecked_codec(py::handle file_path, const Codec* codec, std::string_view first) {
    if (codec && !codec->checked)
        qv::value_error(qv::cat(file_named(file_path), " is compressed with ", codec->name, " (", codec->suffix,
                                "), which the command cannot check: unpack it, or compress it with gzip (.gz), "
                                "bzip2 (.bz2) or deflate (.deflate)."));
    if (codec) return;
    const Archive* archive = archive_of(first);
    if (!archive) return;
    if (!archive->suffix)
        qv::value_error(qv::cat(file_named(file_path), " is a ", archive->name,
                                " archive, which the command does not read: unpack it."));
    qv::value_error(qv::cat(file_named(file_path), " is compressed with ", archive->name,
                            ", but its name does not end in '", archive->suffix,
                            "', so Spark would read its compressed bytes as text: name it so (in lower case), or "
                            "unpack it."));
}

// The message of an error that stopped the reading of a file: an OSError's reason, without the path
// Python repeats.
inline std::string reason_of(py::error_already_set& error) {
    py::object reason = py::getattr(error.value(), "strerror", qv::none());
    return qv::str(reason.is_none() ? py::str(error.value()) : py::str(reason));
}

// The bytes a read gave, without a copy.
inline std::string_view bytes_of(py::handle block) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(block.ptr(), &data, &size) != 0) throw py::error_already_set();
    return {data, static_cast<size_t>(size)};
}

// Hands a block of the file's bytes to its records: false once they need no more.
inline bool feed_block(py::handle block, CsvRecords& records) {
    std::string_view bytes = bytes_of(block);
    return bytes.empty() || records.feed(bytes.data(), bytes.size());
}

// Inflates a deflate file (zlib's format, as Hadoop writes it) a block at a time, so that memory
// stays flat however much a block inflates. Spark reads the streams of a file one after another, and
// so does the check, to the file's end: false when the last stream is cut short.
inline bool feed_inflated(py::handle raw, CsvRecords& records) {
    py::object decompressobj = qv::import("zlib").attr("decompressobj");
    py::object read = raw.attr("read");
    py::object inflater = qv::none();  // the stream being inflated; none between streams
    for (py::object packed = read(kCheckBlock); py::len(packed) > 0; packed = read(kCheckBlock)) {
        for (py::object rest = packed;;) {
            if (inflater.is_none()) inflater = decompressobj();
            py::object block = inflater.attr("decompress")(rest, kCheckBlock);
            if (!feed_block(block, records)) return true;
            bool ended = qv::truthy(inflater.attr("eof"));
            rest = inflater.attr(ended ? "unused_data" : "unconsumed_tail");
            if (ended) inflater = qv::none();
            if (py::len(rest) == 0 && (ended || py::len(block) < static_cast<size_t>(kCheckBlock))) break;
        }
    }
    return inflater.is_none();
}

// Feeds `records` the file's bytes, decompressed as Spark will by the file's suffix: false when a
// deflate stream ends early (gzip and bzip2 raise EOFError).
inline bool feed_file(py::handle raw, const Codec* codec, CsvRecords& records) {
    std::string_view name = codec ? codec->name : "";
    if (name == "deflate") return feed_inflated(raw, records);
    py::object file = py::reinterpret_borrow<py::object>(raw);
    if (name == "gzip") file = qv::import("gzip").attr("GzipFile")(py::arg("fileobj") = raw, py::arg("mode") = "rb");
    if (name == "bzip2") file = qv::import("bz2").attr("BZ2File")(raw);
    py::object read = file.attr("read");
    for (py::object block = read(kCheckBlock); py::len(block) > 0 && feed_block(block, records);
         block = read(kCheckBlock)) {
    }
    return true;
}

[[noreturn]] inline void refuse_unreadable(py::handle file_path, py::error_already_set& error) {
    qv::value_error(qv::cat(file_named(file_path), " cannot be read: ", reason_of(error), "."));
}

[[noreturn]] inline void refuse_broken_archive(py::handle file_path, const Codec& codec) {
    qv::value_error(qv::cat(file_named(file_path), " is not a whole ", codec.name,
                            " archive (it is truncated or corrupt): the command reads every file whole."));
}

// The records of a file, read through the decompression Spark applies to its suffix (its header alone,
// where `header_only`). A file that cannot be read, or that is compressed in a way Spark or the check
// would not read, is refused by name.
inline CsvRecords records_of(py::handle file_path, bool header_only = false) {
    std::string name = qv::str(file_path);
    const Codec* codec = codec_of(name);
    py::object raw;
    try {
        raw = qv::builtin("open")(file_path, "rb");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        refuse_unreadable(file_path, error);
    }
    CsvRecords records(header_only);
    qv::with(raw, [&](py::object file) {
        try {
            refuse_unchecked_codec(file_path, codec, bytes_of(file.attr("read")(16)));
            file.attr("seek")(0);
            if (!feed_file(file, codec, records)) refuse_broken_archive(file_path, *codec);
        } catch (py::error_already_set& error) {
            bool broken = error.matches(PyExc_EOFError) || error.matches(PyExc_OSError) ||
                          error.matches(qv::import("zlib").attr("error").ptr());
            if (codec && broken) refuse_broken_archive(file_path, *codec);
            if (!error.matches(PyExc_OSError)) throw;
            refuse_unreadable(file_path, error);
        }
    });
    // A header read whole needs no verdict on the rest of the file.
    if (!header_only || records.header_fields() == 0) records.finish();
    return records;
}

// ---- Refusals ------------------------------------------------------------------------------------

// The field separators of other CSV dialects, the most common first.
constexpr std::string_view kOtherDelimiters = ";\t|";

// A header read as one unquoted column that holds another dialect's separator: the separator it
// holds most. A quoted one is a one-column header as written.
inline std::optional<char> other_delimiter(const CsvRecords& records) {
    const auto& header = records.header();
    if (header.size() != 1 || records.header_quoted()) return std::nullopt;
    std::optional<char> found;
    long most = 0;
    for (char delimiter : kOtherDelimiters) {
        long count = std::count(header[0].begin(), header[0].end(), delimiter);
        if (count > most) {
            most = count;
            found = delimiter;
        }
    }
    return found;
}

// How a file written with backslash escapes is rewritten as RFC 4180, by the writer that wrote it.
constexpr const char* kBackslashRewrite =
    "a file of Spark's with spark.read.csv(path, header=True, multiLine=True).write.csv(new_path, header=True, "
    "escape='\"'), another with pandas.read_csv(path, escapechar='\\\\', dtype=str, keep_default_na=False)"
    ".to_csv(new_path, index=False)";

// Refuses what Spark would misread without a word; the messages show no cell of the file. Not UTF-8
// first: nothing else can be told of such a file. Then another separator: its rows may hold commas
// too (decimal commas), which are not the fault.
inline void refuse_misread_file(py::handle file_path, const CsvRecords& records) {
    size_t line = records.fault_line();
    if (records.fault() == Fault::kNotUtf8)
        qv::value_error(qv::cat(line_of(line, file_path),
                                " is not UTF-8 text: the command reads UTF-8 (from Excel, save as \"CSV UTF-8\"); "
                                "convert the file to UTF-8."));
    if (records.fault() == Fault::kUtf16)
        qv::value_error(qv::cat(file_named(file_path),
                                " is UTF-16 text (it starts with a UTF-16 byte order mark), but the command reads "
                                "UTF-8: convert it (iconv -f UTF-16 -t UTF-8 in.csv > in-utf8.csv; from Excel, save "
                                "as \"CSV UTF-8\")."));
    if (auto delimiter = other_delimiter(records)) {
        py::str shown = py::repr(py::str(std::string(1, *delimiter)));
        qv::value_error(qv::cat(file_named(file_path), " seems to be separated by ", shown,
                                " (its header reads as one column): the command reads comma-separated files, and "
                                "a one-column file whose header holds ", shown, " must quote it."));
    }
    switch (records.fault()) {
        case Fault::kNone:
        case Fault::kNotUtf8:
        case Fault::kUtf16: return;
        case Fault::kExtraFields:
            qv::value_error(qv::cat(line_of(line, file_path), " has ", records.fault_fields(), " fields, more than the ",
                                    records.header_fields(), " of its header: a cell that holds a comma must be quoted."));
        case Fault::kTooManyFields:
            qv::value_error(qv::cat(line_of(line, file_path), " has ", records.fault_fields(), " fields, more than the ",
                                    kSparkMaxColumns, " columns Spark's CSV reader reads."));
        case Fault::kOpenQuote:
            qv::value_error(qv::cat(file_named(file_path), " has a quoted cell, opened on line ", line,
                                    ", that is never closed: the rest of the file would be read as that one cell."));
        case Fault::kTextAfterQuote:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " has text after the closing quote of a quoted cell: a quoted cell ends at its "
                                    "closing quote, and a quote inside it is written doubled (\"\")."));
        case Fault::kBackslashEscape:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " is written with backslash escapes (\\\" for a quote, \\\\ for a backslash), which "
                                    "the command would misread: it reads RFC 4180, a quote inside a quoted cell doubled "
                                    "(\"\") and a backslash as it is. Write it with quotes doubled (Spark: "
                                    "df.write.csv(path, header=True, escape='\"'); pandas: to_csv's defaults), or rewrite "
                                    "it so: ", kBackslashRewrite, "."));
        case Fault::kMixedLineEnds:
            qv::value_error(qv::cat(line_of(line, file_path), " ends in ", name_of(records.odd_line_end()),
                                    ", but line ", records.line_end_line(), " ends in ", name_of(records.line_end()),
                                    ": Spark splits a file's rows at one kind of line end and leaves the other in "
                                    "the cells; make the file's line ends one kind."));
        case Fault::kCrCrLf:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " ends in CR CR LF (\\r\\r\\n), as Python's csv module writes into a file opened "
                                    "on Windows without newline='': Spark cannot split such rows; write each row's "
                                    "line end once (open the file with newline='')."));
        case Fault::kBlankLine:
            qv::value_error(qv::cat(line_of(line, file_path),
                                    " holds nothing but spaces or tabs, which Spark would read as a row: delete it."));
        case Fault::kOnlyByteOrderMark:
            qv::value_error(qv::cat(file_named(file_path),
                                    " holds nothing but a byte order mark, which Spark reads as a header of one "
                                    "column: delete the file."));
    }
}

// The names Spark's reader gives a header's cells: an empty cell is _c and its position.
inline py::list column_names(const std::vector<std::string>& header) {
    py::list names;
    for (size_t i = 0; i < header.size(); ++i)
        names.append(py::str(header[i].empty() ? qv::cat("_c", i) : header[i]));
    return names;
}

// "1 and 4", "1, 4 and 6".
inline std::string listed(const std::vector<size_t>& numbers) {
    std::string text;
    for (size_t i = 0; i < numbers.size(); ++i)
        text += (i == 0 ? "" : i + 1 == numbers.size() ? " and " : ", ") + std::to_string(numbers[i]);
    return text;
}

// Columns of one name: a mask or an override naming it could not say which one is meant (and Spark
// would rename them). Names that differ in case are distinct columns; an empty cell is named as Spark's
// reader names it, which a cell may also hold (,_c0). Refused, naming the name and the columns, counted
// from 1.
inline void refuse_repeated_names(py::handle file_path, const std::vector<std::string>& header) {
    py::list names = column_names(header);
    py::set seen;
    for (size_t i = 0; i < names.size(); ++i) {
        py::object name = names[i];
        if (!seen.contains(name)) {
            seen.add(name);
            continue;
        }
        std::vector<size_t> columns;
        bool empty = false;
        for (size_t j = 0; j < names.size(); ++j) {
            if (!name.equal(py::object(names[j]))) continue;
            columns.push_back(j + 1);
            empty = empty || header[j].empty();
        }
        qv::value_error(qv::cat(file_named(file_path), " names columns ", listed(columns), " of its header ",
                                qv::Repr{name}, empty ? " (an empty header cell is named _c and its position)" : "",
                                ": rename ", columns.size() == 2 ? "one of them" : "all but one",
                                " (a mask or an override naming ", qv::Repr{name}, " could not say which is meant)."));
    }
}

// The header of the first of `file_paths` that has one, refused where it repeats a name: before Spark
// starts, from the header alone. A file whose header cannot be read so is left to the check.
inline void refuse_repeated_header_names(py::handle file_paths) {
    for (auto file_path : file_paths) {
        CsvRecords records = records_of(file_path, true);
        if (records.fault() != Fault::kNone || records.header_fields() == 0) continue;
        return refuse_repeated_names(file_path, records.header());
    }
}

// The files read hold no row (a header at most): nothing to learn from.
[[noreturn]] inline void refuse_no_rows(py::handle first_path, size_t files) {
    if (files == 1) qv::value_error(qv::cat(file_named(first_path), " has no rows: there is nothing to learn from."));
    qv::value_error(qv::cat(file_named(first_path), " and the ", files - 1, files == 2 ? " other file" : " other files",
                            " read with it have no rows: there is nothing to learn from."));
}

// ---- What the check tells the reading and the writing ---------------------------------------------

// The files that end their lines in one kind, which Spark's reader is told.
struct FileGroup {
    LineEnd line_end = LineEnd::kNone;
    py::list paths;
};

// The files read as RFC 4180 that a reading with backslash escapes would read otherwise: the first of
// them, its first line so read, and how many there are.
struct ReadOtherwise {
    py::object first_path = qv::none();
    size_t line = 0;
    size_t files = 0;
};

struct CheckedFiles {
    std::vector<FileGroup> groups;  // one per kind of line end, in the order first met
    std::vector<ColumnForm> forms;  // each column's, by the header's position, over every file
    py::list columns;  // the names of the header's positions, as Spark's reader names them
    py::list header;  // the header's cells as written, which the output's header writes (an empty one empty)
    ReadOtherwise read_otherwise;
    uint32_t controls = 0;  // the control characters the files hold, as bits by their codes

    // A text that no cell of the files is, which the reader may read a quoted empty cell as (Spark's
    // reader reads "" as missing, as it reads an empty cell): a control character that no file holds.
    // Empty where no column holds an empty string, or where the files hold every such character.
    std::string empty_string_stand_in() const {
        if (std::none_of(forms.begin(), forms.end(), [](const ColumnForm& form) { return form.empty_strings(); }))
            return "";
        for (unsigned char c = 0; c < 0x20; ++c)
            if (is_stand_in(c) && !(controls & (uint32_t{1} << c))) return std::string(1, static_cast<char>(c));
        return "";
    }
};

inline void add_read_otherwise(ReadOtherwise& noted, py::handle file_path, const CsvRecords& records) {
    if (records.read_otherwise_line() == 0) return;
    if (noted.files++ == 0) {
        noted.first_path = py::reinterpret_borrow<py::object>(file_path);
        noted.line = records.read_otherwise_line();
    }
}

// The one line that tells the user how files whose bytes cannot tell RFC 4180 from backslash escapes
// are read (empty: no such file). It names the file and the line, never a cell.
inline std::string read_otherwise_note(const CheckedFiles& checked) {
    const ReadOtherwise& noted = checked.read_otherwise;
    if (noted.files == 0) return "";
    std::string others;
    if (noted.files > 1)
        others = qv::cat("; so would ", noted.files - 1, noted.files == 2 ? " other file" : " other files", " read with it");
    return qv::cat(file_named(noted.first_path),
                   " is read as RFC 4180, a backslash as it is: written with backslash escapes (\\\\ for a backslash, "
                   "\\\" for a quote, and MySQL's \\N for a missing value), its line ", noted.line,
                   " would read otherwise", others, ". If it was so written, rewrite it as RFC 4180: ",
                   kBackslashRewrite, ".");
}

inline FileGroup& group_of(CheckedFiles& checked, LineEnd end) {
    for (auto& group : checked.groups)
        if (group.line_end == end) return group;
    checked.groups.push_back(FileGroup{end, py::list()});
    return checked.groups.back();
}

inline void add_forms(CheckedFiles& checked, const CsvRecords& records) {
    const auto& columns = records.columns();
    checked.forms.resize(std::max(checked.forms.size(), columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) checked.forms[i].merge(columns[i]);
}

// A column of instants is written in the one offset its values write, or else in UTC: refused where it
// has no one offset and an instant lies outside years 0001-9999 in UTC, which no reader reads back.
inline void refuse_instants_beyond_years(const CheckedFiles& checked, const std::vector<std::string>& header) {
    for (size_t i = 0; i < checked.forms.size() && i < header.size(); ++i) {
        const ColumnForm& column = checked.forms[i];
        if (column.type() != ColumnType::kTimestamp || !column.times().beyond_years_in_utc() ||
            column.times().one_offset_minutes())
            continue;
        qv::value_error(qv::cat("The column ", qv::Repr{py::str(header[i])},
                                " of the input holds timestamps of more than one offset, and one of them lies outside "
                                "years 0001-9999 in UTC, in which the command would write them: write the column's "
                                "timestamps in one offset, or without an offset."));
    }
}

// A column of numbers holding an infinity (inf, Infinity), which the synthesizer cannot learn, refused
// before it trains, unless a mask rewrites the column first (`masked`: the names of those columns).
inline void refuse_infinite_columns(const CheckedFiles& checked, py::handle masked) {
    for (size_t i = 0; i < checked.forms.size() && i < checked.columns.size(); ++i) {
        const ColumnForm& column = checked.forms[i];
        if (column.type() != ColumnType::kDouble || !column.numbers().infinite() ||
            qv::contains(masked, checked.columns[i]))
            continue;
        qv::value_error(qv::cat("The column ", qv::Repr{checked.columns[i]},
                                " of the input holds infinite values (such as inf or Infinity), which the synthesizer "
                                "cannot learn: write its infinite cells as missing (empty), or as a finite bound."));
    }
}

// Spark reads every file by one header's columns, by position: each file read must be well formed
// and have the first one's header, and one of them must hold a row. The files are grouped by the kind
// of their line ends, each kind to be read with its own; a file without a line break (a header alone)
// joins the first group.
inline CheckedFiles check_csv_files(py::handle file_paths) {
    CheckedFiles checked;
    py::object first_path = qv::none();
    py::object first_file = qv::none();
    std::vector<std::string> first_header;
    py::list unbroken;
    size_t files = 0;
    bool rows = false;
    for (auto file_path : file_paths) {
        if (files++ == 0) first_file = py::reinterpret_borrow<py::object>(file_path);
        CsvRecords records = records_of(file_path);
        refuse_misread_file(file_path, records);
        rows = rows || records.has_rows();
        if (records.header_fields() > 0) {
            if (first_path.is_none()) {
                first_path = py::reinterpret_borrow<py::object>(file_path);
                first_header = records.header();
                checked.columns = column_names(first_header);
                for (const auto& cell : first_header) checked.header.append(py::str(cell));
                refuse_repeated_names(first_path, first_header);
            } else if (records.header() != first_header) {
                qv::value_error(qv::cat(file_named(file_path), " has another header than ", qv::Repr{first_path},
                                        ": the files the command reads together must share one header line."));
            }
        }
        add_forms(checked, records);
        add_read_otherwise(checked.read_otherwise, file_path, records);
        checked.controls |= records.controls();
        if (records.line_end() == LineEnd::kNone) unbroken.append(file_path);
        else group_of(checked, records.line_end()).paths.append(file_path);
    }
    if (files > 0 && !rows) refuse_no_rows(first_file, files);
    refuse_instants_beyond_years(checked, first_header);
    FileGroup& first_group = checked.groups.empty() ? group_of(checked, LineEnd::kNone) : checked.groups.front();
    for (auto path : unbroken) first_group.paths.append(path);
    return checked;
}

}  // namespace csv_check
