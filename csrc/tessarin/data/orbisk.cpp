// Data-loader verification report: prints which partition a loader serves, its
// batch count and size, the member shapes of its first batch and the length
// statistics its dataset recorded while loading.
#include "common/torch_api.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/pyclass.h"
#include "common/pyutil.h"

namespace orbisk {
namespace py = pybind11;
namespace tc = tessarin_common;

const std::string kEquals(50, '=');
const std::string kHyphens(50, '-');

// "Label" padded to 25 characters, ": ", then the value's str().
void labelled(const std::string& label, py::handle value) {
  std::string line = label;
  line.resize(std::max<size_t>(25, label.size()), ' ');
  tc::print(line + ": " + tc::str(value));
}

// Shape lines of a batch, in SpeechBatch order, skipping null members.
void print_shapes(py::handle feats, py::handle shifted = py::none(), py::handle golden = py::none(),
                  py::handle feat_lengths = py::none(), py::handle transcript_lengths = py::none()) {
  const std::pair<const char*, py::handle> members[] = {{"Feature Shape", feats},
                                                        {"Shifted Transcript Shape", shifted},
                                                        {"Golden Transcript Shape", golden},
                                                        {"Feature Lengths Shape", feat_lengths},
                                                        {"Transcript Lengths Shape", transcript_lengths}};
  for (const auto& [label, member] : members) {
    if (!member.is_none()) labelled(label, py::list(member.attr("shape")));
  }
}

void report(py::object dataloader) {
  py::object dataset = dataloader.attr("dataset");
  tc::print(kEquals);
  tc::print(std::string(13, ' ') + "Dataloader Verification" + std::string(14, ' '));
  tc::print(kEquals);
  labelled("Dataloader Partition", dataset.attr("partition"));
  tc::print(kHyphens);
  labelled("Number of Batches", py::int_(py::len(dataloader)));
  labelled("Batch Size", dataloader.attr("batch_size"));
  tc::print(kHyphens);
  std::string checking = "Checking shapes of the data...";
  checking.resize(50, ' ');
  tc::print(checking + "\n");

  py::object feat_max_len, text_max_len;  // read while the first batch is examined
  py::object batches = py::iter(dataloader);
  for (int64_t i = 0;; ++i) {
    PyObject* next = PyIter_Next(batches.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    py::object batch = py::reinterpret_steal<py::object>(next);
    if (i == 1) break;  // only batch 0 is examined; the second one is dropped
    if (tc::has_attr(dataset, "feat_max_len")) {
      py::tuple m = tc::unpack(batch, 5);
      print_shapes(m[0], m[1], m[2], m[3], m[4]);
      feat_max_len = dataset.attr("feat_max_len");
      text_max_len = dataset.attr("text_max_len");
    } else if (tc::has_attr(dataset, "text_max_len")) {
      py::tuple m = tc::unpack(batch, 3);
      // A text batch has no feature members.
      print_shapes(py::none(), m[0], m[1], py::none(), m[2]);
      text_max_len = dataset.attr("text_max_len");
    }
  }

  tc::print(kHyphens);
  if (feat_max_len) labelled("Max Feature Length", feat_max_len);
  if (text_max_len) labelled("Max Transcript Length", text_max_len);
  if (tc::has_attr(dataset, "get_avg_chars_per_token"))
    labelled("Avg. Chars per Token", py::str(tc::format(dataset.attr("get_avg_chars_per_token")(), ".2f")));
  tc::print(kEquals);
}

}  // namespace orbisk

PYBIND11_MODULE(orbisk, m) {
  namespace tc = tessarin_common;
  tc::bind_module(m);
  tc::def_function(m, "orbisk", &orbisk::report, pybind11::arg("dataloader"),
        "Prints a verification report of a DataLoader over an ASRDataset or LMDataset:\n"
        "partition, batch count and size, the member shapes of the first batch, and\n"
        "the dataset's maximum feature/transcript lengths and characters per token.");
}
