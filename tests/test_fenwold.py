"""BaseTrainer: construction, experiment folder, tracking calls, metric logging,
attention plots, JSON dumps and checkpoints."""
import abc
import json
import math
import os

import pytest
import torch
from torch import nn

from tessarin.model import DecoderOnlyTransformer
from tessarin.trainers import fenwold
from tessarin.trainers.fenwold import BaseTrainer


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
        self.calls.append(("init", kwargs))
        return "RUN"

    def log(self, data, step=None):
        self.calls.append(("log", data, step))

    def save(self, path):
        self.calls.append(("save", path))

    def finish(self):
        self.calls.append(("finish",))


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


def lm(max_len=8):
    torch.manual_seed(0)
    return DecoderOnlyTransformer(num_classes=12, d_model=8, num_heads=2, d_ff=16, num_layers=1,
                                  dropout=0.0, max_len=max_len)


def make(config=None, run="run", model=None, device="cpu", **training):
    cfg = config if config is not None else {"training": dict(training), "data": {"batch_size": 2}}
    return Trainer(model if model is not None else lm(), None, cfg, run, "run.yaml", device)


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


def test_fresh_trainer_state(workdir, summary, capsys):
    model = lm()
    tok = object()
    cfg = {"training": {}, "data": {"batch_size": 2}}
    t = Trainer(model, tok, cfg, "run", "run.yaml", "cpu")
    assert capsys.readouterr().out == "Using device: cpu\n"
    assert t.device == "cpu" and t.model is model and t.tokenizer is tok and t.config is cfg
    assert t.optimizer is None and t.scheduler is None and t.use_wandb is False
    assert t.current_epoch == 0 and t.best_metric == math.inf and t.training_history == []
    assert not hasattr(t, "wandb_run")
    assert not t.scaler.is_enabled()
    assert make().training_history is not t.training_history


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


# --- checkpoints ----------------------------------------------------------


def test_checkpoint_round_trip(workdir, summary, capsys):
    t = make()
    t.optimizer = torch.optim.AdamW(t.model.parameters(), lr=1e-3)
    t.scheduler = torch.optim.lr_scheduler.StepLR(t.optimizer, step_size=2)
    t.model(torch.ones(2, 4, dtype=torch.long), torch.tensor([4, 4]))[0].sum().backward()
    t.optimizer.step()
    t.scheduler.step()
    t.current_epoch, t.best_metric = 4, 1.25
    t.training_history.append({"epoch": 3, "val": {"ce_loss_char": 1.25}, "lr": 1e-3})
    t.save_checkpoint("ck.pth")

    u = make()
    u.optimizer = torch.optim.AdamW(u.model.parameters(), lr=1e-3)
    u.scheduler = torch.optim.lr_scheduler.StepLR(u.optimizer, step_size=2)
    with torch.no_grad():
        for p in u.model.parameters():
            p.zero_()
    capsys.readouterr()
    u.load_checkpoint("ck.pth")
    assert capsys.readouterr().out == (
        "Checkpoint loaded from epoch 4\n"
        "Successfully loaded: model, optimizer, scheduler, scaler, training_state\n")
    for a, b in zip(t.model.state_dict().values(), u.model.state_dict().values()):
        assert torch.equal(a, b)
    assert u.optimizer.state_dict()["state"][0]["exp_avg"].equal(t.optimizer.state_dict()["state"][0]["exp_avg"])
    assert u.scheduler.state_dict() == t.scheduler.state_dict()
    assert (u.current_epoch, u.best_metric, u.training_history) == (4, 1.25, t.training_history)
