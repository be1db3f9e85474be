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
#include "common/torch_api.h"
#include <ATen/ops/empty.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/tensor.h>
#include <torch/csrc/Dtype.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/pyclass.h"
#include "common/pyutil.h"
#include "common/summary.h"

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

// Storage class names in a checkpoint's pickle, and the element types they carry.
const std::pair<const char*, const char*> kStorageTypes[] = {
    {"FloatStorage", "float32"},   {"DoubleStorage", "float64"},
    {"HalfStorage", "float16"},    {"BFloat16Storage", "bfloat16"},
    {"LongStorage", "int64"},      {"IntStorage", "int32"},
    {"ShortStorage", "int16"},     {"CharStorage", "int8"},
    {"ByteStorage", "uint8"},      {"BoolStorage", "bool"},
    {"ComplexFloatStorage", "complex64"}, {"ComplexDoubleStorage", "complex128"},
};

[[noreturn]] void refuse(const std::string& what) {
  tc::raise(py::module_::import("pickle").attr("UnpicklingError").ptr(), what);
}

// ---------------------------------------------------------------------------
// Quoting what a checkpoint holds
//
// A message quotes a value from a file only through these: a repr of at most
// kQuoteLimit characters ("…" when cut), built without walking more of the
// value than it shows, so a small file whose values nest or repeat many times
// over never becomes a huge message.

constexpr size_t kQuoteLimit = 80;

// `text` cut to at most `limit` bytes on a character boundary, "…" marking the cut.
std::string cut_text(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

// Python's tuple form of a shape: "(2, 3)", "(3,)", "()".
std::string shape_text(c10::IntArrayRef sizes) {
  std::string out = "(";
  for (size_t i = 0; i < sizes.size(); ++i) out += (i ? ", " : "") + std::to_string(sizes[i]);
  return out + (sizes.size() == 1 ? ",)" : ")");
}

// An integer that fits 64 bits (booleans are not integers here).
bool int64_value(py::handle v, long long* out = nullptr) {
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return false;
  if (out) *out = value;
  return true;
}

void append_repr(py::handle v, std::string& out, size_t limit) {
  if (out.size() > limit) return;
  PyObject* p = v.ptr();
  if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) {
    py::object head = tc::steal(PySequence_GetSlice(p, 0, static_cast<Py_ssize_t>(limit) + 1));
    out += tc::str(py::repr(head));
  } else if (PyLong_Check(p) && !PyBool_Check(p)) {
    long long value = 0;
    out += int64_value(v, &value) ? std::to_string(value) : std::string("<int too large to show>");
  } else if (p == Py_None || PyBool_Check(p) || PyFloat_Check(p) || PyType_Check(p) || THPDtype_Check(p)) {
    out += tc::str(py::repr(v));
  } else if (PyList_Check(p) || PyTuple_Check(p)) {
    const bool list = PyList_Check(p);
    const Py_ssize_t n = list ? PyList_GET_SIZE(p) : PyTuple_GET_SIZE(p);
    out += list ? "[" : "(";
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (out.size() > limit) return;
      if (i) out += ", ";
      append_repr(list ? PyList_GET_ITEM(p, i) : PyTuple_GET_ITEM(p, i), out, limit);
    }
    out += list ? "]" : (n == 1 ? ",)" : ")");
  } else if (PyDict_Check(p)) {
    out += "{";
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (bool first = true; PyDict_Next(p, &pos, &key, &value); first = false) {
      if (out.size() > limit) return;
      if (!first) out += ", ";
      append_repr(key, out, limit);
      out += ": ";
      append_repr(value, out, limit);
    }
    out += "}";
  } else if (THPVariable_Check(p)) {
    out += "<tensor of size " + shape_text(THPVariable_Unpack(p).sizes()) + ">";
  } else {
    out += std::string("<") + Py_TYPE(p)->tp_name + " object>";
  }
}

// repr(v), at most kQuoteLimit characters.
std::string bounded_repr(py::handle v) {
  std::string out;
  append_repr(v, out, kQuoteLimit);
  return cut_text(out, kQuoteLimit);
}

// A name from a file (a parameter, a key): itself when it is short printable
// text, else its bounded repr.
std::string quote_name(py::handle v) {
  PyObject* p = v.ptr();
  if (PyUnicode_Check(p) && PyUnicode_GET_LENGTH(p) > 0 &&
      PyUnicode_GET_LENGTH(p) <= static_cast<Py_ssize_t>(kQuoteLimit) && tc::truthy(v.attr("isprintable")()))
    return tc::str(v);
  return bounded_repr(v);
}

// "a list", "an int": the kind of a value, for messages.
std::string a_type(py::handle v) {
  const std::string name = Py_TYPE(v.ptr())->tp_name;
  return (std::string("aeiouAEIOU").find(name[0]) == std::string::npos ? "a " : "an ") + name;
}

// The text of a caught exception for a message: str(e), or the exception's kind
// when that is empty (a MemoryError), cut when a foreign message runs long.
std::string error_text(const py::error_already_set& e) {
  std::string text;
  try {
    text = tc::str(e.value());
  } catch (py::error_already_set&) {
    text.clear();
  }
  if (text.empty()) text = tc::str(py::handle(e.type()).attr("__name__"));
  return cut_text(text, 1000);
}

// ---------------------------------------------------------------------------
// The checkpoint archive
//
// torch.save writes a zip archive of stored (never compressed) records in one
// folder: data.pkl, data/<key> for each storage, version and, since PyTorch 2,
// byteorder. The archive's directory is read here from the file itself before
// PyTorch's reader opens it: that reader would inflate a compressed record (a
// small file unpacking to a huge storage), reads the record a name finds
// without telling its size first, and matches names regardless of case. Every
// record must be stored, named once and lie apart from every other, so each
// byte of the file is read at most once.

uint64_t little_endian(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

struct ArchiveRecord {
  uint64_t header = 0;  // offset of its local header
  uint64_t size = 0;    // its bytes
  std::string name;     // its full name, for messages
};

struct __attribute__((visibility("hidden"))) Archive {
  py::object file;  // the open file, an io.FileIO
  py::object fd, pread;
  uint64_t size = 0;
  std::unordered_map<std::string, ArchiveRecord> records;  // by name within the archive's folder

  const ArchiveRecord* find(const std::string& name) const {
    auto found = records.find(name);
    return found == records.end() ? nullptr : &found->second;
  }

  // Exactly `n` bytes of the file at `offset`.
  py::bytes read(uint64_t offset, uint64_t n) const {
    py::bytes chunk = pread(fd, py::int_(n), py::int_(offset));
    if (static_cast<uint64_t>(PyBytes_GET_SIZE(chunk.ptr())) != n) refuse("the checkpoint file is truncated");
    return chunk;
  }
};

// A record's name as bytes from the file, for a message.
std::string record_name(const std::string& name) {
  return quote_name(tc::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "backslashreplace")));
}

// Reads the archive's central directory (and each record's local header) from
// the file, as PyTorch's reader finds them: the end record closing the file,
// its zip64 form when present.
void read_directory(Archive& archive) {
  const uint64_t size = archive.size;
  const std::string not_archive = "not a checkpoint: the file does not end in a zip archive's directory";
  if (size < 22) refuse(not_archive);
  py::bytes end_bytes = archive.read(size - 22, 22);
  const char* end = PyBytes_AS_STRING(end_bytes.ptr());
  if (little_endian(end, 4) != 0x06054b50 || little_endian(end + 20, 2) != 0) refuse(not_archive);
  uint64_t entries = little_endian(end + 10, 2), cd_size = little_endian(end + 12, 4),
           cd_offset = little_endian(end + 16, 4), cd_end = size - 22;
  if (little_endian(end + 4, 2) != 0 || little_endian(end + 6, 2) != 0 || little_endian(end + 8, 2) != entries)
    refuse("not a checkpoint: a zip archive in several parts");
  if (size >= 22 + 20) {
    py::bytes locator_bytes = archive.read(size - 42, 20);
    const char* locator = PyBytes_AS_STRING(locator_bytes.ptr());
    if (little_endian(locator, 4) == 0x07064b50) {
      const uint64_t at = little_endian(locator + 8, 8);
      if (at > size - 42 || size - 42 - at < 56) refuse("not a checkpoint: its zip64 directory lies outside the file");
      py::bytes record_bytes = archive.read(at, 56);
      const char* record = PyBytes_AS_STRING(record_bytes.ptr());
      if (little_endian(record, 4) != 0x06064b50) refuse("not a checkpoint: its zip64 directory is damaged");
      entries = little_endian(record + 32, 8);
      cd_size = little_endian(record + 40, 8);
      cd_offset = little_endian(record + 48, 8);
      cd_end = at;
    }
  }
  if (cd_offset > cd_end || cd_size > cd_end - cd_offset || entries > cd_size / 46)
    refuse("not a checkpoint: its zip directory is damaged");

  py::bytes directory_bytes = archive.read(cd_offset, cd_size);
  const char* directory = PyBytes_AS_STRING(directory_bytes.ptr());
  std::string folder;
  std::unordered_set<std::string> lowered;  // PyTorch's reader finds names regardless of case
  std::vector<ArchiveRecord*> by_offset;
  uint64_t pos = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    const char* e = directory + pos;
    if (cd_size - pos < 46 || little_endian(e, 4) != 0x02014b50) refuse("not a checkpoint: its zip directory is damaged");
    const uint64_t flags = little_endian(e + 8, 2), method = little_endian(e + 10, 2);
    uint64_t packed = little_endian(e + 20, 4), unpacked = little_endian(e + 24, 4), header = little_endian(e + 42, 4);
    const uint64_t name_len = little_endian(e + 28, 2), extra_len = little_endian(e + 30, 2),
                   comment_len = little_endian(e + 32, 2);
    if (cd_size - pos - 46 < name_len + extra_len + comment_len || little_endian(e + 34, 2) != 0)
      refuse("not a checkpoint: its zip directory is damaged");
    const std::string name(e + 46, name_len);
    auto quoted = [&name] { return record_name(name); };
    // Sizes and offsets too large for 32 bits sit in the zip64 extra field, in this order.
    uint64_t* const wide[] = {&unpacked, &packed, &header};
    const char* extra = e + 46 + name_len;
    for (uint64_t at = 0; at + 4 <= extra_len;) {
      const uint64_t id = little_endian(extra + at, 2), len = little_endian(extra + at + 2, 2);
      if (at + 4 + len > extra_len) refuse("not a checkpoint: record " + quoted() + " has a damaged extra field");
      if (id == 1) {
        uint64_t got = 0;
        for (uint64_t* value : wide)
          if (*value == 0xFFFFFFFF) {
            if (got + 8 > len) refuse("not a checkpoint: record " + quoted() + " has a damaged zip64 field");
            *value = little_endian(extra + at + 4 + got, 8);
            got += 8;
          }
      }
      at += 4 + len;
    }
    if (method != 0)
      refuse("record " + quoted() + " is compressed; a checkpoint holds its records stored, as torch.save writes them");
    if (flags & 1) refuse("record " + quoted() + " is encrypted");
    if (packed != unpacked) refuse("not a checkpoint: record " + quoted() + " has two sizes");
    if (i == 0) {
      const size_t slash = name.find('/');
      if (slash == std::string::npos) refuse("not a checkpoint: its records lie in no folder");
      folder = name.substr(0, slash + 1);
    }
    if (name.size() <= folder.size() || name.compare(0, folder.size(), folder) != 0)
      refuse("not a checkpoint: record " + quoted() + " lies outside the archive's folder");
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!lowered.insert(lower).second) refuse("not a checkpoint: the archive holds record " + quoted() + " twice");
    ArchiveRecord& record = archive.records[name.substr(folder.size())];
    record = ArchiveRecord{header, unpacked, name};
    by_offset.push_back(&record);
    pos += 46 + name_len + extra_len + comment_len;
  }

  // Each record's bytes follow its local header and end before the next
  // record's header: no byte belongs to two records.
  std::sort(by_offset.begin(), by_offset.end(),
            [](const ArchiveRecord* a, const ArchiveRecord* b) { return a->header < b->header; });
  uint64_t free_from = 0;
  for (const ArchiveRecord* record : by_offset) {
    auto quoted = [record] { return record_name(record->name); };
    if (record->header < free_from) refuse("not a checkpoint: record " + quoted() + " overlaps another record");
    if (record->header > cd_offset || cd_offset - record->header < 30)
      refuse("not a checkpoint: record " + quoted() + " lies outside the archive");
    py::bytes local_bytes = archive.read(record->header, 30);
    const char* local = PyBytes_AS_STRING(local_bytes.ptr());
    if (little_endian(local, 4) != 0x04034b50) refuse("not a checkpoint: record " + quoted() + " has a damaged header");
    if (little_endian(local + 8, 2) != 0)
      refuse("record " + quoted() + " is compressed; a checkpoint holds its records stored, as torch.save writes them");
    const uint64_t start = record->header + 30 + little_endian(local + 26, 2) + little_endian(local + 28, 2);
    if (start > cd_offset || record->size > cd_offset - start)
      refuse("not a checkpoint: record " + quoted() + " lies outside the archive");
    free_from = start + record->size;
  }
}

// The file at `path`, opened for reading once it is known to be a regular file
// (a FIFO or a device is refused before it is opened; opening does not wait on
// one that replaces it meanwhile), with its archive directory read.
std::shared_ptr<Archive> open_archive(py::handle path) {
  py::object os = tc::module_attr("os");
  py::object stat = py::module_::import("stat");
  auto regular = [&](py::handle st) { return tc::truthy(stat.attr("S_ISREG")(st.attr("st_mode"))); };
  if (!regular(os.attr("stat")(path))) refuse(tc::str(py::str(path)) + " is not a regular file");
  const long long flags = os.attr("O_RDONLY").cast<long long>() | os.attr("O_NONBLOCK").cast<long long>() |
                          os.attr("O_CLOEXEC").cast<long long>();
  py::object fd = os.attr("open")(path, flags);
  auto archive = std::make_shared<Archive>();
  try {
    archive->file = py::module_::import("io").attr("FileIO")(fd, "rb", "closefd"_a = true);
  } catch (...) {
    os.attr("close")(fd);
    throw;
  }
  try {
    py::object st = os.attr("fstat")(fd);
    if (!regular(st)) refuse(tc::str(py::str(path)) + " is not a regular file");
    archive->size = st.attr("st_size").cast<uint64_t>();
    archive->fd = fd;
    archive->pread = os.attr("pread");
    read_directory(*archive);
  } catch (...) {
    try {
      archive->file.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  return archive;
}

// ---------------------------------------------------------------------------
// A first pass over the pickle
//
// Unpickling hashes every key it puts into a mapping or a set, and hashing a
// tuple visits all of it, recursively: a tuple nested a million deep overflows
// the C stack, one nested 40 deep that holds the level below twice takes 2^40
// steps, and big integers can be chosen to hash alike (each insertion then
// compares with every earlier key). Unpickling also sizes its memo by the
// largest index a file names. This pass walks the opcodes once, tracking only
// what each stack entry is, and refuses such a pickle before it is unpickled.
// The checkpoints torch.save writes hash only short strings and small integers.

struct PickleValue {
  enum Kind : uint8_t { kOther, kTuple, kList };
  Kind kind = kOther;
  bool costly = false;      // slow to hash: a big integer, or a tuple holding one or too large or deep
  bool holds_list = false;  // a tuple with a list among its items
  uint32_t depth = 0;       // tuple nesting
  uint64_t cost = 1;        // the values a hash of it visits
};

void scan_pickle(const char* data, size_t n) {
  constexpr uint64_t kTupleCost = 10000;
  constexpr uint32_t kTupleDepth = 100;
  std::vector<PickleValue> stack;
  std::vector<size_t> marks;
  std::unordered_map<uint64_t, PickleValue> memo;
  bool numbered_memo = false, counted_memo = false;
  size_t pos = 0;

  auto malformed = [](const std::string& why) { refuse("the checkpoint's pickle is malformed: " + why); };
  auto costly = [] {
    refuse("the checkpoint's pickle builds a mapping key that would take too long to hash "
           "(a huge integer, or a tuple nested too deep or too large)");
  };
  auto fence = [&] { return marks.empty() ? size_t(0) : marks.back(); };
  auto need = [&](uint64_t k) {
    if (k > n - pos) malformed("it is truncated");
  };
  auto number = [&](int bytes) {
    need(bytes);
    const uint64_t v = little_endian(data + pos, bytes);
    pos += bytes;
    return v;
  };
  auto skip = [&](uint64_t len) {
    need(len);
    pos += len;
  };
  auto line = [&] {
    const void* nl = std::memchr(data + pos, '\n', n - pos);
    if (!nl) malformed("it is truncated");
    const size_t start = pos;
    pos = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
    return std::string(data + start, pos - 1 - start);
  };
  auto top_exists = [&] {
    if (stack.size() <= fence()) malformed("its stack underflows");
  };
  auto pop = [&] {
    top_exists();
    PickleValue v = stack.back();
    stack.pop_back();
    return v;
  };
  auto pop_mark = [&] {
    if (marks.empty()) malformed("it has no mark");
    const size_t mark = marks.back();
    marks.pop_back();
    std::vector<PickleValue> items(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    stack.resize(mark);
    return items;
  };
  auto tuple_of = [&](const std::vector<PickleValue>& items) {
    PickleValue t;
    t.kind = PickleValue::kTuple;
    t.depth = 1;
    for (const PickleValue& item : items) {
      t.cost = std::min<uint64_t>(t.cost + item.cost, uint64_t(1) << 40);
      t.depth = std::max(t.depth, item.depth + 1);
      t.costly = t.costly || item.costly;
      t.holds_list = t.holds_list || item.kind == PickleValue::kList;
    }
    t.costly = t.costly || t.cost > kTupleCost || t.depth > kTupleDepth;
    stack.push_back(t);
  };
  auto key = [&](const PickleValue& v) {
    if (v.costly) costly();
  };
  // The arguments of a call, which may build a mapping from them (OrderedDict(pairs)).
  auto call_argument = [&](const PickleValue& v) {
    if (v.costly || v.kind == PickleValue::kList || v.holds_list) costly();
  };
  auto integer_text = [&](const std::string& text) {
    size_t digits = 0;
    for (char c : text) digits += (c >= '0' && c <= '9');
    PickleValue v;
    v.costly = digits > 17;
    stack.push_back(v);
  };
  auto memo_index = [&](const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
      malformed("a memo index is not a number");
    return static_cast<uint64_t>(std::stoull(text));
  };
  auto put = [&](uint64_t index, bool counted) {
    (counted ? counted_memo : numbered_memo) = true;
    if (counted_memo && numbered_memo) malformed("it numbers its memo in two ways");
    if (index > n) malformed("a memo index lies beyond the pickle");
    top_exists();
    memo[index] = stack.back();
  };
  auto get = [&](uint64_t index) {
    auto found = memo.find(index);
    if (found == memo.end()) malformed("it reads a memo entry it never wrote");
    stack.push_back(found->second);
  };
  auto push = [&](PickleValue::Kind kind = PickleValue::kOther) {
    PickleValue v;
    v.kind = kind;
    stack.push_back(v);
  };

  for (;;) {
    need(1);
    const unsigned char op = static_cast<unsigned char>(data[pos++]);
    switch (op) {
      case 0x80: number(1); break;                       // PROTO
      case 0x95: number(8); break;                       // FRAME
      case '.': return;                                  // STOP
      case '(': marks.push_back(stack.size()); break;    // MARK
      case '0':                                          // POP (a mark when nothing lies above it)
        if (stack.size() > fence()) stack.pop_back();
        else if (!marks.empty()) marks.pop_back();
        else malformed("its stack underflows");
        break;
      case '1': pop_mark(); break;                       // POP_MARK
      case '2': top_exists(); stack.push_back(stack.back()); break;  // DUP
      case 'N': case 0x88: case 0x89: case '}': case 0x8f: push(); break;
      case ']': push(PickleValue::kList); break;
      case ')': tuple_of({}); break;
      case 'J': number(4); push(); break;
      case 'K': number(1); push(); break;
      case 'M': number(2); push(); break;
      case 'G': number(8); push(); break;
      case 'I': case 'L': integer_text(line()); break;
      case 'F': case 'S': case 'V': case 'P': line(); push(); break;
      case 'c': line(); line(); push(); break;           // GLOBAL
      case 0x8a: case 0x8b: {                            // LONG1, LONG4
        const uint64_t len = number(op == 0x8a ? 1 : 4);
        if (len > 0x7FFFFFFF) malformed("an integer has a negative length");
        skip(len);
        PickleValue v;
        v.costly = len >= 8;
        stack.push_back(v);
        break;
      }
      case 'T': case 'B': case 'X': {                    // BINSTRING, BINBYTES, BINUNICODE
        const uint64_t len = number(4);
        if (op == 'T' && len > 0x7FFFFFFF) malformed("a string has a negative length");
        skip(len);
        push();
        break;
      }
      case 'U': case 'C': case 0x8c: skip(number(1)); push(); break;
      case 0x8e: case 0x8d: case 0x96: skip(number(8)); push(); break;
      case 0x97: case 0x98: malformed("it names out-of-band buffers"); break;
      case 0x82: number(1); push(); break;               // EXT1, EXT2, EXT4
      case 0x83: number(2); push(); break;
      case 0x84: number(4); push(); break;
      case 'a': pop(); top_exists(); break;              // APPEND
      case 'e': pop_mark(); top_exists(); break;         // APPENDS
      case 'l': pop_mark(); push(PickleValue::kList); break;
      case 't': tuple_of(pop_mark()); break;
      case 0x85: { PickleValue a = pop(); tuple_of({a}); break; }
      case 0x86: { PickleValue b = pop(), a = pop(); tuple_of({a, b}); break; }
      case 0x87: { PickleValue c = pop(), b = pop(), a = pop(); tuple_of({a, b, c}); break; }
      case 'd': {                                        // DICT
        std::vector<PickleValue> items = pop_mark();
        for (size_t i = 0; i < items.size(); i += 2) key(items[i]);
        push();
        break;
      }
      case 's': { pop(); key(pop()); top_exists(); break; }  // SETITEM
      case 'u': {                                        // SETITEMS
        std::vector<PickleValue> items = pop_mark();
        for (size_t i = 0; i < items.size(); i += 2) key(items[i]);
        top_exists();
        break;
      }
      case 0x90: {                                       // ADDITEMS
        for (const PickleValue& item : pop_mark()) key(item);
        top_exists();
        break;
      }
      case 0x91: {                                       // FROZENSET
        for (const PickleValue& item : pop_mark()) key(item);
        push();
        break;
      }
      case 'R': { PickleValue args = pop(); pop(); call_argument(args); push(); break; }  // REDUCE
      case 'b': pop(); top_exists(); break;              // BUILD
      case 0x81: pop(); pop(); push(); break;            // NEWOBJ
      case 0x92: pop(); pop(); pop(); push(); break;     // NEWOBJ_EX
      case 'o': case 'i': {                              // OBJ, INST
        if (op == 'i') {
          line();
          line();
        }
        std::vector<PickleValue> items = pop_mark();
        if (op == 'o' && items.empty()) malformed("it calls nothing");
        for (size_t i = op == 'o' ? 1 : 0; i < items.size(); ++i) call_argument(items[i]);
        push();
        break;
      }
      case 'Q': pop(); push(); break;                    // BINPERSID
      case 0x93: pop(); pop(); push(); break;            // STACK_GLOBAL
      case 'g': get(memo_index(line())); break;
      case 'h': get(number(1)); break;
      case 'j': get(number(4)); break;
      case 'p': put(memo_index(line()), false); break;
      case 'q': put(number(1), false); break;
      case 'r': put(number(4), false); break;
      case 0x94: put(memo.size(), true); break;          // MEMOIZE
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", op);
        malformed(std::string("it holds the unknown opcode ") + hex);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Unpickling tensors

// Whether a view (offset, sizes, strides) lies within a storage of `numel`
// elements and shows at most that many elements: a view showing an element
// more than once (a stride of 0) is refused before anything could expand it
// into memory of its own. A view with no elements may start anywhere up to the
// storage's end.
bool view_fits(int64_t numel, int64_t offset, const std::vector<int64_t>& sizes,
               const std::vector<int64_t>& strides) {
  if (sizes.size() != strides.size() || offset < 0 || offset > numel) return false;
  int64_t last = offset;  // index of the view's last element
  int64_t count = 1;
  bool empty = false;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] < 0 || strides[i] < 0) return false;
    if (sizes[i] == 0) {
      empty = true;
      continue;
    }
    int64_t reach;
    if (__builtin_mul_overflow(sizes[i] - 1, strides[i], &reach) || __builtin_add_overflow(last, reach, &last) ||
        __builtin_mul_overflow(count, sizes[i], &count))
      return false;
  }
  return empty || (last < numel && count <= numel);
}

std::vector<int64_t> index_list(py::handle seq) {
  std::vector<int64_t> out;
  for (py::handle v : py::reinterpret_borrow<py::tuple>(seq)) out.push_back(tc::to_index(v));
  return out;
}

// One storage record as read: a flat tensor over a copy of its bytes, and the
// element type and count its persistent id gave.
struct StorageRead {
  torch::Tensor flat;
  c10::ScalarType dtype;
  long long numel;
};

// What one read has built: the storages by key (each record read once), the
// memory they own (to tell in constant time whether a tensor lies on one of
// them), and every tensor handed to the unpickled record, which are all
// checked again once the record is complete (a pickled __setstate__ can
// re-point a tensor).
struct __attribute__((visibility("hidden"))) CheckpointRead {
  py::object reader;
  std::shared_ptr<Archive> archive;
  torch::Device device{torch::kCPU};
  std::unordered_map<std::string, StorageRead> storages;
  std::unordered_set<const c10::StorageImpl*> owned;
  std::vector<torch::Tensor> tensors;

  bool owns(const torch::Tensor& t) const { return owned.count(t.storage().unsafeGetStorageImpl()) > 0; }
};

CheckpointRead& read_state(py::handle capsule) {
  return **static_cast<std::shared_ptr<CheckpointRead>*>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
}

// The storage record data/<key>, which must hold exactly `numel` elements of
// `dtype` (its size is known from the archive's directory before it is read):
// a flat tensor over a copy of its bytes that can never grow (PyTorch would
// enlarge it, with uninitialised memory, for a view reaching beyond it).
torch::Tensor storage_tensor(CheckpointRead& read, const std::string& key, c10::ScalarType dtype, long long numel) {
  const std::string name = "data/" + key;
  const ArchiveRecord* record = read.archive->find(name);
  if (!record) refuse("storage " + key + " has no record in the checkpoint");
  const long long item = static_cast<long long>(c10::elementSize(dtype));
  long long expected = 0;
  if (__builtin_mul_overflow(numel, item, &expected) || static_cast<uint64_t>(expected) != record->size)
    refuse("storage " + key + " holds " + std::to_string(record->size) + " bytes, not " + std::to_string(numel) +
           " elements of " + std::to_string(item) + " bytes");
  py::bytes raw = read.reader.attr("get_record")(py::str(name));
  if (PyBytes_GET_SIZE(raw.ptr()) != expected) refuse("storage " + key + " could not be read whole");
  torch::Tensor flat = torch::empty({numel}, torch::TensorOptions().dtype(dtype));
  if (expected > 0) std::memcpy(flat.data_ptr(), PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(expected));
  if (read.device != flat.device()) flat = flat.to(read.device);
  flat.storage().unsafeGetStorageImpl()->set_resizable(false);
  return flat;
}

// The record names PyTorch gives storages: decimal numbers. Anything else
// could name another record (a NUL ends the name, case is ignored).
bool storage_key(py::handle v) {
  PyObject* p = v.ptr();
  if (!PyUnicode_Check(p) || PyUnicode_GET_LENGTH(p) < 1 || PyUnicode_GET_LENGTH(p) > 20) return false;
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(p); ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(p, i);
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// persistent_load: ("storage", element type, key, location, element count) ->
// the flat tensor over that storage record, read once however often it is named.
py::object load_storage(CheckpointRead& read, py::handle pid) {
  PyObject* p = pid.ptr();
  bool ok = PyTuple_Check(p) && PyTuple_GET_SIZE(p) == 5;
  if (ok) {
    PyObject* tag = PyTuple_GET_ITEM(p, 0);
    ok = PyUnicode_Check(tag) && PyUnicode_CompareWithASCIIString(tag, "storage") == 0 &&
         THPDtype_Check(PyTuple_GET_ITEM(p, 1)) && storage_key(PyTuple_GET_ITEM(p, 2)) &&
         PyUnicode_Check(PyTuple_GET_ITEM(p, 3)) && PyLong_Check(PyTuple_GET_ITEM(p, 4)) &&
         !PyBool_Check(PyTuple_GET_ITEM(p, 4));
  }
  if (!ok) refuse("unsupported persistent id in checkpoint: " + bounded_repr(pid));
  const std::string key = tc::str(PyTuple_GET_ITEM(p, 2));
  const c10::ScalarType dtype = reinterpret_cast<THPDtype*>(PyTuple_GET_ITEM(p, 1))->scalar_type;
  long long numel = 0;
  if (!int64_value(PyTuple_GET_ITEM(p, 4), &numel) || numel < 0)
    refuse("storage " + key + " claims " + bounded_repr(PyTuple_GET_ITEM(p, 4)) + " elements");
  auto found = read.storages.find(key);
  if (found == read.storages.end()) {
    torch::Tensor flat = storage_tensor(read, key, dtype, numel);
    read.owned.insert(flat.storage().unsafeGetStorageImpl());
    found = read.storages.emplace(key, StorageRead{flat, dtype, numel}).first;
  } else if (found->second.dtype != dtype || found->second.numel != numel) {
    refuse("storage " + key + " is named twice, with different element types or sizes");
  }
  return py::cast(found->second.flat);
}

// torch._utils._rebuild_tensor_v2 over a storage of this read, once its view
// is known to lie within that storage. Checkpoints carry no backward hooks.
py::object rebuild_tensor(CheckpointRead& read, py::args args) {
  if (args.size() < 6 || args.size() > 7 || !THPVariable_Check(args[0].ptr()) ||
      !py::isinstance<py::tuple>(args[2]) || !py::isinstance<py::tuple>(args[3]))
    refuse("malformed tensor record in checkpoint");
  const torch::Tensor& storage = THPVariable_Unpack(args[0].ptr());
  if (!read.owns(storage)) refuse("malformed tensor record in checkpoint");
  const int64_t numel = static_cast<int64_t>(storage.storage().nbytes() / storage.element_size());
  const int64_t offset = tc::to_index(args[1]);
  const std::vector<int64_t> sizes = index_list(args[2]), strides = index_list(args[3]);
  if (!view_fits(numel, offset, sizes, strides)) {
    int64_t count = 1;
    bool counted = true;
    for (int64_t size : sizes) counted = counted && size >= 0 && !__builtin_mul_overflow(count, size, &count);
    if (counted && count > numel)
      refuse("tensor of size " + bounded_repr(args[2]) + " and stride " + bounded_repr(args[3]) + " shows " +
             std::to_string(count) + " elements, more than its storage of " + std::to_string(numel) + " holds");
    refuse("tensor of size " + bounded_repr(args[2]) + ", stride " + bounded_repr(args[3]) + " and offset " +
           bounded_repr(args[1]) + " does not fit its storage of " + std::to_string(numel) + " elements");
  }
  if (tc::truthy(args[5])) refuse("refused to load a tensor with backward hooks");
  torch::Tensor tensor = torch::empty({0}, storage.options()).set_(storage.storage(), offset, sizes, strides);
  read.tensors.push_back(tensor);
  py::object result = py::cast(tensor);
  if (tc::truthy(args[4])) result.attr("requires_grad_")(true);
  if (args.size() == 7 && tc::truthy(args[6])) {
    // Conjugate and negative bits, written by PyTorch 2.
    py::object utils = py::module_::import("torch._utils");
    if (!tc::has_attr(utils, "set_tensor_metadata")) refuse("unsupported tensor metadata in checkpoint");
    utils.attr("set_tensor_metadata")(result, args[6]);
  }
  return result;
}

// torch._utils._rebuild_parameter over a tensor of this read.
py::object rebuild_parameter(CheckpointRead& read, py::args args) {
  if (args.size() != 3 || !THPVariable_Check(args[0].ptr()) || !read.owns(THPVariable_Unpack(args[0].ptr())))
    refuse("malformed parameter record in checkpoint");
  if (tc::truthy(args[2])) refuse("refused to load a tensor with backward hooks");
  py::object param = py::module_::import("torch._utils").attr("_rebuild_parameter")(*args);
  read.tensors.push_back(THPVariable_Unpack(param.ptr()));
  return param;
}

// Every tensor of the record, as it stands once unpickling is done, still lies
// within a storage of this read and has no hooks.
void check_tensors(const CheckpointRead& read) {
  std::vector<torch::Tensor> all = read.tensors;
  for (const auto& entry : read.storages) all.push_back(entry.second.flat);
  for (const torch::Tensor& t : all) {
    const int64_t numel = static_cast<int64_t>(t.storage().nbytes() / t.element_size());
    std::vector<int64_t> sizes(t.sizes().begin(), t.sizes().end());
    std::vector<int64_t> strides(t.strides().begin(), t.strides().end());
    if (!read.owns(t) || !view_fits(numel, t.storage_offset(), sizes, strides))
      refuse("a tensor of the checkpoint does not fit its storage");
    if (tc::truthy(py::cast(t).attr("_backward_hooks"))) refuse("refused to load a tensor with backward hooks");
  }
}

bool is_text(py::handle v, const char* text) {
  return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// An unpickler that rebuilds tensors and plain data and nothing else: no other
// global can be named, so a crafted file cannot run code. Storages come from
// the archive's data/<key> records, placed on the trainer's device.
py::object restricted_unpickler_class() {
  static py::handle cls =
      tc::ClassBuilder(py::module_::import("pickle").attr("Unpickler"), "_CheckpointUnpickler",
                       py::str(tc::bound_module_name()))
          .def("find_class",
               [](py::object self, py::object module, py::object name) -> py::object {
                 if (is_text(module, "collections") && is_text(name, "OrderedDict"))
                   return py::module_::import("collections").attr("OrderedDict");
                 py::object capsule = self.attr("_read");
                 if (is_text(module, "torch._utils") && is_text(name, "_rebuild_tensor_v2"))
                   return py::cpp_function(
                       [capsule](py::args args) { return rebuild_tensor(read_state(capsule), args); },
                       py::name("_rebuild_tensor_v2"));
                 if (is_text(module, "torch._utils") && is_text(name, "_rebuild_parameter"))
                   return py::cpp_function(
                       [capsule](py::args args) { return rebuild_parameter(read_state(capsule), args); },
                       py::name("_rebuild_parameter"));
                 if (is_text(module, "torch"))
                   for (const auto& st : kStorageTypes)
                     if (is_text(name, st.first)) return py::module_::import("torch").attr(st.second);
                 refuse("refused to load " + quote_name(module) + "." + quote_name(name) +
                        ": a checkpoint may hold only tensors and plain data");
               },
               py::arg("module"), py::arg("name"))
          .def("persistent_load",
               [](py::object self, py::object pid) -> py::object {
                 return load_storage(read_state(self.attr("_read")), pid);
               },
               py::arg("pid"))
          .finish()
          .release();
  return py::reinterpret_borrow<py::object>(cls);
}

// Closes a file when the read is over, however it ends.
struct __attribute__((visibility("hidden"))) ClosingFile {
  py::object file;
  ~ClosingFile() {
    try {
      file.attr("close")();
    } catch (...) {
    }
  }
};

// One reader on every PyTorch version. torch.load's weights-only mode is not
// enough: PyTorch 2 builds a storage of the size the archive claims over a
// shorter record, and 1.13 rejects every float (so no optimizer state would
// load) and ignores a custom pickle module. The archive's directory is checked
// first (above), then the archive is opened with PyTorch's own zip reader and
// unpickled by the restricted unpickler above; no tensor reaches the caller
// before its storage and view are checked.
py::object read_checkpoint(py::handle path, py::handle device) {
  py::object torch = tc::module_attr("torch");
  auto read = std::make_shared<CheckpointRead>();
  read->device = torch::Device(tc::str(py::str(device)));
  read->archive = open_archive(path);
  ClosingFile closing{read->archive->file};
  const Archive& archive = *read->archive;

  const ArchiveRecord* version = archive.find("version");
  if (!version) refuse("not a checkpoint: the archive has no version record");
  for (const ArchiveRecord* record : {version, archive.find(".data/version")})
    if (record && record->size > 32)
      refuse("not a checkpoint: its version record holds " + std::to_string(record->size) + " bytes");
  const ArchiveRecord* order = archive.find("byteorder");
  if (order && order->size > 16)
    refuse("checkpoint with a byte order record of " + std::to_string(order->size) + " bytes");
  if (!archive.find("data.pkl")) refuse("not a checkpoint: the archive has no data.pkl record");

  read->reader = torch.attr("_C").attr("PyTorchFileReader")(archive.file);
  // PyTorch's reader must see the records just checked, and no others.
  py::list names = read->reader.attr("get_all_records")();
  bool same = py::len(names) == archive.records.size();
  for (size_t i = 0; same && i < names.size(); ++i)
    same = PyUnicode_Check(names[i].ptr()) && archive.find(tc::str(names[i])) != nullptr;
  if (!same) refuse("not a checkpoint: its zip directory reads differently than it was checked");

  if (order) {
    py::bytes raw = read->reader.attr("get_record")("byteorder");
    const std::string text = raw.cast<std::string>();
    if (text != "little" && text != "big") refuse("checkpoint with an unknown byte order " + bounded_repr(raw));
    if (text != tc::str(py::module_::import("sys").attr("byteorder")))
      refuse("checkpoint written with " + text + "-endian byte order");
  }

  py::bytes pickled = read->reader.attr("get_record")("data.pkl");
  scan_pickle(PyBytes_AS_STRING(pickled.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(pickled.ptr())));
  py::capsule capsule(new std::shared_ptr<CheckpointRead>(read),
                      [](void* p) { delete static_cast<std::shared_ptr<CheckpointRead>*>(p); });
  py::object data = py::module_::import("io").attr("BytesIO")(pickled);
  py::object unpickler = restricted_unpickler_class()(data, "encoding"_a = "utf-8");
  unpickler.attr("_read") = capsule;
  py::object record = unpickler.attr("load")();
  check_tensors(*read);
  if (!PyDict_Check(record.ptr())) refuse("the checkpoint holds " + a_type(record) + ", not a mapping");
  read->reader = py::none();
  return record;
}

// Errors of the ordinary kinds are reported and the load goes on; interrupts
// and exit requests pass.
bool ordinary_error(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The record in `path`, every failure to read it as one RuntimeError.
py::object read_record(py::handle path, py::handle device) {
  try {
    return read_checkpoint(path, device);
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    tc::runtime_error("Failed to load checkpoint file: " + error_text(e));
  } catch (const c10::Error& e) {
    tc::runtime_error("Failed to load checkpoint file: " + cut_text(e.what_without_backtrace(), 1000));
  } catch (const std::exception& e) {
    tc::runtime_error("Failed to load checkpoint file: " + cut_text(e.what(), 1000));
  }
}
// ---------------------------------------------------------------------------
// Checking a record's components before they are restored
//
// Each component is checked against what the trainer holds before its
// load_state_dict runs, so that a crafted or mismatched record fails with a
// message of its own instead of changing the component half-way, or loading
// state that breaks the next training step.

constexpr size_t kPlainValues = 1000000;   // values one check walks at most
constexpr int kPlainDepth = 32;            // and levels of nesting
constexpr Py_ssize_t kPlainText = 4096;    // characters of one string

// Where a check stands in a value, for messages: "the scheduler state's
// _schedulers[1]['last_epoch']".
struct ValueWalk {
  std::string subject;  // "the scheduler state"
  std::string owner;    // "this scheduler's own state", which a loaded one is compared with
  std::vector<std::string> path{};
  size_t left = kPlainValues;
  long long last_lr = -1;  // entries of a "_last_lr" list that a state may add, or -1

  std::string where() const {
    if (path.empty()) return subject;
    std::string out = subject + (path[0][0] == '[' ? "" : "'s ");
    for (size_t i = 0; i < path.size() && i < 8; ++i) out += path[i];
    return out + (path.size() > 8 ? "…" : "");
  }
  void enter_key(py::handle key) {
    path.push_back(path.empty() && PyUnicode_Check(key.ptr()) ? quote_name(key) : "[" + bounded_repr(key) + "]");
  }
  void enter_index(Py_ssize_t i) { path.push_back("[" + std::to_string(i) + "]"); }
  void leave() { path.pop_back(); }
  [[noreturn]] void fail(const std::string& what) const { tc::value_error(where() + " " + what); }
  void count() {
    if (left == 0) tc::value_error(subject + " holds more than " + std::to_string(kPlainValues) + " values");
    --left;
    if (path.size() > static_cast<size_t>(kPlainDepth))
      tc::value_error(subject + " is nested more than " + std::to_string(kPlainDepth) + " levels deep");
  }
};

enum class Kind { kNone, kNumber, kText, kSequence, kMapping, kOther };

// What kind of plain value `v` is: booleans, 64-bit integers and floats are
// numbers, strings up to kPlainText characters text; anything else is kOther.
Kind plain_kind(py::handle v) {
  PyObject* p = v.ptr();
  if (p == Py_None) return Kind::kNone;
  if (PyBool_Check(p) || PyFloat_Check(p) || int64_value(v)) return Kind::kNumber;
  if (PyUnicode_Check(p)) return PyUnicode_GET_LENGTH(p) <= kPlainText ? Kind::kText : Kind::kOther;
  if (PyList_Check(p) || PyTuple_Check(p)) return Kind::kSequence;
  if (PyDict_Check(p)) return Kind::kMapping;
  return Kind::kOther;
}

const char* kind_words(Kind kind) {
  switch (kind) {
    case Kind::kNone: return "None";
    case Kind::kNumber: return "a number";
    case Kind::kText: return "a string";
    case Kind::kSequence: return "a list";
    case Kind::kMapping: return "a mapping";
    default: return "a value of its own kind";
  }
}

// `v` is plain data: numbers, strings, None, and lists and mappings of those.
void check_plain(py::handle v, ValueWalk& walk) {
  walk.count();
  const Kind kind = plain_kind(v);
  if (kind == Kind::kOther)
    walk.fail("is " + a_type(v) + "; it may hold only plain values (numbers, strings, lists and mappings)");
  if (kind == Kind::kSequence) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v.ptr()); ++i) {
      walk.enter_index(i);
      check_plain(PySequence_Fast_GET_ITEM(v.ptr(), i), walk);
      walk.leave();
    }
  } else if (kind == Kind::kMapping) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(v.ptr(), &pos, &key, &value)) {
      const Kind key_kind = plain_kind(key);
      if (key_kind != Kind::kText && key_kind != Kind::kNumber)
        walk.fail("has a key " + bounded_repr(key) + " that is neither a string nor a number");
      walk.enter_key(key);
      check_plain(value, walk);
      walk.leave();
    }
  }
}

// `saved` may replace `current`, a value of the component's own state: a
// mapping holds only keys the current one has (each value like the current
// one), a list as many values (each like the current one), a number stays a
// number and a string a string; None and a number or string may replace each
// other.
void check_like(py::handle saved, py::handle current, ValueWalk& walk) {
  walk.count();
  const Kind want = plain_kind(current), got = plain_kind(saved);
  auto differs = [&] { walk.fail("is " + a_type(saved) + ", not " + kind_words(want) + " as in " + walk.owner); };
  switch (want) {
    case Kind::kMapping: {
      if (got != Kind::kMapping) differs();
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(saved.ptr(), &pos, &key, &value)) {
        PyObject* mine = PyDict_GetItemWithError(current.ptr(), key);
        if (!mine && PyErr_Occurred()) throw py::error_already_set();
        walk.enter_key(key);
        if (mine) {
          check_like(value, mine, walk);
        } else if (is_text(key, "_last_lr") && walk.last_lr >= 0) {
          // The learning rates a scheduler keeps once it has stepped: one per parameter group.
          if (!PyList_Check(value) || PyList_GET_SIZE(value) != walk.last_lr)
            walk.fail("is not a list of " + std::to_string(walk.last_lr) + " learning rates");
          for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
            if (plain_kind(PyList_GET_ITEM(value, i)) != Kind::kNumber)
              walk.fail("is not a list of " + std::to_string(walk.last_lr) + " learning rates");
        } else {
          walk.leave();
          walk.fail("has a key " + bounded_repr(key) + " that " + walk.owner + " does not have");
        }
        walk.leave();
      }
      break;
    }
    case Kind::kSequence: {
      if (got != Kind::kSequence) differs();
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(current.ptr());
      if (PySequence_Fast_GET_SIZE(saved.ptr()) != n)
        walk.fail("holds " + std::to_string(PySequence_Fast_GET_SIZE(saved.ptr())) + " values, not " +
                  std::to_string(n) + " as in " + walk.owner);
      for (Py_ssize_t i = 0; i < n; ++i) {
        walk.enter_index(i);
        check_like(PySequence_Fast_GET_ITEM(saved.ptr(), i), PySequence_Fast_GET_ITEM(current.ptr(), i), walk);
        walk.leave();
      }
      break;
    }
    case Kind::kNumber:
    case Kind::kText:
      if (got != want && got != Kind::kNone) differs();
      break;
    case Kind::kNone:
      if (got != Kind::kNone && got != Kind::kNumber && got != Kind::kText) differs();
      break;
    default:
      walk.fail("replaces a value that cannot be checked");
  }
}

// A dict's key lookup that raises nothing for a missing key.
PyObject* dict_item(py::handle mapping, py::handle key) {
  PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return found;
}

// The record's model state against the model's own (`current`): a mapping of
// the model's parameter and buffer names to tensors of the model's shapes,
// whose module metadata holds only the per-module versions PyTorch writes.
// Anything else there (PyTorch 2's assign_to_params_buffers) would make
// load_state_dict put the file's tensors in place of the model's parameters,
// cutting them off from the optimizer; without it every weight is copied into
// the model's own parameter, in the parameter's element type. A mismatch is
// reported as its first few names, with the shapes saved and the model's.
void check_model_state(py::handle state, py::handle current) {
  if (!PyDict_Check(state.ptr())) tc::value_error("the model state is " + a_type(state) + ", not a mapping");
  py::object metadata = tc::attr_or(state, "_metadata", py::none());
  if (!metadata.is_none()) {
    if (!PyDict_Check(metadata.ptr()))
      tc::value_error("the model state's module metadata is " + a_type(metadata) + ", not a mapping");
    Py_ssize_t pos = 0;
    PyObject *module, *entry;
    while (PyDict_Next(metadata.ptr(), &pos, &module, &entry)) {
      const std::string where = "the model state's metadata of module " + bounded_repr(module);
      if (!PyUnicode_Check(module)) tc::value_error("the model state's module metadata names a module " + bounded_repr(module));
      if (!PyDict_Check(entry)) tc::value_error(where + " is " + a_type(entry) + ", not a mapping");
      Py_ssize_t at = 0;
      PyObject *key, *value;
      while (PyDict_Next(entry, &at, &key, &value)) {
        if (!is_text(key, "version"))
          tc::value_error(where + " holds " + bounded_repr(key) + "; a checkpoint's module metadata holds only versions");
        if (!int64_value(value)) tc::value_error(where + " has a version that is " + a_type(value) + ", not an integer");
      }
    }
  }
  std::vector<std::string> shown;
  size_t mismatches = 0;
  auto note = [&](std::string line) {
    if (++mismatches <= 5) shown.push_back(std::move(line));
  };
  auto saved_text = [](PyObject* value) {
    return THPVariable_Check(value) ? shape_text(THPVariable_Unpack(value).sizes()) : a_type(value) + ", not a tensor";
  };
  Py_ssize_t pos = 0;
  PyObject *name, *value;
  while (PyDict_Next(state.ptr(), &pos, &name, &value))
    if (!PyUnicode_Check(name)) tc::value_error("the model state has a key that is not a name: " + bounded_repr(name));
  pos = 0;
  while (PyDict_Next(current.ptr(), &pos, &name, &value)) {
    PyObject* saved = dict_item(state, name);
    const std::string model_shape = THPVariable_Check(value) ? shape_text(THPVariable_Unpack(value).sizes()) : "?";
    if (!saved)
      note(quote_name(name) + ": not in the checkpoint, model " + model_shape);
    else if (!THPVariable_Check(saved) || saved_text(saved) != model_shape)
      note(quote_name(name) + ": saved " + saved_text(saved) + ", model " + model_shape);
  }
  pos = 0;
  while (PyDict_Next(state.ptr(), &pos, &name, &value))
    if (!dict_item(current, name)) note(quote_name(name) + ": saved " + saved_text(value) + ", not in the model");
  if (mismatches == 0) return;
  std::string message = "the checkpoint's model state does not fit this model (" + std::to_string(mismatches) +
                        (mismatches == 1 ? " mismatch):" : " mismatches):");
  for (const std::string& line : shown) message += "\n    " + line;
  if (mismatches > shown.size()) message += "\n    … and " + std::to_string(mismatches - shown.size()) + " more";
  tc::value_error(message);
}

// Whether no element of a view appears twice in it: with its dimensions
// ordered by stride, each stride passes what the smaller ones reach. (Every
// view PyTorch writes passes; one that fails is no tensor a training step may
// update in place.)
bool distinct_elements(const torch::Tensor& t) {
  std::vector<std::pair<int64_t, int64_t>> dims;  // (stride, size) of the dimensions longer than 1
  for (int64_t d = 0; d < t.dim(); ++d)
    if (t.size(d) > 1) dims.emplace_back(t.stride(d), t.size(d));
  std::sort(dims.begin(), dims.end());
  int64_t reach = 0;
  for (const auto& dim : dims) {
    if (dim.first <= reach) return false;
    reach += dim.first * (dim.second - 1);
  }
  return true;
}

// The record's optimizer state, checked against the optimizer it is loaded
// into: as many parameter groups of the same sizes (PyTorch's own messages),
// group settings like the optimizer's, and per-parameter state whose tensors
// have their parameter's shape (a scalar "step") and memory of their own. A
// view showing an element twice is refused (the next in-place update would
// fail); tensors sharing one storage are given copies. Returns the state to
// load, the record itself unchanged.
py::dict checked_optimizer_state(py::handle saved, py::handle optimizer) {
  if (!PyDict_Check(saved.ptr())) tc::value_error("the optimizer state is " + a_type(saved) + ", not a mapping");
  py::object saved_groups = saved[py::str("param_groups")];
  py::object saved_state = saved[py::str("state")];
  py::list groups = optimizer.attr("param_groups");
  if (!PyList_Check(saved_groups.ptr()) && !PyTuple_Check(saved_groups.ptr()))
    tc::value_error("the optimizer state's param_groups is " + a_type(saved_groups) + ", not a list");
  if (PySequence_Fast_GET_SIZE(saved_groups.ptr()) != static_cast<Py_ssize_t>(groups.size()))
    tc::value_error("loaded state dict has a different number of parameter groups");

  std::unordered_map<long long, py::object> params;  // saved index -> the optimizer's parameter
  py::list new_groups;
  for (size_t g = 0; g < groups.size(); ++g) {
    py::handle group = PySequence_Fast_GET_ITEM(saved_groups.ptr(), static_cast<Py_ssize_t>(g));
    const std::string where = "the optimizer state's param_groups[" + std::to_string(g) + "]";
    if (!PyDict_Check(group.ptr())) tc::value_error(where + " is " + a_type(group) + ", not a mapping");
    py::dict mine = groups[g];
    py::object ids = group[py::str("params")];
    py::list own = mine["params"];
    if (!PyList_Check(ids.ptr())) tc::value_error(where + "'s params is " + a_type(ids) + ", not a list");
    if (PyList_GET_SIZE(ids.ptr()) != static_cast<Py_ssize_t>(own.size()))
      tc::value_error("loaded state dict contains a parameter group that doesn't match the size of optimizer's group");
    for (size_t i = 0; i < own.size(); ++i) {
      long long id = 0;
      py::handle saved_id = PyList_GET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i));
      if (!int64_value(saved_id, &id)) tc::value_error(where + " names a parameter " + bounded_repr(saved_id));
      if (!params.emplace(id, own[i]).second) tc::value_error("the optimizer state names parameter " + std::to_string(id) + " twice");
    }
    ValueWalk walk{where, "this optimizer's own group"};
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(group.ptr(), &pos, &key, &value)) {
      if (is_text(key, "params")) continue;
      if (!PyUnicode_Check(key)) tc::value_error(where + " has a key " + bounded_repr(key) + " that is not a name");
      walk.enter_key(key);
      if (PyObject* current = dict_item(mine, key))
        check_like(value, current, walk);
      else
        check_plain(value, walk);  // a setting of another PyTorch version
      walk.leave();
    }
    new_groups.append(tc::steal(PyDict_Copy(group.ptr())));
  }

  if (!PyDict_Check(saved_state.ptr()))
    tc::value_error("the optimizer state's state is " + a_type(saved_state) + ", not a mapping");
  std::unordered_map<const c10::StorageImpl*, int> views;  // state tensors per storage
  Py_ssize_t pos = 0;
  PyObject *id, *entry;
  while (PyDict_Next(saved_state.ptr(), &pos, &id, &entry)) {
    long long index = 0;
    if (!int64_value(id, &index) || !params.count(index))
      tc::value_error("the optimizer state holds state for parameter " + bounded_repr(id) + ", which no parameter group holds");
    if (!PyDict_Check(entry))
      tc::value_error("the optimizer state of parameter " + std::to_string(index) + " is " + a_type(entry) + ", not a mapping");
    Py_ssize_t at = 0;
    PyObject *name, *value;
    while (PyDict_Next(entry, &at, &name, &value))
      if (THPVariable_Check(value)) ++views[THPVariable_Unpack(value).storage().unsafeGetStorageImpl()];
  }
  py::dict new_state;
  pos = 0;
  while (PyDict_Next(saved_state.ptr(), &pos, &id, &entry)) {
    long long index = 0;
    int64_value(id, &index);
    const torch::Tensor& param = THPVariable_Unpack(params[index].ptr());
    py::dict new_entry;
    Py_ssize_t at = 0;
    PyObject *name, *value;
    while (PyDict_Next(entry, &at, &name, &value)) {
      const std::string where = "the optimizer state's " + bounded_repr(name) + " of parameter " + std::to_string(index);
      if (!PyUnicode_Check(name)) tc::value_error("the optimizer state of parameter " + std::to_string(index) + " has a key " + bounded_repr(name));
      py::object kept = py::reinterpret_borrow<py::object>(value);
      if (THPVariable_Check(value)) {
        torch::Tensor t = THPVariable_Unpack(value);
        if (is_text(name, "step")) {
          if (t.dim() != 0) tc::value_error(where + " has size " + shape_text(t.sizes()) + ", not a single count");
        } else if (t.sizes() != param.sizes()) {
          tc::value_error(where + " has size " + shape_text(t.sizes()) + ", its parameter " + shape_text(param.sizes()));
        }
        if (!distinct_elements(t)) tc::value_error(where + " is a view that shows some elements more than once");
        if (views[t.storage().unsafeGetStorageImpl()] > 1 || t.requires_grad())
          kept = py::cast(views[t.storage().unsafeGetStorageImpl()] > 1 ? t.detach().clone(at::MemoryFormat::Contiguous)
                                                                       : t.detach());
      } else {
        const Kind kind = plain_kind(value);
        if (kind != Kind::kNumber && kind != Kind::kNone)
          tc::value_error(where + " is " + a_type(value) + ", not a tensor or a number");
      }
      new_entry[py::handle(name)] = kept;
    }
    new_state[py::handle(id)] = new_entry;
  }
  py::dict checked;
  checked["state"] = new_state;
  checked["param_groups"] = new_groups;
  return checked;
}

// Objects' attributes as they stand, put back when a restore fails half-way.
// load_state_dict of an optimizer or a scheduler replaces attributes rather
// than changing their values, except for mappings it adds to (an optimizer's
// defaults), whose items are kept too.
struct __attribute__((visibility("hidden"))) AttributeSnapshot {
  std::vector<std::pair<py::object, py::dict>> objects;   // object, copy of its __dict__
  std::vector<std::pair<py::object, py::dict>> mappings;  // a mapping attribute, copy of its items

  void take(py::handle obj) {
    py::dict attributes = obj.attr("__dict__");
    objects.emplace_back(py::reinterpret_borrow<py::object>(obj), tc::steal(PyDict_Copy(attributes.ptr())));
    for (auto item : attributes)
      if (PyDict_CheckExact(item.second.ptr()))
        mappings.emplace_back(py::reinterpret_borrow<py::object>(item.second), tc::steal(PyDict_Copy(item.second.ptr())));
  }
  void restore() const {
    for (const auto& kept : objects) {
      py::dict attributes = kept.first.attr("__dict__");
      attributes.clear();
      for (auto item : kept.second) attributes[item.first] = item.second;
    }
    for (const auto& kept : mappings) {
      py::dict mapping = py::reinterpret_borrow<py::dict>(kept.first);
      mapping.clear();
      for (auto item : kept.second) mapping[item.first] = item.second;
    }
  }
};

// `load` with `state`; when it raises, the snapshot is put back first.
void load_or_restore(py::handle load, py::handle state, const AttributeSnapshot& snapshot) {
  try {
    load(state);
  } catch (...) {
    try {
      snapshot.restore();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// Whether the record's scheduler entry asks for a restore: present, not None
// and not empty. A value of another kind (a tensor) counts as present, so that
// its restore fails with a message of its own rather than on its truth value.
bool scheduler_entry_given(py::handle entry) {
  if (!entry || entry.is_none()) return false;
  const Kind kind = plain_kind(entry);
  if (kind == Kind::kMapping || kind == Kind::kSequence || kind == Kind::kText || kind == Kind::kNumber)
    return tc::truthy(entry);
  return true;
}

// The epoch loop reports an epoch (its "train" split) before it saves, and
// only then advances current_epoch: a checkpoint whose history already holds
// its own epoch's training report resumes with the next epoch.
bool epoch_finished(py::handle history, py::handle epoch) {
  if (!PyLong_Check(epoch.ptr()) || PyBool_Check(epoch.ptr()) || !py::isinstance<py::list>(history))
    return false;
  for (py::handle entry : history) {
    if (!py::isinstance<py::dict>(entry)) continue;
    py::dict e = py::reinterpret_borrow<py::dict>(entry);
    if (e.contains("epoch") && e.contains("train") && py::object(e[py::str("epoch")]).equal(py::reinterpret_borrow<py::object>(epoch))) return true;
  }
  return false;
}

void load_checkpoint(py::object self, py::object filename) {
  py::object path = join(self.attr("checkpoint_dir"), filename);
  if (!tc::truthy(path.attr("exists")())) tc::file_not_found("No checkpoint found at " + tc::str(path));

  py::dict record = read_record(path, self.attr("device"));

  std::vector<std::pair<std::string, bool>> status;
  auto guarded = [&](const char* component, const char* label, const std::function<void()>& restore) {
    std::string error;
    try {
      restore();
      status.emplace_back(component, true);
      return true;
    } catch (py::error_already_set& e) {
      if (!ordinary_error(e)) throw;
      error = error_text(e);
    } catch (const c10::Error& e) {
      error = cut_text(e.what_without_backtrace(), 1000);
    } catch (const std::exception& e) {
      error = cut_text(e.what(), 1000);
    }
    tc::print("Warning: Failed to load " + std::string(label) + " state: " + error);
    status.emplace_back(component, false);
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
      try {
        load(previous);
      } catch (py::error_already_set&) {
      }
      throw;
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
    py::dict state = checked_optimizer_state(saved, optimizer);
    AttributeSnapshot snapshot;
    snapshot.take(optimizer);
    load_or_restore(load, state, snapshot);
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
      snapshot.take(scheduler);
      py::object inner = tc::attr_or(scheduler, "_schedulers", py::none());
      if (PyList_Check(inner.ptr()))
        for (py::handle s : inner) snapshot.take(s);
      // SequentialLR's load_state_dict takes entries out of the mapping it is given.
      load_or_restore(load, tc::steal(PyDict_Copy(saved.ptr())), snapshot);
    });
  }
  guarded("scaler", "scaler", [&] {
    py::object scaler = self.attr("scaler");
    py::object load = scaler.attr("load_state_dict");
    py::object saved = record[py::str("scaler_state_dict")];
    py::object current = scaler.attr("state_dict")();
    ValueWalk walk{"the scaler state", "this scaler's own state"};
    if (!PyDict_Check(saved.ptr())) tc::value_error("the scaler state is " + a_type(saved) + ", not a mapping");
    if (PyDict_Check(current.ptr()) && PyDict_Size(current.ptr()) > 0)
      check_like(saved, current, walk);
    else
      check_plain(saved, walk);  // a disabled scaler, whose restore ignores the state
    try {
      load(saved);
    } catch (...) {
      try {
        if (PyDict_Check(current.ptr()) && PyDict_Size(current.ptr()) > 0) load(current);
      } catch (py::error_already_set&) {
      }
      throw;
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
  for (const auto& s : status) {
    std::string& list = s.second ? ok : failed;
    list += (list.empty() ? "" : ", ") + s.first;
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
