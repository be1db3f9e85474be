// Corpus helpers shared by the speech and text datasets: their module
// namespace, listing ".npy" files, the leading-subset rule, reading transcript
// arrays safely, tokenising transcripts into shifted and golden sequences, and
// turning NumPy arrays and Python id lists into tensors without a Python round
// trip.
#pragma once

#include "common/torch_api.h"
#include <ATen/ops/empty.h>
#include <ATen/ops/full.h>
#include <ATen/ops/tensor.h>
#include <torch/csrc/utils/tensor_numpy.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    if (truthy(name.attr("endswith")(suffix))) names.append(name);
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

// Runs `read`, which reads the ".npy" file at `path`. A file that cannot be
// parsed fails with the package's NpyReadError (a ValueError) on every NumPy
// version: NumPy 1 and 2 raise different kinds for the same damage (ValueError,
// EOFError, UnpicklingError). Its message is "<path>: <reader's message>" ("the
// file is empty" instead of NumPy's guess for an empty file), and the reader's
// error is its __cause__. Errors the dataset raised itself (they begin with the
// path) and operating-system errors pass through unchanged.
template <typename Read>
py::object naming_file(py::handle path, Read&& read) {
  try {
    return read();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_OSError)) throw;
    const std::string where = str(path);
    std::string message = str(e.value());
    if (message.rfind(where + ": ", 0) == 0) throw;
    py::object getsize = py::module_::import("os").attr("path").attr("getsize");
    py::object size = py::reinterpret_steal<py::object>(PyObject_CallOneArg(getsize.ptr(), path.ptr()));
    if (!size) {
      // Unknown size: keep the reader's message (a Ctrl-C meanwhile passes on).
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
    } else if (PyLong_Check(size.ptr()) && PyObject_Not(size.ptr()) == 1) {
      message = "the file is empty";
    }
    py::object renamed = module_attr("NpyReadError")(py::str(where + ": " + message));
    // As `raise ... from err` inside the handler: cause and context both the reader's error.
    PyException_SetCause(renamed.ptr(), e.value().inc_ref().ptr());
    PyException_SetContext(renamed.ptr(), e.value().inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(renamed.ptr())), renamed.ptr());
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
            std::string source = str(attr_or(self, "source", py::str("<stream>")));
            raise(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                  source + ": refusing to unpickle '" + mod + "." + nm +
                      "'; a transcript may only hold a NumPy array of strings");
          },
          py::arg("module"), py::arg("name"))
      .finish();
}

// What a dataset module holds in its namespace, where the datasets look it up
// at call time: np, torch, tqdm, QvTokenizer, NpyReadError (one class for
// every dataset module) and the transcript unpickler. Binds the module first.
inline void init_dataset_module(py::module_& m) {
  bind_module(m);
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("QvTokenizer") = import_relative(".tokenizer").attr("QvTokenizer");
  m.attr("NpyReadError") = import_relative(".").attr("NpyReadError");
  m.attr("_TranscriptUnpickler") = make_transcript_unpickler(m.attr("__name__"));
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
      const long long major = to_index(version[0]), minor = to_index(version[1]);
      py::tuple header;
      if (major == 1 && minor == 0)
        header = fmt.attr("read_array_header_1_0")(fp);
      else if (major == 2 && minor == 0)
        header = fmt.attr("read_array_header_2_0")(fp);
      else
        header = fmt.attr("_read_array_header")(fp, version);
      if (!truthy(header[2].attr("hasobject"))) throw;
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

// The tokenizer's special ids copied onto the dataset, read once each in the
// order eos_id, sos_id, pad_id.
inline void copy_special_ids(py::handle self, py::handle tokenizer) {
  self.attr("eos_token") = tokenizer.attr("eos_id");
  self.attr("sos_token") = tokenizer.attr("sos_id");
  self.attr("pad_token") = tokenizer.attr("pad_id");
}

// A partition's transcripts, each tokenised once: the dataset's
// `transcripts_shifted` (sos_token, then the ids) and `transcripts_golden`
// (the ids, then eos_token) as plain lists, and the counts it publishes.
class TokenisedTranscripts {
 public:
  // Puts the two (empty) lists on `self`, which already holds the special ids.
  TokenisedTranscripts(py::handle self, py::object tokenizer)
      : tokenizer_(std::move(tokenizer)), sos_(self.attr("sos_token")), eos_(self.attr("eos_token")),
        unpickler_(module_attr("_TranscriptUnpickler")) {
    self.attr("transcripts_shifted") = shifted_;
    self.attr("transcripts_golden") = golden_;
  }

  // Reads one transcript file, tokenises its whole text and adds its sequences.
  void add(py::handle path) {
    py::str text = read_transcript(unpickler_, path);
    total_chars_ += static_cast<long long>(PyUnicode_GetLength(text.ptr()));
    py::list ids(tokenizer_.attr("encode")(text));
    const auto n = static_cast<Py_ssize_t>(ids.size());
    total_tokens_ += n;
    text_max_len_ = std::max<long long>(text_max_len_, n + 1);
    py::list with_sos(n + 1), with_eos(n + 1);
    PyList_SET_ITEM(with_sos.ptr(), 0, sos_.inc_ref().ptr());
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* id = PyList_GET_ITEM(ids.ptr(), k);
      Py_INCREF(id);
      PyList_SET_ITEM(with_sos.ptr(), k + 1, id);
      Py_INCREF(id);
      PyList_SET_ITEM(with_eos.ptr(), k, id);
    }
    PyList_SET_ITEM(with_eos.ptr(), n, eos_.inc_ref().ptr());
    shifted_.append(with_sos);
    golden_.append(with_eos);
  }

  size_t size() const { return shifted_.size(); }

  // Stores total_chars, total_tokens, the speech dataset's feat_max_len when
  // given, text_max_len and avg_chars_per_token on `self`, in that order. The
  // average is a real division, or the integer 0 when there are no tokens.
  void publish(py::handle self, std::optional<long long> feat_max_len = std::nullopt) const {
    self.attr("total_chars") = total_chars_;
    self.attr("total_tokens") = total_tokens_;
    if (feat_max_len) self.attr("feat_max_len") = *feat_max_len;
    self.attr("text_max_len") = text_max_len_;
    self.attr("avg_chars_per_token") =
        total_tokens_ > 0
            ? py::object(py::float_(static_cast<double>(total_chars_) / static_cast<double>(total_tokens_)))
            : py::object(py::int_(0));
  }

 private:
  py::object tokenizer_, sos_, eos_, unpickler_;
  py::list shifted_, golden_;
  long long total_chars_ = 0, total_tokens_ = 0, text_max_len_ = 0;
};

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

// The transcript members of the item at `index`: new int64 tensors of its
// shifted and golden sequences, in that order.
inline std::pair<torch::Tensor, torch::Tensor> transcript_item(py::handle self, py::handle index) {
  torch::Tensor shifted = id_tensor(self.attr("transcripts_shifted")[index]);
  torch::Tensor golden = id_tensor(self.attr("transcripts_golden")[index]);
  return {shifted, golden};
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

// The transcript members of a batch, built in this order: the lengths of the
// shifted sequences, then both groups padded at the end with the dataset's
// pad_token.
struct TranscriptBatch {
  torch::Tensor lengths, shifted, golden;
};
inline TranscriptBatch pad_transcripts(py::handle self, const std::vector<torch::Tensor>& shifted,
                                       const std::vector<torch::Tensor>& golden) {
  std::vector<int64_t> lengths;
  for (const auto& s : shifted) lengths.push_back(s.size(0));
  TranscriptBatch batch;
  batch.lengths = torch::tensor(lengths, torch::kLong);
  const double pad = float_setting(self.attr("pad_token"), "pad_token");
  batch.shifted = pad_batch_first(shifted, pad);
  batch.golden = pad_batch_first(golden, pad);
  return batch;
}

}  // namespace tessarin_common
