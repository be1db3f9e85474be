"""LMTrainer: training and validation epochs, the epoch loop, text generation
and evaluation, on a tiny DecoderOnlyTransformer over a toy character corpus."""
import copy
import json
import math
import os
import warnings

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from torch.utils.data import DataLoader

from brisvane_support import (CHECKPOINT_FOLDER_MISTAKES, folder_bytes, forward_calls, reimported,
                              train_into_broken_checkpoint_folder)
from conftest import cpu_autocast_state
from tessarin.data.lorrimew import LMDataset
from tessarin.data.tokenizer import QvTokenizer
from tessarin.model import DecoderOnlyTransformer
from tessarin.trainers import dremmick, precision
from tessarin.trainers.fenwold import BaseTrainer

MAX_LEN = 64

SUBJECTS = ["the cat", "a dog", "my bird", "the fox", "our cow", "a frog"]
VERBS = ["sat on", "ran to", "slept by", "looked at"]
PLACES = ["the mat.", "the red door.", "a big tree.", "the old barn."]


def sentences(count, offset):
    out = []
    for i in range(count):
        j = i + offset
        out.append(f"{SUBJECTS[j % 6]} {VERBS[(j // 6) % 4]} {PLACES[(j // 2) % 4]}")
    return out


def write_partition(root, name, texts):
    folder = root / name
    folder.mkdir(parents=True)
    for i, text in enumerate(texts):
        np.save(folder / f"{i:03d}.npy", np.array(list(text)))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Train, validation and short-text partitions of an LMDataset root."""
    root = tmp_path_factory.mktemp("corpus")
    write_partition(root, "train", sentences(24, 0))
    write_partition(root, "val", sentences(8, 3))
    # Sequences of 4 to 13 ids (SOS included): unequal batch lengths, and only
    # three of them are longer than 10 ids.
    write_partition(root, "short", ["abc", "hello", "a longer one", "tiny", "the big fox",
                                    "done", "what a day"])
    tok = QvTokenizer()
    cfg = {"root": str(root)}
    return {name: LMDataset(name, cfg, tok) for name in ("train", "val", "short")}


def loader(dataset, batch_size=2, count=None):
    """Ordered loader; `count` limits it to the first items (the loader keeps
    the dataset itself as its `dataset`)."""
    sampler = None if count is None else list(range(count))
    return DataLoader(dataset, batch_size=batch_size, shuffle=False, sampler=sampler,
                      collate_fn=dataset.collate_fn)


class CountingSGD(torch.optim.SGD):
    def __init__(self, params, **kw):
        super().__init__(params, **kw)
        self.steps = 0

    def step(self, closure=None):
        self.steps += 1
        return super().step(closure)


class RecordingPlateau(torch.optim.lr_scheduler.ReduceLROnPlateau):
    """A subclass, so the trainer's type test must accept subclasses."""

    def __init__(self, optimizer, events=None):
        super().__init__(optimizer)
        self.calls = []
        self.events = events

    def step(self, metrics, *args, **kwargs):
        self.calls.append(metrics)
        if self.events is not None:
            self.events.append(("plateau", metrics))
        return super().step(metrics, *args, **kwargs)


@pytest.fixture
def make_trainer(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    config_file = tmp_path / "config.yaml"
    config_file.write_text("training: {}\n")

    def make(seed=0, optimizer="sgd", lr=0.1, **training):
        torch.manual_seed(seed)
        model = DecoderOnlyTransformer(num_classes=QvTokenizer().vocab_size, d_model=32, num_heads=2,
                                       d_ff=64, num_layers=1, dropout=0.0, max_len=MAX_LEN)
        training.setdefault("gradient_accumulation_steps", 1)
        config = {"training": training, "data": {"batch_size": 2}}
        trainer = dremmick.LMTrainer(model, QvTokenizer(), config, "run", str(config_file), "cpu")
        if optimizer == "sgd":
            trainer.optimizer = CountingSGD(model.parameters(), lr=lr)
        elif optimizer == "adamw":
            trainer.optimizer = torch.optim.AdamW(model.parameters(), lr=lr)
        if trainer.optimizer is not None:
            trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda step: 1.0)
        return trainer

    return make


class FakeBar:
    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.postfixes = []
        self.updates = 0
        self.closed = 0
        FakeBar.instances.append(self)

    def set_postfix(self, **kwargs):
        self.postfixes.append(kwargs)

    def update(self, n=1):
        self.updates += n

    def close(self):
        self.closed += 1


@pytest.fixture
def bars(monkeypatch):
    FakeBar.instances = []
    monkeypatch.setattr(dremmick, "tqdm", FakeBar)
    return FakeBar.instances


def token_ce(model, dl, label_smoothing=0.0, autocast=False):
    """Independent token-weighted cross-entropy: summed loss over every
    non-pad golden id divided by their count."""
    total, tokens = 0.0, 0
    with torch.no_grad():
        for shifted, golden, lengths in dl:
            with torch.autocast("cpu", dtype=torch.bfloat16, enabled=autocast):
                logits, _ = model(shifted, target_lengths=lengths)
            loss = F.cross_entropy(logits.float().reshape(-1, logits.size(-1)), golden.reshape(-1),
                                   ignore_index=QvTokenizer.pad_id, label_smoothing=label_smoothing)
            n = int((golden != QvTokenizer.pad_id).sum())
            assert n == int(lengths.sum())
            total += loss.item() * n
            tokens += n
    return total / tokens


# --------------------------------------------------------------------------
# Module and construction


def test_module_binds_its_collaborators_and_the_class(make_trainer):
    from tessarin.decoding.tavimoor import SequenceGenerator
    from tessarin.utils import create_scheduler

    assert dremmick.BaseTrainer is BaseTrainer and issubclass(dremmick.LMTrainer, BaseTrainer)
    assert dremmick.SequenceGenerator is SequenceGenerator
    assert dremmick.create_scheduler is create_scheduler
    assert dremmick.LMTrainer.__module__ == "tessarin.trainers.dremmick"
    assert not dremmick.LMTrainer.__abstractmethods__


@pytest.mark.parametrize("smoothing", ["0.1", None, [0.1]])
def test_a_label_smoothing_that_is_not_a_number_names_the_key(make_trainer, smoothing):
    with pytest.raises(TypeError, match="^label_smoothing must be a number, got "):
        make_trainer(label_smoothing=smoothing)


def test_a_patched_subclass_bound_in_the_module_still_constructs(make_trainer, monkeypatch):
    class Patched(dremmick.LMTrainer):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.patched = True

    monkeypatch.setattr(dremmick, "LMTrainer", Patched)
    trainer = make_trainer()
    assert type(trainer) is Patched and trainer.patched
    assert isinstance(trainer.criterion, torch.nn.CrossEntropyLoss)


def test_collaborators_patched_on_a_reimported_module_are_used(make_trainer, corpus, monkeypatch):
    trainer = make_trainer()
    fresh = reimported(monkeypatch, dremmick)
    FakeBar.instances = []
    monkeypatch.setattr(fresh, "tqdm", FakeBar)
    monkeypatch.setattr(fresh, "SequenceGenerator", RecordingGenerator)
    RecordingGenerator.calls = []
    RecordingGenerator.fail_on = None
    trainer._validate_epoch(loader(corpus["val"], count=2))
    assert len(FakeBar.instances) == 1
    trainer.generate(loader(corpus["val"]), {"num_samples": 2})
    assert RecordingGenerator.calls[0][0] == "init"


@pytest.mark.parametrize("training, smoothing", [({}, 0.0), ({"label_smoothing": 0.1}, 0.1),
                                                ({"label_smoothing": np.float32(0.25)}, 0.25)])
def test_criterion_ignores_pad_and_takes_the_training_smoothing(make_trainer, training, smoothing):
    trainer = make_trainer(**training)
    assert isinstance(trainer.criterion, torch.nn.CrossEntropyLoss)
    assert trainer.criterion.ignore_index == QvTokenizer.pad_id
    assert trainer.criterion.label_smoothing == smoothing


# --------------------------------------------------------------------------
# Training epoch


@pytest.mark.parametrize("batches, accum, updates", [(10, 4, 3), (8, 4, 2), (3, 4, 1), (5, 1, 5)])
def test_accumulation_makes_ceil_n_over_a_updates(make_trainer, corpus, bars, batches, accum, updates):
    trainer = make_trainer(gradient_accumulation_steps=accum)
    dl = loader(corpus["train"], batch_size=1, count=batches)
    trainer._train_epoch(dl)
    assert trainer.optimizer.steps == updates
    assert trainer.scheduler.last_epoch == updates
    assert all(p.grad is None for p in trainer.model.parameters())  # nothing carried over
    assert trainer.model.training

    (bar,) = bars
    assert bar.kwargs == {"total": batches, "dynamic_ncols": True, "leave": False, "position": 0,
                          "desc": "[Training LM]"}
    assert [p["acc_step"] for p in bar.postfixes] == [f"{i % accum + 1}/{accum}" for i in range(batches)]
    assert (bar.updates, bar.closed) == (batches, 1)


def test_plateau_scheduler_is_never_stepped_by_the_training_epoch(make_trainer, corpus, bars):
    trainer = make_trainer(gradient_accumulation_steps=2)
    trainer.scheduler = RecordingPlateau(trainer.optimizer)
    trainer._train_epoch(loader(corpus["train"], batch_size=1, count=5))
    assert trainer.optimizer.steps == 3 and trainer.scheduler.calls == []


def test_the_warm_up_hands_over_without_pytorchs_epoch_warning(make_trainer, corpus, bars):
    from tessarin.utils import create_warmup_scheduler

    class AnnouncingCosine(torch.optim.lr_scheduler.CosineAnnealingLR):
        def step(self, epoch=None):
            if epoch is not None:
                warnings.warn("cosine schedule starts now", UserWarning)
            return super().step(epoch)

    trainer = make_trainer()
    batches = loader(corpus["train"], batch_size=1, count=5)
    cosine = AnnouncingCosine(trainer.optimizer, T_max=10)
    trainer.scheduler = create_warmup_scheduler(trainer.optimizer, cosine, {"epochs": 1}, range(3))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        filters = list(warnings.filters)
        trainer._train_epoch(batches)  # the hand-over is the third of five updates
        assert warnings.filters == filters
    assert [(w.category, str(w.message)) for w in seen] == [(UserWarning, "cosine schedule starts now")]
    assert trainer.scheduler.last_epoch == 5 and cosine.last_epoch == 2


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float32])
@pytest.mark.parametrize("batches, accum", [(3, 4), (6, 4), (2, 1)])
def test_update_applies_accumulated_gradients_divided_by_a(make_trainer, corpus, bars, batches, accum, dtype):
    precision._force_cpu_autocast(dtype)  # float32: the CPU choice where bfloat16 is slow
    trainer = make_trainer(gradient_accumulation_steps=accum, lr=1.0)
    reference = copy.deepcopy(trainer.model)
    dl = loader(corpus["train"], batch_size=2, count=2 * batches)
    trainer._train_epoch(dl)

    # Plain SGD with lr 1 by hand: every batch's loss (bf16 autocast, or
    # float32 without autocast) divided by A, an update after every A-th batch
    # and one for the incomplete window.
    reference.train()
    params = list(reference.parameters())
    for i, (shifted, golden, lengths) in enumerate(dl):
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=dtype == torch.bfloat16):
            logits, _ = reference(shifted, target_lengths=lengths)
        loss = F.cross_entropy(logits.float().reshape(-1, logits.size(-1)), golden.reshape(-1),
                               ignore_index=QvTokenizer.pad_id)
        (loss / accum).backward()
        if (i + 1) % accum == 0 or i + 1 == batches:
            with torch.no_grad():
                for p in params:
                    p -= p.grad
                    p.grad = None
    for (name, got), want in zip(trainer.model.named_parameters(), params):
        torch.testing.assert_close(got, want, rtol=1e-5, atol=1e-6, msg=name)


def test_training_metrics_are_token_weighted(make_trainer, corpus, bars):
    trainer = make_trainer(label_smoothing=0.1)
    seen = []
    criterion = trainer.criterion

    def recording(logits, golden):
        loss = criterion(logits, golden)
        assert logits.dtype == torch.float32  # the loss is taken in float32
        seen.append((loss.item(), int((golden != QvTokenizer.pad_id).sum())))
        return loss

    trainer.criterion = recording
    dl = loader(corpus["short"], batch_size=3)
    metrics, maps = trainer._train_epoch(dl)

    assert len({n for _, n in seen}) > 1  # the batches differ in token count
    want = sum(l * n for l, n in seen) / sum(n for _, n in seen)
    assert list(metrics) == ["ce_loss_token", "ce_loss_char", "perplexity_token", "perplexity_char"]
    assert metrics["ce_loss_token"] == pytest.approx(want, rel=1e-12)
    assert metrics["ce_loss_token"] != pytest.approx(sum(l for l, _ in seen) / len(seen), rel=1e-6)
    assert metrics["ce_loss_char"] == pytest.approx(want / corpus["short"].get_avg_chars_per_token())
    assert metrics["perplexity_token"] == torch.tensor(want, dtype=torch.float32).exp().item()
    assert all(type(v) is float for v in metrics.values())
    # The maps are the last batch's (one sequence in the last batch of 7).
    first = next(iter(maps.values()))
    assert first.shape[0] == 1
    postfix = FakeBar.instances[0].postfixes[-1]
    assert postfix["ce_loss_token"] == format(metrics["ce_loss_token"], ".4f")
    assert postfix["perplexity_token"] == format(metrics["perplexity_token"], ".4f")


def test_training_runs_under_cpu_bfloat16_autocast_and_validation_outside(make_trainer, corpus, bars):
    trainer = make_trainer()
    states = []
    trainer.model.register_forward_hook(lambda m, i, o: states.append(
        (m.training, *cpu_autocast_state(), torch.is_inference_mode_enabled())))
    trainer._train_epoch(loader(corpus["train"], count=2))
    trainer._validate_epoch(loader(corpus["val"], count=2))
    assert states[0] == (True, True, torch.bfloat16, False)
    assert states[1][0] is False and states[1][1] is False and states[1][3] is True
    assert not cpu_autocast_state()[0] and not torch.is_inference_mode_enabled()


def test_with_onednn_switched_off_training_runs_in_float32(make_trainer, corpus, bars):
    precision._force_cpu_autocast(None)  # the toolkit's own decision
    trainer = make_trainer()
    seen = []
    trainer.model.register_forward_hook(lambda m, i, o: seen.append((cpu_autocast_state()[0], o[0].dtype)))
    with torch.backends.mkldnn.flags(enabled=False), \
            pytest.warns(UserWarning, match=r"^bfloat16 autocast is slow on this CPU \(oneDNN is switched off"):
        trainer._train_epoch(loader(corpus["train"], count=4))
    assert seen == [(False, torch.float32)] * 2


class Broken(Exception):
    pass


def only_logits(module, inputs, output):
    return output[0]  # a forward that forgot its attention maps


def broken_forward(module, inputs, output):
    raise Broken("forward broke")


@pytest.mark.parametrize("hook, error, message", [
    (only_logits, ValueError, "too many values to unpack (expected 2)"),
    (broken_forward, Broken, "forward broke"),
])
@pytest.mark.parametrize("epoch", ["_train_epoch", "_validate_epoch"])
def test_an_error_in_the_forward_pass_leaves_autocast_and_inference_mode(make_trainer, corpus, bars, hook, error,
                                                                        message, epoch):
    trainer = make_trainer()
    trainer.model.register_forward_hook(hook)
    with pytest.raises(error) as info:
        getattr(trainer, epoch)(loader(corpus["train"], batch_size=3))
    assert str(info.value) == message
    if error is Broken:
        assert info.traceback[-1].name == "broken_forward"  # the original traceback
    assert not cpu_autocast_state()[0] and not torch.is_inference_mode_enabled()
    assert torch.nn.Linear(2, 2)(torch.ones(1, 2)).dtype == torch.float32


def test_stale_gradients_are_dropped_so_idle_parameters_stay_put(make_trainer, corpus, bars):
    trainer = make_trainer(optimizer=None)
    idle = torch.nn.Parameter(torch.ones(4))
    trainer.model.register_parameter("idle", idle)
    idle.grad = torch.ones(4)  # left over from earlier training
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=0.1, weight_decay=0.5)
    trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda s: 1.0)
    trainer._train_epoch(loader(corpus["train"], count=4))
    assert torch.equal(idle.detach(), torch.ones(4))


@pytest.mark.parametrize("epoch", ["_train_epoch", "_validate_epoch"])
def test_perplexity_overflows_to_inf_while_the_loss_stays_finite(make_trainer, corpus, bars, epoch):
    trainer = make_trainer()
    bias = torch.zeros(QvTokenizer().vocab_size)
    bias[QvTokenizer.pad_id] = 200.0  # every real target is 200 nats away
    trainer.model.register_forward_hook(lambda m, i, o: (o[0] * 0 + bias, o[1]))
    metrics, _ = getattr(trainer, epoch)(loader(corpus["val"]))
    assert metrics["ce_loss_token"] == pytest.approx(200.0)
    assert math.isinf(metrics["perplexity_token"]) and math.isinf(metrics["perplexity_char"])
    assert FakeBar.instances[0].postfixes[-1]["perplexity_token"] == "inf"


@pytest.mark.parametrize("epoch", ["_train_epoch", "_validate_epoch"])
def test_a_batch_member_that_cannot_move_fails_as_in_python(make_trainer, corpus, bars, epoch):
    trainer = make_trainer()
    shifted, golden, lengths = next(iter(loader(corpus["train"])))
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'to'"):
        getattr(trainer, epoch)([(shifted, None, lengths)])


@pytest.mark.parametrize("epoch", ["_train_epoch", "_validate_epoch"])
def test_an_empty_loader_is_a_division_by_zero(make_trainer, corpus, bars, epoch):
    trainer = make_trainer()
    with pytest.raises(ZeroDivisionError):
        getattr(trainer, epoch)(loader(corpus["train"], count=0))


@pytest.mark.parametrize("value, error", [
    (0, ValueError), (-1, ValueError), (2.5, ValueError), (2.0, ValueError),
    ("4", TypeError), (None, TypeError), (KeyError, KeyError),
])
@pytest.mark.parametrize("operation", ["_train_epoch", "train"])
def test_a_bad_accumulation_count_stops_training_before_it_starts(make_trainer, corpus, bars, value, error,
                                                                  operation):
    trainer = make_trainer()
    if value is KeyError:
        del trainer.config["training"]["gradient_accumulation_steps"]
    else:
        trainer.config["training"]["gradient_accumulation_steps"] = value
    before = copy.deepcopy(trainer.model.state_dict())
    dl = loader(corpus["train"], count=2)
    with pytest.raises(error) as info:
        trainer._train_epoch(dl) if operation == "_train_epoch" else trainer.train(dl, dl, 1)
    if error is KeyError:
        assert info.value.args == ("gradient_accumulation_steps",)
    else:
        assert str(info.value).startswith("gradient_accumulation_steps must be an integer")
    assert bars == [] and trainer.optimizer.steps == 0 and trainer.current_epoch == 0
    assert all(torch.equal(v, before[k]) for k, v in trainer.model.state_dict().items())


def test_numpy_and_bool_accumulation_counts_are_integers(make_trainer, corpus, bars):
    trainer = make_trainer(gradient_accumulation_steps=np.int64(2))
    trainer._train_epoch(loader(corpus["train"], batch_size=1, count=3))
    assert trainer.optimizer.steps == 2 and [p["acc_step"] for p in bars[0].postfixes] == ["1/2", "2/2", "1/2"]
    trainer.config["training"]["gradient_accumulation_steps"] = True
    trainer._train_epoch(loader(corpus["train"], batch_size=1, count=2))
    assert trainer.optimizer.steps == 4


# --------------------------------------------------------------------------
# Validation epoch


@pytest.mark.parametrize("smoothing", [0.0, 0.1])
def test_validation_is_token_weighted_and_touches_nothing(make_trainer, corpus, bars, smoothing):
    trainer = make_trainer(label_smoothing=smoothing)
    trainer._train_epoch(loader(corpus["train"], count=4))  # leaves the model training
    before = copy.deepcopy(trainer.model.state_dict())
    dl = loader(corpus["short"], batch_size=3)

    metrics, maps = trainer._validate_epoch(dl)

    assert not trainer.model.training
    assert all(torch.equal(before[k], v) for k, v in trainer.model.state_dict().items())
    assert all(p.grad is None for p in trainer.model.parameters())
    want = token_ce(trainer.model, dl, label_smoothing=smoothing)
    cpt = corpus["short"].get_avg_chars_per_token()
    assert metrics["ce_loss_token"] == pytest.approx(want, rel=1e-5)
    assert metrics["ce_loss_char"] == pytest.approx(metrics["ce_loss_token"] / cpt, rel=1e-12)
    assert metrics["perplexity_char"] == torch.tensor(metrics["ce_loss_char"], dtype=torch.float32).exp().item()
    assert next(iter(maps.values())).shape[0] == 1  # the remainder batch's maps

    bar = FakeBar.instances[-1]
    assert bar.kwargs == {"total": 3, "dynamic_ncols": True, "leave": False, "position": 0,
                          "desc": "[Validating LM]"}
    assert list(bar.postfixes[-1]) == ["ce_loss_token", "perplexity_token"]
    assert bar.postfixes[-1]["ce_loss_token"] == format(metrics["ce_loss_token"], ".4f")
    assert (bar.updates, bar.closed) == (3, 1)


# --------------------------------------------------------------------------
# Epoch loop


def scripted(trainer, values, events, train_maps=None, val_maps=None):
    """Replaces the epochs, generation and the trainer-core sinks by recorders;
    `values` are the successive validation ce_loss_char values."""
    values = iter(values)
    maps_t = {"first": torch.full((2, 3, 3), 1.0), "second": torch.zeros(2, 3, 3)} if train_maps is None else train_maps
    maps_v = {"v": torch.full((2, 4, 4), 2.0)} if val_maps is None else val_maps

    def train_epoch(dl):
        events.append(("train",))
        return {"ce_loss_token": 1.0}, maps_t

    def validate_epoch(dl):
        events.append(("validate",))
        return {"ce_loss_char": next(values)}, maps_v

    trainer._train_epoch = train_epoch
    trainer._validate_epoch = validate_epoch
    trainer.generate = lambda dl: events.append(("generate",)) or ["records"]
    trainer._log_metrics = lambda report, step: events.append(("log", step, sorted(report)))
    trainer._save_attention_plot = lambda m, e, kind: events.append(("plot", kind, e, float(m[0, 0])))
    trainer._save_generated_text = lambda text, suffix: events.append(("text", suffix, text))
    trainer.save_checkpoint = lambda name: events.append(("ckpt", name, trainer.best_metric))


def test_one_epoch_runs_its_steps_in_order(make_trainer):
    trainer = make_trainer()
    events = []
    trainer.scheduler = RecordingPlateau(trainer.optimizer, events)
    scripted(trainer, [1.5], events)
    trainer.train(None, None, 1)
    assert events == [
        ("train",), ("validate",), ("generate",), ("plateau", 1.5), ("log", 0, ["train", "val"]),
        ("plot", "train_self", 0, 1.0), ("plot", "val_self", 0, 2.0), ("text", "val_epoch_0", ["records"]),
        ("ckpt", "checkpoint-last-epoch-model.pth", 1.5), ("ckpt", "checkpoint-best-metric-model.pth", 1.5),
    ]
    assert trainer.current_epoch == 1


@pytest.mark.parametrize("values, best_epochs, final", [
    ([1.40, 1.40, 1.35], [0, 2], 1.35),
    ([float("nan"), 1.0, 2.0], [1], 1.0),
    ([3.0, 2.0, 1.0], [0, 1, 2], 1.0),
])
def test_best_checkpoint_only_on_strict_improvement(make_trainer, values, best_epochs, final):
    trainer = make_trainer()
    events = []
    scripted(trainer, values, events)
    trainer.train(None, None, len(values))
    epoch = -1
    saved = []
    for ev in events:
        if ev[0] == "train":
            epoch += 1
        if ev[:2] == ("ckpt", "checkpoint-best-metric-model.pth"):
            saved.append(epoch)
    assert saved == best_epochs
    assert [ev[1] for ev in events if ev[0] == "ckpt"].count("checkpoint-last-epoch-model.pth") == 3
    assert trainer.best_metric == final and trainer.current_epoch == 3


def test_a_later_call_keeps_the_best_value_of_earlier_ones(make_trainer):
    trainer = make_trainer()
    events = []
    scripted(trainer, [1.20, 1.25, 1.30, 1.28, 1.10], events)
    trainer.train(None, None, 2)
    trainer.train(None, None, 2)  # worse than 1.20: no best checkpoint
    assert trainer.best_metric == 1.20
    trainer.best_metric = 1.05  # as restored from a checkpoint
    trainer.train(None, None, 1)
    best = [ev for ev in events if ev[:2] == ("ckpt", "checkpoint-best-metric-model.pth")]
    assert best == [("ckpt", "checkpoint-best-metric-model.pth", 1.20)]
    assert trainer.current_epoch == 5


def test_a_resumed_run_replaces_the_best_checkpoint_only_with_a_better_model(make_trainer, tmp_path):
    trainer = make_trainer()
    scripted(trainer, [1.30, 1.25], [])
    del trainer.save_checkpoint  # the real files
    trainer.train(None, None, 2)
    folder = tmp_path / "expts" / "run" / "checkpoints"
    last = torch.load(folder / "checkpoint-last-epoch-model.pth")
    assert last["best_metric"] == 1.25 == torch.load(folder / "checkpoint-best-metric-model.pth")["best_metric"]

    resumed = make_trainer()
    events = []
    scripted(resumed, [1.28], events)
    resumed.load_checkpoint("checkpoint-last-epoch-model.pth")
    assert resumed.best_metric == 1.25
    resumed.train(None, None, 1)
    assert [ev[1] for ev in events if ev[0] == "ckpt"] == ["checkpoint-last-epoch-model.pth"]
    assert resumed.best_metric == 1.25


@pytest.mark.parametrize("epochs", [2.5, 2.0, "2"])
def test_epochs_must_be_an_integer_as_for_range(make_trainer, epochs):
    trainer = make_trainer()
    events = []
    scripted(trainer, [1.0, 1.0, 1.0], events)
    with pytest.raises(TypeError):
        trainer.train(None, None, epochs)
    assert events == [] and trainer.current_epoch == 0


def test_the_loop_starts_at_current_epoch_and_skips_empty_maps(make_trainer):
    trainer = make_trainer()
    trainer.current_epoch = 3
    events = []
    scripted(trainer, [2.0, 1.0], events, train_maps={})
    trainer.train(None, None, 2)
    assert [ev[1] for ev in events if ev[0] == "log"] == [3, 4]
    assert [ev[1] for ev in events if ev[0] == "text"] == ["val_epoch_3", "val_epoch_4"]
    assert [(ev[1], ev[2]) for ev in events if ev[0] == "plot"] == [("val_self", 3), ("val_self", 4)]
    assert trainer.current_epoch == 5
    assert trainer.scheduler.last_epoch == 0  # a step-based scheduler is not stepped by the loop

    events.clear()
    trainer.train(None, None, 0)
    assert events == [] and trainer.current_epoch == 5


@pytest.mark.parametrize("missing, message", [
    (("scheduler", "optimizer"), "Scheduler is not initialized, initialize it first!"),
    (("scheduler",), "Scheduler is not initialized, initialize it first!"),
    (("optimizer",), "Optimizer is not initialized, initialize it first!"),
])
def test_train_needs_scheduler_and_optimizer(make_trainer, missing, message):
    trainer = make_trainer()
    events = []
    scripted(trainer, [1.0], events)
    for name in missing:
        setattr(trainer, name, None)
    with pytest.raises(ValueError) as info:
        trainer.train(None, None, 1)
    assert str(info.value) == message and events == [] and trainer.current_epoch == 0


# --------------------------------------------------------------------------
# Mistakes refused before the first epoch


@pytest.fixture(scope="module")
def mistakes(tmp_path_factory, corpus):
    """Partitions that no epoch can use: one without files, one whose texts
    are all empty (items, but no tokens), one that a subset rule empties."""
    root = tmp_path_factory.mktemp("mistakes")
    (root / "nothing").mkdir()
    write_partition(root, "blank", ["", ""])
    write_partition(root, "few", ["abc", "def"])
    tok = QvTokenizer()
    made = {name: LMDataset(name, {"root": str(root)}, tok) for name in ("nothing", "blank")}
    made["cut"] = LMDataset("few", {"root": str(root), "subset_size": 0.4}, tok)
    return dict(corpus, **made)


@pytest.mark.parametrize("train, val, message", [
    ("nothing", "val", "The training loader's dataset (partition 'nothing') holds no items, so there is "
                       "nothing to train on"),
    ("train", "nothing", "The validation loader's dataset (partition 'nothing') holds no items, so there is "
                         "nothing to validate on"),
    ("train", "cut", "The validation loader's dataset (partition 'few') holds no items, so there is nothing "
                     "to validate on"),
    ("blank", "val", "The training loader's dataset (partition 'blank') holds no tokens "
                     "(get_avg_chars_per_token() is 0): its 2 items carry no text or only empty texts"),
    ("train", "blank", "The validation loader's dataset (partition 'blank') holds no tokens "
                       "(get_avg_chars_per_token() is 0): its 2 items carry no text or only empty texts"),
    ("train", "dropped", "The validation loader yields no batches from its dataset's 8 items "
                         "(partition 'val')"),
])
def test_unusable_loaders_are_refused_before_the_first_batch(make_trainer, mistakes, tmp_path, train, val,
                                                             message):
    earlier = make_trainer()
    earlier.save_checkpoint("checkpoint-best-metric-model.pth")  # an earlier run's best model
    trainer = make_trainer()
    calls = forward_calls(trainer.model)
    before = folder_bytes(tmp_path / "expts")
    loaders = {name: loader(dataset) for name, dataset in mistakes.items()}
    loaders["dropped"] = DataLoader(mistakes["val"], batch_size=9, drop_last=True,
                                    collate_fn=mistakes["val"].collate_fn)
    with pytest.raises(ValueError) as info:
        trainer.train(loaders[train], loaders[val], 1)
    assert str(info.value) == message
    assert calls == [] and trainer.optimizer.steps == 0
    assert trainer.current_epoch == 0 and trainer.training_history == []
    assert folder_bytes(tmp_path / "expts") == before


def test_unusable_loaders_pass_when_no_epoch_runs(make_trainer, mistakes):
    trainer = make_trainer()
    trainer.train(loader(mistakes["nothing"]), loader(mistakes["blank"]), 0)
    assert trainer.current_epoch == 0


@pytest.mark.parametrize("how", CHECKPOINT_FOLDER_MISTAKES)
def test_an_unwritable_checkpoints_folder_is_refused_before_the_first_batch(make_trainer, corpus, tmp_path, how):
    trainer = make_trainer()
    trainer.save_checkpoint("checkpoint-best-metric-model.pth")
    calls = forward_calls(trainer.model)
    before = folder_bytes(tmp_path / "expts")
    train_into_broken_checkpoint_folder(trainer, how, loader(corpus["train"]), loader(corpus["val"]))
    assert calls == [] and trainer.current_epoch == 0 and trainer.training_history == []
    after = folder_bytes(tmp_path / "expts")
    if how == "removed":
        before = {k: v for k, v in before.items() if not k.startswith("run/checkpoints/")}
    assert {k: v for k, v in after.items() if k != "run/a-file"} == before


def test_the_checkpoints_folder_check_leaves_no_file(make_trainer, tmp_path):
    trainer = make_trainer()
    scripted(trainer, [1.0], [])
    del trainer.save_checkpoint  # the real files
    trainer.train(None, None, 1)
    assert sorted(os.listdir(trainer.checkpoint_dir)) == ["checkpoint-best-metric-model.pth",
                                                           "checkpoint-last-epoch-model.pth"]


# --------------------------------------------------------------------------
# Text generation


class RecordingGenerator:
    """Stands in for SequenceGenerator: records the searches and returns each
    prompt followed by ids 10, 11 (and a pad and EOS to clean up)."""

    calls = []
    fail_on = None

    def __init__(self, *, score_fn, tokenizer, max_length, device):
        RecordingGenerator.calls.append(("init", max_length, device))
        self.score_fn = score_fn

    def _rows(self, prompts):
        k = prompts.size(0)
        tail = torch.tensor([10, 11, QvTokenizer.eos_id, QvTokenizer.pad_id]).expand(k, 4)
        return torch.cat([prompts, tail], dim=1)

    def _record(self, kind, prompts, kwargs):
        RecordingGenerator.calls.append((kind, tuple(prompts.shape), kwargs))
        if kind == RecordingGenerator.fail_on:
            raise RuntimeError(f"{kind} broke")

    def generate_greedy(self, prompts, **kwargs):
        self._record("greedy", prompts, kwargs)
        self.score_fn(prompts)
        return self._rows(prompts), torch.arange(prompts.size(0), dtype=torch.float32)

    def generate_sample(self, prompts, **kwargs):
        self._record("sample", prompts, kwargs)
        return self._rows(prompts), torch.arange(prompts.size(0), dtype=torch.float32)

    def generate_beam(self, prompts, **kwargs):
        self._record("beam", prompts, kwargs)
        rows = self._rows(prompts)
        beams = torch.stack([rows, torch.full_like(rows, 12)], dim=1)  # beam 1 is junk
        scores = torch.stack([torch.full((rows.size(0),), -1.5), torch.zeros(rows.size(0))], dim=1)
        return beams, scores

    @staticmethod
    def post_process_sequence(seqs, tokenizer):
        return [row[: (row == tokenizer.eos_id).nonzero()[0, 0]] for row in seqs]


@pytest.fixture
def recorder(monkeypatch):
    RecordingGenerator.calls = []
    RecordingGenerator.fail_on = None
    monkeypatch.setattr(dremmick, "SequenceGenerator", RecordingGenerator)
    return RecordingGenerator


GREEDY = {"temperature": 1.0, "repeat_penalty": 1.0}


@pytest.mark.parametrize("config, kind, prompt_len, kwargs", [
    (None, "greedy", 20, GREEDY),
    ({}, "greedy", 10, GREEDY),
    ({"top_p": 0.9}, "sample", 10, {"temperature": 1.0, "top_k": 0, "top_p": 0.9}),
    ({"top_k": 5}, "sample", 10, {"temperature": 1.0, "top_k": 5, "top_p": 1.0}),
    ({"top_k": 3, "beam_width": 4}, "sample", 10, {"temperature": 1.0, "top_k": 3, "top_p": 1.0}),
    ({"beam_width": 1}, "greedy", 10, GREEDY),
    ({"beam_width": 0, "top_k": 0, "top_p": 0.0}, "greedy", 10, GREEDY),
    ({"beam_width": 4, "temperature": 0.5, "max_length": 5}, "beam", 10,
     {"beam_width": 4, "temperature": 0.5, "repeat_penalty": 1.0}),
])
def test_the_config_chooses_the_search(make_trainer, corpus, recorder, capsys, config, kind, prompt_len, kwargs):
    trainer = make_trainer()
    capsys.readouterr()
    results = trainer.generate(loader(corpus["val"]), config)

    line = {"greedy": "Generating with greedy search...", "beam": "Generating with beam search...",
            "sample": "Generating with sampling..."}[kind]
    assert capsys.readouterr().out == line + "\n"
    assert recorder.calls == [("init", MAX_LEN, "cpu"), (kind, (8, prompt_len), kwargs)]
    assert not trainer.model.training

    prompts, full = corpus["val"].sample_prompts(num_samples=10, prompt_length=prompt_len, seed=40619)
    tok = QvTokenizer()
    assert len(results) == 8
    for i, record in enumerate(results):
        assert list(record) == ["prompt", "original", "generated", "score"]
        assert record["prompt"] == tok.decode(prompts[i].tolist()) and record["prompt"].startswith("<sos>")
        assert record["original"] == tok.decode(full[i][prompt_len:].tolist())
        assert record["generated"] == tok.decode([10, 11])
        assert record["score"] == (-1.5 if kind == "beam" else float(i))
        assert type(record["score"]) is float


@pytest.mark.parametrize("key, value", [("top_k", "5"), ("top_p", "0.9"), ("beam_width", "4"), ("top_k", None)])
def test_a_search_setting_that_is_not_a_number_names_the_key(make_trainer, corpus, recorder, key, value):
    trainer = make_trainer()
    with pytest.raises(TypeError, match=f"^{key} must be a number, got "):
        trainer.generate(loader(corpus["val"]), {key: value})


class ReadRecorder(dict):
    """A generation configuration that records the keys read from it, in order."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = []

    def get(self, key, default=None):
        self.reads.append(key)
        return super().get(key, default)


@pytest.mark.parametrize("config, reads", [
    ({}, ["num_samples", "prompt_length", "seed", "top_k", "top_p", "beam_width", "temperature", "repeat_penalty"]),
    ({"beam_width": 3}, ["num_samples", "prompt_length", "seed", "top_k", "top_p", "beam_width", "beam_width",
                         "temperature", "repeat_penalty"]),
    ({"top_k": 2}, ["num_samples", "prompt_length", "seed", "top_k", "temperature", "top_k", "top_p"]),
])
def test_the_generation_settings_are_read_in_order(make_trainer, corpus, recorder, config, reads):
    trainer = make_trainer()
    recording = ReadRecorder(config)
    trainer.generate(loader(corpus["val"]), recording)
    assert recording.reads == reads


def test_a_failing_search_leaves_inference_mode(make_trainer, corpus, recorder):
    trainer = make_trainer()
    recorder.fail_on = "greedy"
    with pytest.raises(RuntimeError, match="^greedy broke$"):
        trainer.generate(loader(corpus["val"]))
    assert not torch.is_inference_mode_enabled()


def test_generation_with_the_real_generator(make_trainer, corpus, capsys):
    trainer = make_trainer()
    results = trainer.generate(loader(corpus["short"]), {"num_samples": 10, "prompt_length": 10})
    assert len(results) == 3  # only three sequences are longer than 10 ids
    prompts, full = corpus["short"].sample_prompts(num_samples=10, prompt_length=10, seed=40619)
    tok = QvTokenizer()
    assert [r["prompt"] for r in results] == [tok.decode(p.tolist()) for p in prompts]
    assert [r["original"] for r in results] == [tok.decode(f[10:].tolist()) for f in full]
    assert all(isinstance(r["generated"], str) and math.isfinite(r["score"]) for r in results)
    assert not trainer.model.training


def test_evaluation_presets(make_trainer):
    trainer = make_trainer()
    common = {"num_samples": 50, "prompt_length": 10, "seed": 40619, "max_length": MAX_LEN}
    presets = trainer._get_evaluation_generation_configs()
    assert list(presets) == ["greedy", "beam", "sample"]
    assert presets["greedy"] == {**common, "temperature": 1.0, "beam_width": 1, "repeat_penalty": 1.0,
                                 "top_k": 0, "top_p": 0.0}
    assert presets["beam"] == {**common, "temperature": 1.0, "beam_width": 10, "repeat_penalty": 1.2,
                               "top_k": 0, "top_p": 0.0}
    assert presets["sample"] == {**common, "temperature": 1.0, "beam_width": 1, "repeat_penalty": 1.0,
                                 "top_k": 10, "top_p": 0.95}
    assert list(presets["sample"])[4:] == ["temperature", "beam_width", "repeat_penalty", "top_k", "top_p"]
    presets["greedy"]["seed"] = 1
    assert trainer._get_evaluation_generation_configs()["greedy"]["seed"] == 40619


# --------------------------------------------------------------------------
# Evaluation


def test_evaluation_goes_on_after_a_failing_preset(make_trainer, corpus, recorder, capsys, tmp_path):
    trainer = make_trainer()
    trainer.current_epoch = 5
    recorder.fail_on = "beam"
    capsys.readouterr()
    metrics, results = trainer.evaluate(loader(corpus["val"]))

    out = capsys.readouterr().out
    assert "Could not generate results for beam: beam broke\n" in out
    assert list(results) == ["greedy", "sample"]
    assert [c[0] for c in recorder.calls if c[0] != "init"] == ["greedy", "beam", "sample"]
    assert trainer.training_history[-1]["epoch"] == 5
    assert trainer.training_history[-1]["test"] == metrics
    assert list(metrics) == ["ce_loss_token", "ce_loss_char", "perplexity_token", "perplexity_char"]
    assert (tmp_path / "expts" / "run" / "attn" / "test_self_attention_epoch5.png").exists()
    text_dir = tmp_path / "expts" / "run" / "text"
    for name in ("greedy", "sample"):
        dumped = json.loads((text_dir / f"text_test_epoch_5_{name}.json").read_text())
        assert dumped == results[name] and len(dumped) == 8
    assert not (text_dir / "text_test_epoch_5_beam.json").exists()


def test_evaluation_keeps_a_list_whose_dump_failed_and_lets_interrupts_through(make_trainer, corpus, recorder,
                                                                             capsys):
    trainer = make_trainer()

    def broken_dump(text, suffix):
        raise OSError("disk full")

    trainer._save_generated_text = broken_dump
    capsys.readouterr()
    _, results = trainer.evaluate(loader(corpus["val"]))
    out = capsys.readouterr().out
    assert [line for line in out.splitlines() if line.startswith("Could not")] == [
        f"Could not generate results for {name}: disk full" for name in ("greedy", "beam", "sample")]
    assert list(results) == ["greedy", "beam", "sample"]

    def interrupted(text, suffix):
        raise KeyboardInterrupt

    trainer._save_generated_text = interrupted
    with pytest.raises(KeyboardInterrupt):
        trainer.evaluate(loader(corpus["val"]))


# --------------------------------------------------------------------------
# End to end


def test_training_on_a_toy_corpus_lowers_the_validation_loss(make_trainer, corpus, bars, capsys, tmp_path):
    trainer = make_trainer(optimizer="adamw", lr=3e-3)
    val = loader(corpus["val"], batch_size=4)
    before, _ = trainer._validate_epoch(val)
    trainer.train(loader(corpus["train"], batch_size=4), val, 4)

    after = trainer.training_history[-1]["val"]
    assert after["ce_loss_char"] < before["ce_loss_char"] - 1.0
    assert trainer.current_epoch == 4 and trainer.best_metric == min(
        h["val"]["ce_loss_char"] for h in trainer.training_history)
    assert capsys.readouterr().out.count("Generating with greedy search...") == 4

    run = tmp_path / "expts" / "run"
    assert (run / "checkpoints" / "checkpoint-last-epoch-model.pth").exists()
    assert (run / "checkpoints" / "checkpoint-best-metric-model.pth").exists()
    assert (run / "attn" / "train_self_attention_epoch3.png").exists()
    assert (run / "attn" / "val_self_attention_epoch3.png").exists()
    dump = json.loads((run / "text" / "text_val_epoch_3.json").read_text())
    assert len(dump) == 8 and all(r["prompt"].startswith("<sos>") for r in dump)
