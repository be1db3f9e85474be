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
