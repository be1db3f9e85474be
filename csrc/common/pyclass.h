// Builds real Python classes (subclasses of torch.nn.Module, Dataset, abc.ABC,
// ...) whose methods are C++ functions, and module-level functions.
//
// pybind11's class_ makes types with its own metaclass and instance layout, which
// cannot derive from a pure-Python base such as nn.Module. Here the class is made
// the way a `class` statement would make it: the base's metaclass is called with
// the name, the bases and a namespace, so every Python mechanism (MRO, hooks,
// pickling by reference, ABC bookkeeping, __init_subclass__) behaves exactly as
// for Python code.
//
// Every method and function is a small Python function with the documented
// signature whose body hands its arguments, in order, to the C++ function:
// inspect.signature() and help() show the parameters, and a wrong call raises
// Python's own TypeError ("FeedForwardLayer.__init__() missing 1 required
// positional argument: 'd_ff'") before any C++ code runs.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;

namespace detail {

// One parameter of a generated signature.
struct Param {
  std::string name;
  py::object fallback;  // the default value; null when the parameter is required
};

inline void collect(std::vector<Param>& out, const py::arg_v& a) { out.push_back({a.name, a.value}); }
inline void collect(std::vector<Param>& out, const py::arg& a) { out.push_back({a.name, py::object()}); }
template <typename T>
inline void collect(std::vector<Param>&, const T&) {}  // other pybind11 annotations

template <typename... Extra>
std::vector<Param> params_of(const Extra&... extra) {
  std::vector<Param> out;
  (collect(out, extra), ...);
  return out;
}

// The docstring among the annotations, without a leading "name(...)\n--\n\n"
// signature line (the generated function carries its real signature).
inline void doc_part(std::string& out, const char* text) { out = text; }
inline void doc_part(std::string& out, const py::doc& d) { out = d.value; }
template <typename T>
inline void doc_part(std::string&, const T&) {}
template <typename... Extra>
std::string doc_of(const Extra&... extra) {
  std::string doc;
  (doc_part(doc, extra), ...);
  const auto marker = doc.find(")\n--\n\n");
  if (marker != std::string::npos && doc.find('\n') == marker + 1) doc = doc.substr(marker + 6);
  return doc;
}

// A Python function `name(<leading>, <params>)` whose body is `body_prefix` +
// the call `_impl(<leading>, <params>)`, or `return None` when impl is null.
// It is compiled inside a class statement named `owner` (when given) so that
// its __qualname__ and Python's argument errors read "Owner.name()".
inline py::object make_function(const std::string& owner, const std::string& name,
                                const std::vector<std::string>& leading, const std::vector<Param>& params,
                                py::object impl, py::object module_name) {
  std::string signature, call;
  py::list defaults;
  auto add = [&](const std::string& text, const std::string& use) {
    signature += (signature.empty() ? "" : ", ") + text;
    call += (call.empty() ? "" : ", ") + use;
  };
  for (const auto& p : leading) add(p, p);
  for (const auto& p : params) {
    if (p.fallback) {
      add(p.name + "=_defaults[" + std::to_string(py::len(defaults)) + "]", p.name);
      defaults.append(p.fallback);
    } else {
      add(p.name, p.name);
    }
  }
  const std::string body = impl ? "return _impl(" + call + ")" : "return None";
  std::string source = "def " + name + "(" + signature + "):\n    " + body + "\n";
  if (!owner.empty()) {
    source = "class " + owner + ":\n    def " + name + "(" + signature + "):\n        " + body + "\n";
  }
  py::dict scope;
  scope["__name__"] = module_name;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["_impl"] = impl ? impl : py::none();
  scope["_defaults"] = py::tuple(defaults);
  py::object builtins = py::module_::import("builtins");
  py::object code = builtins.attr("compile")(py::str(source), "<" + name + ">", "exec");
  builtins.attr("exec")(code, scope);
  if (owner.empty()) return scope[py::str(name)];
  py::object holder = scope[py::str(owner)];
  return holder.attr("__dict__")[py::str(name)];
}

}  // namespace detail

class ClassBuilder {
 public:
  // `base` is one class or a tuple of bases. `module_name` is the dotted name of
  // the module that will hold the class (pass m.attr("__name__")); pickling
  // finds the class again through it.
  ClassBuilder(py::object base, std::string name, py::object module_name)
      : bases_(py::isinstance<py::tuple>(base) ? py::tuple(base) : py::make_tuple(base)),
        name_(std::move(name)), module_name_(std::move(module_name)) {}

  ClassBuilder& doc(std::string text) {
    doc_ = std::move(text);
    return *this;
  }

  // A method. The C++ function takes `self` (a py::object) first; the extras
  // name the remaining parameters (py::arg("x"), py::arg("mask") = py::none()).
  template <typename Func, typename... Extra>
  ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
    // pybind11 treats a function *named* "__init__" as a pybind11 constructor;
    // the C++ function behind the Python method goes by the class name instead.
    const std::string impl_name = std::string(name) == "__init__" ? name_ : name;
    py::object impl =
        py::cpp_function(std::forward<Func>(f), py::name(impl_name.c_str()), py::arg("self"), extra...);
    py::object method = detail::make_function(name_, name, {"self"}, detail::params_of(extra...), impl, module_name_);
    const std::string doc = detail::doc_of(extra...);
    if (!doc.empty()) method.attr("__doc__") = py::str(doc);
    ns_.emplace_back(name, method);
    return *this;
  }

  // A static function stored as staticmethod.
  template <typename Func, typename... Extra>
  ClassBuilder& def_static(const char* name, Func&& f, const Extra&... extra) {
    py::object impl = py::cpp_function(std::forward<Func>(f), py::name(name), extra...);
    py::object fn = detail::make_function(name_, name, {}, detail::params_of(extra...), impl, module_name_);
    ns_.emplace_back(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
    return *this;
  }

  // Any ready-made attribute (a constant, a property, a Python function).
  ClassBuilder& attr(const char* name, py::object value) {
    ns_.emplace_back(name, std::move(value));
    return *this;
  }

  // An abstract hook with the given parameters (after self): subclasses must
  // override it, and a class that still has one cannot be instantiated (abc
  // semantics; the base must use ABCMeta). Its own body does nothing and
  // returns None, so an override may call it through super().
  ClassBuilder& abstract(const char* name, std::vector<std::string> params) {
    std::vector<detail::Param> declared;
    for (auto& p : params) declared.push_back({std::move(p), py::object()});
    py::object hook = detail::make_function(name_, name, {"self"}, declared, py::object(), module_name_);
    hook.attr("__isabstractmethod__") = true;
    ns_.emplace_back(name, hook);
    return *this;
  }

  py::object finish() {
    py::dict ns;
    ns["__module__"] = module_name_;
    ns["__qualname__"] = py::str(name_);
    if (!doc_.empty()) ns["__doc__"] = py::str(doc_);
    for (auto& kv : ns_) ns[py::str(kv.first)] = kv.second;
    py::object meta = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(bases_[0].ptr()));
    return meta(py::str(name_), bases_, ns);
  }

 private:
  py::tuple bases_;
  std::string name_;
  py::object module_name_;
  std::string doc_;
  std::vector<std::pair<std::string, py::object>> ns_;
};

// A module-level function `m.<name>` with the documented signature (see above).
template <typename Func, typename... Extra>
void def_function(py::module_& m, const char* name, Func&& f, const Extra&... extra) {
  py::object impl = py::cpp_function(std::forward<Func>(f), py::name(name), extra...);
  py::object fn = detail::make_function("", name, {}, detail::params_of(extra...), impl, m.attr("__name__"));
  const std::string doc = detail::doc_of(extra...);
  if (!doc.empty()) fn.attr("__doc__") = py::str(doc);
  m.attr(name) = fn;
}

}  // namespace tessarin_common
