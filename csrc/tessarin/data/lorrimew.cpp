// Language-model dataset: every text of one partition (<root>/<partition>/*.npy,
// 1-D arrays of strings), tokenised once into shifted (SOS + ids) and golden
// (ids + EOS) sequences, collated into padded TextBatch tuples, plus seeded
// sampling of generation prompts.
#include "common/torch_api.h"
#include <ATen/ops/empty.h>
#include <ATen/ops/randperm.h>
#include <ATen/ops/stack.h>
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
  if (tc::contains(config, "dataset")) return tc::required(config, "dataset");
  return py::reinterpret_borrow<py::object>(config);
}

void init(py::object self, py::object partition, py::object config, py::object tokenizer) {
  py::object data = data_config(config);
  self.attr("config") = config;
  self.attr("partition") = partition;
  self.attr("tokenizer") = tokenizer;
  tc::copy_special_ids(self, tokenizer);

  py::object text_dir = py::module_::import("os").attr("path").attr("join")(tc::required(data, "root"), partition);
  self.attr("text_dir") = text_dir;
  py::list files = tc::list_npy(text_dir);
  py::list text_files = tc::take_leading(files, tc::subset_count(data, static_cast<long long>(files.size())));
  self.attr("text_files") = text_files;

  tc::TokenisedTranscripts transcripts(self, tokenizer);
  tc::print(py::str("Loading transcripts for {} partition...").format(partition));
  py::object progress = tc::module_attr("tqdm")(text_files);
  for (py::handle path : progress) transcripts.add(path);
  progress = py::none();

  transcripts.publish(self);
  self.attr("length") = transcripts.size();
}

py::tuple get_item(py::object self, py::object index) {
  auto [shifted, golden] = tc::transcript_item(self, index);
  return py::make_tuple(shifted, golden);
}

py::tuple collate(py::object self, py::object batch) {
  std::vector<torch::Tensor> shifted, golden;
  for (py::handle item : batch) {
    py::tuple pair = tc::unpack(item, 2);
    shifted.push_back(tc::as_tensor(pair[0]));
    golden.push_back(tc::as_tensor(pair[1]));
  }
  // Splitting an empty batch into its two groups fails as Python's unpacking would.
  if (shifted.empty()) tc::value_error("not enough values to unpack (expected 2, got 0)");
  tc::TranscriptBatch text = tc::pad_transcripts(self, shifted, golden);
  return py::make_tuple(text.shifted, text.golden, text.lengths);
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
  tc::init_dataset_module(m);
  py::object module_name = m.attr("__name__");

  m.attr("LMDataset") =
      tc::ClassBuilder(py::module_::import("torch.utils.data").attr("Dataset"), "LMDataset", module_name)
          .doc("Language-model dataset over one partition folder of text .npy files.\n\n"
               "LMDataset(partition, config, tokenizer)\n"
               "  config: data settings (root, subset_size/subset), at the top level or\n"
               "          under the key 'dataset'\n"
               "  raises tessarin.data.NpyReadError (a ValueError) naming a text file\n"
               "          that cannot be parsed, the reader's error as cause\n\n"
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
