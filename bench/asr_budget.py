"""What a speech recogniser learns in a fixed wall-clock budget: the toolkit's
demo recipe against a plain PyTorch recogniser, on the same data and threads.

    /usr/bin/python3 bench/asr_budget.py [--budget 300] [--threads 16] [--config ...]

1. Toolkit: the recipe of examples/configs/asr_demo.yaml, loaded and batched
   as examples/train_asr.py does it, trained by ASRTrainer.train (its
   per-epoch dev recognition, plots and checkpoints count in the budget). The
   number of epochs is planned from a short timing run that is not counted, so
   that the recipe's cosine schedule ends with the budget.
2. Plain: a recogniser written directly in torch.nn, a reference for this
   benchmark only: convolutional subsampling (64 channels, stride 2 in time and
   frequency, twice), sinusoidal positions, 4 pre-norm encoder and 2 decoder
   layers (d_model 256, 4 heads, d_ff 1024, no dropout, no SpecAugment), cross
   entropy with label smoothing 0.1 plus 0.3 x CTC, AdamW (lr 1e-3, betas
   0.9/0.98, weight decay 0.01) with a linear warm-up over 300 updates,
   gradient clipping at 5, length-bucketed batches of 32, under the toolkit's
   CPU autocast (bf16 where it is fast, else float32). It trains for as long
   as the toolkit did.

Both are then scored on the whole dev set by greedy search (not counted), with
the same character error rate. Prints the dev CERs, their ratio (toolkit /
plain; at most 1.0 is the target), updates per second and the share of padded
frames in the training batches. The demo corpus is built when it is missing.
"""
import math
import os
import random
import time

import numpy as np
import torch
import torch.nn as nn

from common import (budget_setup, cpu_training_autocast, examples_module, in_scratch_folder, planned_trainer,
                    report_quality, time_epochs)

PARTITIONS = ("train-clean-100", "dev-clean")


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        diagonal, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (ca != cb))
    return row[-1]


def cer(references, hypotheses):
    """Character error rate in percent over the whole list."""
    errors = sum(edit_distance(r, h) for r, h in zip(references, hypotheses))
    return 100.0 * errors / max(1, sum(len(r) for r in references))


def padding_share(lengths, batches):
    return examples_module("batching").padding_share(lengths, batches)


# ---------------------------------------------------------------------------
# Toolkit


def toolkit_run(args, config, quiet):
    """Trains the recipe through ASRTrainer.train for about args.budget seconds."""
    batching, examples = examples_module("batching"), examples_module("common")

    from tessarin.data.tokenizer import QvTokenizer
    from tessarin.model import EncoderDecoderTransformer
    from tessarin.trainers.brisvane import ASRTrainer

    data = config["data"]
    tokenizer = QvTokenizer()
    with quiet():
        train_loader, dev_loader = examples.speech_data(config, tokenizer, args.config, PARTITIONS)
    train_set = train_loader.dataset
    lengths = examples.speech_lengths(train_set)

    def build(run_name, epochs):
        torch.manual_seed(args.seed)
        model = EncoderDecoderTransformer(input_dim=data["num_feats"], num_classes=tokenizer.vocab_size,
                                          **config["model"])
        examples.check_max_len(model, [train_set, dev_loader.dataset], args.config)
        config["scheduler"].setdefault("cosine", {})["T_max"] = epochs
        trainer = ASRTrainer(model, tokenizer, config, run_name, args.config, "cpu")
        examples.attach_optimisation(trainer, model, config, train_loader)
        return trainer

    trainer, epochs = planned_trainer(build, train_set, lengths, data["batch_size"], dev_loader, args.budget,
                                      quiet)
    spent = {}
    with quiet():
        time_epochs(trainer, spent)
        start = time.perf_counter()
        trainer.train(train_loader, dev_loader, epochs)
        elapsed = time.perf_counter() - start
        records = trainer.recognize(dev_loader, {"num_batches": None, "beam_width": 1}, "greedy")
        trainer.cleanup()

    references = [r["target"] for r in records]
    hypotheses = [r["generated"] for r in records]
    batches = batching.LengthBucketBatchSampler(lengths, data["batch_size"], seed=args.seed).batches()
    return {
        "name": "toolkit", "elapsed": elapsed, "updates": epochs * len(train_loader), "epochs": epochs,
        "train": spent["train"], "validate": spent["validate"], "cer": cer(references, hypotheses),
        "padding": padding_share(lengths, batches), "utterances": epochs * len(train_set),
        "last_epoch_dev_cer": trainer.training_history[-1]["val"]["cer"],
    }


# ---------------------------------------------------------------------------
# Plain PyTorch reference

PAD, SOS, EOS = 0, 1, 2


def load_partition(root, partition):
    folder = os.path.join(root, partition)
    names = sorted(f for f in os.listdir(os.path.join(folder, "fbank")) if f.endswith(".npy"))
    feats = [np.load(os.path.join(folder, "fbank", n)).T.astype(np.float32) for n in names]
    texts = ["".join(np.load(os.path.join(folder, "text", n)).tolist()) for n in names]
    return feats, texts


def sinusoids(length, d):
    position = torch.arange(length, dtype=torch.float32)[:, None]
    rate = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-math.log(10000.0) / d))
    table = torch.zeros(length, d)
    table[:, 0::2] = torch.sin(position * rate)
    table[:, 1::2] = torch.cos(position * rate)
    return table


class PlainRecognizer(nn.Module):
    def __init__(self, num_feats, vocab, d=256, heads=4, d_ff=1024, enc_layers=4, dec_layers=2, channels=64):
        super().__init__()
        self.d = d
        self.subsample = nn.Sequential(nn.Conv2d(1, channels, 3, 2), nn.GELU(),
                                       nn.Conv2d(channels, channels, 3, 2), nn.GELU())
        self.subsample.to(memory_format=torch.channels_last)
        self.proj = nn.Linear(channels * self.reduce(self.reduce(num_feats)), d)
        self.register_buffer("pe", sinusoids(2048, d), persistent=False)
        layer = dict(d_model=d, nhead=heads, dim_feedforward=d_ff, dropout=0.0, activation="gelu",
                     batch_first=True, norm_first=True)
        self.encoder = nn.TransformerEncoder(nn.TransformerEncoderLayer(**layer), enc_layers,
                                             norm=nn.LayerNorm(d), enable_nested_tensor=False)
        self.ctc_head = nn.Linear(d, vocab)
        self.embed = nn.Embedding(vocab, d)
        self.decoder = nn.TransformerDecoder(nn.TransformerDecoderLayer(**layer), dec_layers, norm=nn.LayerNorm(d))
        self.out = nn.Linear(d, vocab)

    @staticmethod
    def reduce(n):
        return (n - 3) // 2 + 1

    def encode(self, feats, lengths):
        x = self.subsample(feats.unsqueeze(1).contiguous(memory_format=torch.channels_last))
        b, c, t, f = x.shape
        # The residual stream stays float32 under bf16 autocast.
        x = self.proj(x.permute(0, 2, 1, 3).reshape(b, t, c * f)).float() + self.pe[:t]
        lengths = self.reduce(self.reduce(lengths)).clamp(min=1)
        mask = torch.arange(t)[None, :] >= lengths[:, None]
        return self.encoder(x, src_key_padding_mask=mask), mask, lengths

    def decode(self, ids, memory, memory_mask, id_lengths=None):
        length = ids.size(1)
        x = self.embed(ids) + self.pe[:length]
        causal = torch.ones(length, length, dtype=torch.bool).triu(1)
        pad = None if id_lengths is None else torch.arange(length)[None, :] >= id_lengths[:, None]
        h = self.decoder(x, memory, tgt_mask=causal, tgt_key_padding_mask=pad, memory_key_padding_mask=memory_mask)
        return self.out(h)

    @torch.no_grad()
    def greedy(self, feats, lengths, max_len):
        memory, mask, _ = self.encode(feats, lengths)
        ids = torch.full((feats.size(0), 1), SOS, dtype=torch.long)
        done = torch.zeros(feats.size(0), dtype=torch.bool)
        for _ in range(max_len):
            step = self.decode(ids, memory, mask)[:, -1].argmax(-1)
            step = step.masked_fill(done, PAD)
            ids = torch.cat([ids, step[:, None]], dim=1)
            done |= step == EOS
            if done.all():
                break
        return ids[:, 1:]


class PlainUpdate:
    """One update of the plain recogniser: CE with label smoothing 0.1 plus
    0.3 x CTC under the toolkit's CPU autocast, AdamW (lr 1e-3, betas
    0.9/0.98, weight decay 0.01) with a linear warm-up over 300 updates,
    gradient clipping at 5."""

    def __init__(self, model):
        self.model = model
        self.optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3, betas=(0.9, 0.98), weight_decay=0.01)
        self.schedule = torch.optim.lr_scheduler.LambdaLR(self.optimizer, lambda step: min(1.0, (step + 1) / 300))
        self.ce = nn.CrossEntropyLoss(ignore_index=PAD, label_smoothing=0.1)
        self.ctc = nn.CTCLoss(blank=PAD, zero_infinity=True)

    def __call__(self, feats, feat_lengths, shifted, golden, id_lengths):
        model = self.model
        with cpu_training_autocast():
            memory, mask, enc_lengths = model.encode(feats, feat_lengths)
            logits = model.decode(shifted, memory, mask, id_lengths)
            log_probs = torch.log_softmax(model.ctc_head(memory).float(), -1).transpose(0, 1)
        loss = self.ce(logits.float().reshape(-1, logits.size(-1)), golden.reshape(-1))
        loss = loss + 0.3 * self.ctc(log_probs, golden, enc_lengths, id_lengths)
        loss.backward()
        nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        self.optimizer.step()
        self.schedule.step()
        self.optimizer.zero_grad(set_to_none=True)


def plain_run(args, budget):
    train_feats, train_texts = load_partition(args.root, PARTITIONS[0])
    dev_feats, dev_texts = load_partition(args.root, PARTITIONS[1])
    frames = np.concatenate(train_feats)
    mean, std = frames.mean(0), frames.std(0) + 1e-5
    norm = lambda f: torch.from_numpy((f - mean) / std)  # noqa: E731
    train_x, dev_x = [norm(f) for f in train_feats], [norm(f) for f in dev_feats]
    chars = sorted(set("".join(train_texts)))
    index = {c: i + 3 for i, c in enumerate(chars)}
    encode = lambda text: [index[c] for c in text if c in index]  # noqa: E731
    train_ids = [encode(t) for t in train_texts]
    lengths = [len(f) for f in train_x]

    def batch(indices, xs, ids):
        feats = nn.utils.rnn.pad_sequence([xs[i] for i in indices], batch_first=True)
        feat_lengths = torch.tensor([len(xs[i]) for i in indices])
        shifted = nn.utils.rnn.pad_sequence([torch.tensor([SOS] + ids[i]) for i in indices], batch_first=True)
        golden = nn.utils.rnn.pad_sequence([torch.tensor(ids[i] + [EOS]) for i in indices], batch_first=True)
        return feats, feat_lengths, shifted, golden, torch.tensor([len(ids[i]) + 1 for i in indices])

    rng = random.Random(args.seed)

    def buckets():
        order = list(range(len(lengths)))
        rng.shuffle(order)
        order.sort(key=lengths.__getitem__)
        cut = [order[i:i + 32] for i in range(0, len(order), 32)]
        rng.shuffle(cut)
        return cut

    torch.manual_seed(args.seed)
    model = PlainRecognizer(train_x[0].size(1), len(chars) + 3)
    update = PlainUpdate(model)

    updates, utterances, padding = 0, 0, []
    model.train()
    start = time.perf_counter()
    while time.perf_counter() - start < budget:
        epoch = buckets()
        padding.append(padding_share(lengths, epoch))
        for indices in epoch:
            update(*batch(indices, train_x, train_ids))
            updates += 1
            utterances += len(indices)
            if time.perf_counter() - start >= budget:
                break
    elapsed = time.perf_counter() - start

    model.eval()
    hypotheses = []
    inverse = {i: c for c, i in index.items()}
    longest = max(len(t) for t in dev_texts) + 10
    for first in range(0, len(dev_x), 32):
        indices = list(range(first, min(first + 32, len(dev_x))))
        feats = nn.utils.rnn.pad_sequence([dev_x[i] for i in indices], batch_first=True)
        out = model.greedy(feats, torch.tensor([len(dev_x[i]) for i in indices]), longest)
        for row in out.tolist():
            hypotheses.append("".join(inverse.get(i, "") for i in (row[:row.index(EOS)] if EOS in row else row)))
    return {"name": "plain", "elapsed": elapsed, "updates": updates, "train": elapsed, "validate": 0.0,
            "cer": cer(dev_texts, hypotheses), "padding": float(np.mean(padding)), "utterances": utterances}


def describe(run):
    return (f"{run['name']:8s} {run['elapsed']:6.1f} s  {run['updates']:5d} updates "
            f"({run['updates'] / run['elapsed']:.2f}/s overall, {run['updates'] / max(run['train'], 1e-9):.2f}/s "
            f"while training; {run['utterances'] / run['elapsed']:.1f} utterances/s)  "
            f"dev recognition in training {run['validate']:5.1f} s  padded frames {100 * run['padding']:4.1f} %  "
            f"dev CER {run['cer']:6.2f} %")


def main():
    args, config, quiet = budget_setup(__doc__.splitlines()[0], 300.0, "asr_demo.yaml", "recogniser")
    runs = {}
    if args.which in ("both", "toolkit"):
        runs["toolkit"] = in_scratch_folder(lambda: toolkit_run(args, config, quiet))
        print(describe(runs["toolkit"]) + f"  ({runs['toolkit']['epochs']} epochs; last epoch's "
              f"dev CER on its first batches {runs['toolkit']['last_epoch_dev_cer']:.2f} %)", flush=True)
    if args.which in ("both", "plain"):
        # The plain recogniser trains exactly as long as the toolkit did.
        runs["plain"] = plain_run(args, runs["toolkit"]["elapsed"] if "toolkit" in runs else args.budget)
        print(describe(runs["plain"]), flush=True)
    if len(runs) == 2:
        report_quality(f"ASR dev CER after {args.budget:.0f} s (toolkit vs plain)", runs["toolkit"]["cer"],
                       runs["plain"]["cer"], " %", 2)


if __name__ == "__main__":
    main()
