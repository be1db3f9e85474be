// Levenshtein distance and corpus-level word / character error rates.
//
// Texts are compared as Python sees them: characters are Unicode code points,
// words are the pieces of str.split() (runs of Unicode whitespace). The
// distance itself is the bit-parallel algorithm of Myers (1999) in Hyyro's
// formulation for edit distance, blocked into 64-bit words for long patterns:
// one pass over the longer sequence costs ceil(m / 64) word operations per
// symbol instead of m cell updates.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessarin_common __attribute__((visibility("hidden"))) {

// Python's str.isspace() for one code point.
inline bool is_py_whitespace(uint32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code points of a Python str (the caller has checked PyUnicode_Check).
inline std::u32string code_points(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(text) != 0) return {};  // every str is ready from 3.12 on
#endif
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  std::u32string out(static_cast<size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyUnicode_READ(kind, data, i);
  return out;
}

// Pieces of `text` between runs of whitespace, as str.split() returns them.
inline std::vector<std::u32string_view> split_words(const std::u32string& text) {
  std::vector<std::u32string_view> words;
  size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && is_py_whitespace(text[i])) ++i;
    size_t start = i;
    while (i < n && !is_py_whitespace(text[i])) ++i;
    if (i > start) words.emplace_back(text.data() + start, i - start);
  }
  return words;
}

// Edit distance between sequences of dense symbol ids below `alphabet`
// (insertions, deletions and substitutions all cost 1). Keeps its scratch
// buffers between calls, so one object serves a whole corpus.
class Levenshtein {
 public:
  // calloc leaves the table's pages untouched until a symbol is looked up, so
  // a table over all of Unicode costs only the pages the texts reach.
  explicit Levenshtein(size_t alphabet)
      : row_of_(static_cast<uint32_t*>(std::calloc(alphabet == 0 ? 1 : alphabet, sizeof(uint32_t)))) {
    if (!row_of_) throw std::bad_alloc();
  }
  ~Levenshtein() { std::free(row_of_); }
  Levenshtein(const Levenshtein&) = delete;
  Levenshtein& operator=(const Levenshtein&) = delete;

  size_t distance(const uint32_t* a, size_t n, const uint32_t* b, size_t m) {
    // Common prefix and suffix never change the distance.
    while (n > 0 && m > 0 && *a == *b) ++a, ++b, --n, --m;
    while (n > 0 && m > 0 && a[n - 1] == b[m - 1]) --n, --m;
    if (n < m) std::swap(a, b), std::swap(n, m);  // pattern b is the shorter one
    if (m == 0) return n;
    return m <= 64 ? single_word(a, n, b, m) : blocked(a, n, b, m);
  }

 private:
  // Match masks of the pattern: row r of `peq_` holds, per 64-bit block, the
  // positions where the pattern has the symbol whose row is r. Row 0 stays all
  // zero and serves every symbol absent from the pattern.
  void build_peq(const uint32_t* b, size_t m, size_t blocks) {
    used_.clear();
    for (size_t j = 0; j < m; ++j) {
      if (row_of_[b[j]] == 0) {
        used_.push_back(b[j]);
        row_of_[b[j]] = static_cast<uint32_t>(used_.size());
      }
    }
    peq_.assign((used_.size() + 1) * blocks, 0);
    for (size_t j = 0; j < m; ++j) peq_[row_of_[b[j]] * blocks + j / 64] |= uint64_t(1) << (j % 64);
  }

  void release_peq() {
    for (uint32_t s : used_) row_of_[s] = 0;
  }

  size_t single_word(const uint32_t* a, size_t n, const uint32_t* b, size_t m) {
    build_peq(b, m, 1);
    const uint64_t last = uint64_t(1) << (m - 1);
    uint64_t pv = ~uint64_t(0), mv = 0;
    size_t score = m;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t eq = peq_[row_of_[a[i]]];
      const uint64_t xv = eq | mv;
      const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
      uint64_t ph = mv | ~(xh | pv);
      uint64_t mh = pv & xh;
      score += (ph & last) ? 1 : 0;
      score -= (mh & last) ? 1 : 0;
      ph = (ph << 1) | 1;  // the top row grows by one per text symbol
      mh <<= 1;
      pv = mh | ~(xv | ph);
      mv = ph & xv;
    }
    release_peq();
    return score;
  }

  size_t blocked(const uint32_t* a, size_t n, const uint32_t* b, size_t m) {
    const size_t blocks = (m + 63) / 64;
    build_peq(b, m, blocks);
    pv_.assign(blocks, ~uint64_t(0));
    mv_.assign(blocks, 0);
    const uint64_t last = uint64_t(1) << ((m - 1) % 64);
    const uint64_t high = uint64_t(1) << 63;
    size_t score = m;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t* eqs = &peq_[row_of_[a[i]] * blocks];
      int hin = 1;  // horizontal delta entering the block from the row above
      for (size_t k = 0; k < blocks; ++k) {
        uint64_t eq = eqs[k];
        const uint64_t pv = pv_[k], mv = mv_[k];
        const uint64_t xv = eq | mv;
        if (hin < 0) eq |= 1;
        const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
        uint64_t ph = mv | ~(xh | pv);
        uint64_t mh = pv & xh;
        const uint64_t top = (k + 1 == blocks) ? last : high;
        const int hout = (ph & top) ? 1 : ((mh & top) ? -1 : 0);
        ph <<= 1;
        mh <<= 1;
        if (hin < 0)
          mh |= 1;
        else if (hin > 0)
          ph |= 1;
        pv_[k] = mh | ~(xv | ph);
        mv_[k] = ph & xv;
        hin = hout;
      }
      score += hin;
    }
    release_peq();
    return score;
  }

  uint32_t* row_of_;  // symbol -> its row in peq_, 0 when not in the pattern
  std::vector<uint32_t> used_;
  std::vector<uint64_t> peq_, pv_, mv_;
};

// Corpus totals of one recognition pass. The error and length sums are float32
// accumulators, added to pair by pair, so the rates round exactly as a float32
// running metric would.
struct ErrorRateTotals {
  size_t pairs = 0;
  uint64_t char_distance_sum = 0;  // for the mean per-pair distance
  float word_errors = 0.f, word_total = 0.f;
  float char_errors = 0.f, char_total = 0.f;

  float mean_distance() const { return static_cast<float>(char_distance_sum) / static_cast<float>(pairs); }
  float wer() const { return word_errors / word_total; }
  float cer() const { return char_errors / char_total; }
};

// Scores hypotheses against references (equal-length lists of texts as code
// points). 0/0 gives NaN and x/0 infinity, as float division does.
inline ErrorRateTotals error_rate_totals(const std::vector<std::u32string>& references,
                                         const std::vector<std::u32string>& hypotheses) {
  ErrorRateTotals t;
  const size_t pairs = references.size();
  t.pairs = pairs;

  // Characters: code points are their own symbol ids.
  {
    Levenshtein lev(0x110000);
    for (size_t i = 0; i < pairs; ++i) {
      const std::u32string& ref = references[i];
      const std::u32string& hyp = hypotheses[i];
      const size_t d = lev.distance(reinterpret_cast<const uint32_t*>(hyp.data()), hyp.size(),
                                    reinterpret_cast<const uint32_t*>(ref.data()), ref.size());
      t.char_distance_sum += d;
      t.char_errors += static_cast<float>(d);
      t.char_total += static_cast<float>(ref.size());
    }
  }

  // Words: every distinct word of the corpus gets a dense id.
  std::unordered_map<std::u32string_view, uint32_t> ids;
  auto to_ids = [&ids](const std::u32string& text) {
    std::vector<std::u32string_view> words = split_words(text);
    std::vector<uint32_t> out;
    out.reserve(words.size());
    for (const auto& w : words) out.push_back(ids.emplace(w, static_cast<uint32_t>(ids.size())).first->second);
    return out;
  };
  std::vector<std::vector<uint32_t>> ref_words(pairs), hyp_words(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    ref_words[i] = to_ids(references[i]);
    hyp_words[i] = to_ids(hypotheses[i]);
  }
  Levenshtein lev(ids.size() + 1);
  for (size_t i = 0; i < pairs; ++i) {
    const auto& ref = ref_words[i];
    const auto& hyp = hyp_words[i];
    t.word_errors += static_cast<float>(lev.distance(hyp.data(), hyp.size(), ref.data(), ref.size()));
    t.word_total += static_cast<float>(ref.size());
  }
  return t;
}

}  // namespace tessarin_common
