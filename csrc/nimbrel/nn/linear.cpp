// Affine layer Z = A W^T + b on NumPy arrays with a hand-written backward pass.
//
// Every product goes through NumPy's own matmul, so dtypes, rounding and error
// messages are NumPy's. The layer keeps its last input (A, N, ones) and leaves
// the parameter gradients (dLdW, dLdb) on the object for its owner; it never
// updates W or b itself.
#include "common/torch_api.h"

#include <pybind11/numpy.h>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace linear __attribute__((visibility("hidden"))) {
namespace py = pybind11;
namespace tc = tessarin_common;

// NumPy callables, looked up once when the module loads. They are handles that
// are never released: a static py::object would be destroyed after the
// interpreter has shut down.
struct Numpy {
  py::handle ndarray, array, zeros, ones, matmul, reshape, transpose, result_type, float64;
};
Numpy np_;

void load_numpy(const py::module_& np) {
  auto keep = [&](const char* name) { return py::object(np.attr(name)).release(); };
  np_ = Numpy{keep("ndarray"), keep("array"),     keep("zeros"),       keep("ones"),
              keep("matmul"),  keep("reshape"),   keep("transpose"),   keep("result_type"),
              keep("float64")};
}

// Rows of an array seen as a matrix: (-1, length of the last axis).
py::object flatten(const py::object& x) {
  py::object shape = x.attr("shape");
  return x.attr("reshape")(-1, shape[py::int_(-1)]);
}

// The bias term is the product of the (N, 1) column of ones with the bias row.
// Every entry of that product is 1.0 * b_j, i.e. b_j in float64, except that
// BLAS starts from a zeroed output, so a -0.0 bias comes out as +0.0. Adding
// the float64 bias row (plus 0.0 for that sign) in place is therefore the same
// sum without building the (N, out_features) matrix. It applies when the sum
// keeps the product's dtype; every other case takes the literal route.
py::object add_bias(py::object Z, const py::object& ones, const py::object& b_row) {
  if (Z.get_type().is(np_.ndarray) && py::isinstance<py::array>(b_row)) {
    py::array z = py::reinterpret_borrow<py::array>(Z);
    py::array bias = py::reinterpret_borrow<py::array>(b_row);
    char kind = bias.dtype().kind();
    bool numeric = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
    if (numeric && z.ndim() == 2 && bias.ndim() == 2 && bias.shape(1) == z.shape(1) &&
        z.writeable() && z.dtype().equal(np_.float64) &&
        np_.result_type(z.dtype(), bias.dtype(), np_.float64).equal(np_.float64)) {
      py::object row = bias.attr("astype")(np_.float64);
      row = tc::binary(PyNumber_InPlaceAdd, row, py::float_(0.0));
      return tc::binary(PyNumber_InPlaceAdd, Z, row);
    }
  }
  return tc::binary(PyNumber_Add, Z, np_.matmul(ones, b_row));
}

void init(py::object self, py::object in_features, py::object out_features) {
  self.attr("W") = np_.zeros(py::make_tuple(out_features, in_features));
  self.attr("b") = np_.zeros(py::make_tuple(out_features));
}

void init_weights(py::object self, py::object W, py::object b) {
  self.attr("W") = std::move(W);
  self.attr("b") = std::move(b);
}

py::object forward(py::object self, py::object input) {
  py::object A = np_.array(input);  // always a copy
  self.attr("A") = A;
  py::object A_reshaped = flatten(A);
  py::object N = py::tuple(A_reshaped.attr("shape"))[0];
  self.attr("N") = N;
  py::object ones = np_.ones(py::make_tuple(N, 1));
  self.attr("ones") = ones;

  py::object W = self.attr("W");
  py::object b_row = np_.reshape(self.attr("b"), py::make_tuple(1, -1));
  py::object Z = np_.matmul(A_reshaped, np_.transpose(W));
  Z = add_bias(std::move(Z), ones, b_row);

  py::tuple shape = A.attr("shape");
  py::list out_shape;
  for (size_t i = 0; i + 1 < shape.size(); ++i) out_shape.append(shape[i]);
  out_shape.append(-1);
  return Z.attr("reshape")(py::tuple(out_shape));
}

py::object backward(py::object self, py::object dLdZ) {
  py::object dLdZ_reshaped = flatten(dLdZ);
  py::object product = np_.matmul(dLdZ_reshaped, self.attr("W"));
  py::object A = self.attr("A");
  py::object dLdA = product.attr("reshape")(A.attr("shape"));
  self.attr("dLdA") = dLdA;

  py::object A_reshaped = flatten(A);
  py::object dLdZ_T = np_.transpose(dLdZ_reshaped);
  self.attr("dLdW") = np_.matmul(dLdZ_T, A_reshaped);
  // Column sums as a product with the forward's column of ones.
  self.attr("dLdb") = np_.matmul(dLdZ_T, self.attr("ones")).attr("reshape")(-1);
  return dLdA;
}

}  // namespace linear

PYBIND11_MODULE(linear, m) {
  using namespace linear;
  tc::bind_module(m);
  py::module_ np = py::module_::import("numpy");
  m.attr("np") = np;
  load_numpy(np);

  m.attr("Linear") =
      tc::ClassBuilder(py::module_::import("builtins").attr("object"), "Linear", m.attr("__name__"))
          .doc("Affine layer Z = A W^T + b with a manual backward pass.\n\n"
               "W (out_features, in_features) and b (out_features,) start as float64 zeros.\n"
               "forward(A (..., in_features)) -> Z (..., out_features)\n"
               "backward(dLdZ (..., out_features)) -> dLdA (..., in_features); also sets\n"
               "dLdW (out_features, in_features) and dLdb (out_features,).")
          .def("__init__", &init, py::arg("in_features"), py::arg("out_features"))
          .def("init_weights", &init_weights, py::arg("W"), py::arg("b"))
          .def("forward", &forward, py::arg("A"))
          .def("backward", &backward, py::arg("dLdZ"))
          .finish();
}
