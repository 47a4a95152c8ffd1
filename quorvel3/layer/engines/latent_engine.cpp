// The latent engine: encodes a row into a latent normal distribution and decodes a sample of it.
#include <quorvel/support.hpp>

QUORVEL_MODULE(latent_engine, m) {
    py::object tf = qv::import("tensorflow");
    // The dtype every layer of the network computes in.
    m.attr("DEFAULT_TF_DTYPE") = tf.attr("float32");
}
