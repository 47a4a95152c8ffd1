// How the synthesize command reads its checked CSV input through Spark and writes its output: the
// reader's options, each column read by the name and the type the check learnt from the header and the
// cells (Spark's reader infers nothing), empty strings told from missing cells, the files of each kind of
// line end read apart, and the columns written under the input's header in their input's forms:
// timestamps, doubles in plain digits with the input's decimals or in its exponent notation, NaN as
// spelt, booleans in their spelling, missing cells as marked; and the system's reason for a write that
// failed.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_check.hpp"
#include "spark_loggers.hpp"

namespace csv_spark_io {

// The path Spark is given: one that exists as typed has its glob characters escaped, so that Spark
// reads that very file rather than the names its pattern would match.
inline py::str spark_path(py::handle in_path) {
    std::string typed = qv::str(in_path);
    if (!qv::truthy(qv::import("os.path").attr("lexists")(in_path))) return py::str(typed);
    std::string escaped;
    for (char c : typed) {
        if (std::string_view(R"(\*?[]{})").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return py::str(escaped);
}

// The command's CSV reader: RFC 4180, as pandas, spreadsheets and Python's csv module write it: a
// quote inside a quoted cell is doubled, and a quoted cell may hold line breaks (so one file is one
// partition). Spaces at the ends of a cell are kept. Told a line end, Spark splits every file's rows
// at it and keeps the line breaks inside quoted cells as written. A quoted empty cell ("") is read as
// `empty_string`, where one is given: Spark reads it as missing otherwise, as it reads an empty cell.
inline py::object csv_reader(py::handle spark, csv_check::LineEnd line_end, const std::string& empty_string) {
    py::object reader = spark.attr("read")
                            .attr("option")("header", "true")
                            .attr("option")("delimiter", ",")
                            .attr("option")("multiLine", "true")
                            .attr("option")("escape", "\"");
    if (line_end != csv_check::LineEnd::kNone) reader = reader.attr("option")("lineSep", csv_check::text_of(line_end));
    if (!empty_string.empty()) reader = reader.attr("option")("emptyValue", empty_string);
    return reader.attr("format")("csv");
}

// The Spark type of a column as the check typed it; a column of text, or of no value, is read as text.
// A timestamp without an offset is a wall-clock value (timestamp_ntz), never shifted out of an hour that
// the session's zone skips.
inline py::object spark_type(const csv_check::ColumnForm& column) {
    using csv_check::ColumnType;
    py::object types = qv::import("pyspark.sql.types");
    switch (column.type()) {
        case ColumnType::kInt: return types.attr("IntegerType")();
        case ColumnType::kLong: return types.attr("LongType")();
        case ColumnType::kDouble: return types.attr("DoubleType")();
        case ColumnType::kBoolean: return types.attr("BooleanType")();
        case ColumnType::kDate: return types.attr("DateType")();
        case ColumnType::kTimestampNtz: return types.attr("TimestampNTZType")();
        case ColumnType::kTimestamp: return types.attr("TimestampType")();
        default: return types.attr("StringType")();
    }
}

inline csv_check::ColumnForm form_at(size_t at, const csv_check::CheckedFiles& checked) {
    return at < checked.forms.size() ? checked.forms[at] : csv_check::ColumnForm{};
}

// The schema of the read: the header's names as written, which Spark's reader checks each file's header
// against (warning where they differ, as an empty cell would from its _c name), each column of the type
// the check learnt; one with cells that Spark's reader would not read as its type (NA, as it takes one
// mark of a missing value for every column, text ones too; inf) as text first. Spark skips each file's
// header.
inline py::object read_schema(const csv_check::CheckedFiles& checked) {
    py::object types = qv::import("pyspark.sql.types");
    py::list fields;
    for (size_t i = 0; i < checked.header.size(); ++i) {
        csv_check::ColumnForm column = form_at(i, checked);
        py::object type = column.read_as_text_first() ? types.attr("StringType")() : spark_type(column);
        fields.append(types.attr("StructField")(checked.header[i], type, true));
    }
    return types.attr("StructType")(fields);
}

// The frame's columns named as Spark's reader names the header's cells (an empty one _c and its
// position), the columns of partition folders after them as they are.
inline py::object named_as_spark_names(py::handle frame, const csv_check::CheckedFiles& checked) {
    if (checked.header.equal(checked.columns)) return py::reinterpret_borrow<py::object>(frame);
    py::list names = frame.attr("columns");
    for (size_t i = 0; i < checked.columns.size(); ++i) names[i] = checked.columns[i];
    return frame.attr("toDF")(*names);
}

// One load of Spark's reader: a kind of line end and the path (or paths) of the files that end their
// lines so.
struct Load {
    csv_check::LineEnd line_end;
    py::object paths;
};

// The input read as typed when its files end their lines in one kind; otherwise each kind's files apart,
// so that every quoted cell keeps its line breaks as written.
inline std::vector<Load> loads_of(py::handle path, const csv_check::CheckedFiles& checked) {
    if (checked.groups.size() <= 1) {
        auto line_end = checked.groups.empty() ? csv_check::LineEnd::kNone : checked.groups.front().line_end;
        return {Load{line_end, py::reinterpret_borrow<py::object>(path)}};
    }
    std::vector<Load> loads;
    for (const auto& group : checked.groups) {
        py::list escaped;
        for (auto file : group.paths) escaped.append(spark_path(file));
        loads.push_back(Load{group.line_end, escaped});
    }
    return loads;
}

inline std::string type_kind(py::handle type) { return qv::str(type.attr("typeName")()); }

// A column named safely for a Spark expression.
inline py::object spark_column(py::handle name) {
    std::string quoted = qv::str(py::str(name).attr("replace")("`", "``"));
    return qv::import("pyspark.sql.functions").attr("col")(qv::cat("`", quoted, "`"));
}

// A typed column read as text: the marks of a missing value and empty strings (`empty_string`) missing,
// nan, inf and -inf spelt as Java reads them, and the values parsed by Spark's CSV parser itself (from_csv,
// at the reader's defaults), as the reader would parse them.
inline py::object parsed_from_text(py::handle text, const csv_check::ColumnForm& form,
                                   const std::string& empty_string) {
    py::object functions = qv::import("pyspark.sql.functions");
    py::object when = functions.attr("when");
    py::list missing;
    for (auto mark : csv_check::kMissingMarks) missing.append(py::str(mark.data(), mark.size()));
    if (!empty_string.empty()) missing.append(empty_string);
    py::object value = when(~text.attr("isin")(missing), text);
    if (form.numbers().python_spellings()) {
        py::object spelt = functions;  // functions.when starts the chain, Column.when goes on with it
        for (const auto& [python, java] : csv_check::kJavaSpellings)
            spelt = spelt.attr("when")(value.attr("isin")(py::str(python.data(), python.size())),
                                       py::str(java.data(), java.size()));
        value = spelt.attr("otherwise")(value);
    }
    std::string schema = "value " + qv::str(spark_type(form).attr("simpleString")());
    return functions.attr("from_csv")(value, schema).attr("getField")("value");
}

// A column as its cells are written, from the column as the reader read it (None: as it read it).
inline py::object cells_read(py::handle column, const csv_check::ColumnForm& form, const std::string& empty_string) {
    if (form.read_as_text_first()) return parsed_from_text(column, form, empty_string);
    if (empty_string.empty() || !form.empty_strings()) return qv::none();
    // A text column: its empty strings, read as the stand-in.
    py::object functions = qv::import("pyspark.sql.functions");
    return functions.attr("when")(column.attr("isin")(empty_string), "").attr("otherwise")(column);
}

// Spark warns at every read of options the reader sets knowingly, each from a logger of its own that says
// nothing else: a line end of two characters (CRLF), whose line breaks in quoted cells the check has read,
// and a header that differs from the schema, which the check gave from the header itself (a quoted empty
// name reads as the stand-in of the empty string).
inline void quiet_warnings_of_the_readers_options(py::handle spark) {
    for (const char* logger : {"org.apache.spark.sql.catalyst.csv.CSVOptions",
                               "org.apache.spark.sql.catalyst.csv.CSVHeaderChecker"})
        spark_loggers::set_level(spark, logger, "ERROR");
}

// The files the check grouped, read as the command reads them, by one schema, and put together (with the
// columns of key=value partition folders after the header's, which Spark adds).
inline py::object read_csv(py::handle spark, py::handle path, const csv_check::CheckedFiles& checked) {
    quiet_warnings_of_the_readers_options(spark);
    std::string empty_string = checked.empty_string_stand_in();
    py::object schema = read_schema(checked);
    py::object frame = qv::none();
    for (const auto& load : loads_of(path, checked)) {
        py::object part =
            csv_reader(spark, load.line_end, empty_string).attr("schema")(schema).attr("load")(load.paths);
        frame = frame.is_none() ? part : frame.attr("union")(part);
    }
    frame = named_as_spark_names(frame, checked);
    py::list names = frame.attr("columns");
    py::list columns;
    bool any = false;
    for (size_t i = 0; i < names.size(); ++i) {
        py::object column = spark_column(names[i]);
        py::object read = cells_read(column, form_at(i, checked), empty_string);
        any = any || !read.is_none();
        columns.append(read.is_none() ? column : read.attr("alias")(names[i]));
    }
    return any ? frame.attr("select")(*columns) : frame;
}

// Spark's patterns of the offset forms, in the session's time zone (UTC): Z, +00:00, +0000, +00.
inline const char* offset_pattern(csv_check::Offset offset) {
    switch (offset) {
        case csv_check::Offset::kColon: return "xxx";
        case csv_check::Offset::kCompact: return "xx";
        case csv_check::Offset::kHours: return "x";
        default: return "XXX";
    }
}

// An offset of so many minutes east of UTC, as +05:30, +0530 or +05 write it.
inline std::string offset_text(int minutes, csv_check::Offset offset) {
    int away = std::abs(minutes);
    auto two = [](int n) { return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10); };
    std::string hours = (minutes < 0 ? "-" : "+") + two(away / 60);
    if (offset == csv_check::Offset::kHours) return hours;
    return hours + (offset == csv_check::Offset::kCompact ? "" : ":") + two(away % 60);
}

// A timestamp column as text in the form its input column writes (a space or 'T' before the time,
// seconds, a fraction of a second where the input writes one, and for instants the input's form of
// offset: the one offset all its values write, else UTC); a column whose cells the check did not read
// as timestamps, as Spark's own text of them. The digits of a fraction beyond the input's are dropped,
// never rounded into the next second.
inline py::object time_text(py::handle instant, const csv_check::TimeForm& form, bool with_offset) {
    py::object functions = qv::import("pyspark.sql.functions");
    std::optional<int> one_offset = with_offset ? form.one_offset_minutes() : std::nullopt;
    bool shifted = one_offset && *one_offset != 0;
    // Shifted by the offset, the session's UTC shows the time of day that the offset writes.
    std::string zone = shifted ? offset_text(*one_offset, csv_check::Offset::kColon) : "";
    py::object column = shifted ? functions.attr("from_utc_timestamp")(instant, zone)
                                : py::reinterpret_borrow<py::object>(instant);
    auto format = [&](const std::string& pattern) { return functions.attr("date_format")(column, pattern); };
    bool seen = form.seen();
    std::string time = !seen || form.seconds() ? "HH:mm:ss" : "HH:mm";
    py::list parts;
    parts.append(format(std::string("yyyy-MM-dd") + (form.separator() == 'T' ? "'T'" : " ") + time));
    csv_check::Fraction fraction = seen ? form.fraction() : csv_check::Fraction::kTrimmed;
    std::string digits = "." + std::string(seen ? std::min(form.digits(), 9) : 6, 'S');
    if (fraction == csv_check::Fraction::kFixed) parts.append(format(digits));
    if (fraction == csv_check::Fraction::kWhereAny)
        parts.append(functions.attr("regexp_replace")(format(digits), R"(^\.0+$)", ""));
    if (fraction == csv_check::Fraction::kTrimmed)
        parts.append(functions.attr("regexp_replace")(format(digits), R"(\.?0+$)", ""));
    if (shifted) parts.append(functions.attr("lit")(offset_text(*one_offset, form.offset())));
    else if (with_offset) parts.append(format(offset_pattern(form.offset())));
    return functions.attr("concat")(*parts);
}

// The pattern of Java's DecimalFormat that writes a column's numbers as its input writes them: with the k
// decimals that every value is written with (numeric(10,2): 15.50, 3.00); else with at most the
// decimals the input's values need (1.3e-05 needing 6), a whole value bare where the input writes its
// whole values so (17, and 1e+05 as 100000) and with one decimal otherwise (17.0).
inline std::string decimal_pattern(const csv_check::NumberForm& numbers) {
    if (int fixed = numbers.fixed_decimals()) return "0." + std::string(fixed, '0');
    if (!numbers.whole_values_bare()) return "0.0" + std::string(std::max(numbers.decimals(), 1) - 1, '#');
    return numbers.decimals() == 0 ? "0" : "0." + std::string(numbers.decimals(), '#');
}

// A double column as text through Java's DecimalFormat (format_number: no grouping, NaN as NaN).
inline py::object formatted(py::handle column, const std::string& pattern) {
    py::object functions = qv::import("pyspark.sql.functions");
    return functions.attr("call_function")("format_number", column, functions.attr("lit")(pattern));
}

// A double column, unless the input writes every value with an exponent, as text in plain digits, where
// Spark's writer would write 30246633.5 as 3.02466335E7, 0.000766 as 7.66E-4 and 17 as 17.0.
// The sample already lies on the input's decimal digits, so no value is rounded here.
inline py::object plain_digits(py::handle column, const csv_check::ColumnForm& form) {
    return formatted(column, decimal_pattern(form.numbers()));
}

// A double column whose input writes every value with an exponent, in the input's notation: 6.3e-05 where
// Spark's writer would write 6.3E-5 (or 6.300000000000001E-5), with no more significant digits than an
// input value carries (and the decimals every mantissa is written with), the e's case, a positive
// exponent's '+' and the exponent's digits as the input writes them. DecimalFormat writes E and a
// negative exponent's sign alone.
inline py::object exponent_notation(py::handle column, const csv_check::ExponentForm& exponents) {
    py::object functions = qv::import("pyspark.sql.functions");
    int decimals = exponents.fewest_decimals();
    int more = std::max(exponents.significant() - 1 - decimals, 0);
    std::string fraction = std::string(decimals, '0') + std::string(more, '#');
    py::object text = formatted(column, (fraction.empty() ? "0" : "0." + fraction) + "E" +
                                            std::string(exponents.digits(), '0'));
    if (exponents.plus()) text = functions.attr("regexp_replace")(text, "E(?!-)", "E+");
    if (!exponents.upper()) text = functions.attr("translate")(text, "E", "e");
    return text;
}

// A double column as text in its input's notation, NaN spelt as most of its NaN cells are (nan, as Python
// writes it, or NaN).
inline py::object double_text(py::handle column, const csv_check::ColumnForm& form) {
    const csv_check::NumberForm& numbers = form.numbers();
    py::object text =
        numbers.scientific() ? exponent_notation(column, numbers.exponents()) : plain_digits(column, form);
    if (!numbers.python_nan()) return text;
    py::object functions = qv::import("pyspark.sql.functions");
    return functions.attr("when")(functions.attr("isnan")(column), "nan").attr("otherwise")(text);
}

// A boolean column in its input's spelling: true, True (pandas) or TRUE (Excel).
inline py::object spelt(py::handle column, csv_check::Spelling spelling) {
    static const char* const kSpelt[csv_check::kSpellings][2] = {
        {"true", "false"}, {"True", "False"}, {"TRUE", "FALSE"}};
    py::object functions = qv::import("pyspark.sql.functions");
    const auto& [yes, no] = kSpelt[static_cast<size_t>(spelling)];
    return functions.attr("when")(column, yes).attr("when")(~column, no);
}

// The header's position of the input column that the read named so (none, for another name).
inline std::optional<size_t> position_of(py::handle name, const csv_check::CheckedFiles& checked) {
    if (!qv::contains(checked.columns, name)) return std::nullopt;
    return py::int_(checked.columns.attr("index")(name)).cast<size_t>();
}

// A column as text in its input's form, or None where Spark's writer writes it as its input does.
inline py::object in_input_form(py::handle column, const std::string& kind, const csv_check::ColumnForm& form) {
    if (kind == "timestamp" || kind == "timestamp_ntz") return time_text(column, form.times(), kind == "timestamp");
    if (kind == "double" && form.type() == csv_check::ColumnType::kDouble) return double_text(column, form);
    if (kind == "boolean") return spelt(column, form.spelling());
    return qv::none();
}

// A column as text with its missing cells written as its input marks them (R's NA), where Spark's writer
// writes one mark, empty by default, for every column.
inline py::object missing_marked(py::handle column, py::object written, std::string_view mark) {
    py::object functions = qv::import("pyspark.sql.functions");
    py::object text = written.is_none() ? column.attr("cast")("string") : written;
    return functions.attr("coalesce")(text, functions.attr("lit")(py::str(mark.data(), mark.size())));
}

// The frame with its columns in their input's forms and under the input header's names (an empty cell
// empty again), found by the read's names.
inline py::object as_written(py::handle frame, const csv_check::CheckedFiles& checked) {
    py::list columns;
    bool any = false;
    for (auto field : frame.attr("schema").attr("fields")) {
        py::object name = field.attr("name");
        py::object column = spark_column(name);
        std::optional<size_t> at = position_of(name, checked);
        csv_check::ColumnForm form = at ? form_at(*at, checked) : csv_check::ColumnForm{};
        py::object header_name = at ? py::object(checked.header[*at]) : name;
        py::object written = in_input_form(column, type_kind(field.attr("dataType")), form);
        std::string_view mark = form.missing_written();
        if (!mark.empty()) written = missing_marked(column, written, mark);
        if (written.is_none() && !header_name.equal(name)) written = column;
        any = any || !written.is_none();
        columns.append(written.is_none() ? column : written.attr("alias")(header_name));
    }
    return any ? frame.attr("select")(*columns) : py::reinterpret_borrow<py::object>(frame);
}

// The command's CSV writer: as its reader reads (quotes doubled, spaces at a value's ends kept, which
// Spark's writer trims by default), each column in its input's form.
inline void write_csv(py::handle frame, py::handle out_path, const csv_check::CheckedFiles& checked) {
    as_written(frame, checked)
        .attr("write")
        .attr("csv")(out_path, py::arg("mode") = "Overwrite", py::arg("header") = true, py::arg("escape") = "\"",
                     py::arg("ignoreLeadingWhiteSpace") = false, py::arg("ignoreTrailingWhiteSpace") = false);
}

// Spark logs a failed write with its stacks, the task's quoting the row that it was writing (Univocity's
// TextWritingException) and the job's, Hadoop's committer the folders it could not make, and Hadoop's
// FileUtil those that its abort of the job could not delete: the command tells the failure itself, and
// what is left of it. Kept quiet during the command's write only, as the first of them logs other things
// too.
inline const char* const kWriteFailureLoggers[] = {"org.apache.spark.util.Utils",
                                                   "org.apache.spark.sql.execution.datasources.FileFormatWriter",
                                                   "org.apache.hadoop.mapreduce.lib.output.FileOutputCommitter",
                                                   "org.apache.hadoop.fs.FileUtil"};

// The command's write of its output: write_csv, Spark's logs of a failed write kept quiet. Their levels
// are set back once the write has succeeded only: after a failure the JVM may be gone, and the command
// ends then anyway.
inline void write_output(py::handle spark, py::handle frame, py::handle out_path, const csv_check::CheckedFiles& checked) {
    std::vector<std::string> levels;
    for (const char* logger : kWriteFailureLoggers) {
        levels.push_back(spark_loggers::level_of(spark, logger));
        spark_loggers::set_level(spark, logger, "OFF");
    }
    write_csv(frame, out_path, checked);
    for (size_t i = 0; i < levels.size(); ++i) spark_loggers::set_level(spark, kWriteFailureLoggers[i], levels[i].c_str());
}

// Whether a Java error was raised by Hadoop's file system code (the local file system, its checksums, the
// output committer), which is where the system's refusal of a write surfaces.
inline bool raised_in_hadoop(py::handle java_error) {
    for (auto frame : java_error.attr("getStackTrace")())
        if (qv::str(frame.attr("getClassName")()).rfind("org.apache.hadoop.", 0) == 0) return true;
    return false;
}

// The system's reason for a write of Spark's that failed (No space left on device, Disk quota exceeded,
// Read-only file system, Input/output error): the message of the innermost I/O error of the Java error's
// causes that Hadoop's file system code raised (an FSError wraps the one of a write). Only that error's
// own message is read, never the text of the errors around it, which quote the row that was being
// written. Empty for any other failure, or where the JVM cannot tell.
inline std::string write_failure(py::handle spark, py::error_already_set& error) {
    if (!error.matches(qv::import("py4j.protocol").attr("Py4JJavaError"))) return {};
    try {
        py::object gateway = spark.attr("sparkContext").attr("_gateway");
        py::object is_instance_of = qv::import("py4j.java_gateway").attr("is_instance_of");
        py::object found = qv::none();
        py::object cause = error.value().attr("java_exception");
        for (int depth = 0; !cause.is_none() && depth < 64; ++depth, cause = cause.attr("getCause")())
            if (qv::truthy(is_instance_of(gateway, cause, "java.io.IOException")) && raised_in_hadoop(cause))
                found = cause;
        if (found.is_none()) return {};
        py::object reason = qv::truthy(is_instance_of(gateway, found, "java.nio.file.FileSystemException"))
                                ? found.attr("getReason")()
                                : found.attr("getMessage")();
        if (reason.is_none()) reason = found.attr("getClass")().attr("getSimpleName")();
        return qv::str(py::str(" ").attr("join")(py::str(reason).attr("split")()));
    } catch (py::error_already_set&) {  // the JVM gone meanwhile: the failure as it came
        return {};
    }
}

}  // namespace csv_spark_io
