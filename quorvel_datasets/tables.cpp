// Example tables for documentation and tests, generated deterministically (no files, no network).
// Group `demographic`, data set `people`: columns "x_nans", "age", "gender", "income", "DOB".
#include <quorvel/support.hpp>

#include <cstdint>
#include <limits>

namespace {

// Builds a 300-row pandas table of people from a fixed seed and offers it as
// demographic.people.load. One generator feeds every column row by row, so adding, dropping or
// reordering a draw changes the values that come after it. Missing cells are NaN, None or NaT,
// depending on the column.
struct Uses {
    py::object data_frame = qv::import("pandas").attr("DataFrame");
    py::object simple_namespace = qv::import("types").attr("SimpleNamespace");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

constexpr py::ssize_t kRows = 300;
constexpr int64_t kNanosecondsPerDay = 86'400'000'000'000;
constexpr int64_t kFirstBirthDay = -12'784;  // 1935-01-01, in days since the epoch
// Both ends are reachable, as between includes its upper bound: -12784 + 25932 = 13148, which is
// 2005-12-31 in days since the epoch.
constexpr int64_t kBirthDaySpan = 25'932;    // up to 2005-12-31

// splitmix64: a tiny generator whose stream is the same on every platform and run.
class Draws {
public:
    explicit Draws(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // The shift keeps the top 53 bits, as many as a double holds exactly, so the largest result is
    // (2^53 - 1) / 2^53, still below 1.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    // Both bounds are included: between(18, 90) takes the remainder by 73 and adds 0 to 72 to 18.
    // low must not exceed high.
    int64_t between(int64_t low, int64_t high) { return low + static_cast<int64_t>(next() % uint64_t(high - low + 1)); }
    bool chance(double p) { return uniform() < p; }

private:
    uint64_t state_;
};

py::object load_people(const qv::Args&) {
    Draws draws(20240611);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    qv::NewArray<double> x(kRows, "float64"), a(kRows, "float64");
    qv::NewArray<int64_t> inc(kRows, "int64"), dob(kRows, "int64");
    py::list gender;
    for (py::ssize_t row = 0; row < kRows; ++row) {
        // About 85 cells in 100 are missing here. A missing cell skips the second draw, so rows
        // use differing numbers of draws.
        x[row] = draws.chance(0.85) ? nan : draws.uniform() * 100.0;
        a[row] = draws.chance(0.03) ? nan : static_cast<double>(draws.between(18, 90));
        if (draws.chance(0.03))
            gender.append(py::none());
        else
            gender.append(draws.chance(0.5) ? "F" : "M");
        inc[row] = draws.between(150, 1500) * 100;
        dob[row] = draws.chance(0.03) ? std::numeric_limits<int64_t>::min()  // NaT
                                      : (kFirstBirthDay + draws.between(0, kBirthDaySpan)) * kNanosecondsPerDay;
    }
    py::dict columns;
    columns["x_nans"] = x.array();
    columns["age"] = a.array();
    columns["gender"] = gender;
    columns["income"] = inc.array();
    // The view rereads the same 64-bit integers as nanosecond timestamps without converting them,
    // which turns the smallest int64 into NaT.
    columns["DOB"] = dob.array().attr("view")("datetime64[ns]");
    return uses().data_frame(columns);
}

}  // namespace

QUORVEL_MODULE(tables, m) {
    const auto& namespace_of = uses().simple_namespace;
    auto load = qv::make_function(qv::module_name(m), "demographic.people.load", {}, load_people,
                                  "Load the table of 300 people as a pandas DataFrame.");
    m.attr("demographic") = namespace_of(py::arg("people") = namespace_of(py::arg("load") = load));
}
