// Learning-rate schedules: the scheduler factory (plateau, cosine, cosine with
// warm restarts, optional linear warm-up) and a plot of a schedule drawn from a
// dry run of the real scheduler and optimizer.
//
// One schedule step is one optimizer update, so settings given in epochs become
// epochs * (len(train_loader) // gradient_accumulation_steps) steps; only the
// plateau kind counts epochs. Settings stay Python objects so the report shows
// them exactly as configured and PyTorch receives them unchanged.
#include "common/torch_api.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/pyclass.h"
#include "common/pyutil.h"
#include "common/schedule.h"

namespace hallisk __attribute__((visibility("hidden"))) {
namespace py = pybind11;
using namespace pybind11::literals;
namespace tc = tessarin_common;

// Collaborators (lr_scheduler, plt, np, copy) are global names of this module,
// read through tc::module_attr at call time so tests can replace them.

// len(train_loader) // gradient_accumulation_steps, with Python's errors for a
// loader without a length and for a zero accumulation count.
py::object steps_per_epoch_of(const py::handle& train_loader, const py::handle& accumulation) {
  // The floor division drops the incomplete accumulation group at the end of an epoch: 103 batches
  // with 4 accumulated per update give 25 steps, not 25.75. A loader with fewer batches than one
  // accumulation group gives 0.
  return tc::py_floordiv(py::int_(py::len(train_loader)), accumulation);
}

// The remainder is dropped per epoch, before multiplying: 3 epochs of 103 batches at accumulation
// 4 are 3 * 25 = 75 steps, whereas flooring the whole run (309 // 4) would give 77. Python's
// arithmetic sets the result type, so 1.5 epochs of 25 steps stay the float 37.5.
py::object epochs_to_steps(py::object epochs, py::object train_loader, py::object gradient_accumulation_steps) {
  return epochs * steps_per_epoch_of(train_loader, gradient_accumulation_steps);
}

// An epoch count of the settings (T_max, T_0, warm-up epochs) is multiplied by
// the steps per epoch: it must be a number (an int, or a float as Python's
// arithmetic takes it), never a string that `*` would repeat.
py::object epochs_setting(const py::handle& settings, const char* key, py::object fallback) {
  // The fallback goes through the same number check as a configured value, so callers can multiply
  // the result directly.
  return tc::number_setting(tc::get_or(settings, key, std::move(fallback)), key);
}

// "{epochs} epochs ({steps} steps)", as the report shows a length given in epochs.
std::string epochs_and_steps(const py::handle& epochs, const py::handle& steps) {
  return tc::str(epochs) + " epochs (" + tc::str(steps) + " steps)";
}

// A configuration without a warmup block, or with a block that has no enabled key, counts as
// warm-up off. Both the plateau check and the final wrapping step of create_scheduler rely on this
// one test.
bool warmup_enabled(const py::handle& scheduler_config) {
  return tc::truthy(tc::get_or(tc::get_or(scheduler_config, "warmup", py::dict()), "enabled", py::bool_(false)));
}

// Expects base_scheduler to be built on the same optimizer already. It reads the warm-up settings
// again by itself, because it is also exported to Python and can be called without
// create_scheduler.
py::object create_warmup_scheduler(py::object optimizer, py::object base_scheduler, py::object warmup_config,
                                   py::object train_loader, py::object gradient_accumulation_steps) {
  py::object warmup_epochs = epochs_setting(warmup_config, "epochs", py::int_(5));
  py::object start_factor = tc::get_or(warmup_config, "start_factor", py::float_(0.1));
  py::object end_factor = tc::get_or(warmup_config, "end_factor", py::float_(1.0));
  // With 100 batches, accumulation 4 and 5 warm-up epochs this is 25 * 5 = 125 steps.
  py::object warmup_steps = steps_per_epoch_of(train_loader, gradient_accumulation_steps) * warmup_epochs;

  py::object lr_scheduler = tc::module_attr("lr_scheduler");
  // LinearLR scales the optimizer's initial rate, so with the default factors a rate of 0.001
  // starts at 0.0001 and is back at 0.001 after warmup_steps updates.
  py::object warmup = lr_scheduler.attr("LinearLR")(optimizer, "start_factor"_a = start_factor,
                                                    "end_factor"_a = end_factor, "total_iters"_a = warmup_steps);
  // SequentialLR runs the schedulers in list order, so the warm-up has to come first.
  py::list schedulers;
  schedulers.append(warmup);
  schedulers.append(base_scheduler);
  py::list milestones;
  // SequentialLR takes one milestone fewer than schedulers. Using the same value as total_iters
  // makes the handover fall exactly where the linear ramp ends; a different value would cut the
  // ramp short or hold its end factor for a while.
  milestones.append(warmup_steps);
  return lr_scheduler.attr("SequentialLR")(optimizer, "schedulers"_a = schedulers, "milestones"_a = milestones);
}

// Takes no loader because nothing here is converted to steps: patience and cooldown reach PyTorch
// as epoch counts, which holds only if the caller steps this scheduler once per epoch.
py::object create_plateau(const py::object& optimizer, const py::object& scheduler_config) {
  py::object cfg = tc::required(scheduler_config, "reduce_lr");
  py::object patience = tc::get_or(cfg, "patience", py::int_(10));
  py::object cooldown = tc::get_or(cfg, "cooldown", py::int_(0));
  // The report is printed before the scheduler is built, so a value PyTorch rejects is already on
  // screen when its error appears. The defaults in the report and in the reads below are separate
  // literals and have to be changed together.
  tc::print("├── ReduceLROnPlateau Settings:");
  tc::print("│   ├── Mode: " + tc::str(tc::get_or(cfg, "mode", py::str("min"))));
  tc::print("│   ├── Factor: " + tc::str(tc::get_or(cfg, "factor", py::float_(0.1))));
  tc::print("│   ├── Patience: " + tc::str(patience) + " epochs");
  tc::print("│   ├── Threshold: " + tc::str(tc::get_or(cfg, "threshold", py::float_(0.0001))));
  tc::print("│   ├── Threshold Mode: " + tc::str(tc::get_or(cfg, "threshold_mode", py::str("rel"))));
  tc::print("│   ├── Cooldown: " + tc::str(cooldown) + " epochs");
  tc::print("│   └── Min LR: " + tc::str(tc::get_or(cfg, "min_lr", py::float_(1e-05))));
  // Keyword values are read in the order Python evaluates them.
  py::object mode = tc::get_or(cfg, "mode", py::str("min"));
  py::object factor = tc::get_or(cfg, "factor", py::float_(0.1));
  py::object threshold = tc::get_or(cfg, "threshold", py::float_(0.0001));
  py::object threshold_mode = tc::get_or(cfg, "threshold_mode", py::str("rel"));
  py::object min_lr = tc::get_or(cfg, "min_lr", py::float_(1e-05));
  // The smallest change PyTorch still applies: a reduction that would alter the rate by no more
  // than eps is skipped. It is not part of the printed report.
  py::object eps = tc::get_or(cfg, "eps", py::float_(1e-08));
  return tc::module_attr("lr_scheduler")
      .attr("ReduceLROnPlateau")(optimizer, "mode"_a = mode, "factor"_a = factor, "patience"_a = patience,
                                 "threshold"_a = threshold, "threshold_mode"_a = threshold_mode,
                                 "cooldown"_a = cooldown, "min_lr"_a = min_lr, "eps"_a = eps);
}

// Works in three stages: normalise the name and reject plateau with warm-up, build the scheduler
// of the chosen kind, then wrap a cosine kind in the warm-up if that is enabled. Each stage prints
// its part of the tree before building, and the plateau kind returns early without reaching the
// warm-up stage.
py::object create_scheduler(py::object optimizer, py::object scheduler_config, py::object train_loader,
                            py::object gradient_accumulation_steps) {
  // Lower-casing makes "Cosine" and "COSINE" match the comparisons below, which are all against
  // lower-case names.
  py::object scheduler_name = tc::required(scheduler_config, "name").attr("lower")();
  // Computed for every kind, although only the warm-up report uses it. A loader without a length
  // or a zero accumulation count therefore fails here, before anything is printed, even for the
  // plateau kind.
  py::object steps_per_epoch = steps_per_epoch_of(train_loader, gradient_accumulation_steps);

  tc::print("\n📈 Configuring Learning Rate Scheduler:");
  tc::print("├── Type: " + tc::str(scheduler_name.attr("upper")()));

  bool plateau = scheduler_name.equal(py::str("reduce_lr"));
  // Checked before any scheduler is constructed, because constructing one already writes to the
  // optimizer's parameter groups. The two cannot be chained since SequentialLR steps its members
  // without a metric, which ReduceLROnPlateau requires.
  if (plateau && warmup_enabled(scheduler_config))
    tc::value_error(
        "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable warmup or use a "
        "different scheduler (cosine, cosine_warm).");
  if (plateau) return create_plateau(optimizer, scheduler_config);

  py::object lr_scheduler = tc::module_attr("lr_scheduler");
  py::object base_scheduler;
  if (scheduler_name.equal(py::str("cosine"))) {
    py::object cfg = tc::required(scheduler_config, "cosine");
    // The epoch value is kept beside the step value because the report shows both: 60 epochs at 25
    // steps each print as "60 epochs (1500 steps)", and only the 1500 goes to PyTorch.
    py::object T_max_epochs = epochs_setting(cfg, "T_max", py::int_(60));
    py::object T_max_steps = epochs_to_steps(T_max_epochs, train_loader, gradient_accumulation_steps);
    tc::print("├── Cosine Annealing Settings:");
    tc::print("│   ├── T_max: " + epochs_and_steps(T_max_epochs, T_max_steps));
    tc::print("│   └── Min LR: " + tc::str(tc::get_or(cfg, "eta_min", py::float_(0.0001))));
    py::object eta_min = tc::get_or(cfg, "eta_min", py::float_(0.0001));
    // The default -1 starts a fresh schedule. For any other value PyTorch expects each parameter
    // group to carry an initial_lr entry already, as after loading a saved optimizer.
    py::object last_epoch = tc::get_or(cfg, "last_epoch", py::int_(-1));
    base_scheduler = lr_scheduler.attr("CosineAnnealingLR")(optimizer, "T_max"_a = T_max_steps, "eta_min"_a = eta_min,
                                                            "last_epoch"_a = last_epoch);
  } else if (scheduler_name.equal(py::str("cosine_warm"))) {
    py::object cfg = tc::required(scheduler_config, "cosine_warm");
    py::object T_0_epochs = epochs_setting(cfg, "T_0", py::int_(10));
    // PyTorch accepts only a positive int as T_0 here, so a fractional epoch count, which turns
    // into a float step count, ends in its ValueError.
    py::object T_0_steps = epochs_to_steps(T_0_epochs, train_loader, gradient_accumulation_steps);
    tc::print("├── Cosine Annealing Warm Restarts Settings:");
    tc::print("│   ├── T_0: " + epochs_and_steps(T_0_epochs, T_0_steps));
    tc::print("│   ├── T_mult: " + tc::str(tc::get_or(cfg, "T_mult", py::int_(2))));
    tc::print("│   └── Min LR: " + tc::str(tc::get_or(cfg, "eta_min", py::float_(0.0001))));
    // A plain factor between cycle lengths, so it is not converted to steps. With T_0 of 10 epochs
    // at 25 steps and T_mult 2, the cycles last 250, 500 and 1000 steps.
    py::object T_mult = tc::get_or(cfg, "T_mult", py::int_(2));
    py::object eta_min = tc::get_or(cfg, "eta_min", py::float_(0.0001));
    py::object last_epoch = tc::get_or(cfg, "last_epoch", py::int_(-1));
    base_scheduler = lr_scheduler.attr("CosineAnnealingWarmRestarts")(
        optimizer, "T_0"_a = T_0_steps, "T_mult"_a = T_mult, "eta_min"_a = eta_min, "last_epoch"_a = last_epoch);
  } else {
    // Raises, so base_scheduler is set whenever control gets past this chain. A new kind needs its
    // own branch above and an entry in this message.
    tc::value_error("Unsupported scheduler: " + tc::str(scheduler_name) +
                    ". Supported: ['reduce_lr', 'cosine', 'cosine_warm']");
  }

  // Only the cosine kinds get here; the plateau kind has returned or raised by now.
  if (warmup_enabled(scheduler_config)) {
    py::object warmup_config = tc::required(scheduler_config, "warmup");
    py::object warmup_epochs = epochs_setting(warmup_config, "epochs", py::int_(5));
    // This product serves the report only. create_warmup_scheduler derives its own from the same
    // settings, so the defaults 5, 0.1 and 1.0 must stay equal in both places or the report would
    // describe a different warm-up from the one built.
    py::object warmup_steps = warmup_epochs * steps_per_epoch;
    tc::print("├── Warmup Settings:");
    tc::print("│   ├── Duration: " + epochs_and_steps(warmup_epochs, warmup_steps));
    tc::print("│   ├── Start Factor: " + tc::str(tc::get_or(warmup_config, "start_factor", py::float_(0.1))));
    tc::print("│   └── End Factor: " + tc::str(tc::get_or(warmup_config, "end_factor", py::float_(1.0))));
    // The warm-up comes on top of the base schedule and does not shorten it: after 125 warm-up
    // steps, a cosine of 1500 steps reaches its minimum at about step 1625.
    return create_warmup_scheduler(optimizer, base_scheduler, warmup_config, train_loader,
                                   gradient_accumulation_steps);
  }
  tc::print("└── Warmup: Disabled");
  return base_scheduler;
}

// The simulated optimizer updates of the dry run act on the live parameters.
// With gradients present they would move the model, so the gradients are held
// aside (every parameter looks gradient-free to the optimizer) and put back
// when the dry run is over, whether it finished or failed.
class GradientsAside {
 public:
  // Visits the parameters of every group and takes only gradients that exist, so restoring writes
  // to no parameter that had none.
  explicit GradientsAside(const py::handle& optimizer) {
    for (py::handle group : optimizer.attr("param_groups")) {
      for (py::handle param : group["params"]) {
        py::object grad = param.attr("grad");
        if (grad.is_none()) continue;
        // The pair owns references to both objects, which keeps the gradient tensor alive after
        // the parameter lets go of it.
        held_.emplace_back(py::reinterpret_borrow<py::object>(param), grad);
        param.attr("grad") = py::none();
      }
    }
  }
  ~GradientsAside() {
    if (held_.empty()) return;
    // Runs during unwinding too: keep the pending Python error intact.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    restore();
    PyErr_Restore(type, value, trace);
  }
  // Called directly after a successful dry run and by the destructor otherwise. It must not throw,
  // since the destructor may run during unwinding, so a failed assignment is cleared and the
  // remaining gradients are still put back.
  void restore() {
    for (auto& entry : held_) {
      if (PyObject_SetAttrString(entry.first.ptr(), "grad", entry.second.ptr()) < 0) PyErr_Clear();
    }
    // Emptying the list makes a second call do nothing, so the destructor cannot overwrite
    // gradients that changed after an explicit restore.
    held_.clear();
  }

 private:
  // Parameter and gradient pairs still waiting to be put back; empty means there is nothing to
  // restore.
  std::vector<std::pair<py::object, py::object>> held_;
};

// The number of items of range(count): a float is range's TypeError, a negative
// count an empty range. A count beyond the C++ range raises OverflowError (a
// loop that long would never end anyway).
long long range_length(const py::handle& count) {
  py::object index = tc::steal(PyNumber_Index(count.ptr()));
  if (index < py::int_(0)) return 0;
  return tc::to_index(index);
}

// Appends the same object repeatedly instead of copying it; a count of zero leaves the list as it
// is.
void extend_copies(py::list& target, const py::handle& value, Py_ssize_t copies) {
  for (Py_ssize_t i = 0; i < copies; ++i) target.append(value);
}

// The right end of the epoch axis, a real number: `num_epochs * 1.0`, as NumPy
// 1's linspace turned its stop. NumPy 2 keeps an integer beyond int64 as an
// object array, which linspace then fails to cast; a float axis end is read the
// same by both (and an integer beyond any float is Python's OverflowError).
py::object epoch_axis_end(const py::object& num_epochs) { return num_epochs * py::float_(1.0); }

py::object plot_lr_schedule(py::object scheduler, py::object num_epochs, py::object train_loader,
                            py::object gradient_accumulation_steps, py::object max_groups) {
  py::object copy = tc::module_attr("copy");
  bool plateau = py::isinstance(scheduler, tc::module_attr("lr_scheduler").attr("ReduceLROnPlateau"));

  // A plateau scheduler keeps its position in plain attributes; the binding to
  // the optimizer is left out so restoring never rebinds it.
  py::object scheduler_state;
  if (plateau) {
    py::dict attrs;
    for (auto kv : py::dict(scheduler.attr("__dict__")))
      if (!py::str(kv.first).equal(py::str("optimizer"))) attrs[kv.first] = kv.second;
    scheduler_state = copy.attr("deepcopy")(attrs);
  } else {
    scheduler_state = copy.attr("deepcopy")(scheduler.attr("state_dict")());
  }
  py::object optimizer = scheduler.attr("optimizer");
  py::object optimizer_state = copy.attr("deepcopy")(optimizer.attr("state_dict")());

  Py_ssize_t num_groups = py::len(optimizer.attr("param_groups"));
  for (py::handle group : optimizer.attr("param_groups")) tc::required(group, "lr");
  py::int_ num_groups_obj(num_groups);

  py::object groups_obj = max_groups < num_groups_obj ? max_groups : py::object(num_groups_obj);
  if (num_groups_obj > max_groups)
    tc::print("Warning: Only showing " + tc::str(max_groups) + " out of " + std::to_string(num_groups) +
              " parameter groups for clarity");

  // A negative group limit draws nothing rather than counting from the end.
  std::vector<py::list> lrs(range_length(groups_obj));
  const Py_ssize_t groups_to_plot = static_cast<Py_ssize_t>(lrs.size());
  Py_ssize_t batches = py::len(train_loader);
  py::object x;
  py::object np = tc::module_attr("np");

  auto record = [&](auto&& add) {
    py::list groups = optimizer.attr("param_groups");
    Py_ssize_t n = std::min<Py_ssize_t>(groups_to_plot, py::len(groups));
    for (Py_ssize_t idx = 0; idx < n; ++idx) add(lrs[idx], groups[idx]["lr"]);
  };

  // Only the step-based dry run steps the optimizer.
  std::optional<GradientsAside> held;
  if (!plateau) held.emplace(optimizer);
  if (plateau) {
    // One value per batch: the plateau kind only moves between epochs.
    const long long epochs = range_length(num_epochs);
    py::float_ better(0.0), worse(1.0);
    for (long long epoch = 0; epoch < epochs; ++epoch) {
      record([&](py::list& l, py::object lr) { extend_copies(l, lr, batches); });
      py::object period = py::object(scheduler.attr("patience")) + py::int_(1);
      py::object phase = tc::py_mod(py::int_(epoch), period);
      scheduler.attr("step")(phase.equal(py::int_(0)) ? better : worse);
    }
    py::object stop = epoch_axis_end(num_epochs);
    py::object samples = num_epochs * py::int_(batches);
    x = np.attr("linspace")(0, stop, samples);
  } else {
    py::object total = epochs_to_steps(num_epochs, train_loader, gradient_accumulation_steps);
    const long long total_steps = range_length(total);
    py::object optimizer_step = optimizer.attr("step");
    py::object sequential = tc::attr_or(tc::module_attr("lr_scheduler"), "SequentialLR", py::none());
    for (long long step = 0; step < total_steps; ++step) {
      record([](py::list& l, py::object lr) { l.append(lr); });
      optimizer_step();
      tc::step_scheduler(scheduler, sequential);
    }
    py::object stop = epoch_axis_end(num_epochs);
    x = np.attr("linspace")(0, stop, total);
  }

  optimizer.attr("load_state_dict")(optimizer_state);
  if (plateau) {
    // Attributes the dry run created (PyTorch 1.13 makes `_last_lr` at the
    // first step) go too, so the attribute set, and with it state_dict(), is
    // exactly the saved one.
    py::dict attrs = scheduler.attr("__dict__");
    py::list added;
    for (auto kv : attrs)
      if (!scheduler_state.contains(kv.first) && !py::str(kv.first).equal(py::str("optimizer")))
        added.append(kv.first);
    for (py::handle key : added) PyDict_DelItem(attrs.ptr(), key.ptr());
    attrs.attr("update")(scheduler_state);
  } else {
    scheduler.attr("load_state_dict")(scheduler_state);
  }
  if (held) held->restore();

  static const char* colors[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};
  static const char* line_styles[] = {"-", "--", "-.", ":", "-"};
  py::object plt = tc::module_attr("plt");
  plt.attr("figure")("figsize"_a = py::make_tuple(12, 4));
  for (Py_ssize_t idx = 0; idx < groups_to_plot; ++idx) {
    plt.attr("plot")(x, lrs[idx], "label"_a = "Group " + std::to_string(idx), "color"_a = colors[idx % 5],
                     "linestyle"_a = line_styles[idx % 5], "linewidth"_a = 2);
  }
  plt.attr("xlabel")("Epoch", "fontsize"_a = 12);
  plt.attr("ylabel")("Learning Rate", "fontsize"_a = 12);
  plt.attr("title")("Learning Rate Schedule", "fontsize"_a = 14, "pad"_a = 20);
  plt.attr("grid")(true, "alpha"_a = 0.3);
  plt.attr("legend")("bbox_to_anchor"_a = py::make_tuple(1.05, 1), "loc"_a = "upper left");
  plt.attr("yscale")("log");
  py::object ax2 = plt.attr("gca")().attr("twiny")();
  ax2.attr("set_xlim")(0, py::len(x));
  ax2.attr("set_xlabel")("Steps", "fontsize"_a = 12);
  plt.attr("tight_layout")();
  plt.attr("show")();
  return py::none();
}

}  // namespace hallisk

// The imports run when the module loads, so importing it fails if PyTorch, NumPy or matplotlib is
// not installed, even for callers that never plot.
PYBIND11_MODULE(hallisk, m) {
  namespace tc = tessarin_common;
  tc::bind_module(m);
  m.attr("torch") = py::module_::import("torch");
  // The functions above look these four attributes up by exactly these names at call time, so
  // renaming one here breaks the lookups and any test that replaces it.
  m.attr("lr_scheduler") = py::module_::import("torch.optim.lr_scheduler");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("np") = py::module_::import("numpy");
  m.attr("copy") = py::module_::import("copy");

  // The default of 1 for gradient_accumulation_steps, shared by all four functions, means one
  // optimizer update per batch. The value has to match the training loop, or the schedule runs at
  // the wrong pace.
  tc::def_function(m, "_epochs_to_steps", &hallisk::epochs_to_steps, py::arg("epochs"), py::arg("train_loader"),
        py::arg("gradient_accumulation_steps") = 1,
        "Number of scheduler steps in `epochs` epochs (int): one step per optimizer update,\n"
        "epochs * (len(train_loader) // gradient_accumulation_steps).");

  tc::def_function(m, "create_warmup_scheduler", &hallisk::create_warmup_scheduler, py::arg("optimizer"),
        py::arg("base_scheduler"), py::arg("warmup_config"), py::arg("train_loader"),
        py::arg("gradient_accumulation_steps") = 1,
        "Put a linear warm-up in front of an already built scheduler.\n"
        "\n"
        "Args:\n"
        "    optimizer (torch.optim.Optimizer): the optimizer both schedules drive\n"
        "    base_scheduler (torch.optim.lr_scheduler._LRScheduler): takes over after the warm-up\n"
        "    warmup_config (Dict[str, Any]): epochs (5), start_factor (0.1), end_factor (1.0)\n"
        "    train_loader (torch.utils.data.DataLoader): only its length is used\n"
        "    gradient_accumulation_steps (int): batches per optimizer update\n"
        "\n"
        "Returns:\n"
        "    torch.optim.lr_scheduler.SequentialLR: LinearLR for the warm-up steps, then base_scheduler");

  tc::def_function(m, "create_scheduler", &hallisk::create_scheduler, py::arg("optimizer"), py::arg("scheduler_config"),
        py::arg("train_loader"), py::arg("gradient_accumulation_steps") = 1,
        "Create a learning-rate scheduler from its settings and print what was built.\n"
        "\n"
        "Kinds (scheduler_config['name'], any letter case): reduce_lr (ReduceLROnPlateau,\n"
        "stepped once per epoch with a validation metric), cosine (CosineAnnealingLR) and\n"
        "cosine_warm (CosineAnnealingWarmRestarts), the two cosine kinds optionally behind a\n"
        "linear warm-up. Cosine kinds count optimizer updates; lengths given in epochs are\n"
        "converted at len(train_loader) // gradient_accumulation_steps steps per epoch.\n"
        "\n"
        "Args:\n"
        "    optimizer (torch.optim.Optimizer): the optimizer to schedule\n"
        "    scheduler_config (Dict[str, Any]): name, the block of that kind, optional warmup\n"
        "    train_loader (torch.utils.data.DataLoader): only its length is used\n"
        "    gradient_accumulation_steps (int): batches per optimizer update\n"
        "\n"
        "Returns:\n"
        "    torch.optim.lr_scheduler._LRScheduler");

  tc::def_function(m, "plot_lr_schedule", &hallisk::plot_lr_schedule, py::arg("scheduler"), py::arg("num_epochs"),
        py::arg("train_loader"), py::arg("gradient_accumulation_steps") = 1, py::arg("max_groups") = 5,
        "Show the learning rate of each parameter group over num_epochs epochs.\n"
        "\n"
        "The curves come from a dry run of the scheduler and its optimizer; both are put\n"
        "back as they were afterwards, and the parameters and their gradients are left\n"
        "untouched.\n"
        "\n"
        "Args:\n"
        "    scheduler (torch.optim.lr_scheduler._LRScheduler): a scheduler from create_scheduler\n"
        "    num_epochs (int): epochs simulated\n"
        "    train_loader (torch.utils.data.DataLoader): only its length is used\n"
        "    gradient_accumulation_steps (int): batches per optimizer update\n"
        "    max_groups (int): most parameter groups drawn\n"
        "\n"
        "Returns:\n"
        "    None");
}
