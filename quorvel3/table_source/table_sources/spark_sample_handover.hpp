// How the Spark source hands a sample's rows to Spark: each decoded slice's columns as plain values
// (on the real columns' resolution and within their range, spark_sampled_values.hpp), gathered into
// pieces of at most a partition's cells, each made a frame and checkpointed before the next is made,
// and the pieces put together. The driver holds one slice and one piece at a time, whatever the rows.
#pragma once

#include <quorvel/support.hpp>

#include <algorithm>
#include <vector>

#include "spark_jobs.hpp"
#include "spark_sampled_values.hpp"

namespace quorvel::spark_sample_handover {

namespace sj = spark_jobs;
namespace sv = spark_sampled_values;

struct Uses {
    py::object np = qv::import("numpy");
    py::object data_interface = qv::import("quorvel3.table_source").attr("DataInterface");
};
inline const Uses& uses() { return qv::filled_once<Uses>(); }

inline py::list fields_of(py::handle frame) { return frame.attr("schema").attr("fields"); }

// Whether the column holds a present value, answered by the census.
inline bool has_present_values(py::handle self, py::handle col) {
    return self.attr("num_rows").cast<long long>() > self.attr("get_missing_value_count")(col).cast<long long>();
}

// The most rows of `columns` columns that hold at most `cells` cells, at least one.
inline long long rows_within(long long cells, long long columns) {
    return std::max(1LL, cells / std::max(1LL, columns));
}

// `rows` cells of the column's own missing value.
inline py::list every_row_missing(py::handle self, py::handle col, size_t rows) {
    py::object own = self.attr("get_unique_missing_values")(col)[py::int_(0)];
    py::list cells;
    for (size_t i = 0; i < rows; ++i) cells.append(own);
    return cells;
}

// One column's sampled values as plain values: cast to the array dtype of its preprocessed type,
// on the column's resolution, integers within the real range (but an enumerated column's), its
// missing values decoded, its texts decoded.
inline py::object sampled_values(py::handle self, py::handle tensors, py::handle col, py::handle meta) {
    const auto& np = uses().np;
    const auto& base = uses().data_interface;
    py::object array = np.attr("asarray")(tensors[col]);
    py::object dtype = np.attr("dtype")(self.attr("_type_map_np")[self.attr("_schema")[col]]);
    // Sampled texts stay the objects they are: a fixed-width byte string drops trailing NULs.
    bool text = qv::str(dtype.attr("kind")) == "S";
    if (!text && !py::object(array.attr("dtype")).equal(dtype)) array = array.attr("astype")(dtype);
    py::object values = sv::within_real_range(self, col, meta, sv::on_resolution(self, col, array));
    values = values.attr("tolist")();
    py::object profile = meta.attr("missing_value_profile");
    if (!profile.is_none()) {
        // A column that held no value holds none in a sample either, whatever its companion drew.
        if (!has_present_values(self, col)) return every_row_missing(self, col, py::len(values));
        py::object codes = np.attr("asarray")(tensors[profile.attr("name")]).attr("tolist")();
        py::object possible = self.attr("_missing_values_type_map")[self.attr("_schema_raw")[col]];
        values = base.attr("impute_missing_values")(values, codes, possible);
    }
    if (text) values = base.attr("decode_byte_strings")(values);
    return values;
}

// Row i holds the i-th value of every column, as many rows as the shortest column has values.
inline py::list rows_of(const std::vector<py::list>& columns) {
    size_t length = columns.empty() ? 0 : py::len(columns.front());
    for (const auto& column : columns) length = std::min(length, py::len(column));
    py::list rows;
    for (size_t i = 0; i < length; ++i) {
        py::tuple row(columns.size());
        for (size_t c = 0; c < columns.size(); ++c) row[c] = columns[c][i];
        rows.append(row);
    }
    return rows;
}

// The preprocessed frame's schema with the caller's nullability: the schema the sampled rows are
// verified against and made in.
inline py::object sampled_rows_schema(py::handle self) {
    const auto& types = sj::uses().types;
    py::list raw = fields_of(self.attr("_df_raw")), fields;
    size_t i = 0;
    for (auto field : fields_of(self.attr("_df")))
        fields.append(types.attr("StructField")(field.attr("name"), field.attr("dataType"), raw[i++].attr("nullable"),
                                                field.attr("metadata")));
    return types.attr("StructType")(fields);
}

// A sample's rows on their way to Spark. A local collection lives whole in the driver's JVM and is
// shipped whole in one task, so the rows go in pieces of at most `_max_partition_cells` cells: a piece
// is made a frame and checkpointed (kept by Spark, in memory and then on disk, without the collection
// it came from) once rows beyond it arrive, and the pieces are put together. A sample of one piece is
// that piece's frame alone. A union of hundreds of frames makes a plan that Spark's driver cannot plan
// in its default heap (the write of 477 pieces, 10 million rows of 50 columns, ran out of 1 GB): every
// kFramesPerUnion frames put together are checkpointed again as one, so that a plan unions few.
class Handover {
public:
    Handover(py::handle self, py::handle spark, py::handle profile_collection)
        : self_(py::reinterpret_borrow<py::object>(self)), spark_(py::reinterpret_borrow<py::object>(spark)),
          profiles_(py::reinterpret_borrow<py::object>(profile_collection)), schema_(sampled_rows_schema(self)),
          piece_rows_(rows_within(self.attr("_max_partition_cells").cast<long long>(),
                                  static_cast<long long>(py::len(self.attr("columns"))))) {}

    // A slice of sampled tensors: its rows join the pending ones, and every full piece that more rows
    // follow goes to Spark.
    void add(py::handle tensors) {
        std::vector<py::list> columns;
        for (auto item : profiles_.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            columns.push_back(py::reinterpret_borrow<py::list>(sampled_values(self_, tensors, pair[0], pair[1])));
        }
        pending_.attr("extend")(rows_of(columns));
        columns.clear();
        while (static_cast<long long>(py::len(pending_)) > piece_rows_) {
            py::list piece = pending_[py::slice(0, static_cast<py::ssize_t>(piece_rows_), 1)];
            if (PySequence_DelSlice(pending_.ptr(), 0, static_cast<Py_ssize_t>(piece_rows_)) != 0)
                throw py::error_already_set();
            add_piece(piece);
        }
    }

    // Every row handed over, as one frame of the preprocessed schema, in the order the rows came.
    py::object frame() {
        if (levels_.empty()) return frame_of(pending_);
        add_piece(pending_);
        pending_ = py::list();
        std::vector<py::object> frames;
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level)
            frames.insert(frames.end(), level->begin(), level->end());
        return union_of(frames);
    }

private:
    static constexpr size_t kFramesPerUnion = 32;

    py::object frame_of(const py::list& rows) const {
        return spark_.attr("createDataFrame")(rows, py::arg("schema") = schema_);
    }
    static py::object checkpointed(const py::object& frame) {
        return frame.attr("localCheckpoint")(py::arg("eager") = true);
    }
    static py::object union_of(const std::vector<py::object>& frames) {
        py::object joined = frames.front();
        for (size_t i = 1; i < frames.size(); ++i) joined = joined.attr("union")(frames[i]);
        return joined;
    }
    void add_piece(const py::list& rows) { put_together(checkpointed(frame_of(rows))); }
    // Frames of kFramesPerUnion^k pieces each at level k, the earliest rows at the highest level.
    void put_together(py::object frame) {
        for (size_t level = 0;; ++level) {
            if (levels_.size() == level) levels_.emplace_back();
            levels_[level].push_back(std::move(frame));
            if (levels_[level].size() < kFramesPerUnion) return;
            frame = checkpointed(union_of(levels_[level]));
            levels_[level].clear();
        }
    }

    py::object self_, spark_, profiles_, schema_;
    long long piece_rows_;
    py::list pending_;
    std::vector<std::vector<py::object>> levels_;
};

}  // namespace quorvel::spark_sample_handover
