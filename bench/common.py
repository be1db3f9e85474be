"""Shared timing helpers for the benchmark scripts."""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)


def best_time(fn, repeat=7, warmup=2):
    """Median wall time of fn() over `repeat` runs after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def interleaved(ours, reference, rounds=9, inner=3):
    """Times two callables alternately (so machine noise hits both alike) and
    returns (median ours, median reference) in seconds per call."""
    ours(), reference()
    a, b = [], []
    for _ in range(rounds):
        a.append(best_time(ours, repeat=inner, warmup=0))
        b.append(best_time(reference, repeat=inner, warmup=0))
    a.sort(), b.sort()
    return a[len(a) // 2], b[len(b) // 2]


def cpu_training_autocast():
    """The autocast context the toolkit's CPU training epochs use (bfloat16
    where this PyTorch computes it fast on this CPU, else autocast off), for
    the plain references: a comparison is never bfloat16 against float32 by
    accident."""
    from tessarin.trainers import precision

    return precision.training_autocast("cpu")


def report_quality(name, ours, reference, unit, digits):
    """One ratio line for a quality measure where lower is better (an error
    rate, a perplexity): at most 1.0 is the target."""
    ratio = ours / reference
    print(f"{name:<40} ours {ours:8.{digits}f}{unit}  reference {reference:8.{digits}f}{unit}  "
          f"ratio {ratio:5.3f} (limit 1.00) {'ok' if ratio <= 1.0 else 'WORSE'}")
    return ratio


def report(name, ours, reference, limit):
    ratio = ours / reference
    status = "ok" if ratio <= limit else "SLOW"
    print(f"{name:<40} ours {ours * 1e3:9.2f} ms  reference {reference * 1e3:9.2f} ms  "
          f"ratio {ratio:5.3f} (limit {limit:.2f}) {status}")
    return ratio



# The example scripts' helpers, under names of their own (this folder has a
# `common` module too).
EXAMPLES = os.path.join(ROOT, "examples")


def examples_module(name):
    """examples/<name>.py, imported as examples_<name>."""
    import importlib.util

    key = f"examples_{name}"
    if key not in sys.modules:
        if EXAMPLES not in sys.path:
            sys.path.append(EXAMPLES)  # examples import each other by plain name
        spec = importlib.util.spec_from_file_location(key, os.path.join(EXAMPLES, f"{name}.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[key] = module
        spec.loader.exec_module(module)
    return sys.modules[key]


def ensure_demo_corpus(root=os.path.join(EXAMPLES, "data")):
    """Builds the demo corpus of examples/make_demo_data.py unless it is there."""
    import subprocess

    script = os.path.join(EXAMPLES, "make_demo_data.py")
    subprocess.run([sys.executable, script, "--root", root], check=True, stdout=subprocess.DEVNULL)


def apply_settings(config, settings):
    """SECTION.KEY=VALUE strings (YAML values) written into a nested config."""
    import yaml

    for setting in settings:
        key, value = setting.split("=", 1)
        *sections, name = key.split(".")
        place = config
        for section in sections:
            place = place.setdefault(section, {})
        place[name] = yaml.safe_load(value)
    return config


def time_epochs(trainer, spent):
    """Adds the seconds of the trainer's training and validation epochs to
    spent["train"] and spent["validate"] (wrappers on the instance)."""
    def timed(name, run):
        def epoch(loader):
            start = time.perf_counter()
            try:
                return run(loader)
            finally:
                spent[name] = spent.get(name, 0.0) + time.perf_counter() - start
        return epoch

    trainer._train_epoch = timed("train", trainer._train_epoch)
    trainer._validate_epoch = timed("validate", trainer._validate_epoch)


def plan_epochs(trainer, loader_of, batches, val_loader, budget):
    """Epochs of trainer.train that fit `budget` seconds, from a timing run on
    a scratch trainer.

    loader_of(list of batches) makes a training loader over those batches, the
    batches of one epoch. Two whole passes over them run through the training epoch; the second
    gives the time per batch (the first pays for every new shape, and a sample
    of the batches underestimated a real epoch by 20 to 50%). One whole epoch
    of one batch gives the fixed cost of an epoch (validation, and plots,
    generated texts and checkpoints). Returns (epochs, seconds per batch,
    seconds per epoch besides the batches).
    """
    spent = {}
    time_epochs(trainer, spent)
    for _ in range(2):
        start = time.perf_counter()
        trainer._train_epoch(loader_of(batches))
        per_batch = (time.perf_counter() - start) / len(batches)
    spent.clear()
    start = time.perf_counter()
    trainer.train(loader_of(batches[:1]), val_loader, 1)
    per_epoch = max(0.0, time.perf_counter() - start - spent.get("train", 0.0))
    epochs = max(1, round(budget / (len(batches) * per_batch + per_epoch)))
    return epochs, per_batch, per_epoch


def planned_trainer(build, train_set, lengths, batch_size, val_loader, budget, quiet):
    """The trainer for as many epochs as fit `budget` seconds, and that number.

    build(run_name, epochs) makes a trainer whose schedule spans `epochs`; a
    scratch one ("calibration") is timed by plan_epochs over length-bucketed
    batches of the training set, and the plan is printed.
    """
    import torch

    batching = examples_module("batching")

    def loader_of(batches):
        return torch.utils.data.DataLoader(train_set, batch_sampler=batches, collate_fn=train_set.collate_fn)

    batches = batching.LengthBucketBatchSampler(lengths, batch_size, seed=1).batches()
    with quiet():
        trainer = build("calibration", 1)
        epochs, per_batch, per_epoch = plan_epochs(trainer, loader_of, batches, val_loader, budget)
        trainer.cleanup()
    print(f"toolkit: {per_batch:.3f} s per batch, {per_epoch:.1f} s per epoch besides, "
          f"{epochs} epochs of {len(batches)} batches planned for {budget:.0f} s", flush=True)
    with quiet():
        return build("budget", epochs), epochs


def budget_setup(description, budget, config_name, what):
    """The command line shared by the budget benchmarks. Parses it, builds the
    demo corpus when it is missing, sets the threads and prints the header.
    Returns (args, the recipe's config with the --set changes, quiet), where
    quiet() hides the toolkit's console output unless --verbose."""
    import argparse
    import contextlib
    import io

    import torch

    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--budget", type=float, default=budget, help=f"seconds of training for each {what}")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--config", default=os.path.join(EXAMPLES, "configs", config_name))
    parser.add_argument("--which", choices=("both", "toolkit", "plain"), default="both")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--set", action="append", default=[], metavar="SECTION.KEY=VALUE",
                        help="change one setting of the recipe (repeatable), e.g. --set model.dropout=0.0")
    parser.add_argument("--verbose", action="store_true", help="show the toolkit's own console output")
    args = parser.parse_args()
    args.config = os.path.abspath(args.config)
    ensure_demo_corpus()
    torch.set_num_threads(args.threads)
    config = apply_settings(examples_module("config_check").load_config(args.config), args.set)
    args.root = config["data"]["root"]
    from tessarin.trainers import precision

    print(f"budget {args.budget:.0f} s, {args.threads} threads, recipe {os.path.relpath(args.config, ROOT)}"
          + "".join(f" {s}" for s in args.set) + f", CPU training in {precision.cpu_autocast_dtype()}", flush=True)

    def quiet():
        return contextlib.nullcontext() if args.verbose else contextlib.redirect_stdout(io.StringIO())

    return args, config, quiet


def in_scratch_folder(run):
    """run() with a temporary working folder (where the toolkit's experiment
    folders land), removed afterwards; returns what run() returns."""
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        old = os.getcwd()
        os.chdir(tmp)
        try:
            return run()
        finally:
            os.chdir(old)
