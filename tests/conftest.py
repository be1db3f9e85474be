import os
import sys

import pytest
import torch

# Tests import the in-place build from the repository root.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

# Keep every worker light: pytest-xdist runs several of them side by side.
torch.set_num_threads(2)


def cpu_autocast_state():
    """(enabled, dtype) of CPU autocast where the caller stands, through the
    API this PyTorch offers (the CPU-only queries are deprecated on 2.x)."""
    if hasattr(torch, "get_autocast_dtype"):
        return torch.is_autocast_enabled("cpu"), torch.get_autocast_dtype("cpu")
    return torch.is_autocast_cpu_enabled(), torch.get_autocast_cpu_dtype()


@pytest.fixture(autouse=True)
def bfloat16_cpu_training():
    """CPU training epochs under bfloat16 autocast on every CPU, so what the
    tests compare does not depend on whether this CPU computes bfloat16 fast.
    A test of the decision itself lifts the switch (precision._force_cpu_autocast)."""
    from tessarin.trainers import precision

    previous = precision._force_cpu_autocast(torch.bfloat16)
    yield
    precision._force_cpu_autocast(previous)
    precision._forget()


@pytest.fixture
def seeded():
    torch.manual_seed(0)
    return torch.Generator().manual_seed(0)


def compile_probe(name, source):
    """Builds a small C++ test module against csrc/ and imports it.

    The source file is rewritten only when it changes, so ninja reuses the last
    build across test processes (load_inline would rewrite it and recompile in
    every pytest-xdist worker); torch's build lock serialises concurrent builds.
    """
    from torch.utils.cpp_extension import load

    build_dir = os.path.join(ROOT, "build", "probe_" + name)
    os.makedirs(build_dir, exist_ok=True)
    path = os.path.join(build_dir, name + ".cpp")
    try:
        with open(path) as f:
            current = f.read()
    except OSError:
        current = None
    if current != source:
        tmp = f"{path}.{os.getpid()}"
        with open(tmp, "w") as f:
            f.write(source)
        os.replace(tmp, path)
    return load(name, sources=[path], extra_include_paths=[os.path.join(ROOT, "csrc")],
                extra_cflags=["-O0", "-g0", "-std=c++17"], build_directory=build_dir, verbose=False)
