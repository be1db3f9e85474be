// Text summary of a model: module tree, output shapes, parameter counts.
//
// torchinfo is the summary of choice but Debian does not package it, so a
// built-in summary with the same calling convention stands in when torchinfo
// cannot be imported. API (namespace tessarin_common):
//
//   py::object summary_function();
//       torchinfo.summary when `import torchinfo` succeeds, else builtin_summary().
//       Modules store it once as their module attribute `summary` at load time
//       and read `m.attr("summary")` when they call it, so tests can swap it.
//   py::object builtin_summary();
//       The built-in summary as a Python callable:
//         summary(model, input_size=None, input_data=None, batch_dim=None, depth=3,
//                 dtypes=None, device=None, verbose=None, mode=None, **kwargs)
//       - input_data: a tensor (model(t)), a list/tuple (model(*items)) or a dict
//         (model(**items)); moved to `device` only when one is given.
//       - input_size: one shape or a list of shapes; each input is made as
//         torch.rand(shape) cast to its entry of `dtypes` (default float32), so
//         integer inputs come out as zeros, exactly as torchinfo makes them. The
//         tensors go to `device`, else to the device of the model's first
//         parameter, else the CPU. `batch_dim` inserts a batch axis of size 1.
//       - Without either input, only the tree and the parameter counts are shown.
//       - The forward pass runs once, without gradients, in evaluation mode
//         unless `mode` is "train" or "same" (each module's own flag), as with
//         torchinfo: a pass in training mode would draw dropout masks from the
//         default generator, move batch statistics and cost a large model
//         several times as much. Afterwards every module has its own flag back
//         and the model its device.
//       - Further keyword arguments go to the model's forward, as with torchinfo.
//       - Returns a ModelSummary whose str() is a plain-ASCII table, with the
//         integer attributes total_params, trainable_params, non_trainable_params.
//         The table fits the terminal's width (120 columns without a terminal):
//         a long output shape continues on the lines below its layer's.
//         The table is also printed unless verbose is 0.
//   py::object model_summary(py::handle model, py::kwargs kwargs);
//       summary_function()(model, **kwargs), for one-off callers.
#pragma once

#include "common/torch_api.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;

namespace summary_detail {
using namespace pybind11::literals;

// 1234567 -> "1,234,567"
inline std::string thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

inline std::string shape_text(const at::Tensor& t) {
  std::string s = "[";
  for (int64_t d = 0; d < t.dim(); ++d) {
    if (d) s += ", ";
    s += std::to_string(t.size(d));
  }
  return s + "]";
}

// What a module returned, as shapes: tensors as [d0, d1, ...], containers
// element by element, packed sequences by the shape of their data.
inline std::string describe(py::handle out, py::handle packed_type) {
  if (out.is_none()) return "--";
  if (THPVariable_Check(out.ptr())) return shape_text(THPVariable_Unpack(out.ptr()));
  if (py::isinstance(out, packed_type)) return "packed " + describe(out.attr("data"), packed_type);
  if (py::isinstance<py::tuple>(out) || py::isinstance<py::list>(out)) {
    std::string s = "(";
    bool first = true;
    for (py::handle item : out) {
      if (!first) s += ", ";
      s += describe(item, packed_type);
      first = false;
    }
    return s + ")";
  }
  if (py::isinstance<py::dict>(out)) {
    std::string s = "{";
    bool first = true;
    for (auto kv : py::reinterpret_borrow<py::dict>(out)) {
      if (!first) s += ", ";
      s += py::str(kv.first).cast<std::string>() + ": " + describe(kv.second, packed_type);
      first = false;
    }
    return s + "}";
  }
  return "--";
}

inline long long count(py::handle parameters) {
  long long n = 0;
  for (py::handle p : parameters) n += THPVariable_Unpack(p.ptr()).numel();
  return n;
}

struct Row {
  py::object module;
  std::string label;
  long long params;
};

// Pre-order walk of the module tree down to `max_depth`. A module at the depth
// limit is charged with its whole subtree, so hidden layers still count.
inline void collect(py::handle module, const std::string& name, int depth, int max_depth,
                    std::vector<Row>& rows, std::unordered_set<PyObject*>& seen) {
  if (!seen.insert(module.ptr()).second) return;
  std::string type = py::str(py::type::handle_of(module).attr("__name__")).cast<std::string>();
  std::string label = std::string(2 * depth, ' ') + (depth == 0 ? type : name + " (" + type + ")");
  bool leaf_here = depth >= max_depth;
  long long params = leaf_here ? count(module.attr("parameters")())
                               : count(module.attr("parameters")("recurse"_a = false));
  rows.push_back({py::reinterpret_borrow<py::object>(module), label, params});
  if (leaf_here) return;
  for (py::handle item : module.attr("named_children")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    collect(pair[1], pair[0].cast<std::string>(), depth + 1, max_depth, rows, seen);
  }
}

// Tensors anywhere inside lists, tuples and dicts moved to `device`.
inline py::object to_device(py::handle value, py::handle device) {
  if (THPVariable_Check(value.ptr())) return value.attr("to")(device);
  if (py::isinstance<py::list>(value)) {
    py::list out;
    for (py::handle v : value) out.append(to_device(v, device));
    return py::object(std::move(out));
  }
  if (py::isinstance<py::tuple>(value)) {
    py::list out;
    for (py::handle v : value) out.append(to_device(v, device));
    return py::tuple(out);
  }
  if (py::isinstance<py::dict>(value)) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(value)) out[kv.first] = to_device(kv.second, device);
    return py::object(std::move(out));
  }
  return py::reinterpret_borrow<py::object>(value);
}

inline bool is_shape(py::handle v) {
  if (!(py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v))) return false;
  for (py::handle d : v)
    if (!py::isinstance<py::int_>(d)) return false;
  return true;
}

// The input tensors that torchinfo would make from sizes and dtypes.
inline py::tuple inputs_from_sizes(py::handle model, py::handle input_size, py::handle dtypes,
                                   py::handle batch_dim, py::handle device) {
  py::module_ torch = py::module_::import("torch");
  py::list shapes;
  if (is_shape(input_size)) {
    shapes.append(input_size);
  } else if (py::isinstance<py::tuple>(input_size) || py::isinstance<py::list>(input_size)) {
    for (py::handle s : input_size) {
      if (!is_shape(s)) value_error("input_size must be a shape or a list of shapes of integers");
      shapes.append(s);
    }
  } else {
    value_error("input_size must be a shape or a list of shapes of integers");
  }
  py::list types;
  if (dtypes.is_none()) {
    for (size_t i = 0; i < shapes.size(); ++i) types.append(torch.attr("float32"));
  } else {
    for (py::handle t : dtypes) types.append(t);
    if (types.size() != shapes.size()) value_error("dtypes must hold one entry per input size");
  }
  py::object where = py::reinterpret_borrow<py::object>(device);
  if (where.is_none()) {
    where = torch.attr("device")("cpu");
    for (py::handle p : model.attr("parameters")()) {
      where = p.attr("device");
      break;
    }
  }
  py::list made;
  for (size_t i = 0; i < shapes.size(); ++i) {
    py::object t = torch.attr("rand")(*py::tuple(shapes[i]));
    if (!batch_dim.is_none()) t = t.attr("unsqueeze")(batch_dim);
    made.append(t.attr("to")("device"_a = where, "dtype"_a = types[i]));
  }
  return py::tuple(made);
}

// Puts train/eval flags back as they were, also when the forward pass fails.
struct ModeGuard {
  std::vector<std::pair<py::object, py::object>> saved;
  ~ModeGuard() {
    for (auto& s : saved) {
      try {
        s.first.attr("training") = s.second;
      } catch (...) {
      }
    }
  }
};

// Removes the forward hooks, also when the forward pass fails.
struct HookGuard {
  std::vector<py::object> handles;
  ~HookGuard() {
    for (auto& h : handles) {
      try {
        h.attr("remove")();
      } catch (...) {
      }
    }
  }
};

// The width the table fits: the terminal's (COLUMNS, else the terminal of
// standard output), 120 columns when there is none.
inline size_t table_width() {
  py::object size =
      py::module_::import("shutil").attr("get_terminal_size")("fallback"_a = py::make_tuple(120, 24));
  const long long columns = to_index(size.attr("columns"));
  return columns > 0 ? static_cast<size_t>(columns) : 120;
}

inline std::string without_trailing_spaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The places a shape text may break, from the most to the least preferred:
// between the members of a container, also after a dict key, also inside a
// tensor shape. The pieces keep their separators.
enum class Break { members, keys, shapes };

inline std::vector<std::string> pieces_of(const std::string& text, Break where) {
  std::vector<std::string> pieces;
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    if (text[i] == ']') --depth;
    const bool outside = depth == 0 || where == Break::shapes;
    const bool separator = text[i] == ',' || (text[i] == ':' && where != Break::members);
    if (separator && text[i + 1] == ' ' && outside) {
      pieces.push_back(text.substr(start, i + 2 - start));
      start = i + 2;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// An output-shape text as lines of at most `width` characters, broken at the
// most preferred places that make it fit (so each tensor shape stays whole
// where the width allows); a word too long for any line is cut.
inline std::vector<std::string> wrap_shape(const std::string& text, size_t width, Break where = Break::members) {
  if (text.size() <= width) return {text};
  std::vector<std::string> lines;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) lines.push_back(without_trailing_spaces(current));
    current.clear();
  };
  for (const std::string& piece : pieces_of(text, where)) {
    if (without_trailing_spaces(current + piece).size() <= width) {
      current += piece;
      continue;
    }
    flush();
    const std::string word = without_trailing_spaces(piece);
    if (word.size() <= width) {
      current = piece;
      continue;
    }
    std::vector<std::string> parts;
    if (where != Break::shapes) {
      parts = wrap_shape(word, width, where == Break::members ? Break::keys : Break::shapes);
    } else {
      for (size_t at = 0; at < word.size(); at += width) parts.push_back(word.substr(at, width));
    }
    lines.insert(lines.end(), parts.begin(), parts.end() - 1);
    current = parts.back() + (piece.back() == ' ' ? " " : "");
  }
  flush();
  return lines;
}

// The table fits the terminal's width: the layer column keeps its tree whole,
// the parameter counts stay in their column, and a long output shape continues
// on the lines below its layer's.
inline std::string render(const std::vector<Row>& rows,
                          const std::unordered_map<PyObject*, std::string>& shapes, long long total,
                          long long trainable) {
  const std::string h1 = "Layer (type)", h2 = "Output Shape", h3 = "Param #", gap = "    ";
  std::vector<std::string> shape_col, param_col;
  size_t w1 = h1.size(), w2 = h2.size(), w3 = h3.size();
  for (const Row& r : rows) {
    auto it = shapes.find(r.module.ptr());
    shape_col.push_back(it == shapes.end() ? "--" : it->second);
    param_col.push_back(r.params > 0 ? thousands(r.params) : "--");
    w1 = std::max(w1, r.label.size());
    w2 = std::max(w2, shape_col.back().size());
    w3 = std::max(w3, param_col.back().size());
  }
  const size_t fixed = w1 + w3 + 2 * gap.size();
  const size_t width = table_width();
  const size_t narrowest = std::max<size_t>(h2.size(), 16);
  if (fixed + w2 > width) w2 = std::max(narrowest, width > fixed ? width - fixed : 0);
  auto line = [&](const std::string& a, const std::string& b, const std::string& c) {
    return a + std::string(w1 - a.size(), ' ') + gap + b + std::string(w2 - b.size(), ' ') + gap +
           std::string(w3 - c.size(), ' ') + c + "\n";
  };
  std::string rule = std::string(w1 + w2 + w3 + 2 * gap.size(), '=') + "\n";
  std::string text = rule + line(h1, h2, h3) + rule;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> wrapped = wrap_shape(shape_col[i], w2);
    text += line(rows[i].label, wrapped[0], param_col[i]);
    for (size_t k = 1; k < wrapped.size(); ++k)
      text += std::string(w1, ' ') + gap + wrapped[k] + "\n";
  }
  text += rule;
  text += "Total params: " + thousands(total) + "\n";
  text += "Trainable params: " + thousands(trainable) + "\n";
  text += "Non-trainable params: " + thousands(total - trainable) + "\n";
  text += std::string(rule.size() - 1, '=');
  return text;
}

inline py::object run(py::object result_cls, py::object model, py::object input_size,
                      py::object input_data, py::object batch_dim, py::object depth_obj,
                      py::object dtypes, py::object device, py::object verbose, py::object mode,
                      py::kwargs kwargs) {
  for (const char* unsupported : {"col_names", "col_width", "row_settings"}) {
    if (kwargs.contains(unsupported))
      raise(PyExc_TypeError, std::string("the built-in model summary has a fixed layout; '") +
                                 unsupported + "' is not supported");
  }
  // Only an optimisation in torchinfo; meaningless here.
  if (kwargs.contains("cache_forward_pass")) PyDict_DelItemString(kwargs.ptr(), "cache_forward_pass");
  if (!input_size.is_none() && !input_data.is_none())
    value_error("Only one of input_data and input_size may be given");
  // Any Python integer: a depth beyond the tree's own is the whole tree.
  const py::int_ deepest(1 << 20);
  if (depth_obj < py::int_(0)) value_error("depth must not be negative");
  const int depth = static_cast<int>(depth_obj > deepest ? to_index(deepest) : to_index(depth_obj));

  std::vector<Row> rows;
  std::unordered_set<PyObject*> seen;
  collect(model, "", 0, depth, rows, seen);

  long long total = 0, trainable = 0;
  for (py::handle p : model.attr("parameters")()) {
    long long n = THPVariable_Unpack(p.ptr()).numel();
    total += n;
    if (p.attr("requires_grad").cast<bool>()) trainable += n;
  }

  auto shapes = std::make_shared<std::unordered_map<PyObject*, std::string>>();
  bool has_input = !input_size.is_none() || !input_data.is_none();
  if (has_input) {
    py::tuple args;
    py::dict fwd_kwargs;
    if (!input_data.is_none()) {
      py::object data = device.is_none() ? input_data : to_device(input_data, device);
      if (py::isinstance<py::dict>(data)) {
        fwd_kwargs = py::dict(data);
      } else if (py::isinstance<py::list>(data) || py::isinstance<py::tuple>(data)) {
        args = py::tuple(data);
      } else {
        args = py::make_tuple(data);
      }
    } else {
      args = inputs_from_sizes(model, input_size, dtypes, batch_dim, device);
    }
    for (auto kv : kwargs) fwd_kwargs[kv.first] = kv.second;

    ModeGuard mode_guard;
    if (!mode.equal(py::str("same"))) {
      const bool train = mode.equal(py::str("train"));
      if (!train && !mode.is_none() && !mode.equal(py::str("eval")))
        value_error("mode must be 'train', 'eval' or 'same'");
      for (py::handle mod : model.attr("modules")())
        mode_guard.saved.emplace_back(py::reinterpret_borrow<py::object>(mod),
                                       py::object(mod.attr("training")));
      model.attr("train")(train);
    }

    py::object packed_type = py::module_::import("torch.nn.utils.rnn").attr("PackedSequence");
    HookGuard hooks;
    py::cpp_function hook([shapes, packed_type](py::handle mod, py::handle, py::handle out) {
      // A module called several times keeps the shape of its first call.
      if (!shapes->count(mod.ptr())) shapes->emplace(mod.ptr(), describe(out, packed_type));
    });
    for (const Row& r : rows) hooks.handles.push_back(r.module.attr("register_forward_hook")(hook));

    torch::NoGradGuard no_grad;
    model(*args, **fwd_kwargs);
  }

  std::string text = render(rows, *shapes, total, trainable);
  py::object result = result_cls();
  result.attr("text") = py::str(text);
  result.attr("total_params") = py::int_(total);
  result.attr("trainable_params") = py::int_(trainable);
  result.attr("non_trainable_params") = py::int_(total - trainable);
  bool quiet = !verbose.is_none() && verbose.equal(py::int_(0));
  if (!quiet) print(text);
  return result;
}

}  // namespace summary_detail

inline py::object builtin_summary() {
  py::object result_cls =
      ClassBuilder(py::module_::import("builtins").attr("object"), "ModelSummary",
                   py::str("tessarin_common"))
          .doc("Result of the built-in model summary; str() gives the table.")
          .def("__str__", [](py::object self) { return self.attr("text"); })
          .def("__repr__", [](py::object self) { return self.attr("text"); })
          .finish();
  return py::cpp_function(
      [result_cls](py::object model, py::object input_size, py::object input_data,
                   py::object batch_dim, py::object depth, py::object dtypes, py::object device,
                   py::object verbose, py::object mode, py::kwargs kwargs) {
        return summary_detail::run(result_cls, std::move(model), std::move(input_size),
                                   std::move(input_data), std::move(batch_dim), std::move(depth),
                                   std::move(dtypes), std::move(device), std::move(verbose),
                                   std::move(mode), std::move(kwargs));
      },
      py::name("summary"), py::arg("model"), py::arg("input_size") = py::none(),
      py::arg("input_data") = py::none(), py::arg("batch_dim") = py::none(), py::arg("depth") = 3,
      py::arg("dtypes") = py::none(), py::arg("device") = py::none(),
      py::arg("verbose") = py::none(), py::arg("mode") = py::none(),
      py::doc("Built-in model summary (used when torchinfo is not installed): module tree,\n"
              "output shapes of one no-grad forward pass (in evaluation mode unless mode is\n"
              "'train' or 'same'), parameter counts and totals."));
}

inline py::object summary_function() {
  try {
    return py::module_::import("torchinfo").attr("summary");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return builtin_summary();
}

inline py::object model_summary(py::handle model, py::kwargs kwargs) {
  return summary_function()(model, **kwargs);
}

}  // namespace tessarin_common
