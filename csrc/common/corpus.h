// Corpus helpers shared by the speech and text datasets: listing ".npy" files,
// the leading-subset rule, reading transcript arrays safely, and turning NumPy
// arrays and Python id lists into tensors without a Python round trip.
#pragma once

#include <torch/extension.h>
#include <torch/csrc/utils/tensor_numpy.h>

#include <limits>
#include <string>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace tessarin_common __attribute__((visibility("hidden"))) {
namespace py = pybind11;

// Names in `dir` ending in ".npy" (case-sensitive), sorted in character-code
// order and joined to `dir`. The listing's own error (FileNotFoundError, ...)
// passes through.
inline py::list list_npy(py::handle dir) {
  py::module_ os = py::module_::import("os");
  py::object join = os.attr("path").attr("join");
  py::list names;
  py::str suffix(".npy");
  for (py::handle name : os.attr("listdir")(dir)) {
    if (name.attr("endswith")(suffix).cast<bool>()) names.append(name);
  }
  names.attr("sort")();
  py::list paths;
  for (py::handle name : names) paths.append(join(dir, name));
  return paths;
}

// How many leading files the subset rule keeps out of `available`; -1 means
// "keep all". The size is `subset_size`, else `subset`, else -1. A size in
// (0, 1] is a fraction (integer part of the double-precision product), a size
// above 1 a count; 0 or less keeps all. Integers are compared exactly (1 is the
// fraction 1.0, and a count of any size is allowed); anything that is not a
// real number is a TypeError naming the key.
inline long long subset_count(py::handle data_config, long long available) {
  const bool sized = contains(data_config, "subset_size");
  const char* key = sized ? "subset_size" : "subset";
  py::object size = sized ? required(data_config, key) : get_or(data_config, key, py::int_(-1));
  if (PyIndex_Check(size.ptr())) {
    py::object count = steal(PyNumber_Index(size.ptr()));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return available;  // more than any folder holds
    if (overflow < 0 || n <= 0) return -1;
    return n == 1 ? available : n;
  }
  const double s = float_setting(size, key);
  if (!(s > 0.0)) return -1;
  if (s <= 1.0) return static_cast<long long>(static_cast<double>(available) * s);
  if (!(s < 9.0e18)) return available;  // beyond any file count
  return static_cast<long long>(s);
}

// First `count` entries of `files` (all of them when count is -1 or exceeds the list).
inline py::list take_leading(py::list files, long long count) {
  if (count < 0 || count >= static_cast<long long>(files.size())) return files;
  py::list kept;
  for (long long i = 0; i < count; ++i) kept.append(files[static_cast<size_t>(i)]);
  return kept;
}

// Runs `read`, which reads the file at `path`. An ordinary error whose message
// does not name the file is raised again as the same kind of exception with
// the path in front ("<path>: <message>"; an empty file says so instead of
// NumPy's guess), the original as its __cause__. Errors that cannot be built
// from a message alone pass through unchanged.
template <typename Read>
py::object naming_file(py::handle path, Read&& read) {
  try {
    return read();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string where = str(path);
    std::string message = str(e.value());
    if (message.find(where) != std::string::npos) throw;
    py::object getsize = py::module_::import("os").attr("path").attr("getsize");
    py::object size = py::reinterpret_steal<py::object>(PyObject_CallOneArg(getsize.ptr(), path.ptr()));
    if (!size) PyErr_Clear();  // unknown size: keep the reader's message
    else if (PyLong_Check(size.ptr()) && PyObject_Not(size.ptr()) == 1)
      message = "the file is empty";
    PyObject* renamed = PyObject_CallOneArg(e.type().ptr(), py::str(where + ": " + message).ptr());
    if (renamed == nullptr || !PyExceptionInstance_Check(renamed)) {
      Py_XDECREF(renamed);
      PyErr_Clear();
      throw;
    }
    PyException_SetCause(renamed, e.value().inc_ref().ptr());
    PyErr_SetObject(e.type().ptr(), renamed);
    Py_DECREF(renamed);
    throw py::error_already_set();
  }
}

// A pickle.Unpickler subclass for transcript object arrays: it resolves only
// what NumPy needs to rebuild an array (ndarray, dtype, _reconstruct); any
// other global in the stream is refused, so a crafted file cannot run code.
inline py::object make_transcript_unpickler(py::object module_name) {
  py::object pickle = py::module_::import("pickle");
  return ClassBuilder(pickle.attr("Unpickler"), "TranscriptUnpickler", std::move(module_name))
      .doc("Unpickler for object-array transcripts: admits NumPy array reconstruction\n"
           "and plain strings only.")
      .def(
          "find_class",
          [](py::object self, py::str module, py::str name) -> py::object {
            const std::string mod = module, nm = name;
            if (mod == "numpy" && (nm == "ndarray" || nm == "dtype"))
              return py::module_::import("numpy").attr(name);
            if ((mod == "numpy.core.multiarray" || mod == "numpy._core.multiarray") &&
                nm == "_reconstruct") {
              py::object multiarray;
              try {
                multiarray = py::module_::import("numpy._core.multiarray");
              } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ImportError)) throw;
                multiarray = py::module_::import("numpy.core.multiarray");
              }
              return multiarray.attr("_reconstruct");
            }
            std::string source = str(py::getattr(self, "source", py::str("<stream>")));
            raise(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                  source + ": refusing to unpickle '" + mod + "." + nm +
                      "'; a transcript may only hold a NumPy array of strings");
          },
          py::arg("module"), py::arg("name"))
      .finish();
}

// Reads a transcript ".npy" file. Fixed-width string arrays are read with
// pickling disabled; object arrays go through `unpickler` (see above) and may
// hold nothing but str. A file that is not in the ".npy" format fails with
// NumPy's own error.
inline py::object load_transcript_array(py::handle unpickler, py::handle path) {
  py::module_ fmt = py::module_::import("numpy.lib.format");
  py::object fp = py::module_::import("io").attr("open")(path, "rb");
  try {
    py::object array;
    try {
      // The common case, read in one pass; NumPy refuses object arrays here.
      array = fmt.attr("read_array")(fp, py::arg("allow_pickle") = false);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      fp.attr("seek")(0);
      py::tuple version = fmt.attr("read_magic")(fp);
      const int major = version[0].cast<int>(), minor = version[1].cast<int>();
      py::tuple header;
      if (major == 1 && minor == 0)
        header = fmt.attr("read_array_header_1_0")(fp);
      else if (major == 2 && minor == 0)
        header = fmt.attr("read_array_header_2_0")(fp);
      else
        header = fmt.attr("_read_array_header")(fp, version);
      if (!header[2].attr("hasobject").cast<bool>()) throw;
      py::object reader = unpickler(fp);
      reader.attr("source") = py::str(path);
      array = reader.attr("load")();
      if (!py::isinstance(array, py::module_::import("numpy").attr("ndarray")))
        value_error(str(path) + ": transcript does not hold a NumPy array");
      // The stream may still carry other plain values (ints, None, bytes, lists).
      for (py::handle item : array.attr("reshape")(-1).attr("tolist")()) {
        if (!PyUnicode_Check(item.ptr()))
          raise(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                str(path) + ": refusing to unpickle an element of type '" + Py_TYPE(item.ptr())->tp_name +
                    "'; a transcript may only hold a NumPy array of strings");
      }
    }
    fp.attr("close")();
    return array;
  } catch (...) {
    // Close the file, keeping the original error.
    try {
      fp.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

// The text of a transcript file: its elements joined with no separator. A file
// that cannot be read, or whose elements are not strings, fails naming it.
inline py::str read_transcript(py::handle unpickler, py::handle path) {
  py::object array = naming_file(path, [&] { return load_transcript_array(unpickler, path); });
  py::object elements = array.attr("tolist")();
  try {
    return py::str("").attr("join")(elements);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    type_error(str(path) + ": a transcript must hold strings (" + str(e.value()) + ")");
  }
}

// A tensor over a NumPy array (or the tensor itself), sharing its memory and
// dtype when torch can wrap it; arrays torch cannot wrap (byte-swapped,
// negative strides, unsupported dtypes) are copied to float32. Callers must
// only use out-of-place operations on the result.
inline torch::Tensor numpy_tensor(py::handle array) {
  if (THPVariable_Check(array.ptr())) return py::cast<torch::Tensor>(array);
  py::module_ np = py::module_::import("numpy");
  py::object arr = py::reinterpret_borrow<py::object>(array);
  if (!py::isinstance(arr, np.attr("ndarray"))) arr = np.attr("asarray")(arr);
  try {
    return torch::utils::tensor_from_numpy(arr.ptr(), /*warn_if_not_writeable=*/false);
  } catch (const std::exception&) {
    PyErr_Clear();
    py::object copy = np.attr("ascontiguousarray")(arr, py::arg("dtype") = np.attr("float32"));
    return torch::utils::tensor_from_numpy(copy.ptr(), false);
  }
}

// A Python sequence of integer ids -> new 1-D int64 tensor.
inline torch::Tensor id_tensor(py::handle ids) {
  if (THPVariable_Check(ids.ptr())) return py::cast<torch::Tensor>(ids).to(torch::kLong);
  py::sequence seq = py::reinterpret_borrow<py::sequence>(ids);
  const auto n = static_cast<int64_t>(seq.size());
  torch::Tensor out = torch::empty({n}, torch::kLong);
  int64_t* data = out.data_ptr<int64_t>();
  for (int64_t i = 0; i < n; ++i) {
    data[i] = to_index(seq[static_cast<size_t>(i)]);
  }
  return out;
}

// Any tensor-like item member -> tensor (items normally carry tensors already).
inline torch::Tensor as_tensor(py::handle value) {
  if (THPVariable_Check(value.ptr())) return py::cast<torch::Tensor>(value);
  return py::cast<torch::Tensor>(py::module_::import("torch").attr("as_tensor")(value));
}

// Rows of `seqs` (each (len, ...) with equal trailing shape) stacked into
// (batch, longest, ...) and filled up at the end with `padding_value`.
inline torch::Tensor pad_batch_first(const std::vector<torch::Tensor>& seqs, double padding_value) {
  TORCH_CHECK(!seqs.empty(), "received an empty list of sequences");
  int64_t longest = 0;
  for (const auto& s : seqs) longest = std::max(longest, s.size(0));
  std::vector<int64_t> shape = seqs[0].sizes().vec();
  shape[0] = longest;
  shape.insert(shape.begin(), static_cast<int64_t>(seqs.size()));
  torch::Tensor out = torch::full(shape, padding_value, seqs[0].options());
  for (size_t i = 0; i < seqs.size(); ++i) {
    TORCH_CHECK(seqs[i].sizes().slice(1) == seqs[0].sizes().slice(1),
                "sequences to pad must agree in every dimension but the first; got ",
                seqs[0].sizes(), " and ", seqs[i].sizes());
    out[static_cast<int64_t>(i)].narrow(0, 0, seqs[i].size(0)).copy_(seqs[i]);
  }
  return out;
}

}  // namespace tessarin_common
