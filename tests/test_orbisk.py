"""The data-loader verification report: exact text for speech, "test-clean" and
text loaders, the member-count check and how much of the loader it draws."""
import os

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

import tessarin.data.junnet as junnet
import tessarin.data.lorrimew as lorrimew
from tessarin.data.junnet import ASRDataset
from tessarin.data.lorrimew import LMDataset
from tessarin.data.orbisk import orbisk
from tessarin.data.tokenizer import QvTokenizer

EQ, HY = "=" * 50, "-" * 50
HEAD = [EQ, " " * 13 + "Dataloader Verification" + " " * 14, EQ]
CHECKING = "Checking shapes of the data..." + " " * 20


def lines(*parts):
    return "\n".join(parts) + "\n"


@pytest.fixture(autouse=True)
def quiet_progress(monkeypatch):
    for module in (junnet, lorrimew):
        monkeypatch.setattr(module, "tqdm", lambda iterable, **kw: iterable)


def speech_corpus(root, partition, frames, texts):
    os.makedirs(root / partition / "fbank")
    for i, t in enumerate(frames):
        np.save(root / partition / "fbank" / f"{i}.npy", np.ones((4, t), dtype=np.float32))
    if texts:
        os.makedirs(root / partition / "text")
        for i, text in enumerate(texts):
            np.save(root / partition / "text" / f"{i}.npy", np.array(list(text)))
    cfg = {"root": str(root), "norm": "none", "num_feats": 4, "specaug": False,
           "specaug_conf": {"time_mask_width_range": 2, "freq_mask_width_range": 2}}
    return ASRDataset(partition, cfg, QvTokenizer(), partition == "train-clean-100")


def report(capsys, loader):
    capsys.readouterr()
    assert orbisk(loader) is None
    return capsys.readouterr().out


def test_speech_training_loader(tmp_path, capsys):
    ds = speech_corpus(tmp_path, "train-clean-100", [7, 9, 3, 5, 2], ["abcd", "ab", "abcdefgh", "a", "abc"])
    out = report(capsys, DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn))
    assert out == lines(
        *HEAD,
        "Dataloader Partition     : train-clean-100",
        HY,
        "Number of Batches        : 3",
        "Batch Size               : 2",
        HY,
        CHECKING,
        "",
        "Feature Shape            : [2, 9, 4]",
        "Shifted Transcript Shape : [2, 5]",
        "Golden Transcript Shape  : [2, 5]",
        "Feature Lengths Shape    : [2]",
        "Transcript Lengths Shape : [2]",
        HY,
        "Max Feature Length       : 9",
        "Max Transcript Length    : 9",
        "Avg. Chars per Token     : 1.00",
        EQ)


def test_test_clean_loader(tmp_path, capsys):
    ds = speech_corpus(tmp_path, "test-clean", [3, 6, 4], None)
    out = report(capsys, DataLoader(ds, batch_size=16, collate_fn=ds.collate_fn))
    assert out == lines(
        *HEAD,
        "Dataloader Partition     : test-clean",
        HY,
        "Number of Batches        : 1",
        "Batch Size               : 16",
        HY,
        CHECKING,
        "",
        "Feature Shape            : [3, 6, 4]",
        "Feature Lengths Shape    : [3]",
        HY,
        "Max Feature Length       : 6",
        "Max Transcript Length    : 0",
        "Avg. Chars per Token     : 0.00",
        EQ)


def test_text_loader(tmp_path, capsys):
    os.makedirs(tmp_path / "lm")
    for i, text in enumerate(["hello", "hi", "greetings", "yo"]):
        np.save(tmp_path / "lm" / f"{i}.npy", np.array(list(text)))

    class TwoCharTokens(QvTokenizer):
        def encode(self, text):
            return super().encode(text)[::2]

    ds = LMDataset("lm", {"root": str(tmp_path)}, TwoCharTokens())
    out = report(capsys, DataLoader(ds, batch_size=3, collate_fn=ds.collate_fn))
    assert out == lines(
        *HEAD,
        "Dataloader Partition     : lm",
        HY,
        "Number of Batches        : 2",
        "Batch Size               : 3",
        HY,
        CHECKING,
        "",
        "Shifted Transcript Shape : [3, 6]",
        "Golden Transcript Shape  : [3, 6]",
        "Transcript Lengths Shape : [3]",
        HY,
        "Max Transcript Length    : 6",
        "Avg. Chars per Token     : 1.80",   # 18 characters in 10 tokens
        EQ)


class FakeLoader:
    """A loader-shaped object that counts the batches drawn from it."""

    def __init__(self, dataset, batches, batch_size=4):
        self.dataset, self.batches, self.batch_size, self.drawn = dataset, batches, batch_size, 0

    def __len__(self):
        return len(self.batches)

    def __iter__(self):
        for b in self.batches:
            self.drawn += 1
            yield b


class SpeechLike:
    partition, feat_max_len, text_max_len = "dev-clean", 11, 5

    def get_avg_chars_per_token(self):
        return 3.14159


def test_draws_at_most_two_batches(capsys):
    batch = (torch.zeros(4, 11, 2), None, None, torch.zeros(4), None)
    loader = FakeLoader(SpeechLike(), [batch] * 10)
    out = report(capsys, loader)
    assert loader.drawn == 2
    assert out.count("Feature Shape") == 1 and "Avg. Chars per Token     : 3.14\n" in out


def test_wrong_member_count_stops_the_report(capsys):
    loader = FakeLoader(SpeechLike(), [(torch.zeros(1, 2, 3), torch.zeros(1))])
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 5, got 2\)"):
        orbisk(loader)
    assert capsys.readouterr().out.endswith(CHECKING + "\n\n")


def test_empty_loader_and_unknown_dataset(capsys):
    class Bare:
        partition = "odd"

    out = report(capsys, FakeLoader(Bare(), [("anything",)], batch_size=None))
    assert out == lines(*HEAD, "Dataloader Partition     : odd", HY, "Number of Batches        : 1",
                        "Batch Size               : None", HY, CHECKING, "", HY, EQ)
    out = report(capsys, FakeLoader(SpeechLike(), []))
    assert out.endswith(lines(CHECKING, "", HY, "Avg. Chars per Token     : 3.14", EQ))


class Probed(torch.utils.data.Dataset):
    """A text dataset whose lookup of feat_max_len raises `error`."""

    def __init__(self, error):
        self.error = error
        self.partition, self.text_max_len = "dev", 3

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return torch.zeros(3, dtype=torch.long), torch.zeros(3, dtype=torch.long), torch.tensor(3)

    def __getattr__(self, name):
        raise (self.error if name == "feat_max_len" else AttributeError)(name)


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_an_error_from_an_attribute_lookup_passes_through(error, capsys):
    # Only AttributeError means the attribute is absent, as in Python's
    # hasattr; a Ctrl-C handled inside a __getattr__ ends the report.
    with pytest.raises(error, match="feat_max_len"):
        orbisk(DataLoader(Probed(error), batch_size=2))
    orbisk(DataLoader(Probed(AttributeError), batch_size=2))
    assert "Max Transcript Length" in capsys.readouterr().out
