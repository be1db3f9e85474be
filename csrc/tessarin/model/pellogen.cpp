// Transformer decoder layers in pre-norm form. They build no masks: the caller
// passes the causal mask (possibly with padding folded in) as attn_mask.
#include <torch/extension.h>

#include "common/model.h"

namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

PYBIND11_MODULE(pellogen, m) {
  py::object Module = tc::bind_model_module(m);
  tc::import_from(m, ".marrowit", {"SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"});

  m.attr("SelfAttentionDecoderLayer") =
      tc::layer_class(Module, "SelfAttentionDecoderLayer",
                      {{"self_attn", "SelfAttentionLayer", false}, {"ffn", "FeedForwardLayer", true}})
          .doc("Pre-norm decoder layer of a decoder-only model (masked self-attention,\n"
               "feed-forward).\n\n"
               "forward(x (batch, L, d_model), key_padding_mask (batch, L) = None,\n"
               "        attn_mask (L, L) = None)\n"
               "-> (x (batch, L, d_model), weights (batch, L, L) averaged over heads)")
          .def(
              "forward",
              [](py::object self, py::object x, py::object key_padding_mask, py::object attn_mask) {
                py::tuple s = tc::attention_step(self, "self_attn", x, "key_padding_mask"_a = key_padding_mask,
                                                 "attn_mask"_a = attn_mask);
                return tc::feed_forward_step(self, s[0], s[1]);
              },
              py::arg("x"), py::arg("key_padding_mask") = py::none(), py::arg("attn_mask") = py::none())
          .finish();

  m.attr("CrossAttentionDecoderLayer") =
      tc::layer_class(Module, "CrossAttentionDecoderLayer",
                      {{"self_attn", "SelfAttentionLayer", false},
                       {"cross_attn", "CrossAttentionLayer", false},
                       {"ffn", "FeedForwardLayer", true}})
          .doc("Pre-norm decoder layer of an encoder-decoder model (masked self-attention,\n"
               "cross-attention over the encoder output, feed-forward).\n\n"
               "forward(x (batch, L, d_model), enc_output (batch, S, d_model),\n"
               "        dec_key_padding_mask (batch, L) = None, enc_key_padding_mask (batch, S) = None,\n"
               "        attn_mask (L, L) = None)\n"
               "-> (x (batch, L, d_model), self weights (batch, L, L), cross weights (batch, L, S))")
          .def(
              "forward",
              [](py::object self, py::object x, py::object enc_output, py::object dec_key_padding_mask,
                 py::object enc_key_padding_mask, py::object attn_mask) {
                py::tuple s = tc::attention_step(self, "self_attn", x, "key_padding_mask"_a = dec_key_padding_mask,
                                                 "attn_mask"_a = attn_mask);
                // The encoder output is attended to unmasked but for its padding.
                py::tuple c = tc::attention_step(self, "cross_attn", s[0], enc_output,
                                                 "key_padding_mask"_a = enc_key_padding_mask,
                                                 "attn_mask"_a = py::none());
                return tc::feed_forward_step(self, c[0], s[1], c[1]);
              },
              py::arg("x"), py::arg("enc_output"), py::arg("dec_key_padding_mask") = py::none(),
              py::arg("enc_key_padding_mask") = py::none(), py::arg("attn_mask") = py::none())
          .finish();
}
