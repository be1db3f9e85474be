// Multi-head attention on NumPy arrays with a hand-written backward pass.
//
// Three affine projections, one scaled dot-product attention over all heads of
// all batch items at once (heads are a leading axis), and an output projection.
// The object keeps only the dimensions of its last forward; the arrays the
// backward needs are cached by the five sub-objects, and the parameter
// gradients stay on the four projections for the caller to read.
#include "common/torch_api.h"

#include <string>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace nestaric __attribute__((visibility("hidden"))) {
namespace py = pybind11;
namespace tc = tessarin_common;

// NumPy callables, looked up once when the module loads and never released (a
// static py::object would be destroyed after the interpreter has shut down).
struct Numpy {
  py::handle expand_dims, broadcast_to, logical_or, bool_;
};
Numpy np_;

void load_numpy(const py::module_& np) {
  auto keep = [&](const char* name) { return py::object(np.attr(name)).release(); };
  np_ = Numpy{keep("expand_dims"), keep("broadcast_to"), keep("logical_or"), keep("bool_")};
}

py::object item(const py::object& x, int axis) {
  py::tuple shape = x.attr("shape");
  return shape[py::int_(axis)];
}

void init(py::object self, py::object embed_dim, py::object num_heads) {
  // Python's `%`, so zero heads raise Python's ZeroDivisionError.
  if (tc::py_mod(embed_dim, num_heads).not_equal(py::int_(0)))
    tc::value_error("embed_dim must be divisible by num_heads");

  self.attr("embed_dim") = embed_dim;
  self.attr("num_heads") = num_heads;
  // The collaborators are global names of this module, read when used.
  self.attr("attention") = tc::module_attr("ScaledDotProductAttention")();
  py::object Linear = tc::module_attr("Linear");
  self.attr("q_proj") = Linear(embed_dim, embed_dim);
  self.attr("k_proj") = Linear(embed_dim, embed_dim);
  self.attr("v_proj") = Linear(embed_dim, embed_dim);
  self.attr("out_proj") = Linear(embed_dim, embed_dim);
}

void init_weights(py::object self, py::object Wq, py::object bq, py::object Wk, py::object bk,
                  py::object Wv, py::object bv, py::object Wo, py::object bo) {
  self.attr("q_proj").attr("init_weights")(Wq, bq);
  self.attr("k_proj").attr("init_weights")(Wk, bk);
  self.attr("v_proj").attr("init_weights")(Wv, bv);
  self.attr("out_proj").attr("init_weights")(Wo, bo);
}

// (N, n, E) -> (N, H, n, D): a reshape and an axis permutation, no copy.
py::object split_heads(py::object self, py::object x) {
  py::object heads =
      x.attr("reshape")(self.attr("N"), item(x, 1), self.attr("num_heads"), -1);
  return heads.attr("transpose")(0, 2, 1, 3);
}

// (N, H, n, D) -> (N, n, E): the exact inverse of split_heads.
py::object concat_heads(py::object self, py::object x) {
  py::object joined = x.attr("transpose")(0, 2, 1, 3);
  return joined.attr("reshape")(self.attr("N"), item(x, 2), -1);
}

// One boolean (N, H, L, S) mask, true where either mask ignores the position;
// None when neither mask is given.
py::object merge_masks(py::object self, py::object key_padding_mask, py::object attn_mask) {
  py::tuple full = py::make_tuple(self.attr("N"), self.attr("num_heads"), self.attr("L"),
                                  self.attr("S"));
  py::object keys, pairs;
  if (!key_padding_mask.is_none()) {
    py::object k = np_.expand_dims(np_.expand_dims(key_padding_mask, 1), 2);
    keys = np_.broadcast_to(k, full);
  }
  if (!attn_mask.is_none()) {
    py::object a = np_.expand_dims(np_.expand_dims(attn_mask, 0), 0);
    pairs = np_.broadcast_to(a, full);
  }
  if (keys && pairs) return np_.logical_or(keys, pairs);
  // The broadcasts are read-only views; the merged mask is a full array of its own.
  if (keys) return keys.attr("astype")(np_.bool_);
  if (pairs) return pairs.attr("astype")(np_.bool_);
  return py::none();
}

py::object forward(py::object self, py::object query, py::object key, py::object value,
                   py::object key_padding_mask, py::object attn_mask) {
  self.attr("N") = item(query, 0);
  self.attr("L") = item(query, 1);
  self.attr("S") = item(key, 1);
  self.attr("E") = item(query, 2);

  py::object q = self.attr("q_proj").attr("forward")(query);
  py::object k = self.attr("k_proj").attr("forward")(key);
  py::object v = self.attr("v_proj").attr("forward")(value);

  py::object split = self.attr("_split_heads");
  q = split(q);
  k = split(k);
  v = split(v);

  py::object mask = self.attr("_merge_masks")(key_padding_mask, attn_mask);
  py::object attended = self.attr("attention").attr("forward")(q, k, v, mask);
  py::object joined = self.attr("_concat_heads")(attended);
  return self.attr("out_proj").attr("forward")(joined);
}

py::tuple backward(py::object self, py::object d_output) {
  py::object d_attn = self.attr("out_proj").attr("backward")(d_output);
  d_attn = self.attr("_split_heads")(d_attn);
  py::tuple grads =
      tc::unpack(self.attr("attention").attr("backward")(d_attn), 3);

  py::object join = self.attr("_concat_heads");
  py::object d_q = join(grads[0]);
  py::object d_k = join(grads[1]);
  py::object d_v = join(grads[2]);

  py::object d_query = self.attr("q_proj").attr("backward")(d_q);
  py::object d_key = self.attr("k_proj").attr("backward")(d_k);
  py::object d_value = self.attr("v_proj").attr("backward")(d_v);
  return py::make_tuple(d_query, d_key, d_value);
}

}  // namespace nestaric

PYBIND11_MODULE(nestaric, m) {
  using namespace nestaric;
  tc::bind_module(m);
  py::module_ np = py::module_::import("numpy");
  m.attr("np") = np;
  load_numpy(np);
  m.attr("Linear") = tc::import_relative(".linear").attr("Linear");
  m.attr("ScaledDotProductAttention") =
      tc::import_relative(".rennacor").attr("ScaledDotProductAttention");

  m.attr("MultiHeadAttention") =
      tc::ClassBuilder(py::module_::import("builtins").attr("object"), "MultiHeadAttention", m.attr("__name__"))
          .doc("Multi-head attention with a manual backward pass.\n\n"
               "forward(query (N, L, E), key (N, S, E), value (N, S, E),\n"
               "        key_padding_mask (N, S) = None, attn_mask (L, S) = None),\n"
               "masks true (non-zero) = ignore -> output (N, L, E)\n"
               "backward(d_output (N, L, E)) -> (d_query, d_key, d_value); the projection\n"
               "gradients stay on q_proj, k_proj, v_proj and out_proj as dLdW and dLdb.")
          .def("__init__", &init, py::arg("embed_dim"), py::arg("num_heads"))
          .def("init_weights", &init_weights, py::arg("Wq"), py::arg("bq"), py::arg("Wk"),
               py::arg("bk"), py::arg("Wv"), py::arg("bv"), py::arg("Wo"), py::arg("bo"))
          .def("forward", &forward, py::arg("query"), py::arg("key"), py::arg("value"),
               py::arg("key_padding_mask") = py::none(), py::arg("attn_mask") = py::none())
          .def("backward", &backward, py::arg("d_output"))
          .def("_merge_masks", &merge_masks, py::arg("key_padding_mask"), py::arg("attn_mask"))
          .def("_split_heads", &split_heads, py::arg("x"))
          .def("_concat_heads", &concat_heads, py::arg("x"))
          .finish();
}
