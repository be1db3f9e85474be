// Speech-recognition dataset: one partition of filterbank features and their
// transcripts, held in memory, served as normalised items and collated into
// padded (optionally SpecAugment-masked) SpeechBatch tuples.
//
// Layout under the root: <root>/<partition>/fbank/*.npy (bins, frames) and
// <root>/<partition>/text/*.npy (1-D arrays of strings). The two sorted file
// lists are paired by position. "test-clean" has no transcripts.
//
// Corpora may rely on the positional pairing, so two signs of a damaged corpus
// are warned about (once per partition, naming the first case) but loaded as
// they always were: a pair whose file names differ (a transcript missing or
// renamed puts every later utterance beside the next one's transcript), and a
// feature file of shape (frames > num_feats, num_feats) (saved frames x
// features, of which only the first num_feats frames would be kept).
#include "common/torch_api.h"
#include <ATen/ops/isfinite.h>
#include <ATen/ops/sqrt.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/zeros.h>
#include <ATen/ops/zeros_like.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "common/pyclass.h"
#include "common/pyutil.h"

namespace junnet {
namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

constexpr const char* kNoTranscripts = "test-clean";
constexpr const char* kGlobal = "global_mvn";
constexpr const char* kCepstral = "cepstral";

bool equals(py::handle a, const char* text) { return py::reinterpret_borrow<py::object>(a).equal(py::str(text)); }

bool has_transcripts(py::handle self) { return !equals(self.attr("partition"), kNoTranscripts); }

// Batched one-pass Welford update over whole feature matrices, accumulated in
// float64: per matrix one broadcast subtraction, one sum and one product.
struct RunningStats {
  int64_t count = 0;
  torch::Tensor mean, m2;

  explicit RunningStats(int64_t bins)
      : mean(torch::zeros({bins}, torch::kDouble)), m2(torch::zeros({bins}, torch::kDouble)) {}

  // Adds one matrix; false when the accumulators stopped being finite, which
  // happens exactly when the matrix holds a NaN or an infinity.
  bool update(const torch::Tensor& x32) {  // (bins, frames) float32
    const int64_t frames = x32.size(1);
    if (frames == 0) return true;  // nothing to add (and no 0/0 on an empty first matrix)
    count += frames;
    // Widening once up front gives the same float64 arithmetic as letting each
    // mixed float32/float64 operation promote, at a fraction of the cost.
    torch::Tensor x = x32.to(torch::kDouble);
    torch::Tensor delta = x - mean.unsqueeze(1);
    mean.add_(delta.sum(1).div_(static_cast<double>(count)));
    torch::Tensor delta2 = x - mean.unsqueeze(1);
    m2.add_(delta.mul_(delta2).sum(1));
    return torch::isfinite(mean).all().item<bool>() && torch::isfinite(m2).all().item<bool>();
  }
};

// `num_feats`, the number of leading feature rows to keep: an integer
// (what slicing accepts), not negative.
int64_t feature_rows(py::handle config) {
  const long long rows = tc::int_setting(tc::required(config, "num_feats"), "num_feats");
  if (rows < 0) tc::value_error("num_feats must not be negative, got " + std::to_string(rows));
  return rows;
}

// Keeps the first `num_feats` rows of a feature matrix read from `path`; the
// result stays a NumPy array (a view when nothing is cut, a compact copy
// otherwise). Also returns the kept rows as a float32 tensor for the statistics.
py::object keep_rows(py::object array, py::handle path, int64_t num_feats, torch::Tensor* as_float) {
  py::tuple shape = array.attr("shape");
  if (shape.size() != 2)
    tc::value_error("Feature file " + tc::str(path) + " holds an array of shape " + tc::str(shape) +
                    "; expected a 2-D (bins, frames) matrix");
  const int64_t rows = tc::to_index(shape[0]);
  if (rows < num_feats)
    tc::value_error("Feature file " + tc::str(path) + " has " + std::to_string(rows) +
                    " rows, fewer than num_feats = " + std::to_string(num_feats));
  torch::Tensor t = tc::numpy_tensor(array);
  py::object kept = array;
  if (rows > num_feats) {
    t = t.narrow(0, 0, num_feats).clone();  // drop the extra rows' memory too
    kept = py::reinterpret_steal<py::object>(torch::utils::tensor_to_numpy(t));
  }
  if (as_float != nullptr) *as_float = t.to(torch::kFloat);
  return kept;
}

// The name of a listed file: what follows the last '/' of its path. Compared
// and shown as Python strings, so undecodable names (surrogate escapes) work.
py::object file_name(py::handle path) {
  const Py_ssize_t n = PyUnicode_GetLength(path.ptr());
  if (n < 0) throw py::error_already_set();
  const Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, n, -1);
  if (slash == -2) throw py::error_already_set();
  return tc::steal(PyUnicode_Substring(path.ptr(), slash + 1, n));
}

// warnings.warn(message), shown at the line that constructs the dataset (one
// level above the Python wrapper that gives __init__ its signature).
void warn(const py::object& message) {
  py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_UserWarning), "stacklevel"_a = 2);
}

// The first pair (by position) whose feature and transcript file names differ.
void warn_if_names_differ(py::handle partition, const py::list& fbank_files, const py::list& text_files) {
  for (size_t i = 0; i < fbank_files.size(); ++i) {
    py::object fbank = file_name(fbank_files[i]), text = file_name(text_files[i]);
    const int same = PyObject_RichCompareBool(fbank.ptr(), text.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 0) {
      warn(py::str("partition '{}': fbank/{} is paired with text/{} (features and transcripts pair by sorted "
                   "position; these names differ)")
               .format(partition, fbank, text));
      return;
    }
  }
}

// A stored (rows, frames) matrix that is most likely (frames, bins): exactly
// num_feats columns and more rows than that.
bool looks_transposed(py::handle array, int64_t num_feats) {
  py::tuple shape = array.attr("shape");
  return num_feats > 0 && tc::to_index(shape[1]) == num_feats && tc::to_index(shape[0]) > num_feats;
}

void init(py::object self, py::object partition, py::object config, py::object tokenizer, py::object is_train,
          py::object global_stats) {
  py::module_ os = py::module_::import("os");
  py::object join = os.attr("path").attr("join");
  py::object np = tc::module_attr("np");

  const bool train = tc::truthy(is_train);
  self.attr("config") = config;
  self.attr("partition") = partition;
  self.attr("isTrainPartition") = py::bool_(train);
  self.attr("tokenizer") = tokenizer;
  tc::copy_special_ids(self, tokenizer);
  const bool with_text = !equals(partition, kNoTranscripts);

  py::object root = tc::required(config, "root");
  py::object fbank_dir = join(root, partition, "fbank");
  self.attr("fbank_dir") = fbank_dir;
  py::list fbank_files = tc::list_npy(fbank_dir);
  const long long keep = tc::subset_count(config, static_cast<long long>(fbank_files.size()));
  fbank_files = tc::take_leading(fbank_files, keep);
  self.attr("fbank_files") = fbank_files;
  const auto length = static_cast<int64_t>(fbank_files.size());
  self.attr("length") = length;

  py::list text_files;
  if (with_text) {
    py::object text_dir = join(root, partition, "text");
    self.attr("text_dir") = text_dir;
    text_files = tc::take_leading(tc::list_npy(text_dir), keep);
    self.attr("text_files") = text_files;
    if (static_cast<int64_t>(text_files.size()) != length)
      tc::value_error("Number of feature and transcript files must match");
    warn_if_names_differ(partition, fbank_files, text_files);
  }

  py::list feats;
  self.attr("feats") = feats;
  tc::TokenisedTranscripts transcripts(self, tokenizer);
  int64_t feat_max_len = 0;

  std::unique_ptr<RunningStats> stats;
  if (equals(tc::required(config, "norm"), kGlobal) && global_stats.is_none()) {
    if (!train) tc::value_error("global_stats must be provided for non-training partitions when using global_mvn");
    stats = std::make_unique<RunningStats>(feature_rows(config));
  }

  tc::print(py::str("Loading data for {} partition...").format(partition));
  py::object progress = tc::module_attr("tqdm")(py::module_::import("builtins").attr("range")(length));
  py::object transposed;  // the first such file's warning, given once the progress bar is closed
  int64_t i = 0;
  for (py::handle step : progress) {
    (void)step;
    const auto at = static_cast<size_t>(i);
    py::object path = fbank_files[at];
    py::object array = tc::naming_file(path, [&] { return np.attr("load")(path); });
    torch::Tensor x;
    const int64_t num_feats = feature_rows(config);
    py::object kept = keep_rows(array, path, num_feats, stats ? &x : nullptr);
    if (!transposed && looks_transposed(array, num_feats)) {
      py::tuple shape = array.attr("shape");
      transposed = py::str("partition '{}': fbank/{} has shape ({}, {}), likely transposed; its first {} rows are "
                           "kept (features are stored num_feats x frames)")
                       .format(partition, file_name(path), tc::to_index(shape[0]), tc::to_index(shape[1]), num_feats);
    }
    feats.append(kept);
    feat_max_len = std::max<int64_t>(feat_max_len, tc::to_index(py::tuple(kept.attr("shape"))[1]));
    if (stats && equals(tc::required(config, "norm"), kGlobal) && !stats->update(x))
      tc::value_error("Feature file " + tc::str(path) +
                      " holds a NaN or infinite value, so the global_mvn statistics cannot be computed");
    if (with_text) transcripts.add(text_files[at]);
    ++i;
  }
  progress = py::none();
  if (transposed) warn(transposed);

  transcripts.publish(self, feat_max_len);

  if (equals(tc::required(config, "norm"), kGlobal)) {
    if (!global_stats.is_none()) {
      py::tuple pair = tc::unpack(global_stats, 2);
      self.attr("global_mean") = pair[0];
      self.attr("global_std") = pair[1];
    } else {
      if (!stats) tc::value_error("norm became 'global_mvn' while the dataset was loading; no statistics were gathered");
      if (stats->count < 2)
        tc::value_error("global_mvn needs at least 2 frames to estimate the feature variance, but partition '" +
                        tc::str(partition) + "' holds " + std::to_string(stats->count));
      torch::Tensor variance = stats->m2 / static_cast<double>(stats->count - 1);
      self.attr("global_mean") = stats->mean.to(torch::kFloat);
      self.attr("global_std") = torch::sqrt(variance + 1e-8).to(torch::kFloat);
    }
  }

  py::object conf = tc::required(config, "specaug_conf");
  py::object transforms = tc::module_attr("torchaudio").attr("transforms");
  self.attr("time_mask") = transforms.attr("TimeMasking")(
      "time_mask_param"_a = tc::required(conf, "time_mask_width_range"), "iid_masks"_a = true);
  self.attr("freq_mask") = transforms.attr("FrequencyMasking")(
      "freq_mask_param"_a = tc::required(conf, "freq_mask_width_range"), "iid_masks"_a = true);
}

py::tuple get_item(py::object self, py::object index) {
  py::object stored = self.attr("feats")[index];
  torch::Tensor raw = tc::numpy_tensor(stored);
  torch::Tensor x = raw.to(torch::kFloat);
  py::object norm = tc::required(self.attr("config"), "norm");
  if (equals(norm, kGlobal)) {
    py::object mean = self.attr("global_mean"), std = self.attr("global_std");
    if (mean.is_none() || std.is_none())
      tc::assertion_error("Global mean and std must be computed before normalization");
    torch::Tensor m = tc::numpy_tensor(mean).to(torch::kFloat).unsqueeze(1);
    torch::Tensor s = tc::numpy_tensor(std).to(torch::kFloat).unsqueeze(1);
    x = (x - m) / (s + 1e-8);
  } else if (equals(norm, kCepstral)) {
    if (x.size(1) < 2) {
      // One frame has no spread: its deviation from its own mean is zero.
      x = torch::zeros_like(x);
    } else {
      torch::Tensor m = x.mean(1, /*keepdim=*/true);
      torch::Tensor s = x.std(1, /*unbiased=*/true, /*keepdim=*/true);
      x = (x - m) / (s + 1e-8);
    }
  } else if (x.is_same(raw)) {
    x = x.clone();  // never hand out the stored array's memory
  }
  if (!has_transcripts(self)) return py::make_tuple(x, py::none(), py::none());
  auto [shifted, golden] = tc::transcript_item(self, index);
  return py::make_tuple(x, shifted, golden);
}

// Applies `mask` (self.freq_mask or self.time_mask) `count` times, each time to
// the previous result. The transform's width is checked before its first use,
// where the masking itself would fail on a width that is not a number.
py::object apply_masks(py::handle self, const char* mask_name, py::handle conf, const char* count_key,
                       const char* width_key, py::object x) {
  const std::string section = "specaug_conf.";
  const long long count = tc::int_setting(tc::required(conf, count_key), (section + count_key).c_str());
  py::object mask = self.attr(mask_name);
  if (count > 0 && tc::has_attr(mask, "mask_param"))
    tc::float_setting(mask.attr("mask_param"), (section + width_key).c_str());
  for (long long k = 0; k < count; ++k) x = mask(x);
  return x;
}

// Masks every utterance of the batch independently. (B, frames, bins) in and out.
torch::Tensor spec_augment(py::handle self, py::handle conf, const torch::Tensor& feats) {
  // torchaudio draws per-utterance masks only for 4-D input (batch, channel,
  // freq, time); a 3-D batch would share one mask across all utterances.
  py::object x = py::cast(feats.transpose(1, 2).unsqueeze(1));
  if (tc::truthy(tc::required(conf, "apply_freq_mask")))
    x = apply_masks(self, "freq_mask", conf, "num_freq_mask", "freq_mask_width_range", x);
  if (tc::truthy(tc::required(conf, "apply_time_mask")))
    x = apply_masks(self, "time_mask", conf, "num_time_mask", "time_mask_width_range", x);
  return x.cast<torch::Tensor>().squeeze(1).transpose(1, 2).contiguous();
}

py::tuple collate(py::object self, py::object batch) {
  std::vector<torch::Tensor> frames_first, shifted, golden;
  std::vector<int64_t> feat_lengths;
  const bool with_text = has_transcripts(self);
  for (py::handle item : batch) {
    torch::Tensor x = tc::as_tensor(item[py::int_(0)]);
    TORCH_CHECK(x.dim() == 2, "expected (bins, frames) features, got shape ", x.sizes());
    frames_first.push_back(x.t());
    feat_lengths.push_back(x.size(1));
    if (with_text) {
      shifted.push_back(tc::as_tensor(item[py::int_(1)]));
      golden.push_back(tc::as_tensor(item[py::int_(2)]));
    }
  }
  torch::Tensor lengths = torch::tensor(feat_lengths, torch::kLong);
  torch::Tensor feats = tc::pad_batch_first(frames_first, 0.0);
  py::object targets_shifted = py::none(), targets_golden = py::none(), transcript_lengths = py::none();
  if (with_text) {
    tc::TranscriptBatch text = tc::pad_transcripts(self, shifted, golden);
    transcript_lengths = py::cast(text.lengths);
    targets_shifted = py::cast(text.shifted);
    targets_golden = py::cast(text.golden);
  }
  py::object config = self.attr("config");
  if (tc::truthy(tc::required(config, "specaug")) && tc::truthy(self.attr("isTrainPartition")))
    feats = spec_augment(self, tc::required(config, "specaug_conf"), feats);
  return py::make_tuple(feats, targets_shifted, targets_golden, lengths, transcript_lengths);
}

}  // namespace junnet

PYBIND11_MODULE(junnet, m) {
  using namespace junnet;
  tc::init_dataset_module(m);
  py::module_::import("torchaudio.transforms");
  m.attr("torchaudio") = py::module_::import("torchaudio");
  py::object module_name = m.attr("__name__");

  m.attr("ASRDataset") =
      tc::ClassBuilder(py::module_::import("torch.utils.data").attr("Dataset"), "ASRDataset", module_name)
          .doc("Speech-recognition dataset over one partition of the dataset root.\n\n"
               "ASRDataset(partition, config, tokenizer, isTrainPartition, global_stats=None)\n"
               "  config: the `data` section (root, subset_size/subset, norm, num_feats,\n"
               "          specaug, specaug_conf)\n"
               "  global_stats: (mean (num_feats,), std (num_feats,)) of the training set,\n"
               "          needed by other partitions under norm 'global_mvn'\n"
               "  raises tessarin.data.NpyReadError (a ValueError) naming a feature or\n"
               "          transcript file that cannot be parsed, the reader's error as cause\n\n"
               "dataset[i] -> (features (bins, frames) float32, shifted (n+1,) int64 | None,\n"
               "               golden (n+1,) int64 | None)\n"
               "collate_fn(items) -> (feats (B, frames, bins), targets_shifted (B, L) | None,\n"
               "                      targets_golden (B, L) | None, feat_lengths (B,),\n"
               "                      transcript_lengths (B,) | None)")
          .def("__init__", &init, py::arg("partition"), py::arg("config"), py::arg("tokenizer"),
               py::arg("isTrainPartition"), py::arg("global_stats") = py::none())
          .def("__len__", [](py::object self) { return self.attr("length"); })
          .def("get_avg_chars_per_token", [](py::object self) { return self.attr("avg_chars_per_token"); })
          .def("__getitem__", &get_item, py::arg("idx"))
          .def("collate_fn", &collate, py::arg("batch"))
          .finish();
}
