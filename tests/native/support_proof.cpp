// Test-only module: one class of each kind the package builds in C++ (a Keras layer and model,
// pydantic records, an abstract base, a Mapping, a str Enum) and a few module functions, so that
// the tests can drive them through the frameworks exactly as the package's own classes are driven.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;
using qv::varkw;

// Builds small Python classes and functions in C++ and puts them in one module for tests to
// exercise. The functions above the module body hold the behaviour and reach instance state
// through Python attributes on self; the module body binds them to names, signatures and base
// classes. Order matters there: a base is built before its subclass, and Record's forward
// reference is resolved after Leaf exists. The memoised and cached bodies share one process-wide
// call counter, while TensorFlow and pydantic are imported as soon as the module loads.
struct Uses {
    py::object tf = qv::import("tensorflow");
    py::object layer = tf.attr("keras").attr("layers").attr("Layer");
    py::object dense = tf.attr("keras").attr("layers").attr("Dense");
    py::object model = tf.attr("keras").attr("Model");
    py::object pydantic = qv::import("pydantic");
    py::object typing = qv::import("typing");
    py::object abc = qv::import("abc").attr("ABC");
    py::object enum_ = qv::import("enum").attr("Enum");
    py::object zip = qv::builtin("zip");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// ProofDense: a dense layer without bias whose outputs move up by one while training, and which
// records the training flag Keras passed, so that tests can see Keras read `call`'s signature.

py::object dense_init(const Args& a) {
    // name is a declared parameter, so it is not among the extra keywords and has to be passed on
    // separately for the Keras base to receive it.
    a.super().attr("__init__")(**a.keywords({"name"}), **a.var_kwargs());
    a["self"].attr("units") = a["units"];
    a["self"].attr("last_training") = none();
    return none();
}

py::object dense_build(const Args& a) {
    const auto& self = a["self"];
    // The last axis holds the features: an input shape of (32, 8) with 4 units gives a kernel of
    // shape (8, 4) and outputs of shape (32, 4).
    py::object features = a["input_shape"][py::int_(-1)];
    self.attr("kernel") = self.attr("add_weight")(py::arg("name") = "kernel",
                                                  py::arg("shape") = py::make_tuple(features, self.attr("units")),
                                                  py::arg("initializer") = "glorot_uniform",
                                                  py::arg("trainable") = true);
    // The base build marks the layer as built, so it follows the creation of the weight.
    a.super().attr("build")(a["input_shape"]);
    return none();
}

py::object dense_call(const Args& a) {
    const auto& tf = uses().tf;
    const auto& training = a["training"];
    // Stored before any branch, so a None flag is recorded too.
    a["self"].attr("last_training") = training;
    py::object outputs = tf.attr("matmul")(a["inputs"], a["self"].attr("kernel"));
    if (training.is_none()) return outputs;
    // The cast makes the flag 0 or 1 in the outputs' own dtype. It also works when the flag is a
    // boolean tensor inside a traced graph, where a C++ test of its value could not.
    return outputs + tf.attr("cast")(training, outputs.attr("dtype"));
}

py::object dense_get_config(const Args& a) {
    py::dict config = a.super().attr("get_config")();
    // units is a required argument of the initialiser, so a layer can be rebuilt from its config
    // only if the config carries it. The base config supplies the name.
    config["units"] = a["self"].attr("units");
    return std::move(config);
}

// ProofModel: a one-layer model whose own train_step counts the steps it ran and reports its
// loss as "proof_loss".

py::object model_init(const Args& a) {
    const auto& self = a["self"];
    const auto& tf = uses().tf;
    // The base initialiser sets up Keras's attribute tracking, so it has to run before the
    // sublayer and the variable are assigned below.
    a.super().attr("__init__")(**a.var_kwargs());
    self.attr("units") = a["units"];
    self.attr("dense") = uses().dense(a["units"]);
    // A TensorFlow variable, because a plain Python number would advance only while train_step is
    // being traced, not on each run of the graph. Being non-trainable, it stays out of the list
    // that receives gradients.
    self.attr("steps_run") = tf.attr("Variable")(0, py::arg("trainable") = false, py::arg("dtype") = tf.attr("int64"));
    return none();
}

py::object model_call(const Args& a) { return a["self"].attr("dense")(a["inputs"]); }

// Runs one optimisation step: forward pass and loss under the tape, then gradients, update and
// step count. data must hold inputs first and targets second; a third entry, such as sample
// weights, is not read.
py::object model_train_step(const Args& a) {
    const auto& self = a["self"];
    py::object x = a["data"][py::int_(0)], y = a["data"][py::int_(1)];
    py::object tape = uses().tf.attr("GradientTape")();
    // The model call and the loss both belong inside the tape's context, since the tape records
    // operations only while it is active. The gradient is taken after leaving it.
    py::object loss = qv::with(tape, [&](py::object) {
        py::object y_pred = self(x, py::arg("training") = true);
        return self.attr("compute_loss")(py::arg("x") = x, py::arg("y") = y, py::arg("y_pred") = y_pred);
    });
    // Read after the forward pass, because the dense layer creates its weights on its first call
    // and an earlier list could be empty.
    py::object variables = self.attr("trainable_variables");
    py::object gradients = tape.attr("gradient")(loss, variables);
    // zip pairs each gradient with its variable by position, so both must come from the same list.
    self.attr("optimizer").attr("apply_gradients")(uses().zip(gradients, variables));
    self.attr("steps_run").attr("assign_add")(1);
    py::dict logs;
    logs["proof_loss"] = loss;
    return std::move(logs);
}

// Both entries return to model_init on rebuilding: units as its own parameter, name through the
// extra keywords that go to the Keras base.
py::object model_get_config(const Args& a) {
    py::dict config;
    config["units"] = a["self"].attr("units");
    config["name"] = a["self"].attr("name");
    return std::move(config);
}

// Record: a named range that names Leaf before Leaf exists (a forward reference resolved once
// both are in the module), with a one-member Literal, a field validator, a root validator and a
// plain method kept out of the fields by keep_untouched.

py::object check_name(const Args& a) {
    // The stripped text is what gets returned as the field's value: "  a " becomes "a", while "
    // " becomes empty and is refused.
    py::object name = a["value"].attr("strip")();
    if (py::len(name) == 0) qv::value_error("name must not be empty");
    return name;
}

py::object check_range(const Args& a) {
    const auto& values = a["values"];
    py::object low = values[py::str("low")], high = values[py::str("high")];
    // Equal bounds pass, so the defaults 0 and 0 form a valid range; low 5 with high 3 is refused
    // with both numbers in the message.
    if (low > high) qv::value_error(qv::cat("low (", low, ") must not exceed high (", high, ")"));
    return values;
}

py::object describe_record(const Args& a) {
    const auto& self = a["self"];
    return py::str(qv::cat(self.attr("name"), " [", self.attr("low"), ", ", self.attr("high"), "]"));
}

// Shape, an abstract plane shape, and Square, which fills in its abstract members.

py::object describe_shape(const Args& a) {
    // Everything is looked up on self, so a subclass's overrides supply the words: a Square of
    // side 3 gives "square with 4 sides and area 9". sides is a property and is read without a
    // call.
    const auto& self = a["self"];
    return py::str(qv::cat(self.attr("kind")(), " with ", self.attr("sides"), " sides and area ", self.attr("area")()));
}

py::object unit(const Args&) { return py::str("cm"); }

py::object square_init(const Args& a) {
    a["self"].attr("side") = a["side"];
    return none();
}

py::object square_area(const Args& a) { return a["self"].attr("side") * a["self"].attr("side"); }

py::object square_kind(const Args&) { return py::str("square"); }

py::object square_sides(const Args&) { return py::int_(4); }

py::object square_eq(const Args& a) {
    const auto& self = a["self"];
    const auto& other = a["other"];
    // Types must match exactly, so a subclass instance does not count as equal here. Returning
    // NotImplemented rather than False lets Python try the other operand's comparison before
    // falling back to identity. It is a shared singleton, hence the borrowed reference.
    if (!py::type::of(other).is(py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(self.attr("side").equal(other.attr("side")));
}

// Hashes the same attribute that square_eq compares, so equal squares have equal hashes. Changing
// side while a square is in a set or serves as a dict key would break lookups.
py::object square_hash(const Args& a) { return py::int_(py::hash(a["self"].attr("side"))); }

// Counts: a read-only mapping of names to counts.

py::object counts_init(const Args& a) {
    a["self"].attr("_counts") = py::dict(a["counts"]);
    return none();
}

py::object counts_getitem(const Args& a) {
    py::dict counts = a["self"].attr("_counts");
    // A missing key must surface as KeyError: the inherited get and the `in` test of Mapping call
    // __getitem__ and take that error to mean absent.
    if (!counts.contains(a["key"])) qv::key_error(a["key"]);
    return counts[a["key"]];
}

// Iterating yields the keys. Together with __getitem__ and __len__ this is all that Mapping needs
// to derive keys, items, values and equality.
py::object counts_iter(const Args& a) { return py::iter(a["self"].attr("_counts")); }

py::object counts_len(const Args& a) { return py::int_(py::len(a["self"].attr("_counts"))); }

// ProofTagged(ProofMixin, ProofBase): cooperative initialisers that reach every base through
// super(), as a Python class hierarchy would.

py::object base_init(const Args& a) {
    a["self"].attr("value") = a["value"];
    return none();
}

py::object mixin_init(const Args& a) {
    a["self"].attr("mixed") = true;
    // In a ProofTagged instance the next class after the mixin is ProofBase, so value=7 travels
    // through the extra keywords to base_init. On a bare ProofMixin the next class is object,
    // which accepts no extra keywords.
    a.super().attr("__init__")(**a.var_kwargs());
    return none();
}

py::object tagged_init(const Args& a) {
    // Passed by keyword because the next initialiser, the mixin's, takes nothing positional
    // besides self.
    a.super().attr("__init__")(**a.keywords({"value"}));
    return none();
}

// Module functions.

py::object double_it(const Args& a) { return a["x"] * py::int_(2); }

// An assert statement: skipped under python -O.
py::object half_of_even(const Args& a) {
    const auto& x = a["x"];
    // Comparing the remainder with zero also refuses negative odd numbers, as -3 % 2 is -1 in C++.
    // An even x divides exactly, so -4 gives -2 with no rounding.
    qv::check(x.cast<long long>() % 2 == 0, [&] { return qv::cat("x must be even, got ", x); });
    return py::int_(x.cast<long long>() / 2);
}

// Counts its own calls, so that tests can see the memoised wrapper skip repeated ones.
long long square_calls = 0;

py::object square(const Args& a) {
    // Counts runs of the body, not calls of its wrapper. The total is shared with Squares and
    // never reset, so a test has to compare readings taken before and after.
    ++square_calls;
    return a["x"] * a["x"];
}

py::object count_square_calls(const Args&) { return py::int_(square_calls); }

// Squares: a cached property and a memoised method whose bodies count their calls in square_calls.
py::object squares_init(const Args& a) {
    a["self"].attr("base") = a["base"];
    return none();
}

py::object squares_square(const Args& a) {
    ++square_calls;
    // base is read when the body runs, so assigning a new base later does not by itself refresh a
    // square already cached on the instance.
    py::object base = a["self"].attr("base");
    return base * base;
}

py::object squares_times(const Args& a) {
    ++square_calls;
    py::object base = a["self"].attr("base");
    return base * a["x"];
}

// A class whose memoised method takes a second parameter of the named kind.
py::object memoised_with(py::handle m, const Args& a) {
    std::string kind = a["kind"].cast<std::string>();
    // Any kind other than "kwonly" and "varargs" falls through to extra keywords, so a misspelt
    // kind raises no error here.
    qv::Param extra = kind == "kwonly" ? qv::kwonly("x") : kind == "varargs" ? qv::varargs() : varkw();
    return qv::ClassBuilder(m, "Misdeclared", py::make_tuple(qv::builtin("object")))
        .memoised_method("times", {arg("self"), extra}, squares_times)
        .build();
}

// with manager as entered: return body(entered)
py::object run_within(const Args& a) {
    py::object body = a["body"];
    // The body's result is passed back out of the with block as the result of run_within.
    return qv::with(a["manager"], [&](py::object entered) { return body(entered); });
}

// owner's work "proof" on x: function(x) eagerly the first time, then traced, kept as "_proof_traced".
py::object eager_once_then_traced(const Args& a) {
    return qv::eager_once_then_traced(a["owner"], "_proof_ran", a["function"], {"_proof_traced", none()},
                                      py::make_tuple(a["x"]));
}

py::object forward_exactly(const Args& a) { return a.keywords({"count", "names", "mode"}); }

// A class without listed bases that carries pydantic's settings for Record. keep_untouched names
// the type of the bound C++ functions; without it pydantic could take describe, which has no
// annotation, for a field.
py::object record_config(py::handle m) {
    return qv::ClassBuilder(m, "Config", py::make_tuple())
        .qualname("Record.Config")
        .attr("keep_untouched", py::make_tuple(qv::function_type()))
        .build();
}

}  // namespace

QUORVEL_MODULE(support_proof, m) {
    const auto& u = uses();
    py::object str = qv::builtin("str"), integer = qv::builtin("int"), object = qv::builtin("object");

    qv::ClassBuilder(m, "ProofDense", py::make_tuple(u.layer))
        .doc("A dense layer without bias; while training its outputs move up by one.")
        .method("__init__", {arg("self"), arg("units").exact(qv::int_), arg("name", none()), varkw()}, dense_init)
        .method("build", {arg("self"), arg("input_shape")}, dense_build)
        .method("call", {arg("self"), arg("inputs"), arg("training", none())}, dense_call)
        .method("get_config", {arg("self")}, dense_get_config)
        .build_into(m);

    // units defaults to 1, so the model can be created without arguments, unlike ProofDense, which
    // requires units.
    qv::ClassBuilder(m, "ProofModel", py::make_tuple(u.model))
        .doc("A one-layer model with its own training step.")
        .method("__init__", {arg("self"), arg("units", 1), varkw()}, model_init)
        .method("call", {arg("self"), arg("inputs"), arg("training", none())}, model_call)
        .method("train_step", {arg("self"), arg("data")}, model_train_step)
        .method("get_config", {arg("self")}, model_get_config)
        .build_into(m);

    // Kept in a named variable because the validators below are made with record.function while
    // the class is still being assembled.
    qv::ClassBuilder record(m, "Record", py::make_tuple(u.pydantic.attr("BaseModel")));
    record.doc("A named range, optionally with a leaf.")
        .attr("Config", record_config(m))
        .annotate("kind", u.typing.attr("Literal")[py::str("record")], py::str("record"))
        .annotate("name", str)
        .annotate("low", integer, py::int_(0))
        .annotate("high", integer, py::int_(0))
        .annotate("leaf", u.typing.attr("Optional")[u.typing.attr("ForwardRef")("Leaf")], none())
        .attr("check_name", qv::records::field_validator(
                                "name", record.function("check_name", {arg("cls"), arg("value")}, check_name)))
        .attr("check_range", qv::records::root_validator(
                                 record.function("check_range", {arg("cls"), arg("values")}, check_range)))
        .method("describe", {arg("self")}, describe_record)
        .build_into(m);
    qv::ClassBuilder(m, "Leaf", py::make_tuple(u.pydantic.attr("BaseModel")))
        .doc("A leaf value.")
        .annotate("value", integer)
        .build_into(m);
    // Has to follow the building of Leaf: the reference is looked up by name, and pydantic raises
    // NameError if the name does not exist yet. Until this runs, the leaf field has no usable
    // type.
    m.attr("Record").attr("update_forward_refs")();

    // The trailing true marks a member as abstract, so Python refuses to instantiate Shape or any
    // subclass that leaves area, kind or sides undefined. describe and unit are ordinary and are
    // inherited as they stand.
    py::object shape = qv::ClassBuilder(m, "Shape", py::make_tuple(u.abc))
                           .doc("A plane shape.")
                           .method("area", {arg("self")}, qv::not_overridden, "The area.", true)
                           .classmethod("kind", {arg("cls")}, qv::not_overridden, "The kind of shape.", true)
                           .property("sides", qv::not_overridden, "The number of sides.", true)
                           .method("describe", {arg("self")}, describe_shape)
                           .staticmethod("unit", {}, unit)
                           .build_into(m);
    qv::ClassBuilder(m, "Square", py::make_tuple(shape))
        .doc("A square.")
        .method("__init__", {arg("self"), arg("side")}, square_init)
        .method("area", {arg("self")}, square_area)
        .classmethod("kind", {arg("cls")}, square_kind)
        .property("sides", square_sides)
        .method("__eq__", {arg("self"), arg("other")}, square_eq)
        .method("__hash__", {arg("self")}, square_hash)
        .build_into(m);

    // Only the argument's type is constrained to dict; the str and int in the base are
    // annotations, and counts_init does not check the keys or values against them.
    qv::ClassBuilder(m, "Counts", py::make_tuple(u.typing.attr("Mapping")[py::make_tuple(str, integer)]))
        .doc("A read-only mapping of names to counts.")
        .method("__init__", {arg("self"), arg("counts").exact(qv::dict_)}, counts_init)
        .method("__getitem__", {arg("self"), arg("key")}, counts_getitem)
        .method("__iter__", {arg("self")}, counts_iter)
        .method("__len__", {arg("self")}, counts_len)
        .build_into(m);

    // Enum requires the data type to come before Enum among the bases. Members are then strings
    // themselves, so Colour.RED == "red" holds.
    qv::ClassBuilder(m, "Colour", py::make_tuple(str, u.enum_))
        .doc("A colour, valued by its name.")
        .attr("RED", py::str("red"))
        .attr("GREEN", py::str("green"))
        .build_into(m);

    py::object proof_base = qv::ClassBuilder(m, "ProofBase", py::make_tuple(object))
                                .method("__init__", {arg("self"), arg("value")}, base_init)
                                .build_into(m);
    py::object proof_mixin = qv::ClassBuilder(m, "ProofMixin", py::make_tuple(object))
                                 .method("__init__", {arg("self"), varkw()}, mixin_init)
                                 .build_into(m);
    // The mixin must come first. base_init does not call super, so with the bases swapped the
    // chain would end there and mixed would never be set.
    qv::ClassBuilder(m, "ProofTagged", py::make_tuple(proof_mixin, proof_base))
        .method("__init__", {arg("self"), arg("value")}, tagged_init)
        .build_into(m);

    qv::ClassBuilder(m, "Squares", py::make_tuple(object))
        .method("__init__", {arg("self"), arg("base")}, squares_init)
        .cached_property("square", squares_square, "The base squared, computed once per instance.")
        .memoised_method("times", {arg("self"), arg("x").exact(qv::int_)}, squares_times, "The base times x.")
        .build_into(m);

    // A lambda, because building the class needs the module as well as the call's arguments. It
    // captures m by value, since it is called long after this body has returned.
    qv::def(m, "memoised_with", {arg("kind").exact(qv::str_)}, [m](const Args& a) { return memoised_with(m, a); });
    qv::def(m, "run_within", {arg("manager"), arg("body")}, run_within);
    qv::def(m, "eager_once_then_traced", {arg("owner"), arg("function"), arg("x")},
            eager_once_then_traced);
    qv::def(m, "double", {arg("x")}, double_it, "Twice x.");
    qv::def(m, "half_of_even", {arg("x").exact(qv::int_)}, half_of_even, "Half of an even x.");
    // The cache is keyed by x, so x must be hashable. Calling memo_square(3) twice in a row raises
    // the counter by one, not two.
    m.attr("memo_square") = qv::lru_cache(qv::make_function(qv::module_name(m), "memo_square", {arg("x")}, square));
    qv::def(m, "square_calls", {}, count_square_calls);
    qv::def(m, "forward_exactly",
            {arg("count", 3).exact(qv::int_), arg("names", none()).exact(qv::list_).or_none(), arg("mode", "min")},
            forward_exactly, "Its arguments by keyword, once their exact types are checked.");
}
