// CPU kernels of the convolutional front-end's fast path: the exact GELU and
// its derivative, and the first convolution fused with its GELU, for float32
// and bfloat16 tensors.
//
// The vector code (gorvath_simd.inc) is compiled three times, for AVX-512,
// AVX2 and the x86-64 baseline, each in a target region of its own, and the
// widest set the CPU runs is chosen when the module loads. The module itself
// is built for the baseline, so it loads on any x86-64 machine.
//
// Work is split with at::parallel_for (PyTorch's own thread pool); the weight
// gradients are summed per fixed block of rows and the blocks added in order,
// so results do not depend on the number of threads.
#pragma once

#include "common/torch_api.h"

#include <ATen/Parallel.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/full.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/gelu_backward.h>
#include <ATen/ops/isinf.h>
#include <ATen/ops/isnan.h>
#include <ATen/ops/ne.h>
#include <ATen/ops/ones_like.h>
#include <ATen/ops/pow.h>
#include <ATen/ops/sin.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common/isa.h"

namespace gorvath {
namespace kernels {

// Largest kernel side the fused first convolution takes.
constexpr int kMaxKernel = 7;

// What the float32 kernels give where PyTorch's GELU is not x Phi(x) taken
// literally: at +-inf, and where its arithmetic overflows. These differ between
// PyTorch versions (1.13 gives GELU(+inf) = +inf and GELU(3e38) = 3e38, 2.6
// NaN and +inf, its x (1 + erf) overflowing from 2^127 on), so they are read
// off the running version's own GELU when the module loads
// (probe_gelu_edges): the fast path then gives what the modules give.
struct GeluEdges {
  float overflow_from = __builtin_inff();  // GELU(x) = +inf for finite x >= this
  float value_pos_inf = __builtin_inff();
  float value_neg_inf = __builtin_nanf("");
  float slope_pos_inf = __builtin_nanf("");
  float slope_neg_inf = __builtin_nanf("");
};

inline GeluEdges& gelu_edges() {
  static GeluEdges edges;
  return edges;
}

struct ConvGeluArgs {
  const float* x;     // (B, T, F) features, already rounded to bfloat16 in bf16 mode
  const float* w;     // (k * k, Cp) packed weights
  const float* bias;  // (Cp)
  int64_t T, F, T1, F1, C, Cp, k, stride;
  bool bf16;                    // bfloat16 arithmetic (autocast)
  const uint16_t* gelu_values;  // bfloat16 only: the tables of GeluTables
  const float* gelu_slopes;
  GeluEdges edges;              // float32 only
};

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,fma")
namespace isa_avx512 {
#define GV_LANES 16
#define GV_ISA 512
#include "gorvath_simd.inc"
#undef GV_LANES
#undef GV_ISA
}  // namespace isa_avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace isa_avx2 {
#define GV_LANES 8
#define GV_ISA 256
#include "gorvath_simd.inc"
#undef GV_LANES
#undef GV_ISA
}  // namespace isa_avx2
#pragma GCC pop_options

namespace isa_baseline {
#define GV_LANES 4
#define GV_ISA 0
#include "gorvath_simd.inc"
#undef GV_LANES
#undef GV_ISA
}  // namespace isa_baseline

using tessarin_common::active_isa;
using tessarin_common::Isa;

// Lane count of the active set: channel blocks are padded to it.
inline int64_t lanes() {
  switch (active_isa()) {
    case Isa::avx512: return isa_avx512::W;
    case Isa::avx2: return isa_avx2::W;
    default: return isa_baseline::W;
  }
}

inline bool is_bf16(const at::Tensor& t) { return t.scalar_type() == at::kBFloat16; }

template <typename F>
void for_each_type(const at::Tensor& t, F&& body) {
  if (is_bf16(t))
    body(reinterpret_cast<uint16_t*>(t.data_ptr()));
  else
    body(t.data_ptr<float>());
}

// The GELU of every bfloat16 value and the slope at it, from PyTorch's own
// kernels: the fast path's bfloat16 results are then PyTorch's bit for bit.
// `values` has one padding entry (a gather reads 32 bits).
//
// PyTorch's bfloat16 GELU backward is the gradient times a slope rounded once,
// but the slope differs between builds and CPUs: some compute it in float32,
// others round every step of it to bfloat16 (its AVX2 kernels in 1.13, for
// one). Both candidates are taken from PyTorch, and a probe of gradients
// against PyTorch's own results picks the one it uses.
struct GeluTables {
  std::vector<uint16_t> values = std::vector<uint16_t>(65537);
  std::vector<float> slopes = std::vector<float>(65536);
};

inline const GeluTables& gelu_tables() {
  static const GeluTables tables = [] {
    c10::InferenceMode no_graph;
    c10::impl::ExcludeDispatchKeyGuard no_autocast(c10::DispatchKey::AutocastCPU);
    GeluTables t;
    at::Tensor every = at::arange(65536, at::TensorOptions().dtype(at::kInt)).to(at::kShort).view(at::kBFloat16);
    at::Tensor values = at::gelu(every).view(at::kShort).contiguous();
    std::memcpy(t.values.data(), values.data_ptr(), 65536 * sizeof(uint16_t));
    at::Tensor wide = every.to(at::kFloat);
    at::Tensor wide_slopes = at::gelu_backward(at::ones_like(wide), wide);
    at::Tensor narrow_slopes = at::gelu_backward(at::ones_like(every), every).to(at::kFloat);
    // Probe: 4096 values spread over every sign and exponent, with gradients of
    // many magnitudes.
    at::Tensor step = at::arange(4096, at::TensorOptions().dtype(at::kLong));
    at::Tensor picked = (step * 40503 + 12345) % 65536;
    at::Tensor x = every.index_select(0, picked);
    at::Tensor grad = (at::sin(step.to(at::kFloat) * 0.37) * at::pow(10.0, (step % 9 - 4).to(at::kFloat)))
                          .to(at::kBFloat16);
    at::Tensor want = at::gelu_backward(grad, x).to(at::kFloat);
    auto misses = [&](const at::Tensor& slopes) {
      at::Tensor got = (grad.to(at::kFloat) * slopes.index_select(0, picked)).to(at::kBFloat16).to(at::kFloat);
      at::Tensor differ = at::ne(got, want) & ~(at::isnan(got) & at::isnan(want));
      return differ.sum().item<int64_t>();
    };
    at::Tensor slopes = (misses(narrow_slopes) < misses(wide_slopes) ? narrow_slopes : wide_slopes).contiguous();
    std::memcpy(t.slopes.data(), slopes.data_ptr<float>(), 65536 * sizeof(float));
    return t;
  }();
  return tables;
}

// Reads the running PyTorch's float32 GELU and its derivative at +-inf, and
// the least finite input whose GELU overflows.
inline void probe_gelu_edges() {
  c10::InferenceMode no_graph;
  c10::impl::ExcludeDispatchKeyGuard no_autocast(c10::DispatchKey::AutocastCPU);
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  const float inf = __builtin_inff();
  // Long enough for PyTorch's vector loop as well as its scalar tail: both are read.
  at::Tensor x = at::tensor({inf, -inf}, f32).repeat({64});
  at::Tensor value = at::gelu(x), slope = at::gelu_backward(at::ones_like(x), x);
  GeluEdges& e = gelu_edges();
  e.value_pos_inf = value[0].item<float>();
  e.value_neg_inf = value[1].item<float>();
  e.slope_pos_inf = slope[0].item<float>();
  e.slope_neg_inf = slope[1].item<float>();
  auto overflows = [&](uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return at::isinf(at::gelu(at::full({128}, v, f32))).all().item<bool>();
  };
  // Bisection over the bit patterns of [1, max]: GELU is increasing there.
  uint32_t lo = 0x3F800000u, hi = 0x7F7FFFFFu;
  if (!overflows(hi)) return;
  while (lo + 1 < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    (overflows(mid) ? hi : lo) = mid;
  }
  std::memcpy(&e.overflow_from, &hi, sizeof hi);
}

// Elements per task of the element-wise passes: large enough that a task
// outweighs the pool's hand-off, small enough to spread a 1 M-element tensor.
constexpr int64_t kGrain = 1 << 15;

// GELU of a contiguous float32 or bfloat16 tensor, as a new contiguous tensor.
inline at::Tensor gelu_forward(const at::Tensor& z) {
  TORCH_CHECK(z.is_contiguous() && (z.scalar_type() == at::kFloat || is_bf16(z)));
  at::Tensor h = at::empty_like(z, at::MemoryFormat::Contiguous);
  if (is_bf16(z)) {
    const uint16_t* values = gelu_tables().values.data();
    const uint16_t* zp = reinterpret_cast<const uint16_t*>(z.data_ptr());
    uint16_t* hp = reinterpret_cast<uint16_t*>(h.data_ptr());
    at::parallel_for(0, z.numel(), kGrain, [&](int64_t begin, int64_t end) {
      TESSARIN_ISA_DISPATCH(gelu_forward(zp + begin, hp + begin, end - begin, values));
    });
  } else {
    const float* zp = z.data_ptr<float>();
    float* hp = h.data_ptr<float>();
    at::parallel_for(0, z.numel(), kGrain, [&](int64_t begin, int64_t end) {
      TESSARIN_ISA_DISPATCH(gelu_forward(zp + begin, hp + begin, end - begin, gelu_edges()));
    });
  }
  return h;
}

// grad * GELU'(z), for contiguous tensors of one type and shape.
inline at::Tensor gelu_backward(const at::Tensor& grad, const at::Tensor& z) {
  TORCH_CHECK(grad.is_contiguous() && z.is_contiguous() && grad.scalar_type() == z.scalar_type() &&
              grad.sizes() == z.sizes() && (z.scalar_type() == at::kFloat || is_bf16(z)));
  at::Tensor out = at::empty_like(z, at::MemoryFormat::Contiguous);
  if (is_bf16(z)) {
    const float* slopes = gelu_tables().slopes.data();
    const uint16_t* gp = reinterpret_cast<const uint16_t*>(grad.data_ptr());
    const uint16_t* zp = reinterpret_cast<const uint16_t*>(z.data_ptr());
    uint16_t* op = reinterpret_cast<uint16_t*>(out.data_ptr());
    at::parallel_for(0, z.numel(), kGrain, [&](int64_t begin, int64_t end) {
      TESSARIN_ISA_DISPATCH(gelu_backward(gp + begin, zp + begin, op + begin, end - begin, slopes));
    });
  } else {
    const float *gp = grad.data_ptr<float>(), *zp = z.data_ptr<float>();
    float* op = out.data_ptr<float>();
    at::parallel_for(0, z.numel(), kGrain, [&](int64_t begin, int64_t end) {
      TESSARIN_ISA_DISPATCH(gelu_backward(gp + begin, zp + begin, op + begin, end - begin, gelu_edges()));
    });
  }
  return out;
}

// What the fused first convolution needs, with its tensors kept alive.
struct ConvGeluPlan {
  at::Tensor x;     // (B, T, F) float32, rounded to bfloat16 in bf16 mode
  at::Tensor w;     // (k * k, Cp) packed weights, rounded likewise
  at::Tensor bias;  // (Cp)
  ConvGeluArgs args;
  int64_t B;

  int64_t rows() const { return B * args.T1; }
};

// Rounds a float32 tensor to bfloat16 and back: the values autocast computes with.
inline at::Tensor through_bf16(const at::Tensor& t) { return t.to(at::kBFloat16).to(at::kFloat); }

// x (B, T, F); weight (C, 1, k, k); bias (C); stride along time.
inline ConvGeluPlan plan_conv_gelu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                   int64_t stride, bool bf16) {
  ConvGeluPlan p;
  const int64_t C = weight.size(0), k = weight.size(2), W = lanes();
  const int64_t Cp = (C + W - 1) / W * W;
  p.x = x.to(at::kFloat).contiguous();
  at::Tensor w = weight.detach().to(at::kFloat).reshape({C, k * k}).t();
  at::Tensor b = bias.detach().to(at::kFloat);
  if (bf16) {
    p.x = through_bf16(p.x);
    w = through_bf16(w);
    b = through_bf16(b);
  }
  p.w = at::zeros({k * k, Cp}, x.options().dtype(at::kFloat));
  p.w.narrow(1, 0, C).copy_(w);
  p.bias = at::zeros({Cp}, x.options().dtype(at::kFloat));
  p.bias.narrow(0, 0, C).copy_(b);
  p.B = x.size(0);
  auto& a = p.args;
  a.x = p.x.data_ptr<float>();
  a.w = p.w.data_ptr<float>();
  a.bias = p.bias.data_ptr<float>();
  a.T = x.size(1);
  a.F = x.size(2);
  a.T1 = (a.T - k) / stride + 1;
  a.F1 = a.F - k + 1;
  a.C = C;
  a.Cp = Cp;
  a.k = k;
  a.stride = stride;
  a.bf16 = bf16;
  a.gelu_values = bf16 ? gelu_tables().values.data() : nullptr;
  a.gelu_slopes = bf16 ? gelu_tables().slopes.data() : nullptr;
  a.edges = gelu_edges();
  return p;
}

// GELU(conv(x)) as (B, C, T1, F1) in the channels-last layout, of the compute type.
inline at::Tensor conv_gelu_forward(const ConvGeluPlan& p) {
  const auto& a = p.args;
  at::Tensor out = at::empty({p.B, a.C, a.T1, a.F1}, p.x.options().dtype(a.bf16 ? at::kBFloat16 : at::kFloat),
                             at::MemoryFormat::ChannelsLast);
  for_each_type(out, [&](auto* op) {
    at::parallel_for(0, p.rows(), 4, [&](int64_t begin, int64_t end) {
      TESSARIN_ISA_DISPATCH(conv_gelu_forward(a, op, begin, end));
    });
  });
  return out;
}

// Weight (C, 1, k, k) and bias (C) gradients, float32, for the output
// gradient `grad` (B, C, T1, F1). In bf16 mode they are rounded to bfloat16
// as the convolution's own bfloat16 gradients are.
inline std::pair<at::Tensor, at::Tensor> conv_gelu_backward(const ConvGeluPlan& p, const at::Tensor& grad_in) {
  const auto& a = p.args;
  at::Tensor grad = grad_in.to(a.bf16 ? at::kBFloat16 : at::kFloat).contiguous(at::MemoryFormat::ChannelsLast);
  const int64_t rows = p.rows(), per_row = (a.k * a.k + 1) * a.Cp;
  // Fixed blocks, summed in order below: the same sums whatever the thread count.
  const int64_t blocks = std::min<int64_t>(rows, 256), per_block = (rows + blocks - 1) / blocks;
  at::Tensor acc = at::zeros({blocks, per_row}, p.x.options().dtype(at::kFloat));
  float* accp = acc.data_ptr<float>();
  for_each_type(grad, [&](auto* gp) {
    at::parallel_for(0, blocks, 1, [&](int64_t begin, int64_t end) {
      for (int64_t blk = begin; blk < end; ++blk) {
        const int64_t lo = blk * per_block, hi = std::min(rows, lo + per_block);
        if (lo < hi) TESSARIN_ISA_DISPATCH(conv_gelu_backward(a, gp, accp + blk * per_row, lo, hi));
      }
    });
  });
  std::vector<double> sum(per_row, 0.0);
  for (int64_t blk = 0; blk < blocks; ++blk)
    for (int64_t i = 0; i < per_row; ++i) sum[i] += accp[blk * per_row + i];
  at::Tensor total = at::empty({per_row}, acc.options());
  for (int64_t i = 0; i < per_row; ++i) total.data_ptr<float>()[i] = static_cast<float>(sum[i]);
  at::Tensor gw = total.narrow(0, 0, a.k * a.k * a.Cp).view({a.k * a.k, a.Cp}).narrow(1, 0, a.C).t();
  gw = gw.reshape({a.C, 1, a.k, a.k});
  at::Tensor gb = total.narrow(0, a.k * a.k * a.Cp, a.C).clone();
  if (a.bf16) {
    gw = through_bf16(gw);
    gb = through_bf16(gb);
  }
  return {gw.contiguous(), gb};
}

#undef GORVATH_DISPATCH

}  // namespace kernels
}  // namespace gorvath
