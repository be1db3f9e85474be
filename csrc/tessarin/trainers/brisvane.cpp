// Speech-recognition trainers.
//
// ASRTrainer trains an EncoderDecoderTransformer on the joint loss
//   cross-entropy(logits, golden ids) + ctc_weight * CTC(encoder log-probs),
// validates by recognising the first batches of the validation loader and
// scoring the texts with corpus-level word and character error rates, and
// evaluates the greedy / beam presets. ProgressiveTrainer runs a curriculum of
// stages (active and frozen layers, dropout, label smoothing, a random share of
// the training data) before returning to full training.
//
// Both classes are real Python subclasses of fenwold.BaseTrainer. Collaborators
// (tqdm, SequenceGenerator, pandas) are looked up in this module's namespace at
// call time, so they can be replaced from Python.
#include "common/torch_api.h"
#include <ATen/ops/full.h>
#include <ATen/ops/randperm.h>
#include <ATen/ops/scalar_tensor.h>

#include <c10/core/InferenceMode.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/edit_distance.h"
#include "common/pyclass.h"
#include "common/pyutil.h"
#include "common/training.h"

namespace brisvane __attribute__((visibility("hidden"))) {
namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

// The two classes, for super(): captured at module initialisation. Deliberately
// leaked references, valid for the life of the interpreter: a static py::object
// would be released after the interpreter has shut down.
py::handle g_asr_trainer;
py::handle g_progressive_trainer;

py::object loss_section(py::handle self) { return tc::required(self.attr("config"), "loss"); }

// Also true for subclasses of Tensor, such as Parameter.
bool is_tensor(py::handle h) { return THPVariable_Check(h.ptr()); }

// ---------------------------------------------------------------------------
// ASRTrainer

void asr_init(py::object self, py::object model, py::object tokenizer, py::object config, py::object run_name,
              py::object config_file, py::object device) {
  // The class is named explicitly rather than taken from the type of self. For a
  // ProgressiveTrainer instance, super of its own type would lead back to this function and
  // recurse without end.
  tc::super_of(g_asr_trainer, self).attr("__init__")(model, tokenizer, config, run_name, config_file, device);
  self.attr("ce_criterion") = tc::cross_entropy(
      self, [&] { return tc::get_or(loss_section(self), "label_smoothing", py::float_(0.0)); });
  // Stays None unless the weight is positive. The training loop tests self.ctc_weight again for
  // each batch, so code that raises the weight after construction must also set a criterion.
  self.attr("ctc_criterion") = py::none();
  py::object ctc_weight = tc::number_setting(tc::get_or(loss_section(self), "ctc_weight", py::float_(0.0)), "ctc_weight");
  self.attr("ctc_weight") = ctc_weight;
  if (ctc_weight > py::int_(0)) {
    py::object pad_id = self.attr("tokenizer").attr("pad_id");
    // The pad id doubles as the CTC blank, so the encoder's CTC output must use that column for
    // blank. With zero_infinity an utterance whose transcript cannot be aligned to its frames, for
    // example 12 tokens on 10 frames, contributes zero loss and gradient instead of infinity.
    self.attr("ctc_criterion") = tc::module_attr("nn").attr("CTCLoss")("blank"_a = pad_id, "zero_infinity"_a = true);
  }
}

// Runs one pass over the loader and returns the metrics together with the attention maps of the
// last batch; asr_train plots the maps from the second element. Losses are averaged per token
// rather than per batch, so a short batch does not weigh as much as a long one.
py::tuple asr_train_epoch(py::object self, py::object dataloader) {
  const tc::Accumulation accumulation(self);
  // Needed at the start of each epoch, because recognition during validation leaves the model in
  // eval mode.
  self.attr("model").attr("train")();
  py::object bar = tc::progress_bar(dataloader, "[Training ASR]");
  double running_ce = 0.0, running_ctc = 0.0, running_joint = 0.0;
  long long total_tokens = 0;
  py::object running_att = py::none();
  accumulation.clear_gradients();

  long long i = 0;
  for (py::handle batch : dataloader) {
    {
      // The five parts are, in order, features, shifted targets, golden targets, feature lengths
      // and transcript lengths. The shifted targets feed the decoder and the golden ones are what
      // it should predict.
      py::tuple parts = tc::batch_on_device(self, batch, 5, true);
      py::object targets_golden = parts[2], transcript_lengths = parts[4];

      // The region holds the forward pass, its unpacking and both losses; it
      // is left on every path, with the real exception when one is raised.
      torch::Tensor ce_loss, ctc_loss, loss;
      running_att = tc::within(tc::autocast(self.attr("device")), [&] {
        // The model returns three things: the decoder logits, a mapping of attention maps, and a
        // mapping with the CTC inputs log_probs and lengths.
        py::tuple results =
            tc::unpack(self.attr("model")(parts[0], parts[1], parts[3], transcript_lengths), 3);
        py::object maps = results[1];

        // Both losses are taken in float32 whatever precision the forward ran in.
        torch::Tensor seq_out = results[0].cast<torch::Tensor>();
        // Flattens (batch, positions, vocabulary) to one row per position, matching the flattened
        // golden ids below. For example, 4 utterances of 20 positions give 80 rows against 80 ids.
        torch::Tensor logits = seq_out.reshape({-1, seq_out.size(-1)}).to(torch::kFloat32);
        torch::Tensor golden = targets_golden.cast<torch::Tensor>();
        ce_loss = self.attr("ce_criterion")(logits, golden.reshape({-1})).cast<torch::Tensor>();

        py::object ctc_weight = self.attr("ctc_weight");
        // The CTC entry of the model output is read only in this branch, so with a weight of 0 the
        // model may leave it empty.
        if (ctc_weight > py::int_(0)) {
          py::object ctc_inputs = results[2];
          torch::Tensor log_probs = ctc_inputs[py::str("log_probs")].cast<torch::Tensor>().to(torch::kFloat32);
          // The log-probabilities go in with the axes the model gave them, and CTCLoss expects
          // (frames, batch, classes). The golden ids are padded, so transcript_lengths tells the
          // criterion how many ids of each row count.
          ctc_loss = self.attr("ctc_criterion")(log_probs, targets_golden, ctc_inputs[py::str("lengths")],
                                                transcript_lengths)
                         .cast<torch::Tensor>();
          // ce_loss + ctc_weight * ctc_loss with Python's arithmetic for the weight.
          loss = (py::cast(ce_loss) + ctc_weight * py::cast(ctc_loss)).cast<torch::Tensor>();
        } else {
          ctc_loss = torch::scalar_tensor(0.0, torch::TensorOptions().dtype(c10::get_default_dtype()));
          // Without CTC the joint loss is the cross-entropy tensor itself, so both running sums
          // grow equally.
          loss = ce_loss;
        }
        return maps;
      });

      const long long tokens = tc::batch_tokens(transcript_lengths);
      total_tokens += tokens;
      // Multiplying the batch loss by its token count turns the mean back into a sum. A batch of
      // 10 tokens at loss 2.0 and one of 30 at 1.0 add up to 50 over 40 tokens, an average of
      // 1.25, where averaging the batches would give 1.5.
      running_ce += ce_loss.item<double>() * static_cast<double>(tokens);
      // With CTC off the sum stays at 0.0, and the metrics still carry a ctc_loss entry of 0.
      if (py::object(self.attr("ctc_weight")) > py::int_(0))
        running_ctc += ctc_loss.item<double>() * static_cast<double>(tokens);
      running_joint += loss.item<double>() * static_cast<double>(tokens);
      accumulation.step(loss, i);

      // Averages over all batches so far, so the bar shows the epoch's running figures and not
      // those of the current batch alone.
      const double avg_ce = tc::token_mean(running_ce, total_tokens);
      const double avg_ctc = tc::token_mean(running_ctc, total_tokens);
      const double avg_joint = tc::token_mean(running_joint, total_tokens);
      bar.attr("set_postfix")("ce_loss"_a = tc::fmt4(avg_ce), "ctc_loss"_a = tc::fmt4(avg_ctc),
                              "joint_loss"_a = tc::fmt4(avg_joint),
                              "perplexity"_a = tc::fmt4(tc::perplexity(avg_ce, tc::default_float())),
                              "acc_step"_a = accumulation.position(i));
      bar.attr("update")();
    }
    // The batch's tensors are gone with the block above (the maps live on in
    // running_att); now the accelerator cache can really be released.
    tc::release_accelerator_cache();
    // Counts batches from 0, and accumulation.step and accumulation.position both depend on it. It
    // must advance exactly once per batch, after both have been called.
    ++i;
  }
  accumulation.finish(dataloader);

  const double avg_ce = tc::token_mean(running_ce, total_tokens);
  const double avg_ctc = tc::token_mean(running_ctc, total_tokens);
  const double avg_joint = tc::token_mean(running_joint, total_tokens);
  const double perplexity_token = tc::perplexity(avg_ce, tc::default_float());
  // The loss is converted to a per-character value before the perplexity is taken. Perplexity is
  // exponential in the loss, so converting the finished token perplexity instead would give a
  // different number.
  const double perplexity_char = tc::perplexity(tc::per_char(avg_ce, dataloader).cast<double>(), tc::default_float());
  bar.attr("close")();

  py::dict metrics;
  metrics["ce_loss"] = avg_ce;
  metrics["ctc_loss"] = avg_ctc;
  metrics["joint_loss"] = avg_joint;
  metrics["perplexity_token"] = perplexity_token;
  metrics["perplexity_char"] = perplexity_char;
  return py::make_tuple(metrics, running_att);
}

// What the per-batch score function holds. The encoder output and padding
// mask are dropped as soon as the batch's search is over.
struct ScoreState {
  // Each member is an owning reference, so the encoder tensors stay alive for as long as they are
  // set here, whoever else has let go of them.
  py::object trainer, config, encoder_output, pad_mask_src;
};

// Wraps the model as a Python callable that maps the token ids so far to scores. The closure
// shares ownership of the state, so it stays valid while the generator holds it. asr_recognize
// sets the tensors in the state to None after the search, so a callable must not be used beyond
// its own batch.
py::object make_score_fn(const std::shared_ptr<ScoreState>& state) {
  return py::cpp_function(
      [state](py::object x) -> py::object {
        // The model is looked up through the trainer at each call, and the encoder output is
        // reused, so the encoder runs once per batch however many steps the search takes.
        py::object asr_logits =
            state->trainer.attr("model").attr("score")(x, state->encoder_output, state->pad_mask_src);
        py::object lm_model = tc::get_or(state->config, "lm_model", py::none());
        if (lm_model.is_none()) return asr_logits;
        py::object lm_logits = lm_model.attr("score")(x);
        // The weight is demanded only when a language model is given; a config without one may
        // omit lm_weight.
        py::object lm_weight = tc::number_setting(tc::required(state->config, "lm_weight"), "lm_weight");
        // Shallow fusion: the two models' scores are added per candidate token. With a weight of
        // 0.5, scores of -1.0 and -2.0 combine to -2.0. Both models must therefore share one
        // vocabulary and output shape.
        return asr_logits + lm_weight * lm_logits;
      },
      py::name("get_score"), py::arg("x"));
}

// Turns one row of ids, given as a tensor or any iterable, into Python integers for the tokenizer.
py::list id_list(py::handle row) {
  if (is_tensor(row)) {
    // One copy to the CPU for the whole row avoids a device transfer per element. The conversion
    // to contiguous int64 is what makes the raw pointer read below valid.
    torch::Tensor ids = row.cast<torch::Tensor>().reshape({-1}).to(torch::kCPU, torch::kLong).contiguous();
    const int64_t* p = ids.data_ptr<int64_t>();
    py::list out(ids.numel());
    for (int64_t k = 0; k < ids.numel(); ++k) out[k] = py::int_(p[k]);
    return out;
  }
  py::list out;
  for (py::handle v : row) out.append(py::int_(py::reinterpret_borrow<py::object>(v)));
  return out;
}

// Flattens the scores to one double per utterance in batch order. asr_recognize indexes the result
// by row, so the order has to match that of the sequences.
std::vector<double> score_values(py::handle scores) {
  std::vector<double> out;
  if (is_tensor(scores)) {
    torch::Tensor s = scores.cast<torch::Tensor>().reshape({-1}).to(torch::kCPU, torch::kDouble).contiguous();
    out.assign(s.data_ptr<double>(), s.data_ptr<double>() + s.numel());
  } else {
    for (py::handle v : scores) out.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
  }
  return out;
}

// Used when no config is passed, which includes validation: greedy search over the first five
// batches without a language model.
py::dict default_recognition_config() {
  py::dict c;
  c["num_batches"] = 5;
  c["beam_width"] = 1;
  c["temperature"] = 1.0;
  c["repeat_penalty"] = 1.0;
  c["lm_weight"] = 0.0;
  c["lm_model"] = py::none();
  return c;
}

// Transcribes the batches of a loader and returns one record per utterance with generated text and
// score, plus the target text when the batch has golden ids. Each batch is encoded once, searched
// with a score function bound to that encoding, and then stripped of its tensors before the next
// one. The model is left in eval mode.
py::list asr_recognize(py::object self, py::object dataloader, py::object config, py::object config_name,
                       py::object max_length) {
  // The generator needs an upper bound on length. It comes from the argument or from text_max_len,
  // which asr_train sets, so a freshly built trainer must be given max_length.
  if (max_length.is_none() && (!tc::has_attr(self, "text_max_len") || self.attr("text_max_len").is_none()))
    tc::value_error("text_max_len is not set. Please run training loop first or provide a max_length");
  if (config.is_none()) {
    config = default_recognition_config();
    // Replaces any name the caller passed, since the built-in settings are the greedy ones.
    config_name = py::str("greedy");
  }
  // The cast needs self.device to be a Python string such as "cuda"; a torch.device object would
  // not convert.
  const std::string device = self.attr("device").cast<std::string>();
  py::object lm_model = tc::get_or(config, "lm_model", py::none());
  if (!lm_model.is_none()) {
    lm_model.attr("eval")();
    lm_model.attr("to")(device);
  }
  py::object tokenizer = self.attr("tokenizer");
  // An explicit max_length takes precedence over the length remembered from training.
  py::object generator_length = max_length.is_none() ? py::object(self.attr("text_max_len")) : max_length;
  // Created without a score function because that depends on the encoder output. One generator
  // serves all batches and gets a new score_fn for each.
  py::object generator = tc::module_attr("SequenceGenerator")(
      "score_fn"_a = py::none(), "tokenizer"_a = tokenizer, "max_length"_a = generator_length, "device"_a = device);
  py::object post_process = generator.attr("post_process_sequence");
  py::object model = self.attr("model");
  model.attr("eval")();
  py::object bar = tc::progress_bar(dataloader, "[Recognizing ASR] : " + tc::str(config_name));
  py::list results;
  {
    // Covers the Python calls made inside the block too, as the mode belongs to the thread.
    // Tensors created here cannot take part in a later backward pass.
    c10::InferenceMode no_grad;
    const torch::Device dev(device);
    long long i = 0;
    for (py::handle batch : dataloader) {
      py::tuple parts = tc::unpack(batch, 5);
      torch::Tensor feats = parts[0].cast<torch::Tensor>().to(dev);
      py::object targets_golden = parts[2];
      // Test batches may carry None here, and then the records have no target.
      if (!targets_golden.is_none()) targets_golden = tc::to_device(targets_golden, device);
      torch::Tensor feat_lengths = parts[3].cast<torch::Tensor>().to(dev);

      // Of the four values the encoder returns, only the output and the padding mask are kept.
      py::tuple encoded = tc::unpack(model.attr("encode")(feats, feat_lengths), 4);
      auto state = std::make_shared<ScoreState>();
      state->trainer = self;
      state->config = config;
      state->encoder_output = encoded[0];
      state->pad_mask_src = encoded[1];
      // The tuple would keep a second reference to the encoder tensors, and clearing the state
      // after the search would then free nothing.
      encoded = py::tuple();
      generator.attr("score_fn") = make_score_fn(state);

      const int64_t sos_id = tc::to_index(tokenizer.attr("sos_id"));
      // Each utterance starts from a single start token, so a batch of 8 gives an (8, 1) tensor of
      // int64 ids.
      torch::Tensor prompts =
          torch::full({feats.size(0), 1}, sos_id, torch::TensorOptions().dtype(torch::kLong).device(dev));
      py::object seqs, scores;
      // A width of 1 goes to the greedy search, which here takes only a temperature. beam_width
      // has no default, so a config without it is rejected.
      if (tc::number_setting(tc::required(config, "beam_width"), "beam_width") > py::int_(1)) {
        // Read in the order of the keywords, one statement each.
        py::object beam_width = tc::required(config, "beam_width");
        py::object temperature = tc::get_or(config, "temperature", py::float_(1.0));
        py::object repeat_penalty = tc::get_or(config, "repeat_penalty", py::float_(1.0));
        py::tuple found = tc::unpack(generator.attr("generate_beam")(prompts, "beam_width"_a = beam_width,
                                                                     "temperature"_a = temperature,
                                                                     "repeat_penalty"_a = repeat_penalty),
                                     2);
        // Beams come best first: keep beam 0 of every utterance.
        seqs = py::cast(found[0].cast<torch::Tensor>().select(1, 0));
        scores = py::cast(found[1].cast<torch::Tensor>().select(1, 0));
      } else {
        py::tuple found = tc::unpack(
            generator.attr("generate_greedy")(prompts,
                                              "temperature"_a = tc::get_or(config, "temperature", py::float_(1.0))),
            2);
        seqs = found[0];
        scores = found[1];
      }

      // All references to the batch's tensors are dropped before the cache is released, since
      // memory still in use by a live tensor cannot be given back. The score function still held
      // by the generator sees None from here on.
      feats = feat_lengths = prompts = torch::Tensor();
      state->encoder_output = py::none();
      state->pad_mask_src = py::none();
      tc::release_accelerator_cache();

      // Post-processing runs on hypotheses and references alike, so both texts are cut by the same
      // rule before they are compared.
      py::list hypotheses = py::list(post_process(seqs, tokenizer));
      std::vector<double> score_of = score_values(scores);
      auto decode = [&tokenizer](py::handle row) {
        return tokenizer.attr("decode")(id_list(row), "skip_special_tokens"_a = true);
      };
      if (!targets_golden.is_none()) {
        py::list references = py::list(post_process(targets_golden, tokenizer));
        // Pairs rows by position and stops at the shorter list, so a surplus on either side yields
        // no record.
        const size_t n = std::min(references.size(), hypotheses.size());
        for (size_t j = 0; j < n; ++j) {
          py::dict record;
          record["target"] = decode(references[j]);
          record["generated"] = decode(hypotheses[j]);
          // The checked access raises an error if there are fewer scores than sequences, rather
          // than reading past the end.
          record["score"] = score_of.at(j);
          results.append(record);
        }
      } else {
        // Without references each hypothesis still gets a record. Such records suit asr_evaluate,
        // which reads only the generated text, but not asr_validate_epoch, which reads the target
        // as well.
        for (size_t j = 0; j < hypotheses.size(); ++j) {
          py::dict record;
          record["generated"] = decode(hypotheses[j]);
          record["score"] = score_of.at(j);
          results.append(record);
        }
      }
      bar.attr("update")();

      py::object num_batches = tc::required(config, "num_batches");
      // The test comes after the batch is done and i starts at 0, so a setting of 5 stops after
      // the batch with i = 4. None never stops early and covers the whole loader.
      if (!num_batches.is_none() && py::int_(i) >= tc::number_setting(num_batches, "num_batches") - py::int_(1)) break;
      ++i;
    }
  }
  bar.attr("close")();
  return results;
}

// Three presets that differ only in beam width. None for num_batches makes each of them run over
// the full loader, unlike the five batches used in validation. asr_evaluate calls this without
// arguments, so a subclass that wants language-model fusion there can override it.
py::dict asr_evaluation_configs(py::object /*self*/, py::object lm_model, py::object lm_weight) {
  py::dict presets;
  const std::pair<const char*, int> widths[] = {{"greedy", 1}, {"beam_10", 10}, {"beam_20", 20}};
  for (const auto& [name, width] : widths) {
    py::dict c;
    c["num_batches"] = py::none();
    c["temperature"] = 1.0;
    c["repeat_penalty"] = 1.0;
    c["lm_weight"] = py::float_(lm_weight);
    c["lm_model"] = lm_model;
    c["beam_width"] = width;
    presets[name] = c;
  }
  return presets;
}

// Accepts one text or an iterable of texts. The strings are stored as code points, so the
// character error rate counts characters rather than UTF-8 bytes: a replaced "é" is one error, not
// two.
std::vector<std::u32string> texts_of(py::handle value, const char* what) {
  std::vector<std::u32string> out;
  auto take = [&](py::handle t) {
    if (!PyUnicode_Check(t.ptr()))
      throw py::type_error(std::string(what) + " must be texts, got " +
                           tc::str(py::type::of(t).attr("__name__")));
    out.push_back(tc::code_points(t.ptr()));
  };
  // A Python string is itself iterable, so without this case a single text would be split into
  // one-character texts.
  if (PyUnicode_Check(value.ptr())) {
    take(value);
  } else {
    for (py::handle t : value) take(t);
  }
  return out;
}

py::dict asr_calculate_metrics(py::object /*self*/, py::object references, py::object hypotheses) {
  std::vector<std::u32string> refs = texts_of(references, "references");
  std::vector<std::u32string> hyps = texts_of(hypotheses, "hypotheses");
  // References and hypotheses are compared pairwise by position, so unequal counts have no
  // meaningful pairing.
  if (refs.size() != hyps.size())
    tc::value_error("references and hypotheses must have the same length, got " + std::to_string(refs.size()) +
                    " and " + std::to_string(hyps.size()));
  tc::ErrorRateTotals totals;
  {
    // The computation works on C++ strings alone and touches no Python object, so other Python
    // threads may run meanwhile. The results are turned into Python values only after the lock is
    // taken back.
    py::gil_scoped_release unlocked;
    totals = tc::error_rate_totals(refs, hyps);
  }
  py::dict metrics;
  metrics["word_dist"] = static_cast<double>(totals.mean_distance());
  // Error rates are reported as percentages, so 0.25 becomes 25.0. They can exceed 100 when a
  // hypothesis has many extra words. The distance above is a plain mean and is not scaled.
  metrics["wer"] = static_cast<double>(totals.wer()) * 100;
  metrics["cer"] = static_cast<double>(totals.cer()) * 100;
  return metrics;
}

// Calls recognize with the loader alone, so the figures come from greedy search over at most five
// batches, not the whole validation set. The records are returned beside the metrics because
// asr_train passes them on as the epoch's text dump.
py::tuple asr_validate_epoch(py::object self, py::object dataloader) {
  // The built-in settings still need a maximum length, so text_max_len has to be set before this
  // runs.
  py::object results = self.attr("recognize")(dataloader);
  py::list references, hypotheses;
  for (py::handle r : results) references.append(r[py::str("target")]);
  for (py::handle r : results) hypotheses.append(r[py::str("generated")]);
  py::object metrics = self.attr("_calculate_asr_metrics")(references, hypotheses);
  return py::make_tuple(metrics, results);
}

// Decoder attention heat-maps of the last training batch: the first
// self-attention map and the last cross-attention map (index 0 of the batch).
void save_decoder_plots(py::handle self, py::handle maps, py::handle epoch) {
  if (py::len(maps) == 0) return;
  py::object first_self = py::none(), last_cross = py::none();
  for (py::handle key : maps.attr("keys")()) {
    // The result depends on the order of the mapping: the first match is kept for self-attention,
    // while each later match overwrites the one for cross-attention. With keys dec_self_1,
    // dec_self_2, dec_cross_1 and dec_cross_2, the choice is dec_self_1 and dec_cross_2.
    if (first_self.is_none() && tc::contains(key, "dec_self"))
      first_self = py::reinterpret_borrow<py::object>(key);
    if (tc::contains(key, "dec_cross")) last_cross = py::reinterpret_borrow<py::object>(key);
  }
  // A kind of map that is absent is skipped, so the other one is still plotted.
  if (!first_self.is_none())
    self.attr("_save_attention_plot")(maps[first_self][py::int_(0)], epoch, "decoder_self");
  if (!last_cross.is_none())
    self.attr("_save_attention_plot")(maps[last_cross][py::int_(0)], epoch, "decoder_cross");
}

// The loop selects the best model by the validation cer; the epoch's dump
// holds the recognised validation texts, and the plots are the decoder maps of
// the last training batch.
void asr_train(py::object self, py::object train_dataloader, py::object val_dataloader, py::object epochs) {
  tc::require_optimizer_and_scheduler(self);
  tc::check_before_epochs(self, train_dataloader, val_dataloader, epochs);
  py::object train_max = train_dataloader.attr("dataset").attr("text_max_len");
  py::object val_max = val_dataloader.attr("dataset").attr("text_max_len");
  // Takes the longer of the two datasets, so 120 and 140 give 140. It must be set before the
  // epochs start, since validation reads it as the generation limit.
  self.attr("text_max_len") = tc::builtin("max")(train_max, val_max);

  tc::EpochLoop loop;
  // Must match a key of the dictionary built by asr_calculate_metrics.
  loop.metric = "cer";
  // Index 1 is the list of records returned by asr_validate_epoch. The plot callback below
  // likewise takes index 1 of the training result, the attention maps, so the order in those two
  // tuples matters here.
  loop.texts = [](py::handle, py::handle, const py::tuple& validated) { return py::object(validated[1]); };
  loop.plots = [](py::handle self, const py::tuple& trained, const py::tuple&, py::handle epoch) {
    save_decoder_plots(self, trained[1], epoch);
  };
  tc::run_epochs(self, train_dataloader, val_dataloader, epochs, loop);
}

// Runs recognition once per preset and returns a table of transcriptions for each, keyed by preset
// name. No error rates are computed, so the loader may come without references.
py::dict asr_evaluate(py::object self, py::object dataloader, py::object max_length) {
  py::object presets = self.attr("_get_evaluation_recognition_configs")();
  py::dict results;
  tc::run_presets(presets, "Error evaluating with ", " config: ", [&](py::handle name, py::handle config) {
    tc::print("Evaluating with " + tc::str(name) + " config");
    py::object records = self.attr("recognize")(dataloader, config, name, max_length);
    py::list texts, ids;
    for (py::handle r : records) {
      // The id is the number of texts collected so far, so it must be added before the text. The
      // ids then run 0, 1, 2 in loader order, and row order identifies the utterance.
      ids.append(py::int_(py::len(texts)));
      texts.append(r[py::str("generated")]);
    }
    py::dict columns;
    columns["id"] = ids;
    columns["transcription"] = texts;
    results[name] = tc::module_attr("pd").attr("DataFrame")(columns);
    // Saves the full records, scores included, whereas the returned table holds only ids and
    // texts. The preset name in the file name keeps the presets from overwriting each other.
    self.attr("_save_generated_text")(records, "test_" + tc::str(name) + "_results");
  });
  return results;
}

// ---------------------------------------------------------------------------
// ProgressiveTrainer

void progressive_init(py::object self, py::object model, py::object tokenizer, py::object config,
                      py::object run_name, py::object config_file, py::object device) {
  tc::super_of(g_progressive_trainer, self).attr("__init__")(model, tokenizer, config, run_name, config_file, device);
  self.attr("current_stage") = 0;
  // Taken before a stage can shorten the model's own lists. The copies hold references to the same
  // layer objects, so training in a stage also updates the layers seen here, and
  // transition_to_full_training can put back the full stack with its learned weights.
  self.attr("all_saltrevo") = py::list(self.attr("model").attr("enc_layers"));
  self.attr("all_pellogen") = py::list(self.attr("model").attr("dec_layers"));
}

// Replaces one side's layer list by the stage's selection from the full list
// (Python indexing: negative counts from the end, repeats allowed). The list
// is built completely before the model is touched, so a bad index leaves it.
void select_layers(py::handle model, py::handle full, py::handle active, py::handle freeze, const char* side,
                   const char* list_attr, const char* count_attr) {
  const size_t n_active = py::len(active), n_freeze = py::len(freeze);
  // An empty freeze list means that nothing is frozen. Otherwise there must be one flag per active
  // layer: three active layers with two flags are refused.
  if (n_freeze != 0 && n_freeze != n_active) {
    std::string Side(side);
    Side[0] = static_cast<char>(std::toupper(Side[0]));
    tc::value_error(Side + " freeze list length (" + std::to_string(n_freeze) + ") must match number of active " +
                    side + " layers (" + std::to_string(n_active) + ")");
  }
  py::list chosen;
  // From six layers, the selection 0, 1, -1 picks the first, the second and the last, in that
  // order. The order given is the order in which the model runs them.
  for (py::handle index : active) chosen.append(full[index]);
  // The new container holds the original layer objects, so no weights are copied or reinitialised.
  model.attr(list_attr) = tc::module_attr("nn").attr("ModuleList")(chosen);
  // Kept in step with the list, so that the count and the number of layers in the model agree.
  model.attr(count_attr) = py::int_(n_active);
}

// Sets requires_grad on every parameter of the active layers of one side and
// prints one line per layer. A layer without a freeze flag stays trainable.
void apply_freezing(py::handle layers, py::handle active, py::handle freeze, long long& frozen,
                    long long& trainable) {
  const size_t n_freeze = py::len(freeze);
  size_t k = 0;
  for (py::handle layer : layers) {
    // Layer and flag are matched by position within the selection, not by index in the full stack.
    // For active layers 2 and 5 with flags true and false, layer 2 is frozen and layer 5 trains.
    const bool is_frozen = k < n_freeze && tc::truthy(freeze[py::int_(k)]);
    for (py::handle p : layer.attr("parameters")()) {
      // Written for trainable layers as well, since a layer frozen in an earlier stage would
      // otherwise stay frozen.
      p.attr("requires_grad") = py::bool_(!is_frozen);
      // Counts single weights, not tensors. The totals cover only the layers passed in, so
      // parameters elsewhere in the model appear in neither sum.
      const long long count = tc::to_index(p.attr("numel")());
      (is_frozen ? frozen : trainable) += count;
    }
    // Prints the index from the stage config, which refers to the full stack, rather than the
    // position in the shortened list.
    tc::print("│   ├── Layer " + tc::str(active[py::int_(k)]) + ": " + (is_frozen ? "Frozen" : "Trainable"));
    ++k;
  }
}

// Puts the model and the criterion into the state a stage asks for and prints a summary. It
// neither trains nor builds a loader: data_subset and epochs are only reported here and are
// applied by progressive_train_stages.
void progressive_configure_stage(py::object self, py::object stage) {
  const std::string rule(80, '=');
  tc::print("\n" + rule);
  py::str title("Starting Stage: " + tc::str(tc::required(stage, "name")));
  tc::print(title.attr("center")(80));
  tc::print(rule);
  tc::print("\nConfiguration Details:");
  py::object data_subset = tc::number_setting(tc::required(stage, "data_subset"), "data_subset");
  // The setting is a fraction, so 0.25 is printed as 25.0%.
  tc::print("├── Data Subset: " + tc::format(data_subset * py::int_(100), ".1f") + "% of training data");
  tc::print("├── Training Epochs: " + tc::str(tc::required(stage, "epochs")));
  py::object dropout = tc::number_setting(tc::required(stage, "dropout"), "dropout");
  tc::print("├── Dropout: " + tc::str(dropout));
  py::object label_smoothing = tc::number_setting(tc::required(stage, "label_smoothing"), "label_smoothing");
  tc::print("├── Label Smoothing: " + tc::str(label_smoothing));

  py::object model = self.attr("model");
  // Dropout reads p at each forward call, so setting the attribute takes effect without rebuilding
  // the module.
  model.attr("dropout").attr("p") = dropout;
  // Replaces the criterion of the previous stage. The training loop looks it up by attribute for
  // each batch, so the next batch uses the new smoothing.
  self.attr("ce_criterion") = tc::cross_entropy(self, [&] { return label_smoothing; });

  // The freeze lists are optional and default to empty, while the lists of active layers are
  // required.
  py::object encoder_freeze = tc::get_or(stage, "encoder_freeze", py::list());
  py::object decoder_freeze = tc::get_or(stage, "decoder_freeze", py::list());
  py::object encoder_active = tc::required(stage, "encoder_active_layers");
  select_layers(model, self.attr("all_saltrevo"), encoder_active, encoder_freeze, "encoder", "enc_layers",
                "num_saltrevo");
  py::object decoder_active = tc::required(stage, "decoder_active_layers");
  select_layers(model, self.attr("all_pellogen"), decoder_active, decoder_freeze, "decoder", "dec_layers",
                "num_pellogen");

  long long frozen = 0, trainable = 0;
  tc::print("├── Encoder Layers:");
  // Runs after the selection, because it walks the model's current layers and matches them to the
  // active indices. Both sides add to the same two counters, so the totals are printed only after
  // the decoder.
  apply_freezing(model.attr("enc_layers"), encoder_active, encoder_freeze, frozen, trainable);
  tc::print("├── Decoder Layers:");
  apply_freezing(model.attr("dec_layers"), decoder_active, decoder_freeze, frozen, trainable);
  tc::print("├── Frozen Parameters: " + tc::format(py::int_(frozen), ","));
  tc::print("└── Trainable Parameters: " + tc::format(py::int_(trainable), ","));
}

void progressive_train_stages(py::object self, py::object train_dataloader, py::object val_dataloader,
                              py::object stages) {
  long long index = 0;
  // Takes the parent's train on purpose. This class's own train first returns to the full model,
  // which would undo the stage just configured.
  py::object epoch_loop = tc::super_of(g_progressive_trainer, self).attr("train");
  for (py::handle stage : stages) {
    self.attr("current_stage") = index++;
    // The stage must be configured before its epochs run. Calling it through self lets a subclass
    // override it.
    self.attr("configure_stage")(stage);
    // A fresh random subset is drawn once per stage and used for all of that stage's epochs.
    // Validation keeps the full loader throughout.
    py::object loader = self.attr("get_subset_dataloader")(train_dataloader, tc::required(stage, "data_subset"));
    epoch_loop(loader, val_dataloader, "epochs"_a = tc::required(stage, "epochs"));
  }
}

// Undoes the layer selection, freezing and label smoothing of the stages. The layers come from the
// lists saved at construction, so they keep what they learned.
void progressive_transition(py::object self) {
  tc::print("\n=== Transitioning to Full Training ===");
  py::object model = self.attr("model");
  py::object all_enc = self.attr("all_saltrevo"), all_dec = self.attr("all_pellogen");
  model.attr("enc_layers") = tc::module_attr("nn").attr("ModuleList")(all_enc);
  model.attr("dec_layers") = tc::module_attr("nn").attr("ModuleList")(all_dec);
  model.attr("num_saltrevo") = py::int_(py::len(all_enc));
  model.attr("num_pellogen") = py::int_(py::len(all_dec));
  // The smoothing comes from the loss section of the trainer's config again instead of the last
  // stage.
  self.attr("ce_criterion") =
      tc::cross_entropy(self, [&] { return tc::required(loss_section(self), "label_smoothing"); });
  long long total = 0;
  // Walks the whole model after the full lists are back in place, so layers left out of the last
  // stage are unfrozen too.
  for (py::handle p : model.attr("parameters")()) {
    p.attr("requires_grad") = py::bool_(true);
    total += tc::to_index(p.attr("numel")());
  }
  tc::print("├── Total Unfrozen Parameters: " + tc::format(py::int_(total), ","));
  // The selection metric is an error rate, where lower is better. Infinity discards the best value
  // from the stages, which was reached with a different set of layers.
  self.attr("best_metric") = std::numeric_limits<double>::infinity();
}

// Each call first restores the full model, so it also works without any stages before it. Calling
// it between stages resets best_metric and the freezing.
void progressive_train(py::object self, py::object train_dataloader, py::object val_dataloader, py::object epochs) {
  self.attr("transition_to_full_training")();
  tc::super_of(g_progressive_trainer, self).attr("train")(train_dataloader, val_dataloader, "epochs"_a = epochs);
}

// Builds a new loader over a random part of the dataset. Only the dataset is taken from the given
// loader; batch size and worker count come from the config, and shuffling is on.
py::object progressive_subset_loader(py::object self, py::object dataloader, py::object subset_fraction) {
  py::object dataset = dataloader.attr("dataset");
  const long long n = static_cast<long long>(py::len(dataset));
  // int(n * share): truncated toward zero, exact for an integer share. It is
  // compared with n as a Python integer, so a huge share keeps all n items.
  py::int_ share_of_n(py::int_(n) * tc::number_setting(subset_fraction, "subset_fraction"));
  py::int_ all(n), none(0);
  // Clamps to 0..n. With n = 10, a share of 0.25 gives 2, a share of 3 gives 10 and a negative
  // product gives 0. The conversion to a C++ integer happens only for a value already known to be
  // in range, so it cannot overflow.
  const long long k = share_of_n > all ? n : share_of_n < none ? 0 : tc::to_index(share_of_n);
  // The first k entries of a permutation are distinct, so no item is picked twice. The draw uses
  // torch's global random generator and follows its seed.
  torch::Tensor indices = torch::randperm(n, torch::TensorOptions().dtype(torch::kLong)).slice(0, 0, k);
  py::object subset = tc::module_attr("Subset")(dataset, indices);
  // The subset describes the full partition for the trainer and the report.
  subset.attr("text_max_len") = dataset.attr("text_max_len");
  subset.attr("feat_max_len") = dataset.attr("feat_max_len");
  subset.attr("get_avg_chars_per_token") = dataset.attr("get_avg_chars_per_token");
  py::object data = tc::required(self.attr("config"), "data");
  py::object batch_size = tc::required(data, "batch_size");
  py::object num_workers = tc::required(data, "NUM_WORKERS");
  // Taken from the full dataset, so batches of the subset have the same layout as those of the
  // original loader.
  py::object collate_fn = dataset.attr("collate_fn");
  return tc::module_attr("torch").attr("utils").attr("data").attr("DataLoader")(
      subset, "batch_size"_a = batch_size, "shuffle"_a = true, "num_workers"_a = num_workers,
      "collate_fn"_a = collate_fn, "pin_memory"_a = true);
}

}  // namespace brisvane

PYBIND11_MODULE(brisvane, m) {
  using namespace brisvane;
  namespace tc = tessarin_common;
  tc::bind_module(m);

  py::object base = tc::import_relative(".fenwold").attr("BaseTrainer");
  // The names set from here on form the namespace in which the functions above look up
  // SequenceGenerator, Subset, nn, pd and torch when they run. Removing or renaming one fails only
  // at the call that needs it.
  m.attr("BaseTrainer") = base;
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("SequenceGenerator") = tc::import_relative("..decoding.tavimoor").attr("SequenceGenerator");
  py::object utils = tc::import_relative("..utils");
  m.attr("create_scheduler") = utils.attr("create_scheduler");
  m.attr("kelvane") = utils.attr("kelvane");
  m.attr("DecoderOnlyTransformer") = tc::import_relative("..model").attr("DecoderOnlyTransformer");
  m.attr("Subset") = py::module_::import("torch.utils.data").attr("Subset");
  m.attr("pd") = py::module_::import("pandas");

  py::object module_name = m.attr("__name__");
  // Built first because it is the base class of ProgressiveTrainer below.
  py::object asr =
      tc::ClassBuilder(base, "ASRTrainer", module_name)
          .doc("Trainer of an EncoderDecoderTransformer speech recogniser on the joint\n"
               "cross-entropy + weighted CTC loss, with recognition (greedy or beam search,\n"
               "optional language-model shallow fusion), corpus-level word / character\n"
               "error rates and evaluation presets.\n\n"
               "Batches are SpeechBatch tuples: feats (batch, frames, bins) float32,\n"
               "targets_shifted (batch, positions), targets_golden (batch, positions),\n"
               "feat_lengths (batch), transcript_lengths (batch), all int64 but feats.")
          .def("__init__", &asr_init, py::arg("model"), py::arg("tokenizer"), py::arg("config"),
               py::arg("run_name"), py::arg("config_file"), py::arg("device") = py::none())
          .def("_train_epoch", &asr_train_epoch, py::arg("dataloader"))
          .def("_validate_epoch", &asr_validate_epoch, py::arg("dataloader"))
          .def("train", &asr_train, py::arg("train_dataloader"), py::arg("val_dataloader"), py::arg("epochs"))
          .def("evaluate", &asr_evaluate, py::arg("dataloader"), py::arg("max_length") = py::none())
          .def("recognize", &asr_recognize, py::arg("dataloader"), py::arg("recognition_config") = py::none(),
               py::arg("config_name") = py::none(), py::arg("max_length") = py::none())
          .def("_get_evaluation_recognition_configs", &asr_evaluation_configs, py::arg("lm_model") = py::none(),
               py::arg("lm_weight") = 0.0)
          .def("_calculate_asr_metrics", &asr_calculate_metrics, py::arg("references"), py::arg("hypotheses"))
          .finish();
  m.attr("ASRTrainer") = asr;
  // Has to be set before the first instance is created, since asr_init uses it to reach the base
  // constructor. The extra reference keeps the class alive even if the module attribute is
  // replaced.
  g_asr_trainer = asr.inc_ref();

  // Overrides only construction and train and adds the stage methods; epochs, validation,
  // recognition and evaluation are inherited from ASRTrainer.
  py::object progressive =
      tc::ClassBuilder(asr, "ProgressiveTrainer", module_name)
          .doc("ASRTrainer that first trains through a list of stages, each with its own\n"
               "active and frozen encoder / decoder layers, dropout, label smoothing and\n"
               "random share of the training data, then returns to full training.\n"
               "Stages and full training share one optimizer, scheduler, scaler and\n"
               "epoch counter.")
          .def("__init__", &progressive_init, py::arg("model"), py::arg("tokenizer"), py::arg("config"),
               py::arg("run_name"), py::arg("config_file"), py::arg("device") = py::none())
          .def("configure_stage", &progressive_configure_stage, py::arg("stage_config"))
          .def("progressive_train", &progressive_train_stages, py::arg("train_dataloader"),
               py::arg("val_dataloader"), py::arg("stages"))
          .def("transition_to_full_training", &progressive_transition)
          .def("train", &progressive_train, py::arg("train_dataloader"), py::arg("val_dataloader"),
               py::arg("epochs"))
          .def("get_subset_dataloader", &progressive_subset_loader, py::arg("dataloader"),
               py::arg("subset_fraction"))
          .finish();
  m.attr("ProgressiveTrainer") = progressive;
  // Read by the constructor, by train and by the stage loop, which all step up to ASRTrainer
  // through it.
  g_progressive_trainer = progressive.inc_ref();
}
