// Small helpers that give C++ code the observable behaviour of Python code:
// exceptions of the documented kinds, printing through sys.stdout, Python's
// number formatting and integer arithmetic.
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

// True when the pending Python exception (held by `e`) is an instance of `kind`.
inline bool is_instance_of(const py::error_already_set& e, PyObject* kind) {
  return e.matches(kind);
}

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
