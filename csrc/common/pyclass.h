// Builds real Python classes (subclasses of torch.nn.Module, Dataset, abc.ABC,
// ...) whose methods are C++ functions.
//
// pybind11's class_ makes types with its own metaclass and instance layout, which
// cannot derive from a pure-Python base such as nn.Module. Here the class is made
// the way a `class` statement would make it: the base's metaclass is called with
// the name, the bases and a namespace, so every Python mechanism (MRO, hooks,
// pickling by reference, ABC bookkeeping) behaves exactly as for Python code.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;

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
    methods_.emplace_back(name, [f = std::forward<Func>(f), extra..., this, n = std::string(name)](
                                    py::handle cls) mutable {
      // pybind11 treats a function *named* "__init__" as a pybind11 constructor
      // (it expects a pybind11 instance as self); give it the class name instead.
      std::string fname = (n == "__init__") ? name_ : n;
      return py::object(py::cpp_function(std::move(f), py::name(fname.c_str()),
                                         py::is_method(cls), extra...));
    });
    return *this;
  }

  // A static function stored as staticmethod.
  template <typename Func, typename... Extra>
  ClassBuilder& def_static(const char* name, Func&& f, const Extra&... extra) {
    methods_.emplace_back(name, [f = std::forward<Func>(f), extra..., n = std::string(name)](
                                    py::handle) mutable {
      py::object fn = py::cpp_function(std::move(f), py::name(n.c_str()), extra...);
      return py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    });
    return *this;
  }

  // Any ready-made attribute (a constant, a property, a Python function).
  ClassBuilder& attr(const char* name, py::object value) {
    attrs_.emplace_back(name, std::move(value));
    return *this;
  }

  // An abstract hook: subclasses must override it, and a class that still has
  // one cannot be instantiated (abc semantics; the base must use ABCMeta).
  // A C++ function object cannot carry `__isabstractmethod__`, so the hook is a
  // functools.partialmethod around a functools.partial (which does take
  // attributes) marked abstract. Calling it raises NotImplementedError.
  ClassBuilder& abstract(const char* name) {
    abstract_.emplace_back(name);
    return *this;
  }

  py::object finish() {
    py::module_ functools = py::module_::import("functools");
    py::dict ns;
    ns["__module__"] = module_name_;
    ns["__qualname__"] = py::str(name_);
    if (!doc_.empty()) ns["__doc__"] = py::str(doc_);
    for (const auto& hook : abstract_) {
      std::string qual = name_ + "." + hook;
      py::cpp_function raiser(
          [qual](py::args, py::kwargs) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, qual.c_str());
            throw py::error_already_set();
          },
          py::name(hook.c_str()));
      py::object marked = functools.attr("partial")(raiser);
      marked.attr("__isabstractmethod__") = true;
      ns[py::str(hook)] = functools.attr("partialmethod")(marked);
    }
    for (auto& kv : attrs_) ns[py::str(kv.first)] = kv.second;

    py::object meta = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(bases_[0].ptr()));
    py::object cls = meta(py::str(name_), bases_, ns);
    for (auto& m : methods_) py::setattr(cls, m.first.c_str(), m.second(cls));
    // Methods were added after the metaclass ran: let abc recompute which
    // abstract names are still unimplemented.
    if (py::hasattr(cls, "__abstractmethods__")) {
      py::module_::import("abc").attr("update_abstractmethods")(cls);
    }
    return cls;
  }

 private:
  py::tuple bases_;
  std::string name_;
  py::object module_name_;
  std::string doc_;
  std::vector<std::pair<std::string, std::function<py::object(py::handle)>>> methods_;
  std::vector<std::pair<std::string, py::object>> attrs_;
  std::vector<std::string> abstract_;
};

}  // namespace tessarin_common
