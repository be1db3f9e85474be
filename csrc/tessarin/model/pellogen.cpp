// Transformer decoder layers in pre-norm form. They build no masks: the caller
// passes the causal mask (possibly with padding folded in) as attn_mask.
#include "common/torch_api.h"

#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/isa.h"
#include "common/model.h"

namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

namespace pellogen {

// Single-query attention over kept keys and values, the inner loop of
// step-by-step decoding: each row and head reads its keys and its values once,
// with the products and the softmax kept in a small buffer of the length.
// Arithmetic is float32 (bfloat16 inputs are widened); the weights are
// exp(s - max) times the reciprocal of their sum, as PyTorch's softmax forms
// them. The vector code is compiled once per instruction set (common/isa.h).

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,fma")
namespace isa_avx512 {
#define PA_LANES 16
#include "pellogen_attend.inc"
#undef PA_LANES
}  // namespace isa_avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace isa_avx2 {
#define PA_LANES 8
#include "pellogen_attend.inc"
#undef PA_LANES
}  // namespace isa_avx2
#pragma GCC pop_options

namespace isa_baseline {
#define PA_LANES 4
#include "pellogen_attend.inc"
#undef PA_LANES
}  // namespace isa_baseline

// q (rows, d_model) scaled queries; keys and values (rows, capacity, d_model)
// of which the first `length` positions are attended to; d_model splits into
// `heads` heads. Returns (rows, d_model) in the dtype of q.
torch::Tensor attend_one(torch::Tensor q, torch::Tensor keys, torch::Tensor values, int64_t length,
                         int64_t heads) {
  TORCH_CHECK(q.dim() == 2 && keys.dim() == 3 && values.sizes() == keys.sizes(),
              "expected q (rows, d_model) and keys, values (rows, capacity, d_model)");
  TORCH_CHECK(q.size(0) == keys.size(0) && q.size(1) == keys.size(2),
              "q and the kept keys disagree in rows or width");
  TORCH_CHECK(q.device().is_cpu() && keys.device().is_cpu() && values.device().is_cpu(),
              "single-query attention runs on the CPU");
  const auto dtype = keys.scalar_type();
  TORCH_CHECK(dtype == torch::kFloat32 || dtype == torch::kBFloat16,
              "single-query attention takes float32 or bfloat16, got ", dtype);
  TORCH_CHECK(q.scalar_type() == dtype && values.scalar_type() == dtype,
              "q, keys and values must share their dtype");
  TORCH_CHECK(keys.is_contiguous() && values.is_contiguous(), "kept keys and values must be contiguous");
  TORCH_CHECK(heads > 0 && q.size(1) % heads == 0, "d_model ", q.size(1), " does not split into ", heads,
              " heads");
  TORCH_CHECK(length >= 1 && length <= keys.size(1), "length ", length, " outside 1..", keys.size(1));
  const int64_t rows = q.size(0), d = q.size(1), capacity = keys.size(1), head_dim = d / heads;
  torch::Tensor qf = q.to(torch::kFloat32).contiguous();
  torch::Tensor out = torch::empty({rows, d}, qf.options());
  const float* qp = qf.data_ptr<float>();
  float* op = out.data_ptr<float>();
  const bool bf16 = dtype == torch::kBFloat16;
  const char* kp = static_cast<const char*>(keys.data_ptr());
  const char* vp = static_cast<const char*>(values.data_ptr());
  const size_t row_bytes = static_cast<size_t>(capacity) * d * (bf16 ? 2 : 4);
  // A task is one row with all its heads, which streams the row's kept keys
  // and values in order; with fewer rows than threads the heads of a row are
  // split over tasks.
  const int64_t threads = at::get_num_threads();
  const int64_t split =
      std::clamp<int64_t>((threads + rows - 1) / std::max<int64_t>(rows, 1), 1, heads);
  const int64_t per_part = (heads + split - 1) / split;
  const int64_t parts = (heads + per_part - 1) / per_part;
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, length * per_part * head_dim));
  at::parallel_for(0, rows * parts, grain, [&](int64_t begin, int64_t end) {
    std::vector<float> scores(per_part * length);
    for (int64_t i = begin; i < end; ++i) {
      const int64_t r = i / parts, h0 = (i % parts) * per_part;
      const int64_t nh = std::min(per_part, heads - h0);
      const float* qr = qp + r * d;
      float* o = op + r * d;
      if (bf16) {
        const auto* k = reinterpret_cast<const uint16_t*>(kp + r * row_bytes);
        const auto* v = reinterpret_cast<const uint16_t*>(vp + r * row_bytes);
        TESSARIN_ISA_DISPATCH(attend_bf16(qr, k, v, d, length, head_dim, h0, nh, scores.data(), o));
      } else {
        const auto* k = reinterpret_cast<const float*>(kp + r * row_bytes);
        const auto* v = reinterpret_cast<const float*>(vp + r * row_bytes);
        TESSARIN_ISA_DISPATCH(attend_f32(qr, k, v, d, length, head_dim, h0, nh, scores.data(), o));
      }
    }
  });
  return bf16 ? out.to(torch::kBFloat16) : out;
}

}  // namespace pellogen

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

  tc::def_function(m, "_attend_one", &pellogen::attend_one, py::arg("q"), py::arg("keys"), py::arg("values"),
                   py::arg("length"), py::arg("heads"),
                   "softmax(q keys^T) values for one scaled query per row over the first `length` kept\n"
                   "positions: q (rows, d_model), keys and values (rows, capacity, d_model) -> (rows, d_model).");
  tc::def_isa_functions(m, "the attention kernels");
}
