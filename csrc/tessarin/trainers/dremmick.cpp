// Language-model trainer: LMTrainer, a BaseTrainer subclass that trains a
// decoder-only Transformer on TextBatch items with gradient accumulation and
// 16-bit autocast, measures token- and character-level cross-entropy and
// perplexity, and generates continuations of prompts sampled from a dataset.
//
// Every collaborator that a test may want to replace (tqdm, SequenceGenerator)
// is read from this module's namespace when it is used. The hooks and helpers a
// method relies on (_train_epoch, generate, _log_metrics, ...) are called through
// the instance, so overrides in subclasses take effect.
#include <torch/extension.h>

#include <cmath>
#include <limits>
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

py::object mod_attr(const char* name) { return tc::module_attr(name); }
py::object builtins(const char* name) { return py::module_::import("builtins").attr(name); }

// ---------------------------------------------------------------------------
// Python-semantics helpers

// Python's `running / total`: a float, or ZeroDivisionError when total is 0.
py::object mean_of(double running, long long total) { return py::float_(running) / py::int_(total); }

// e ** v evaluated as a scalar tensor of the given floating type and read back,
// so a mean above ~88.72 overflows to inf in float32 exactly as the tensor
// library would report it.
double exp_in(double v, at::ScalarType dtype) {
  return torch::scalar_tensor(v, torch::TensorOptions().dtype(dtype)).exp().item<double>();
}

std::string fmt4(double v) { return tc::format(v, ".4f"); }

// ---------------------------------------------------------------------------
// Shared pieces of the epochs

bool is_plateau(py::handle scheduler) { return tc::is_plateau(mod_attr("torch"), scheduler); }

void apply_update(py::handle self) { tc::optimizer_update(mod_attr("torch"), self); }

// The three TextBatch members moved to the device, in order.
py::tuple batch_on_device(py::handle batch, const torch::Device& device) {
  py::list moved;
  for (py::handle member : batch) moved.append(member.cast<torch::Tensor>().to(device));
  return tc::unpack(moved, 3);
}

// Forward call and token cross-entropy of one batch: (loss, attention maps).
// The logits are widened to float32 so the loss is computed in full precision
// even when the forward pass ran in 16 bits.
std::pair<torch::Tensor, py::object> forward_loss(py::handle self, py::handle model, const py::tuple& batch) {
  py::tuple out = tc::unpack(model(batch[0], "target_lengths"_a = batch[2]), 2);
  torch::Tensor logits = out[0].cast<torch::Tensor>();
  torch::Tensor golden = batch[1].cast<torch::Tensor>();
  torch::Tensor flat = logits.view({-1, logits.size(-1)}).to(torch::kFloat);
  torch::Tensor loss = self.attr("criterion")(flat, golden.view({-1})).cast<torch::Tensor>();
  return {loss, py::reinterpret_borrow<py::object>(out[1])};
}

py::object open_bar(py::handle dataloader, const char* desc) {
  return mod_attr("tqdm")("total"_a = py::len(dataloader), "dynamic_ncols"_a = true, "leave"_a = false,
                          "position"_a = 0, "desc"_a = desc);
}

// The four epoch metrics from the token-weighted loss sum. `ppl_dtype` is the
// floating type the perplexities are taken in.
py::dict epoch_metrics(py::handle dataloader, double running, long long total_tokens, at::ScalarType ppl_dtype) {
  py::object ce_token = mean_of(running, total_tokens);
  py::object ce_char = ce_token / dataloader.attr("dataset").attr("get_avg_chars_per_token")();
  py::dict metrics;
  metrics["ce_loss_token"] = ce_token;
  metrics["ce_loss_char"] = ce_char;
  metrics["perplexity_token"] = py::float_(exp_in(ce_token.cast<double>(), ppl_dtype));
  metrics["perplexity_char"] = py::float_(exp_in(ce_char.cast<double>(), ppl_dtype));
  return metrics;
}

void release_accelerator_cache() { mod_attr("torch").attr("cuda").attr("empty_cache")(); }

// ---------------------------------------------------------------------------
// Construction

void init(py::object self, py::object model, py::object tokenizer, py::object config, py::object run_name,
          py::object config_file, py::object device) {
  builtins("super")(lm_trainer_class, self)
      .attr("__init__")(model, tokenizer, config, run_name, config_file, device);
  py::object pad_id = self.attr("tokenizer").attr("pad_id");
  py::object smoothing = tc::get_or(self.attr("config")[py::str("training")], "label_smoothing", py::float_(0.0));
  tc::float_setting(smoothing, "label_smoothing");
  self.attr("criterion") = mod_attr("nn").attr("CrossEntropyLoss")("ignore_index"_a = pad_id,
                                                                  "label_smoothing"_a = smoothing);
}

// ---------------------------------------------------------------------------
// Training epoch

py::tuple train_epoch(py::object self, py::object dataloader) {
  const long long steps = tc::accumulation_steps(self.attr("config"));
  py::object model = self.attr("model");
  model.attr("train")();
  py::object bar = open_bar(dataloader, "[Training LM]");
  const torch::Device device(self.attr("device").cast<std::string>());

  double running_ce_loss = 0.0;
  long long total_tokens = 0;
  py::object attn_weights = py::none();
  self.attr("optimizer").attr("zero_grad")("set_to_none"_a = true);

  long long i = 0;
  for (py::handle batch : dataloader) {
    {
      py::tuple members = batch_on_device(batch, device);
      auto [raw_loss, maps] = tc::within(tc::autocast(mod_attr("torch"), self.attr("device")),
                                         [&] { return forward_loss(self, model, members); });
      attn_weights = maps;

      long long batch_tokens = members[2].cast<torch::Tensor>().sum().item<int64_t>();
      total_tokens += batch_tokens;
      running_ce_loss += raw_loss.item<double>() * static_cast<double>(batch_tokens);

      torch::Tensor loss = raw_loss / static_cast<int64_t>(steps);
      self.attr("scaler").attr("scale")(loss).attr("backward")();
      if ((i + 1) % steps == 0) apply_update(self);

      double avg_ce_loss = mean_of(running_ce_loss, total_tokens).cast<double>();
      double perplexity = exp_in(avg_ce_loss, c10::get_default_dtype_as_scalartype());
      std::string acc_step = std::to_string(i % steps + 1) + "/" + std::to_string(steps);
      bar.attr("set_postfix")("ce_loss_token"_a = fmt4(avg_ce_loss), "perplexity_token"_a = fmt4(perplexity),
                              "acc_step"_a = acc_step);
      bar.attr("update")();
    }  // the batch tensors, logits and loss are released here
    release_accelerator_cache();
    ++i;
  }

  // The last, incomplete window: its losses were divided by A like any other.
  if (static_cast<long long>(py::len(dataloader)) % steps != 0) apply_update(self);

  py::dict metrics = epoch_metrics(dataloader, running_ce_loss, total_tokens,
                                   c10::get_default_dtype_as_scalartype());
  bar.attr("close")();
  return py::make_tuple(metrics, attn_weights);
}

// ---------------------------------------------------------------------------
// Validation epoch

py::tuple validate_epoch(py::object self, py::object dataloader) {
  py::object model = self.attr("model");
  model.attr("eval")();
  py::object bar = open_bar(dataloader, "[Validating LM]");
  const torch::Device device(self.attr("device").cast<std::string>());

  double running = 0.0;
  long long total_tokens = 0;
  py::object attn_weights = py::none();

  for (py::handle batch : dataloader) {
    {
      py::tuple members = batch_on_device(batch, device);
      std::pair<torch::Tensor, py::object> result;
      {
        c10::InferenceMode guard;
        result = forward_loss(self, model, members);
      }
      attn_weights = result.second;
      long long batch_tokens = members[2].cast<torch::Tensor>().sum().item<int64_t>();
      total_tokens += batch_tokens;
      running += result.first.item<double>() * static_cast<double>(batch_tokens);

      double avg = mean_of(running, total_tokens).cast<double>();
      bar.attr("set_postfix")("ce_loss_token"_a = fmt4(avg),
                              "perplexity_token"_a = fmt4(exp_in(avg, torch::kFloat)));
      bar.attr("update")();
    }
    release_accelerator_cache();
  }

  py::dict metrics = epoch_metrics(dataloader, running, total_tokens, torch::kFloat);
  bar.attr("close")();
  return py::make_tuple(metrics, attn_weights);
}

// ---------------------------------------------------------------------------
// Epoch loop

// The two-dimensional map of the first sequence under the mapping's first key,
// or None when the model returned no maps.
py::object first_map(py::handle maps) {
  if (py::len(maps) == 0) return py::none();
  py::object first_key = builtins("next")(builtins("iter")(maps));
  return maps[first_key][py::int_(0)];
}

void train(py::object self, py::object train_dataloader, py::object val_dataloader, py::object epochs) {
  if (self.attr("scheduler").is_none()) tc::value_error("Scheduler is not initialized, initialize it first!");
  if (self.attr("optimizer").is_none()) tc::value_error("Optimizer is not initialized, initialize it first!");

  // Continue from the best value the trainer already holds (a restored
  // checkpoint's), so a resumed run never replaces its best checkpoint with a
  // worse model. A stored NaN would block every later improvement: start over.
  py::object best = self.attr("best_metric");
  if (std::isnan(best.cast<double>())) best = py::float_(std::numeric_limits<double>::infinity());

  py::object start = self.attr("current_epoch");
  py::object epoch_range = builtins("range")(start, start + epochs);
  if (tc::truthy(epoch_range)) tc::accumulation_steps(self.attr("config"));  // refused before any epoch
  for (py::handle e : epoch_range) {
    py::object epoch = py::reinterpret_borrow<py::object>(e);
    py::tuple trained = tc::unpack(self.attr("_train_epoch")(train_dataloader), 2);
    py::tuple validated = tc::unpack(self.attr("_validate_epoch")(val_dataloader), 2);
    py::object generated = self.attr("generate")(val_dataloader);

    py::object scheduler = self.attr("scheduler");
    if (is_plateau(scheduler)) scheduler.attr("step")(validated[0][py::str("ce_loss_char")]);

    py::dict report;
    report["train"] = trained[0];
    report["val"] = validated[0];
    self.attr("_log_metrics")(report, epoch);

    py::object train_map = first_map(trained[1]);
    if (!train_map.is_none()) self.attr("_save_attention_plot")(train_map, epoch, "train_self");
    py::object val_map = first_map(validated[1]);
    if (!val_map.is_none()) self.attr("_save_attention_plot")(val_map, epoch, "val_self");

    self.attr("_save_generated_text")(generated, "val_epoch_" + tc::str(epoch));

    // The new best value is recorded before this epoch's checkpoints are
    // written, so each of them (the last-epoch one too) resumes with it.
    py::object val_metric = validated[0][py::str("ce_loss_char")];
    const bool improved = val_metric < best;  // NaN compares false: never an improvement
    if (improved) {
      best = val_metric;
      self.attr("best_metric") = val_metric;
    }
    self.attr("save_checkpoint")("checkpoint-last-epoch-model.pth");
    if (improved) self.attr("save_checkpoint")("checkpoint-best-metric-model.pth");
    self.attr("current_epoch") = py::object(self.attr("current_epoch")) + py::int_(1);
  }
}

// ---------------------------------------------------------------------------
// Text generation

py::dict default_generation_config(py::handle self) {
  py::dict cfg;
  cfg["num_samples"] = 10;
  cfg["prompt_length"] = 20;
  cfg["seed"] = 40619;
  cfg["max_length"] = self.attr("model").attr("max_len");
  cfg["temperature"] = 1.0;
  cfg["beam_width"] = 1;
  cfg["repeat_penalty"] = 1.0;
  cfg["top_k"] = 0;
  cfg["top_p"] = 0.0;
  return cfg;
}

py::list generate(py::object self, py::object dataloader, py::object generation_config) {
  py::object cfg = generation_config.is_none() ? py::object(default_generation_config(self)) : generation_config;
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
  py::object generator = mod_attr("SequenceGenerator")("score_fn"_a = score_fn, "tokenizer"_a = tokenizer,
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
    py::object value = get(key, std::move(fallback));
    tc::float_setting(value, key);
    return value;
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
  for (py::handle step : builtins("zip")(prompts, processed, scores, full_sequences)) {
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

py::dict evaluation_generation_configs(py::object self) {
  py::dict common;
  common["num_samples"] = 50;
  common["prompt_length"] = 10;
  common["seed"] = 40619;
  common["max_length"] = self.attr("model").attr("max_len");

  struct Preset {
    const char* name;
    double temperature;
    int beam_width;
    double repeat_penalty;
    int top_k;
    double top_p;
  };
  const Preset presets[] = {
      {"greedy", 1.0, 1, 1.0, 0, 0.0},
      {"beam", 1.0, 10, 1.2, 0, 0.0},
      {"sample", 1.0, 1, 1.0, 10, 0.95},
  };
  py::dict configs;
  for (const Preset& p : presets) {
    py::dict cfg = common.attr("copy")();
    cfg["temperature"] = p.temperature;
    cfg["beam_width"] = p.beam_width;
    cfg["repeat_penalty"] = p.repeat_penalty;
    cfg["top_k"] = p.top_k;
    cfg["top_p"] = p.top_p;
    configs[p.name] = cfg;
  }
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

  py::object test_map = first_map(validated[1]);
  if (!test_map.is_none()) self.attr("_save_attention_plot")(test_map, self.attr("current_epoch"), "test_self");

  py::dict results;
  py::object presets = self.attr("_get_evaluation_generation_configs")();
  for (auto item : presets.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object name = pair[0];
    try {
      py::object generated = self.attr("generate")(test_dataloader, "generation_config"_a = pair[1]);
      results[name] = generated;
      self.attr("_save_generated_text")(generated, "test_epoch_" + tc::str(self.attr("current_epoch")) + "_" +
                                                       tc::str(name));
    } catch (py::error_already_set& e) {
      // One failing preset must not cost the others; interrupts still stop.
      if (!e.matches(PyExc_Exception)) throw;
      tc::print("Could not generate results for " + tc::str(name) + ": " + tc::str(e.value()));
    }
  }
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
               "from the validation data after every epoch.")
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
