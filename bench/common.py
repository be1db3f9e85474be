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
