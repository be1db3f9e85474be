// Checks of a checkpoint record's components against the trainer's own
// model, optimizer, scheduler and scaler, made before each load_state_dict
// runs and, for the optimizer and the scheduler, once it has run (their next
// step must run), and the snapshots that put a component back when its
// restore fails. Included only by fenwold.cpp.
#pragma once

#include "common/torch_api.h"
#include <ATen/ops/zeros.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/pyutil.h"
#include "tessarin/trainers/fenwold_reader.h"

namespace fenwold {
namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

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
// number and a string a string; None may replace a string or a flag, and a
// number or a string may replace None.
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
      // None stands in for a flag (PyTorch's optimizers take None for their
      // foreach and fused switches), never for a rate, a count or a factor.
      if (got != want && !(got == Kind::kNone && PyBool_Check(current.ptr()))) differs();
      break;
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

// ---------------------------------------------------------------------------
// What an optimizer's next step needs
//
// Which entries an optimizer keeps for each parameter, and of which kind, is
// learned from the optimizer itself rather than from a list per class: a
// throw-away optimizer of the same class, with a group's settings as the
// record leaves them and a tiny parameter of each element type, device and
// number of dimensions among the group's parameters, takes two steps on zero
// gradients. What its state then holds is what a restored state must hold:
// the same entries, tensors of the parameter's shape and element type (or of
// the probe's own shape and type, for a step count), numbers where it keeps
// numbers. Settings with which the probe cannot step, where the optimizer's
// own settings can, are named. Groups whose settings differ only in the size
// of their numbers (one group per parameter, each with its own rate) share
// one probe.

// "this AdamW": an optimizer or a scheduler, for messages.
std::string owner_words(py::handle component) {
  return "this " + cut_text(Py_TYPE(component.ptr())->tp_name, kQuoteLimit);
}

// One entry of the state a probe's step kept for a parameter.
struct EntrySpec {
  bool tensor = false;
  Kind kind = Kind::kOther;        // of a value that is not a tensor
  bool param_shaped = false;       // a tensor of its parameter's shape, else of `sizes`
  std::vector<int64_t> sizes{};
  c10::ScalarType dtype = c10::ScalarType::Undefined;
  bool param_device = true;        // on its parameter's device, else on `device`
  c10::Device device = c10::Device(c10::kCPU);
};

struct StepEntry {
  std::string name;
  py::object key;  // the name as a Python string
  EntrySpec spec;
};
using StepTemplate = std::vector<StepEntry>;  // in the order the step made them

const EntrySpec* find_entry(const StepTemplate* tmpl, py::handle name) {
  if (!tmpl || !PyUnicode_Check(name.ptr())) return nullptr;
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
  if (!text) throw py::error_already_set();
  for (const StepEntry& e : *tmpl)
    if (std::string_view(text, static_cast<size_t>(n)) == e.name) return &e.spec;
  return nullptr;
}

// Parameters that one probe stands for: alike in element type, device and
// number of dimensions.
std::string param_class(const torch::Tensor& p) {
  return std::string(c10::toString(p.scalar_type())) + " " + p.device().str() + " " + std::to_string(p.dim());
}

// The shape of a group setting's value: None, the flag itself, a number's
// sign, a string, a list of such shapes; what a step may depend on beyond a
// rate's size.
void append_signature(py::handle v, std::string& out) {
  PyObject* p = v.ptr();
  long long n = 0;
  if (p == Py_None) {
    out += 'N';
  } else if (PyBool_Check(p)) {
    out += p == Py_True ? 'T' : 'F';
  } else if (PyFloat_Check(p)) {
    const double x = PyFloat_AS_DOUBLE(p);
    out += x > 0 ? '+' : x < 0 ? '-' : x == 0 ? '0' : '?';
  } else if (int64_value(v, &n)) {
    out += n > 0 ? '+' : n < 0 ? '-' : '0';
  } else if (PyLong_Check(p)) {
    out += 'L';
  } else if (PyUnicode_Check(p)) {
    out += 's';
  } else if (PyList_Check(p) || PyTuple_Check(p)) {
    out += '[';
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i) append_signature(PySequence_Fast_GET_ITEM(p, i), out);
    out += ']';
  } else {
    out += '<';
    out += Py_TYPE(p)->tp_name;
    out += '>';
  }
}

// A parameter like `like` in element type, device and number of dimensions,
// of two elements at most, with a zero gradient.
py::object probe_parameter(const torch::Tensor& like) {
  std::vector<int64_t> shape(static_cast<size_t>(like.dim()), 1);
  if (!shape.empty()) shape[0] = 2;
  torch::Tensor p = at::zeros(shape, like.options());
  p.set_requires_grad(true);
  p.mutable_grad() = at::zeros(shape, like.options());
  return py::cast(p);
}

EntrySpec entry_spec(py::handle value, const torch::Tensor& param) {
  EntrySpec spec;
  if (!THPVariable_Check(value.ptr())) {
    spec.kind = plain_kind(value);
    return spec;
  }
  const torch::Tensor& t = THPVariable_Unpack(value.ptr());
  spec.tensor = true;
  spec.param_shaped = t.sizes() == param.sizes();
  spec.sizes = t.sizes().vec();
  spec.dtype = t.scalar_type();
  spec.param_device = t.device() == param.device();
  spec.device = t.device();
  return spec;
}

// The entries of `entry`, a parameter's state, as a template.
StepTemplate step_template(py::handle entry, const torch::Tensor& param) {
  StepTemplate made;
  if (!entry || !PyDict_Check(entry.ptr())) return made;
  Py_ssize_t pos = 0;
  PyObject *name, *value;
  while (PyDict_Next(entry.ptr(), &pos, &name, &value))
    if (PyUnicode_Check(name))
      made.push_back({tc::str(name), py::reinterpret_borrow<py::object>(name), entry_spec(value, param)});
  return made;
}

// Two steps of a throw-away optimizer of `optimizer`'s class over `like.size()`
// new parameters, one like each of `like`, in one group of `settings`. Fills
// `made` with the state it kept for each; false, with the kind of error, when
// it cannot be built or stepped.
bool probe_steps(py::handle optimizer, py::handle settings, const std::vector<torch::Tensor>& like,
                 std::vector<StepTemplate>& made, std::string& error) {
  try {
    py::list params;
    for (const torch::Tensor& t : like) params.append(probe_parameter(t));
    py::dict group = tc::steal(PyDict_Copy(settings.ptr()));
    group["params"] = params;
    py::list groups;
    groups.append(group);
    py::object probe = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(optimizer.ptr())))(groups);
    // A step may read the optimizer's defaults (how a fresh state is made): those of the optimizer itself.
    py::object mine = optimizer.attr("defaults"), its = probe.attr("defaults");
    if (PyDict_Check(mine.ptr()) && PyDict_Check(its.ptr())) {
      PyDict_Clear(its.ptr());
      if (PyDict_Update(its.ptr(), mine.ptr()) < 0) throw py::error_already_set();
    }
    // The class's own step, below the wrapper through which PyTorch 2 runs
    // the step hooks registered for every optimizer: the probe is no step of
    // the user's.
    py::object step = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(probe.ptr()))).attr("step");
    if (tc::truthy(tc::attr_or(step, "hooked", py::bool_(false)))) step = step.attr("__wrapped__");
    py::cpp_function closure([] { return 0.0; });  // for the kinds whose step needs one
    step(probe, closure);
    step(probe, closure);
    py::object state = probe.attr("state");
    made.clear();
    for (size_t i = 0; i < like.size(); ++i) {
      PyObject* entry = PyDict_Check(state.ptr()) ? dict_item(state, params[i]) : nullptr;
      made.push_back(step_template(entry, THPVariable_Unpack(params[i].ptr())));
    }
    return true;
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    error = tc::str(py::handle(e.type()).attr("__name__"));
  } catch (const c10::Error&) {
    error = "RuntimeError";
  }
  return false;
}

constexpr size_t kProbeKinds = 64;     // kinds of group settings probed at most
constexpr size_t kSettingTrials = 64;  // settings of a group tried in the optimizer's own place at most

// What each parameter group's step needs, by group and kind of parameter.
struct __attribute__((visibility("hidden"))) StepProbes {
  std::string owner;                    // "this AdamW"
  std::vector<size_t> group_signature;  // per parameter group: its probe
  std::vector<std::unordered_map<std::string, StepTemplate>> templates;  // per probe, by parameter class

  const StepTemplate* find(size_t group, const torch::Tensor& param) const {
    if (group >= group_signature.size()) return nullptr;
    const auto& by_class = templates[group_signature[group]];
    auto found = by_class.find(param_class(param));
    return found == by_class.end() ? nullptr : &found->second;
  }
};

// Probes `optimizer`'s step for each kind of group that the record's groups
// (`saved_groups`, already checked against `groups`, the optimizer's own;
// `loaded`, the same as load_state_dict will leave them, or None) make. A
// group whose settings keep the probe from stepping, where the
// optimizer's own settings step, is refused, naming the setting. An
// optimizer that cannot be probed (a class built with other arguments, a step
// that needs more than zero gradients) is held to the state it keeps itself,
// for the parameters it has stepped.
StepProbes probe_optimizer_steps(py::handle optimizer, py::handle saved_groups, py::handle loaded,
                                 const py::list& groups) {
  StepProbes probes;
  probes.owner = owner_words(optimizer);
  struct Probe {
    size_t group;                                             // the first group it stands for
    std::vector<std::pair<std::string, torch::Tensor>> like;  // a parameter of each class
  };
  std::vector<Probe> found;
  std::unordered_map<std::string, size_t> by_signature;
  // Per group: its settings as loaded, or its own with the record's over them
  // (a "params" entry in them is the probe's to replace).
  std::vector<py::object> settings;
  for (size_t g = 0; g < groups.size(); ++g) {
    py::dict mine = groups[g];
    py::object merged;
    if (PyList_Check(loaded.ptr())) {
      merged = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(loaded.ptr(), static_cast<Py_ssize_t>(g)));
    } else {
      merged = tc::steal(PyDict_Copy(mine.ptr()));
      py::handle group = PySequence_Fast_GET_ITEM(saved_groups.ptr(), static_cast<Py_ssize_t>(g));
      if (PyDict_Update(merged.ptr(), group.ptr()) < 0) throw py::error_already_set();
    }
    std::string signature;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(merged.ptr(), &pos, &key, &value)) {
      // Settings this optimizer's groups do not have are no settings its step reads.
      if (is_text(key, "params") || !dict_item(mine, key)) continue;
      Py_ssize_t n = 0;
      const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
      signature += name ? std::string(name, static_cast<size_t>(n)) : bounded_repr(key);
      signature += '=';
      append_signature(value, signature);
      signature += ";";
    }
    auto it = by_signature.emplace(signature, found.size());
    if (it.second && found.size() == kProbeKinds)
      tc::value_error("the optimizer state's param_groups hold more than " + std::to_string(kProbeKinds) +
                      " kinds of settings");
    if (it.second) found.push_back({g, {}});
    probes.group_signature.push_back(it.first->second);
    Probe& probe = found[it.first->second];
    py::object params = mine["params"];
    if (PyList_Check(params.ptr()))
      for (py::handle p : params) {
        if (!THPVariable_Check(p.ptr())) continue;
        const torch::Tensor& t = THPVariable_Unpack(p.ptr());
        std::string kind = param_class(t);
        if (std::none_of(probe.like.begin(), probe.like.end(), [&](const auto& l) { return l.first == kind; }))
          probe.like.emplace_back(std::move(kind), t);
      }
    settings.push_back(std::move(merged));
  }

  probes.templates.resize(found.size());
  for (size_t s = 0; s < found.size(); ++s) {
    const Probe& probe = found[s];
    if (probe.like.empty()) continue;
    std::vector<torch::Tensor> like;
    for (const auto& l : probe.like) like.push_back(l.second);
    std::vector<StepTemplate> made, unused;
    std::string error, unused_error;
    auto keep = [&](const std::vector<StepTemplate>& templates) {
      for (size_t i = 0; i < like.size(); ++i) probes.templates[s].emplace(probe.like[i].first, templates[i]);
    };
    if (probe_steps(optimizer, settings[probe.group], like, made, error)) {
      keep(made);
      continue;
    }
    py::object own = groups[probe.group];
    if (!probe_steps(optimizer, own, like, unused, unused_error)) {
      py::object state = optimizer.attr("state");
      for (size_t i = 0; i < like.size() && PyDict_Check(state.ptr()); ++i) {
        PyObject* entry = dict_item(state, py::cast(like[i]));
        if (entry && PyDict_Check(entry) && PyDict_Size(entry) > 0)
          probes.templates[s].emplace(probe.like[i].first, step_template(entry, like[i]));
      }
      continue;
    }
    const std::string where = "the optimizer state's param_groups[" + std::to_string(probe.group) + "]";
    const std::string device = like[0].device().str();
    py::handle group = PySequence_Fast_GET_ITEM(saved_groups.ptr(), static_cast<Py_ssize_t>(probe.group));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (size_t tried = 0; PyDict_Next(group.ptr(), &pos, &key, &value) && tried < kSettingTrials;) {
      if (is_text(key, "params")) continue;
      PyObject* mine = dict_item(own, key);
      if (mine) {
        const int same = PyObject_RichCompareBool(value, mine, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) continue;
      }
      ++tried;
      py::dict trial = tc::steal(PyDict_Copy(settings[probe.group].ptr()));
      if (mine ? PyDict_SetItem(trial.ptr(), key, mine) < 0 : PyDict_DelItem(trial.ptr(), key) < 0)
        throw py::error_already_set();
      if (probe_steps(optimizer, trial, like, unused, unused_error))
        tc::value_error(where + "'s " + quote_name(key) + " is " + bounded_repr(value) + ", with which " + probes.owner +
                        " cannot step on " + device);
    }
    tc::value_error(where + " does not let " + probes.owner + " step on " + device + " (" + error + ")");
  }
  return probes;
}

// The record's groups `saved_groups` as load_state_dict leaves them, which
// ends with the optimizer class's __setstate__: that fills in settings that
// other PyTorch versions lack. Here it runs on a bare instance of the class
// holding the groups' settings alone. None when that cannot be done.
py::object loaded_groups(py::handle optimizer, py::handle saved_groups) {
  try {
    py::list groups, none;
    for (Py_ssize_t g = 0; g < PySequence_Fast_GET_SIZE(saved_groups.ptr()); ++g) {
      py::dict group = tc::steal(PyDict_Copy(PySequence_Fast_GET_ITEM(saved_groups.ptr(), g)));
      group["params"] = none;
      groups.append(group);
    }
    py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(optimizer.ptr())));
    py::object bare = tc::builtin("object").attr("__new__")(cls);
    py::object defaults = optimizer.attr("defaults");
    py::dict state;
    state["defaults"] = PyDict_Check(defaults.ptr()) ? tc::steal(PyDict_Copy(defaults.ptr())) : defaults;
    state["state"] = py::dict();
    state["param_groups"] = groups;
    bare.attr("__setstate__")(state);
    return bare.attr("param_groups");
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    return py::none();
  }
}

// Every one of `groups` (as loaded) has each setting of the optimizer's own
// group in its place (`own`) that is one of the optimizer's `defaults`: its
// hyperparameters, which another kind of optimizer's state lacks in part.
// (Not every key of the defaults is in every group: PyTorch 1.13 adds
// "differentiable" to an AdamW's defaults alone.)
void check_settings(py::handle groups, const py::list& own, py::handle defaults, const std::string& owner) {
  if (!PyList_Check(groups.ptr()) || !PyDict_Check(defaults.ptr())) return;
  for (Py_ssize_t g = 0; g < PyList_GET_SIZE(groups.ptr()) && g < static_cast<Py_ssize_t>(own.size()); ++g) {
    py::handle group = PyList_GET_ITEM(groups.ptr(), g), mine = own[static_cast<size_t>(g)];
    if (!PyDict_Check(group.ptr()) || !PyDict_Check(mine.ptr())) continue;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(mine.ptr(), &pos, &key, &value))
      if (dict_item(defaults, key) && !dict_item(group, key))
        tc::value_error("the optimizer state's param_groups[" + std::to_string(g) + "] lacks " + bounded_repr(key) +
                        ", a setting of every group of " + owner);
  }
}

// A parameter's state entry `value` against what the step keeps there.
// Before the load (`loaded` false) a moment may still be of another floating
// type (load_state_dict casts it to the parameter's) and a step count a plain
// number (which this PyTorch turns into a tensor); after it, each is as the
// step keeps it.
void check_entry(py::handle value, const EntrySpec& spec, const torch::Tensor& param, const std::string& where,
                 const std::string& owner, bool loaded) {
  const std::string keeps = " as " + owner + "'s step keeps it";
  if (!spec.tensor) {
    if (spec.kind == Kind::kNumber && plain_kind(value) != Kind::kNumber)
      tc::value_error(where + " is " + a_type(value) + ", not a number" + keeps);
    return;
  }
  if (!THPVariable_Check(value.ptr())) {
    if (!loaded && !spec.param_shaped && plain_kind(value) == Kind::kNumber && !PyBool_Check(value.ptr())) return;
    tc::value_error(where + " is " + a_type(value) + ", not a tensor" + keeps);
  }
  const torch::Tensor& t = THPVariable_Unpack(value.ptr());
  if (spec.param_shaped && t.sizes() != param.sizes())
    tc::value_error(where + " has size " + shape_text(t.sizes()) + ", its parameter " + shape_text(param.sizes()));
  if (!spec.param_shaped && t.sizes() != c10::IntArrayRef(spec.sizes))
    tc::value_error(where + " has size " + shape_text(t.sizes()) + ", not " + shape_text(spec.sizes) + keeps);
  const c10::ScalarType dtype = t.scalar_type();
  const bool real = c10::isFloatingType(dtype), spec_real = c10::isFloatingType(spec.dtype);
  bool fits = dtype == spec.dtype;
  if (spec.param_shaped && !loaded) fits = fits || (real && spec_real);
  if (!spec.param_shaped) fits = fits || (real && spec_real && c10::elementSize(dtype) >= c10::elementSize(spec.dtype));
  if (!fits)
    tc::value_error(where + " is a torch." + dtype_name(dtype) + " tensor, not torch." + dtype_name(spec.dtype) + keeps);
  const c10::Device device = spec.param_device ? param.device() : spec.device;
  if (loaded && t.device() != device)
    tc::value_error(where + " is on " + t.device().str() + ", not on " + device.str() + keeps);
}

// Whether the step reads the entry it keeps as `spec` (one it keeps as None
// it never reads: SGD's momentum buffer without momentum, on PyTorch 1.13).
bool read_by_step(const EntrySpec& spec) { return spec.tensor || spec.kind != Kind::kNone; }

// A parameter's state `entry` that is not empty holds every entry the step
// reads.
void require_entries(py::handle entry, const StepTemplate& tmpl, const std::string& number, const std::string& owner) {
  for (const StepEntry& e : tmpl)
    if (read_by_step(e.spec) && !dict_item(entry, e.key))
      tc::value_error("the optimizer state of parameter " + number + " has no " + bounded_repr(e.key) + ", which " +
                      owner + "'s step reads");
}

struct ParamRef {
  py::object param;
  size_t group;
};

// The record's optimizer state as checked before its load, and what the
// loaded optimizer must hold before it is reported loaded.
struct __attribute__((visibility("hidden"))) OptimizerRestore {
  py::dict state;                   // what load_state_dict is given
  StepProbes steps;
  py::list own_groups;              // the optimizer's groups before the load
  py::object defaults;              // a copy of its defaults before the load
  std::unordered_map<PyObject*, long long> index;  // parameter -> its number in the record

  // The optimizer after load_state_dict (its class's own defaults for settings
  // of other PyTorch versions filled in): every group has every setting of the
  // optimizer's kind (another kind's state lacks some), and each parameter
  // that has state has every entry the step keeps, as it keeps it.
  void check_loaded(py::handle optimizer) const {
    py::object groups = optimizer.attr("param_groups");
    if (!PyList_Check(groups.ptr())) return;
    check_settings(groups, own_groups, defaults, steps.owner);
    py::object state = optimizer.attr("state");
    if (!PyDict_Check(state.ptr())) return;
    for (Py_ssize_t g = 0; g < PyList_GET_SIZE(groups.ptr()); ++g) {
      py::handle group = PyList_GET_ITEM(groups.ptr(), g);
      PyObject* params = PyDict_Check(group.ptr()) ? dict_item(group, py::str("params")) : nullptr;
      if (!params || !PyList_Check(params)) continue;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params); ++i) {
        PyObject* p = PyList_GET_ITEM(params, i);
        PyObject* entry = dict_item(state, p);
        if (!entry || !PyDict_Check(entry) || PyDict_Size(entry) == 0 || !THPVariable_Check(p)) continue;
        const torch::Tensor& param = THPVariable_Unpack(p);
        const StepTemplate* tmpl = steps.find(static_cast<size_t>(g), param);
        if (!tmpl) continue;
        auto known = index.find(p);
        const std::string number = known == index.end() ? "?" : std::to_string(known->second);
        require_entries(entry, *tmpl, number, steps.owner);
        for (const StepEntry& e : *tmpl)
          if (read_by_step(e.spec))
            check_entry(dict_item(entry, e.key), e.spec, param,
                        "the optimizer state's " + bounded_repr(e.key) + " of parameter " + number, steps.owner, true);
      }
    }
  }
};

// The record's optimizer state, checked against the optimizer it is loaded
// into: as many parameter groups of the same sizes (PyTorch's own messages),
// group settings like the optimizer's and with which its step runs, and
// per-parameter state whose entries are as the step keeps them (tensors of
// their parameter's shape, or a step count) with memory of their own. A view
// showing an element twice is refused (the next in-place update would fail);
// tensors sharing one storage are given copies. Returns the state to load,
// the record itself unchanged, and what to check once it is loaded.
OptimizerRestore checked_optimizer_state(py::handle saved, py::handle optimizer) {
  if (!PyDict_Check(saved.ptr())) tc::value_error("the optimizer state is " + a_type(saved) + ", not a mapping");
  py::object saved_groups = saved[py::str("param_groups")];
  py::object saved_state = saved[py::str("state")];
  py::list groups = optimizer.attr("param_groups");
  if (!PyList_Check(saved_groups.ptr()) && !PyTuple_Check(saved_groups.ptr()))
    tc::value_error("the optimizer state's param_groups is " + a_type(saved_groups) + ", not a list");
  if (PySequence_Fast_GET_SIZE(saved_groups.ptr()) != static_cast<Py_ssize_t>(groups.size()))
    tc::value_error("loaded state dict has a different number of parameter groups");

  OptimizerRestore restore;
  std::unordered_map<long long, ParamRef> params;  // saved index -> the optimizer's parameter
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
      if (!params.emplace(id, ParamRef{own[i], g}).second)
        tc::value_error("the optimizer state names parameter " + std::to_string(id) + " twice");
      restore.index[own[i].ptr()] = id;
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
  py::object defaults = optimizer.attr("defaults");
  restore.own_groups = groups;
  restore.defaults = PyDict_Check(defaults.ptr()) ? tc::steal(PyDict_Copy(defaults.ptr())) : py::none();
  py::object loaded = loaded_groups(optimizer, saved_groups);
  check_settings(loaded, groups, restore.defaults, owner_words(optimizer));
  restore.steps = probe_optimizer_steps(optimizer, saved_groups, loaded, groups);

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
    const ParamRef& ref = params[index];
    const torch::Tensor& param = THPVariable_Unpack(ref.param.ptr());
    const StepTemplate* tmpl = restore.steps.find(ref.group, param);
    py::dict new_entry;
    Py_ssize_t at = 0;
    PyObject *name, *value;
    while (PyDict_Next(entry, &at, &name, &value)) {
      const std::string where = "the optimizer state's " + bounded_repr(name) + " of parameter " + std::to_string(index);
      if (!PyUnicode_Check(name)) tc::value_error("the optimizer state of parameter " + std::to_string(index) + " has a key " + bounded_repr(name));
      const EntrySpec* spec = find_entry(tmpl, name);
      py::object kept = py::reinterpret_borrow<py::object>(value);
      if (THPVariable_Check(value)) {
        torch::Tensor t = THPVariable_Unpack(value);
        if (spec && spec->tensor) {
          check_entry(value, *spec, param, where, restore.steps.owner, false);
        } else if (is_text(name, "step")) {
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
        if (spec) check_entry(value, *spec, param, where, restore.steps.owner, false);
      }
      new_entry[py::handle(name)] = kept;
    }
    if (tmpl && PyDict_Size(entry) > 0) require_entries(entry, *tmpl, std::to_string(index), restore.steps.owner);
    new_state[py::handle(id)] = new_entry;
  }
  restore.state["state"] = new_state;
  restore.state["param_groups"] = new_groups;
  return restore;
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

// Undoing a restore that failed part-way
//
// A failure to undo is not hidden: the error raised then carries the
// restore's own error and the undo's, and the component may be left changed.
// An interrupt, in either, passes as it is.

// The error of a restore whose undo failed too.
std::string undo_failed(const std::string& error, const std::string& previous, const std::string& failed) {
  return error + "; putting " + previous + " back failed too: " + failed;
}

// Runs `undo`; the text of its error, or "" when it ran through.
template <typename Undo>
std::string undo_error(Undo&& undo) {
  try {
    undo();
    return "";
  } catch (...) {
    return handled_error_text();
  }
}

// Called while a restore's error is handled: runs `undo`, then raises that
// error again, or, when undoing failed too, one naming both. `previous` says
// what was to be put back ("the optimizer's previous state").
template <typename Undo>
[[noreturn]] void undo_and_rethrow(Undo&& undo, const std::string& previous) {
  std::exception_ptr error = std::current_exception();
  const std::string failed = undo_error(undo);
  if (failed.empty()) std::rethrow_exception(error);
  std::string original;
  try {
    std::rethrow_exception(error);
  } catch (...) {
    original = handled_error_text();
  }
  tc::runtime_error(undo_failed(original, previous, failed));
}

// ---------------------------------------------------------------------------
// What a scheduler's next step needs
//
// A scheduler state is checked value by value against the scheduler's own
// (check_like), and once loaded by stepping a copy of the scheduler, bound to
// a stand-in for its optimizer: twice, and each scheduler of a chain twice on
// its own, so that one a chain hands over to later is stepped too. A state
// that keeps the copy from stepping is refused, naming the value with which
// it cannot step where the scheduler's own value in its place lets it. The
// copy steps with warnings off (entered once per load, catch_warnings making
// Python forget which warnings it has shown once costs little).

constexpr size_t kSchedulerTrials = 64;  // values tried in the scheduler's own place at most

// A stand-in for `optimizer` in a scheduler's copy: copies of its parameter
// groups (a step writes their rates) and a step that does nothing.
py::object stand_in_optimizer(py::handle optimizer) {
  py::object groups = optimizer.attr("param_groups");
  if (!PyList_Check(groups.ptr())) return py::none();
  py::list copies;
  for (py::handle group : groups) {
    if (!PyDict_Check(group.ptr())) return py::none();
    copies.append(tc::steal(PyDict_Copy(group.ptr())));
  }
  return py::module_::import("types").attr("SimpleNamespace")("param_groups"_a = copies,
                                                                 "step"_a = py::cpp_function([] {}));
}

// Whether `v` is plain data (numbers, strings, None, lists and mappings of
// them) of at most kPlainDepth levels.
bool is_plain(py::handle v, int depth = 0) {
  const Kind kind = plain_kind(v);
  if (kind == Kind::kOther || depth > kPlainDepth) return false;
  if (kind == Kind::kSequence)
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v.ptr()); ++i)
      if (!is_plain(PySequence_Fast_GET_ITEM(v.ptr(), i), depth + 1)) return false;
  if (kind == Kind::kMapping) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(v.ptr(), &pos, &key, &value))
      if (!is_plain(key, depth + 1) || !is_plain(value, depth + 1)) return false;
  }
  return true;
}

// A rate function (of LambdaLR, MultiplicativeLR) whose state the scheduler's
// state_dict holds and load_state_dict writes: an object of its own, not a
// plain function.
bool has_own_state(py::handle function) {
  return !PyFunction_Check(function.ptr()) && tc::has_attr(function, "__dict__");
}

// Takes `scheduler`, and the rate functions its restore writes into, into `snapshot`.
void take_scheduler(AttributeSnapshot& snapshot, py::handle scheduler) {
  snapshot.take(scheduler);
  py::object functions = tc::attr_or(scheduler, "lr_lambdas", py::none());
  if (PyList_Check(functions.ptr()))
    for (py::handle function : functions)
      if (has_own_state(function)) snapshot.take(function);
}

// A copy of `scheduler` to step on trial: its plain values copied, bound to
// `stand_in` where it holds `optimizer`, the schedulers it chains copied the
// same way, anything else (a rate function) shared, never copied: a deep
// copy would copy whatever such a function is bound to.
py::object scheduler_copy(py::handle scheduler, py::handle optimizer, py::handle stand_in) {
  py::object deepcopy = py::module_::import("copy").attr("deepcopy");
  py::object clone = tc::builtin("object").attr("__new__")(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(scheduler.ptr()))));
  py::dict attributes = scheduler.attr("__dict__");
  py::dict copied = clone.attr("__dict__");
  for (auto item : attributes) {
    py::handle value = item.second;
    if (value.is(optimizer)) {
      copied[item.first] = stand_in;
    } else if (is_text(item.first, "_schedulers") && PyList_Check(value.ptr())) {
      py::list chain;
      for (py::handle inner : value) chain.append(scheduler_copy(inner, optimizer, stand_in));
      copied[item.first] = chain;
    } else if (is_text(item.first, "lr_lambdas") && PyList_Check(value.ptr())) {
      // LambdaLR's load_state_dict writes into the rate functions that are
      // objects of their own (their __dict__): the copy gets its own.
      py::object shallow = py::module_::import("copy").attr("copy");
      py::list functions;
      for (py::handle function : value)
        functions.append(has_own_state(function) ? shallow(function) : py::reinterpret_borrow<py::object>(function));
      copied[item.first] = functions;
    } else {
      copied[item.first] = is_plain(value) ? deepcopy(value) : py::reinterpret_borrow<py::object>(value);
    }
  }
  return clone;
}

// Steps a copy of `scheduler` (with `state` loaded into it, unless None) as
// said above, its printing (a verbose scheduler's) kept off the console.
// Returns the kind of the error that stopped it, or "" when it stepped or no
// copy of it could be made.
std::string scheduler_step_error(py::handle scheduler, py::handle state) {
  py::object optimizer = tc::attr_or(scheduler, "optimizer", py::none());
  if (optimizer.is_none()) return "";
  py::object stand_in = stand_in_optimizer(optimizer);
  if (stand_in.is_none()) return "";
  py::object copy;
  try {
    copy = scheduler_copy(scheduler, optimizer, stand_in);
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    return "";
  }
  py::object plateau = py::module_::import("torch.optim.lr_scheduler").attr("ReduceLROnPlateau");
  auto step = [&](py::handle s) {
    if (py::isinstance(s, plateau))
      s.attr("step")(std::numeric_limits<double>::quiet_NaN());  // never better: counts a bad epoch
    else
      s.attr("step")();
  };
  // The copy's warnings are about the stand-in (whose step a scheduler finds
  // not to have run), not about the trainer's scheduler.
  py::module_ warnings = py::module_::import("warnings");
  py::object quiet = warnings.attr("catch_warnings")();
  py::object silent = py::module_::import("contextlib").attr("redirect_stdout")(py::module_::import("io").attr("StringIO")());
  try {
    tc::within(quiet, [&] {
      warnings.attr("simplefilter")("ignore");
      return tc::within(silent, [&] {
        if (!state.is_none()) copy.attr("load_state_dict")(tc::steal(PyDict_Copy(state.ptr())));
        step(copy);
        step(copy);
        py::object chain = tc::attr_or(copy, "_schedulers", py::none());
        if (PyList_Check(chain.ptr()))
          for (py::handle inner : chain) {
            step(inner);
            step(inner);
          }
        return true;
      });
    });
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    return tc::str(py::handle(e.type()).attr("__name__"));
  } catch (const c10::Error&) {
    return "RuntimeError";
  }
  return "";
}

// Whether two plain values differ; a missing one differs from any.
bool differs(PyObject* a, PyObject* b) {
  if (!a || !b) return true;
  const int same = PyObject_RichCompareBool(a, b, Py_EQ);
  if (same < 0) throw py::error_already_set();
  return !same;
}

// The refusal of `saved` (with which a copy of `scheduler` failed to step
// with `error`), `current` being the scheduler's own state as it is (again):
// the first value of the record whose own counterpart in its place lets the
// copy step, or the error's kind.
[[noreturn]] void refuse_scheduler_state(py::handle scheduler, py::handle saved, py::handle current,
                                         const std::string& error) {
  const std::string owner = owner_words(scheduler);
  // (key, index in the chain or -1, key within it)
  std::vector<std::tuple<py::object, Py_ssize_t, py::object>> trials;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(saved.ptr(), &pos, &key, &value) && trials.size() < kSchedulerTrials) {
    PyObject* own = PyDict_Check(current.ptr()) ? dict_item(current, key) : nullptr;
    if (is_text(key, "_schedulers") && own && PyList_Check(value) && PyList_Check(own) &&
        PyList_GET_SIZE(value) == PyList_GET_SIZE(own)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        PyObject *inner = PyList_GET_ITEM(value, i), *own_inner = PyList_GET_ITEM(own, i);
        if (!PyDict_Check(inner) || !PyDict_Check(own_inner)) continue;
        Py_ssize_t at = 0;
        PyObject *name, *item;
        while (PyDict_Next(inner, &at, &name, &item) && trials.size() < kSchedulerTrials)
          if (differs(item, dict_item(py::handle(own_inner), name)))
            trials.emplace_back(py::reinterpret_borrow<py::object>(key), i, py::reinterpret_borrow<py::object>(name));
      }
    } else if (differs(value, own)) {
      trials.emplace_back(py::reinterpret_borrow<py::object>(key), -1, py::none());
    }
  }
  for (const auto& trial : trials) {
    const py::object& key = std::get<0>(trial);
    const Py_ssize_t index = std::get<1>(trial);
    const py::object& name = std::get<2>(trial);
    py::dict state = tc::steal(PyDict_Copy(saved.ptr()));
    py::dict target = state;
    py::handle own_holder = current;
    py::handle slot = key;
    if (index >= 0) {
      py::list chain = tc::steal(PySequence_List(saved[key].ptr()));
      py::dict inner = tc::steal(PyDict_Copy(PyList_GET_ITEM(chain.ptr(), index)));
      PyList_SetItem(chain.ptr(), index, inner.inc_ref().ptr());
      state[key] = chain;
      target = inner;
      own_holder = PyList_GET_ITEM(dict_item(current, key), index);
      slot = name;
    }
    PyObject* own = dict_item(own_holder, slot);
    if (own ? PyDict_SetItem(target.ptr(), slot.ptr(), own) < 0 : PyDict_DelItem(target.ptr(), slot.ptr()) < 0)
      throw py::error_already_set();
    if (!scheduler_step_error(scheduler, state).empty()) continue;
    ValueWalk walk{"the scheduler state", ""};
    walk.enter_key(key);
    py::handle shown = dict_item(saved, key);
    if (index >= 0) {
      walk.enter_index(index);
      walk.enter_key(name);
      shown = PyDict_GetItem(PyList_GET_ITEM(shown.ptr(), index), name.ptr());
    }
    tc::value_error(walk.where() + " is " + bounded_repr(shown) + ", with which " + owner + " cannot step");
  }
  tc::value_error("the scheduler state does not let " + owner + " step (" + error + ")");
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
}  // namespace fenwold
