"""BaseTrainer: construction, experiment folder, tracking calls, metric logging,
attention plots, JSON dumps and checkpoints."""
import abc
import collections
import fnmatch
import inspect
import io
import json
import math
import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch
from torch import nn

from tessarin.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from tessarin.trainers import fenwold
from tessarin.trainers.fenwold import BaseTrainer

LAST = "checkpoint-last-epoch-model.pth"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Trainer(BaseTrainer):
    """The smallest concrete trainer: the four hooks and nothing else."""

    def _train_epoch(self, dataloader):
        return {}, {}

    def _validate_epoch(self, dataloader):
        return {}, {}

    def train(self, train_dataloader, val_dataloader, epochs):
        return None

    def evaluate(self, dataloader):
        return {}


class LoopTrainer(Trainer):
    """Runs the concrete trainers' epoch loop on a scripted validation metric:
    report, save the last checkpoint, then advance current_epoch."""

    def train(self, train_dataloader, val_dataloader, epochs):
        for epoch in range(self.current_epoch, self.current_epoch + epochs):
            loss = 1.0 / (epoch + 1)
            self._log_metrics({"train": {"loss": loss}, "val": {"loss": loss}}, epoch)
            self.save_checkpoint(LAST)
            self.current_epoch += 1


class FakeSummary:
    """Records the calls of the model summary and returns a fixed text."""

    def __init__(self, text="SUMMARY\ntext"):
        self.text, self.calls = text, []

    def __call__(self, model, **kwargs):
        self.calls.append((model, kwargs))
        return self.text


class FakeWandb:
    """Records every call of the tracking client."""

    class Image:
        def __init__(self, path):
            self.path = path

        def __eq__(self, other):
            return isinstance(other, FakeWandb.Image) and other.path == self.path

    def __init__(self):
        self.calls = []

    def init(self, **kwargs):
        self.calls.append(("init", list(kwargs.items())))
        return "RUN"

    def log(self, data, step=None):
        self.calls.append(("log", data, step))

    def save(self, path):
        self.calls.append(("save", path))

    def finish(self):
        self.calls.append(("finish",))


class Speech(nn.Module):
    """Stands in for the speech model class in the summary-input tests."""

    num_classes = 7

    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(3, 3)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "run.yaml").write_text("training:\n  use_wandb: false\n")
    return tmp_path


@pytest.fixture
def summary(monkeypatch):
    fake = FakeSummary()
    monkeypatch.setattr(fenwold, "summary", fake)
    return fake


@pytest.fixture
def wandb(monkeypatch):
    fake = FakeWandb()
    monkeypatch.setattr(fenwold, "wandb", fake)
    return fake


def lm(max_len=8, seed=0):
    torch.manual_seed(seed)
    return DecoderOnlyTransformer(num_classes=12, d_model=8, num_heads=2, d_ff=16, num_layers=1,
                                  dropout=0.0, max_len=max_len)


def make(run="run", model=None, device="cpu", data=None, cls=Trainer, **training):
    config = {"training": dict(training), "data": data if data is not None else {"batch_size": 2}}
    return cls(model if model is not None else lm(), None, config, run, "run.yaml", device)


def with_optimizer(trainer, scheduler=False):
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-3)
    if scheduler:
        trainer.scheduler = torch.optim.lr_scheduler.SequentialLR(
            trainer.optimizer,
            [torch.optim.lr_scheduler.LinearLR(trainer.optimizer, start_factor=0.1, total_iters=2),
             torch.optim.lr_scheduler.CosineAnnealingLR(trainer.optimizer, T_max=5)],
            milestones=[2])
    return trainer


def train_step(trainer):
    trainer.optimizer.zero_grad(set_to_none=True)
    ids = torch.randint(0, 12, (2, 4))
    trainer.model(ids, torch.tensor([4, 3]))[0].sum().backward()
    trainer.optimizer.step()
    if trainer.scheduler is not None:
        trainer.scheduler.step()


# --- construction ---------------------------------------------------------


def test_base_and_partial_subclasses_cannot_be_built(workdir, summary, capsys):
    assert issubclass(BaseTrainer, abc.ABC)
    assert BaseTrainer.__abstractmethods__ == {"_train_epoch", "_validate_epoch", "train", "evaluate"}

    class ThreeHooks(BaseTrainer):
        def _train_epoch(self, dataloader):
            pass

        def _validate_epoch(self, dataloader):
            pass

        def train(self, train_dataloader, val_dataloader, epochs):
            pass

    for cls in (BaseTrainer, ThreeHooks):
        with pytest.raises(TypeError, match="abstract"):
            cls(lm(), None, {"training": {}, "data": {}}, "run", "run.yaml", "cpu")
    assert capsys.readouterr().out == "" and not (workdir / "expts").exists()


@pytest.mark.parametrize("hook, params", [
    ("_train_epoch", ["self", "dataloader"]),
    ("_validate_epoch", ["self", "dataloader"]),
    ("train", ["self", "train_dataloader", "val_dataloader"]),
    ("evaluate", ["self", "dataloader"]),
])
def test_base_hooks_do_nothing(workdir, summary, hook, params):
    # A subclass may call a hook of the base through super(): it returns None.
    base_hook = getattr(BaseTrainer, hook)
    assert list(inspect.signature(base_hook).parameters) == params
    assert base_hook(make(), *[object()] * (len(params) - 1)) is None


def test_fresh_trainer_state(workdir, summary, capsys):
    model, tok = lm(), object()
    cfg = {"training": {}, "data": {"batch_size": 2}}
    t = Trainer(model=model, tokenizer=tok, config=cfg, run_name="run", config_file="run.yaml", device="cpu")
    assert capsys.readouterr().out == "Using device: cpu\n"
    assert t.device == "cpu" and t.model is model and t.tokenizer is tok and t.config is cfg
    assert t.optimizer is None and t.scheduler is None and t.use_wandb is False
    assert t.current_epoch == 0 and t.best_metric == math.inf and t.training_history == []
    assert not hasattr(t, "wandb_run")
    assert not t.scaler.is_enabled()
    assert make().training_history is not t.training_history


class MovedLM(DecoderOnlyTransformer):
    """Records the device it is moved to instead of moving."""

    def to(self, device):
        self.moved_to = device
        return self


@pytest.mark.parametrize("given, cuda, expected", [
    (None, True, "cuda"),
    (None, False, "cpu"),
    ("cpu", None, "cpu"),     # passed in: CUDA is not even asked
    ("", None, ""),           # only None means "choose"
])
def test_device_choice(workdir, summary, monkeypatch, capsys, given, cuda, expected):
    def available():
        if cuda is None:
            raise AssertionError("CUDA availability must not be queried")
        return cuda

    monkeypatch.setattr(torch.cuda, "is_available", available)
    model = MovedLM(num_classes=12, d_model=8, num_heads=2, d_ff=16, num_layers=1, max_len=8)
    with warnings.catch_warnings():
        # Without CUDA the CUDA scaler warns and disables itself.
        warnings.simplefilter("ignore")
        t = Trainer(model, None, {"training": {}, "data": {}}, "run", "run.yaml", given)
    assert capsys.readouterr().out.startswith(f"Using device: {expected}\n")
    assert t.device == expected and t.model.moved_to == expected


def test_missing_training_section(workdir, summary, capsys):
    with pytest.raises(KeyError, match="training"):
        Trainer(lm(), None, {"data": {}}, "run", "run.yaml", "cpu")
    assert capsys.readouterr().out == "Using device: cpu\n"
    assert not (workdir / "expts").exists()


# Runs in a fresh interpreter: what it checks could crash the process.
CHILD_SETUP = """
import gc, importlib, os, sys
import torch
torch.set_num_threads(1)
from tessarin.model import DecoderOnlyTransformer


def build(fenwold, **training):
    class Trainer(fenwold.BaseTrainer):
        def _train_epoch(self, dataloader): pass
        def _validate_epoch(self, dataloader): pass
        def train(self, train_dataloader, val_dataloader, epochs): pass
        def evaluate(self, dataloader): pass

    model = DecoderOnlyTransformer(num_classes=12, d_model=8, num_heads=2, d_ff=16, num_layers=1,
                                   dropout=0.0, max_len=8)
    return Trainer(model, None, {"training": training, "data": {}}, "run", "run.yaml", "cpu")
"""


def run_child(workdir, body):
    code = f"import sys\nsys.path.insert(0, {ROOT!r})\n" + CHILD_SETUP + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], cwd=workdir, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_module_imported_again_is_the_one_used(workdir):
    out = run_child(workdir, """
        name = "tessarin.trainers.fenwold"
        importlib.import_module(name)
        del sys.modules[name]
        fenwold = importlib.import_module(name)
        gc.collect()
        client = type(sys)("wandb")
        client.init = lambda **kwargs: "RUN"
        sys.modules["wandb"] = client
        fenwold.summary = lambda model, **kwargs: "patched summary"
        trainer = build(fenwold, use_wandb=True)
        print((trainer.expt_root / "model_arch.txt").read_text())
        print(trainer.wandb_run, fenwold.wandb is client)
    """)
    assert out == "Using device: cpu\npatched summary\nRUN True\n"


# --- experiment folder ----------------------------------------------------


def test_experiment_folder_layout(workdir, summary):
    src = workdir / "run.yaml"
    os.chmod(src, 0o640)
    os.utime(src, (1_000_000_000, 1_000_000_000))
    t = make()
    root = workdir / "expts" / "run"
    assert (t.expt_root, t.checkpoint_dir, t.attn_dir, t.text_dir) == (
        root, root / "checkpoints", root / "attn", root / "text")
    assert t.best_model_path == root / "checkpoints" / "checkpoint-best-metric-model.pth"
    assert t.last_model_path == root / "checkpoints" / LAST
    assert sorted(os.listdir(root)) == ["attn", "checkpoints", "config.yaml", "model_arch.txt", "text"]
    copy = root / "config.yaml"
    assert copy.read_text() == src.read_text()
    assert copy.stat().st_mtime == 1_000_000_000 and (copy.stat().st_mode & 0o777) == 0o640
    assert (root / "model_arch.txt").read_bytes() == b"SUMMARY\ntext"
    assert not any(t.checkpoint_dir.iterdir())


def test_existing_run_folder_is_reused(workdir, summary):
    t = make()
    (t.attn_dir / "old.png").write_bytes(b"x")
    (t.checkpoint_dir / LAST).write_bytes(b"y")
    (workdir / "run.yaml").write_text("new: 1\n")
    summary.text = "second"
    make()
    assert (t.expt_root / "config.yaml").read_text() == "new: 1\n"
    assert (t.expt_root / "model_arch.txt").read_text() == "second"
    assert (t.attn_dir / "old.png").exists() and (t.checkpoint_dir / LAST).exists()


def test_resuming_with_the_runs_own_config_copy(workdir, summary):
    t = make()
    own = t.expt_root / "config.yaml"
    u = Trainer(lm(), None, {"training": {}, "data": {}}, "run", str(own), "cpu")
    assert own.read_text() == (workdir / "run.yaml").read_text()
    assert u.expt_root == t.expt_root


@pytest.mark.parametrize("name", ["../escape", "/tmp/abs", "a/b", "..", ".", ""])
def test_run_name_is_one_plain_folder(workdir, summary, name):
    with pytest.raises(ValueError, match="run_name"):
        make(run=name)
    assert not (workdir / "expts").exists()


def test_missing_config_file(workdir, summary):
    with pytest.raises(FileNotFoundError):
        Trainer(lm(), None, {"training": {}, "data": {}}, "run", "nope.yaml", "cpu")
    assert os.listdir(workdir / "expts" / "run") == []


# --- model summary inputs -------------------------------------------------


@pytest.mark.parametrize("data, batch", [({"batch_size": 4}, 4), ({}, 8)])
def test_language_model_summary_inputs(workdir, summary, data, batch):
    model = lm(max_len=128)
    make(model=model, data=data)
    ((called_with, kwargs),) = summary.calls
    assert called_with is model
    assert kwargs == {"input_size": [(batch, 128), (batch,)], "dtypes": [torch.long, torch.long]}


@pytest.mark.parametrize("data, batch", [
    ({"batch_size": 3, "num_feats": 5}, 3),
    ({"num_feats": 5}, 8),
    ({"batch_size": np.int64(2), "num_feats": np.int32(5)}, 2),
])
def test_speech_model_summary_inputs(workdir, summary, monkeypatch, data, batch):
    monkeypatch.setattr(fenwold, "EncoderDecoderTransformer", Speech)
    model = Speech()
    torch.manual_seed(3)
    make(model=model, data=data)
    # The same draws, in the same order, as written in Python.
    torch.manual_seed(3)
    drawn = [torch.randn(batch, 1000, 5), torch.randint(0, Speech.num_classes, (batch, 100)),
             torch.randint(500, 1000, (batch,)), torch.randint(50, 100, (batch,))]
    assert all(torch.equal(a, b) for a, b in zip(summary.calls[0][1]["input_data"], drawn))
    ((called_with, kwargs),) = summary.calls
    assert called_with is model and list(kwargs) == ["input_data", "dtypes"]
    assert kwargs["dtypes"] == [torch.float32, torch.long, torch.long, torch.long]
    feats, ids, feat_lens, target_lens = kwargs["input_data"]
    assert feats.shape == (batch, 1000, 5) and feats.dtype == torch.float32
    assert ids.shape == (batch, 100) and ids.dtype == torch.long
    assert 0 <= ids.min() and ids.max() < Speech.num_classes
    assert feat_lens.shape == (batch,) and feat_lens.dtype == torch.long
    assert 500 <= feat_lens.min() and feat_lens.max() <= 999
    assert 50 <= target_lens.min() and target_lens.max() <= 99 and target_lens.dtype == torch.long
    assert all(t.device.type == "cpu" for t in kwargs["input_data"])


@pytest.mark.parametrize("data, message", [
    ({"num_feats": "8"}, "num_feats must be an integer, got str '8'"),
    ({"num_feats": 8.0}, "num_feats must be an integer, got float 8.0"),
    ({"num_feats": None}, "num_feats must be an integer, got NoneType None"),
    ({"num_feats": 5, "batch_size": "2"}, "batch_size must be an integer, got str '2'"),
    ({"num_feats": 5, "batch_size": 2.0}, "batch_size must be an integer, got float 2.0"),
])
def test_speech_summary_settings_of_the_wrong_type(workdir, summary, monkeypatch, data, message):
    monkeypatch.setattr(fenwold, "EncoderDecoderTransformer", Speech)
    with pytest.raises(TypeError) as err:
        make(model=Speech(), data=data)
    assert str(err.value) == message and summary.calls == []


def test_summary_input_rules(workdir, summary, monkeypatch):
    # A model that is an instance of both classes is summarised as a language model.
    monkeypatch.setattr(fenwold, "EncoderDecoderTransformer", nn.Module)
    make(data={})
    assert "input_size" in summary.calls[0][1]
    # A speech model needs data.num_feats.
    monkeypatch.setattr(fenwold, "EncoderDecoderTransformer", Speech)
    with pytest.raises(KeyError, match="num_feats"):
        make(run="speech", model=Speech(), data={})
    with pytest.raises(KeyError, match="data"):
        Trainer(lm(), None, {"training": {}}, "nodata", "run.yaml", "cpu")
    # Any other model class: the message, and an empty summary file, no sub-folders.
    with pytest.raises(NotImplementedError, match="^Model architecture summary not implemented$"):
        make(run="other", model=nn.Linear(2, 2))
    other = workdir / "expts" / "other"
    assert (other / "model_arch.txt").read_bytes() == b""
    assert sorted(os.listdir(other)) == ["config.yaml", "model_arch.txt"]


def speech_model(max_len, time_reduction=6, method="conv"):
    torch.manual_seed(0)
    return EncoderDecoderTransformer(input_dim=8, num_classes=12, time_reduction=time_reduction,
                                     reduction_method=method, d_model=8, num_heads=2, d_ff=16,
                                     num_encoder_layers=1, num_decoder_layers=1, dropout=0.0, max_len=max_len)


def frames_after_reduction(model, frames):
    return int(model.source_embedding.calculate_downsampled_length(torch.tensor([frames]))[0])


@pytest.mark.parametrize("max_len, time_reduction, method", [
    (100, 6, "conv"),   # 1000 frames would be 166 after the reduction
    (50, 2, "lstm"),
    (30, 4, "both"),
    (40, 16, "conv"),   # 650 frames fit, but only 40 target ids
])
def test_speech_summary_input_fits_a_short_model(workdir, monkeypatch, capsys, max_len, time_reduction, method):
    model = speech_model(max_len, time_reduction, method)
    calls = []
    real = fenwold.summary
    monkeypatch.setattr(fenwold, "summary", lambda m, **kw: calls.append(kw) or real(m, **kw))
    t = make(model=model, data={"batch_size": 3, "num_feats": 8})
    assert "Total params" in (t.expt_root / "model_arch.txt").read_text()
    feats, ids, feat_lens, target_lens = calls[0]["input_data"]
    frames, targets = feats.shape[1], ids.shape[1]
    # The longest input whose reduction fits max_len, and at most max_len target ids.
    assert frames_after_reduction(model, frames) <= max_len < frames_after_reduction(model, frames + 1)
    assert targets == min(frames // 10, max_len)
    assert frames // 2 <= feat_lens.min() and feat_lens.max() < frames
    assert targets // 2 <= target_lens.min() and target_lens.max() < targets
    assert calls[0]["dtypes"] == [torch.float32, torch.long, torch.long, torch.long]


def test_speech_summary_input_is_nominal_when_it_fits(workdir, summary):
    model = speech_model(166)  # 1000 frames are exactly 166 after the reduction
    torch.manual_seed(3)
    make(model=model, data={"batch_size": 2, "num_feats": 8})
    torch.manual_seed(3)
    drawn = [torch.randn(2, 1000, 8), torch.randint(0, 12, (2, 100)), torch.randint(500, 1000, (2,)),
             torch.randint(50, 100, (2,))]
    assert all(torch.equal(a, b) for a, b in zip(summary.calls[0][1]["input_data"], drawn))


def test_speech_summary_input_of_a_model_without_length_arithmetic(workdir, summary, monkeypatch):
    class Reducing(Speech):
        max_len, time_reduction = 20, 8

    monkeypatch.setattr(fenwold, "EncoderDecoderTransformer", Speech)
    make(model=Reducing(), data={"num_feats": 5})
    feats, ids, _, _ = summary.calls[0][1]["input_data"]
    assert feats.shape[1] == 167 and ids.shape[1] == 16  # 167 // 8 == 20


@pytest.mark.parametrize("kind", ["lm", "asr"])
def test_summary_runs_the_real_model_classes(workdir, capsys, kind):
    if kind == "lm":
        model, data = lm(max_len=6), {"batch_size": 2}
    else:
        torch.manual_seed(0)
        model = EncoderDecoderTransformer(input_dim=16, num_classes=12, time_reduction=4,
                                          reduction_method="conv", d_model=8, num_heads=2, d_ff=16,
                                          num_encoder_layers=1, num_decoder_layers=1, dropout=0.0,
                                          max_len=256)
        data = {"batch_size": 1, "num_feats": 16}
    t = make(model=model, data=data)
    text = (t.expt_root / "model_arch.txt").read_text()
    assert type(model).__name__ in text and "Total params" in text
    assert not text.endswith("\n")


# --- tracking run ---------------------------------------------------------


@pytest.mark.parametrize("run_id, resumed_id", [
    (None, None), ("", None), ("none", None), ("NoNe", None),
    ("AbC12", "AbC12"),
    (12345, "12345"),          # a YAML number: compared and passed as its text
])
def test_tracking_run_new_or_resumed(workdir, summary, wandb, run_id, resumed_id):
    t = make(use_wandb=True, wandb_run_id=run_id)
    if resumed_id is None:
        assert wandb.calls == [("init", [("project", "default-project"), ("config", t.config), ("name", "run")])]
    else:
        assert wandb.calls == [("init", [("project", "default-project"), ("id", resumed_id),
                                         ("resume", "must"), ("config", t.config)])]
    assert t.wandb_run == "RUN"


def test_tracking_project_and_cleanup(workdir, summary, wandb):
    t = make(use_wandb="yes", wandb_project="asr")
    assert wandb.calls[0][1][0] == ("project", "asr") and t.use_wandb == "yes"
    assert t.cleanup() is None
    t.cleanup()
    assert wandb.calls[1:] == [("finish",), ("finish",)]


def test_no_tracking_calls_when_off(workdir, summary, wandb):
    t = with_optimizer(make())
    t._log_metrics({"train": {"loss": 1.0}}, 0)
    t._save_attention_plot(torch.rand(2, 2), 0)
    t._save_generated_text([], "x")
    t.save_checkpoint(LAST)
    t.cleanup()
    assert wandb.calls == [] and not hasattr(t, "wandb_run")


def test_outputs_are_sent_to_the_tracking_run(workdir, summary, wandb):
    t = with_optimizer(make(use_wandb=True))
    wandb.calls.clear()
    t._save_attention_plot(torch.rand(2, 2), 4, "val_self")
    t._save_generated_text([], "val_epoch_4")
    t.save_checkpoint(LAST)
    assert wandb.calls == [
        ("log", {"val_self_attention": FakeWandb.Image(str(t.attn_dir / "val_self_attention_epoch4.png"))}, 4),
        ("save", str(t.text_dir / "text_val_epoch_4.json")),
        ("save", str(t.checkpoint_dir / LAST)),
    ]


def test_missing_tracking_client_names_the_setting(workdir, summary, monkeypatch):
    monkeypatch.setattr(fenwold, "wandb", None)
    monkeypatch.setitem(sys.modules, "wandb", None)  # makes `import wandb` fail
    with pytest.raises(ImportError, match="training.use_wandb"):
        make(use_wandb=True)


# --- metric logging -------------------------------------------------------

WORKED_EXAMPLE = """
📊 Metrics (Epoch 3):
├── TRAIN:
│   ├── ce_loss_token: 2.3457
│   └── perplexity_token: 10.4389
└── VAL:
    ├── ce_loss_token: 2.2890
    └── perplexity_token: 9.8765
└── TRAINING:
    └── learning_rate: 0.000500
"""


def test_worked_example_of_the_metrics_report(workdir, summary, wandb, capsys):
    t = make(use_wandb=True)
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.0005)
    train = {"ce_loss_token": 2.345678, "perplexity_token": 10.4389}
    val = {"perplexity_token": 9.87654, "ce_loss_token": 2.289}
    capsys.readouterr()
    wandb.calls.clear()
    t._log_metrics({"train": train, "val": val}, 3)
    assert capsys.readouterr().out == WORKED_EXAMPLE
    assert t.training_history == [{"epoch": 3, "train": train, "val": val, "lr": 0.0005}]
    assert list(t.training_history[0]) == ["epoch", "train", "val", "lr"]
    (call,) = wandb.calls
    assert call[0] == "log" and call[2] == 3
    assert list(call[1].items()) == [("train/ce_loss_token", 2.345678), ("train/perplexity_token", 10.4389),
                                     ("val/perplexity_token", 9.87654), ("val/ce_loss_token", 2.289),
                                     ("learning_rate", 0.0005)]


@pytest.mark.parametrize("report, lines", [
    ({}, []),
    ({"val": {}}, ["└── VAL:"]),
    ({"test": {"ce": 3}}, ["└── TEST:", "    └── ce: 3.0000"]),
    ({"val": {"b": float("nan")}, "train": {"z": float("inf"), "a": -1.5}, "test": {"x": 0.12345}},
     ["├── TEST:", "│   └── x: 0.1235", "├── TRAIN:", "│   ├── a: -1.5000", "│   └── z: inf",
      "└── VAL:", "    └── b: nan"]),
])
def test_metrics_report_layout(workdir, summary, capsys, report, lines):
    t = make()
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
    capsys.readouterr()
    t._log_metrics(report, 7)
    expected = ["", "📊 Metrics (Epoch 7):"] + lines + ["└── TRAINING:", "    └── learning_rate: 0.100000"]
    assert capsys.readouterr().out == "\n".join(expected) + "\n"
    assert list(t.training_history[-1]) == ["epoch", *report, "lr"]


def test_logging_needs_an_optimizer(workdir, summary, capsys):
    t = make()
    capsys.readouterr()
    with pytest.raises(AttributeError):
        t._log_metrics({"train": {"loss": 1.0}}, 0)
    assert t.training_history == [] and capsys.readouterr().out == ""


def test_history_holds_plain_numbers(workdir, summary, capsys):
    t = with_optimizer(make())
    t._log_metrics({"train": {"a": np.float32(0.5), "b": torch.tensor(2.0), "c": np.int64(3)}},
                   np.int64(1))
    entry = t.training_history[0]
    assert entry == {"epoch": 1, "train": {"a": 0.5, "b": 2.0, "c": 3}, "lr": 1e-3}
    assert [type(v) for v in entry["train"].values()] == [float, float, int] and type(entry["epoch"]) is int
    t.best_metric = np.float64(0.25)
    t.save_checkpoint(LAST)
    u = with_optimizer(make())
    u.load_checkpoint(LAST)
    assert u.training_history == t.training_history and type(u.best_metric) is float


# --- attention plots ------------------------------------------------------


@pytest.fixture
def figure_probe(monkeypatch):
    """Captures what the current figure shows at the moment it is saved."""
    seen = []
    real = plt.savefig

    def savefig(path, *args, **kwargs):
        fig = plt.gcf()
        ax = fig.axes[0]
        seen.append(dict(path=path, size=tuple(fig.get_size_inches()), title=ax.get_title(),
                         xlabel=ax.get_xlabel(), ylabel=ax.get_ylabel(), axes=len(fig.axes),
                         cells=ax.collections[0].get_array().size))
        return real(path, *args, **kwargs)

    monkeypatch.setattr(plt, "savefig", savefig)
    return seen


@pytest.mark.parametrize("weights", [
    torch.rand(3, 5, requires_grad=True),            # attached to the graph
    torch.rand(3, 5).to(torch.bfloat16),             # the CPU autocast type
    np.random.rand(3, 5),                            # a host array
], ids=["grad", "bfloat16", "numpy"])
def test_attention_plot(workdir, summary, figure_probe, weights):
    t = make()
    t._save_attention_plot(weights, 0)
    path = t.attn_dir / "self_attention_epoch0.png"
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert figure_probe == [dict(path=str(path), size=(10.0, 8.0), title="Attention Weights - Epoch 0",
                                 xlabel="Source Sequence", ylabel="Target Sequence", axes=2, cells=15)]
    assert plt.get_fignums() == []


def test_attention_plot_replaces_and_never_leaks_figures(workdir, summary, figure_probe):
    t = make()
    t._save_attention_plot(torch.rand(1, 1), 2, attn_type="dec_cross")
    t._save_attention_plot(torch.rand(1, 1), 2, "dec_cross")
    assert os.listdir(t.attn_dir) == ["dec_cross_attention_epoch2.png"] and len(figure_probe) == 2
    with pytest.raises(Exception):
        t._save_attention_plot(np.zeros((2, 2, 2)), 3)   # not drawable as a heat-map
    assert plt.get_fignums() == []


# --- text dumps -----------------------------------------------------------


@pytest.mark.parametrize("value, text", [
    ([], "[]"),
    ({"k": {}}, '{\n    "k": {}\n}'),
    ([{"target": "a b", "generated": "ab", "score": -1.5}, {"z": 1, "a": None}],
     '[\n    {\n        "target": "a b",\n        "generated": "ab",\n        "score": -1.5\n    },\n'
     '    {\n        "z": 1,\n        "a": null\n    }\n]'),
    ([{"prompt": "café", "score": float("inf")}],
     '[\n    {\n        "prompt": "caf\\u00e9",\n        "score": Infinity\n    }\n]'),
])
def test_text_dump_bytes(workdir, summary, value, text):
    t = make()
    t._save_generated_text(value, "x")
    assert (t.text_dir / "text_x.json").read_bytes() == text.encode("ascii")


def test_text_dump_refuses_non_json_values(workdir, summary, wandb):
    t = make(use_wandb=True)
    wandb.calls.clear()
    with pytest.raises(TypeError, match="Tensor"):
        t._save_generated_text([{"score": torch.tensor(1.0)}], "bad")
    assert wandb.calls == []


# --- checkpoints ----------------------------------------------------------


def read_record(path):
    return torch.load(path, weights_only=False)   # the test's own file


def test_checkpoint_record(workdir, summary, capsys):
    t = with_optimizer(make())
    capsys.readouterr()
    t.save_checkpoint(LAST)
    assert capsys.readouterr().out == ""
    record = read_record(t.last_model_path)
    assert list(record) == ["epoch", "model_state_dict", "optimizer_state_dict", "scheduler_state_dict",
                            "scaler_state_dict", "best_metric", "training_history", "config"]
    assert record["epoch"] == 0 and record["scheduler_state_dict"] is None
    assert record["best_metric"] == math.inf and record["training_history"] == []
    assert record["config"] == t.config
    t.current_epoch = 5
    t.save_checkpoint(LAST)
    assert os.listdir(t.checkpoint_dir) == [LAST] and read_record(t.last_model_path)["epoch"] == 5


def test_saving_needs_an_optimizer(workdir, summary):
    t = make()
    with pytest.raises(AttributeError):
        t.save_checkpoint(LAST)
    assert os.listdir(t.checkpoint_dir) == []


def test_failed_write_keeps_the_previous_checkpoint(workdir, summary, monkeypatch):
    t = with_optimizer(make())
    t.save_checkpoint(LAST)
    before = t.last_model_path.read_bytes()

    def crash(obj, f, *args, **kwargs):
        f.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(torch, "save", crash)
    t.current_epoch = 9
    with pytest.raises(OSError, match="disk full"):
        t.save_checkpoint(LAST)
    assert t.last_model_path.read_bytes() == before
    assert os.listdir(t.checkpoint_dir) == [LAST]


def test_full_disk_is_an_ordinary_error(workdir):
    # A write that runs out of space (here: the file-size limit at half the
    # checkpoint) must reach the caller as the write's OSError, leave the
    # previous checkpoint intact and no temporary file, and the process lives on.
    out = run_child(workdir, """
        import errno, resource, signal
        from tessarin.trainers import fenwold
        fenwold.summary = lambda model, **kwargs: ""
        trainer = build(fenwold)
        trainer.optimizer = torch.optim.AdamW(trainer.model.parameters())
        path = trainer.checkpoint_dir / "ck.pth"
        trainer.save_checkpoint("ck.pth")
        before = path.read_bytes()
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) // 2, resource.RLIM_INFINITY))
        trainer.current_epoch = 1
        try:
            trainer.save_checkpoint("ck.pth")
        except OSError as e:
            print("OSError", errno.errorcode[e.errno])
        gc.collect()
        print(path.read_bytes() == before, os.listdir(trainer.checkpoint_dir))
    """)
    assert out == "Using device: cpu\nOSError EFBIG\nTrue ['ck.pth']\n"


def test_successful_save_removes_stale_temp_files_of_its_target(workdir, summary, tmp_path):
    t = with_optimizer(make())
    folder = t.checkpoint_dir
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"keep")
    stale = [f".{LAST}.123.tmp", f".{LAST}.98765432101234567890.tmp"]
    kept = [
        f".{LAST}.abc.tmp",                   # not a tag this toolkit writes
        f".{LAST}.1.2.tmp",                   # the temporary file of target "{LAST}.1"
        f".{LAST}..tmp",
        ".other.pth.123.tmp",                 # another target
        f"{LAST}.123.tmp",
        f".{LAST}.123.tmp.keep",
    ]
    for name in stale + kept:
        (folder / name).write_bytes(b"x")
    (folder / f".{LAST}.77.tmp").mkdir()                      # a folder
    (folder / f".{LAST}.88.tmp").symlink_to(outside)          # a link is not followed
    t.save_checkpoint(LAST)
    assert sorted(os.listdir(folder)) == sorted(kept + [LAST, f".{LAST}.77.tmp", f".{LAST}.88.tmp"])
    assert outside.read_bytes() == b"keep"
    assert read_record(t.last_model_path)["epoch"] == 0


class Scaler:
    """A scaler with state (the CPU scaler is disabled and its state empty)."""

    def __init__(self, scale):
        self.state = {"scale": scale, "growth_factor": 2.0, "_growth_tracker": 3}

    def state_dict(self):
        return dict(self.state)

    def load_state_dict(self, state):
        self.state = dict(state)


# SequentialLR of PyTorch 1.13 steps its inner schedulers with an epoch argument.
@pytest.mark.filterwarnings("ignore:The epoch parameter")
def test_checkpoint_round_trip(workdir, summary, capsys):
    torch.manual_seed(1)
    t = with_optimizer(make(), scheduler=True)
    t.scaler = Scaler(8.0)
    for _ in range(3):
        train_step(t)
    t.best_metric = 1.25
    t.training_history.append({"epoch": 0, "val": {"cer": 1.25}, "lr": 1e-3})
    t.current_epoch = 4
    t.save_checkpoint("ck.pth")

    u = with_optimizer(make(model=lm(seed=5)), scheduler=True)
    u.scaler = Scaler(1.0)
    capsys.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        u.load_checkpoint(filename="ck.pth")
    assert [str(w.message) for w in caught] == []   # no deprecated storage calls either
    assert capsys.readouterr().out == (
        "Checkpoint loaded from epoch 4\n"
        "Successfully loaded: model, optimizer, scheduler, scaler, training_state\n")
    for (ka, a), (kb, b) in zip(t.model.state_dict().items(), u.model.state_dict().items()):
        assert ka == kb and torch.equal(a, b)
    so, uo = t.optimizer.state_dict(), u.optimizer.state_dict()
    assert so["param_groups"] == uo["param_groups"]
    for i in so["state"]:
        for k in so["state"][i]:
            assert torch.equal(torch.as_tensor(so["state"][i][k]), torch.as_tensor(uo["state"][i][k]))
    assert u.scheduler.state_dict() == t.scheduler.state_dict()
    assert u.scheduler.get_last_lr() == t.scheduler.get_last_lr()
    assert u.scaler.state == t.scaler.state
    # No epoch had finished (no training report): the counter comes back as stored.
    assert (u.current_epoch, u.best_metric, u.training_history) == (4, 1.25, t.training_history)
    # Training goes on identically from the restored state.
    torch.manual_seed(2)
    train_step(t)
    torch.manual_seed(2)
    train_step(u)
    for a, b in zip(t.model.parameters(), u.model.parameters()):
        assert torch.allclose(a, b)


DATA = os.path.join(ROOT, "tests", "data")


def write_fixture_checkpoint(path):
    """What tests/data/checkpoint-torch*.pth hold: written by the trainer itself
    after three AdamW steps under a warm-up/cosine SequentialLR (run in a folder
    with run.yaml; see tests/data/make_checkpoint.py)."""
    torch.manual_seed(1)
    t = with_optimizer(make(), scheduler=True)
    for _ in range(3):
        train_step(t)
    t.current_epoch, t.best_metric = 2, 0.75
    t.training_history.append({"epoch": 2, "train": {"loss": 1.5}, "val": {"loss": 0.75}, "lr": 1e-3})
    t.save_checkpoint(str(path))


# Checkpoints written by the toolkit on PyTorch 1.13 and 2.6 load on either.
@pytest.mark.parametrize("name", ["checkpoint-torch1.13.pth", "checkpoint-torch2.6.pth"])
def test_checkpoints_of_both_platforms_load(workdir, summary, capsys, name):
    path = os.path.join(DATA, name)
    stored = torch.load(path, weights_only=False)   # the project's own fixture
    t = with_optimizer(make(model=lm(seed=4)), scheduler=True)
    capsys.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t.load_checkpoint(path)
    assert [str(w.message) for w in caught] == []
    assert capsys.readouterr().out == (
        "Checkpoint loaded from epoch 2\n"
        "Successfully loaded: model, optimizer, scheduler, scaler, training_state\n")
    model = t.model.state_dict()
    assert list(model) == list(stored["model_state_dict"])
    assert all(torch.equal(model[k], v) for k, v in stored["model_state_dict"].items())
    optimizer = t.optimizer.state_dict()
    assert len(optimizer["state"]) == len(stored["optimizer_state_dict"]["state"]) > 0
    for i, state in stored["optimizer_state_dict"]["state"].items():
        assert set(state) == {"step", "exp_avg", "exp_avg_sq"}
        for k, v in state.items():
            assert torch.equal(torch.as_tensor(optimizer["state"][i][k]), torch.as_tensor(v))
    for group, saved in zip(optimizer["param_groups"], stored["optimizer_state_dict"]["param_groups"]):
        assert {k: group[k] for k in saved} == saved
    scheduler = t.scheduler.state_dict()
    saved = stored["scheduler_state_dict"]
    assert {k: scheduler[k] for k in saved if k != "_schedulers"} == {k: v for k, v in saved.items() if k != "_schedulers"}
    assert t.scheduler.get_last_lr() == saved["_last_lr"] != [1e-3]
    assert (t.current_epoch, t.best_metric) == (3, 0.75)   # that epoch had finished
    assert t.training_history == stored["training_history"]


def test_read_checkpoint_gives_the_record_or_the_loaders_error(workdir, summary):
    t = with_optimizer(make())
    t.save_checkpoint("c.pth")
    record = fenwold.read_checkpoint(str(t.checkpoint_dir / "c.pth"))
    assert list(record) == list(read_record(t.checkpoint_dir / "c.pth"))
    assert all(v.device.type == "cpu" for v in record["model_state_dict"].values())
    (t.checkpoint_dir / "bad.pth").write_text("not a checkpoint")
    with pytest.raises(RuntimeError, match="^Failed to load checkpoint file: "):
        fenwold.read_checkpoint(t.checkpoint_dir / "bad.pth")


def test_plateau_scheduler_round_trip(workdir, summary, capsys):
    t = with_optimizer(make())
    t.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(t.optimizer, patience=0)
    for v in (1.0, 2.0, 3.0):
        t.scheduler.step(v)
    t.save_checkpoint(LAST)
    u = with_optimizer(make())
    u.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(u.optimizer, patience=0)
    u.load_checkpoint(LAST)
    assert u.scheduler.state_dict() == t.scheduler.state_dict()
    assert u.optimizer.param_groups[0]["lr"] == t.optimizer.param_groups[0]["lr"] < 1e-3


def test_accelerator_checkpoint_loads_on_the_cpu(workdir, summary, monkeypatch, capsys):
    t = with_optimizer(make())
    # Tag every storage as CUDA memory, as a checkpoint written on a GPU is.
    with monkeypatch.context() as patch:
        patch.setattr(torch.serialization, "location_tag", lambda storage: "cuda:0")
        t.save_checkpoint(LAST)
    if not torch.cuda.is_available():
        with pytest.raises(Exception):
            torch.load(t.last_model_path, weights_only=False)   # plain loading needs CUDA
    u = with_optimizer(make(model=lm(seed=3)))
    u.load_checkpoint(LAST)
    assert all(v.device.type == "cpu" for v in u.model.state_dict().values())
    assert all(torch.equal(a, b) for a, b in zip(t.model.state_dict().values(), u.model.state_dict().values()))


@pytest.mark.parametrize("method", ["save_checkpoint", "load_checkpoint"])
def test_checkpoint_name_of_the_wrong_type(workdir, summary, capsys, method):
    t = with_optimizer(make())
    capsys.readouterr()
    with pytest.raises(TypeError) as err:
        getattr(t, method)(None)
    assert str(err.value) == "unsupported operand type(s) for /: 'PosixPath' and 'NoneType'"
    assert os.listdir(t.checkpoint_dir) == [] and capsys.readouterr().out == ""


def test_missing_checkpoint(workdir, summary, capsys):
    t = make()
    capsys.readouterr()
    with pytest.raises(FileNotFoundError) as err:
        t.load_checkpoint("nope.pth")
    assert str(err.value) == f"No checkpoint found at {t.checkpoint_dir / 'nope.pth'}"
    assert capsys.readouterr().out == ""


class Evil:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


@pytest.mark.parametrize("content", ["text", "truncated", "folder", "pickled call", "object in config"])
def test_unreadable_checkpoints(workdir, summary, capsys, content):
    t = with_optimizer(make())
    path = t.checkpoint_dir / "bad.pth"
    marker = workdir / "pwned"
    if content == "text":
        path.write_text("not a checkpoint")
    elif content == "truncated":
        t.save_checkpoint("bad.pth")
        path.write_bytes(path.read_bytes()[:200])
    elif content == "folder":
        path.mkdir()
    elif content == "pickled call":
        torch.save({"epoch": Evil(str(marker))}, path)
    else:
        t.config["data"]["x"] = Speech
        t.save_checkpoint("bad.pth")
    t.current_epoch = 7
    capsys.readouterr()
    with pytest.raises(RuntimeError, match="^Failed to load checkpoint file: "):
        t.load_checkpoint("bad.pth")
    assert capsys.readouterr().out == "" and not marker.exists() and t.current_epoch == 7


class CraftedStorage:
    """A float storage record of a crafted archive: `numel` elements claimed,
    `data` stored."""

    def __init__(self, numel, data):
        self.numel, self.data = numel, data


class CraftedTensor:
    """A tensor over a crafted storage, pickled the way torch.save pickles one;
    a `state` makes the pickle set it afterwards through Tensor.__setstate__."""

    def __init__(self, storage, offset, size, stride, state=None):
        self.args = (storage, offset, size, stride, False, collections.OrderedDict())
        self.state = state

    def __reduce__(self):
        if self.state is None:
            return torch._utils._rebuild_tensor_v2, self.args
        return torch._utils._rebuild_tensor_v2, self.args, self.state


def write_crafted_archive(path, record, storage):
    class Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            if obj is storage:
                return ("storage", torch.FloatStorage, "0", "cpu", storage.numel)
            return None

    buffer = io.BytesIO()
    Pickler(buffer, protocol=2).dump(record)
    writer = torch._C.PyTorchFileWriter(str(path))
    writer.write_record("data.pkl", buffer.getvalue(), len(buffer.getvalue()))
    writer.write_record("data/0", storage.data, len(storage.data))
    writer.write_end_of_file()


def load_crafted(trainer, tensor, storage, capsys, expected):
    """Reads a record whose history holds `tensor`: refused with the loader's
    own error and the trainer unchanged when `expected` is None, else read back
    as `expected` (a history holding a tensor is then refused by the restore,
    which admits plain values only)."""
    record = {"epoch": 5, "best_metric": 0.5, "training_history": [tensor]}
    path = trainer.checkpoint_dir / "crafted.pth"
    write_crafted_archive(path, record, storage)
    history = trainer.training_history
    if expected is None:
        with pytest.raises(RuntimeError, match="^Failed to load checkpoint file: "):
            trainer.load_checkpoint("crafted.pth")
        assert capsys.readouterr().out == "Using device: cpu\n"
        assert (trainer.current_epoch, trainer.best_metric, trainer.training_history) == (0, math.inf, [])
        assert trainer.training_history is history
    else:
        (loaded,) = fenwold.read_checkpoint(path)["training_history"]
        assert loaded.shape == expected.shape and torch.equal(loaded, expected)


SIX = np.arange(6, dtype=np.float32).tobytes()


@pytest.mark.parametrize("numel, data, offset, size, stride, expected", [
    (6, SIX, 1, (2,), (2,), torch.tensor([1.0, 3.0])),
    (6, SIX, 0, (3, 2), (1, 3), torch.arange(6.0).view(2, 3).t()),
    (6, SIX, 5, (), (), torch.tensor(5.0)),
    (6, SIX, 6, (0,), (1,), torch.zeros(0)),
    (6, SIX, 0, (7,), (1,), None),                    # more elements than the storage holds
    (6, SIX, 6, (1,), (1,), None),                    # offset at the end
    (6, SIX, 100, (2,), (1,), None),                  # offset past the end
    (6, SIX, 100, (0,), (1,), None),
    (6, SIX, 0, (2,), (6,), None),                    # stride reaching beyond
    (6, SIX, 0, (2, 3), (4, 1), None),
    (6, SIX, 0, (2, 2**62), (2**62, 1), None),        # reach overflows
    (6, SIX, -1, (1,), (1,), None),
    (6, SIX, 5, (2,), (-1,), None),
    (6, SIX, 0, (2,), (1, 1), None),
    # Storages that claim more elements than their 24-byte record holds, each
    # with a view that lies within the claim.
    (7, SIX, 0, (6,), (1,), None),
    (7, SIX, 0, (7,), (1,), None),
    (10**5, SIX, 0, (10**5,), (1,), None),
    (10**8, SIX, 0, (10**8,), (1,), None),
    (10**8, SIX, 10**8 - 1, (1,), (1,), None),
    (2**62, SIX, 0, (2**62,), (1,), None),            # its byte count overflows
    (2**62, b"", 0, (0,), (1,), None),
    (5, SIX, 0, (5,), (1,), None),                    # and less
], ids=["in-bounds", "transposed", "scalar", "empty-at-end", "numel-beyond", "offset-at-end",
        "offset-past-end", "empty-past-end", "stride-beyond", "stride-beyond-2d", "reach-overflow",
        "negative-offset", "negative-stride", "stride-length", "storage-beyond-bytes",
        "claim-7", "claim-1e5", "claim-1e8", "claim-1e8-last", "claim-2^62", "storage-overflow",
        "claim-short"])
def test_crafted_tensor_views(workdir, summary, capsys, numel, data, offset, size, stride, expected):
    storage = CraftedStorage(numel, data)
    load_crafted(make(), CraftedTensor(storage, offset, size, stride), storage, capsys, expected)


# A tensor rebuilt within its storage and then set again by the pickle, as
# legacy files did through Tensor.__setstate__.
@pytest.mark.parametrize("state, expected", [
    (lambda s: (s, 0, (100,), (1,)), None),                    # a view past the end
    (lambda s: (s, 0, (2, 2**62), (2**62, 1)), None),          # an overflowing reach
    (lambda s: (False, None, collections.OrderedDict([(0, collections.OrderedDict)])), None),  # a hook
    (lambda s: (False, None, collections.OrderedDict()), torch.arange(1.0, 3.0)),
], ids=["view-past-end", "reach-overflow", "backward-hook", "no-hooks"])
def test_crafted_tensor_states(workdir, summary, capsys, state, expected):
    storage = CraftedStorage(6, SIX)
    tensor = CraftedTensor(storage, 1, (2,), (1,), state=state(storage))
    load_crafted(make(), tensor, storage, capsys, expected)


def _drop(key):
    def edit(record):
        del record[key]
    return edit


def _rename_param(record):
    state = record["model_state_dict"]
    first = next(iter(state))
    state["renamed." + first] = state.pop(first)


@pytest.mark.parametrize("saver, edit, loader, lines, after", [
    # Loaded before the optimizer (and scheduler) is assigned.
    (dict(scheduler=True), None, "bare",
     ["Warning: Failed to load optimizer state: 'NoneType' object has no attribute 'load_state_dict'",
      "Checkpoint loaded from epoch 3", "Successfully loaded: model, scaler, training_state",
      "Failed to load: optimizer"], dict(epoch=3, best=0.5)),
    # Record without a scheduler, trainer with one (and the other way round): skipped silently.
    (dict(scheduler=False), None, "scheduler",
     ["Checkpoint loaded from epoch 3", "Successfully loaded: model, optimizer, scaler, training_state"],
     dict(epoch=3, best=0.5)),
    (dict(scheduler=True), None, "optimizer",
     ["Checkpoint loaded from epoch 3", "Successfully loaded: model, optimizer, scaler, training_state"],
     dict(epoch=3, best=0.5)),
    # The optimizer state describes the model's parameters: not loaded over a model that failed.
    (dict(scheduler=False), _rename_param, "optimizer",
     ["Warning: Failed to load model state: *",
      "Warning: Failed to load optimizer state: the model state did not load", "Checkpoint loaded from epoch 3",
      "Successfully loaded: scaler, training_state", "Failed to load: model, optimizer"],
     dict(epoch=3, best=0.5)),
    # A training state that fails changes none of its three values.
    (dict(scheduler=False), _drop("best_metric"), "optimizer",
     ["Warning: Failed to load training state: 'best_metric'", "Checkpoint loaded from epoch 3",
      "Successfully loaded: model, optimizer, scaler", "Failed to load: training_state"],
     dict(epoch=0, best=math.inf)),
    (dict(scheduler=False), _drop("epoch"), "optimizer",
     ["Warning: Failed to load training state: 'epoch'", "Checkpoint loaded from epoch unknown",
      "Successfully loaded: model, optimizer, scaler", "Failed to load: training_state"],
     dict(epoch=0, best=math.inf)),
])
def test_component_restore(workdir, summary, capsys, saver, edit, loader, lines, after):
    t = with_optimizer(make(), scheduler=saver["scheduler"])
    train_step(t)
    t.current_epoch, t.best_metric = 3, 0.5
    t.save_checkpoint(LAST)
    if edit:
        record = read_record(t.last_model_path)
        edit(record)
        torch.save(record, t.last_model_path)

    u = make(model=lm(seed=9))
    if loader != "bare":
        with_optimizer(u, scheduler=loader == "scheduler")
    scheduler_before = u.scheduler.state_dict() if u.scheduler else None
    weights_before = {k: v.clone() for k, v in u.model.state_dict().items()}
    capsys.readouterr()
    u.load_checkpoint(LAST)
    assert fnmatch.fnmatchcase(capsys.readouterr().out, "\n".join(lines) + "\n")
    assert (u.current_epoch, u.best_metric) == (after["epoch"], after["best"])
    if scheduler_before is not None:
        assert u.scheduler.state_dict() == scheduler_before
    restored = u.model.state_dict()
    same = all(torch.equal(restored[k], weights_before[k]) for k in restored)
    if edit is _rename_param:
        assert same   # a failed model restore leaves the previous weights in place
    else:
        assert all(torch.equal(restored[k], v) for k, v in t.model.state_dict().items())


def test_empty_record_restores_nothing(workdir, summary, capsys):
    t = with_optimizer(make())
    torch.save({}, t.checkpoint_dir / "empty.pth")
    capsys.readouterr()
    with pytest.raises(RuntimeError, match="^Failed to load any checkpoint components$"):
        t.load_checkpoint("empty.pth")
    assert capsys.readouterr().out.splitlines() == [
        "Warning: Failed to load model state: 'model_state_dict'",
        "Warning: Failed to load optimizer state: the model state did not load",
        "Warning: Failed to load scaler state: 'scaler_state_dict'",
        "Warning: Failed to load training state: 'epoch'",
    ]


def test_absolute_checkpoint_name(workdir, summary, capsys):
    t = with_optimizer(make())
    target = workdir / "elsewhere.pth"
    t.save_checkpoint(str(target))
    assert target.exists() and os.listdir(t.checkpoint_dir) == []
    t.load_checkpoint(str(target))
    assert "Successfully loaded" in capsys.readouterr().out


def test_resume_continues_with_the_next_epoch(workdir, summary, wandb, capsys):
    def history_epochs(trainer):
        return [entry["epoch"] for entry in trainer.training_history]

    def log_steps():
        return [call[2] for call in wandb.calls if call[0] == "log"]

    straight = with_optimizer(make(run="straight", cls=LoopTrainer, use_wandb=True))
    straight.train(None, None, 3)
    assert history_epochs(straight) == [0, 1, 2] and log_steps() == [0, 1, 2]

    wandb.calls.clear()
    first = with_optimizer(make(run="resumed", cls=LoopTrainer, use_wandb=True))
    first.train(None, None, 2)
    second = with_optimizer(make(run="resumed", cls=LoopTrainer, use_wandb=True))
    capsys.readouterr()
    second.load_checkpoint(LAST)
    assert capsys.readouterr().out.startswith("Checkpoint loaded from epoch 1\n")
    assert second.current_epoch == 2
    second.train(None, None, 1)
    assert history_epochs(second) == history_epochs(straight)
    assert second.current_epoch == straight.current_epoch == 3
    assert log_steps() == [0, 1, 2]
