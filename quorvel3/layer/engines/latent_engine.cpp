// The latent engine: a variational auto-encoder that encodes a row into a latent normal
// distribution, draws from it and decodes the draw.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::varargs;
using qv::varkw;

const char* const kDoc =
    "Variational AutoEncoder.\n"
    "\n"
    "Attributes:\n"
    "    latent_dim: Dimensionality of the latent space.\n"
    "    encoder: Encoder network.\n"
    "    dense_mean: Dense layer to calculate the mean of the latent space.\n"
    "    dense_log_var: Dense layer to calculate the log variance of the latent space.\n"
    "    random_generator: Random generator to sample from the latent space.\n"
    "    decoder: Decoder network.";

const char* const kInitDoc =
    "Initialize the LatentEngine.\n"
    "\n"
    "Args:\n"
    "    name: Name of the engine.\n"
    "    latent_dim: Dimensionality of the latent space.\n"
    "    encoder_kwargs: Optional kwargs to pass to the encoder.\n"
    "    decoder_kwargs: Optional kwargs to pass to the decoder.\n"
    "    **kwargs: Additional kwargs to pass to the keras.layers.Layer super class.";

const char* const kBuildDoc =
    "Build the LatentEngine.\n"
    "\n"
    "Calls build method on the encoder, dense_mean, dense_log_var and decoder.\n"
    "\n"
    "Args:\n"
    "    input_shape: Shape of the input data.";

const char* const kSampleDoc =
    "Sample from the LatentEngine.\n"
    "\n"
    "Args:\n"
    "    num_rows: Number of rows to sample.\n"
    "    seed: Seed to use for sampling.\n"
    "\n"
    "Returns:\n"
    "    Sampled data tensor.";

const char* const kKlDoc =
    "Calculate the KL loss.\n"
    "\n"
    "Args:\n"
    "    z_mean: Mean of the latent space.\n"
    "    z_log_var: Log variance of the latent space.\n"
    "\n"
    "Returns:\n"
    "    KL loss.";

using qv::none;
using qv::builtin;

// A new dict with the entries of `mapping` (py::dict would share a dict instead of copying it).
py::dict copy_of(py::handle mapping) { return builtin("dict")(mapping); }

py::object random_seed() { return qv::import("quorvel3.utils").attr("get_random_seed")(); }

// A tower from the caller's keyword map, named by its "name" entry or after the engine. The map
// is copied first: the caller's map keeps its "name" and can build another engine.
py::object make_tower(py::handle tower_class, py::handle kwargs, const std::string& default_name) {
    py::dict options = kwargs.is_none() ? py::dict() : copy_of(kwargs);
    py::object name = options.attr("pop")("name", default_name);
    return tower_class(py::arg("name") = name, **options);
}

py::object kl_loss(py::handle tf, py::handle z_mean, py::handle z_log_var) {
    py::object terms = z_log_var - tf.attr("square")(z_mean) - tf.attr("exp")(z_log_var) + py::int_(1);
    return py::float_(-0.5) * tf.attr("reduce_mean")(terms);
}

py::object generator_from_seed(py::handle tf, py::handle seed) {
    py::object random = tf.attr("random");
    return random.attr("Generator").attr("from_seed")(seed, py::arg("alg") = random.attr("Algorithm").attr("PHILOX"));
}

}  // namespace

QUORVEL_MODULE(latent_engine, m) {
    py::object tf = qv::import("tensorflow");
    // The dtype every layer of the network computes in.
    m.attr("DEFAULT_TF_DTYPE") = tf.attr("float32");

    py::object layers = tf.attr("keras").attr("layers");
    py::object Layer = layers.attr("Layer");
    py::object Dense = layers.attr("Dense");
    py::object SkipTower = qv::import("quorvel3.layer.common.skiptower").attr("SkipTower");
    auto typing = qv::import("typing");
    py::object str = builtin("str"), int_ = builtin("int");
    py::object optional_map =
        typing.attr("Optional")[typing.attr("Dict")[py::make_tuple(str, typing.attr("Any"))]];

    qv::ClassBuilder builder(m, "LatentEngine", py::make_tuple(Layer));
    auto self_class = builder.class_cell();
    builder.doc(kDoc)
        .method(
            "__init__",
            {arg("self"), arg("name", py::str("LatentEngine")).annotated(str),
             arg("latent_dim", py::int_(32)).annotated(int_), arg("encoder_kwargs", none()).annotated(optional_map),
             arg("decoder_kwargs", none()).annotated(optional_map), varkw()},
            [=](const Args& a) {
                const auto& self = a["self"];
                qv::require_str(a["name"], "name");
                qv::require_int(a["latent_dim"], "latent_dim");
                qv::require_exact(a["encoder_kwargs"], &PyDict_Type, "encoder_kwargs", true);
                qv::require_exact(a["decoder_kwargs"], &PyDict_Type, "decoder_kwargs", true);
                Layer.attr("__init__")(self, py::arg("name") = a["name"], **a.var_kwargs());
                self.attr("latent_dim") = a["latent_dim"];
                std::string name = qv::str(a["name"]);
                self.attr("encoder") = make_tower(SkipTower, a["encoder_kwargs"], name + "_SkipTowerEncoder");
                self.attr("dense_mean") = Dense(a["latent_dim"]);
                self.attr("dense_log_var") = Dense(a["latent_dim"]);
                self.attr("random_generator") = generator_from_seed(tf, random_seed());
                self.attr("decoder") = make_tower(SkipTower, a["decoder_kwargs"], name + "_SkipTowerDecoder");
                return none();
            },
            kInitDoc)
        .method(
            "call", {arg("self"), arg("inputs").annotated(py::str("tf.Tensor")), varargs(), varkw()},
            [=](const Args& a) {
                const auto& self = a["self"];
                py::object encoded = self.attr("encoder")(a["inputs"]);
                py::object z_mean = self.attr("dense_mean")(encoded);
                py::object z_log_var = self.attr("dense_log_var")(encoded);
                py::object shape = tf.attr("shape")(z_mean);
                py::object epsilon =
                    self.attr("random_generator")
                        .attr("normal")(py::arg("shape") = py::make_tuple(shape[py::int_(0)], shape[py::int_(1)]),
                                        py::arg("dtype") = tf.attr("as_dtype")(self.attr("dtype")));
                py::object z = z_mean + tf.attr("exp")(py::float_(0.5) * z_log_var) * epsilon;
                py::object kl = kl_loss(tf, z_mean, z_log_var);
                self.attr("add_loss")(kl);
                self.attr("add_metric")(kl, py::arg("name") = "kl_loss", py::arg("aggregation") = "mean");
                return self.attr("decoder")(z);
            },
            "Pass the inputs through the LatentEngine.")
        .method(
            "build", {arg("self"), arg("input_shape").annotated(py::str("tf.TensorShape"))},
            [](const Args& a) {
                const auto& self = a["self"];
                py::object encoded = qv::build_once(self.attr("encoder"), a["input_shape"]);
                py::object latent = qv::build_once(self.attr("dense_mean"), encoded);
                qv::build_once(self.attr("dense_log_var"), encoded);
                qv::build_once(self.attr("decoder"), latent);
                return none();
            },
            kBuildDoc, false, none())
        .method(
            "sample",
            {arg("self"), arg("num_rows").annotated(int_),
             arg("seed", none()).annotated(typing.attr("Optional")[int_])},
            [=](const Args& a) {
                const auto& self = a["self"];
                qv::require_int(a["num_rows"], "num_rows");
                qv::require_exact(a["seed"], &PyLong_Type, "seed", true);
                py::object seed = a["seed"];
                if (seed.is_none() || seed.equal(py::int_(0))) seed = random_seed();
                py::object noise = generator_from_seed(tf, seed).attr("normal")(
                    py::arg("shape") = py::make_tuple(a["num_rows"], self.attr("latent_dim")),
                    py::arg("dtype") = m.attr("DEFAULT_TF_DTYPE"));
                return self.attr("decoder")(noise);
            },
            kSampleDoc, false, py::str("tf.Tensor"))
        .staticmethod(
            "calculate_kl_loss", {arg("z_mean"), arg("z_log_var")},
            [tf](const Args& a) { return kl_loss(tf, a["z_mean"], a["z_log_var"]); }, kKlDoc)
        .method(
            "get_config", {arg("self")},
            [Layer](const Args& a) {
                const auto& self = a["self"];
                py::dict config = Layer.attr("get_config")(self);
                config["__class__"] = py::type::handle_of(self).attr("__name__");
                config["latent_dim"] = self.attr("latent_dim");
                config["encoder_kwargs"] = self.attr("encoder").attr("get_config")();
                config["decoder_kwargs"] = self.attr("decoder").attr("get_config")();
                return py::object(config);
            },
            "Get a dictionary of the attributes that define the LatentEngine.")
        .classmethod(
            "from_config", {arg("cls"), arg("config")},
            [self_class](const Args& a) {
                // A copy: the caller's map keeps its "__class__" (the constructor copies the tower maps).
                py::dict config = copy_of(a["config"]);
                config.attr("pop")("__class__", none());
                return qv::super(*self_class, a["cls"]).attr("from_config")(config);
            },
            "Create a LatentEngine from a config dictionary of the attributes that define it.")
        .build_into(m);
}
