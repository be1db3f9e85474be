"""Shared pieces of the speech-trainer tests: a toy speech corpus whose
features spell their transcripts, a tiny EncoderDecoderTransformer, a run
configuration, and recording stand-ins for the progress bar and optimizer."""
import importlib
import os
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

from tessarin.data.junnet import ASRDataset
from tessarin.data.tokenizer import QvTokenizer
from tessarin.model import EncoderDecoderTransformer
from tessarin.trainers import brisvane, fenwold

BINS = 8
FRAMES_PER_CHAR = 4
ALPHABET = "abcde "

TRAIN_TEXTS = ["abc", "bad", "cab", "dead", "bead", "ace", "dab", "cede",
               "bed", "add", "a cab", "bee"]
DEV_TEXTS = ["dab", "bead", "cab", "ace", "add", "bed", "cede"]
TEST_TEXTS = ["bad", "ace", "dead"]

TOKENIZER = QvTokenizer()


def _patterns():
    rng = np.random.default_rng(1234)
    return {c: rng.normal(0.0, 1.0, size=BINS).astype(np.float32) for c in ALPHABET}


PATTERNS = _patterns()


def write_partition(root, partition, texts, with_text=True, seed=0):
    """fbank/<name>.npy (bins, frames): every character is a fixed pattern held
    for a few frames plus a little noise; text/<name>.npy character arrays."""
    rng = np.random.default_rng(seed)
    fbank = os.path.join(root, partition, "fbank")
    os.makedirs(fbank, exist_ok=True)
    if with_text:
        os.makedirs(os.path.join(root, partition, "text"), exist_ok=True)
    for i, text in enumerate(texts):
        frames = [PATTERNS[c] for c in text for _ in range(FRAMES_PER_CHAR)]
        frames += [np.zeros(BINS, np.float32)] * 4  # trailing silence
        x = np.stack(frames, axis=1) + rng.normal(0.0, 0.05, size=(BINS, len(frames)))
        np.save(os.path.join(fbank, f"utt{i:03d}.npy"), x.astype(np.float32))
        if with_text:
            np.save(os.path.join(root, partition, "text", f"utt{i:03d}.npy"), np.array(list(text)))


def make_corpus(root):
    write_partition(root, "train-clean-100", TRAIN_TEXTS, seed=0)
    write_partition(root, "dev-clean", DEV_TEXTS, seed=1)
    write_partition(root, "test-clean", TEST_TEXTS, with_text=False, seed=2)
    return root


def data_config(root):
    return {
        "root": str(root), "norm": "none", "num_feats": BINS, "specaug": False,
        "specaug_conf": {"time_mask_width_range": 2, "freq_mask_width_range": 2,
                         "apply_freq_mask": False, "num_freq_mask": 1,
                         "apply_time_mask": False, "num_time_mask": 1},
        "batch_size": 4, "NUM_WORKERS": 0,
    }


def datasets(root):
    cfg = data_config(root)
    return {
        "train": ASRDataset("train-clean-100", cfg, TOKENIZER, True),
        "dev": ASRDataset("dev-clean", cfg, TOKENIZER, False),
        "test": ASRDataset("test-clean", cfg, TOKENIZER, False),
    }


def loader(dataset, batch_size=4, count=None):
    """Ordered loader; `count` limits it to the first items."""
    sampler = None if count is None else list(range(count))
    return DataLoader(dataset, batch_size=batch_size, shuffle=False, sampler=sampler,
                      collate_fn=dataset.collate_fn)


def run_config(root, accumulation=1, loss=None):
    return {
        "training": {"use_wandb": False, "gradient_accumulation_steps": accumulation},
        "loss": {"label_smoothing": 0.0} if loss is None else loss,
        "data": data_config(root),
    }


def tiny_model(seed=0, layers=2, d_model=16, decoder_layers=None, dropout=0.0):
    torch.manual_seed(seed)
    return EncoderDecoderTransformer(
        input_dim=BINS, num_classes=TOKENIZER.vocab_size, time_reduction=2, reduction_method="lstm",
        d_model=d_model, num_heads=2, d_ff=2 * d_model, num_encoder_layers=layers,
        num_decoder_layers=layers if decoder_layers is None else decoder_layers, dropout=dropout,
        max_len=128)


class Bar:
    """Stands in for tqdm and records what the trainer shows."""

    def __init__(self, registry, **kwargs):
        self.kwargs, self.postfixes, self.updates, self.closed = kwargs, [], 0, False
        registry.append(self)

    def set_postfix(self, **kwargs):
        self.postfixes.append(kwargs)

    def update(self, n=1):
        self.updates += n

    def close(self):
        self.closed = True


class CountingSGD(torch.optim.SGD):
    """SGD that counts its steps and how its gradients were cleared."""

    def __init__(self, params, lr=0.0):
        super().__init__(params, lr=lr)
        self.steps, self.clears = 0, []

    def step(self, closure=None):
        self.steps += 1
        return super().step(closure)

    def zero_grad(self, set_to_none=False):
        self.clears.append(set_to_none)
        super().zero_grad(set_to_none=set_to_none)


class CountingScheduler:
    """A step-based scheduler stand-in."""

    def __init__(self):
        self.calls = []

    def step(self, *args):
        self.calls.append(args)

    def state_dict(self):
        return {}


def reimported(monkeypatch, module):
    """Drops `module` from sys.modules and imports it again: a new module object
    holding a copy of the old namespace (same classes), as CPython re-imports a
    single-phase extension module. The old module is put back after the test."""
    package_name, _, short = module.__name__.rpartition(".")
    monkeypatch.delitem(sys.modules, module.__name__)
    monkeypatch.setattr(sys.modules[package_name], short, module)
    fresh = importlib.import_module(module.__name__)
    assert fresh is not module and fresh.BaseTrainer is module.BaseTrainer
    return fresh


# Fixtures shared by the test modules that import them.


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    return datasets(make_corpus(tmp_path_factory.mktemp("corpus")))


@pytest.fixture
def bars(monkeypatch):
    made = []
    monkeypatch.setattr(brisvane, "tqdm", lambda **kw: Bar(made, **kw))
    return made


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "run.yaml").write_text("training: {}\n")
    # The model summary runs the model on 1,000 frames: not needed here.
    monkeypatch.setattr(fenwold, "summary", lambda model, **kw: "SUMMARY")
    return tmp_path


def make_trainer(workdir, accumulation=1, loss=None, model=None, cls=brisvane.ASRTrainer):
    config = run_config(workdir, accumulation, loss)
    return cls(model if model is not None else tiny_model(), TOKENIZER, config, "run", "run.yaml", "cpu")


# Mistakes refused before the first epoch.


def folder_bytes(root):
    """Every file under `root`, with its bytes."""
    root = Path(root)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def forward_calls(model):
    """A list that grows by one at every forward call of `model`."""
    calls = []
    model.register_forward_pre_hook(lambda module, inputs: calls.append(1))
    return calls


CHECKPOINT_FOLDER_MISTAKES = ["removed", "under a file", "read-only"]


def break_checkpoint_folder(trainer, how):
    """Makes the trainer's checkpoints folder unusable in one of the ways of
    CHECKPOINT_FOLDER_MISTAKES; returns the error kind expected and the folder.
    Only "read-only" depends on permissions, which root ignores."""
    folder = trainer.checkpoint_dir
    if how == "removed":
        shutil.rmtree(folder)
        return FileNotFoundError, folder
    if how == "under a file":
        blocker = folder.parent / "a-file"
        blocker.write_text("not a folder")
        trainer.checkpoint_dir = blocker / "checkpoints"
        return NotADirectoryError, trainer.checkpoint_dir
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only folders")
    folder.chmod(0o555)
    return PermissionError, folder


def train_into_broken_checkpoint_folder(trainer, how, train_loader, val_loader):
    """train() with the checkpoints folder made unusable (`how`): the error
    names the folder, as the kind the mistake gives, its cause of that kind."""
    kind, folder = break_checkpoint_folder(trainer, how)
    try:
        with pytest.raises(OSError) as info:
            trainer.train(train_loader, val_loader, 1)
    finally:
        if how == "read-only":
            folder.chmod(0o755)
    error = info.value
    assert type(error) is kind and error.filename == str(folder)
    assert str(error).startswith(f"[Errno {error.errno}] Cannot write checkpoints into the checkpoints folder (")
    assert isinstance(error.__cause__, kind)
