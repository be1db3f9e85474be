// BaseTrainer: the abstract base of every trainer.
//
// It owns what all trainers share: the device choice, the run's experiment
// folder (expts/<run_name>: config.yaml, model_arch.txt, checkpoints/, attn/,
// text/), the experiment-tracking run, metric logging, attention heat-maps,
// JSON text dumps and checkpoints that are restored component by component.
// The concrete trainers provide the four hooks _train_epoch, _validate_epoch,
// train and evaluate.
//
// Collaborators (torch, plt, sns, json, os, shutil, Path, summary, wandb and the
// model classes) are module attributes read at call time, so tests can swap
// them. The tracking client is imported only when tracking is switched on.
//
// The checkpoint reader lives in fenwold_reader.h, the checks made before each
// component is restored in fenwold_restore.h; both are part of this module.
#include "common/torch_api.h"
#include <ATen/ops/randint.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/tensor.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/pyclass.h"
#include "common/pyutil.h"
#include "common/summary.h"
#include "tessarin/trainers/fenwold_reader.h"
#include "tessarin/trainers/fenwold_restore.h"

namespace fenwold {
namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

// `base / part`, with Python's TypeError for a part that is no path.
py::object join(py::handle base, py::handle part) { return tc::binary(PyNumber_TrueDivide, base, part); }

// ---------------------------------------------------------------------------
// Tracking client

// The wandb client, imported on first use so that runs without tracking never
// need it. A missing client is an error, never a silently dropped run.
py::object tracking_client() {
  py::object client = tc::module_attr("wandb");
  if (!client.is_none()) return client;
  try {
    client = py::module_::import("wandb");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    tc::raise(PyExc_ImportError,
              "training.use_wandb is on but the wandb client cannot be imported (" +
                  tc::str(e.value()) +
                  "); install wandb or set training.use_wandb to false");
  }
  tc::this_module().attr("wandb") = client;
  return client;
}

bool tracking_on(py::handle self) { return tc::truthy(self.attr("use_wandb")); }

// ---------------------------------------------------------------------------
// Plain values for the history and the checkpoint record

// Checkpoints are read back in weights-only mode, which admits tensors and
// plain data only: NumPy scalars and number subclasses become plain numbers,
// 0-dim tensors their Python value. Anything else is kept as it is.
py::object plain_number(py::handle v) {
  if (PyBool_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  if (THPVariable_Check(v.ptr())) {
    if (THPVariable_Unpack(v.ptr()).dim() == 0) return v.attr("item")();
    return py::reinterpret_borrow<py::object>(v);
  }
  if (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()))
    return py::reinterpret_borrow<py::object>(v);
  static py::handle np_generic =
      py::object(py::module_::import("numpy").attr("generic")).release();
  if (py::isinstance(v, np_generic)) return v.attr("item")();
  if (PyLong_Check(v.ptr())) return tc::steal(PyNumber_Long(v.ptr()));
  if (PyFloat_Check(v.ptr())) return tc::steal(PyNumber_Float(v.ptr()));
  return py::reinterpret_borrow<py::object>(v);
}

py::object plain_metrics(py::handle metrics) {
  if (!tc::has_attr(metrics, "items")) return py::reinterpret_borrow<py::object>(metrics);
  py::dict out;
  for (py::handle item : metrics.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    out[kv[0]] = plain_number(kv[1]);
  }
  return py::object(std::move(out));
}

// ---------------------------------------------------------------------------
// Construction

py::object make_scaler(py::handle device) {
  py::object torch = tc::module_attr("torch");
  // Loss scaling only matters for float16 on CUDA; elsewhere the scaler is a
  // pass-through whose state is still saved and restored.
  bool enabled = tc::str(device).rfind("cuda", 0) == 0;
  if (tc::has_attr(torch, "amp") && tc::has_attr(torch.attr("amp"), "GradScaler"))
    return torch.attr("amp").attr("GradScaler")("device"_a = device, "enabled"_a = enabled);
  return torch.attr("cuda").attr("amp").attr("GradScaler")("enabled"_a = enabled);
}

void init_trainer(py::object self, py::object model, py::object tokenizer, py::object config,
                  py::object run_name, py::object config_file, py::object device) {
  if (device.is_none()) {
    bool cuda = tc::truthy(tc::module_attr("torch").attr("cuda").attr("is_available")());
    device = py::str(cuda ? "cuda" : "cpu");
  }
  tc::print(py::str("Using device: {}").format(device));
  self.attr("device") = device;
  self.attr("model") = model.attr("to")(device);
  self.attr("tokenizer") = tokenizer;
  self.attr("config") = config;
  self.attr("optimizer") = py::none();
  self.attr("scheduler") = py::none();
  self.attr("scaler") = make_scaler(device);
  self.attr("use_wandb") = tc::get_or(tc::required(config, "training"), "use_wandb", py::bool_(false));

  py::tuple paths = tc::unpack(self.attr("_init_experiment")(run_name, config_file), 6);
  const char* names[] = {"expt_root", "checkpoint_dir", "attn_dir",
                         "text_dir",  "best_model_path", "last_model_path"};
  for (size_t i = 0; i < 6; ++i) self.attr(names[i]) = paths[i];

  self.attr("current_epoch") = py::int_(0);
  self.attr("best_metric") = py::float_(std::numeric_limits<double>::infinity());
  self.attr("training_history") = py::list();
}

// ---------------------------------------------------------------------------
// Experiment folder and tracking run

// The run name becomes one folder under expts/: a name with a separator, an
// absolute path or a dot component would place the run somewhere else.
void check_run_name(py::handle run_name) {
  py::object os = tc::module_attr("os");
  py::object name = os.attr("fspath")(run_name);
  bool ok = py::isinstance<py::str>(name);
  if (ok) {
    py::object altsep = os.attr("altsep");
    ok = py::len(name) > 0 && !name.equal(py::str(".")) && !name.equal(py::str("..")) &&
         !tc::contains(name, "/") && !tc::contains(name, py::str("\0", 1)) &&
         (altsep.is_none() || !tc::contains(name, altsep));
  }
  if (!ok)
    tc::value_error("run_name must be a single folder name (no path separator, not '.' or '..'), got " +
                    tc::str(py::repr(run_name)));
}

// Resuming a run may point config_file at the run's own copy.
bool same_file(py::handle source, py::handle dest) {
  py::object path = tc::module_attr("os").attr("path");
  return tc::truthy(path.attr("exists")(source)) && tc::truthy(path.attr("exists")(dest)) &&
         tc::truthy(path.attr("samefile")(source, dest));
}

// Frames of `frames` left after the speech model's front-end: its own length
// arithmetic when it has one, else its time_reduction factor, else none.
int64_t reduced_frames(py::handle model, int64_t frames) {
  if (tc::has_attr(model, "source_embedding")) {
    py::object embedding = model.attr("source_embedding");
    if (tc::has_attr(embedding, "calculate_downsampled_length")) {
      torch::Tensor lengths = torch::tensor({frames}, torch::kLong);
      py::object reduced = embedding.attr("calculate_downsampled_length")(lengths);
      return tc::to_index(reduced[py::int_(0)].attr("item")());
    }
  }
  if (tc::has_attr(model, "time_reduction")) return frames / tc::to_index(model.attr("time_reduction"));
  return frames;
}

// The speech model's example lengths: nominally 1000 frames and target ids of a
// tenth of that. A model whose positional table (max_len) is shorter gets the
// longest input that fits it after the front-end's reduction, and at most
// max_len target ids, so a model that fits its data is summarised rather than
// refused over an input it would never see.
std::pair<int64_t, int64_t> example_lengths(py::handle model) {
  int64_t frames = 1000;
  int64_t targets = frames / 10;
  if (!tc::has_attr(model, "max_len") || !PyIndex_Check(py::object(model.attr("max_len")).ptr()))
    return {frames, targets};
  const int64_t limit = tc::to_index(model.attr("max_len"));
  if (reduced_frames(model, frames) > limit) {
    // The reduction only grows with the input: search the longest that fits.
    int64_t fits = 0, lo = 1, hi = frames;
    while (lo <= hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (reduced_frames(model, mid) <= limit) {
        fits = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    if (fits == 0) return {frames, targets};  // nothing fits: the model's own error says so
    frames = fits;
    targets = frames / 10;
  }
  return {frames, std::max<int64_t>(1, std::min(targets, limit))};
}

// One forward pass of the model on example inputs of a fixed shape.
py::object run_summary(py::handle self) {
  py::object model = self.attr("model");
  py::object config = self.attr("config");
  py::object torch = tc::module_attr("torch");
  py::object summary = tc::module_attr("summary");
  py::object lm_class = tc::module_attr("DecoderOnlyTransformer");
  py::object asr_class = tc::module_attr("EncoderDecoderTransformer");

  if (py::isinstance(model, lm_class)) {
    py::object data = tc::required(config, "data");
    py::object batch = tc::get_or(data, "batch_size", py::int_(8));
    py::object max_len = model.attr("max_len");
    py::list sizes;
    sizes.append(py::make_tuple(batch, max_len));
    sizes.append(py::make_tuple(batch));
    py::list dtypes;
    dtypes.append(torch.attr("long"));
    dtypes.append(torch.attr("long"));
    return summary(model, "input_size"_a = sizes, "dtypes"_a = dtypes);
  }
  if (py::isinstance(model, asr_class)) {
    py::object data = tc::required(config, "data");
    const int64_t batch = tc::int_setting(tc::get_or(data, "batch_size", py::int_(8)), "batch_size");
    const int64_t feats = tc::int_setting(tc::required(data, "num_feats"), "num_feats");
    const auto [frames, targets] = example_lengths(model);
    torch::Device device(tc::str(self.attr("device")));
    // One statement per draw: the generator advances in the order Python would.
    py::list inputs;
    inputs.append(py::cast(torch::randn({batch, frames, feats}).to(device)));
    const int64_t classes = tc::to_index(model.attr("num_classes"));
    inputs.append(py::cast(torch::randint(0, classes, {batch, targets}, torch::kLong).to(device)));
    inputs.append(py::cast(torch::randint(frames / 2, frames, {batch}, torch::kLong).to(device)));
    inputs.append(py::cast(torch::randint(targets / 2, targets, {batch}, torch::kLong).to(device)));
    py::list dtypes;
    dtypes.append(torch.attr("float32"));
    for (int i = 0; i < 3; ++i) dtypes.append(torch.attr("long"));
    return summary(model, "input_data"_a = inputs, "dtypes"_a = dtypes);
  }
  tc::not_implemented("Model architecture summary not implemented");
}

void write_summary(py::handle self, py::handle path) {
  py::object file = tc::builtin("open")(path, "w");
  tc::within(file, [&] {
    py::object result = run_summary(self);
    py::object text = py::isinstance<py::str>(result) ? result : py::str(result);
    return file.attr("write")(text);
  });
}

void open_tracking_run(py::handle self, py::handle run_name) {
  py::object client = tracking_client();
  py::object config = self.attr("config");
  py::object training = tc::required(config, "training");
  py::object run_id = tc::get_or(training, "wandb_run_id", py::none());
  // The id may come from YAML as a number: its text form is what is compared
  // and what names the run.
  py::object id_text = py::str(run_id);
  bool resume = tc::truthy(run_id) && tc::str(id_text.attr("lower")()) != "none";
  py::object run;
  if (resume) {
    py::object id = py::isinstance<py::str>(run_id) ? run_id : id_text;
    run = client.attr("init")("project"_a = tc::get_or(training, "wandb_project", py::str("default-project")),
                              "id"_a = id, "resume"_a = "must", "config"_a = config);
  } else {
    run = client.attr("init")("project"_a = tc::get_or(training, "wandb_project", py::str("default-project")),
                              "config"_a = config, "name"_a = run_name);
  }
  self.attr("wandb_run") = run;
}

py::tuple init_experiment(py::object self, py::object run_name, py::object config_file) {
  check_run_name(run_name);
  py::object Path = tc::module_attr("Path");
  py::object root = join(join(Path(tc::module_attr("os").attr("getcwd")()), py::str("expts")), run_name);
  root.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);

  py::object config_copy = join(root, py::str("config.yaml"));
  if (!same_file(config_file, config_copy)) tc::module_attr("shutil").attr("copy2")(config_file, config_copy);

  write_summary(self, join(root, py::str("model_arch.txt")));

  py::object checkpoints = join(root, py::str("checkpoints"));
  py::object attn = join(root, py::str("attn"));
  py::object text = join(root, py::str("text"));
  for (py::handle dir : {checkpoints, attn, text}) dir.attr("mkdir")("exist_ok"_a = true);
  py::object best = join(checkpoints, py::str("checkpoint-best-metric-model.pth"));
  py::object last = join(checkpoints, py::str("checkpoint-last-epoch-model.pth"));

  if (tracking_on(self)) open_tracking_run(self, run_name);
  return py::make_tuple(root, checkpoints, attn, text, best, last);
}

void cleanup(py::object self) {
  if (tracking_on(self) && tc::truthy(self.attr("wandb_run"))) tracking_client().attr("finish")();
}

// ---------------------------------------------------------------------------
// Metric logging

void log_metrics(py::object self, py::object metrics, py::object step) {
  // The history entry is complete before it is appended: a failure leaves the
  // history as it was.
  py::dict entry;
  entry["epoch"] = plain_number(step);
  for (py::handle item : metrics.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    entry[kv[0]] = plain_metrics(kv[1]);
  }
  py::object lr = self.attr("optimizer").attr("param_groups")[py::int_(0)][py::str("lr")];
  entry["lr"] = plain_number(lr);
  self.attr("training_history").attr("append")(entry);

  if (tracking_on(self)) {
    py::dict record;
    for (py::handle item : metrics.attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      for (py::handle metric : kv[1].attr("items")()) {
        py::tuple nv = py::reinterpret_borrow<py::tuple>(metric);
        record[py::str("{}/{}").format(kv[0], nv[0])] = nv[1];
      }
    }
    record["learning_rate"] = lr;
    tracking_client().attr("log")(record, "step"_a = step);
  }

  tc::print(py::str("\n\U0001F4CA Metrics (Epoch {}):").format(step));
  py::object sorted = tc::builtin("sorted");
  py::list splits = sorted(metrics.attr("keys")());
  size_t n_splits = splits.size();
  for (size_t i = 0; i < n_splits; ++i) {
    py::object split = splits[i];
    bool last_split = i + 1 == n_splits;
    tc::print(py::str("{} {}:").format(last_split ? "└──" : "├──", split.attr("upper")()));
    py::object split_metrics = metrics[split];
    py::list names = sorted(split_metrics.attr("keys")());
    size_t n_names = names.size();
    for (size_t j = 0; j < n_names; ++j) {
      bool last_metric = j + 1 == n_names;
      const char* prefix = last_split ? (last_metric ? "    └──" : "    ├──")
                                      : (last_metric ? "│   └──" : "│   ├──");
      py::object name = names[j];
      tc::print(py::str("{} {}: {:.4f}").format(prefix, name, split_metrics[name]));
    }
  }
  tc::print("└── TRAINING:");
  tc::print(py::str("    └── learning_rate: {:.6f}").format(lr));
}

// ---------------------------------------------------------------------------
// Attention plots and text dumps

void save_attention_plot(py::object self, py::object attn_weights, py::object epoch,
                         py::object attn_type) {
  py::object weights = attn_weights;
  if (THPVariable_Check(attn_weights.ptr())) {
    torch::Tensor map = THPVariable_Unpack(attn_weights.ptr()).cpu().detach();
    // NumPy has no bfloat16 (the CPU autocast type): draw such maps as float32.
    if (map.scalar_type() == torch::kBFloat16) map = map.to(torch::kFloat);
    weights = py::cast(map).attr("numpy")();
  }
  py::object plt = tc::module_attr("plt");
  py::object figure = plt.attr("figure")("figsize"_a = py::make_tuple(10, 8));
  py::str plot_path;
  try {
    tc::module_attr("sns").attr("heatmap")(weights, "cmap"_a = "viridis", "cbar"_a = true);
    plt.attr("title")(py::str("Attention Weights - Epoch {}").format(epoch));
    plt.attr("xlabel")("Source Sequence");
    plt.attr("ylabel")("Target Sequence");
    plot_path = py::str(join(self.attr("attn_dir"), py::str("{}_attention_epoch{}.png").format(attn_type, epoch)));
    plt.attr("savefig")(plot_path);
  } catch (...) {
    // Do not leave the figure open when drawing or saving failed.
    try {
      plt.attr("close")(figure);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  plt.attr("close")();
  if (tracking_on(self)) {
    py::object client = tracking_client();
    py::dict record;
    record[py::str("{}_attention").format(attn_type)] = client.attr("Image")(plot_path);
    client.attr("log")(record, "step"_a = epoch);
  }
}

void save_generated_text(py::object self, py::object text, py::object suffix) {
  py::str text_path(join(self.attr("text_dir"), py::str("text_{}.json").format(suffix)));
  py::object file = tc::builtin("open")(text_path, "w");
  tc::within(file, [&] { return tc::module_attr("json").attr("dump")(text, file, "indent"_a = 4); });
  if (tracking_on(self)) tracking_client().attr("save")(text_path);
}

// ---------------------------------------------------------------------------
// Checkpoints

// The temporary file a save of `path` writes first: ".<name>.<digits>.tmp".
py::str temp_name(py::handle path, const std::string& tag) {
  return py::str(".{}.{}.tmp").format(path.attr("name"), tag);
}

// Temporary files that earlier saves of the same target left behind when they
// were killed mid-write. Only regular files whose name has exactly the form
// above for this target are removed: links, folders and the temporary files of
// other targets stay. Tidying up is best effort and never fails a save.
void remove_stale_temp_files(py::handle path) {
  py::object os = tc::module_attr("os");
  py::str prefix = py::str(".{}.").format(path.attr("name"));
  const size_t skip = py::len(prefix);
  try {
    py::object entries = os.attr("scandir")(path.attr("parent"));
    py::list found = tc::within(entries, [&] { return py::list(entries); });
    for (py::handle entry : found) {
      py::str name = entry.attr("name");
      if (!tc::truthy(name.attr("startswith")(prefix)) || !tc::truthy(name.attr("endswith")(".tmp")))
        continue;
      py::object tag = name[py::slice(skip, py::len(name) - 4, 1)];
      if (py::len(tag) == 0 || !tc::truthy(tag.attr("isascii")()) || !tc::truthy(tag.attr("isdigit")()))
        continue;
      if (!tc::truthy(entry.attr("is_file")("follow_symlinks"_a = false))) continue;
      try {
        os.attr("unlink")(entry.attr("path"));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
      }
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// The record is serialised into memory first and its bytes are then written
// with ordinary file I/O: PyTorch 1.13's zip writer throws from its destructor
// when the file write fails (a full disk), which aborts the process. Here that
// failure is the OSError of the write. The bytes go to a temporary file beside
// the target that is moved into place, so a failed or killed save never
// destroys the previous checkpoint.
void write_atomically(py::handle record, py::handle path) {
  py::object os = tc::module_attr("os");
  py::object buffer = py::module_::import("io").attr("BytesIO")();
  tc::module_attr("torch").attr("save")(record, buffer);
  py::object data = buffer.attr("getbuffer")();  // the bytes, without a second copy

  std::random_device rd;
  const std::string tag = std::to_string(rd()) + std::to_string(rd());
  py::object tmp = join(path.attr("parent"), temp_name(path, tag));
  py::object file = tc::builtin("open")(tmp, "xb");
  try {
    file.attr("write")(data);
    file.attr("flush")();
    os.attr("fsync")(file.attr("fileno")());
    file.attr("close")();
    os.attr("replace")(tmp, path);
  } catch (...) {
    // Cleaning up must not hide the error that made the write fail.
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
    }
    try {
      os.attr("unlink")(tmp);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  remove_stale_temp_files(path);
}

void save_checkpoint(py::object self, py::object filename) {
  py::object path = join(self.attr("checkpoint_dir"), filename);
  py::object scheduler = self.attr("scheduler");
  py::dict record;
  record["epoch"] = plain_number(self.attr("current_epoch"));
  record["model_state_dict"] = self.attr("model").attr("state_dict")();
  record["optimizer_state_dict"] = self.attr("optimizer").attr("state_dict")();
  record["scheduler_state_dict"] = tc::truthy(scheduler) ? scheduler.attr("state_dict")() : py::none();
  record["scaler_state_dict"] = self.attr("scaler").attr("state_dict")();
  record["best_metric"] = plain_number(self.attr("best_metric"));
  record["training_history"] = self.attr("training_history");
  record["config"] = self.attr("config");
  write_atomically(record, path);
  if (tracking_on(self)) tracking_client().attr("save")(py::str(path));
}


// What each load restored is told to its caller in two attributes, made
// anew by every call and filled as the components are tried: load_status
// (component -> whether it was restored) and load_errors (component -> the
// text its warning line gave, for the failed ones).
void load_checkpoint(py::object self, py::object filename) {
  py::dict load_status, load_errors;
  self.attr("load_status") = load_status;
  self.attr("load_errors") = load_errors;
  py::object path = join(self.attr("checkpoint_dir"), filename);
  if (!tc::truthy(path.attr("exists")())) tc::file_not_found("No checkpoint found at " + tc::str(path));

  py::dict record = read_record(path, self.attr("device"));

  auto guarded = [&](const char* component, const char* label, const std::function<void()>& restore) {
    std::string error;
    try {
      restore();
      load_status[component] = true;
      return true;
    } catch (...) {
      error = handled_error_text();
    }
    tc::print("Warning: Failed to load " + std::string(label) + " state: " + error);
    load_errors[component] = error;
    load_status[component] = false;
    return false;
  };
  // The optimizer's and the scheduler's states describe the model's
  // parameters: they are not loaded over a model whose state did not load.
  auto needs_model = [](bool model_loaded) {
    if (!model_loaded) tc::runtime_error("the model state did not load");
  };

  const bool model_loaded = guarded("model", "model", [&] {
    py::object model = self.attr("model");
    py::object load = model.attr("load_state_dict");
    py::object state = record[py::str("model_state_dict")];
    py::object current = model.attr("state_dict")();
    check_model_state(state, current);
    // load_state_dict copies matching entries before it reports a mismatch:
    // put the previous weights back so a failed restore changes nothing.
    py::dict previous;
    for (py::handle item : current.attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      previous[kv[0]] = THPVariable_Check(kv[1].ptr()) ? kv[1].attr("clone")() : kv[1];
    }
    try {
      load(state);
    } catch (...) {
      undo_and_rethrow([&] { load(previous); }, "the model's previous weights");
    }
  });
  guarded("optimizer", "optimizer", [&] {
    needs_model(model_loaded);
    py::object optimizer = self.attr("optimizer");
    py::object load = optimizer.attr("load_state_dict");
    py::object saved = record[py::str("optimizer_state_dict")];
    if (!py::isinstance(optimizer, tc::module_attr("torch").attr("optim").attr("Optimizer"))) {
      load(saved);
      return;
    }
    OptimizerRestore restore = checked_optimizer_state(saved, optimizer);
    AttributeSnapshot snapshot;
    snapshot.take(optimizer);
    try {
      load(restore.state);
      restore.check_loaded(optimizer);
    } catch (...) {
      undo_and_rethrow([&] { snapshot.restore(); }, "the optimizer's previous state");
    }
  });
  PyObject* scheduler_entry = dict_item(record, py::str("scheduler_state_dict"));
  if (scheduler_entry_given(scheduler_entry) && tc::truthy(self.attr("scheduler"))) {
    guarded("scheduler", "scheduler", [&] {
      needs_model(model_loaded);
      py::object scheduler = self.attr("scheduler");
      py::object load = scheduler.attr("load_state_dict");
      py::object saved = record[py::str("scheduler_state_dict")];
      py::object current = scheduler.attr("state_dict")();
      ValueWalk walk{"the scheduler state", "this scheduler's own state"};
      py::object optimizer = tc::attr_or(scheduler, "optimizer", py::none());
      py::object groups = optimizer.is_none() ? py::none() : tc::attr_or(optimizer, "param_groups", py::none());
      if (PyList_Check(groups.ptr())) walk.last_lr = static_cast<long long>(PyList_GET_SIZE(groups.ptr()));
      check_like(saved, current, walk);
      AttributeSnapshot snapshot;
      take_scheduler(snapshot, scheduler);
      py::object inner = tc::attr_or(scheduler, "_schedulers", py::none());
      if (PyList_Check(inner.ptr()))
        for (py::handle s : inner) take_scheduler(snapshot, s);
      try {
        // SequentialLR's load_state_dict takes entries out of the mapping it is given.
        load(tc::steal(PyDict_Copy(saved.ptr())));
      } catch (...) {
        undo_and_rethrow([&] { snapshot.restore(); }, "the scheduler's previous state");
      }
      const std::string error = scheduler_step_error(scheduler, py::none());
      if (error.empty()) return;
      const std::string failed = undo_error([&] { snapshot.restore(); });
      if (!failed.empty())
        tc::runtime_error(undo_failed("the scheduler state does not let this scheduler step (" + error + ")",
                                      "the scheduler's previous state", failed));
      refuse_scheduler_state(scheduler, saved, current, error);
    });
  }
  guarded("scaler", "scaler", [&] {
    py::object scaler = self.attr("scaler");
    py::object load = scaler.attr("load_state_dict");
    py::object saved = record[py::str("scaler_state_dict")];
    py::object current = scaler.attr("state_dict")();
    ValueWalk walk{"the scaler state", "this scaler's own state"};
    if (!PyDict_Check(saved.ptr())) tc::value_error("the scaler state is " + a_type(saved) + ", not a mapping");
    const bool stateful = PyDict_Check(current.ptr()) && PyDict_Size(current.ptr()) > 0;
    if (stateful)
      check_like(saved, current, walk);
    else
      check_plain(saved, walk);  // a disabled scaler, whose restore ignores the state
    try {
      load(saved);
    } catch (...) {
      undo_and_rethrow([&] { if (stateful) load(current); }, "the scaler's previous state");
    }
  });
  guarded("training_state", "training", [&] {
    // All three are checked before any is set.
    py::object epoch = record[py::str("epoch")];
    long long count = 0;
    if (!PyLong_Check(epoch.ptr()) || PyBool_Check(epoch.ptr()))
      tc::value_error("epoch is " + a_type(epoch) + ", not an integer");
    if (!int64_value(epoch, &count) || count < 0) tc::value_error("epoch " + bounded_repr(epoch) + " is not an epoch index");
    py::object best = record[py::str("best_metric")];
    if (!PyFloat_Check(best.ptr()) && !(PyLong_Check(best.ptr()) && !PyBool_Check(best.ptr())))
      tc::value_error("best_metric is " + a_type(best) + ", not a number");
    if (PyLong_Check(best.ptr()) && !int64_value(best)) tc::value_error("best_metric " + bounded_repr(best) + " is out of range");
    py::object history = record[py::str("training_history")];
    if (!PyList_Check(history.ptr())) tc::value_error("training_history is " + a_type(history) + ", not a list");
    ValueWalk walk{"training_history", "the history"};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(history.ptr()); ++i) {
      py::handle entry = PyList_GET_ITEM(history.ptr(), i);
      walk.enter_index(i);
      if (!PyDict_Check(entry.ptr())) walk.fail("is " + a_type(entry) + ", not a mapping");
      check_plain(entry, walk);
      walk.leave();
    }
    self.attr("current_epoch") = epoch;
    self.attr("best_metric") = best;
    self.attr("training_history") = history;
    if (epoch_finished(history, epoch)) self.attr("current_epoch") = epoch + py::int_(1);
  });

  std::string ok, failed;
  for (auto item : load_status) {
    std::string& list = tc::truthy(item.second) ? ok : failed;
    list += (list.empty() ? "" : ", ") + tc::str(item.first);
  }
  if (ok.empty()) tc::runtime_error("Failed to load any checkpoint components");
  std::string epoch = "unknown";
  if (PyObject* stored = dict_item(record, py::str("epoch")))
    epoch = plain_kind(stored) == Kind::kNumber ? tc::str(stored) : bounded_repr(stored);
  tc::print("Checkpoint loaded from epoch " + epoch);
  tc::print("Successfully loaded: " + ok);
  if (!failed.empty()) tc::print("Failed to load: " + failed);
}

}  // namespace fenwold

PYBIND11_MODULE(fenwold, m) {
  using namespace fenwold;
  tc::bind_module(m);

  m.attr("wandb") = py::none();  // imported when a trainer switches tracking on
  m.attr("json") = py::module_::import("json");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("torch") = py::module_::import("torch");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("sns") = py::module_::import("seaborn");
  m.attr("nn") = py::module_::import("torch").attr("nn");
  m.attr("QvTokenizer") = tc::import_relative("..data.tokenizer").attr("QvTokenizer");
  m.attr("kelvane") = tc::import_relative("..utils").attr("kelvane");
  m.attr("DecoderOnlyTransformer") = tc::import_relative("..model").attr("DecoderOnlyTransformer");
  m.attr("EncoderDecoderTransformer") = tc::import_relative("..model").attr("EncoderDecoderTransformer");
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("ABC") = py::module_::import("abc").attr("ABC");
  m.attr("abstractmethod") = py::module_::import("abc").attr("abstractmethod");
  m.attr("summary") = tc::summary_function();
  tc::def_function(m, "read_checkpoint", [](py::object path, py::object device) { return read_record(path, device); },
        py::arg("path"), py::arg("device") = "cpu",
        "The checkpoint record in `path`, read by the trainers' checked reader (no pickled code\n"
        "runs) with every tensor on `device`. A file that is not a readable checkpoint raises\n"
        "RuntimeError \"Failed to load checkpoint file: ...\".");

  m.attr("BaseTrainer") =
      tc::ClassBuilder(m.attr("ABC"), "BaseTrainer", m.attr("__name__"))
          .doc("Abstract base of every trainer.\n\n"
               "BaseTrainer(model, tokenizer, config, run_name, config_file, device=None)\n"
               "chooses the device, moves the model, creates the gradient scaler, prepares\n"
               "expts/<run_name> (config.yaml, model_arch.txt, checkpoints/, attn/, text/)\n"
               "and opens the tracking run when training.use_wandb is set. Subclasses\n"
               "implement _train_epoch, _validate_epoch, train and evaluate.")
          .def("__init__", &init_trainer, py::arg("model"), py::arg("tokenizer"), py::arg("config"),
               py::arg("run_name"), py::arg("config_file"), py::arg("device") = py::none())
          .abstract("_train_epoch", {"dataloader"})
          .abstract("_validate_epoch", {"dataloader"})
          .abstract("train", {"train_dataloader", "val_dataloader"})
          .abstract("evaluate", {"dataloader"})
          .def("_init_experiment", &init_experiment, py::arg("run_name"), py::arg("config_file"))
          .def("_log_metrics", &log_metrics, py::arg("metrics"), py::arg("step"))
          .def("_save_attention_plot", &save_attention_plot, py::arg("attn_weights"),
               py::arg("epoch"), py::arg("attn_type") = "self")
          .def("_save_generated_text", &save_generated_text, py::arg("text"), py::arg("suffix"))
          .def("save_checkpoint", &save_checkpoint, py::arg("filename"))
          .def("load_checkpoint", &load_checkpoint, py::arg("filename"))
          .def("cleanup", &cleanup)
          .finish();
}
