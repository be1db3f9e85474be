// Fixed sinusoidal positional table, added to embedded sequences.
#include "common/torch_api.h"
#include <ATen/ops/arange.h>
#include <ATen/ops/cos.h>
#include <ATen/ops/exp.h>
#include <ATen/ops/sin.h>
#include <ATen/ops/zeros.h>

#include <cmath>
#include <string>

#include "common/model.h"

namespace py = pybind11;
namespace tc = tessarin_common;

namespace quistral {

// Builds the whole table once, one row per position and one column per model dimension, so that
// forward only has to slice and add.
void create_pe_table(py::object self, py::object d_model_arg, py::object max_len_arg) {
  if (tc::py_mod(d_model_arg, py::int_(2)).not_equal(py::int_(0))) {
    tc::print("Warning: d_model=" + tc::str(d_model_arg) +
              " is odd. Positional Encoding assumes d_model is even.");
  }
  const int64_t max_len = tc::to_index(max_len_arg);
  const int64_t d_model = tc::to_index(d_model_arg);
  // The shape (max_len, 1) lets each position broadcast against the row of frequencies below.
  torch::Tensor position = torch::arange(max_len, torch::kLong).unsqueeze(1);
  // Floating-point division by zero in C++ gives infinity without an error, so the Python
  // exception is raised explicitly before the division.
  if (d_model == 0) tc::zero_division("float division by zero");
  // The frequencies are float32, as are the position * frequency products.
  const double scale = -(std::log(10000.0) / static_cast<double>(d_model));
  // One frequency per sine and cosine pair, falling from 1 towards 1/10000. For d_model 4 the
  // steps are 0 and 2, giving exp(0) = 1 and exp(-2 * ln(10000) / 4) = 0.01.
  torch::Tensor div_term = torch::exp(torch::arange(0, d_model, 2, torch::kLong).to(torch::kFloat) * scale);
  torch::Tensor pe_argument = position * div_term;
  torch::Tensor pe = torch::zeros({max_len, d_model});  // library default float type
  // Even columns, then odd ones (pe[:, 0::2] = sin, pe[:, 1::2] = cos).
  pe.slice(1, 0, d_model, 2).copy_(torch::sin(pe_argument));
  pe.slice(1, 1, d_model, 2).copy_(torch::cos(pe_argument));
  // The leading axis of 1 broadcasts over the batch. The cast keeps the table float32 even if the
  // library default is float64. As a buffer it follows the module between devices but is not
  // trained.
  self.attr("register_buffer")("pe", pe.unsqueeze(0).to(torch::kFloat));
}

// Goes through the Python attribute, so a subclass that overrides create_pe_table supplies its own
// table.
void init(py::object self, py::object d_model, py::object max_len) {
  self.attr("create_pe_table")(d_model, max_len);
}

torch::Tensor forward(py::object self, const torch::Tensor& x) {
  const int64_t seq_len = x.size(1);
  torch::Tensor pe = self.attr("pe").cast<torch::Tensor>();
  const int64_t max_len = pe.size(1);
  // Slicing past the end would silently return fewer rows, so the length is checked first to give
  // a clear message. A length equal to max_len is still accepted.
  if (seq_len > max_len) {
    tc::value_error("Sequence length " + std::to_string(seq_len) + " exceeds the maximum length " +
                    std::to_string(max_len));
  }
  return x + pe.slice(1, 0, seq_len);  // pe[:, :seq_len]
}

}  // namespace quistral

PYBIND11_MODULE(quistral, m) {
  py::object Module = tc::bind_model_module(m);
  m.attr("math") = py::module_::import("math");
  m.attr("PositionalEncoding") =
      tc::ClassBuilder(Module, "PositionalEncoding", m.attr("__name__"))
          .doc("Fixed sinusoidal positional encoding.\n\n"
               "Buffer pe (1, max_len, d_model) float32: sin on even, cos on odd columns.\n"
               "forward(x (batch, T, d_model)) -> x + pe[:, :T] (batch, T, d_model)")
          .def("__init__", tc::initialiser(Module, &quistral::init), py::arg("d_model"), py::arg("max_len"))
          .def("create_pe_table", &quistral::create_pe_table, py::arg("d_model"), py::arg("max_len"))
          .def("forward", &quistral::forward, py::arg("x"))
          .finish();
}
