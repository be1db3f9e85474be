// Scaled dot-product attention on NumPy arrays with a hand-written backward.
//
// Arrays may carry any number of leading axes (batch, heads, ...); every
// product is NumPy's matmul broadcasting over them, so there is no loop over
// batch items or heads. The forward keeps Q, K, V (the caller's own arrays) and
// the attention weights for the backward; the softmax keeps its own record.
#include "common/torch_api.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace rennacor __attribute__((visibility("hidden"))) {
namespace py = pybind11;
namespace tc = tessarin_common;

// NumPy callables, looked up once when the module loads and never released (a
// static py::object would be destroyed after the interpreter has shut down).
struct Numpy {
  py::handle ndarray, matmul, swapaxes, sqrt, where, float64;
};
Numpy np_;

void load_numpy(const py::module_& np) {
  auto keep = [&](const char* name) { return py::object(np.attr(name)).release(); };
  np_ = Numpy{keep("ndarray"), keep("matmul"), keep("swapaxes"),
              keep("sqrt"),    keep("where"),  keep("float64")};
}

// X^T: the last two axes swapped, leading axes in place (a view).
py::object T(const py::object& x) { return np_.swapaxes(x, -1, -2); }

py::object last_axis_length(const py::object& x) {
  py::tuple shape = x.attr("shape");
  return shape[py::int_(-1)];
}

// False for NumPy arrays of booleans or integers, whose in-place true division
// fails; anything else divides in place.
bool holds_fractions(const py::object& scores) {
  if (!py::isinstance<py::array>(scores)) return true;
  const char kind = py::reinterpret_borrow<py::array>(scores).dtype().kind();
  return kind != 'b' && kind != 'i' && kind != 'u';
}

// np.where(mask, fill, scores) written into the float64 scores themselves:
// the same numbers without np.where's second score-sized array and its extra
// pass. The scores are a temporary of the forward, so nobody else sees the
// change. Returns false (and does nothing) when the arrays are not of the
// simple kind handled here; the caller then uses np.where.
bool fill_masked(const py::object& scores, const py::object& mask, const py::object& fill) {
  if (!scores.get_type().is(np_.ndarray) || !py::isinstance<py::array>(mask) ||
      !PyFloat_Check(fill.ptr()))
    return false;
  py::array s = py::reinterpret_borrow<py::array>(scores);
  py::array m = py::reinterpret_borrow<py::array>(mask);
  if (!s.dtype().equal(np_.float64) || m.dtype().kind() != 'b' || m.itemsize() != 1 ||
      !(s.flags() & py::array::c_style) || !s.writeable() || s.ndim() == 0 || m.ndim() > s.ndim())
    return false;
  // The mask must broadcast to the scores' own shape (np.where would otherwise
  // give a larger result or raise its own error). Broadcast axes get stride 0.
  const py::ssize_t nd = s.ndim(), offset = nd - m.ndim();
  std::vector<py::ssize_t> mstride(nd, 0);
  for (py::ssize_t d = offset; d < nd; ++d) {
    py::ssize_t len = m.shape(d - offset);
    if (len == s.shape(d) && len != 1)
      mstride[d] = m.strides(d - offset);
    else if (len != 1)
      return false;
  }
  const py::ssize_t cols = s.shape(nd - 1);
  const py::ssize_t rows = cols == 0 ? 0 : s.size() / cols;
  const py::ssize_t col_stride = mstride[nd - 1];
  // Selected by bits, without branches: masks are often irregular.
  std::uint64_t fill_bits;
  const double fill_value = PyFloat_AsDouble(fill.ptr());
  std::memcpy(&fill_bits, &fill_value, sizeof fill_bits);
  auto* out = static_cast<std::uint64_t*>(s.mutable_data());
  const char* mrow = static_cast<const char*>(m.data());
  std::vector<py::ssize_t> index(nd, 0);  // index of the current row (last axis 0)
  for (py::ssize_t r = 0; r < rows; ++r) {
    std::uint64_t* row = out + r * cols;
    for (py::ssize_t c = 0; c < cols; ++c) {
      const std::uint64_t take = -static_cast<std::uint64_t>(mrow[c * col_stride] != 0);
      row[c] = (row[c] & ~take) | (fill_bits & take);
    }
    // Step the row index like an odometer over the leading axes.
    for (py::ssize_t d = nd - 2; d >= 0; --d) {
      mrow += mstride[d];
      if (++index[d] < s.shape(d)) break;
      mrow -= mstride[d] * s.shape(d);
      index[d] = 0;
    }
  }
  return true;
}

void init(py::object self) {
  self.attr("eps") = py::float_(1e10);
  // Looked up in the module namespace at construction, like a global name.
  self.attr("softmax") = tc::module_attr("Softmax")(py::arg("dim") = -1);
}

py::object forward(py::object self, py::object Q, py::object K, py::object V, py::object mask) {
  self.attr("V") = V;
  self.attr("K") = K;
  self.attr("Q") = Q;
  py::object d_k = last_axis_length(K);
  py::object scores = np_.matmul(Q, T(K));
  // Scaled in place: no second score-sized array for the scaling. Integer (and
  // boolean) scores cannot hold the quotients; they are promoted to floating
  // point as the plain division `scores / sqrt(d_k)` does.
  py::object scale = np_.sqrt(d_k);
  scores = holds_fractions(scores) ? tc::binary(PyNumber_InPlaceTrueDivide, scores, scale)
                                   : tc::binary(PyNumber_TrueDivide, scores, scale);
  if (!mask.is_none()) {
    py::object fill = tc::steal(PyNumber_Negative(self.attr("eps").ptr()));
    if (!fill_masked(scores, mask, fill)) scores = np_.where(mask, fill, scores);
  }
  py::object weights = self.attr("softmax").attr("forward")(scores);
  self.attr("attention_scores") = weights;
  return np_.matmul(weights, V);
}

py::tuple backward(py::object self, py::object d_output) {
  py::object weights = self.attr("attention_scores");
  py::object V = self.attr("V");
  py::object d_V = np_.matmul(T(weights), d_output);
  py::object d_weights = np_.matmul(d_output, T(V));
  py::object d_scores = self.attr("softmax").attr("backward")(d_weights);
  py::object K = self.attr("K");
  py::object scale = np_.sqrt(last_axis_length(K));
  // A new array: the softmax's result is left untouched.
  d_scores = tc::binary(PyNumber_TrueDivide, d_scores, scale);
  py::object d_Q = np_.matmul(d_scores, K);
  py::object d_K = np_.matmul(T(d_scores), self.attr("Q"));
  return py::make_tuple(d_Q, d_K, d_V);
}

}  // namespace rennacor

PYBIND11_MODULE(rennacor, m) {
  using namespace rennacor;
  tc::bind_module(m);
  py::module_ np = py::module_::import("numpy");
  m.attr("np") = np;
  load_numpy(np);
  // `from .activation import Softmax`; loading fails (ImportError) without it.
  m.attr("Softmax") = tc::import_relative(".activation").attr("Softmax");

  m.attr("ScaledDotProductAttention") =
      tc::ClassBuilder(py::module_::import("builtins").attr("object"), "ScaledDotProductAttention", m.attr("__name__"))
          .doc("Scaled dot-product attention with an optional mask and a manual backward pass.\n\n"
               "forward(Q (N, ..., H, L, E), K (N, ..., H, S, E), V (N, ..., H, S, Ev),\n"
               "        mask broadcastable to (N, ..., H, L, S), true = ignore, or None)\n"
               "-> output (N, ..., H, L, Ev)\n"
               "backward(d_output (N, ..., H, L, Ev)) -> (d_Q, d_K, d_V)")
          .def("__init__", &init)
          .def("forward", &forward, py::arg("Q"), py::arg("K"), py::arg("V"),
               py::arg("mask") = py::none())
          .def("backward", &backward, py::arg("d_output"))
          .finish();
}
