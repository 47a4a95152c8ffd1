// The seed helpers: one call seeds every process-wide random source the package draws from,
// and components built without a seed draw theirs from Python's generator.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

// Modules, not their functions: a caller that replaces random.randint is followed.
struct Uses {
    py::object random = qv::import("random");
    py::object np = qv::import("numpy");
    py::object tf = qv::tensorflow();
    py::object integral = qv::import("numbers").attr("Integral");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// Any integer, a NumPy one too (a notebook's rng.integers(...)), seeds all three as the same Python int.
py::object set_random_seed(const Args& a) {
    const auto& u = uses();
    if (!py::isinstance(a["seed"], u.integral))
        qv::value_error(qv::cat("Expected `seed` argument to be an integer. Received: seed=", qv::str(a["seed"]),
                                " (of type ", qv::type_text(a["seed"]), ")"));
    py::object seed = py::reinterpret_steal<py::object>(PyNumber_Index(a["seed"].ptr()));
    if (!seed) throw py::error_already_set();
    u.random.attr("seed")(seed);
    u.np.attr("random").attr("seed")(seed);
    u.tf.attr("random").attr("set_seed")(seed);
    return none();
}

py::object get_random_seed(const Args&) { return uses().random.attr("randint")(1, 1000000000); }

}  // namespace

QUORVEL_MODULE(random, m) {
    uses();
    qv::def(m, "set_random_seed", {arg("seed")}, set_random_seed,
            "Sets all random seeds for the program (Python, NumPy, and TensorFlow).\n\n"
            "The same integer seeds Python's global generator, NumPy's global generator and TensorFlow's\n"
            "global seed, in this order.");
    qv::def(m, "get_random_seed", {}, get_random_seed,
            "Retrieve a seed value to seed a random generator.\n\n"
            "Draws an integer from 1 to 1000000000 from Python's global generator, so the draws follow\n"
            "set_random_seed.");
}
