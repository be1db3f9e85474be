// Pre-norm residual sub-layers: x + dropout(block(norm(x))).
//
// The children are the stock torch.nn modules, registered in a fixed order so
// parameter names (mha.in_proj_weight, ffn.0.weight, norm.bias, ...) and the
// state_dict layout are PyTorch's own. Children are called through their Python
// call so module hooks keep working; the residual arithmetic is ATen.
#include "common/torch_api.h"

#include "common/model.h"

namespace marrowit {
namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;
using tc::ClassBuilder;

// Serves both attention layers: whether a layer attends to itself or to another sequence is
// decided in its forward, so the two have identical children and parameter names.
// MultiheadAttention needs d_model to be divisible by num_heads, so d_model 512 with 8 heads gives
// 64 per head.
void init_attention(py::object self, py::object d_model, py::object num_heads, py::object dropout) {
  py::object tnn = tc::nn();
  // The rate passed here acts on the attention weights inside mha, while the separate dropout
  // child below acts on the block's output. With batch_first, tensors are (batch, T, d_model);
  // without it mha would read the batch axis as time.
  self.attr("mha") = tnn.attr("MultiheadAttention")("embed_dim"_a = d_model, "num_heads"_a = num_heads,
                                                    "dropout"_a = dropout, "batch_first"_a = true);
  self.attr("norm") = tnn.attr("LayerNorm")(d_model);
  self.attr("dropout") = tnn.attr("Dropout")(dropout);
}

void init_feed_forward(py::object self, py::object d_model, py::object d_ff, py::object dropout) {
  py::object tnn = tc::nn();
  // One statement per child: each draws its initial weights in the order
  // Python builds them.
  py::object expand = tnn.attr("Linear")(d_model, d_ff);
  // GELU and Dropout hold no parameters and draw no random numbers when built, so only the two
  // Linear statements have an order that affects the initial weights.
  py::object activation = tnn.attr("GELU")();
  py::object inner_dropout = tnn.attr("Dropout")(dropout);
  py::object project = tnn.attr("Linear")(d_ff, d_model);
  // Sequential names its children by position, so the weights live under ffn.0 and ffn.3.
  // Inserting or removing a module between them renumbers the second Linear and breaks loading of
  // saved state_dicts.
  self.attr("ffn") = tnn.attr("Sequential")(expand, activation, inner_dropout, project);
  self.attr("norm") = tnn.attr("LayerNorm")(d_model);
  self.attr("dropout") = tnn.attr("Dropout")(dropout);
}

// Runs mha(query, key, value) with head-averaged weights and adds the residual.
py::tuple attend(py::handle self, const py::object& x, const py::object& query, const py::object& kv,
                 const py::object& key_padding_mask, const py::object& attn_mask) {
  // Key and value are the same tensor. Without need_weights mha returns None in place of the
  // weights, and without averaging they would carry an extra heads axis. In a boolean mask True
  // marks a position that may not be attended to.
  py::object out = self.attr("mha")("query"_a = query, "key"_a = kv, "value"_a = kv,
                                    "key_padding_mask"_a = key_padding_mask, "attn_mask"_a = attn_mask,
                                    "need_weights"_a = true, "average_attn_weights"_a = true);
  py::tuple pair = tc::unpack(out, 2);
  // The residual is the x from before the norm, so the input passes through the sub-layer
  // unscaled.
  torch::Tensor residual = x.cast<torch::Tensor>();
  torch::Tensor dropped = self.attr("dropout")(pair[0]).cast<torch::Tensor>();
  // Only the block output went through dropout; the weights in pair[1] are handed on as mha
  // returned them.
  return py::make_tuple(residual + dropped, pair[1]);
}

}  // namespace marrowit

PYBIND11_MODULE(marrowit, m) {
  using namespace marrowit;
  py::object Module = tc::bind_model_module(m);
  py::object module_name = m.attr("__name__");

  m.attr("SelfAttentionLayer") =
      ClassBuilder(Module, "SelfAttentionLayer", module_name)
          .doc("Pre-norm multi-head self-attention sub-layer.\n\n"
               "forward(x (batch, T, d_model), key_padding_mask (batch, T) = None,\n"
               "        attn_mask (T, T) = None)\n"
               "-> (x (batch, T, d_model), weights (batch, T, T) averaged over heads)")
          .def("__init__", tc::initialiser(Module, &init_attention), py::arg("d_model"), py::arg("num_heads"), py::arg("dropout") = 0.0)
          .def(
              "forward",
              [](py::object self, py::object x, py::object key_padding_mask, py::object attn_mask) {
                // The norm runs once and its result serves as query, key and value, while the raw
                // x goes along separately for the residual.
                py::object x_norm = self.attr("norm")(x);
                return attend(self, x, x_norm, x_norm, key_padding_mask, attn_mask);
              },
              py::arg("x"), py::arg("key_padding_mask") = py::none(), py::arg("attn_mask") = py::none())
          .finish();

  m.attr("CrossAttentionLayer") =
      ClassBuilder(Module, "CrossAttentionLayer", module_name)
          .doc("Pre-norm multi-head cross-attention sub-layer: queries from norm(x), keys and\n"
               "values from y as given.\n\n"
               "forward(x (batch, Tx, d_model), y (batch, Ty, d_model),\n"
               "        key_padding_mask (batch, Ty) = None, attn_mask (Tx, Ty) = None)\n"
               "-> (x (batch, Tx, d_model), weights (batch, Tx, Ty) averaged over heads)")
          .def("__init__", tc::initialiser(Module, &init_attention), py::arg("d_model"), py::arg("num_heads"), py::arg("dropout") = 0.0)
          .def(
              "forward",
              [](py::object self, py::object x, py::object y, py::object key_padding_mask,
                 py::object attn_mask) {
                py::object x_norm = self.attr("norm")(x);
                // Only x is normalised here. y reaches mha unchanged, so any normalisation of it
                // has to happen before the call. The result keeps the length of x, since each
                // query position gives one output position.
                return attend(self, x, x_norm, y, key_padding_mask, attn_mask);
              },
              py::arg("x"), py::arg("y"), py::arg("key_padding_mask") = py::none(),
              py::arg("attn_mask") = py::none())
          .finish();

  m.attr("FeedForwardLayer") =
      ClassBuilder(Module, "FeedForwardLayer", module_name)
          .doc("Pre-norm position-wise feed-forward sub-layer (Linear, GELU, Dropout, Linear).\n\n"
               "forward(x (batch, T, d_model)) -> (batch, T, d_model)")
          .def("__init__", tc::initialiser(Module, &init_feed_forward), py::arg("d_model"), py::arg("d_ff"),
               py::arg("dropout") = 0.0)
          .def(
              "forward",
              [](py::object self, py::object x) {
                // The same pre-norm order as in attend: norm, block, dropout, then the sum with
                // the untouched x. There are no weights to report, so a bare tensor is returned
                // instead of a tuple.
                py::object x_ffn = self.attr("ffn")(self.attr("norm")(x));
                torch::Tensor residual = x.cast<torch::Tensor>();
                return residual + self.attr("dropout")(x_ffn).cast<torch::Tensor>();
              },
              py::arg("x"))
          .finish();
}
