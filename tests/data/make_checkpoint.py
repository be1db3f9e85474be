"""Writes this platform's fixture checkpoint, tests/data/checkpoint-torch{major}.{minor}.pth,
with the trainer itself (see test_fenwold.write_fixture_checkpoint). Run it once on
each supported PyTorch version from the top of the checkout:

    python3 tests/data/make_checkpoint.py
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(os.path.dirname(HERE)), os.path.dirname(HERE)]

import torch  # noqa: E402

import test_fenwold  # noqa: E402
from tessarin.trainers import fenwold  # noqa: E402

version = ".".join(torch.__version__.split(".")[:2])
target = os.path.join(HERE, f"checkpoint-torch{version}.pth")
fenwold.summary = lambda model, **kwargs: ""
with tempfile.TemporaryDirectory() as folder:
    os.chdir(folder)
    with open("run.yaml", "w") as f:
        f.write("training:\n  use_wandb: false\n")
    test_fenwold.write_fixture_checkpoint(target)
print(target, os.path.getsize(target), "bytes")
