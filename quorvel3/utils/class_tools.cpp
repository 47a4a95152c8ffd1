// The class registry and the configuration-map check behind every from_dict / from_config.
#include <quorvel/support.hpp>

namespace {

using qv::arg;
using qv::Args;
using qv::none;

struct Uses {
    py::object typing = qv::import("typing");
};
const Uses& uses() { return qv::filled_once<Uses>(); }

// Every class derived from cls at any depth, each once (cls itself excluded).
py::set all_subclasses(py::handle cls) {
    // The recursion below ends at a class with no subclasses, where this set is empty. With B and
    // C derived from A, and D from both, D is reached through each branch, and the result set
    // keeps it once.
    py::set direct(qv::direct_subclasses(cls));
    py::set result;
    for (auto sub : direct) qv::set_add(result, sub);
    for (auto sub : direct) {
        for (auto deeper : all_subclasses(sub)) qv::set_add(result, deeper);
    }
    return result;
}

// Walks the subclass tree afresh on each call, so a class defined since the last call is found.
// Keys are bare class names without their module, so subclasses that share a name share one entry.
py::object get_registry(const Args& a) {
    const auto& cls = a["cls"];
    py::dict registry;
    for (auto sub : all_subclasses(cls)) registry[sub.attr("__name__")] = sub;
    registry[cls.attr("__name__")] = cls;  // the root wins a clash of bare names
    return std::move(registry);
}

// With assertions disabled nothing is checked, not even that the key is present.
py::object assert_dict_is_config_for_class(const Args& a) {
    if (!qv::assertions_enabled()) return none();
    // The borrow neither converts nor checks the type, so d must already be a dict, as the binding
    // below declares.
    py::dict config = py::reinterpret_borrow<py::dict>(a["d"]);
    py::str key("__class__");
    if (!config.contains(key)) qv::key_error(key);
    py::object written_by = config[key];
    py::object expected = a["cls"].attr("__name__");
    // Names are compared for equality, not by inheritance: a config written by B is refused for
    // its base A.
    if (written_by.equal(expected)) return none();
    qv::raise(PyExc_AssertionError,
              qv::cat("The supplied dictionary is a config for the ", written_by,
                      " class, not this class which is a ", expected,
                      ". Please supply a config for the correct class in order to instantiate it using from_dict."));
}

}  // namespace

QUORVEL_MODULE(class_tools, m) {
    const auto& typing = uses().typing;
    py::object C = typing.attr("TypeVar")("C");  // only for the declared types of get_registry
    m.attr("C") = C;
    py::object Type = typing.attr("Type");
    py::object Dict = typing.attr("Dict");

    qv::def(m, "get_registry", {arg("cls").annotated(Type[C])}, get_registry,
            "Search and store a mapping of class name to class for `cls` and every class that derives from it.\n\n"
            "The search is recursive, so classes derived at any depth are found. A static type checker must be\n"
            "told to skip call lines that pass an abstract base class (`# type: ignore`).",
            Dict[py::make_tuple(qv::builtin("str"), Type[C])]);
    qv::def(m, "assert_dict_is_config_for_class",
            {arg("d").exact(qv::dict_).annotated(Dict), arg("cls").annotated(Type)}, assert_dict_is_config_for_class,
            "Assert that the dictionary is a valid config for the class.");
}
