// Language-model trainer: LMTrainer, a BaseTrainer subclass that trains a
// decoder-only Transformer on TextBatch items with gradient accumulation and
// 16-bit autocast, measures token- and character-level cross-entropy and
// perplexity, and generates continuations of prompts sampled from a dataset.
//
// Every collaborator that a test may want to replace (tqdm, SequenceGenerator)
// is read from this module's namespace when it is used. The hooks and helpers a
// method relies on (_train_epoch, generate, _log_metrics, ...) are called through
// the instance, so overrides in subclasses take effect.
#include "common/torch_api.h"

#include <optional>
#include <string>
#include <utility>

#include "common/pyclass.h"
#include "common/pyutil.h"
#include "common/training.h"

namespace dremmick {
namespace py = pybind11;
namespace tc = tessarin_common;
using namespace pybind11::literals;

// LMTrainer itself, for super(): captured when the module is initialised, so
// rebinding the module attribute (a patched subclass) cannot redirect it.
// Deliberately leaked: a static py::object would be released after shutdown.
py::handle lm_trainer_class;

// ---------------------------------------------------------------------------
// Construction

void init(py::object self, py::object model, py::object tokenizer, py::object config, py::object run_name,
          py::object config_file, py::object device) {
  tc::super_of(lm_trainer_class, self).attr("__init__")(model, tokenizer, config, run_name, config_file, device);
  self.attr("criterion") = tc::cross_entropy(self, [&] {
    return tc::get_or(self.attr("config")[py::str("training")], "label_smoothing", py::float_(0.0));
  });
}

// ---------------------------------------------------------------------------
// Training and validation epochs

// The forward call and token cross-entropy of one TextBatch already on the
// device: (loss, attention maps). The logits are widened to float32 so the
// loss is computed in full precision even when the forward pass ran in 16 bits.
std::pair<torch::Tensor, py::object> forward_loss(py::handle self, py::handle model, const py::tuple& batch) {
  py::tuple out = tc::unpack(model(batch[0], "target_lengths"_a = batch[2]), 2);
  torch::Tensor logits = out[0].cast<torch::Tensor>();
  torch::Tensor golden = batch[1].cast<torch::Tensor>();
  torch::Tensor flat = logits.view({-1, logits.size(-1)}).to(torch::kFloat);
  torch::Tensor loss = self.attr("criterion")(flat, golden.view({-1})).cast<torch::Tensor>();
  return {loss, py::reinterpret_borrow<py::object>(out[1])};
}

// The four metrics of an epoch from its token-weighted loss sum, with the
// perplexities taken in `dtype`.
py::dict epoch_metrics(py::handle dataloader, double running, long long total_tokens, at::ScalarType dtype) {
  const double ce_token = tc::token_mean(running, total_tokens);
  py::object ce_char = tc::per_char(ce_token, dataloader);
  py::dict metrics;
  metrics["ce_loss_token"] = ce_token;
  metrics["ce_loss_char"] = ce_char;
  metrics["perplexity_token"] = tc::perplexity(ce_token, dtype);
  metrics["perplexity_char"] = tc::perplexity(ce_char.cast<double>(), dtype);
  return metrics;
}

// One pass over the TextBatch items of a loader, training or validating.
// Both take the same forward call and loss and report the same token-weighted
// metrics with the last batch's maps. Training puts the model in training
// mode and runs forward and loss under the training autocast, with the loss
// accumulated into optimizer updates; validation runs them in inference mode
// with the model in evaluation mode and touches no optimizer state. Their
// perplexities are taken in the default floating type and in float32.
py::tuple run_epoch(py::object self, py::object dataloader, bool training) {
  std::optional<tc::Accumulation> accumulation;
  if (training) accumulation.emplace(self);
  py::object model = self.attr("model");
  model.attr(training ? "train" : "eval")();
  py::object bar = tc::progress_bar(dataloader, training ? "[Training LM]" : "[Validating LM]");
  const at::ScalarType perplexity_type = training ? tc::default_float() : torch::kFloat;

  double running_ce_loss = 0.0;
  long long total_tokens = 0;
  py::object attn_weights = py::none();
  if (training) accumulation->clear_gradients();

  long long i = 0;
  for (py::handle batch : dataloader) {
    {
      py::tuple members = tc::batch_on_device(self, batch, 3, false);
      std::pair<torch::Tensor, py::object> result;
      if (training) {
        result = tc::within(tc::autocast(self.attr("device")), [&] { return forward_loss(self, model, members); });
      } else {
        c10::InferenceMode guard;
        result = forward_loss(self, model, members);
      }
      attn_weights = result.second;

      const long long tokens = tc::batch_tokens(members[2]);
      total_tokens += tokens;
      running_ce_loss += result.first.item<double>() * static_cast<double>(tokens);
      if (training) accumulation->step(result.first, i);

      const double avg_ce_loss = tc::token_mean(running_ce_loss, total_tokens);
      py::dict postfix;
      postfix["ce_loss_token"] = tc::fmt4(avg_ce_loss);
      postfix["perplexity_token"] = tc::fmt4(tc::perplexity(avg_ce_loss, perplexity_type));
      if (training) postfix["acc_step"] = accumulation->position(i);
      bar.attr("set_postfix")(**postfix);
      bar.attr("update")();
    }  // the batch tensors, logits and loss are released here
    tc::release_accelerator_cache();
    ++i;
  }
  if (training) accumulation->finish(dataloader);

  py::dict metrics = epoch_metrics(dataloader, running_ce_loss, total_tokens, perplexity_type);
  bar.attr("close")();
  return py::make_tuple(metrics, attn_weights);
}

py::tuple train_epoch(py::object self, py::object dataloader) { return run_epoch(self, dataloader, true); }
py::tuple validate_epoch(py::object self, py::object dataloader) { return run_epoch(self, dataloader, false); }

// ---------------------------------------------------------------------------
// Epoch loop

// The two-dimensional map of the first sequence under the mapping's first key,
// or None when the model returned no maps.
py::object first_map(py::handle maps) {
  if (py::len(maps) == 0) return py::none();
  py::object first_key = tc::builtin("next")(tc::builtin("iter")(maps));
  return maps[first_key][py::int_(0)];
}

void save_first_map(py::handle self, py::handle maps, py::handle epoch, const char* kind) {
  py::object map = first_map(maps);
  if (!map.is_none()) self.attr("_save_attention_plot")(map, epoch, kind);
}

// The loop selects the best model by the validation ce_loss_char; every epoch
// also continues the default prompts of the validation data and draws the
// first attention map of both epochs' last batches.
void train(py::object self, py::object train_dataloader, py::object val_dataloader, py::object epochs) {
  tc::require_optimizer_and_scheduler(self);
  tc::check_before_epochs(self, train_dataloader, val_dataloader, epochs);
  tc::EpochLoop loop;
  loop.metric = "ce_loss_char";
  loop.texts = [](py::handle self, py::handle val_dataloader, const py::tuple&) {
    return py::object(self.attr("generate")(val_dataloader));
  };
  loop.plots = [](py::handle self, const py::tuple& trained, const py::tuple& validated, py::handle epoch) {
    save_first_map(self, trained[1], epoch, "train_self");
    save_first_map(self, validated[1], epoch, "val_self");
  };
  tc::run_epochs(self, train_dataloader, val_dataloader, epochs, loop);
}

// ---------------------------------------------------------------------------
// Text generation

// The search settings of a GenerationConfig.
struct Search {
  const char* name;
  double temperature;
  int beam_width;
  double repeat_penalty;
  int top_k;
  double top_p;
};

// A GenerationConfig: the prompt sampling (seed 40619), the model's max_len,
// then the search settings, in this order.
py::dict make_generation_config(int num_samples, int prompt_length, py::handle max_len, const Search& search) {
  py::dict cfg;
  cfg["num_samples"] = num_samples;
  cfg["prompt_length"] = prompt_length;
  cfg["seed"] = 40619;
  cfg["max_length"] = max_len;
  cfg["temperature"] = search.temperature;
  cfg["beam_width"] = search.beam_width;
  cfg["repeat_penalty"] = search.repeat_penalty;
  cfg["top_k"] = search.top_k;
  cfg["top_p"] = search.top_p;
  return cfg;
}

const Search kGreedy{"greedy", 1.0, 1, 1.0, 0, 0.0};

py::list generate(py::object self, py::object dataloader, py::object generation_config) {
  py::object cfg = generation_config.is_none()
                       ? py::object(make_generation_config(10, 20, self.attr("model").attr("max_len"), kGreedy))
                       : generation_config;
  auto get = [&cfg](const char* key, py::object fallback) { return tc::get_or(cfg, key, std::move(fallback)); };

  // The score function reads the trainer's model at every call, so it always
  // scores with the model the trainer holds at that moment.
  py::cpp_function score_fn([self](py::object x) { return self.attr("model").attr("score")(x); },
                            py::arg("x"));
  // Every value below is read in its own statement, in the order of the
  // keywords: the arguments of one call are evaluated in no fixed order.
  py::object tokenizer = self.attr("tokenizer");
  py::object max_len = self.attr("model").attr("max_len");
  py::object device = self.attr("device");
  py::object generator = tc::module_attr("SequenceGenerator")("score_fn"_a = score_fn, "tokenizer"_a = tokenizer,
                                                              "max_length"_a = max_len, "device"_a = device);

  py::object num_samples = get("num_samples", py::int_(10));
  py::object prompt_length = get("prompt_length", py::int_(10));
  py::object seed = get("seed", py::int_(40619));
  py::tuple sampled = tc::unpack(dataloader.attr("dataset").attr("sample_prompts")(
                                     "num_samples"_a = num_samples, "prompt_length"_a = prompt_length, "seed"_a = seed),
                                 2);
  py::object prompts = sampled[0].attr("to")(self.attr("device"));
  py::object full_sequences = sampled[1];

  // A setting that is compared here must be a number (a TypeError naming it).
  auto compared = [&get](const char* key, py::object fallback) {
    return tc::number_setting(get(key, std::move(fallback)), key);
  };

  self.attr("model").attr("eval")();
  py::object found;
  {
    c10::InferenceMode guard;
    if (compared("top_k", py::int_(0)) > py::int_(0) || compared("top_p", py::int_(0)) > py::int_(0)) {
      tc::print("Generating with sampling...");
      py::object temperature = get("temperature", py::float_(1.0));
      py::object top_k = get("top_k", py::int_(0));
      py::object top_p = get("top_p", py::float_(1.0));
      found = generator.attr("generate_sample")(prompts, "temperature"_a = temperature, "top_k"_a = top_k,
                                                "top_p"_a = top_p);
    } else if (compared("beam_width", py::int_(1)) > py::int_(1)) {
      tc::print("Generating with beam search...");
      py::object beam_width = get("beam_width", py::int_(1));
      py::object temperature = get("temperature", py::float_(1.0));
      py::object repeat_penalty = get("repeat_penalty", py::float_(1.0));
      found = generator.attr("generate_beam")(prompts, "beam_width"_a = beam_width, "temperature"_a = temperature,
                                              "repeat_penalty"_a = repeat_penalty);
      py::tuple beams = tc::unpack(found, 2);
      // Beam 0 is the one each prompt keeps.
      py::tuple best_beam = py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0);
      found = py::make_tuple(beams[0][best_beam], beams[1][best_beam]);
    } else {
      tc::print("Generating with greedy search...");
      py::object temperature = get("temperature", py::float_(1.0));
      py::object repeat_penalty = get("repeat_penalty", py::float_(1.0));
      found = generator.attr("generate_greedy")(prompts, "temperature"_a = temperature,
                                                "repeat_penalty"_a = repeat_penalty);
    }
  }
  py::tuple searched = tc::unpack(found, 2);
  py::object sequences = searched[0], scores = searched[1];

  py::object processed = generator.attr("post_process_sequence")(sequences, tokenizer);

  py::list results;
  for (py::handle step : tc::builtin("zip")(prompts, processed, scores, full_sequences)) {
    py::tuple row = py::reinterpret_borrow<py::tuple>(step);
    py::int_ prompt_len(py::len(row[0]));
    py::object continuation = py::slice(prompt_len, py::none(), py::none());
    py::dict record;
    record["prompt"] = tokenizer.attr("decode")(row[0].attr("tolist")());
    record["original"] = tokenizer.attr("decode")(py::object(row[3])[continuation].attr("tolist")());
    record["generated"] = tokenizer.attr("decode")(py::object(row[1])[continuation].attr("tolist")());
    record["score"] = py::float_(py::reinterpret_borrow<py::object>(row[2]));
    results.append(record);
  }
  return results;
}

// The evaluation presets: 50 prompts of 10 ids each, searched three ways.
py::dict evaluation_generation_configs(py::object self) {
  py::object max_len = self.attr("model").attr("max_len");
  const Search presets[] = {kGreedy, {"beam", 1.0, 10, 1.2, 0, 0.0}, {"sample", 1.0, 1, 1.0, 10, 0.95}};
  py::dict configs;
  for (const Search& preset : presets) configs[preset.name] = make_generation_config(50, 10, max_len, preset);
  return configs;
}

// ---------------------------------------------------------------------------
// Evaluation

py::tuple evaluate(py::object self, py::object test_dataloader) {
  py::tuple validated = tc::unpack(self.attr("_validate_epoch")(test_dataloader), 2);
  py::object test_metrics = validated[0];

  py::dict report;
  report["test"] = test_metrics;
  self.attr("_log_metrics")(report, self.attr("current_epoch"));

  save_first_map(self, validated[1], self.attr("current_epoch"), "test_self");

  py::dict results;
  py::object presets = self.attr("_get_evaluation_generation_configs")();
  tc::run_presets(presets, "Could not generate results for ", ": ", [&](py::handle name, py::handle config) {
    py::object generated = self.attr("generate")(test_dataloader, "generation_config"_a = config);
    results[name] = generated;
    self.attr("_save_generated_text")(generated, "test_epoch_" + tc::str(self.attr("current_epoch")) + "_" +
                                                     tc::str(name));
  });
  return py::make_tuple(test_metrics, results);
}

}  // namespace dremmick

PYBIND11_MODULE(dremmick, m) {
  using namespace dremmick;
  tc::bind_module(m);

  m.attr("BaseTrainer") = tc::import_relative(".fenwold").attr("BaseTrainer");
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("create_scheduler") = tc::import_relative("..utils").attr("create_scheduler");
  m.attr("SequenceGenerator") = tc::import_relative("..decoding.tavimoor").attr("SequenceGenerator");

  py::object lm_trainer =
      tc::ClassBuilder(m.attr("BaseTrainer"), "LMTrainer", m.attr("__name__"))
          .doc("Trainer of a decoder-only language model on TextBatch items\n"
               "(targets_shifted (batch, T), targets_golden (batch, T), lengths (batch)).\n\n"
               "Trains with gradient accumulation (training.gradient_accumulation_steps batches\n"
               "per update) under 16-bit autocast, reports token- and character-level\n"
               "cross-entropy and perplexity, and generates continuations of prompts sampled\n"
               "from the validation data after every epoch. On the CPU the autocast type is\n"
               "bfloat16 where it is fast, else training runs in float32\n"
               "(tessarin.trainers.precision.cpu_autocast_dtype()).")
          .def("__init__", &init, py::arg("model"), py::arg("tokenizer"), py::arg("config"), py::arg("run_name"),
               py::arg("config_file"), py::arg("device") = py::none())
          .def("_train_epoch", &train_epoch, py::arg("dataloader"))
          .def("_validate_epoch", &validate_epoch, py::arg("dataloader"))
          .def("train", &train, py::arg("train_dataloader"), py::arg("val_dataloader"), py::arg("epochs"))
          .def("evaluate", &evaluate, py::arg("test_dataloader"))
          .def("generate", &generate, py::arg("dataloader"), py::arg("generation_config") = py::none())
          .def("_get_evaluation_generation_configs", &evaluation_generation_configs)
          .finish();
  m.attr("LMTrainer") = lm_trainer;
  lm_trainer_class = lm_trainer.release();
}
