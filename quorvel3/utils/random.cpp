// The seed helpers: one call seeds every process-wide random source the package draws from,
// and components built without a seed draw theirs from Python's generator.
#include <quorvel/support.hpp>

QUORVEL_MODULE(random, m) {
    auto random = qv::import("random");
    auto np = qv::import("numpy");
    auto tf = qv::import("tensorflow");

    qv::def(m, "set_random_seed", {qv::arg("seed")},
            [random, np, tf](const qv::Args& a) -> py::object {
                const auto& seed = a["seed"];
                if (!PyLong_Check(seed.ptr()))  // an int or a subclass of it (bool included)
                    qv::value_error(qv::cat("Expected `seed` argument to be an integer. Received: seed=",
                                            qv::str(seed), " (of type ", qv::type_text(seed), ")"));
                random.attr("seed")(seed);
                np.attr("random").attr("seed")(seed);
                tf.attr("random").attr("set_seed")(seed);
                return py::none();
            },
            "Sets all random seeds for the program (Python, NumPy, and TensorFlow).\n\n"
            "The same integer seeds Python's global generator, NumPy's global generator and TensorFlow's\n"
            "global seed, in this order.");
    qv::def(m, "get_random_seed", {},
            [random](const qv::Args&) -> py::object { return random.attr("randint")(1, 1000000000); },
            "Retrieve a seed value to seed a random generator.\n\n"
            "Draws an integer from 1 to 1000000000 from Python's global generator, so the draws follow\n"
            "set_random_seed.");
}
