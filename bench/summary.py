"""The model summary written at trainer construction (model_arch.txt) against
one plain forward pass of the same model on the same inputs.

Language model: examples/configs/lm_passages.yaml (max_len 1024, batches of
16), summarised by LMTrainer's construction; the reference is the model's
forward on the ids and lengths the summary makes (zeros of (16, 1024) and
(16,)). Speech model: examples/configs/asr_demo.yaml, summarised by
ASRTrainer's construction; the reference is the forward on four inputs drawn
like the summary's ((16, 1000, 80) features, (16, 100) ids and their lengths).
The forward references run as a plain inference would: evaluation mode, no
gradients; the second one with a no-op forward hook on every module, as the
summary needs to see each module's output (the speech front-end's fused path
then stands aside and its modules run one by one). The last line of each model
sets the summary against the same summary call with its pass in training mode
(what the built-in summary did before its pass ran in evaluation mode). Only
the summary call is timed, not the rest of the construction.

    /usr/bin/python3 bench/summary.py [--threads 4] [--rounds 5]
"""
import argparse
import contextlib
import io
import os
import time

import torch
import yaml

from common import EXAMPLES, in_scratch_folder, report

from tessarin.data.tokenizer import QvTokenizer
from tessarin.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from tessarin.trainers import fenwold
from tessarin.trainers.brisvane import ASRTrainer
from tessarin.trainers.dremmick import LMTrainer

REAL_SUMMARY = fenwold.summary
CALLS = []  # (seconds, keyword arguments) of each summary call of a trainer


def timed_summary(model, **kwargs):
    start = time.perf_counter()
    try:
        return REAL_SUMMARY(model, **kwargs)
    finally:
        CALLS.append((time.perf_counter() - start, kwargs))


def plain_forward(model, inputs, hooked=False):
    def run():
        mode = model.training
        handles = [m.register_forward_hook(lambda *args: None) for m in model.modules()] if hooked else []
        model.eval()
        try:
            with torch.no_grad():
                model(*inputs)
        finally:
            model.train(mode)
            for handle in handles:
                handle.remove()
    return run


def median(times):
    return sorted(times)[len(times) // 2]


def compare(name, trainer_class, model, config, config_file, inputs, rounds, limit):
    def construct():
        with contextlib.redirect_stdout(io.StringIO()):
            trainer_class(model, QvTokenizer(), config, "bench-summary", config_file, "cpu")
        return CALLS[-1][0]

    def in_training_mode():
        with contextlib.redirect_stdout(io.StringIO()):
            REAL_SUMMARY(model, **CALLS[-1][1], mode="train")

    references = {"forward": plain_forward(model, inputs), "hooked": plain_forward(model, inputs, hooked=True),
                  "training": in_training_mode}
    construct()  # the first of each pays for first use
    for reference in references.values():
        reference()
    times = {"summary": [], **{key: [] for key in references}}
    for _ in range(rounds):
        times["summary"].append(construct())
        for key, reference in references.items():
            start = time.perf_counter()
            reference()
            times[key].append(time.perf_counter() - start)
    ours = median(times["summary"])
    report(f"{name} / forward", ours, median(times["forward"]), limit)
    report(f"{name} / hooked forward", ours, median(times["hooked"]), 1.25)
    report(f"{name} / train-mode pass", ours, median(times["training"]), 1.1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    fenwold.summary = timed_summary
    print(f"{args.threads} threads, torch {torch.__version__}")
    vocab = QvTokenizer().vocab_size

    lm_file = os.path.join(EXAMPLES, "configs", "lm_passages.yaml")
    with open(lm_file) as f:
        lm_config = yaml.safe_load(f)
    torch.manual_seed(0)
    lm = DecoderOnlyTransformer(num_classes=vocab, **lm_config["model"])
    batch, length = lm_config["data"]["batch_size"], lm.max_len
    lm_inputs = (torch.zeros(batch, length, dtype=torch.long), torch.zeros(batch, dtype=torch.long))

    asr_file = os.path.join(EXAMPLES, "configs", "asr_demo.yaml")
    with open(asr_file) as f:
        asr_config = yaml.safe_load(f)
    data = asr_config["data"]
    asr = EncoderDecoderTransformer(input_dim=data["num_feats"], num_classes=vocab, **asr_config["model"])
    b = data["batch_size"]
    asr_inputs = (torch.randn(b, 1000, data["num_feats"]), torch.randint(0, vocab, (b, 100)),
                  torch.randint(500, 1000, (b,)), torch.randint(50, 100, (b,)))

    def run():
        compare(f"LM {batch}x{length} summary", LMTrainer, lm, lm_config, lm_file, lm_inputs, args.rounds, 1.25)
        # The front-end's modules one by one take about 1.4 times its fused path.
        compare(f"speech {b}x1000 summary", ASRTrainer, asr, asr_config, asr_file, asr_inputs, args.rounds, 1.6)

    in_scratch_folder(run)


if __name__ == "__main__":
    main()
