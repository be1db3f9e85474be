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


def plan_epochs(trainer, loader_of, batches, val_loader, batches_per_epoch, budget, k=10):
    """Epochs of trainer.train that fit `budget` seconds, from a timing run on
    a scratch trainer.

    loader_of(list of batches) makes a training loader over those batches. The
    same k batches run four times through the training epoch; the median of
    the last three passes (the first pays for new shapes) gives the time per
    batch, and one whole epoch of one batch
    gives the fixed cost of an epoch (validation, and plots, generated texts and
    checkpoints). A model this young validates and generates at full length, so
    the plan errs on the short side. Returns (epochs, seconds per batch,
    seconds per epoch besides the batches).
    """
    spent = {}
    time_epochs(trainer, spent)
    chosen = batches[:k]
    passes = []
    for _ in range(4):
        start = time.perf_counter()
        trainer._train_epoch(loader_of(chosen))
        passes.append((time.perf_counter() - start) / len(chosen))
    per_batch = sorted(passes[1:])[1]
    spent.clear()
    start = time.perf_counter()
    trainer.train(loader_of(chosen[:1]), val_loader, 1)
    per_epoch = max(0.0, time.perf_counter() - start - spent.get("train", 0.0))
    epochs = max(1, round(budget / (batches_per_epoch * per_batch + per_epoch)))
    return epochs, per_batch, per_epoch
