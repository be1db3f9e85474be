// Transformer encoder layer in pre-norm form: bidirectional self-attention
// sub-layer, then feed-forward sub-layer. Normalisation after the last layer of
// a stack belongs to the model.
#include <torch/extension.h>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

PYBIND11_MODULE(saltrevo, m) {
  tc::bind_module(m);
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = torch.attr("nn");
  py::object sub = tc::import_relative(".marrowit");
  m.attr("SelfAttentionLayer") = sub.attr("SelfAttentionLayer");
  m.attr("FeedForwardLayer") = sub.attr("FeedForwardLayer");
  py::object Module = torch.attr("nn").attr("Module");

  m.attr("SelfAttentionEncoderLayer") =
      tc::ClassBuilder(Module, "SelfAttentionEncoderLayer", m.attr("__name__"))
          .doc("Pre-norm Transformer encoder layer (self-attention, feed-forward).\n\n"
               "forward(x (batch, T, d_model), key_padding_mask (batch, T) = None)\n"
               "-> (x (batch, T, d_model), weights (batch, T, T) averaged over heads)")
          .def(
              "__init__",
              [Module](py::object self, py::object d_model, py::object num_heads, py::object d_ff,
                       py::object dropout) {
                Module.attr("__init__")(self);
                self.attr("self_attn") = tc::module_attr("SelfAttentionLayer")(d_model, num_heads, dropout);
                self.attr("ffn") = tc::module_attr("FeedForwardLayer")(d_model, d_ff, dropout);
              },
              py::arg("d_model"), py::arg("num_heads"), py::arg("d_ff"), py::arg("dropout") = 0.1)
          .def(
              "forward",
              [](py::object self, py::object x, py::object key_padding_mask) {
                py::tuple pair = tc::unpack(
                    self.attr("self_attn")(x, "key_padding_mask"_a = key_padding_mask), 2);
                return py::make_tuple(self.attr("ffn")(pair[0]), pair[1]);
              },
              py::arg("x"), py::arg("key_padding_mask") = py::none())
          .finish();
}
