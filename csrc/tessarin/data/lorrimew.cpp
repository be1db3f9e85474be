// Language-model dataset: every text of one partition (<root>/<partition>/*.npy,
// 1-D arrays of strings), tokenised once into shifted (SOS + ids) and golden
// (ids + EOS) sequences, collated into padded TextBatch tuples, plus seeded
// sampling of generation prompts.
#include <torch/extension.h>
#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "common/pyclass.h"
#include "common/pyutil.h"

namespace lorrimew {
namespace py = pybind11;
namespace tc = tessarin_common;

// The data settings: under `dataset` when the mapping has that key, else the
// mapping itself.
py::object data_config(py::handle config) {
  if (config.attr("__contains__")(py::str("dataset")).cast<bool>()) return config[py::str("dataset")];
  return py::reinterpret_borrow<py::object>(config);
}

void init(py::object self, py::object partition, py::object config, py::object tokenizer) {
  py::object data = data_config(config);
  self.attr("config") = config;
  self.attr("partition") = partition;
  self.attr("tokenizer") = tokenizer;
  self.attr("eos_token") = tokenizer.attr("eos_id");
  self.attr("sos_token") = tokenizer.attr("sos_id");
  self.attr("pad_token") = tokenizer.attr("pad_id");

  py::object text_dir = py::module_::import("os").attr("path").attr("join")(tc::required(data, "root"), partition);
  self.attr("text_dir") = text_dir;
  py::list files = tc::list_npy(text_dir);
  py::list text_files =
      tc::take_leading(files, tc::subset_count(data, static_cast<long long>(files.size())));
  self.attr("text_files") = text_files;

  py::list shifted, golden;
  self.attr("transcripts_shifted") = shifted;
  self.attr("transcripts_golden") = golden;
  int64_t total_chars = 0, total_tokens = 0, text_max_len = 0;

  tc::print(py::str("Loading transcripts for {} partition...").format(partition));
  py::object unpickler = tc::module_attr("_TranscriptUnpickler");
  py::object sos = self.attr("sos_token"), eos = self.attr("eos_token");
  py::object progress = tc::module_attr("tqdm")(text_files);
  for (py::handle path : progress) {
    py::str text = tc::read_transcript(unpickler, path);
    total_chars += static_cast<int64_t>(PyUnicode_GetLength(text.ptr()));
    py::list ids(tokenizer.attr("encode")(text));
    const auto n = static_cast<Py_ssize_t>(ids.size());
    total_tokens += n;
    text_max_len = std::max<int64_t>(text_max_len, n + 1);
    py::list with_sos(n + 1), with_eos(n + 1);
    PyList_SET_ITEM(with_sos.ptr(), 0, sos.inc_ref().ptr());
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* id = PyList_GET_ITEM(ids.ptr(), k);
      Py_INCREF(id);
      PyList_SET_ITEM(with_sos.ptr(), k + 1, id);
      Py_INCREF(id);
      PyList_SET_ITEM(with_eos.ptr(), k, id);
    }
    PyList_SET_ITEM(with_eos.ptr(), n, eos.inc_ref().ptr());
    shifted.append(with_sos);
    golden.append(with_eos);
  }
  progress = py::none();

  self.attr("total_chars") = total_chars;
  self.attr("total_tokens") = total_tokens;
  self.attr("text_max_len") = text_max_len;
  self.attr("avg_chars_per_token") =
      total_tokens > 0 ? py::object(py::float_(static_cast<double>(total_chars) / static_cast<double>(total_tokens)))
                       : py::object(py::int_(0));
  self.attr("length") = py::len(shifted);
}

py::tuple get_item(py::object self, py::object index) {
  torch::Tensor shifted = tc::id_tensor(self.attr("transcripts_shifted")[index]);
  torch::Tensor golden = tc::id_tensor(self.attr("transcripts_golden")[index]);
  return py::make_tuple(shifted, golden);
}

py::tuple collate(py::object self, py::object batch) {
  std::vector<torch::Tensor> shifted, golden;
  std::vector<int64_t> lengths;
  for (py::handle item : batch) {
    py::tuple pair = tc::unpack(item, 2);
    shifted.push_back(tc::as_tensor(pair[0]));
    golden.push_back(tc::as_tensor(pair[1]));
    lengths.push_back(shifted.back().size(0));
  }
  // Splitting an empty batch into its two groups fails as Python's unpacking would.
  if (shifted.empty()) tc::value_error("not enough values to unpack (expected 2, got 0)");
  torch::Tensor lengths_tensor = torch::tensor(lengths, torch::kLong);
  const double pad = tc::float_setting(self.attr("pad_token"), "pad_token");
  torch::Tensor targets_shifted = tc::pad_batch_first(shifted, pad);
  torch::Tensor targets_golden = tc::pad_batch_first(golden, pad);
  return py::make_tuple(targets_shifted, targets_golden, lengths_tensor);
}

// Draws min(num_samples, #qualifying) sequences longer than `prompt_length`,
// uniformly without replacement, from a private generator seeded with `seed`:
// the same seed gives the same prompts, and the process-wide generator is left
// alone. The three arguments are integers as range() and slicing take them; a
// number of samples beyond the qualifying count just takes them all.
py::tuple sample_prompts(py::object self, py::object num_samples, py::object prompt_length_arg, py::object seed_arg) {
  py::object wanted = tc::steal(PyNumber_Index(num_samples.ptr()));
  const long long prompt_length = tc::to_index(prompt_length_arg);
  const long long seed = tc::to_index(seed_arg);
  if (PyObject_RichCompareBool(wanted.ptr(), py::int_(0).ptr(), Py_LT) == 1)
    tc::value_error("num_samples must be non-negative, got " + tc::str(wanted));
  if (prompt_length < 0) tc::value_error("prompt_length must be non-negative, got " + std::to_string(prompt_length));
  py::list sequences = self.attr("transcripts_shifted");
  std::vector<int64_t> qualifying;
  for (size_t i = 0; i < sequences.size(); ++i)
    if (static_cast<long long>(py::len(sequences[i])) > prompt_length) qualifying.push_back(static_cast<int64_t>(i));
  // k = min(num_samples, #qualifying), compared as Python integers.
  const auto available = static_cast<long long>(qualifying.size());
  const long long k =
      PyObject_RichCompareBool(wanted.ptr(), py::int_(available).ptr(), Py_LT) == 1 ? tc::to_index(wanted) : available;

  py::list full;
  if (k == 0) return py::make_tuple(torch::empty({0, prompt_length}, torch::kLong), full);
  at::Generator generator = at::detail::createCPUGenerator(static_cast<uint64_t>(seed));
  torch::Tensor order = torch::randperm(static_cast<int64_t>(qualifying.size()), generator, torch::kLong);
  const int64_t* drawn = order.data_ptr<int64_t>();
  std::vector<torch::Tensor> prompts;
  for (int64_t j = 0; j < k; ++j) {
    torch::Tensor sequence = tc::id_tensor(sequences[static_cast<size_t>(qualifying[drawn[j]])]);
    prompts.push_back(sequence.narrow(0, 0, prompt_length));
    full.append(py::cast(sequence));
  }
  return py::make_tuple(torch::stack(prompts), full);
}

}  // namespace lorrimew

PYBIND11_MODULE(lorrimew, m) {
  using namespace lorrimew;
  tc::bind_module(m);
  py::object module_name = m.attr("__name__");
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("QvTokenizer") = py::module_::import("tessarin.data.tokenizer").attr("QvTokenizer");
  m.attr("_TranscriptUnpickler") = tc::make_transcript_unpickler(module_name);

  m.attr("LMDataset") =
      tc::ClassBuilder(py::module_::import("torch.utils.data").attr("Dataset"), "LMDataset", module_name)
          .doc("Language-model dataset over one partition folder of text .npy files.\n\n"
               "LMDataset(partition, config, tokenizer)\n"
               "  config: data settings (root, subset_size/subset), at the top level or\n"
               "          under the key 'dataset'\n\n"
               "dataset[i] -> (shifted (n+1,) int64, golden (n+1,) int64)\n"
               "collate_fn(items) -> (targets_shifted (B, L), targets_golden (B, L), lengths (B,))\n"
               "sample_prompts(num_samples, prompt_length, seed=40619)\n"
               "  -> (prompts (k, prompt_length) int64, [full shifted sequence (len,) int64] * k)")
          .def("__init__", &init, py::arg("partition"), py::arg("config"), py::arg("tokenizer"))
          .def("__len__", [](py::object self) { return self.attr("length"); })
          .def("get_avg_chars_per_token", [](py::object self) { return self.attr("avg_chars_per_token"); })
          .def("__getitem__", &get_item, py::arg("idx"))
          .def("collate_fn", &collate, py::arg("batch"))
          .def("sample_prompts", &sample_prompts, py::arg("num_samples"), py::arg("prompt_length"),
               py::arg("seed") = 40619)
          .finish();
}
