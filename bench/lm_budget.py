"""What a character language model learns in a fixed wall-clock budget: the
toolkit's recipe on text of real length against a plain PyTorch loop of the
same model, on the same data and threads.

    /usr/bin/python3 bench/lm_budget.py [--budget 180] [--threads 16] [--config ...]

1. Toolkit: the recipe of examples/configs/lm_passages.yaml (paragraphs of up
   to 1,000 characters), loaded and batched as examples/train_lm.py does it,
   trained by LMTrainer.train: its per-epoch validation and generation count in
   the budget. The number of epochs is planned from a short timing run that is
   not counted, so that the recipe's cosine schedule ends with the budget.
2. Plain: the same DecoderOnlyTransformer, same initial weights, trained by a
   bare loop (length-bucketed batches of the same size, the toolkit's CPU
   autocast: bf16 where it is fast, else float32; AdamW
   with the recipe's settings, linear warm-up over 100 updates, gradient
   clipping at 1) for as long as the toolkit trained. A reference for this
   benchmark only.

Both are then measured on the dev texts (not counted): character perplexity,
the exponential of the mean cross-entropy over every predicted position (each
character and the end of the text). Prints both, their ratio (toolkit / plain;
at most 1.0 is the target), updates per second and the share of padding.
"""
import os
import random
import time

import numpy as np
import torch
import torch.nn as nn

from common import (budget_setup, cpu_training_autocast, examples_module, in_scratch_folder, planned_trainer,
                    report_quality)

PAD, SOS, EOS, UNK = 0, 1, 2, 3


def read_texts(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".npy"))
    return ["".join(np.load(os.path.join(folder, n)).tolist()) for n in names]


def ids_of(text):
    """Printable ASCII after the four special ids, anything else unknown."""
    return [ord(c) - 28 if 32 <= ord(c) < 127 else UNK for c in text]


def text_batches(texts, batch_size):
    """(shifted, golden) id tensors of the texts, batch by batch in length order."""
    ids = [ids_of(t) for t in texts]
    order = sorted(range(len(ids)), key=lambda i: len(ids[i]))
    for first in range(0, len(order), batch_size):
        chosen = [ids[i] for i in order[first:first + batch_size]]
        shifted = nn.utils.rnn.pad_sequence([torch.tensor([SOS] + t) for t in chosen], batch_first=True)
        golden = nn.utils.rnn.pad_sequence([torch.tensor(t + [EOS]) for t in chosen], batch_first=True,
                                           padding_value=PAD)
        yield shifted, golden


@torch.no_grad()
def perplexity(model, texts, batch_size=16):
    """exp(mean cross-entropy over all predicted positions), in evaluation mode."""
    model.eval()
    total, count = 0.0, 0
    for shifted, golden in text_batches(texts, batch_size):
        logits, _ = model(shifted, target_lengths=(golden != PAD).sum(1))
        total += nn.functional.cross_entropy(logits.float().reshape(-1, logits.size(-1)), golden.reshape(-1),
                                             ignore_index=PAD, reduction="sum").item()
        count += int((golden != PAD).sum())
    return float(np.exp(total / count))


def new_model(config, vocab_size, seed):
    from tessarin.model import DecoderOnlyTransformer

    torch.manual_seed(seed)
    return DecoderOnlyTransformer(num_classes=vocab_size, **config["model"])


def toolkit_run(args, config, quiet):
    batching, examples = examples_module("batching"), examples_module("common")
    from tessarin.data.lorrimew import LMDataset
    from tessarin.data.tokenizer import QvTokenizer
    from tessarin.trainers.dremmick import LMTrainer

    data = config["data"]
    tokenizer = QvTokenizer()
    with quiet():
        train_set = LMDataset("train", data, tokenizer)
        dev_set = LMDataset("dev", data, tokenizer)
    lengths = examples.text_lengths(train_set)
    train_loader = examples.bucketed_loader(train_set, lengths, data["batch_size"], seed=args.seed)
    dev_loader = examples.bucketed_loader(dev_set, examples.text_lengths(dev_set), data["batch_size"], shuffle=False)

    def build(run_name, epochs):
        model = new_model(config, tokenizer.vocab_size, args.seed)
        examples.check_max_len(model, [train_set, dev_set], args.config)
        config["scheduler"].setdefault("cosine", {})["T_max"] = epochs
        trainer = LMTrainer(model, tokenizer, config, run_name, args.config, "cpu")
        examples.attach_optimisation(trainer, model, config, train_loader)
        return trainer

    trainer, epochs = planned_trainer(build, train_set, lengths, data["batch_size"], dev_loader, args.budget,
                                      quiet)
    with quiet():
        start = time.perf_counter()
        trainer.train(train_loader, dev_loader, epochs)
        elapsed = time.perf_counter() - start
        trainer.cleanup()
    batches = batching.LengthBucketBatchSampler(lengths, data["batch_size"], seed=args.seed).batches()
    return {"name": "toolkit", "elapsed": elapsed, "updates": epochs * len(train_loader),
            "padding": batching.padding_share(lengths, batches), "model": trainer.model}


def plain_run(args, config, budget):
    data = config["data"]
    texts = read_texts(os.path.join(args.root, "train"))
    ids = [ids_of(t) for t in texts]
    lengths = [len(t) + 1 for t in ids]
    model = new_model(config, 4 + 95, args.seed)
    settings = config["optimizer"]
    optimizer = torch.optim.AdamW(model.parameters(), lr=settings["lr"], weight_decay=settings["weight_decay"],
                                  betas=tuple(settings["adamw"]["betas"]))
    schedule = torch.optim.lr_scheduler.LambdaLR(optimizer, lambda step: min(1.0, (step + 1) / 100))
    rng = random.Random(args.seed)
    size = data["batch_size"]

    def buckets():
        order = list(range(len(ids)))
        rng.shuffle(order)
        order.sort(key=lengths.__getitem__)
        cut = [order[i:i + size] for i in range(0, len(order), size)]
        rng.shuffle(cut)
        return cut

    updates, padding = 0, []
    model.train()
    start = time.perf_counter()
    while time.perf_counter() - start < budget:
        epoch = buckets()
        padding.append(examples_module("batching").padding_share(lengths, epoch))
        for chosen in epoch:
            shifted = nn.utils.rnn.pad_sequence([torch.tensor([SOS] + ids[i]) for i in chosen], batch_first=True)
            golden = nn.utils.rnn.pad_sequence([torch.tensor(ids[i] + [EOS]) for i in chosen], batch_first=True)
            with cpu_training_autocast():
                logits, _ = model(shifted, target_lengths=torch.tensor([lengths[i] for i in chosen]))
            loss = nn.functional.cross_entropy(logits.float().reshape(-1, logits.size(-1)), golden.reshape(-1),
                                               ignore_index=PAD)
            loss.backward()
            nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            optimizer.step()
            schedule.step()
            optimizer.zero_grad(set_to_none=True)
            updates += 1
            if time.perf_counter() - start >= budget:
                break
    return {"name": "plain", "elapsed": time.perf_counter() - start, "updates": updates,
            "padding": float(np.mean(padding)), "model": model}


def main():
    args, config, quiet = budget_setup(__doc__.splitlines()[0], 180.0, "lm_passages.yaml", "model")
    dev_texts = read_texts(os.path.join(args.root, "dev"))
    runs = {}
    if args.which in ("both", "toolkit"):
        runs["toolkit"] = in_scratch_folder(lambda: toolkit_run(args, config, quiet))
    if args.which in ("both", "plain"):
        # The plain loop trains exactly as long as the toolkit did.
        runs["plain"] = plain_run(args, config, runs["toolkit"]["elapsed"] if "toolkit" in runs else args.budget)
    for run in runs.values():
        run["perplexity"] = perplexity(run["model"], dev_texts)
        print(f"{run['name']:8s} {run['elapsed']:6.1f} s  {run['updates']:5d} updates "
              f"({run['updates'] / run['elapsed']:.2f}/s)  padding {100 * run['padding']:4.1f} %  "
              f"dev character perplexity {run['perplexity']:.3f}", flush=True)
    if len(runs) == 2:
        report_quality(f"LM dev perplexity after {args.budget:.0f} s (toolkit vs plain)",
                       runs["toolkit"]["perplexity"], runs["plain"]["perplexity"], "", 3)


if __name__ == "__main__":
    main()
