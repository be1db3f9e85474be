// What the trainer modules share: the epoch loop, the bookkeeping of one
// training epoch (16-bit autocast where it is fast, gradient accumulation,
// token-weighted means, progress bars) and the evaluation presets.
//
// Conventions:
// - A trainer is driven through its Python attributes and methods
//   (self.model, self._train_epoch, self.save_checkpoint, ...), so subclasses
//   and patched instances take effect. The helpers read the module's
//   collaborators (torch, nn, tqdm) with module_attr() when they run, as the
//   modules' own code does, so tests replace them in the module's namespace.
// - The epoch loop is written once, in run_epochs(): the epochs are
//   range(current_epoch, current_epoch + epochs). A trainer passes what
//   differs: the validation metric that steps a plateau scheduler and selects
//   the best model, and its per-epoch extras (the texts to dump, the attention
//   plots). Every checkpoint of an epoch stores the best value as of the end of
//   that epoch, and the loop carries the trainer's best_metric on, so a resumed
//   run replaces the best checkpoint only with a strictly better model.
// - One training epoch: an Accumulation made at its start (it checks the
//   accumulation count before anything changes), step() for every batch's
//   loss, finish() after the last batch. Running means are token-weighted
//   sums; token_mean() divides them with Python's ZeroDivisionError, and
//   perplexity() exponentiates on a scalar tensor of the given floating type.
// - Before its first epoch, train() refuses loaders that the epochs could not
//   use and a checkpoints folder it could not write (check_before_epochs()),
//   so such a mistake costs no epoch of work.
// - Settings the trainers compare or compute with go through number_setting()
//   (pyutil.h), which names the key in a TypeError and hands the value on
//   unchanged.
#pragma once

#include "common/torch_api.h"
#include <ATen/ops/scalar_tensor.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "common/pyutil.h"
#include "common/schedule.h"

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;
using namespace pybind11::literals;

// super(cls, self), with the class object the module captured at its
// initialisation (never looked up by name).
inline py::object super_of(py::handle cls, py::handle self) { return builtin("super")(cls, self); }

// nn.CrossEntropyLoss(ignore_index=self.tokenizer.pad_id,
// label_smoothing=<read_smoothing()>): the pad id is read first, as the
// keywords come, then the smoothing, which must be a number.
template <typename ReadSmoothing>
py::object cross_entropy(py::handle self, ReadSmoothing&& read_smoothing) {
  py::object pad_id = self.attr("tokenizer").attr("pad_id");
  py::object label_smoothing = number_setting(read_smoothing(), "label_smoothing");
  return module_attr("nn").attr("CrossEntropyLoss")("ignore_index"_a = pad_id, "label_smoothing"_a = label_smoothing);
}

// ---------------------------------------------------------------------------
// One epoch over a data loader

// tqdm over the loader's batches, removed from the screen when closed.
inline py::object progress_bar(py::handle dataloader, const std::string& desc) {
  py::object total = py::int_(py::len(dataloader));
  return module_attr("tqdm")("total"_a = total, "dynamic_ncols"_a = true, "leave"_a = false, "position"_a = 0,
                             "desc"_a = desc);
}

// member.to(device): a tensor through ATen, anything else through its own
// `to` (None has none: an AttributeError, as in Python).
inline py::object to_device(py::handle member, const std::string& device) {
  if (THPVariable_Check(member.ptr())) return py::cast(member.cast<torch::Tensor>().to(torch::Device(device)));
  return member.attr("to")(device);
}

// The members of one batch moved to the trainer's device, in order, then
// taken apart into exactly n (Python's unpacking errors otherwise). With
// keep_none a None member stays None.
inline py::tuple batch_on_device(py::handle self, py::handle batch, size_t n, bool keep_none) {
  const std::string device = self.attr("device").cast<std::string>();
  py::list moved;
  for (py::handle member : batch) moved.append(keep_none && member.is_none() ? py::none() : to_device(member, device));
  return unpack(moved, n);
}

// The number of target tokens of a batch: the sum of its lengths member.
inline long long batch_tokens(py::handle lengths) { return lengths.cast<torch::Tensor>().sum().item<int64_t>(); }

// Python's `total / tokens` for a token-weighted sum: ZeroDivisionError for 0.
inline double token_mean(double total, long long tokens) {
  if (tokens == 0) zero_division("float division by zero");
  return total / static_cast<double>(tokens);
}

// e ** mean on a scalar tensor of `dtype`, read back: a mean above ~88.72
// gives inf in float32 exactly as the tensor library reports it.
inline double perplexity(double mean, at::ScalarType dtype) {
  return torch::scalar_tensor(mean, torch::TensorOptions().dtype(dtype)).exp().item<double>();
}
inline at::ScalarType default_float() { return c10::get_default_dtype_as_scalartype(); }

// mean / dataloader.dataset.get_avg_chars_per_token(), with Python's division.
inline py::object per_char(double mean, py::handle dataloader) {
  return py::float_(mean) / dataloader.attr("dataset").attr("get_avg_chars_per_token")();
}

inline std::string fmt4(double v) { return format(v, ".4f"); }

// Frees the accelerator's cached memory (nothing happens without one).
inline void release_accelerator_cache() { module_attr("torch").attr("cuda").attr("empty_cache")(); }

// The 16-bit autocast context of a training epoch on a bare device type:
// float16 on CUDA; on the CPU bfloat16 where this PyTorch computes it fast on
// this CPU, else autocast off (float32). It is built by the trainers' companion
// module `precision`, which keeps the CPU decision once per process (every
// trainer module asks the same one) and decides when it is first asked.
inline py::object autocast(py::handle device) {
  return import_relative(".precision").attr("training_autocast")(device);
}

// A plateau scheduler is stepped once per epoch with the validation metric;
// every other scheduler once per optimizer update.
inline bool is_plateau(py::handle scheduler) {
  return py::isinstance(scheduler, module_attr("torch").attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau"));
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
// through the scaler, advance a step-based scheduler (a warm-up's hand-over
// without PyTorch's warning about its own epoch argument, schedule.h), update
// the scale and clear the gradients to None (so parameters that received no
// gradient, frozen or inactive ones, are left alone by momentum and weight
// decay).
inline void optimizer_update(py::handle self) {
  py::object scaler = self.attr("scaler");
  py::object optimizer = self.attr("optimizer");
  scaler.attr("step")(optimizer);
  py::object scheduler = self.attr("scheduler");
  if (!is_plateau(scheduler))
    step_scheduler(scheduler, attr_or(module_attr("torch").attr("optim").attr("lr_scheduler"), "SequentialLR",
                                          py::none()));
  scaler.attr("update")();
  optimizer.attr("zero_grad")("set_to_none"_a = true);
}

// Gradient accumulation over one training epoch: every batch's loss is
// divided by A and back-propagated through the scaler; the optimizer is
// updated after every A-th batch and once more after the last batch when the
// number of batches is not a multiple of A (ceil(N / A) updates in all).
class Accumulation {
 public:
  // Reads and checks A, then clears the gradients left by earlier work.
  explicit Accumulation(py::handle self) : self_(self), steps_(accumulation_steps(self.attr("config"))) {}

  void clear_gradients() const { self_.attr("optimizer").attr("zero_grad")("set_to_none"_a = true); }

  // Batch i (counted from 0) with its undivided loss.
  void step(const torch::Tensor& loss, long long i) const {
    torch::Tensor divided = loss / static_cast<int64_t>(steps_);
    self_.attr("scaler").attr("scale")(divided).attr("backward")();
    if ((i + 1) % steps_ == 0) optimizer_update(self_);
  }

  // The progress-bar text of batch i: its place in the window, "3/4".
  std::string position(long long i) const { return std::to_string(i % steps_ + 1) + "/" + std::to_string(steps_); }

  // The update of a last, incomplete window; the loader's length is read again.
  void finish(py::handle dataloader) const {
    if (static_cast<long long>(py::len(dataloader)) % steps_ != 0) optimizer_update(self_);
  }

 private:
  py::handle self_;
  long long steps_;
};

// ---------------------------------------------------------------------------
// The epoch loop

// The refusals that come before anything else: scheduler first.
inline void require_optimizer_and_scheduler(py::handle self) {
  if (self.attr("scheduler").is_none()) value_error("Scheduler is not initialized, initialize it first!");
  if (self.attr("optimizer").is_none()) value_error("Optimizer is not initialized, initialize it first!");
}

// ---------------------------------------------------------------------------
// Checks before the first epoch
//
// Mistakes in the data or the run folder that the epochs would only meet after
// an epoch of work (a mean over no tokens, a character error rate over no
// utterances, a checkpoint that cannot be written) are refused before the first
// epoch, naming what is wrong. A call that runs no epoch checks nothing.

// " (partition 'dev-clean')" for a dataset that names its partition (or views
// one that does, as a Subset does), else nothing.
inline std::string partition_clause(py::handle dataset) {
  py::object named = py::reinterpret_borrow<py::object>(dataset);
  if (!has_attr(named, "partition") && has_attr(named, "dataset")) named = named.attr("dataset");
  if (!has_attr(named, "partition")) return "";
  return " (partition " + str(py::repr(named.attr("partition"))) + ")";
}

// len(sized), or -1 for an object without a length (an iterable dataset, a
// stand-in): such a loader is not checked.
inline long long length_if_sized(py::handle sized) {
  const Py_ssize_t n = PyObject_Length(sized.ptr());
  if (n >= 0) return n;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return -1;
}

// A loader that the epochs need: its dataset holds items, it yields batches
// from them, and the items hold tokens (characters per token is the divisor of
// the character-level metrics, and a reference without tokens has no error
// rate). `role` is "training" or "validation".
inline void check_loader(py::handle dataloader, const std::string& role, const std::string& purpose) {
  py::object dataset = attr_or(dataloader, "dataset", py::none());
  if (dataset.is_none()) return;
  const long long items = length_if_sized(dataset);
  if (items < 0) return;
  const std::string which = "The " + role + " loader's dataset" + partition_clause(dataset);
  if (items == 0) value_error(which + " holds no items, so there is nothing to " + purpose);
  if (length_if_sized(dataloader) == 0)
    value_error("The " + role + " loader yields no batches from its dataset's " + std::to_string(items) +
                " items" + partition_clause(dataset));
  if (!has_attr(dataset, "get_avg_chars_per_token")) return;
  py::object chars_per_token = dataset.attr("get_avg_chars_per_token")();
  if (chars_per_token.equal(py::int_(0)))
    value_error(which + " holds no tokens (get_avg_chars_per_token() is 0): its " + std::to_string(items) +
                " items carry no text or only empty texts");
}

// Creates and removes a file in the checkpoints folder, named as the atomic
// checkpoint writer names its temporary files, so a folder that is missing or
// read-only stops the run now rather than losing the first epoch's checkpoint.
// The failure is an OSError of the same kind (PermissionError,
// FileNotFoundError, ...) naming the folder, raised from the original one.
inline void check_checkpoint_folder(py::handle self) {
  py::module_ os = py::module_::import("os");
  py::object folder = self.attr("checkpoint_dir");
  std::random_device rd;
  const std::string tag = std::to_string(rd()) + std::to_string(rd());
  py::object probe = os.attr("path").attr("join")(folder, ".checkpoint-last-epoch-model.pth." + tag + ".tmp");
  try {
    py::object file = builtin("open")(probe, "xb");
    file.attr("close")();
    os.attr("unlink")(probe);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object cause = e.value();
    py::object error_number = cause.attr("errno");
    py::object reason = cause.attr("strerror");
    const std::string text = "Cannot write checkpoints into the checkpoints folder (" +
                             (reason.is_none() ? str(cause) : str(reason)) + ")";
    py::object folder_text = os.attr("fspath")(folder);
    py::object error = error_number.is_none()
                           ? builtin("OSError")(text + ": " + str(py::repr(folder_text)))
                           : builtin("OSError")(error_number, text, folder_text);
    error.attr("__cause__") = cause;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
}

// What train() checks after the optimizer and scheduler, before its first
// epoch: the loaders, then the checkpoints folder.
inline void check_before_epochs(py::handle self, py::handle train_dataloader, py::handle val_dataloader,
                                py::handle epochs) {
  py::object start = self.attr("current_epoch");
  if (!truthy(builtin("range")(start, start + epochs))) return;
  check_loader(train_dataloader, "training", "train on");
  check_loader(val_dataloader, "validation", "validate on");
  check_checkpoint_folder(self);
}

// What differs between the trainers' epoch loops.
struct EpochLoop {
  // The validation metric that steps a plateau scheduler and selects the best
  // model ("ce_loss_char", "cer").
  const char* metric;
  // Runs after the validation epoch and before the plateau step; returns what
  // the epoch's text dump holds. `validated` is the validation epoch's pair.
  std::function<py::object(py::handle self, py::handle val_dataloader, const py::tuple& validated)> texts;
  // Draws the epoch's attention plots from the two epochs' pairs.
  std::function<void(py::handle self, const py::tuple& trained, const py::tuple& validated, py::handle epoch)>
      plots;
};

// For each epoch index in range(current_epoch, current_epoch + epochs): train,
// validate, the extras, a plateau step with the metric, the metrics report,
// the plots, the text dump, the last-epoch checkpoint and, after a strict
// improvement of the metric, the best checkpoint; then current_epoch += 1.
inline void run_epochs(py::handle self, py::handle train_dataloader, py::handle val_dataloader, py::handle epochs,
                       const EpochLoop& loop) {
  // The best value carries on from the trainer's best_metric (a restored
  // checkpoint's); a stored NaN would block every later improvement.
  py::object best = py::float_(std::numeric_limits<double>::infinity());
  {
    py::float_ restored(self.attr("best_metric"));
    if (!std::isnan(restored.cast<double>())) best = restored;
  }

  py::object start = self.attr("current_epoch");
  py::object epoch_range = builtin("range")(start, start + epochs);
  if (truthy(epoch_range)) accumulation_steps(self.attr("config"));  // refused before any epoch
  for (py::handle index : epoch_range) {
    py::object epoch = py::reinterpret_borrow<py::object>(index);
    py::tuple trained = unpack(self.attr("_train_epoch")(train_dataloader), 2);
    py::tuple validated = unpack(self.attr("_validate_epoch")(val_dataloader), 2);
    py::object texts = loop.texts(self, val_dataloader, validated);

    py::object scheduler = self.attr("scheduler");
    if (is_plateau(scheduler)) scheduler.attr("step")(validated[0][py::str(loop.metric)]);

    py::dict report;
    report["train"] = trained[0];
    report["val"] = validated[0];
    self.attr("_log_metrics")(report, epoch);
    loop.plots(self, trained, validated, epoch);
    self.attr("_save_generated_text")(texts, "val_epoch_" + str(epoch));

    // The new best value is recorded before this epoch's checkpoints are
    // written, so each of them (the last-epoch one too) resumes with it.
    py::object value = validated[0][py::str(loop.metric)];
    const bool improved = value < best;  // NaN compares false: never an improvement
    if (improved) {
      best = value;
      self.attr("best_metric") = value;
    }
    self.attr("save_checkpoint")("checkpoint-last-epoch-model.pth");
    if (improved) self.attr("save_checkpoint")("checkpoint-best-metric-model.pth");
    self.attr("current_epoch") = py::object(self.attr("current_epoch")) + py::int_(1);
  }
}

// ---------------------------------------------------------------------------
// Evaluation presets

// For each (name, config) of the mapping `presets`, in order: body(name,
// config). An ordinary error (an Exception; interruptions and exit requests
// pass) is printed as `before` + name + `after` + its text, and the next
// preset runs.
template <typename Body>
void run_presets(py::handle presets, const std::string& before, const std::string& after, Body&& body) {
  for (py::handle item : presets.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object name = pair[0], config = pair[1];
    try {
      body(name, config);
    } catch (...) {
      py::error_already_set error = current_as_python_error();
      if (!error.matches(PyExc_Exception)) throw error;
      print(before + str(name) + after + str(error.value()));
    }
  }
}

}  // namespace tessarin_common
