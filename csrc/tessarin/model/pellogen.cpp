// Transformer decoder layers in pre-norm form. They build no masks: the caller
// passes the causal mask (possibly with padding folded in) as attn_mask.
#include <torch/extension.h>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

PYBIND11_MODULE(pellogen, m) {
  tc::bind_module(m);
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = torch.attr("nn");
  py::object sub = tc::import_relative(".marrowit");
  m.attr("SelfAttentionLayer") = sub.attr("SelfAttentionLayer");
  m.attr("CrossAttentionLayer") = sub.attr("CrossAttentionLayer");
  m.attr("FeedForwardLayer") = sub.attr("FeedForwardLayer");
  py::object Module = torch.attr("nn").attr("Module");
  py::object module_name = m.attr("__name__");

  m.attr("SelfAttentionDecoderLayer") =
      tc::ClassBuilder(Module, "SelfAttentionDecoderLayer", module_name)
          .doc("Pre-norm decoder layer of a decoder-only model (masked self-attention,\n"
               "feed-forward).\n\n"
               "forward(x (batch, L, d_model), key_padding_mask (batch, L) = None,\n"
               "        attn_mask (L, L) = None)\n"
               "-> (x (batch, L, d_model), weights (batch, L, L) averaged over heads)")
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
              [](py::object self, py::object x, py::object key_padding_mask, py::object attn_mask) {
                py::tuple pair = tc::unpack(
                    self.attr("self_attn")(x, "key_padding_mask"_a = key_padding_mask,
                                           "attn_mask"_a = attn_mask),
                    2);
                return py::make_tuple(self.attr("ffn")(pair[0]), pair[1]);
              },
              py::arg("x"), py::arg("key_padding_mask") = py::none(), py::arg("attn_mask") = py::none())
          .finish();

  m.attr("CrossAttentionDecoderLayer") =
      tc::ClassBuilder(Module, "CrossAttentionDecoderLayer", module_name)
          .doc("Pre-norm decoder layer of an encoder-decoder model (masked self-attention,\n"
               "cross-attention over the encoder output, feed-forward).\n\n"
               "forward(x (batch, L, d_model), enc_output (batch, S, d_model),\n"
               "        dec_key_padding_mask (batch, L) = None, enc_key_padding_mask (batch, S) = None,\n"
               "        attn_mask (L, L) = None)\n"
               "-> (x (batch, L, d_model), self weights (batch, L, L), cross weights (batch, L, S))")
          .def(
              "__init__",
              [Module](py::object self, py::object d_model, py::object num_heads, py::object d_ff,
                       py::object dropout) {
                Module.attr("__init__")(self);
                self.attr("self_attn") = tc::module_attr("SelfAttentionLayer")(d_model, num_heads, dropout);
                self.attr("cross_attn") = tc::module_attr("CrossAttentionLayer")(d_model, num_heads, dropout);
                self.attr("ffn") = tc::module_attr("FeedForwardLayer")(d_model, d_ff, dropout);
              },
              py::arg("d_model"), py::arg("num_heads"), py::arg("d_ff"), py::arg("dropout") = 0.1)
          .def(
              "forward",
              [](py::object self, py::object x, py::object enc_output, py::object dec_key_padding_mask,
                 py::object enc_key_padding_mask, py::object attn_mask) {
                py::tuple s = tc::unpack(
                    self.attr("self_attn")(x, "key_padding_mask"_a = dec_key_padding_mask,
                                           "attn_mask"_a = attn_mask),
                    2);
                py::tuple c = tc::unpack(
                    self.attr("cross_attn")(s[0], enc_output, "key_padding_mask"_a = enc_key_padding_mask,
                                            "attn_mask"_a = py::none()),
                    2);
                return py::make_tuple(self.attr("ffn")(c[0]), s[1], c[1]);
              },
              py::arg("x"), py::arg("enc_output"), py::arg("dec_key_padding_mask") = py::none(),
              py::arg("enc_key_padding_mask") = py::none(), py::arg("attn_mask") = py::none())
          .finish();
}
