// Small helpers that give C++ code the observable behaviour of Python code.
//
// Conventions every module follows:
// - Collaborators (torch, tqdm, SequenceGenerator, wandb, plt, ...) are
//   attributes of the module's own namespace, read when used through
//   module_attr(): tests and scripts replace them there. A module keeps no
//   reference to its module object; bind_module() records only its name, and
//   the module is found in sys.modules at each use, so a module dropped from
//   sys.modules and imported again (a new module object holding a copy of the
//   namespace) is the one that is read and patched.
// - The system's own modules are imported relative to the module's package
//   with import_relative().
// - Every C-API call that returns a new reference goes through steal(), every
//   truth test through truthy(); Python's operators on objects (`%`, `//`,
//   `**`) through binary().
// - A Python integer becomes a C++ one only through to_index() (or
//   int_setting() for a configuration value): out of range is Python's
//   OverflowError, never a wrapped value or a pending error.
// - Exceptions are raised with the documented kind and exact message.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;

// Raise a Python exception of the given kind with exactly this message.
[[noreturn]] inline void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}
[[noreturn]] inline void value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void key_error(const std::string& m) { raise(PyExc_KeyError, m); }
[[noreturn]] inline void zero_division(const std::string& m) { raise(PyExc_ZeroDivisionError, m); }
[[noreturn]] inline void assertion_error(const std::string& m) { raise(PyExc_AssertionError, m); }
[[noreturn]] inline void file_not_found(const std::string& m) { raise(PyExc_FileNotFoundError, m); }
[[noreturn]] inline void not_implemented(const std::string& m) { raise(PyExc_NotImplementedError, m); }
[[noreturn]] inline void type_error(const std::string& m) { raise(PyExc_TypeError, m); }

// ---------------------------------------------------------------------------
// Checked C-API calls

// Takes the new reference a C-API call returned; NULL means the call raised,
// and the pending Python exception propagates unchanged.
inline py::object steal(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Python's truth test (bool(v)); an exception from __bool__/__len__ propagates.
inline bool truthy(py::handle v) {
  int result = PyObject_IsTrue(v.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// hasattr(obj, name) as Python 3 has it: only an AttributeError means no;
// any other error raised by the lookup passes on. (pybind11's hasattr and
// three-argument getattr clear every error, so a Ctrl-C handled inside a
// Python __getattr__, such as nn.Module's, would be dropped and the run would
// go on.)
inline bool has_attr(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) {
    Py_DECREF(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// getattr(obj, name, fallback), with has_attr's errors.
inline py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(fallback);
}

// `item in container`.
inline bool contains(py::handle container, py::handle item) {
  int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}
inline bool contains(py::handle container, const char* key) { return contains(container, py::str(key)); }

// A binary Python operator on two objects, e.g. binary(PyNumber_Remainder, a, b)
// for `a % b`, with Python's results and errors (ZeroDivisionError, ...).
inline py::object binary(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
  return steal(op(a.ptr(), b.ptr()));
}
inline py::object py_mod(py::handle a, py::handle b) { return binary(PyNumber_Remainder, a, b); }
inline py::object py_floordiv(py::handle a, py::handle b) { return binary(PyNumber_FloorDivide, a, b); }
inline py::object py_pow(py::handle a, py::handle b) {
  return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

// ---------------------------------------------------------------------------
// Integers

// operator.index(v) as a C++ integer: what range() and slicing accept (int,
// bool, NumPy integers; a float is a TypeError). A value outside the C++ range
// raises Python's OverflowError.
inline long long to_index(py::handle v) {
  py::object index = steal(PyNumber_Index(v.ptr()));
  long long result = PyLong_AsLongLong(index.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

// A configuration value that must be an integer: a TypeError naming the key and
// the type it needs for anything else ("8", 8.0, None).
inline long long int_setting(py::handle value, const char* key) {
  if (!PyIndex_Check(value.ptr()))
    type_error(std::string(key) + " must be an integer, got " +
                               Py_TYPE(value.ptr())->tp_name + " " + py::repr(value).cast<std::string>());
  return to_index(value);
}

// A configuration value that must be a real number (int, float, NumPy
// scalars; not a string): a TypeError naming the key otherwise.
inline double float_setting(py::handle value, const char* key) {
  PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
  const bool real = PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) || (number && number->nb_float);
  if (!real || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
    type_error(std::string(key) + " must be a number, got " + Py_TYPE(value.ptr())->tp_name +
                               " " + py::repr(value).cast<std::string>());
  double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

// A configuration value that Python arithmetic or comparisons take as it is
// (a rate, a factor, a count of epochs): float_setting's TypeError naming the
// key unless it is a real number; integers of any size pass unconverted.
inline py::object number_setting(py::object value, const char* key) {
  if (!PyIndex_Check(value.ptr())) float_setting(value, key);
  return value;
}

// ---------------------------------------------------------------------------
// The module's own namespace

// Name of the module this shared object initialised (one module per object).
inline std::string& bound_module_name() {
  static std::string name;
  return name;
}
inline void bind_module(const py::module_& m) { bound_module_name() = m.attr("__name__").cast<std::string>(); }

// The module as sys.modules holds it now (imported again when it was dropped).
inline py::object this_module() {
  const std::string& name = bound_module_name();
  PyObject* module = PyImport_GetModule(py::str(name).ptr());
  if (module) return py::reinterpret_steal<py::object>(module);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(name.c_str());
}
inline py::object module_attr(const char* name) { return this_module().attr(name); }

// importlib.import_module(name, package) relative to this module's package:
// ".fenwold" is a sibling, "..decoding.tavimoor" lies in the parent package.
inline py::object import_relative(const char* name) {
  const std::string& module = bound_module_name();
  py::str package(module.substr(0, module.rfind('.')));
  return py::module_::import("importlib").attr("import_module")(name, package);
}

// ---------------------------------------------------------------------------
// Exceptions

// True when the pending Python exception (held by `e`) is an instance of `kind`.
inline bool is_instance_of(const py::error_already_set& e, PyObject* kind) {
  return e.matches(kind);
}

// The Python exception a C++ exception becomes when it leaves a pybind11
// function (pybind11's and the extension's own translators), caught here so
// that it can be handed on before it leaves. Call only inside a catch block.
inline py::error_already_set current_as_python_error() {
  if (!py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators) &&
      !py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  return py::error_already_set();
}

// `with ctx: return body()`. The context is left on every path; when body
// raises, __exit__ receives the exception (type, value, traceback) and the
// caller then sees that same exception. (The contexts entered here never
// suppress an exception.)
template <typename Body>
auto within(py::object ctx, Body&& body) -> decltype(body()) {
  py::object exit = ctx.attr("__exit__");
  ctx.attr("__enter__")();
  auto leave_raising = [&exit](py::error_already_set& error) {
    // An error raised from C++ has no traceback yet: __exit__ gets None.
    py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
    exit(error.type(), error.value(), trace);
  };
  try {
    auto result = body();
    exit(py::none(), py::none(), py::none());
    return result;
  } catch (py::error_already_set& error) {
    leave_raising(error);
    throw;
  } catch (...) {
    py::error_already_set error = current_as_python_error();
    leave_raising(error);
    throw error;
  }
}

// A builtin by name (builtins.open, sorted, range, ...), as Python code sees it.
inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// print(*args) through Python, so output interleaves with tqdm and pytest's
// capture sees it.
template <typename... Args>
inline void print(Args&&... args) {
  py::print(std::forward<Args>(args)...);
}

// Python's str(v) and format(v, spec).
inline std::string str(py::handle v) { return py::str(v).cast<std::string>(); }
inline std::string format(py::handle v, const char* spec) {
  // Deliberately leaked: a static py::object would be released after the
  // interpreter has shut down.
  static py::handle fmt = py::object(py::module_::import("builtins").attr("format")).release();
  return py::str(fmt(v, spec)).cast<std::string>();
}
inline std::string format(double v, const char* spec) { return format(py::float_(v), spec); }

// Python's floor division and modulo on integers (rounding towards -inf).
inline long long floordiv(long long a, long long b) {
  if (b == 0) zero_division("integer division or modulo by zero");
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
inline long long pymod(long long a, long long b) {
  if (b == 0) zero_division("integer modulo by zero");
  long long r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// mapping[key]: a KeyError naming the key when it is missing (as Python's dict
// lookup raises), whatever kind of mapping the caller passed.
inline py::object required(py::handle mapping, const char* key) {
  return mapping[py::str(key)];
}
// mapping.get(key, default)
inline py::object get_or(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(py::str(key), std::move(fallback));
}

// Unpack a Python sequence into exactly n items, with Python's messages.
inline py::tuple unpack(py::handle seq, size_t n) {
  py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(seq));
  if (t.size() > n)
    value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  if (t.size() < n)
    value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                std::to_string(t.size()) + ")");
  return t;
}

}  // namespace tessarin_common
