// A callable Python object backed by C++ that inspect, Keras, pydantic, abc and pickle treat
// like a Python function: it carries a real __signature__, binds as a method through the
// descriptor protocol, can be wrapped as classmethod/staticmethod/property, can be marked
// abstract, and pickles by reference (module + qualified name).
#pragma once

#include "py.hpp"
#include <structmember.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "errors.hpp"

namespace quorvel {
namespace py = pybind11;

// One parameter of a signature, with the kinds of inspect.Parameter.
struct Param {
    enum Kind { POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD, VAR_POSITIONAL, KEYWORD_ONLY, VAR_KEYWORD };
    std::string name;
    Kind kind = POSITIONAL_OR_KEYWORD;
    py::object default_value;  // empty handle: no default
    py::object annotation;     // empty handle: no annotation
    PyTypeObject* exact_type = nullptr;  // the binder requires type(value) is exact_type
    bool integral = false;               // the binder requires an integer and hands on a Python int
    bool none_allowed = false;           // ... or the value None

    Param annotated(py::object type) const {
        Param p = *this;
        p.annotation = std::move(type);
        return p;
    }
    // arg("batch_size", 1024).exact(int_): a bool or a NumPy integer is refused with a TypeError
    // naming the parameter, before the body runs.
    Param exact(PyTypeObject* type) const {
        Param p = *this;
        p.exact_type = type;
        return p;
    }
    // arg("epochs", 400).integer(): a count or a seed, which callers often compute with NumPy: any
    // integer but a bool passes, and the body sees it as a Python int (require_integer).
    Param integer() const {
        Param p = *this;
        p.integral = true;
        return p;
    }
    // arg("callbacks", none()).exact(list_).or_none(): None passes the exact check too.
    Param or_none() const {
        Param p = *this;
        p.none_allowed = true;
        return p;
    }
};

// The types a parameter can require exactly.
inline PyTypeObject* const int_ = &PyLong_Type;
inline PyTypeObject* const float_ = &PyFloat_Type;
inline PyTypeObject* const bool_ = &PyBool_Type;
inline PyTypeObject* const str_ = &PyUnicode_Type;
inline PyTypeObject* const list_ = &PyList_Type;
inline PyTypeObject* const dict_ = &PyDict_Type;
inline PyTypeObject* const tuple_ = &PyTuple_Type;

inline Param arg(std::string name) { return Param{std::move(name)}; }
inline Param arg(std::string name, py::object default_value) {
    return Param{std::move(name), Param::POSITIONAL_OR_KEYWORD, std::move(default_value)};
}
// A default given as a C++ value: arg("epochs", 400), arg("mode", "min").
template <class T, class = std::enable_if_t<!std::is_base_of_v<py::detail::pyobject_tag, std::decay_t<T>>>>
inline Param arg(std::string name, const T& default_value) {
    return arg(std::move(name), py::object(py::cast(default_value)));
}
inline Param kwonly(std::string name, py::object default_value = py::object()) {
    return Param{std::move(name), Param::KEYWORD_ONLY, std::move(default_value)};
}
inline Param varargs(std::string name = "args") { return Param{std::move(name), Param::VAR_POSITIONAL}; }
inline Param varkw(std::string name = "kwargs") { return Param{std::move(name), Param::VAR_KEYWORD}; }

// The arguments of one call, bound to the parameters as Python binds them.
class Args {
public:
    Args(const std::vector<Param>* params, std::vector<py::object> values, std::vector<bool> given,
         const std::shared_ptr<py::object>* owner = nullptr)
        : params_(params), values_(std::move(values)), given_(std::move(given)), owner_(owner) {}

    const py::object& operator[](size_t index) const { return values_.at(index); }
    const py::object& operator[](const char* name) const { return values_.at(index_of(name)); }
    size_t size() const { return values_.size(); }
    // Whether the caller passed the argument, rather than leaving it at its default.
    bool given(const char* name) const { return given_.at(index_of(name)); }
    // The extra positional arguments (*args) and keyword arguments (**kwargs); empty when absent.
    py::tuple var_args() const;
    py::dict var_kwargs() const;
    // The named arguments as keywords, to forward them: f(**a.keywords({"epochs", "verbose"})).
    py::dict keywords(std::initializer_list<const char*> names) const {
        py::dict forwarded;
        for (const char* name : names) forwarded[name] = (*this)[name];
        return forwarded;
    }

    // For a method of a class built by ClassBuilder, as inside a Python class body: the class that
    // defines the method (`__class__`), and super() bound to the first argument (self or cls).
    const py::object& defining_class() const;
    py::object super() const;

private:
    size_t index_of(const char* name) const {
        for (size_t i = 0; i < params_->size(); ++i)
            if ((*params_)[i].name == name) return i;
        throw std::out_of_range(std::string("no parameter named ") + name);
    }
    const std::vector<Param>* params_;
    std::vector<py::object> values_;
    std::vector<bool> given_;
    const std::shared_ptr<py::object>* owner_;
};

using Impl = std::function<py::object(const Args&)>;

struct Function {
    std::string name;  // shown in binding errors; the Python-visible names live in the object's __dict__
    std::vector<Param> params;
    py::object return_annotation;  // empty handle: none declared
    Impl impl;
    std::shared_ptr<py::object> owner;  // the defining class's cell, for methods of built classes
    bool abstract = false;
    py::object signature_cache;

    py::object call(py::args args, py::kwargs kwargs) const;
    py::object signature();
};

namespace detail {

[[noreturn]] inline void binding_error(const Function& f, const std::string& what) {
    type_error(f.name + "() " + what);
}

// The arguments of a call, one per parameter, and which of them the caller passed.
struct Bound {
    std::vector<py::object> values;
    std::vector<bool> given;
};

inline Bound bind(const Function& f, const py::args& args, const py::kwargs& kwargs) {
    const auto& params = f.params;
    std::vector<py::object> values(params.size());
    py::list extra_args;
    py::dict extra_kwargs;
    bool has_var_args = false, has_var_kwargs = false;
    std::vector<size_t> positional;
    for (size_t i = 0; i < params.size(); ++i) {
        auto kind = params[i].kind;
        if (kind == Param::POSITIONAL_ONLY || kind == Param::POSITIONAL_OR_KEYWORD) positional.push_back(i);
        has_var_args |= kind == Param::VAR_POSITIONAL;
        has_var_kwargs |= kind == Param::VAR_KEYWORD;
    }
    for (size_t a = 0; a < args.size(); ++a) {
        if (a < positional.size()) {
            values[positional[a]] = args[a];
        } else if (has_var_args) {
            extra_args.append(args[a]);
        } else {
            binding_error(f, cat("takes ", positional.size(), " positional argument",
                                 positional.size() == 1 ? "" : "s", " but ", args.size(),
                                 args.size() == 1 ? " was" : " were", " given"));
        }
    }
    for (auto item : kwargs) {
        std::string key = py::str(item.first).cast<std::string>();
        bool placed = false;
        for (size_t i = 0; i < params.size(); ++i) {
            const auto& p = params[i];
            if (p.name != key || p.kind == Param::POSITIONAL_ONLY || p.kind == Param::VAR_POSITIONAL ||
                p.kind == Param::VAR_KEYWORD)
                continue;
            if (values[i]) binding_error(f, "got multiple values for argument '" + key + "'");
            values[i] = py::reinterpret_borrow<py::object>(item.second);
            placed = true;
            break;
        }
        if (placed) continue;
        if (!has_var_kwargs) binding_error(f, "got an unexpected keyword argument '" + key + "'");
        extra_kwargs[item.first] = item.second;
    }
    std::vector<bool> given(params.size());
    for (size_t i = 0; i < params.size(); ++i) given[i] = static_cast<bool>(values[i]);
    for (size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        if (p.kind == Param::VAR_POSITIONAL) {
            values[i] = py::tuple(extra_args);
        } else if (p.kind == Param::VAR_KEYWORD) {
            values[i] = extra_kwargs;
        } else if (!values[i]) {
            if (!p.default_value)
                binding_error(f, cat("missing 1 required ",
                                     p.kind == Param::KEYWORD_ONLY ? "keyword-only" : "positional",
                                     " argument: '", p.name, "'"));
            values[i] = p.default_value;
        }
    }
    for (size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        if (p.exact_type != nullptr) require_exact(values[i], p.exact_type, p.name.c_str(), p.none_allowed);
        if (p.integral && !(p.none_allowed && values[i].is_none()))
            values[i] = require_integer(values[i], p.name.c_str());
    }
    return {std::move(values), std::move(given)};
}

}  // namespace detail

inline py::tuple Args::var_args() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Param::VAR_POSITIONAL) return values_[i];
    return py::tuple();
}

inline py::dict Args::var_kwargs() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Param::VAR_KEYWORD) return values_[i];
    return py::dict();
}

inline const py::object& Args::defining_class() const {
    if (owner_ == nullptr || !**owner_) throw std::logic_error("super() outside a method of a built class");
    return **owner_;
}

inline py::object Args::super() const { return builtin("super")(defining_class(), values_.at(0)); }

inline py::object Function::call(py::args args, py::kwargs kwargs) const {
    detail::Bound bound = detail::bind(*this, args, kwargs);
    return impl(Args(&params, std::move(bound.values), std::move(bound.given), owner ? &owner : nullptr));
}

inline py::object Function::signature() {
    if (signature_cache) return signature_cache;
    auto inspect = import("inspect");
    auto parameter = inspect.attr("Parameter");
    auto empty = parameter.attr("empty");
    static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                  "VAR_KEYWORD"};
    py::list parameters;
    for (const auto& p : params) {
        parameters.append(parameter(p.name, parameter.attr(kinds[p.kind]),
                                    py::arg("default") = p.default_value ? p.default_value : empty,
                                    py::arg("annotation") = p.annotation ? p.annotation : empty));
    }
    auto return_annotation_or_empty = return_annotation ? return_annotation : inspect.attr("Signature").attr("empty");
    signature_cache = inspect.attr("Signature")(parameters, py::arg("return_annotation") = return_annotation_or_empty);
    return signature_cache;
}

namespace detail {

// The Python object behind every Function: a plain C-API type (no pybind11 class machinery,
// which would be compiled again in every module) with an instance __dict__ for the names.
struct FunctionObject {
    PyObject_HEAD
    Function* function;
    PyObject* dict;
};

inline Function& function_of(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self)->function; }

// Runs a C++ body as a CPython slot: errors thrown as C++ exceptions become the slot's error return.
template <class Body>
PyObject* guarded(Body&& body) {
    try {
        return body().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

inline void function_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<FunctionObject*>(self);
    delete object->function;
    Py_CLEAR(object->dict);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        auto positional = py::reinterpret_borrow<py::args>(args);
        auto keywords = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        return function_of(self).call(positional, keywords);
    });
}

// Read through an instance a function binds as a method; read through the class it stays itself.
inline PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

inline PyObject* function_get_signature(PyObject* self, void*) {
    return guarded([&] { return function_of(self).signature(); });
}

inline PyObject* function_get_abstract(PyObject* self, void*) { return PyBool_FromLong(function_of(self).abstract); }

inline int function_set_abstract(PyObject* self, PyObject* value, void*) {
    int truth = value ? PyObject_IsTrue(value) : 0;
    if (truth < 0) return -1;
    function_of(self).abstract = truth;
    return 0;
}

// Pickled by reference: unpickling imports __module__ and looks __qualname__ up there.
inline PyObject* function_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

inline PyObject* function_repr(PyObject* self) {
    return guarded([&] {
        auto qualname = py::reinterpret_borrow<py::object>(self).attr("__qualname__");
        return py::str("<function {}>").format(qualname);
    });
}

inline PyTypeObject* create_function_type() {
    static PyGetSetDef getset[] = {
        {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
        {"__isabstractmethod__", function_get_abstract, function_set_abstract, nullptr, nullptr},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMethodDef methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                  {Py_tp_call, reinterpret_cast<void*>(function_call)},
                                  {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
                                  {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                  {Py_tp_getset, getset},
                                  {Py_tp_methods, methods},
                                  {Py_tp_members, members},
                                  {Py_tp_doc, const_cast<char*>("A C++ function with a Python signature.")},
                                  {0, nullptr}};
    static PyType_Spec spec = {"quorvel3.Function", sizeof(FunctionObject), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

// One type for the whole process, shared by every module: the first module to need it creates
// it and leaves it on the package as quorvel3.Function, where the others find it.
inline PyTypeObject* function_type_object() {
    static PyTypeObject* type = nullptr;  // this module's cached (borrowed) reference
    if (type != nullptr) return type;
    auto home = import("quorvel3");
    if (!py::hasattr(home, "Function")) {
        home.attr("Function") = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(create_function_type()));
    }
    type = reinterpret_cast<PyTypeObject*>(home.attr("Function").ptr());
    return type;
}

}  // namespace detail

// The Python type of every quorvel function (for pydantic's keep_untouched and the like).
inline py::type function_type() {
    return py::reinterpret_borrow<py::type>(reinterpret_cast<PyObject*>(detail::function_type_object()));
}

// Makes a function object; `module` and `qualname` must let pickle find it again.
inline py::object make_function(std::string module, std::string qualname, std::vector<Param> params, Impl impl,
                                std::string doc = {}, py::object return_annotation = py::object(),
                                std::shared_ptr<py::object> owner = nullptr) {
    auto f = std::make_unique<Function>();
    f->owner = std::move(owner);
    auto dot = qualname.rfind('.');
    f->name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    f->params = std::move(params);
    f->return_annotation = std::move(return_annotation);
    f->impl = std::move(impl);

    PyTypeObject* type = detail::function_type_object();
    auto obj = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!obj) throw py::error_already_set();
    auto* object = reinterpret_cast<detail::FunctionObject*>(obj.ptr());
    object->function = f.release();
    // Names live in the instance __dict__, where functools.wraps and inspect look for them.
    obj.attr("__name__") = object->function->name;
    obj.attr("__qualname__") = qualname;
    obj.attr("__module__") = module;
    obj.attr("__doc__") = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    return obj;
}

inline py::object abstract(py::object function) {
    function.attr("__isabstractmethod__") = true;
    return function;
}

// The body of a member that subclasses must provide: raises NotImplementedError().
[[noreturn]] inline py::object not_overridden(const Args&) { not_implemented(); }

inline std::string module_name(py::handle m) { return py::str(m.attr("__name__")).cast<std::string>(); }

// Defines a module-level function `name` in module m.
inline py::object def(py::handle m, const std::string& name, std::vector<Param> params, Impl impl,
                      std::string doc = {}, py::object return_annotation = py::object()) {
    auto f = make_function(module_name(m), name, std::move(params), std::move(impl), std::move(doc),
                           std::move(return_annotation));
    m.attr(name.c_str()) = f;
    return f;
}

}  // namespace quorvel
