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
