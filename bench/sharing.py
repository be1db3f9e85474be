"""How much a training step slows when a second training job shares the
machine: the toolkit's recipe (ASRTrainer._train_epoch over the recipe of
examples/configs/asr_demo.yaml) against the plain PyTorch recogniser of
asr_budget.py, on the same batches.

    /usr/bin/python3 bench/sharing.py [--batches 6] [--rounds 3]

Alone, each step runs on every core this process may use, one thread per core.
Shared, a second job (the plain recogniser training on random batches, forever)
runs on the second half of the cores with one thread per core, and the measured
process keeps to the first half, one thread per core: what the example scripts
do with `--threads 0` when a job is started under `taskset`. Prints the
slowdown (shared / alone) of each, and the ratio of the two slowdowns (toolkit /
plain; at most 1.0 is the target).

Without pinning, a job that keeps one thread per core of the whole machine while
another job runs on half of it collapses (OpenMP's parallel regions wait for
threads that share a core with the other job, for the toolkit and the plain
script alike); that case is not measured here (bench/README.md).
"""
import argparse
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import time

import torch

import asr_budget
from common import EXAMPLES, ensure_demo_corpus, examples_module, report_quality

SECOND_JOB = """
import sys, torch
sys.path.insert(0, {bench!r})
torch.set_num_threads({threads})
from asr_budget import PlainRecognizer, PlainUpdate
update = PlainUpdate(PlainRecognizer(80, 40))
feats, feat_lengths = torch.randn(32, 200, 80), torch.full((32,), 200)
ids, id_lengths = torch.randint(3, 40, (32, 30)), torch.full((32,), 30)
print("ready", flush=True)
while True:
    update(feats, feat_lengths, ids, ids, id_lengths)
"""


def pin(cores):
    """Every thread of this process (and the threads it starts later) onto `cores`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cores)
        except OSError:
            pass  # a thread that ended meanwhile
    torch.set_num_threads(len(cores))


def steps(args, quiet):
    """(toolkit step, plain step): callables that each run the chosen batches once."""
    examples = examples_module("common")
    from tessarin.data.tokenizer import QvTokenizer
    from tessarin.model import EncoderDecoderTransformer
    from tessarin.trainers.brisvane import ASRTrainer

    config_file = os.path.join(EXAMPLES, "configs", "asr_demo.yaml")
    config = examples_module("config_check").load_config(config_file)
    tokenizer = QvTokenizer()
    with quiet():
        train_loader, = examples.speech_data(config, tokenizer, config_file, ("train-clean-100",))
        torch.manual_seed(0)
        model = EncoderDecoderTransformer(input_dim=config["data"]["num_feats"],
                                          num_classes=tokenizer.vocab_size, **config["model"])
        trainer = ASRTrainer(model, tokenizer, config, "sharing", config_file, "cpu")
        examples.attach_optimisation(trainer, model, config, train_loader)
    batches = [batch for _, batch in zip(range(args.batches), train_loader)]

    class Batches(list):
        dataset = train_loader.dataset

    def toolkit():
        with quiet():
            trainer._train_epoch(Batches(batches))

    update = asr_budget.PlainUpdate(asr_budget.PlainRecognizer(config["data"]["num_feats"], tokenizer.vocab_size))

    def reference():
        for feats, shifted, golden, feat_lengths, text_lengths in batches:
            update(feats, feat_lengths, shifted, golden, text_lengths)

    return trainer, toolkit, reference


def timed(ours, reference, rounds, batches):
    """Median seconds per batch of each, run alternately."""
    ours(), reference()
    a, b = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        ours()
        middle = time.perf_counter()
        reference()
        a.append((middle - start) / batches)
        b.append((time.perf_counter() - middle) / batches)
    a.sort(), b.sort()
    return a[len(a) // 2], b[len(b) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=6, help="training batches per timed pass")
    parser.add_argument("--rounds", type=int, default=3, help="timed passes of each (median)")
    args = parser.parse_args()
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4:
        print(f"sharing: needs at least 4 cores, this process may use {len(cores)}; skipped")
        return
    first, second = set(cores[:len(cores) // 2]), set(cores[len(cores) // 2:])
    ensure_demo_corpus()
    torch.set_num_threads(len(cores))

    def quiet():
        return contextlib.redirect_stdout(io.StringIO())

    with tempfile.TemporaryDirectory() as tmp:
        old = os.getcwd()
        os.chdir(tmp)  # the toolkit's experiment folder lands here
        try:
            trainer, ours, reference = steps(args, quiet)
            alone = timed(ours, reference, args.rounds, args.batches)
            print(f"alone, {len(cores)} threads: toolkit {alone[0] * 1e3:.0f} ms/batch, "
                  f"plain {alone[1] * 1e3:.0f} ms/batch", flush=True)

            code = SECOND_JOB.format(bench=os.path.dirname(os.path.abspath(__file__)), threads=len(second))
            job = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                                   preexec_fn=lambda: os.sched_setaffinity(0, second))
            try:
                job.stdout.readline()  # "ready": the second job is training
                pin(first)
                shared = timed(ours, reference, args.rounds, args.batches)
            finally:
                job.kill()
                job.wait()
            trainer.cleanup()
        finally:
            os.chdir(old)
    print(f"shared, {len(first)} threads on cores {min(first)}-{max(first)}, second job on "
          f"{min(second)}-{max(second)}: toolkit {shared[0] * 1e3:.0f} ms/batch, plain {shared[1] * 1e3:.0f} ms/batch")
    report_quality("step slowdown with a second job (toolkit vs plain)", shared[0] / alone[0], shared[1] / alone[1],
                   " x", 2)


if __name__ == "__main__":
    main()
