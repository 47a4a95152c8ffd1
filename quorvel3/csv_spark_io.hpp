// How the synthesize command reads its checked CSV input through Spark and writes its output: the
// reader's options, the files of each kind of line end read apart by one merged schema, timestamps
// without an offset read as wall-clock values, and timestamp columns written in their input's forms.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "csv_check.hpp"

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
// at it and keeps the line breaks inside quoted cells as written.
inline py::object csv_reader(py::handle spark, csv_check::LineEnd line_end) {
    py::object reader = spark.attr("read")
                            .attr("option")("header", "true")
                            .attr("option")("delimiter", ",")
                            .attr("option")("inferschema", "true")
                            .attr("option")("multiLine", "true")
                            .attr("option")("escape", "\"");
    if (line_end != csv_check::LineEnd::kNone) reader = reader.attr("option")("lineSep", csv_check::text_of(line_end));
    return reader.attr("format")("csv");
}

inline std::string type_kind(py::handle type) { return qv::str(type.attr("typeName")()); }

// The digits of an integral or decimal type, as Spark widens it to a decimal.
inline int decimal_digits(py::handle type) {
    std::string kind = type_kind(type);
    if (kind == "integer") return 10;
    if (kind == "long") return 20;
    return py::int_(type.attr("precision"));
}

// The type Spark's CSV inference gives a column that reads as `a` in some files and as `b` in others:
// numbers widen (to a decimal, or to double), a date and timestamps to the timestamp that takes
// both, anything else to text.
inline py::object wider_type(py::object a, py::object b) {
    if (a.is_none() || a.equal(b)) return b;
    py::object types = qv::import("pyspark.sql.types");
    std::string ka = type_kind(a), kb = type_kind(b);
    auto among = [&](std::initializer_list<const char*> kinds) {
        auto in = [&](const std::string& kind) {
            return std::any_of(kinds.begin(), kinds.end(), [&](const char* each) { return kind == each; });
        };
        return in(ka) && in(kb);
    };
    auto either = [&](const char* kind) { return ka == kind || kb == kind; };
    if (among({"integer", "long", "decimal", "double"})) {
        if (either("double")) return types.attr("DoubleType")();
        if (either("decimal"))
            return types.attr("DecimalType")(std::min(38, std::max(decimal_digits(a), decimal_digits(b))), 0);
        return types.attr("LongType")();
    }
    if (among({"date", "timestamp_ntz", "timestamp"}))
        return either("timestamp") ? types.attr("TimestampType")() : types.attr("TimestampNTZType")();
    return types.attr("StringType")();
}

// One schema for files read apart: each column of the type its inference over them all would give.
// A column empty in every file of a kind reads as text there, which says nothing of its type.
inline py::object merged_schema(const std::vector<py::object>& schemas, const csv_check::CheckedFiles& checked) {
    py::object types = qv::import("pyspark.sql.types");
    py::list fields;
    py::list first = schemas.front().attr("fields");
    for (size_t i = 0; i < py::len(first); ++i) {
        py::object type = qv::none();
        for (size_t g = 0; g < schemas.size(); ++g) {
            const auto& valued = checked.groups[g].valued;
            if (i < valued.size() && valued[i])
                type = wider_type(type, schemas[g].attr("fields")[py::int_(i)].attr("dataType"));
        }
        if (type.is_none()) type = types.attr("StringType")();
        fields.append(types.attr("StructField")(first[i].attr("name"), type, true));
    }
    return types.attr("StructType")(fields);
}

// Files that end their lines in different kinds: each kind read with its own line end, so that every
// quoted cell keeps its line breaks as written, all by one schema, and put together.
inline py::object read_by_line_ends(py::handle spark, const csv_check::CheckedFiles& checked) {
    std::vector<py::list> paths;
    std::vector<py::object> schemas;
    for (const auto& group : checked.groups) {
        py::list escaped;
        for (auto file : group.paths) escaped.append(spark_path(file));
        schemas.push_back(csv_reader(spark, group.line_end).attr("load")(escaped).attr("schema"));
        paths.push_back(escaped);
    }
    py::object schema = merged_schema(schemas, checked);
    py::object frame = qv::none();
    for (size_t g = 0; g < paths.size(); ++g) {
        py::object part = csv_reader(spark, checked.groups[g].line_end).attr("schema")(schema).attr("load")(paths[g]);
        frame = frame.is_none() ? part : frame.attr("union")(part);
    }
    return frame;
}

// Runs `read` with a timestamp written without an offset inferred as the wall-clock value it is
// (timestamp_ntz), never shifted out of an hour that the session's zone skips. Only while the files are
// read: the inferred types stay with the frame, and the rest of the session keeps its default
// timestamp type, which casts to "timestamp" elsewhere name.
template <class Read>
py::object reading_wall_clock_times(py::handle spark, Read&& read) {
    py::object conf = spark.attr("conf");
    py::object before = conf.attr("get")("spark.sql.timestampType", qv::none());
    conf.attr("set")("spark.sql.timestampType", "TIMESTAMP_NTZ");
    auto restore = [&] {
        if (before.is_none()) conf.attr("unset")("spark.sql.timestampType");
        else conf.attr("set")("spark.sql.timestampType", before);
    };
    try {
        py::object frame = read();
        restore();
        return frame;
    } catch (...) {
        restore();
        throw;
    }
}

// The files the check grouped, read as the command reads them; the names the read gives the header's
// positions are kept for the writing.
inline py::object read_csv(py::handle spark, py::handle path, csv_check::CheckedFiles& checked) {
    py::object frame = reading_wall_clock_times(spark, [&] {
        if (checked.groups.size() > 1) return read_by_line_ends(spark, checked);
        auto line_end = checked.groups.empty() ? csv_check::LineEnd::kNone : checked.groups.front().line_end;
        return csv_reader(spark, line_end).attr("load")(path);
    });
    checked.columns = py::list(frame.attr("columns"));
    return frame;
}

// A column named safely for a Spark expression.
inline py::object spark_column(py::handle name) {
    std::string quoted = qv::str(py::str(name).attr("replace")("`", "``"));
    return qv::import("pyspark.sql.functions").attr("col")(qv::cat("`", quoted, "`"));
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

// A timestamp column as text in the form its input column writes (a space or 'T' before the time,
// seconds, a fraction of a second where the input writes one, and for instants the input's form of
// offset); a column whose cells the check did not read as timestamps, as Spark's own text of them.
// The digits of a fraction beyond the input's are dropped, never rounded into the next second.
inline py::object time_text(py::handle column, const csv_check::TimeForm& form, bool with_offset) {
    py::object functions = qv::import("pyspark.sql.functions");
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
    if (with_offset) parts.append(format(offset_pattern(form.offset())));
    return functions.attr("concat")(*parts);
}

// The frame with its timestamp columns as text in their input's forms, found by the read's names.
inline py::object times_as_written(py::handle frame, const csv_check::CheckedFiles& checked) {
    py::list columns;
    bool any = false;
    for (auto field : frame.attr("schema").attr("fields")) {
        py::object name = field.attr("name");
        std::string kind = type_kind(field.attr("dataType"));
        py::object column = spark_column(name);
        if (kind == "timestamp" || kind == "timestamp_ntz") {
            py::object position = checked.columns.attr("index")(name);
            size_t at = py::int_(position);
            csv_check::TimeForm form = at < checked.times.size() ? checked.times[at] : csv_check::TimeForm{};
            column = time_text(column, form, kind == "timestamp").attr("alias")(name);
            any = true;
        }
        columns.append(column);
    }
    return any ? frame.attr("select")(*columns) : py::reinterpret_borrow<py::object>(frame);
}

// The command's CSV writer: as its reader reads (quotes doubled, spaces at a value's ends kept, which
// Spark's writer trims by default), timestamps as the input wrote them.
inline void write_csv(py::handle frame, py::handle out_path, const csv_check::CheckedFiles& checked) {
    times_as_written(frame, checked)
        .attr("write")
        .attr("csv")(out_path, py::arg("mode") = "Overwrite", py::arg("header") = true, py::arg("escape") = "\"",
                     py::arg("ignoreLeadingWhiteSpace") = false, py::arg("ignoreTrailingWhiteSpace") = false);
}

}  // namespace csv_spark_io
