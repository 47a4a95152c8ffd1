// Test-only module: one class of each kind the package builds in C++ (a Keras layer and model,
// pydantic records, an abstract base, a Mapping, a str Enum) and two module functions, so that
// the tests can drive them through the frameworks exactly as the package's own classes are driven.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::varkw;

py::object none() { return py::none(); }

// A dense layer without bias whose outputs move up by one while training, and which records
// the training flag Keras passed, so that tests can see Keras read `call`'s signature.
void define_layer(py::handle m, py::handle tf) {
    py::object Layer = tf.attr("keras").attr("layers").attr("Layer");
    qv::ClassBuilder(m, "ProofDense", py::make_tuple(Layer))
        .doc("A dense layer without bias; while training its outputs move up by one.")
        .method("__init__", {arg("self"), arg("units"), arg("name", none()), varkw()},
                [](const Args& a) {
                    qv::require_int(a["units"], "units");
                    a.super().attr("__init__")(py::arg("name") = a["name"], **a.var_kwargs());
                    a["self"].attr("units") = a["units"];
                    a["self"].attr("last_training") = none();
                    return none();
                })
        .method("build", {arg("self"), arg("input_shape")},
                [Layer](const Args& a) {
                    const auto& self = a["self"];
                    py::object features = a["input_shape"][py::int_(-1)];
                    self.attr("kernel") =
                        self.attr("add_weight")(py::arg("name") = "kernel",
                                                py::arg("shape") = py::make_tuple(features, self.attr("units")),
                                                py::arg("initializer") = "glorot_uniform", py::arg("trainable") = true);
                    Layer.attr("build")(self, a["input_shape"]);
                    return none();
                })
        .method("call", {arg("self"), arg("inputs"), arg("training", none())},
                [tf](const Args& a) {
                    const auto& training = a["training"];
                    a["self"].attr("last_training") = training;
                    py::object outputs = tf.attr("matmul")(a["inputs"], a["self"].attr("kernel"));
                    if (training.is_none()) return outputs;
                    return outputs + tf.attr("cast")(training, outputs.attr("dtype"));
                })
        .method("get_config", {arg("self")},
                [](const Args& a) {
                    py::dict config = a.super().attr("get_config")();
                    config["units"] = a["self"].attr("units");
                    return py::object(config);
                })
        .build_into(m);
}

// A model whose own train_step counts the steps it ran and reports its loss as "proof_loss".
void define_model(py::handle m, py::handle tf) {
    auto keras = tf.attr("keras");
    py::object Model = keras.attr("Model");
    py::object Dense = keras.attr("layers").attr("Dense");
    qv::ClassBuilder(m, "ProofModel", py::make_tuple(Model))
        .doc("A one-layer model with its own training step.")
        .method("__init__", {arg("self"), arg("units", py::int_(1)), varkw()},
                [Model, Dense, tf](const Args& a) {
                    const auto& self = a["self"];
                    Model.attr("__init__")(self, **a.var_kwargs());
                    self.attr("units") = a["units"];
                    self.attr("dense") = Dense(a["units"]);
                    self.attr("steps_run") =
                        tf.attr("Variable")(0, py::arg("trainable") = false, py::arg("dtype") = tf.attr("int64"));
                    return none();
                })
        .method("call", {arg("self"), arg("inputs"), arg("training", none())},
                [](const Args& a) { return a["self"].attr("dense")(a["inputs"]); })
        .method("train_step", {arg("self"), arg("data")},
                [tf](const Args& a) {
                    const auto& self = a["self"];
                    py::object x = a["data"][py::int_(0)], y = a["data"][py::int_(1)];
                    py::object tape = tf.attr("GradientTape")();
                    py::object loss = qv::with(tape, [&](py::object) {
                        py::object y_pred = self(x, py::arg("training") = true);
                        return self.attr("compute_loss")(py::arg("x") = x, py::arg("y") = y,
                                                         py::arg("y_pred") = y_pred);
                    });
                    py::object variables = self.attr("trainable_variables");
                    py::object gradients = tape.attr("gradient")(loss, variables);
                    auto zip = qv::import("builtins").attr("zip");
                    self.attr("optimizer").attr("apply_gradients")(zip(gradients, variables));
                    self.attr("steps_run").attr("assign_add")(1);
                    py::dict logs;
                    logs["proof_loss"] = loss;
                    return py::object(logs);
                })
        .method("get_config", {arg("self")},
                [](const Args& a) {
                    py::dict config;
                    config["units"] = a["self"].attr("units");
                    config["name"] = a["self"].attr("name");
                    return py::object(config);
                })
        .build_into(m);
}

// Two records: Record names Leaf before Leaf exists (a forward reference resolved once both
// are in the module), and carries a one-member Literal, a field validator, a root validator
// and a plain method kept out of the fields by keep_untouched.
void define_records(py::handle m) {
    auto pydantic = qv::import("pydantic");
    auto typing = qv::import("typing");
    py::object BaseModel = pydantic.attr("BaseModel");
    py::object str = qv::import("builtins").attr("str");
    py::object int_ = qv::import("builtins").attr("int");

    qv::ClassBuilder record(m, "Record", py::make_tuple(BaseModel));
    auto config = qv::ClassBuilder(m, "Config", py::make_tuple())
                      .qualname("Record.Config")
                      .attr("keep_untouched", py::make_tuple(qv::function_type()))
                      .build();
    auto check_name = record.function("check_name", {arg("cls"), arg("value")}, [](const Args& a) {
        py::object name = a["value"].attr("strip")();
        if (py::len(name) == 0) qv::value_error("name must not be empty");
        return name;
    });
    auto check_range = record.function("check_range", {arg("cls"), arg("values")}, [](const Args& a) {
        const auto& values = a["values"];
        if (values[py::str("low")] > values[py::str("high")])
            qv::value_error(qv::cat("low (", values[py::str("low")], ") must not exceed high (",
                                    values[py::str("high")], ")"));
        return values;
    });
    record.doc("A named range, optionally with a leaf.")
        .attr("Config", config)
        .annotate("kind", typing.attr("Literal")[py::str("record")], py::str("record"))
        .annotate("name", str)
        .annotate("low", int_, py::int_(0))
        .annotate("high", int_, py::int_(0))
        .annotate("leaf", typing.attr("Optional")[typing.attr("ForwardRef")("Leaf")], none())
        .attr("check_name", pydantic.attr("validator")("name")(check_name))
        .attr("check_range", pydantic.attr("root_validator")(py::arg("skip_on_failure") = true)(check_range))
        .method("describe", {arg("self")},
                [](const Args& a) {
                    const auto& self = a["self"];
                    return py::str(qv::cat(self.attr("name"), " [", self.attr("low"), ", ", self.attr("high"), "]"));
                })
        .build_into(m);

    qv::ClassBuilder(m, "Leaf", py::make_tuple(BaseModel)).doc("A leaf value.").annotate("value", int_).build_into(m);
    m.attr("Record").attr("update_forward_refs")();
}

// An abstract shape (an abstract method, classmethod and property, a concrete method and a
// static method) and a square that fills in the abstract members.
void define_shapes(py::handle m) {
    auto abc = qv::import("abc");
    auto not_overridden = [](const Args&) -> py::object { qv::not_implemented(); };
    py::object shape =
        qv::ClassBuilder(m, "Shape", py::make_tuple(abc.attr("ABC")))
            .doc("A plane shape.")
            .method("area", {arg("self")}, not_overridden, "The area.", true)
            .classmethod("kind", {arg("cls")}, not_overridden, "The kind of shape.", true)
            .property("sides", not_overridden, "The number of sides.", true)
            .method("describe", {arg("self")},
                    [](const Args& a) {
                        const auto& self = a["self"];
                        return py::str(qv::cat(self.attr("kind")(), " with ", self.attr("sides"), " sides and area ",
                                               self.attr("area")()));
                    })
            .staticmethod("unit", {}, [](const Args&) { return py::str("cm"); })
            .build_into(m);

    qv::ClassBuilder(m, "Square", py::make_tuple(shape))
        .doc("A square.")
        .method("__init__", {arg("self"), arg("side")},
                [](const Args& a) {
                    a["self"].attr("side") = a["side"];
                    return none();
                })
        .method("area", {arg("self")}, [](const Args& a) { return a["self"].attr("side") * a["self"].attr("side"); })
        .classmethod("kind", {arg("cls")}, [](const Args&) { return py::str("square"); })
        .property("sides", [](const Args&) { return py::int_(4); })
        .method("__eq__", {arg("self"), arg("other")},
                [](const Args& a) {
                    const auto& self = a["self"];
                    const auto& other = a["other"];
                    if (!py::type::of(other).is(py::type::of(self)))
                        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                    return py::object(py::bool_(self.attr("side").equal(other.attr("side"))));
                })
        .method("__hash__", {arg("self")}, [](const Args& a) { return py::int_(py::hash(a["self"].attr("side"))); })
        .build_into(m);
}

// A read-only mapping of names to counts.
void define_counts(py::handle m) {
    auto typing = qv::import("typing");
    py::object str = qv::import("builtins").attr("str");
    py::object int_ = qv::import("builtins").attr("int");
    qv::ClassBuilder(m, "Counts", py::make_tuple(typing.attr("Mapping")[py::make_tuple(str, int_)]))
        .doc("A read-only mapping of names to counts.")
        .method("__init__", {arg("self"), arg("counts")},
                [](const Args& a) {
                    qv::require_dict(a["counts"], "counts");
                    a["self"].attr("_counts") = py::dict(a["counts"]);
                    return none();
                })
        .method("__getitem__", {arg("self"), arg("key")},
                [](const Args& a) -> py::object {
                    py::dict counts = a["self"].attr("_counts");
                    if (!counts.contains(a["key"])) qv::key_error(a["key"]);
                    return counts[a["key"]];
                })
        .method("__iter__", {arg("self")}, [](const Args& a) { return py::object(py::iter(a["self"].attr("_counts"))); })
        .method("__len__", {arg("self")}, [](const Args& a) { return py::int_(py::len(a["self"].attr("_counts"))); })
        .build_into(m);
}

void define_colour(py::handle m) {
    qv::ClassBuilder(m, "Colour", py::make_tuple(qv::import("builtins").attr("str"), qv::import("enum").attr("Enum")))
        .doc("A colour, valued by its name.")
        .attr("RED", py::str("red"))
        .attr("GREEN", py::str("green"))
        .build_into(m);
}

py::object double_it(const Args& a) { return a["x"] * py::int_(2); }

// An assert statement: skipped under python -O.
py::object half_of_even(const Args& a) {
    const auto& x = a["x"];
    qv::require_int(x, "x");
    qv::check(x.cast<long long>() % 2 == 0, [&] { return qv::cat("x must be even, got ", x); });
    return py::int_(x.cast<long long>() / 2);
}

// Counts its own calls, so that tests can see the memoised wrapper skip repeated ones.
long long square_calls = 0;

py::object square(const Args& a) {
    ++square_calls;
    return a["x"] * a["x"];
}

// Cooperative initialisers across several bases: ProofTagged(ProofMixin, ProofBase) reaches
// both through super(), as a Python class hierarchy would.
void define_cooperative(py::object& m) {
    auto object = qv::import("builtins").attr("object");
    auto base = qv::ClassBuilder(m, "ProofBase", py::make_tuple(object));
    base.method("__init__", {arg("self"), arg("value")}, [](const Args& a) {
        a["self"].attr("value") = a["value"];
        return none();
    });
    py::object Base = base.build_into(m);

    qv::ClassBuilder mixin(m, "ProofMixin", py::make_tuple(object));
    auto mixin_class = mixin.class_cell();
    mixin.method("__init__", {arg("self"), varkw()}, [mixin_class](const Args& a) {
        a["self"].attr("mixed") = true;
        qv::super(*mixin_class, a["self"]).attr("__init__")(**a.var_kwargs());
        return none();
    });
    py::object Mixin = mixin.build_into(m);

    qv::ClassBuilder tagged(m, "ProofTagged", py::make_tuple(Mixin, Base));
    auto tagged_class = tagged.class_cell();
    tagged.method("__init__", {arg("self"), arg("value")}, [tagged_class](const Args& a) {
        qv::super(*tagged_class, a["self"]).attr("__init__")(py::arg("value") = a["value"]);
        return none();
    });
    tagged.build_into(m);
}

// with manager as entered: return body(entered)
py::object run_within(const Args& a) {
    py::object body = a["body"];
    return qv::with(a["manager"], [&](py::object entered) { return body(entered); });
}

}  // namespace

QUORVEL_MODULE(support_proof, m) {
    auto tf = qv::import("tensorflow");
    define_layer(m, tf);
    define_model(m, tf);
    define_records(m);
    define_shapes(m);
    define_counts(m);
    define_colour(m);
    define_cooperative(m);
    qv::def(m, "run_within", {arg("manager"), arg("body")}, run_within);
    qv::def(m, "double", {arg("x")}, double_it, "Twice x.");
    qv::def(m, "half_of_even", {arg("x")}, half_of_even, "Half of an even x.");
    m.attr("memo_square") = qv::lru_cache(qv::make_function(qv::module_name(m), "memo_square", {arg("x")}, square));
    qv::def(m, "square_calls", {}, [](const Args&) { return py::int_(square_calls); });
    qv::def(m, "forward_exactly",
            {arg("count", 3).exact(qv::int_), arg("names", none()).exact(qv::list_).or_none(), arg("mode", "min")},
            [](const Args& a) { return py::object(a.keywords({"count", "names", "mode"})); },
            "Its arguments by keyword, once their exact types are checked.");
}
