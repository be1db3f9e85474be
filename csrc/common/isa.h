// Run-time choice of the vector instruction set for a module's kernels.
//
// A module compiles its vector code once per set, each copy inside a
// `#pragma GCC target` region and a namespace of its own (isa_avx512,
// isa_avx2, isa_baseline), and is itself built for the x86-64 baseline, so it
// loads on any x86-64 machine. The widest set the CPU (and its operating
// system) runs is used; tests switch between the sets through the module's
// `_kernel_isas()` and `_kernel_isa(name)`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;

enum class Isa { baseline, avx2, avx512 };

inline const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::avx512: return "avx512";
    case Isa::avx2: return "avx2";
    default: return "baseline";
  }
}

// The sets this CPU runs, widest first.
inline std::vector<Isa> supported_isas() {
  std::vector<Isa> sets;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    sets.push_back(Isa::avx512);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) sets.push_back(Isa::avx2);
  sets.push_back(Isa::baseline);
  return sets;
}

// The set in use; each module (shared object) has its own.
inline Isa& active_isa() {
  static Isa isa = supported_isas().front();
  return isa;
}

// _kernel_isas(): the names of the sets this CPU runs, widest first.
inline py::list isa_names() {
  py::list names;
  for (Isa isa : supported_isas()) names.append(isa_name(isa));
  return names;
}

// _kernel_isa(name=None): the set in use; with a name, switches to that set.
// Returns the set in use before the call.
inline std::string switch_isa(py::object name) {
  std::string previous = isa_name(active_isa());
  if (!name.is_none()) {
    const std::string wanted = py::str(name);
    bool found = false;
    for (Isa isa : supported_isas())
      if (wanted == isa_name(isa)) {
        active_isa() = isa;
        found = true;
      }
    if (!found) value_error("instruction set not supported here: " + wanted);
  }
  return previous;
}

// Binds _kernel_isas() and switch_isa() as _kernel_isa(name=None) on module
// m; `kernels` says in their docs what the sets serve.
inline void def_isa_functions(py::module_& m, const std::string& kernels) {
  const std::string sets = "Instruction sets " + kernels + " can use on this CPU, widest first.";
  const std::string use = "The instruction set " + kernels +
                          " use; with a name from _kernel_isas(), switches to it.\n"
                          "Returns the set in use before the call.";
  def_function(m, "_kernel_isas", &isa_names, sets.c_str());
  def_function(m, "_kernel_isa", &switch_isa, py::arg("name") = py::none(), use.c_str());
}

}  // namespace tessarin_common

// Calls isa_<set>::call for the set in use.
#define TESSARIN_ISA_DISPATCH(call)                              \
  switch (::tessarin_common::active_isa()) {                     \
    case ::tessarin_common::Isa::avx512: isa_avx512::call; break; \
    case ::tessarin_common::Isa::avx2: isa_avx2::call; break;     \
    default: isa_baseline::call; break;                          \
  }
