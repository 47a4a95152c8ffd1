// Test-only module: the pandas source's kernels over small arrays and lists, so that the tests can
// drive the loops directly (keys and distinct values, quantiles, seconds, batches, sampled codes, resolution).
#include <quorvel/support.hpp>

#include <memory>
#include <vector>

#include "../../quorvel3/table_source/table_sources/pandas_kernels.hpp"

namespace {

using qv::arg;
using qv::Args;
namespace pk = qv::pandas_kernels;

template <class T>
pk::Span<const T> span_of(const qv::ArrayView<T>& view) {
    return {view.data(), static_cast<size_t>(view.size())};
}

template <class T>
py::list list_of(const std::vector<T>& values) {
    py::list out;
    for (const T& value : values) out.append(py::cast(value));
    return out;
}

// A str as its own code units, as the pandas source reads its text cells.
pk::Text text_of(py::handle text) {
    if (PyUnicode_READY(text.ptr()) != 0) throw py::error_already_set();
    return {PyUnicode_DATA(text.ptr()), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())),
            PyUnicode_KIND(text.ptr())};
}

// The text that a Text's units spell.
py::object text_from(const pk::Text& text) {
    PyObject* made = PyUnicode_FromKindAndData(text.unit_size, text.units, static_cast<Py_ssize_t>(text.length));
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

template <class T>
py::tuple distinct_numbers(const py::object& values) {
    qv::ArrayView<T> view(values);
    pk::Distinct<T> found = pk::distinct(span_of(view));
    py::list distinct_values;
    for (T value : found.values) distinct_values.append(py::cast(value));
    return py::make_tuple(distinct_values, list_of(found.counts));
}

// distinct(values) -> (distinct values, counts): a list of str, or a bool, int64 or float64 array.
py::object distinct(const Args& a) {
    const auto& values = a["values"];
    if (!py::isinstance<py::list>(values)) {
        std::string kind = qv::str(values.attr("dtype").attr("kind"));
        if (kind == "b") return distinct_numbers<uint8_t>(values);  // NumPy booleans are one byte
        return kind == "i" ? distinct_numbers<int64_t>(values) : distinct_numbers<double>(values);
    }
    std::vector<pk::Text> texts;
    for (auto text : values) texts.push_back(text_of(text));
    pk::Distinct<pk::Text> found = pk::distinct(pk::Span<const pk::Text>{texts.data(), texts.size()});
    py::list distinct_texts;
    for (const auto& text : found.values) distinct_texts.append(text_from(text));
    return py::make_tuple(distinct_texts, list_of(found.counts));
}

py::object quantiles(const Args& a) {
    qv::ArrayView<double> values(a["values"]);
    return list_of(pk::quantiles(span_of(values), a["count"].cast<size_t>()));
}

// time_values(ticks, ticks_per_microsecond) -> (whole microseconds, float seconds)
py::object time_values(const Args& a) {
    qv::ArrayView<int64_t> ticks(a["ticks"]);
    auto per_micro = a["ticks_per_microsecond"].cast<int64_t>();
    std::vector<int64_t> whole(static_cast<size_t>(ticks.size()));
    std::vector<double> fractional(whole.size());
    pk::convert_all(span_of(ticks), pk::Span<int64_t>{whole.data(), whole.size()},
                    [&](int64_t t) { return pk::whole_micros(t, per_micro); });
    pk::convert_all(span_of(ticks), pk::Span<double>{fractional.data(), fractional.size()},
                    [&](int64_t t) { return pk::float_seconds(t, per_micro); });
    return py::make_tuple(list_of(whole), list_of(fractional));
}

// fill_batch(values, start, count, missing=None, replacement=0, code=None) -> (cells, codes or None)
py::object fill_batch(const Args& a) {
    qv::ArrayView<int64_t> values(a["values"]);
    std::unique_ptr<qv::ArrayView<bool>> mask;
    pk::MissingCells<int64_t> missing;
    if (!a["missing"].is_none()) {
        mask = std::make_unique<qv::ArrayView<bool>>(a["missing"]);
        missing.mask = span_of(*mask);
    }
    missing.replacement = a["replacement"].cast<int64_t>();
    bool coded = !a["code"].is_none();
    if (coded) missing.code = a["code"].cast<int32_t>();
    std::vector<int64_t> cells(a["count"].cast<size_t>());
    std::vector<int32_t> codes(coded ? cells.size() : 0);
    pk::fill_batch(span_of(values), missing, a["start"].cast<size_t>(), pk::Span<int64_t>{cells.data(), cells.size()},
                   pk::Span<int32_t>{codes.data(), codes.size()}, [](int64_t value) { return value; });
    return py::make_tuple(list_of(cells), coded ? py::object(list_of(codes)) : qv::none());
}

// missing_rows(codes, listed) -> the rows the codes name missing
py::object missing_rows(const Args& a) {
    qv::ArrayView<int64_t> codes(a["codes"]);
    auto rows = static_cast<size_t>(codes.size());
    std::unique_ptr<bool[]> marks(new bool[rows]());
    pk::Span<bool> missing{marks.get(), rows};
    pk::mark_missing_rows(span_of(codes), a["listed"].cast<size_t>(), missing);
    py::list out;
    for (size_t i = 0; i < missing.size; ++i) out.append(py::bool_(missing[i]));
    return std::move(out);
}

// time_unit(nanoseconds) -> the code of the coarsest unit every present value lies on
py::object time_unit(const Args& a) {
    qv::ArrayView<int64_t> ticks(a["nanoseconds"]);
    return py::int_(pk::time_unit_of_all(span_of(ticks), 1000));
}

// rounded_ticks(nanoseconds, code) -> the values rounded to that unit
py::object rounded_ticks(const Args& a) {
    qv::ArrayView<int64_t> ticks(a["nanoseconds"]);
    std::vector<int64_t> values(ticks.data(), ticks.data() + ticks.size());
    pk::round_all_ticks(pk::Span<int64_t>{values.data(), values.size()}, a["code"].cast<int>(), 1000);
    return list_of(values);
}

// decimal_digits(values) -> the fewest digits that write every value (float32 or float64)
py::object decimal_digits(const Args& a) {
    if (qv::str(a["values"].attr("dtype").attr("name")) == "float32")
        return py::int_(pk::decimal_digits_of_all(span_of(qv::ArrayView<float>(a["values"]))));
    return py::int_(pk::decimal_digits_of_all(span_of(qv::ArrayView<double>(a["values"]))));
}

// rounded_to_digits(values, digits) -> the float64 values rounded to that many decimal digits
py::object rounded_to_digits(const Args& a) {
    qv::ArrayView<double> given(a["values"]);
    std::vector<double> values(given.data(), given.data() + given.size());
    pk::round_all_to_digits(pk::Span<double>{values.data(), values.size()}, a["digits"].cast<int>());
    return list_of(values);
}

}  // namespace

QUORVEL_MODULE(pandas_kernel_proof, m) {
    qv::def(m, "distinct", {arg("values")}, distinct, "First positions and counts of the distinct values.");
    qv::def(m, "quantiles", {arg("values"), arg("count")}, quantiles, "Evenly spaced quantile edges.");
    qv::def(m, "time_values", {arg("ticks"), arg("ticks_per_microsecond")}, time_values,
            "Whole microseconds and float seconds of int64 ticks.");
    qv::def(m, "fill_batch",
            {arg("values"), arg("start"), arg("count"), arg("missing", qv::none()), arg("replacement", 0),
             arg("code", qv::none())},
            fill_batch, "One int64 column of a batch and its codes.");
    qv::def(m, "missing_rows", {arg("codes"), arg("listed")}, missing_rows, "The rows sampled codes name missing.");
    qv::def(m, "time_unit", {arg("nanoseconds")}, time_unit, "The coarsest time unit of every present value.");
    qv::def(m, "rounded_ticks", {arg("nanoseconds"), arg("code")}, rounded_ticks, "Values rounded to a time unit.");
    qv::def(m, "decimal_digits", {arg("values")}, decimal_digits, "The fewest digits that write every value.");
    qv::def(m, "rounded_to_digits", {arg("values"), arg("digits")}, rounded_to_digits,
            "Values rounded to decimal digits.");
}
