// Speech front-end: padded filterbank frames and their lengths in, model-width
// embeddings with a shortened time axis and the shortened lengths out.
//
// Two stages, usable alone or chained (convolution first):
//   Conv2DSubsampling      two strided 2-D convolutions over (time, bins)
//   StackedBLSTMEmbedding  two packed BLSTMs, each followed by max-pooling
// SpeechEmbedding picks the stages and splits the total reduction between them.
// Every stage also predicts its output lengths in closed form; the speech
// model relies on that prediction for CTC lengths and padding masks, so the
// formulas here are the very ones forward() applies.
#include "common/torch_api.h"

#include <ATen/ops/conv2d.h>
#include <ATen/ops/convolution_backward.h>
#include <ATen/ops/div.h>
#include <ATen/ops/gelu_backward.h>
#include <ATen/ops/linear.h>
#include <cmath>
#include <optional>
#include <string>

#include "common/model.h"
#include "common/summary.h"
#include "tessarin/model/gorvath_kernels.h"

namespace gorvath {
namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;
using tc::ClassBuilder;

bool is_tensor(py::handle v) { return THPVariable_Check(v.ptr()); }

// A Python number as the scalar operand of tensor arithmetic: floats stay
// floats, integers pass a checked conversion (OverflowError when out of range).
at::Scalar scalar_of(py::handle v) {
  if (PyFloat_Check(v.ptr())) return at::Scalar(PyFloat_AsDouble(v.ptr()));
  if (is_tensor(v)) return THPVariable_Unpack(v.ptr()).item();
  return at::Scalar(static_cast<int64_t>(tc::to_index(v)));
}

// Lengths given as plain numbers or sequences become a tensor; tensors pass.
at::Tensor as_lengths(py::handle lengths) {
  if (is_tensor(lengths)) return THPVariable_Unpack(lengths.ptr());
  return tc::module_attr("torch").attr("as_tensor")(lengths).cast<at::Tensor>();
}

void check_positive(std::initializer_list<py::handle> dims) {
  py::int_ zero(0);
  for (py::handle d : dims)
    if (!(d > zero)) tc::value_error("All dimension values must be positive");
}

// 0 <= rate < 1; NaN fails both comparisons.
void check_dropout(py::handle rate) {
  py::int_ zero(0), one(1);
  if (!(rate >= zero && rate < one))
    tc::value_error("Dropout rate must be between 0 and 1");
}

// The two divisors of n nearest its square root, larger first: the per-layer
// split of a total time-reduction factor. Python arithmetic throughout, as
// `factor = int(math.sqrt(n))`, then `factor -= 1` while `n % factor != 0`: any
// integer size, Python's errors (math domain error below 0, modulo by zero
// for 0, OverflowError past the float range).
py::tuple closest_factors(py::object /*self*/, py::object n) {
  py::object root = py::module_::import("math").attr("sqrt")(n);
  py::object factor = tc::steal(PyNumber_Long(root.ptr()));
  py::int_ zero(0), one(1);
  while (tc::py_mod(n, factor).not_equal(zero)) factor = factor - one;
  py::object other = tc::py_floordiv(n, factor);
  if (factor >= other) return py::make_tuple(factor, other);
  return py::make_tuple(other, factor);
}

// ---------------------------------------------------------------------------
// Conv2DSubsampling

// Output length of two unpadded convolutions (kernel k, dilation 1) with the
// given time strides: L -> (L - k) // s + 1, twice. Keeps the kind and element
// type of `lengths` (tensor or plain number).
py::object conv_lengths(py::object self, py::object lengths, py::object stride1, py::object stride2) {
  py::object edge = py::object(self.attr("kernel_size")) - py::int_(1);  // frames lost at each end, together
  if (is_tensor(lengths)) {
    at::Tensor L = THPVariable_Unpack(lengths.ptr());
    at::Scalar e = scalar_of(edge);
    L = at::div(L - e - 1, scalar_of(stride1), "floor") + 1;
    L = at::div(L - e - 1, scalar_of(stride2), "floor") + 1;
    return py::cast(L);
  }
  py::object L = lengths;
  for (py::handle stride : {stride1.ptr(), stride2.ptr()})
    L = tc::py_floordiv(L - edge - py::int_(1), stride) + py::int_(1);
  return L;
}

void conv_init(py::object self, py::object input_dim, py::object output_dim, py::object dropout,
               py::object time_reduction, py::object kernel_size) {
  py::object tnn = tc::nn();
  self.attr("kernel_size") = kernel_size;
  py::tuple strides = tc::unpack(self.attr("closest_factors")(time_reduction), 2);
  self.attr("time_stride1") = strides[0];
  self.attr("time_stride2") = strides[1];
  // One statement per child: each draws its initial weights in the order
  // Python builds them.
  py::object Conv2d = tnn.attr("Conv2d");
  py::object conv1 = Conv2d(1, output_dim, kernel_size, "stride"_a = py::make_tuple(strides[0], 1));
  py::object gelu1 = tnn.attr("GELU")();
  py::object conv2 = Conv2d(output_dim, output_dim, kernel_size, "stride"_a = py::make_tuple(strides[1], 1));
  py::object gelu2 = tnn.attr("GELU")();
  self.attr("conv") = tnn.attr("Sequential")(conv1, gelu1, conv2, gelu2);
  // The CPU convolution backward of PyTorch 1.13 (oneDNN) intermittently returns
  // NaN weight gradients for this stack in the default layout, in float32 and
  // bfloat16 alike; with channels-last weights and input it never did.
  self.attr("conv").attr("to")("memory_format"_a = tc::module_attr("torch").attr("channels_last"));
  py::object linear_in_dim = conv_lengths(self, input_dim, py::int_(1), py::int_(1)) * output_dim;
  self.attr("linear_out") = tnn.attr("Linear")(linear_in_dim, output_dim);
  self.attr("dropout") = tnn.attr("Dropout")(dropout);
}

// ---- Fast path --------------------------------------------------------------
//
// The stage as the constructor builds it, run on the CPU in float32 or in
// bfloat16 under autocast, computes the same as its modules with fewer passes
// over memory:
// - the first convolution (one input channel) and its GELU are one stencil
//   pass that writes the channels-last map once; its backward recomputes the
//   pre-activation from the input and sums the weight and bias gradients in
//   the same pass;
// - the second convolution is the module's own (oneDNN), its GELU one
//   vectorised pass in each direction;
// - the map is never copied into the channel-major layout that linear_out
//   reads: linear_out's weight columns are put in channels-last order
//   instead (a small copy of the weight, differentiable, so the gradient
//   reaches the parameter in its own layout).
// Parameters stay in the children, so names, state_dict and checkpoints are
// unchanged. Anything else (another device or type, hooks that would miss a
// call, children replaced or configured otherwise, an input that needs its
// own gradient or carries a forward-mode tangent, tracing, Python modes or
// functorch wrappers that would see each operation) runs the modules.

// CPU autocast is on where its dispatch key is not excluded for the thread
// (what torch.is_autocast_cpu_enabled() reads).
bool cpu_autocast_enabled() { return !c10::impl::tls_is_dispatch_key_excluded(c10::DispatchKey::AutocastCPU); }

// Whether CPU autocast computes in bfloat16, as torch reports it.
bool cpu_autocast_bf16() {
  py::object torch = tc::module_attr("torch");
  py::object dtype = tc::has_attr(torch, "get_autocast_dtype") ? torch.attr("get_autocast_dtype")("cpu")
                                                               : torch.attr("get_autocast_cpu_dtype")();
  return dtype.is(torch.attr("bfloat16"));
}

// The two differentiable steps of the fast path are torch.autograd.Function
// subclasses (_ConvGeluFunction, _GeluFunction) whose forward and backward
// are the functions below; autograd reaches them through Python, which keeps
// PyTorch's C++ autograd headers out of this module's compile.

// GELU(conv(x)) of the first convolution, (B, C, T1, F1) channels-last.
at::Tensor conv_gelu_fn_forward(py::object ctx, const at::Tensor& x, const at::Tensor& weight,
                                const at::Tensor& bias, int64_t stride, bool bf16) {
  ctx.attr("save_for_backward")(x, weight, bias);
  ctx.attr("stride") = py::int_(stride);
  ctx.attr("bf16") = py::bool_(bf16);
  return kernels::conv_gelu_forward(kernels::plan_conv_gelu(x, weight, bias, stride, bf16));
}

// A gradient autograd is given: None for an undefined tensor.
py::object grad_or_none(const at::Tensor& g) { return g.defined() ? py::cast(g) : py::none(); }

py::tuple conv_gelu_fn_backward(py::object ctx, const at::Tensor& grad) {
  py::tuple saved = ctx.attr("saved_tensors");
  const at::Tensor x = saved[0].cast<at::Tensor>(), weight = saved[1].cast<at::Tensor>(),
                   bias = saved[2].cast<at::Tensor>();
  const int64_t stride = ctx.attr("stride").cast<int64_t>();
  const bool bf16 = ctx.attr("bf16").cast<bool>();
  py::tuple needs = ctx.attr("needs_input_grad");
  const bool want_w = tc::truthy(needs[1]), want_b = tc::truthy(needs[2]);
  at::Tensor gw, gb;
  if (at::GradMode::is_enabled()) {
    // A gradient that is to be differentiated again: the same arithmetic
    // through differentiable operations.
    c10::impl::ExcludeDispatchKeyGuard no_autocast(c10::DispatchKey::AutocastCPU);
    const at::ScalarType type = bf16 ? at::kBFloat16 : at::kFloat;
    const auto last = at::MemoryFormat::ChannelsLast;  // the layout the modules use
    at::Tensor xc = x.to(type).unsqueeze(1).contiguous(last), wc = weight.to(type).contiguous(last),
               bc = bias.to(type);
    at::Tensor z = at::conv2d(xc, wc, bc, {stride, 1});
    at::Tensor dz = at::gelu_backward(grad.to(type), z);
    auto r = at::convolution_backward(dz, xc, wc, bias.sizes(), {stride, 1}, {0, 0}, {1, 1}, false, {0, 0}, 1,
                                      {false, want_w, want_b});
    if (want_w) gw = std::get<1>(r).to(at::kFloat);
    if (want_b) gb = std::get<2>(r).to(at::kFloat);
  } else if (want_w || want_b) {
    auto g = kernels::conv_gelu_backward(kernels::plan_conv_gelu(x, weight, bias, stride, bf16), grad);
    if (want_w) gw = g.first;
    if (want_b) gb = g.second;
  }
  py::object grad_w = grad_or_none(gw);
  py::object grad_b = grad_or_none(gb);
  return py::make_tuple(py::none(), grad_w, grad_b, py::none(), py::none());
}

// GELU of a contiguous tensor.
at::Tensor gelu_fn_forward(py::object ctx, const at::Tensor& z) {
  ctx.attr("save_for_backward")(z);
  return kernels::gelu_forward(z);
}

at::Tensor gelu_fn_backward(py::object ctx, const at::Tensor& grads) {
  at::Tensor z = py::tuple(ctx.attr("saved_tensors"))[0].cast<at::Tensor>();
  at::Tensor grad = grads.to(z.scalar_type());
  if (at::GradMode::is_enabled()) return at::gelu_backward(grad, z);
  return kernels::gelu_backward(grad.contiguous(), z);
}

bool has_hooks(py::handle module) {
  for (const char* name : {"_forward_hooks", "_forward_pre_hooks", "_backward_hooks", "_backward_pre_hooks"})
    if (tc::truthy(tc::attr_or(module, name, py::none()))) return true;
  return false;
}

bool global_hooks() {
  py::object registry = py::module_::import("torch.nn.modules.module");
  for (const char* name : {"_global_forward_hooks", "_global_forward_pre_hooks", "_global_backward_hooks",
                           "_global_backward_pre_hooks"})
    if (tc::truthy(tc::attr_or(registry, name, py::none()))) return true;
  return false;
}

bool is_type(py::handle obj, py::handle cls) { return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()); }

// A tensor the kernels may read as memory: a plain torch.Tensor (or, for a
// parameter, nn.Parameter; subclasses may override what operations do) with
// storage (not a functorch wrapper) and no forward-mode tangent, on the CPU.
bool plain_tensor(py::handle v, bool parameter) {
  if (!THPVariable_CheckExact(v.ptr()) && !(parameter && is_type(v, tc::nn().attr("Parameter")))) return false;
  const at::Tensor& t = THPVariable_Unpack(v.ptr());
  return t.has_storage() && t.device().is_cpu() && t.layout() == at::kStrided && !t._fw_grad(0).defined();
}

// A float32 parameter the kernels can read, or None where `optional`.
bool plain_float(py::handle v, bool optional = false) {
  if (v.is_none()) return optional;
  return plain_tensor(v, true) && THPVariable_Unpack(v.ptr()).scalar_type() == at::kFloat;
}

// A pair of Python integers, or nothing.
std::vector<int64_t> int_pair(py::handle v) {
  if (!py::isinstance<py::tuple>(v) || py::len(v) != 2) return {};
  std::vector<int64_t> out;
  for (py::handle item : v) {
    if (!PyLong_Check(item.ptr())) return {};
    out.push_back(tc::to_index(item));
  }
  return out;
}

// Python-level dispatch that would see each operation of the modules: a
// torch function mode or a dispatch mode.
bool modes_active() {
  if (c10::impl::tls_is_dispatch_key_included(c10::DispatchKey::Python)) return true;
  py::object C = tc::module_attr("torch").attr("_C");
  return tc::has_attr(C, "_is_torch_function_mode_enabled") && tc::truthy(C.attr("_is_torch_function_mode_enabled")());
}

// The stage's output before dropout, or nothing where the modules must run.
std::optional<at::Tensor> fast_forward(py::handle self, py::handle x_obj) {
  // A trace (torch.jit.trace) switches the tracer's dispatch key on.
  if (!tc::truthy(self.attr("_fast_path")) || !plain_tensor(x_obj, false) || at::tracer::impl::is_dispatch_enabled() ||
      modes_active())
    return {};
  const at::Tensor& x = THPVariable_Unpack(x_obj.ptr());
  const bool autocast = cpu_autocast_enabled();
  if (autocast && !cpu_autocast_bf16()) return {};
  const bool bf16 = autocast;
  if (x.dim() != 3 || x.size(0) == 0 ||
      !(x.scalar_type() == at::kFloat || (bf16 && x.scalar_type() == at::kBFloat16)))
    return {};
  if (at::GradMode::is_enabled() && x.requires_grad()) return {};

  py::object tnn = tc::nn();
  py::object conv = self.attr("conv"), linear = self.attr("linear_out");
  if (!is_type(conv, tnn.attr("Sequential")) || py::len(conv) != 4 || !is_type(linear, tnn.attr("Linear")))
    return {};
  py::object conv1 = conv[py::int_(0)], gelu1 = conv[py::int_(1)], conv2 = conv[py::int_(2)],
             gelu2 = conv[py::int_(3)];
  for (py::handle m : std::initializer_list<py::handle>{conv1, conv2})
    if (!is_type(m, tnn.attr("Conv2d")) || !py::str(m.attr("padding_mode")).equal(py::str("zeros"))) return {};
  for (py::handle m : std::initializer_list<py::handle>{gelu1, gelu2})
    if (!is_type(m, tnn.attr("GELU")) || !py::str(m.attr("approximate")).equal(py::str("none"))) return {};
  if (global_hooks()) return {};
  for (py::handle m : std::initializer_list<py::handle>{self, conv, conv1, gelu1, conv2, gelu2, linear})
    if (has_hooks(m)) return {};

  // The first convolution: one input channel, square kernel, no padding,
  // stride along time only.
  std::vector<int64_t> kernel = int_pair(conv1.attr("kernel_size")), stride1 = int_pair(conv1.attr("stride")),
                       pad1 = int_pair(conv1.attr("padding")), dil1 = int_pair(conv1.attr("dilation"));
  if (kernel.empty() || stride1.empty() || pad1.empty() || dil1.empty() || kernel[0] != kernel[1] ||
      kernel[0] < 1 || kernel[0] > kernels::kMaxKernel || stride1[0] < 1 || stride1[1] != 1 || pad1[0] != 0 ||
      pad1[1] != 0 || dil1[0] != 1 || dil1[1] != 1 || !py::int_(conv1.attr("groups")).equal(py::int_(1)) ||
      !py::int_(conv1.attr("in_channels")).equal(py::int_(1)))
    return {};
  // The second convolution runs as the module runs it, with its own settings.
  std::vector<int64_t> stride2 = int_pair(conv2.attr("stride")), pad2 = int_pair(conv2.attr("padding")),
                       dil2 = int_pair(conv2.attr("dilation")), kernel2 = int_pair(conv2.attr("kernel_size"));
  if (stride2.empty() || pad2.empty() || dil2.empty() || kernel2.empty() || !PyLong_Check(conv2.attr("groups").ptr()))
    return {};
  const int64_t groups2 = tc::to_index(conv2.attr("groups"));

  py::object w1 = conv1.attr("weight"), b1 = conv1.attr("bias"), w2 = conv2.attr("weight"),
             b2 = conv2.attr("bias"), lw = linear.attr("weight"), lb = linear.attr("bias");
  if (!plain_float(w1) || !plain_float(b1) || !plain_float(w2) || !plain_float(b2, true) || !plain_float(lw) ||
      !plain_float(lb, true))
    return {};
  const at::Tensor& weight1 = THPVariable_Unpack(w1.ptr());
  const at::Tensor& weight2 = THPVariable_Unpack(w2.ptr());
  const at::Tensor& lweight = THPVariable_Unpack(lw.ptr());
  const int64_t k = kernel[0], C1 = weight1.size(0);
  if (weight1.dim() != 4 || weight1.size(1) != 1 || weight1.size(2) != k || weight1.size(3) != k ||
      THPVariable_Unpack(b1.ptr()).numel() != C1 || weight2.dim() != 4 || weight2.size(1) * groups2 != C1 ||
      lweight.dim() != 2)
    return {};

  // Sizes: where a stage would fail, the modules run and raise their own error.
  const int64_t B = x.size(0), T = x.size(1), F = x.size(2);
  if (T < k || F < k) return {};
  const int64_t T1 = (T - k) / stride1[0] + 1, F1 = F - k + 1;
  const int64_t C2 = weight2.size(0);
  auto out_size = [](int64_t in, int64_t kern, int64_t s, int64_t p, int64_t d) {
    const int64_t span = in + 2 * p - d * (kern - 1) - 1;
    return span < 0 || s < 1 ? int64_t(0) : span / s + 1;
  };
  const int64_t T2 = out_size(T1, kernel2[0], stride2[0], pad2[0], dil2[0]);
  const int64_t F2 = out_size(F1, kernel2[1], stride2[1], pad2[1], dil2[1]);
  if (T2 < 1 || F2 < 1 || lweight.size(1) != C2 * F2) return {};

  at::Tensor h1 = tc::module_attr("_ConvGeluFunction")
                      .attr("apply")(x_obj, w1, b1, py::int_(stride1[0]), py::bool_(bf16))
                      .cast<at::Tensor>();
  at::Tensor bias2 = b2.is_none() ? at::Tensor() : THPVariable_Unpack(b2.ptr());
  at::Tensor z2 = at::conv2d(h1, weight2, bias2, stride2, pad2, dil2, groups2);  // (B, C2, T2, F2)
  // (B, T2, F2, C2): channels-last storage, read as it lies.
  at::Tensor z2_last = z2.contiguous(at::MemoryFormat::ChannelsLast).permute({0, 2, 3, 1}).contiguous();
  at::Tensor h2 = tc::module_attr("_GeluFunction").attr("apply")(z2_last).cast<at::Tensor>().reshape({B, T2, F2 * C2});
  // linear_out's column c * F2 + f, moved to f * C2 + c.
  at::Tensor columns = lweight.reshape({lweight.size(0), C2, F2}).transpose(1, 2).reshape({lweight.size(0), F2 * C2});
  at::Tensor lbias = lb.is_none() ? at::Tensor() : THPVariable_Unpack(lb.ptr());
  return at::linear(h2, columns, lbias);
}

// The modules, one after the other.
at::Tensor module_forward(py::handle self, py::handle x) {
  at::Tensor frames =
      x.cast<at::Tensor>().unsqueeze(1).contiguous(at::MemoryFormat::ChannelsLast);  // (B, 1, T, F)
  at::Tensor maps = self.attr("conv")(frames).cast<at::Tensor>();  // (B, C, T2, F')
  const int64_t b = maps.size(0), t2 = maps.size(2);
  // Channel-major frame vectors: element c * F' + f is bin f of channel c.
  at::Tensor flat = maps.transpose(1, 2).contiguous().reshape({b, t2, maps.size(1) * maps.size(3)});
  return self.attr("linear_out")(flat).cast<at::Tensor>();
}

py::tuple conv_forward(py::object self, py::object x, py::object x_len) {
  std::optional<at::Tensor> fast = fast_forward(self, x);
  at::Tensor projected = fast ? *fast : module_forward(self, x);
  py::object out = self.attr("dropout")(projected);
  return py::make_tuple(out, conv_lengths(self, x_len, self.attr("time_stride1"),
                                          self.attr("time_stride2")));
}

// ---------------------------------------------------------------------------
// StackedBLSTMEmbedding

// Output length of one 1-D pooling step, as 64-bit integers on the lengths'
// device: floor((L + 2p - d(k - 1) - 1) / s) + 1.
at::Tensor pool_lengths(const at::Tensor& L, py::handle params) {
  py::object padding = tc::required(params, "padding");
  py::object dilation = tc::required(params, "dilation");
  py::object kernel = tc::required(params, "kernel_size");
  py::object stride = tc::required(params, "stride");
  py::object offset = py::int_(2) * padding - dilation * (kernel - py::int_(1)) - py::int_(1);
  return (at::div(L + scalar_of(offset), scalar_of(stride), "floor") + 1).to(at::kLong);
}

at::Tensor pool_lengths(py::handle lengths, py::handle params) {
  return pool_lengths(as_lengths(lengths), params);
}

void blstm_init(py::object self, py::object input_dim, py::object hidden_dim, py::object output_dim,
                py::object time_reduction, py::object dropout) {
  py::object tnn = tc::nn();
  check_positive({input_dim, hidden_dim, output_dim, time_reduction});
  check_dropout(dropout);
  py::tuple strides = tc::unpack(self.attr("closest_factors")(time_reduction), 2);
  self.attr("stride1") = strides[0];
  self.attr("stride2") = strides[1];
  auto pool_params = [](py::handle s) {
    py::dict p;
    p["kernel_size"] = s;
    p["stride"] = s;
    p["padding"] = 0;
    p["dilation"] = 1;
    return p;
  };
  self.attr("pool1_params") = pool_params(strides[0]);
  self.attr("pool2_params") = pool_params(strides[1]);
  py::object half = tc::py_floordiv(hidden_dim, py::int_(2));
  py::object LSTM = tnn.attr("LSTM");
  self.attr("blstm1") = LSTM("input_size"_a = input_dim, "hidden_size"_a = half, "num_layers"_a = 1,
                             "batch_first"_a = true, "bidirectional"_a = true);
  self.attr("blstm2") = LSTM("input_size"_a = hidden_dim, "hidden_size"_a = half, "num_layers"_a = 1,
                             "batch_first"_a = true, "bidirectional"_a = true);
  self.attr("pool1") = tnn.attr("MaxPool1d")(**self.attr("pool1_params"));
  self.attr("pool2") = tnn.attr("MaxPool1d")(**self.attr("pool2_params"));
  self.attr("linear_embed") = tnn.attr("Linear")(hidden_dim, output_dim);
  self.attr("dropout") = tnn.attr("Dropout")(dropout);
}

// One BLSTM over the valid frames only (packed), back to a zero-padded
// (B, T, H) tensor of the same width, then max-pooled along time.
at::Tensor blstm_pool(py::handle self, const char* lstm, const char* pool, const at::Tensor& x,
                      const at::Tensor& lengths) {
  py::object mod = tc::this_module();
  py::object packed = mod.attr("pack_padded_sequence")(x, lengths.cpu(), "batch_first"_a = true,
                                                       "enforce_sorted"_a = false);
  py::object out = py::tuple(self.attr(lstm)(packed))[0];
  py::object padded = py::tuple(mod.attr("pad_packed_sequence")(out, "batch_first"_a = true,
                                                                "total_length"_a = x.size(1)))[0];
  at::Tensor h = padded.cast<at::Tensor>();
  return self.attr(pool)(h.transpose(1, 2)).cast<at::Tensor>().transpose(1, 2);
}

py::tuple blstm_forward(py::object self, py::object x, py::object x_len) {
  at::Tensor lengths = as_lengths(x_len);
  at::Tensor h = blstm_pool(self, "blstm1", "pool1", x.cast<at::Tensor>(), lengths);
  lengths = pool_lengths(lengths, self.attr("pool1_params"));
  h = blstm_pool(self, "blstm2", "pool2", h, lengths);
  lengths = pool_lengths(lengths, self.attr("pool2_params"));
  py::object out = self.attr("dropout")(self.attr("linear_embed")(h));
  return py::make_tuple(out, lengths);
}

at::Tensor blstm_lengths(py::object self, py::object lengths) {
  at::Tensor once = pool_lengths(lengths, self.attr("pool1_params"));
  return pool_lengths(once, self.attr("pool2_params"));
}

// ---------------------------------------------------------------------------
// SpeechEmbedding

void embedding_init(py::object self, py::object input_dim, py::object output_dim,
                    py::object time_reduction, py::object reduction_method, py::object dropout) {
  check_positive({input_dim, output_dim, time_reduction});
  check_dropout(dropout);
  bool conv = reduction_method.equal(py::str("conv"));
  bool lstm = reduction_method.equal(py::str("lstm"));
  bool both = reduction_method.equal(py::str("both"));
  if (!(conv || lstm || both))
    tc::value_error("reduction_method must be 'conv', 'lstm', or 'both'");
  self.attr("embedding_dim") = output_dim;
  self.attr("reduction_method") = reduction_method;

  py::object conv_reduction = py::int_(1), lstm_reduction = py::int_(1);
  if (conv) conv_reduction = time_reduction;
  if (lstm) lstm_reduction = time_reduction;
  if (both) {
    // The larger share goes to the BLSTM stage.
    py::tuple split = tc::unpack(self.attr("closest_factors")(time_reduction), 2);
    lstm_reduction = split[0];
    conv_reduction = split[1];
  }
  self.attr("cnn") = py::none();
  self.attr("blstm") = py::none();
  py::object mod = tc::this_module();
  if (conv || both) {
    self.attr("cnn") = mod.attr("Conv2DSubsampling")(input_dim, output_dim, "dropout"_a = dropout,
                                                      "time_reduction"_a = conv_reduction);
  }
  if (lstm || both) {
    py::object lstm_input_dim = self.attr("cnn").is_none() ? input_dim : output_dim;
    self.attr("blstm") = mod.attr("StackedBLSTMEmbedding")(
        "input_dim"_a = lstm_input_dim, "hidden_dim"_a = output_dim, "output_dim"_a = output_dim,
        "time_reduction"_a = lstm_reduction, "dropout"_a = dropout);
  }
}

py::tuple embedding_forward(py::object self, py::object x, py::object x_len) {
  py::object cnn = self.attr("cnn"), blstm = self.attr("blstm");
  if (!cnn.is_none()) {
    py::tuple r = tc::unpack(cnn(x, x_len), 2);
    x = r[0];
    x_len = r[1];
  }
  if (!blstm.is_none()) {
    py::tuple r = tc::unpack(blstm(x, x_len), 2);
    x = r[0];
    x_len = r[1];
  }
  return py::make_tuple(x, x_len);
}

py::object embedding_lengths(py::object self, py::object lengths) {
  py::object cnn = self.attr("cnn"), blstm = self.attr("blstm");
  if (!cnn.is_none())
    lengths = cnn.attr("calculate_downsampled_length")(lengths, cnn.attr("time_stride1"),
                                                       cnn.attr("time_stride2"));
  if (!blstm.is_none()) lengths = blstm.attr("calculate_downsampled_length")(lengths);
  return lengths;
}

// ---------------------------------------------------------------------------
// Self-checks: try the front-end by hand on a random batch of 10 x 1000 x 80.

py::tuple get_inputs(py::object input_dim, py::object max_length, py::object batch_size) {
  py::object torch = tc::module_attr("torch");
  py::object features = torch.attr("randn")(batch_size, max_length, input_dim);
  py::object lengths = torch.attr("ones")(batch_size) * max_length;
  return py::make_tuple(features, lengths);
}

void self_check(py::object time_reduction, const char* method) {
  py::object mod = tc::this_module();
  py::tuple inputs = tc::unpack(mod.attr("get_inputs")(80, 1000, 10), 2);
  py::object model = mod.attr("SpeechEmbedding")(80, 256, "time_reduction"_a = time_reduction,
                                                 "reduction_method"_a = method, "dropout"_a = 0.1);
  py::list input_data;
  input_data.append(inputs[0]);
  input_data.append(inputs[1]);
  mod.attr("summary")(model, "input_data"_a = input_data);
  py::tuple result = tc::unpack(model(inputs[0], inputs[1]), 2);
  tc::print(result[1]);
}

// Private entry points for tests and benchmarks: the GELU kernels alone, and
// the choice of instruction set.
at::Tensor gelu_kernel(const at::Tensor& z) {
  TORCH_CHECK(z.device().is_cpu() && (z.scalar_type() == at::kFloat || z.scalar_type() == at::kBFloat16),
              "expected a float32 or bfloat16 CPU tensor");
  return kernels::gelu_forward(z.contiguous());
}

at::Tensor gelu_backward_kernel(const at::Tensor& grad, const at::Tensor& z) {
  TORCH_CHECK(z.device().is_cpu() && (z.scalar_type() == at::kFloat || z.scalar_type() == at::kBFloat16) &&
                  grad.scalar_type() == z.scalar_type() && grad.sizes() == z.sizes(),
              "expected a float32 or bfloat16 CPU tensor and a gradient of its type and shape");
  return kernels::gelu_backward(grad.contiguous(), z.contiguous());
}

const char* kClosestFactorsDoc =
    "closest_factors(n) -> (larger, smaller): the two divisors of n nearest its square root.";

}  // namespace gorvath

PYBIND11_MODULE(gorvath, m) {
  using namespace gorvath;
  py::object Module = tc::bind_model_module(m);
  py::object name = m.attr("__name__");
  py::module_ rnn = py::module_::import("torch.nn.utils.rnn");
  m.attr("pack_padded_sequence") = rnn.attr("pack_padded_sequence");
  m.attr("pad_packed_sequence") = rnn.attr("pad_packed_sequence");
  m.attr("summary") = tc::summary_function();

  m.attr("Conv2DSubsampling") =
      ClassBuilder(Module, "Conv2DSubsampling", name)
          .doc("Two strided 2-D convolutions over (time, bins), GELU after each, then a\n"
               "projection of the channel-major flattened frames and dropout.\n\n"
               "Conv2DSubsampling(input_dim, output_dim, dropout=0.0, time_reduction=2, kernel_size=3)\n"
               "forward(x (batch, T, input_dim), x_len (batch))\n"
               "-> (out (batch, T2, output_dim), lengths (batch), element type of x_len)")
          .def("__init__", tc::initialiser(Module, &conv_init), py::arg("input_dim"), py::arg("output_dim"),
               py::arg("dropout") = 0.0, py::arg("time_reduction") = 2, py::arg("kernel_size") = 3)
          .def("forward", &conv_forward, py::arg("x"), py::arg("x_len"))
          .def("closest_factors", &closest_factors, py::arg("n"), py::doc(kClosestFactorsDoc))
          .def("calculate_downsampled_length", &conv_lengths, py::arg("lengths"), py::arg("stride1"),
               py::arg("stride2"))
          .finish();

  // Instances (tests, benchmarks) may set it to False to run the modules.
  m.attr("Conv2DSubsampling").attr("_fast_path") = true;

  m.attr("StackedBLSTMEmbedding") =
      ClassBuilder(Module, "StackedBLSTMEmbedding", name)
          .doc("Two bidirectional LSTMs over packed sequences, each followed by max-pooling\n"
               "along time, then a projection and dropout.\n\n"
               "StackedBLSTMEmbedding(input_dim, hidden_dim, output_dim, time_reduction=2, dropout=0.1)\n"
               "forward(x (batch, T, input_dim), x_len (batch))\n"
               "-> (out (batch, T2, output_dim), lengths (batch) int64 on x_len's device)")
          .def("__init__", tc::initialiser(Module, &blstm_init), py::arg("input_dim"), py::arg("hidden_dim"),
               py::arg("output_dim"), py::arg("time_reduction") = 2, py::arg("dropout") = 0.1)
          .def("forward", &blstm_forward, py::arg("x"), py::arg("x_len"))
          .def("closest_factors", &closest_factors, py::arg("n"), py::doc(kClosestFactorsDoc))
          .def(
              "calculate_pool_output_length",
              [](py::object, py::object L_in, py::object pool_params) { return pool_lengths(L_in, pool_params); },
              py::arg("L_in"), py::arg("pool_params"))
          .def("calculate_downsampled_length", &blstm_lengths, py::arg("lengths"))
          .finish();

  m.attr("SpeechEmbedding") =
      ClassBuilder(Module, "SpeechEmbedding", name)
          .doc("Source embedding of the speech model: convolutional subsampling, stacked\n"
               "BLSTMs, or both in that order, reducing time by `time_reduction` overall.\n\n"
               "SpeechEmbedding(input_dim, output_dim, time_reduction=6, reduction_method='lstm',\n"
               "                dropout=0.0)\n"
               "forward(x (batch, T, input_dim), x_len (batch))\n"
               "-> (out (batch, T', output_dim), lengths (batch))")
          .def("__init__", tc::initialiser(Module, &embedding_init), py::arg("input_dim"), py::arg("output_dim"),
               py::arg("time_reduction") = 6, py::arg("reduction_method") = "lstm",
               py::arg("dropout") = 0.0)
          .def("closest_factors", &closest_factors, py::arg("n"), py::doc(kClosestFactorsDoc))
          .def("forward", &embedding_forward, py::arg("x"), py::arg("x_len"))
          .def("calculate_downsampled_length", &embedding_lengths, py::arg("lengths"))
          .finish();

  py::object Function = py::module_::import("torch.autograd").attr("Function");
  m.attr("_ConvGeluFunction") =
      ClassBuilder(Function, "_ConvGeluFunction", name)
          .doc("GELU(conv(x)) of the first convolution, fused (the fast path's first step).")
          .def_static("forward", &conv_gelu_fn_forward, py::arg("ctx"), py::arg("x"), py::arg("weight"),
                      py::arg("bias"), py::arg("stride"), py::arg("bf16"))
          .def_static("backward", &conv_gelu_fn_backward, py::arg("ctx"), py::arg("grad"))
          .finish();
  m.attr("_GeluFunction") = ClassBuilder(Function, "_GeluFunction", name)
                                .doc("The exact GELU of a contiguous tensor by the fast path's kernel.")
                                .def_static("forward", &gelu_fn_forward, py::arg("ctx"), py::arg("z"))
                                .def_static("backward", &gelu_fn_backward, py::arg("ctx"), py::arg("grad"))
                                .finish();
  tc::def_function(m, "_gelu", &gelu_kernel, py::arg("z"),
                   "The fast path's exact GELU of a float32 or bfloat16 CPU tensor.");
  tc::def_function(m, "_gelu_backward", &gelu_backward_kernel, py::arg("grad"), py::arg("z"),
                   "grad * GELU'(z) by the fast path's kernel.");
  tc::def_isa_functions(m, "the fast path's kernels");
  kernels::probe_gelu_edges();
  tc::def_function(m, "get_inputs", &get_inputs, py::arg("input_dim"), py::arg("max_length"), py::arg("batch_size"),
        "Random features (batch_size, max_length, input_dim) and float lengths all max_length.");
  tc::def_function(m, 
      "test_gorvath_lstm", [](py::object r) { self_check(r, "lstm"); }, py::arg("time_reduction") = 2,
      "Summary, one forward pass and the output lengths of a BLSTM-only SpeechEmbedding.");
  tc::def_function(m, 
      "test_gorvath_conv", [](py::object r) { self_check(r, "conv"); }, py::arg("time_reduction") = 2,
      "Summary, one forward pass and the output lengths of a convolution-only SpeechEmbedding.");
  tc::def_function(m, 
      "test_gorvath_both", [](py::object r) { self_check(r, "both"); }, py::arg("time_reduction") = 2,
      "Summary, one forward pass and the output lengths of a convolution + BLSTM SpeechEmbedding.");
}
