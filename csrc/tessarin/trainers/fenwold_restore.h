// Checks of a checkpoint record's components against the trainer's own
// model, optimizer, scheduler and scaler, made before each load_state_dict
// runs, and the snapshots that put a component back when its restore fails.
// Included only by fenwold.cpp.
#pragma once

#include "common/torch_api.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/pyutil.h"
#include "tessarin/trainers/fenwold_reader.h"

namespace fenwold {
namespace py = pybind11;
namespace tc = tessarin_common;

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

// Undoing a restore that failed part-way
//
// A failure to undo is not hidden: the error raised then carries the
// restore's own error and the undo's, and the component may be left changed.
// An interrupt, in either, passes as it is.

// The text of the exception being handled, as a warning line shows it; an
// interrupt or exit request is raised again.
std::string handled_error_text() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    if (!ordinary_error(e)) throw;
    return error_text(e);
  } catch (const c10::Error& e) {
    return cut_text(e.what_without_backtrace(), 1000);
  } catch (const std::exception& e) {
    return cut_text(e.what(), 1000);
  }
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
  tc::runtime_error(original + "; putting " + previous + " back failed too: " + failed);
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
