"""ASRTrainer: construction, the joint-loss training epoch, recognition (greedy,
beam, shallow fusion), validation, the epoch loop and evaluation, on a tiny
EncoderDecoderTransformer over a toy speech corpus."""
import copy
import json
import math
from types import SimpleNamespace

import pandas as pd
import pytest
import torch
import torch.nn.functional as F
from torch.utils.data import DataLoader

from brisvane_support import (CHECKPOINT_FOLDER_MISTAKES, DEV_TEXTS, TOKENIZER, Bar,  # noqa: F401
                              CountingScheduler, CountingSGD, bars, data, data_config, folder_bytes,
                              forward_calls, loader, make_trainer, reimported, run_config, tiny_model,
                              train_into_broken_checkpoint_folder, workdir, write_partition)
from conftest import cpu_autocast_state
from tessarin.data.junnet import ASRDataset
from tessarin.decoding.tavimoor import SequenceGenerator, post_process_sequence
from tessarin.trainers import brisvane, precision
from tessarin.trainers.brisvane import ASRTrainer
from tessarin.trainers.fenwold import BaseTrainer


# ------------------------------------------------------------------ construction


@pytest.mark.parametrize("loss, smoothing, weight, has_ctc", [
    ({}, 0.0, 0.0, False),
    ({"label_smoothing": 0.1, "ctc_weight": 0}, 0.1, 0, False),
    ({"ctc_weight": -0.5}, 0.0, -0.5, False),
    ({"ctc_weight": 0.3}, 0.0, 0.3, True),
])
def test_criteria_follow_the_loss_section(workdir, loss, smoothing, weight, has_ctc):
    trainer = make_trainer(workdir, loss=loss)
    assert isinstance(trainer, BaseTrainer)
    assert isinstance(trainer.ce_criterion, torch.nn.CrossEntropyLoss)
    assert trainer.ce_criterion.ignore_index == TOKENIZER.pad_id
    assert trainer.ce_criterion.label_smoothing == smoothing
    assert trainer.ctc_weight == weight and type(trainer.ctc_weight) is type(weight)
    if has_ctc:
        assert isinstance(trainer.ctc_criterion, torch.nn.CTCLoss)
        assert trainer.ctc_criterion.blank == TOKENIZER.pad_id and trainer.ctc_criterion.zero_infinity
    else:
        assert trainer.ctc_criterion is None
    assert trainer.optimizer is None and trainer.scheduler is None and trainer.current_epoch == 0


@pytest.mark.parametrize("name", ["ASRTrainer", "ProgressiveTrainer"])
def test_a_patched_subclass_bound_in_the_module_still_constructs(workdir, monkeypatch, name):
    class Patched(getattr(brisvane, name)):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.patched = True

    monkeypatch.setattr(brisvane, name, Patched)
    trainer = make_trainer(workdir, cls=Patched)
    assert trainer.patched and trainer.ctc_criterion is None


@pytest.mark.parametrize("loss, key", [
    ({"label_smoothing": "0.1"}, "label_smoothing"),
    ({"ctc_weight": "0.3"}, "ctc_weight"),
    ({"ctc_weight": None}, "ctc_weight"),
])
def test_a_loss_setting_that_is_not_a_number_names_the_key(workdir, loss, key):
    with pytest.raises(TypeError, match=f"^{key} must be a number, got "):
        make_trainer(workdir, loss=loss)


def test_the_pad_id_is_read_before_the_loss_section(workdir):
    class NoPad:
        def __getattr__(self, name):
            if name == "pad_id":
                raise AttributeError(name)
            return getattr(TOKENIZER, name)

    config = run_config(workdir)
    del config["loss"]
    with pytest.raises(AttributeError, match="pad_id"):  # as nn.CrossEntropyLoss(ignore_index=..., ...) reads
        ASRTrainer(tiny_model(), NoPad(), config, "run", "run.yaml", "cpu")


def test_missing_loss_section_is_a_key_error_after_base_construction(workdir):
    config = run_config(workdir)
    del config["loss"]
    with pytest.raises(KeyError, match="loss"):
        ASRTrainer(tiny_model(), TOKENIZER, config, "run", "run.yaml", "cpu")
    assert (workdir / "expts" / "run" / "model_arch.txt").exists()


# ------------------------------------------------------------------ training epoch


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float32])
@pytest.mark.parametrize("loss", [{}, {"ctc_weight": 0.5}, {"ctc_weight": 0.5, "label_smoothing": 0.1}])
def test_joint_loss_and_update_match_a_direct_computation(workdir, data, bars, loss, dtype):
    """Two batches with different token counts, one update for both (A = 2):
    the reported means are token-weighted and the update applies the summed
    gradients of each joint loss divided by A. In float32 (the CPU choice where
    bfloat16 is slow) the epoch runs without autocast, as the plain loop does."""
    precision._force_cpu_autocast(dtype)
    trainer = make_trainer(workdir, accumulation=2, loss=loss)
    reference = copy.deepcopy(trainer.model)
    trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.5)
    trainer.scheduler = CountingScheduler()
    batches = loader(data["train"], batch_size=3, count=6)
    metrics, maps = trainer._train_epoch(batches)

    weight = loss.get("ctc_weight", 0.0)
    reference.train()
    ref_opt = torch.optim.SGD(reference.parameters(), lr=0.5)
    sums, tokens = [0.0, 0.0, 0.0], 0
    for feats, shifted, golden, feat_lengths, lengths in batches:
        with torch.autocast(device_type="cpu", dtype=torch.bfloat16, enabled=dtype == torch.bfloat16):
            logits, _, ctc = reference(feats, shifted, feat_lengths, lengths)
        ce = F.cross_entropy(logits.float().reshape(-1, logits.size(-1)), golden.reshape(-1),
                             ignore_index=TOKENIZER.pad_id, label_smoothing=loss.get("label_smoothing", 0.0))
        ctc_loss = F.ctc_loss(ctc["log_probs"].float(), golden, ctc["lengths"], lengths,
                              blank=TOKENIZER.pad_id, zero_infinity=True)
        joint = ce + weight * ctc_loss if weight > 0 else ce
        (joint / 2).backward()
        n = int(lengths.sum())
        tokens += n
        sums[0] += ce.item() * n
        sums[1] += (ctc_loss.item() if weight > 0 else 0.0) * n
        sums[2] += joint.item() * n
    ref_opt.step()

    assert list(metrics) == ["ce_loss", "ctc_loss", "joint_loss", "perplexity_token", "perplexity_char"]
    assert all(type(v) is float for v in metrics.values())
    assert metrics["ce_loss"] == pytest.approx(sums[0] / tokens, rel=1e-6)
    assert metrics["ctc_loss"] == pytest.approx(sums[1] / tokens, rel=1e-6)
    assert metrics["joint_loss"] == pytest.approx(sums[2] / tokens, rel=1e-6)
    assert metrics["joint_loss"] == pytest.approx(metrics["ce_loss"] + weight * metrics["ctc_loss"], rel=1e-6)
    assert metrics["perplexity_token"] == pytest.approx(math.exp(metrics["ce_loss"]), rel=1e-6)
    chars = data["train"].get_avg_chars_per_token()
    assert metrics["perplexity_char"] == pytest.approx(math.exp(metrics["ce_loss"] / chars), rel=1e-6)
    for ours, theirs in zip(trainer.model.parameters(), reference.parameters()):
        torch.testing.assert_close(ours, theirs, rtol=1e-5, atol=1e-6)
    # The maps of the last batch come back as the model returned them.
    assert any("dec_self" in k for k in maps) and next(iter(maps.values())).size(0) == 3
    assert trainer.model.training


@pytest.mark.parametrize("batches, steps, updates, acc_steps", [
    (10, 4, 3, ["1/4", "2/4", "3/4", "4/4"] * 2 + ["1/4", "2/4"]),
    (8, 4, 2, ["1/4", "2/4", "3/4", "4/4"] * 2),
    (3, 4, 1, ["1/4", "2/4", "3/4"]),
    (3, 1, 3, ["1/1"] * 3),
])
def test_accumulation_windows(workdir, data, bars, batches, steps, updates, acc_steps):
    trainer = make_trainer(workdir, accumulation=steps)
    trainer.optimizer = CountingSGD(trainer.model.parameters())
    trainer.scheduler = CountingScheduler()
    trainer._train_epoch(loader(data["train"], batch_size=1, count=batches))
    assert trainer.optimizer.steps == updates
    assert len(trainer.scheduler.calls) == updates and all(c == () for c in trainer.scheduler.calls)
    # Cleared to None at the start and after every update.
    assert trainer.optimizer.clears == [True] * (updates + 1)
    assert all(p.grad is None for p in trainer.model.parameters())
    bar = bars[-1]
    assert bar.kwargs == {"total": batches, "dynamic_ncols": True, "leave": False, "position": 0,
                          "desc": "[Training ASR]"}
    assert [p["acc_step"] for p in bar.postfixes] == acc_steps
    assert bar.updates == batches and bar.closed


def test_plateau_scheduler_is_not_stepped_and_postfix_shows_running_means(workdir, data, bars):
    trainer = make_trainer(workdir)
    trainer.optimizer = CountingSGD(trainer.model.parameters())

    class Plateau(torch.optim.lr_scheduler.ReduceLROnPlateau):
        def step(self, *args, **kwargs):
            raise AssertionError("stepped by the training epoch")

    trainer.scheduler = Plateau(trainer.optimizer)
    metrics, _ = trainer._train_epoch(loader(data["train"], batch_size=4))
    assert trainer.optimizer.steps == 3
    last = bars[-1].postfixes[-1]
    assert list(last) == ["ce_loss", "ctc_loss", "joint_loss", "perplexity", "acc_step"]
    assert last["ce_loss"] == format(metrics["ce_loss"], ".4f")
    assert last["ctc_loss"] == "0.0000"
    assert last["joint_loss"] == format(metrics["joint_loss"], ".4f")
    assert last["perplexity"] == format(metrics["perplexity_token"], ".4f")


class Broken(Exception):
    pass


def broken_forward(module, inputs, output):
    raise Broken("forward broke")


def test_with_onednn_switched_off_training_runs_in_float32(workdir, data, bars):
    precision._force_cpu_autocast(None)  # the toolkit's own decision
    trainer = make_trainer(workdir)
    trainer.optimizer = CountingSGD(trainer.model.parameters())
    trainer.scheduler = CountingScheduler()
    seen = []
    trainer.model.register_forward_hook(lambda m, i, o: seen.append((cpu_autocast_state()[0], o[0].dtype)))
    with torch.backends.mkldnn.flags(enabled=False), \
            pytest.warns(UserWarning, match=r"^bfloat16 autocast is slow on this CPU \(oneDNN is switched off"):
        trainer._train_epoch(loader(data["train"], batch_size=4, count=8))
    assert seen == [(False, torch.float32)] * 2


@pytest.mark.parametrize("hook, error, message", [
    (lambda module, inputs, output: output[0], ValueError, "too many values to unpack (expected 3)"),
    (broken_forward, Broken, "forward broke"),
])
def test_an_error_in_the_forward_pass_leaves_autocast(workdir, data, bars, hook, error, message):
    trainer = make_trainer(workdir)
    trainer.optimizer = CountingSGD(trainer.model.parameters())
    trainer.scheduler = CountingScheduler()
    trainer.model.register_forward_hook(hook)  # the first returns only the logits of 4 utterances
    with pytest.raises(error) as info:
        trainer._train_epoch(loader(data["train"], batch_size=4))
    assert str(info.value) == message
    if error is Broken:
        assert info.traceback[-1].name == "broken_forward"  # the original traceback
    assert not cpu_autocast_state()[0]
    assert torch.nn.Linear(2, 2)(torch.ones(1, 2)).dtype == torch.float32


def test_a_failing_search_leaves_inference_mode(workdir, data, bars, monkeypatch):
    class Failing(SequenceGenerator):
        def generate_greedy(self, prompts, **kwargs):
            raise Broken("search broke")

    monkeypatch.setattr(brisvane, "SequenceGenerator", Failing)
    trainer = make_trainer(workdir)
    with pytest.raises(Broken, match="^search broke$"):
        trainer.recognize(loader(data["dev"]), None, None, 4)
    assert not torch.is_inference_mode_enabled()


def test_training_epoch_failures(workdir, data, bars):
    trainer = make_trainer(workdir)
    with pytest.raises(AttributeError):  # no optimizer assigned
        trainer._train_epoch(loader(data["train"]))
    trainer.optimizer = CountingSGD(trainer.model.parameters())
    trainer.scheduler = CountingScheduler()
    with pytest.raises(ZeroDivisionError):  # no batch: no tokens to average over
        trainer._train_epoch(loader(data["train"], count=0))
    del trainer.config["training"]["gradient_accumulation_steps"]
    with pytest.raises(KeyError, match="gradient_accumulation_steps"):
        trainer._train_epoch(loader(data["train"]))
    assert trainer.optimizer.steps == 0


@pytest.mark.parametrize("value, error", [(0, ValueError), (-1, ValueError), (1.5, ValueError), ("2", TypeError)])
@pytest.mark.parametrize("operation", ["_train_epoch", "train"])
def test_a_bad_accumulation_count_stops_training_before_it_starts(workdir, data, bars, value, error, operation):
    trainer = make_trainer(workdir, accumulation=value)
    trainer.optimizer = CountingSGD(trainer.model.parameters())
    trainer.scheduler = CountingScheduler()
    before = copy.deepcopy(trainer.model.state_dict())
    batches = loader(data["train"], count=4)
    with pytest.raises(error, match="^gradient_accumulation_steps must be an integer"):
        trainer._train_epoch(batches) if operation == "_train_epoch" else trainer.train(batches, batches, 1)
    assert bars == [] and trainer.optimizer.steps == 0 and trainer.current_epoch == 0
    assert all(torch.equal(v, before[k]) for k, v in trainer.model.state_dict().items())


# ------------------------------------------------------------------ recognition


class RecordingGenerator(SequenceGenerator):
    """The real generator, recording how the trainer drives it and what every
    score-function call returned."""

    made = []

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.kwargs, self.searches, self.scores = kwargs, [], []
        RecordingGenerator.made.append(self)

    def _recording(self):
        inner = self.score_fn

        def score(x):
            out = inner(x)
            self.scores.append((x.clone(), out.clone()))
            return out
        return score

    def generate_greedy(self, prompts, **kwargs):
        self.score_fn = self._recording()
        result = super().generate_greedy(prompts, **kwargs)
        self.searches.append(("greedy", prompts.clone(), kwargs, result))
        return result

    def generate_beam(self, prompts, **kwargs):
        self.score_fn = self._recording()
        result = super().generate_beam(prompts, **kwargs)
        self.searches.append(("beam", prompts.clone(), kwargs, result))
        return result


@pytest.fixture
def generators(monkeypatch):
    RecordingGenerator.made = []
    monkeypatch.setattr(brisvane, "SequenceGenerator", RecordingGenerator)
    return RecordingGenerator.made


def config(beam_width=1, num_batches=None, **extra):
    return {"num_batches": num_batches, "beam_width": beam_width, **extra}


def test_greedy_recognition_decodes_references_and_hypotheses(workdir, data, bars, generators):
    trainer = make_trainer(workdir)
    trainer.model.train()
    results = trainer.recognize(loader(data["dev"], batch_size=3), config(temperature=0.7), "mine", 9)
    gen = generators[0]
    assert gen.kwargs == {"score_fn": None, "tokenizer": TOKENIZER, "max_length": 9, "device": "cpu"}
    assert [s[0] for s in gen.searches] == ["greedy"] * 3
    kind, prompts, kwargs, (seqs, scores) = gen.searches[-1]
    assert kwargs == {"temperature": 0.7}  # no repeat penalty for greedy search
    assert prompts.tolist() == [[TOKENIZER.sos_id]]  # the last, smaller batch
    assert [r["target"] for r in results] == DEV_TEXTS
    assert all(list(r) == ["target", "generated", "score"] for r in results)
    assert all(isinstance(r["generated"], str) and type(r["score"]) is float for r in results)
    assert results[-1]["score"] == pytest.approx(float(scores[0]))
    assert results[-1]["generated"] == TOKENIZER.decode(
        post_process_sequence(seqs, TOKENIZER)[0].tolist(), skip_special_tokens=True)
    assert not trainer.model.training
    assert bars[-1].kwargs["desc"] == "[Recognizing ASR] : mine" and bars[-1].closed


def test_beam_recognition_keeps_the_first_beam(workdir, data, bars, generators):
    trainer = make_trainer(workdir)
    results = trainer.recognize(loader(data["dev"], batch_size=4, count=4),
                                config(beam_width=3, repeat_penalty=1.3), None, 8)
    kind, prompts, kwargs, (seqs, scores) = generators[0].searches[0]
    assert kind == "beam" and kwargs == {"beam_width": 3, "temperature": 1.0, "repeat_penalty": 1.3}
    assert [r["score"] for r in results] == pytest.approx(scores[:, 0].tolist())
    best = post_process_sequence(seqs[:, 0], TOKENIZER)
    assert [r["generated"] for r in results] == [
        TOKENIZER.decode(b.tolist(), skip_special_tokens=True) for b in best]
    assert bars[-1].kwargs["desc"] == "[Recognizing ASR] : None"


@pytest.mark.parametrize("num_batches, decoded", [(None, 4), (1, 1), (0, 1), (-3, 1), (3, 3), (10, 4)])
def test_stop_rule(workdir, data, bars, generators, num_batches, decoded):
    trainer = make_trainer(workdir)
    results = trainer.recognize(loader(data["dev"], batch_size=1, count=4), config(num_batches=num_batches),
                                "x", 4)
    assert len(results) == decoded == len(generators[0].searches) == bars[-1].updates
    assert bars[-1].kwargs["total"] == 4 and bars[-1].closed


def test_default_configuration_and_text_max_len(workdir, data, bars, generators):
    trainer = make_trainer(workdir)
    with pytest.raises(ValueError) as err:
        trainer.recognize(loader(data["dev"]))
    assert str(err.value) == "text_max_len is not set. Please run training loop first or provide a max_length"
    assert generators == [] and bars == []

    trainer.text_max_len = 6
    results = trainer.recognize(loader(data["dev"], batch_size=1), None, "ignored")
    assert len(results) == 5  # the default configuration decodes five batches, greedily
    assert generators[-1].kwargs["max_length"] == 6
    assert {s[2]["temperature"] for s in generators[-1].searches} == {1.0}
    assert bars[-1].kwargs["desc"] == "[Recognizing ASR] : greedy"
    trainer.recognize(loader(data["dev"], batch_size=1), config(num_batches=1), None, 3)
    assert generators[-1].kwargs["max_length"] == 3


def test_partition_without_transcripts(workdir, data, bars, generators):
    trainer = make_trainer(workdir)
    results = trainer.recognize(loader(data["test"]), config(), "t", 5)
    assert len(results) == 3 and all(list(r) == ["generated", "score"] for r in results)


def test_collaborators_patched_on_a_reimported_module_are_used(workdir, data, monkeypatch):
    trainer = make_trainer(workdir)
    fresh = reimported(monkeypatch, brisvane)
    made = []
    monkeypatch.setattr(fresh, "tqdm", lambda **kw: Bar(made, **kw))
    monkeypatch.setattr(fresh, "SequenceGenerator", RecordingGenerator)
    RecordingGenerator.made = []
    trainer.recognize(loader(data["dev"], count=4), config(), "x", 4)
    assert len(made) == 1 and len(RecordingGenerator.made) == 1


class ReadRecorder(dict):
    """A recognition configuration that records the keys read from it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = []

    def get(self, key, default=None):
        self.reads.append(key)
        return super().get(key, default)

    def __getitem__(self, key):
        self.reads.append(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("beam_width, reads", [
    (1, ["lm_model", "beam_width", "temperature", "num_batches"]),
    (2, ["lm_model", "beam_width", "beam_width", "temperature", "repeat_penalty", "num_batches"]),
])
def test_the_recognition_settings_are_read_in_order(workdir, data, bars, generators, beam_width, reads):
    trainer = make_trainer(workdir)
    recording = ReadRecorder(config(beam_width=beam_width, num_batches=1))
    trainer.recognize(loader(data["dev"], batch_size=2), recording, "r", 4)
    assert [key for key in recording.reads if key != "lm_model"] == reads[1:]
    assert recording.reads[0] == "lm_model"


@pytest.mark.parametrize("settings, key", [
    ({"beam_width": "3"}, "beam_width"),
    ({"num_batches": "2"}, "num_batches"),
    ({"lm_model": "LM", "lm_weight": "0.4"}, "lm_weight"),
])
def test_a_recognition_setting_that_is_not_a_number_names_the_key(workdir, data, bars, generators, settings, key):
    trainer = make_trainer(workdir)
    if "lm_model" in settings:
        settings = {**settings, "lm_model": ConstantLM()}
    with pytest.raises(TypeError, match=f"^{key} must be a number, got str "):
        trainer.recognize(loader(data["dev"], batch_size=2), config(**settings), "r", 4)


def test_an_sos_id_beyond_64_bits_is_an_overflow_error(workdir, data, bars, generators, monkeypatch):
    trainer = make_trainer(workdir)
    monkeypatch.setattr(type(TOKENIZER), "sos_id", 2 ** 70)
    with pytest.raises(OverflowError):
        trainer.recognize(loader(data["dev"], batch_size=2), config(), "r", 4)


class ConstantLM:
    """A language model whose scores favour high ids, recording its use."""

    def __init__(self):
        self.calls, self.modes = 0, []

    def eval(self):
        self.modes.append("eval")
        return self

    def to(self, device):
        self.modes.append(device)
        return "ignored"

    def score(self, x):
        self.calls += 1
        return torch.linspace(0.0, 3.0, TOKENIZER.vocab_size).expand(x.size(0), -1).clone()


@pytest.mark.parametrize("weight", [0.0, 0.4])
def test_shallow_fusion_adds_weighted_lm_scores(workdir, data, bars, generators, weight):
    trainer = make_trainer(workdir)
    lm = ConstantLM()
    batches = loader(data["dev"], batch_size=2, count=2)
    trainer.recognize(batches, config(lm_model=lm, lm_weight=weight), "f", 5)
    assert lm.modes == ["eval", "cpu"] and lm.calls == len(generators[0].scores) > 0
    feats, _, _, feat_lengths, _ = next(iter(batches))
    with torch.inference_mode():
        enc, mask, _, _ = trainer.model.encode(feats, feat_lengths)
        for x, fused in generators[0].scores:
            expected = trainer.model.score(x, enc, mask) + weight * lm.score(x)
            torch.testing.assert_close(fused, expected)


def test_evaluation_presets_are_separate_mappings(workdir):
    trainer = make_trainer(workdir)
    lm = ConstantLM()
    presets = trainer._get_evaluation_recognition_configs(lm, 1)
    assert list(presets) == ["greedy", "beam_10", "beam_20"]
    assert [p["beam_width"] for p in presets.values()] == [1, 10, 20]
    assert all(p["lm_model"] is lm and p["lm_weight"] == 1.0 and type(p["lm_weight"]) is float
               and p["num_batches"] is None for p in presets.values())
    presets["greedy"]["beam_width"] = 5
    assert presets["beam_10"]["beam_width"] == 10
    assert trainer._get_evaluation_recognition_configs()["greedy"]["lm_model"] is None


# ------------------------------------------------------------------ validation and epoch loop


def test_validation_scores_the_first_five_batches(workdir, data, bars):
    trainer = make_trainer(workdir)
    trainer.text_max_len = 6
    metrics, results = trainer._validate_epoch(loader(data["dev"], batch_size=1))
    assert [r["target"] for r in results] == DEV_TEXTS[:5]
    assert metrics == trainer._calculate_asr_metrics([r["target"] for r in results],
                                                     [r["generated"] for r in results])
    with pytest.raises(KeyError, match="target"):
        trainer._validate_epoch(loader(data["test"]))


def fake_loader(text_max_len):
    return SimpleNamespace(dataset=SimpleNamespace(text_max_len=text_max_len))


def script(trainer, cers, maps=None):
    """Replaces the two epoch hooks with scripted results and records the
    calls of the trainer core's services."""
    log = []
    cers = list(cers)

    def train_epoch(loader):
        return {"ce_loss": 1.0}, maps if maps is not None else {}

    def validate_epoch(loader):
        return {"word_dist": 0.0, "wer": 0.0, "cer": cers.pop(0)}, [{"target": "a", "generated": "b",
                                                                       "score": -1.0}]

    real_save = trainer.save_checkpoint

    def save_checkpoint(name):
        log.append(("save", name, trainer.best_metric))
        real_save(name)

    trainer._train_epoch = train_epoch
    trainer._validate_epoch = validate_epoch
    trainer.save_checkpoint = save_checkpoint
    trainer._save_attention_plot = lambda w, e, kind="self": log.append(("plot", w, e, kind))
    real_dump = trainer._save_generated_text
    trainer._save_generated_text = lambda text, suffix: (log.append(("text", suffix)), real_dump(text, suffix))
    trainer.optimizer = CountingSGD(trainer.model.parameters())
    trainer.scheduler = CountingScheduler()
    return log


def test_epoch_loop_preconditions(workdir):
    trainer = make_trainer(workdir)
    with pytest.raises(ValueError, match="^Scheduler is not initialized, initialize it first!$"):
        trainer.train(fake_loader(1), fake_loader(1), 1)
    trainer.scheduler = CountingScheduler()
    with pytest.raises(ValueError, match="^Optimizer is not initialized, initialize it first!$"):
        trainer.train(fake_loader(1), fake_loader(1), 1)
    assert not hasattr(trainer, "text_max_len")
    trainer.optimizer = CountingSGD(trainer.model.parameters())
    trainer.train(fake_loader(57), fake_loader(83), epochs=0)
    assert trainer.text_max_len == 83 and trainer.current_epoch == 0 and trainer.training_history == []
    trainer.train(fake_loader(83), fake_loader(57), 0)
    assert trainer.text_max_len == 83


def test_the_training_datasets_text_max_len_is_read_first(workdir):
    trainer = make_trainer(workdir)
    script(trainer, [])
    reads = []

    class Dataset:
        def __init__(self, name):
            self.name = name

        @property
        def text_max_len(self):
            reads.append(self.name)
            return 7

    trainer.train(SimpleNamespace(dataset=Dataset("train")), SimpleNamespace(dataset=Dataset("val")), 0)
    assert reads == ["train", "val"] and trainer.text_max_len == 7


def test_epoch_loop_checkpoints_best_value_and_numbering(workdir, capsys):
    trainer = make_trainer(workdir)
    log = script(trainer, [30.0, 30.0, 25.0, 26.0, 24.0])
    trainer.current_epoch = 3
    trainer.train(fake_loader(5), fake_loader(5), 3)
    saves = [e for e in log if e[0] == "save"]
    assert saves == [
        ("save", "checkpoint-last-epoch-model.pth", 30.0),
        ("save", "checkpoint-best-metric-model.pth", 30.0),
        ("save", "checkpoint-last-epoch-model.pth", 30.0),
        ("save", "checkpoint-last-epoch-model.pth", 25.0),
        ("save", "checkpoint-best-metric-model.pth", 25.0),
    ]
    assert [e[1] for e in log if e[0] == "text"] == ["val_epoch_3", "val_epoch_4", "val_epoch_5"]
    assert [h["epoch"] for h in trainer.training_history] == [3, 4, 5]
    assert trainer.current_epoch == 6 and trainer.best_metric == 25.0
    assert json.loads((workdir / "expts/run/text/text_val_epoch_5.json").read_text())[0]["generated"] == "b"

    # A second call carries the best value on: 26.0 is no improvement, 24.0 is.
    log.clear()
    trainer.train(fake_loader(5), fake_loader(5), 2)
    assert [e[1] for e in log if e[0] == "save"] == ["checkpoint-last-epoch-model.pth"] * 2 + [
        "checkpoint-best-metric-model.pth"]
    assert trainer.best_metric == 24.0
    assert "📊 Metrics (Epoch 7):" in capsys.readouterr().out


def test_a_resumed_run_replaces_the_best_checkpoint_only_with_a_better_model(workdir):
    trainer = make_trainer(workdir)
    script(trainer, [30.0, 25.0])
    trainer.train(fake_loader(5), fake_loader(5), 2)
    folder = workdir / "expts" / "run" / "checkpoints"
    last = torch.load(folder / "checkpoint-last-epoch-model.pth")
    assert last["best_metric"] == 25.0 == torch.load(folder / "checkpoint-best-metric-model.pth")["best_metric"]

    resumed = make_trainer(workdir)
    log = script(resumed, [28.0])
    resumed.load_checkpoint("checkpoint-last-epoch-model.pth")
    assert resumed.best_metric == 25.0
    resumed.train(fake_loader(5), fake_loader(5), 1)
    assert [e[1] for e in log if e[0] == "save"] == ["checkpoint-last-epoch-model.pth"]
    assert torch.load(folder / "checkpoint-best-metric-model.pth")["best_metric"] == 25.0


@pytest.mark.parametrize("epochs", [2.5, 2.0, "2"])
def test_epochs_must_be_an_integer_as_for_range(workdir, epochs):
    trainer = make_trainer(workdir)
    log = script(trainer, [30.0, 30.0, 30.0])
    with pytest.raises(TypeError):
        trainer.train(fake_loader(5), fake_loader(5), epochs)
    assert log == [] and trainer.current_epoch == 0 and trainer.training_history == []


def test_nan_cer_is_no_improvement(workdir):
    trainer = make_trainer(workdir)
    log = script(trainer, [math.nan])
    trainer.train(fake_loader(5), fake_loader(5), 1)
    assert [e[1] for e in log if e[0] == "save"] == ["checkpoint-last-epoch-model.pth"]
    assert trainer.best_metric == math.inf


def test_plateau_scheduler_steps_with_validation_cer(workdir):
    trainer = make_trainer(workdir)
    script(trainer, [40.0, 35.0])
    stepped = []

    class Plateau(torch.optim.lr_scheduler.ReduceLROnPlateau):
        def step(self, metrics, *args):
            stepped.append(metrics)
            super().step(metrics, *args)

    trainer.scheduler = Plateau(trainer.optimizer)
    trainer.train(fake_loader(5), fake_loader(5), 2)
    assert stepped == [40.0, 35.0]


@pytest.mark.parametrize("keys, plotted", [
    (["enc", "l1_dec_self", "l1_dec_cross", "l2_dec_self", "l2_dec_cross"],
     [("l1_dec_self", "decoder_self"), ("l2_dec_cross", "decoder_cross")]),
    (["layer1_enc_self"], []),
    ([], []),
    (["both_dec_self_dec_cross"], [("both_dec_self_dec_cross", "decoder_self"),
                                   ("both_dec_self_dec_cross", "decoder_cross")]),
])
def test_attention_plot_keys(workdir, keys, plotted):
    trainer = make_trainer(workdir)
    maps = {k: torch.full((2, 3, 4), float(i)) for i, k in enumerate(keys)}
    log = script(trainer, [10.0], maps)
    trainer.train(fake_loader(5), fake_loader(5), 1)
    plots = [e for e in log if e[0] == "plot"]
    assert [(keys[int(p[1][0, 0])], p[3]) for p in plots] == plotted
    assert all(p[1].shape == (3, 4) and p[2] == 0 for p in plots)


# ------------------------------------------------------------------ mistakes refused before the first epoch


@pytest.fixture(scope="module")
def unusable(tmp_path_factory, data):
    """Speech partitions that no epoch can use: one without utterances (its
    folders empty), one whose transcripts are all empty, and the test
    partition, which carries no transcripts, as a validation set."""
    root = tmp_path_factory.mktemp("unusable")
    write_partition(root, "nothing", [])
    write_partition(root, "blank", ["", ""])
    cfg = data_config(root)
    made = {name: ASRDataset(name, cfg, TOKENIZER, name != "blank") for name in ("nothing", "blank")}
    return dict(data, **made)


@pytest.mark.parametrize("train, val, message", [
    ("nothing", "dev", "The training loader's dataset (partition 'nothing') holds no items, so there is "
                       "nothing to train on"),
    ("train", "nothing", "The validation loader's dataset (partition 'nothing') holds no items, so there is "
                         "nothing to validate on"),
    ("blank", "dev", "The training loader's dataset (partition 'blank') holds no tokens "
                     "(get_avg_chars_per_token() is 0): its 2 items carry no text or only empty texts"),
    ("train", "test", "The validation loader's dataset (partition 'test-clean') holds no tokens "
                      "(get_avg_chars_per_token() is 0): its 3 items carry no text or only empty texts"),
])
def test_unusable_loaders_are_refused_before_the_first_batch(workdir, unusable, train, val, message):
    earlier = make_trainer(workdir)
    earlier.optimizer = CountingSGD(earlier.model.parameters())
    earlier.save_checkpoint("checkpoint-best-metric-model.pth")  # an earlier run's best model
    trainer = make_trainer(workdir)
    script(trainer, [10.0])
    del trainer._train_epoch, trainer._validate_epoch  # the real epochs
    calls = forward_calls(trainer.model)
    before = folder_bytes(workdir / "expts")
    with pytest.raises(ValueError) as info:
        trainer.train(loader(unusable[train]), loader(unusable[val]), 1)
    assert str(info.value) == message
    assert calls == [] and trainer.optimizer.steps == 0 and not hasattr(trainer, "text_max_len")
    assert trainer.current_epoch == 0 and trainer.training_history == []
    assert folder_bytes(workdir / "expts") == before


@pytest.mark.parametrize("how", CHECKPOINT_FOLDER_MISTAKES)
def test_an_unwritable_checkpoints_folder_is_refused_before_the_first_batch(workdir, data, how):
    trainer = make_trainer(workdir)
    script(trainer, [10.0])
    del trainer._train_epoch, trainer._validate_epoch
    calls = forward_calls(trainer.model)
    train_into_broken_checkpoint_folder(trainer, how, loader(data["train"]), loader(data["dev"]))
    assert calls == [] and trainer.current_epoch == 0 and trainer.training_history == []


# ------------------------------------------------------------------ evaluation


def test_evaluation_tables_and_dumps(workdir, data, bars, capsys):
    trainer = make_trainer(workdir)
    tables = trainer.evaluate(loader(data["test"], batch_size=2), max_length=4)
    out = capsys.readouterr().out.splitlines()
    assert [l for l in out if l.startswith("Evaluating")] == [
        "Evaluating with greedy config", "Evaluating with beam_10 config", "Evaluating with beam_20 config"]
    assert list(tables) == ["greedy", "beam_10", "beam_20"]
    for name, table in tables.items():
        assert isinstance(table, pd.DataFrame) and list(table.columns) == ["id", "transcription"]
        assert table["id"].tolist() == [0, 1, 2]
        records = json.loads((workdir / f"expts/run/text/text_test_{name}_results.json").read_text())
        assert [r["generated"] for r in records] == table["transcription"].tolist()
        assert all(list(r) == ["generated", "score"] for r in records)
    assert [b.kwargs["desc"] for b in bars] == [
        "[Recognizing ASR] : greedy", "[Recognizing ASR] : beam_10", "[Recognizing ASR] : beam_20"]


def test_evaluation_reports_a_failing_preset_and_goes_on(workdir, data, bars, capsys):
    trainer = make_trainer(workdir)
    real = trainer.recognize

    def recognize(dataloader, recognition_config, config_name, max_length):
        if config_name == "beam_10":
            raise RuntimeError("out of beams")
        return real(dataloader, recognition_config, config_name, max_length)

    trainer.recognize = recognize
    tables = trainer.evaluate(loader(data["test"]), 3)
    assert list(tables) == ["greedy", "beam_20"]
    lines = capsys.readouterr().out.splitlines()
    i = lines.index("Evaluating with beam_10 config")
    assert lines[i + 1] == "Error evaluating with beam_10 config: out of beams"

    # Without train and without max_length every preset fails in recognition.
    fresh = make_trainer(workdir)
    assert fresh.evaluate(loader(data["test"])) == {}
    errors = [l for l in capsys.readouterr().out.splitlines() if l.startswith("Error")]
    assert errors == [f"Error evaluating with {n} config: text_max_len is not set. Please run training loop "
                      "first or provide a max_length" for n in ("greedy", "beam_10", "beam_20")]


def test_interruption_is_not_caught(workdir, data):
    trainer = make_trainer(workdir)

    def recognize(*args):
        raise KeyboardInterrupt

    trainer.recognize = recognize
    with pytest.raises(KeyboardInterrupt):
        trainer.evaluate(loader(data["test"]), 3)


# ------------------------------------------------------------------ end to end


def test_short_training_run_lowers_the_character_error_rate(workdir, data, bars):
    torch.manual_seed(0)
    trainer = make_trainer(workdir, loss={"label_smoothing": 0.0, "ctc_weight": 0.3},
                           model=tiny_model(seed=3, layers=1, d_model=32))
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-2)
    trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda step: 1.0)
    train_loader = DataLoader(data["train"], batch_size=4, shuffle=True, collate_fn=data["train"].collate_fn)
    dev_loader = loader(data["dev"], batch_size=4)
    trainer.train(train_loader, dev_loader, 20)
    history = trainer.training_history
    assert [h["epoch"] for h in history] == list(range(20))
    cers = [h["val"]["cer"] for h in history]
    assert cers[-1] < cers[0] and min(cers[-3:]) < 30.0, cers
    assert history[-1]["train"]["ce_loss"] < history[0]["train"]["ce_loss"]
    folder = workdir / "expts" / "run"
    assert (folder / "checkpoints" / "checkpoint-best-metric-model.pth").exists()
    assert (folder / "attn" / "decoder_self_attention_epoch19.png").exists()
    assert (folder / "attn" / "decoder_cross_attention_epoch19.png").exists()
    assert trainer.best_metric == min(cers)
