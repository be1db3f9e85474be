// Transformer encoder layer in pre-norm form: bidirectional self-attention
// sub-layer, then feed-forward sub-layer. Normalisation after the last layer of
// a stack belongs to the model.
#include "common/torch_api.h"

#include "common/model.h"

namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

PYBIND11_MODULE(saltrevo, m) {
  py::object Module = tc::bind_model_module(m);
  tc::import_from(m, ".marrowit", {"SelfAttentionLayer", "FeedForwardLayer"});

  m.attr("SelfAttentionEncoderLayer") =
      tc::layer_class(Module, "SelfAttentionEncoderLayer",
                      {{"self_attn", "SelfAttentionLayer", false}, {"ffn", "FeedForwardLayer", true}})
          .doc("Pre-norm Transformer encoder layer (self-attention, feed-forward).\n\n"
               "forward(x (batch, T, d_model), key_padding_mask (batch, T) = None)\n"
               "-> (x (batch, T, d_model), weights (batch, T, T) averaged over heads)")
          .def(
              "forward",
              [](py::object self, py::object x, py::object key_padding_mask) {
                // No attention mask: every position attends to every other.
                py::tuple s = tc::attention_step(self, "self_attn", x, "key_padding_mask"_a = key_padding_mask);
                return tc::feed_forward_step(self, s[0], s[1]);
              },
              py::arg("x"), py::arg("key_padding_mask") = py::none())
          .finish();
}
