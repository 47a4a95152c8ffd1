// The latent engine: a variational auto-encoder that encodes a row into a latent normal
// distribution, draws from it and decodes the draw.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object tf = qv::tensorflow();
    py::object layer = tf.attr("keras").attr("layers").attr("Layer");
    py::object dense = tf.attr("keras").attr("layers").attr("Dense");
    py::object skip_tower = qv::import("quorvel3.layer.common.skiptower").attr("SkipTower");
    py::object typing = qv::import("typing");
    py::object dict = qv::builtin("dict");
    py::object str = qv::builtin("str");
    py::object int_ = qv::builtin("int");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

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

// A seed drawn from the process-wide generator.
py::object fresh_seed() { return qv::late_bound("quorvel3.utils", "get_random_seed")(); }

// A tower from the caller's keyword map, named by its "name" entry or after the engine. The map
// is copied first: the caller's map keeps its "name" and can build another engine.
py::object make_tower(py::handle kwargs, const std::string& default_name) {
    py::dict options = kwargs.is_none() ? py::dict() : py::dict(uses().dict(kwargs));
    py::object name = options.attr("pop")("name", default_name);
    return uses().skip_tower(py::arg("name") = name, **options);
}

py::object generator_from_seed(py::handle seed) {
    py::object random = uses().tf.attr("random");
    return random.attr("Generator").attr("from_seed")(seed, py::arg("alg") = random.attr("Algorithm").attr("PHILOX"));
}

py::object init(const Args& a) {
    const auto& self = a["self"];
    a.super().attr("__init__")(py::arg("name") = a["name"], **a.var_kwargs());
    self.attr("latent_dim") = a["latent_dim"];
    std::string name = qv::str(a["name"]);
    self.attr("encoder") = make_tower(a["encoder_kwargs"], name + "_SkipTowerEncoder");
    self.attr("dense_mean") = uses().dense(a["latent_dim"]);
    self.attr("dense_log_var") = uses().dense(a["latent_dim"]);
    self.attr("random_generator") = generator_from_seed(fresh_seed());
    self.attr("decoder") = make_tower(a["decoder_kwargs"], name + "_SkipTowerDecoder");
    return none();
}

py::object kl_loss(py::handle z_mean, py::handle z_log_var) {
    const auto& tf = uses().tf;
    py::object terms = z_log_var - tf.attr("square")(z_mean) - tf.attr("exp")(z_log_var) + py::int_(1);
    return py::float_(-0.5) * tf.attr("reduce_mean")(terms);
}

py::object calculate_kl_loss(const Args& a) { return kl_loss(a["z_mean"], a["z_log_var"]); }

// Encodes, draws z = mean + exp(log_var / 2) * noise from the engine's own generator, records the
// divergence as a loss and a metric, and decodes z.
py::object call(const Args& a) {
    const auto& self = a["self"];
    const auto& tf = uses().tf;
    py::object encoded = self.attr("encoder")(a["inputs"]);
    py::object z_mean = self.attr("dense_mean")(encoded);
    py::object z_log_var = self.attr("dense_log_var")(encoded);
    py::object shape = tf.attr("shape")(z_mean);
    py::object epsilon = self.attr("random_generator")
                             .attr("normal")(py::arg("shape") = py::make_tuple(shape[py::int_(0)], shape[py::int_(1)]),
                                             py::arg("dtype") = tf.attr("as_dtype")(self.attr("dtype")));
    py::object z = z_mean + tf.attr("exp")(py::float_(0.5) * z_log_var) * epsilon;
    py::object kl = kl_loss(z_mean, z_log_var);
    self.attr("add_loss")(kl);
    self.attr("add_metric")(kl, py::arg("name") = "kl_loss", py::arg("aggregation") = "mean");
    return self.attr("decoder")(z);
}

py::object build(const Args& a) {
    const auto& self = a["self"];
    py::object encoded = qv::build_once(self.attr("encoder"), a["input_shape"]);
    py::object latent = qv::build_once(self.attr("dense_mean"), encoded);
    qv::build_once(self.attr("dense_log_var"), encoded);
    qv::build_once(self.attr("decoder"), latent);
    return none();
}

// The state of a Philox generator made from the seed (a fresh one for None or 0), as
// tf.random.Generator.from_seed makes it: the noise of a sample is drawn from it.
py::object noise_state(const Args& a) {
    py::object seed = a["seed"];
    if (qv::draws_afresh(seed)) seed = fresh_seed();
    py::object random = uses().tf.attr("random");
    return random.attr("create_rng_state")(seed, py::arg("alg") = random.attr("Algorithm").attr("PHILOX"));
}

// Decodes standard-normal noise drawn from a generator state: what a generator with that state
// draws first, by the stateless op, so that the draw can run inside a traced function.
py::object sample_from_state(const Args& a) {
    const auto& tf = uses().tf;
    const auto& state = a["state"];
    py::object uint64 = tf.attr("uint64");
    py::object key = tf.attr("cast")(state[py::slice(py::int_(2), py::int_(3), py::none())], uint64);
    py::object counter = tf.attr("cast")(state[py::slice(py::int_(0), py::int_(2), py::none())], uint64);
    // The module constant is read at each call, as a Python module reads its globals.
    py::object dtype = qv::late_bound("quorvel3.layer.engines.latent_engine", "DEFAULT_TF_DTYPE");
    py::object noise = tf.attr("raw_ops").attr("StatelessRandomNormalV2")(
        py::arg("shape") = tf.attr("stack")(py::make_tuple(a["num_rows"], a["self"].attr("latent_dim"))),
        py::arg("key") = key, py::arg("counter") = counter,
        py::arg("alg") = tf.attr("random").attr("Algorithm").attr("PHILOX").attr("value"), py::arg("dtype") = dtype);
    return a["self"].attr("decoder")(noise);
}

// Decodes standard-normal noise drawn under the seed.
py::object sample(const Args& a) {
    const auto& self = a["self"];
    return self.attr("_sample_from_state")(a["num_rows"], self.attr("_noise_state")(a["seed"]));
}

py::object get_config(const Args& a) {
    const auto& self = a["self"];
    py::dict config = a.super().attr("get_config")();
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["latent_dim"] = self.attr("latent_dim");
    config["encoder_kwargs"] = self.attr("encoder").attr("get_config")();
    config["decoder_kwargs"] = self.attr("decoder").attr("get_config")();
    return std::move(config);
}

py::object from_config(const Args& a) {
    // A copy: the caller's map keeps its "__class__" (the constructor copies the tower maps).
    py::dict config = uses().dict(a["config"]);
    config.attr("pop")("__class__", none());
    return a.super().attr("from_config")(config);
}

}  // namespace

QUORVEL_MODULE(latent_engine, m) {
    const auto& typing = uses().typing;
    const auto& str = uses().str;
    const auto& int_ = uses().int_;
    py::object optional_map = typing.attr("Optional")[typing.attr("Dict")[py::make_tuple(str, typing.attr("Any"))]];
    // The dtype every layer of the network computes in.
    m.attr("DEFAULT_TF_DTYPE") = uses().tf.attr("float32");

    qv::ClassBuilder(m, "LatentEngine", py::make_tuple(uses().layer))
        .doc(kDoc)
        .method("__init__",
                {arg("self"), arg("name", "LatentEngine").annotated(str).exact(qv::str_),
                 arg("latent_dim", 32).annotated(int_).exact(qv::int_),
                 arg("encoder_kwargs", none()).annotated(optional_map).exact(qv::dict_).or_none(),
                 arg("decoder_kwargs", none()).annotated(optional_map).exact(qv::dict_).or_none(), qv::varkw()},
                init, kInitDoc)
        .method("call", {arg("self"), arg("inputs").annotated(py::str("tf.Tensor")), qv::varargs(), qv::varkw()},
                call, "Pass the inputs through the LatentEngine.")
        .method("build", {arg("self"), arg("input_shape").annotated(py::str("tf.TensorShape"))}, build, kBuildDoc,
                false, none())
        .method("sample",
                {arg("self"), arg("num_rows").annotated(int_).exact(qv::int_),
                 arg("seed", none()).annotated(typing.attr("Optional")[int_]).exact(qv::int_).or_none()},
                sample, kSampleDoc, false, py::str("tf.Tensor"))
        .method("_noise_state", {arg("self"), arg("seed", none())}, noise_state,
                "The generator state the noise of a sample under the seed is drawn from (None or 0: a fresh seed).")
        .method("_sample_from_state", {arg("self"), arg("num_rows"), arg("state")}, sample_from_state,
                "Decode num_rows rows of noise drawn from a generator state; traceable.")
        .staticmethod("calculate_kl_loss", {arg("z_mean"), arg("z_log_var")}, calculate_kl_loss, kKlDoc)
        .method("get_config", {arg("self")}, get_config,
                "Get a dictionary of the attributes that define the LatentEngine.")
        .classmethod("from_config", {arg("cls"), arg("config")}, from_config,
                     "Create a LatentEngine from a config dictionary of the attributes that define it.")
        .build_into(m);
}
