// Builds a Python class at import time through its base's own metaclass (types.new_class),
// so that C++ classes can derive from keras.layers.Layer, pydantic.BaseModel, abc.ABC,
// enum.Enum, exceptions and the like, and look to those frameworks like classes written
// in Python: real __module__, __qualname__ and __doc__, ordered namespace, annotations.
#pragma once

#include "py.hpp"

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "function.hpp"
#include "memo.hpp"

namespace quorvel {
namespace py = pybind11;

namespace detail {

// The body of a memoised method: the bound arguments, the instance first, are the key of `memo`
// (a functools.lru_cache); a call that raises stores nothing, as with lru_cache.
inline Impl through_memo(py::object memo) {
    return [memo](const Args& a) {
        py::list arguments;
        for (size_t i = 0; i < a.size(); ++i) arguments.append(a[i]);
        return memo(*arguments);
    };
}

}  // namespace detail

// get_config of a method of a built class (a Keras layer or loss, a meta, a transformer) whose
// configuration is its base's followed by some of its own attributes, each under its own name, in
// the order given.
inline py::dict config_with_attributes(const Args& a, std::initializer_list<const char*> names) {
    py::dict config = a.super().attr("get_config")();
    for (const char* name : names) config[name] = a["self"].attr(name);
    return config;
}

class ClassBuilder {
public:
    // `bases` is a tuple of classes; `keywords` are the class statement's keyword arguments.
    ClassBuilder(py::handle m, std::string name, py::tuple bases, py::dict keywords = py::dict())
        : module_(module_name(m)), name_(name), qualname_(std::move(name)), bases_(std::move(bases)),
          keywords_(std::move(keywords)) {}

    // For a class nested in another: its dotted qualified name.
    ClassBuilder& qualname(std::string qualname) {
        qualname_ = std::move(qualname);
        return *this;
    }

    ClassBuilder& doc(std::string doc) {
        doc_ = std::move(doc);
        return *this;
    }

    // A namespace entry; entries keep their order (enum members, pydantic fields).
    ClassBuilder& attr(std::string name, py::object value) {
        entries_.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    // An entry of __annotations__ (with an optional default value in the namespace).
    ClassBuilder& annotate(const std::string& name, py::object type, py::object default_value = py::object()) {
        annotations_[py::str(name)] = std::move(type);
        if (default_value) attr(name, std::move(default_value));
        return *this;
    }

    // A function whose qualified name places it in this class (for decorators such as validators).
    py::object function(const std::string& name, std::vector<Param> params, Impl impl, std::string doc = {},
                        py::object returns = py::object()) const {
        return make_function(module_, qualname_ + "." + name, std::move(params), std::move(impl), std::move(doc),
                             std::move(returns), cell_);
    }

    ClassBuilder& method(const std::string& name, std::vector<Param> params, Impl impl, std::string doc = {},
                         bool is_abstract = false, py::object returns = py::object()) {
        auto f = function(name, std::move(params), std::move(impl), std::move(doc), std::move(returns));
        return attr(name, is_abstract ? abstract(f) : f);
    }

    ClassBuilder& classmethod(const std::string& name, std::vector<Param> params, Impl impl, std::string doc = {},
                              bool is_abstract = false, py::object returns = py::object()) {
        auto f = function(name, std::move(params), std::move(impl), std::move(doc), std::move(returns));
        auto builtins = import("builtins");
        return attr(name, builtins.attr("classmethod")(is_abstract ? abstract(f) : f));
    }

    ClassBuilder& staticmethod(const std::string& name, std::vector<Param> params, Impl impl, std::string doc = {},
                               py::object returns = py::object()) {
        auto f = function(name, std::move(params), std::move(impl), std::move(doc), std::move(returns));
        return attr(name, import("builtins").attr("staticmethod")(f));
    }

    // A method memoised with functools.lru_cache semantics: one cache of at most `maxsize` entries,
    // declared on the class and shared by all its instances, keyed by the instance and the call's
    // arguments. The binder checks the parameters' exact types before the cache is asked.
    ClassBuilder& memoised_method(const std::string& name, std::vector<Param> params, Impl impl, std::string doc = {},
                                  long maxsize = 128) {
        // The bound arguments reach the cache positionally, which only plain parameters take.
        for (const auto& p : params)
            if (p.kind != Param::POSITIONAL_ONLY && p.kind != Param::POSITIONAL_OR_KEYWORD)
                throw std::logic_error(name + ": a memoised method takes no keyword-only or variadic parameter");
        py::object memo = lru_cache(function(name, params, std::move(impl), doc), py::int_(maxsize));
        return method(name, std::move(params), detail::through_memo(std::move(memo)), std::move(doc));
    }

    // A read-only property computed by `getter` from the instance (parameter "self").
    ClassBuilder& property(const std::string& name, Impl getter, std::string doc = {}, bool is_abstract = false) {
        auto f = function(name, {arg("self")}, std::move(getter), std::move(doc));
        return attr(name, import("builtins").attr("property")(is_abstract ? abstract(f) : f));
    }

    // A property computed by `getter` on first access and then stored on the instance, as
    // functools.cached_property does.
    ClassBuilder& cached_property(const std::string& name, Impl getter, std::string doc = {}) {
        auto f = function(name, {arg("self")}, std::move(getter), std::move(doc));
        return attr(name, import("functools").attr("cached_property")(f));
    }

    // Creates the class through the metaclass of its bases and returns it.
    py::object build() const {
        py::str module(module_), qualname(qualname_);
        py::object doc = doc_.empty() ? py::object(py::none()) : py::object(py::str(doc_));
        auto annotations = annotations_;
        auto entries = entries_;
        auto body = make_function(module_, qualname_ + ".<body>", {arg("ns")}, [=](const Args& a) {
            const py::object& ns = a["ns"];
            ns["__module__"] = module;
            ns["__qualname__"] = qualname;
            ns["__doc__"] = doc;
            if (py::len(annotations) > 0) ns["__annotations__"] = annotations;
            for (const auto& entry : entries) ns[py::str(entry.first)] = entry.second;
            return py::none();
        });
        auto cls = import("types").attr("new_class")(name_, bases_, keywords_, body);
        *cell_ = cls;
        return cls;
    }

    // Builds the class and makes it an attribute of module m under its name.
    py::object build_into(py::handle m) const {
        auto cls = build();
        m.attr(name_.c_str()) = cls;
        return cls;
    }

private:
    std::string module_, name_, qualname_, doc_;
    py::tuple bases_;
    py::dict keywords_;
    py::dict annotations_;
    std::vector<std::pair<std::string, py::object>> entries_;
    // The class once built: its methods reach it as their defining class (a.super()).
    std::shared_ptr<py::object> cell_ = std::make_shared<py::object>();
};

}  // namespace quorvel
