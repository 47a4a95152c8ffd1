// Converts a NumPy duration into a datetime.timedelta (microsecond resolution).
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;

struct Uses {
    py::object timedelta = qv::import("datetime").attr("timedelta");
    py::object timedelta64 = qv::import("numpy").attr("timedelta64");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

py::object np_timedelta64_to_timedelta(const Args& a) {
    py::object seconds = a["np_timedelta"] / uses().timedelta64(1, "s");
    // timedelta rounds the fraction to whole microseconds (halves to even) and refuses NaN (NaT).
    return uses().timedelta(py::arg("seconds") = py::float_(seconds));
}

}  // namespace

QUORVEL_MODULE(datetime_tools, m) {
    const auto& u = uses();
    qv::def(m, "np_timedelta64_to_timedelta", {arg("np_timedelta").annotated(u.timedelta64)},
            np_timedelta64_to_timedelta, "Convert a numpy.timedelta64 object to a datetime.timedelta object.",
            u.timedelta);
}
