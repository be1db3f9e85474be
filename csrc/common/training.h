// Pieces of a training epoch that every trainer module shares: the 16-bit
// autocast region and one optimizer update. The caller passes the `torch`
// module it looked up in its own namespace, so tests can replace it there.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/pyutil.h"

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;
using namespace pybind11::literals;

// The 16-bit autocast context for a bare device type: float16 on CUDA,
// bfloat16 elsewhere (CPU float16 autocast is refused by PyTorch 1.13, and
// bfloat16 is fast on these CPUs).
inline py::object autocast(py::handle torch, py::handle device) {
  const bool cuda = py::str(device).cast<std::string>() == "cuda";
  return torch.attr("autocast")("device_type"_a = device, "dtype"_a = torch.attr(cuda ? "float16" : "bfloat16"));
}

// A plateau scheduler is stepped once per epoch with the validation metric;
// every other scheduler once per optimizer update.
inline bool is_plateau(py::handle torch, py::handle scheduler) {
  return py::isinstance(scheduler, torch.attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau"));
}

// The accumulation count A of `config` (training.gradient_accumulation_steps):
// an integer of at least 1. Another number (0, -1, 2.5) is a ValueError and a
// value of another kind ("4", None) a TypeError, both naming the key, so a bad
// count stops training before anything has changed; a missing key is the
// KeyError of a required key.
inline long long accumulation_steps(py::handle config) {
  static const char* const key = "gradient_accumulation_steps";
  py::object value = required(required(config, "training"), key);
  PyObject* v = value.ptr();
  PyNumberMethods* number = Py_TYPE(v)->tp_as_number;
  const bool real = PyFloat_Check(v) || (number && number->nb_float && !PyUnicode_Check(v) && !PyBytes_Check(v));
  if (PyIndex_Check(v)) {
    const long long steps = to_index(value);
    if (steps >= 1) return steps;
  } else if (!real) {
    int_setting(value, key);  // raises the TypeError
  }
  value_error(std::string(key) + " must be an integer of at least 1, got " + py::repr(value).cast<std::string>());
}

// One optimizer update of the accumulated gradients of trainer `self`: step
// through the scaler, advance a step-based scheduler, update the scale and
// clear the gradients to None (so parameters that received no gradient, frozen
// or inactive ones, are left alone by momentum and weight decay).
inline void optimizer_update(py::handle torch, py::handle self) {
  py::object scaler = self.attr("scaler");
  py::object optimizer = self.attr("optimizer");
  scaler.attr("step")(optimizer);
  py::object scheduler = self.attr("scheduler");
  if (!is_plateau(torch, scheduler)) scheduler.attr("step")();
  scaler.attr("update")();
  optimizer.attr("zero_grad")("set_to_none"_a = true);
}

}  // namespace tessarin_common
