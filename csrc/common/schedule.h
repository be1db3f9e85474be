// One step of a learning-rate scheduler, without the warning PyTorch prints
// about its own code when a SequentialLR hands over to its next scheduler.
//
// SequentialLR (PyTorch 1.13 and 2.x) starts the next scheduler at its
// milestone by calling that scheduler's step(0), and the epoch argument makes
// PyTorch warn "The epoch parameter in `scheduler.step()` was not necessary
// ...": a warning about PyTorch's own call, which no user can act on, printed
// in the middle of the progress bar. The warm-up schedule of the scheduler
// factory is such a SequentialLR. Only the step that hands over runs with that
// one warning (message and category) ignored; every other warning of that
// step passes, and every other step runs as it is. warnings.catch_warnings
// changes the process-wide filters while it is entered (and, as any change of
// the filters does, makes Python forget which warnings it has already shown
// once), so it is entered only around that single step.
#pragma once

#include "common/torch_api.h"

#include "common/pyutil.h"

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;

// True when the next step() of `scheduler`, an instance of `sequential_class`
// (PyTorch's SequentialLR; None for a namespace without one), reaches one of
// its milestones.
inline bool hands_over_next(py::handle scheduler, py::handle sequential_class) {
  if (sequential_class.is_none() || !py::isinstance(scheduler, sequential_class) ||
      !has_attr(scheduler, "_milestones"))
    return false;
  py::object next = py::object(scheduler.attr("last_epoch")) + py::int_(1);
  return contains(scheduler.attr("_milestones"), next);
}

// scheduler.step(), quiet about the epoch argument at a SequentialLR's
// hand-over.
inline void step_scheduler(py::handle scheduler, py::handle sequential_class) {
  if (!hands_over_next(scheduler, sequential_class)) {
    scheduler.attr("step")();
    return;
  }
  py::module_ warnings = py::module_::import("warnings");
  py::object pattern = py::module_::import("re").attr("escape")(
      "The epoch parameter in `scheduler.step()` was not necessary and is being deprecated where possible.");
  py::object quiet = warnings.attr("catch_warnings")();
  within(quiet, [&] {
    warnings.attr("filterwarnings")("ignore", py::arg("message") = pattern,
                                    py::arg("category") = py::handle(PyExc_UserWarning));
    return scheduler.attr("step")();
  });
}

}  // namespace tessarin_common
