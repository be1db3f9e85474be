// What the model modules (positional encoding, sub-layers, encoder and decoder
// layers, speech front-end) share: their namespace set-up, constructors that
// initialise nn.Module first, and the stacking of pre-norm sub-layers into
// Transformer layers.
//
// Conventions:
// - A model module starts with `Module = bind_model_module(m)`: the module's
//   name is bound (see pyutil.h) and `torch` and `nn` enter its namespace, as
//   `import torch` and `from torch import nn` would put them there. Children
//   are built from nn() (that namespace's `nn`) read when a constructor runs.
// - `Module` is nn.Module as captured at load; `initialiser(Module, &init)`
//   makes an `__init__` that runs its initialisation before `init`.
// - A Transformer layer is a list of sub-layers (LayerChild) under fixed
//   attribute names, built in that order from the classes of the module's
//   namespace; its forward runs attention steps that each return exactly
//   (x, weights), then the feed-forward step on the stream.
#pragma once

#include "common/torch_api.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;

// Binds the module and puts torch and torch.nn into its namespace; returns
// nn.Module, the base of every class of the module.
inline py::object bind_model_module(py::module_& m) {
  bind_module(m);
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = torch.attr("nn");
  return torch.attr("nn").attr("Module");
}

// torch.nn as the module's namespace holds it now.
inline py::object nn() { return module_attr("nn"); }

// `from <relative> import <names>` into the module's namespace.
inline void import_from(py::module_& m, const char* relative, std::initializer_list<const char*> names) {
  py::object source = import_relative(relative);
  for (const char* name : names) m.attr(name) = source.attr(name);
}

// The `__init__` of a class deriving from `Module`: the base's
// initialisation first, then `init(self, args...)`.
template <typename... Args>
auto initialiser(py::object Module, void (*init)(py::object, Args...)) {
  return [Module, init](py::object self, Args... args) {
    Module.attr("__init__")(self);
    init(std::move(self), std::move(args)...);
  };
}

// ---------------------------------------------------------------------------
// Transformer layers stacked from sub-layers

// One sub-layer of a layer: the attribute that holds it (it fixes the
// parameter names), the class read from the module's namespace, and whether it
// is the feed-forward sub-layer (built with d_ff) or an attention sub-layer
// (built with num_heads).
struct LayerChild {
  const char* attr;
  const char* cls;
  bool feed_forward;
};

// A layer class whose constructor (d_model, num_heads, d_ff, dropout=0.1)
// registers `children` in order, each built positionally as
// cls(d_model, num_heads or d_ff, dropout). The caller adds doc and forward.
inline ClassBuilder layer_class(py::object Module, const char* name, std::vector<LayerChild> children) {
  ClassBuilder builder(Module, name, py::str(bound_module_name()));
  builder.def(
      "__init__",
      [Module, children](py::object self, py::object d_model, py::object num_heads, py::object d_ff,
                         py::object dropout) {
        Module.attr("__init__")(self);
        for (const LayerChild& child : children) {
          py::object cls = module_attr(child.cls);
          self.attr(child.attr) = cls(d_model, child.feed_forward ? d_ff : num_heads, dropout);
        }
      },
      py::arg("d_model"), py::arg("num_heads"), py::arg("d_ff"), py::arg("dropout") = 0.1);
  return builder;
}

// Calls the attention sub-layer `child` and takes its result as exactly the
// pair (x, weights); another count is Python's unpacking ValueError.
template <typename... Args>
py::tuple attention_step(py::handle self, const char* child, Args&&... args) {
  return unpack(self.attr(child)(std::forward<Args>(args)...), 2);
}

// The last step of a layer: (ffn(x), weights...).
template <typename... Weights>
py::tuple feed_forward_step(py::handle self, py::handle x, Weights&&... weights) {
  py::object out = self.attr("ffn")(x);
  return py::make_tuple(out, std::forward<Weights>(weights)...);
}

}  // namespace tessarin_common
