// Converts a NumPy duration into a datetime.timedelta (microsecond resolution).
#include <quorvel/support.hpp>

QUORVEL_MODULE(datetime_tools, m) {
    auto dt = qv::import("datetime");
    auto np = qv::import("numpy");

    qv::def(m, "np_timedelta64_to_timedelta", {qv::arg("np_timedelta").annotated(np.attr("timedelta64"))},
            [dt, np](const qv::Args& a) -> py::object {
                py::object one_second = np.attr("timedelta64")(1, "s");
                auto seconds = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(a["np_timedelta"].ptr(), one_second.ptr()));
                if (!seconds) throw py::error_already_set();
                // timedelta rounds the fraction to whole microseconds (halves to even) and refuses NaN (NaT).
                return dt.attr("timedelta")(py::arg("seconds") = py::float_(seconds));
            },
            "Convert a numpy.timedelta64 object to a datetime.timedelta object.", dt.attr("timedelta"));
}
