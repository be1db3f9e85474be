"""ASRDataset construction (with global statistics) and a full pass of items +
collate_fn over batches of 32, against the same work written in plain
Python/NumPy/PyTorch.

Corpus: 2,000 utterances of 80 bins x 300-1,500 frames, transcripts of 20-200
characters, written to a temporary folder.
"""
import contextlib
import io
import os
import shutil
import tempfile

import numpy as np
import torch
from torch.nn.utils.rnn import pad_sequence

from common import interleaved, report

import tessarin.data.junnet as junnet
from tessarin.data.junnet import ASRDataset
from tessarin.data.tokenizer import QvTokenizer

N_UTT, BINS, BATCH = 2000, 80, 32
LETTERS = list("abcdefghijklmnopqrstuvwxyz '")


def write_corpus(root):
    rng = np.random.default_rng(0)
    part = os.path.join(root, "train-clean-100")
    os.makedirs(os.path.join(part, "fbank"))
    os.makedirs(os.path.join(part, "text"))
    for i in range(N_UTT):
        frames = int(rng.integers(300, 1501))
        np.save(os.path.join(part, "fbank", f"{i:05d}.npy"), rng.normal(size=(BINS, frames)).astype(np.float32))
        text = rng.choice(LETTERS, size=int(rng.integers(20, 201)))
        np.save(os.path.join(part, "text", f"{i:05d}.npy"), text)


class PlainASRDataset(torch.utils.data.Dataset):
    """The straightforward Python version of the same loading and batching."""

    def __init__(self, partition, config, tokenizer):
        self.config, self.tokenizer = config, tokenizer
        self.pad_token, self.sos_token, self.eos_token = tokenizer.pad_id, tokenizer.sos_id, tokenizer.eos_id
        fdir = os.path.join(config["root"], partition, "fbank")
        tdir = os.path.join(config["root"], partition, "text")
        self.fbank_files = [os.path.join(fdir, f) for f in sorted(os.listdir(fdir)) if f.endswith(".npy")]
        self.text_files = [os.path.join(tdir, f) for f in sorted(os.listdir(tdir)) if f.endswith(".npy")]
        n = config["num_feats"]
        count, mean, m2 = 0, torch.zeros(n, dtype=torch.float64), torch.zeros(n, dtype=torch.float64)
        self.feats, self.transcripts_shifted, self.transcripts_golden = [], [], []
        for fpath, tpath in zip(self.fbank_files, self.text_files):
            feat = np.load(fpath)[:n]
            self.feats.append(feat)
            x = torch.FloatTensor(feat)
            count += x.shape[1]
            delta = x - mean.unsqueeze(1)
            mean += delta.sum(1) / count
            m2 += (delta * (x - mean.unsqueeze(1))).sum(1)
            ids = tokenizer.encode("".join(np.load(tpath, allow_pickle=True).tolist()))
            self.transcripts_shifted.append([self.sos_token] + ids)
            self.transcripts_golden.append(ids + [self.eos_token])
        self.global_mean = mean.float()
        self.global_std = torch.sqrt(m2 / (count - 1) + 1e-8).float()

    def __len__(self):
        return len(self.feats)

    def __getitem__(self, i):
        x = torch.FloatTensor(self.feats[i])
        x = (x - self.global_mean.unsqueeze(1)) / (self.global_std.unsqueeze(1) + 1e-8)
        return x, torch.LongTensor(self.transcripts_shifted[i]), torch.LongTensor(self.transcripts_golden[i])

    def collate_fn(self, batch):
        feats = [b[0].T for b in batch]
        shifted = [b[1] for b in batch]
        golden = [b[2] for b in batch]
        return (pad_sequence(feats, batch_first=True, padding_value=0.0),
                pad_sequence(shifted, batch_first=True, padding_value=self.pad_token),
                pad_sequence(golden, batch_first=True, padding_value=self.pad_token),
                torch.LongTensor([f.shape[0] for f in feats]),
                torch.LongTensor([len(s) for s in shifted]))


def full_pass(ds):
    def run():
        for start in range(0, len(ds), BATCH):
            ds.collate_fn([ds[i] for i in range(start, min(start + BATCH, len(ds)))])
    return run


def main():
    junnet.tqdm = lambda iterable, **kw: iterable  # no progress bar in timings
    tmp = tempfile.mkdtemp(prefix="tessarin-bench-")
    try:
        write_corpus(tmp)
        cfg = {"root": tmp, "norm": "global_mvn", "num_feats": BINS, "specaug": False,
               "specaug_conf": {"time_mask_width_range": 40, "freq_mask_width_range": 20}}
        tok = QvTokenizer()
        with contextlib.redirect_stdout(io.StringIO()):  # the loading lines
            t_ours, t_ref = interleaved(lambda: ASRDataset("train-clean-100", cfg, tok, True),
                                        lambda: PlainASRDataset("train-clean-100", cfg, tok), rounds=3, inner=1)
            ours = ASRDataset("train-clean-100", cfg, tok, True)
        ref = PlainASRDataset("train-clean-100", cfg, tok)
        worst = report("ASRDataset construction (global_mvn)", t_ours, t_ref, 1.0)
        torch.testing.assert_close(ours.global_std, ref.global_std)
        t_ours, t_ref = interleaved(full_pass(ours), full_pass(ref), rounds=3, inner=1)
        worst = max(worst, report("items + collate_fn, batches of 32", t_ours, t_ref, 1.0))
        return worst
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
