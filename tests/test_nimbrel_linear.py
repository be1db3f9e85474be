"""nimbrel.nn.linear.Linear: affine layer with a manual backward pass."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch

from nimbrel.nn.linear import Linear


def numeric_grad(f, x, eps=1e-6):
    """Central differences of the scalar f() with respect to the array x (changed in place)."""
    grad = np.zeros_like(x, dtype=np.float64)
    for i in np.ndindex(x.shape):
        old = x[i]
        x[i] = old + eps
        up = f()
        x[i] = old - eps
        down = f()
        x[i] = old
        grad[i] = (up - down) / (2 * eps)
    return grad


REIMPORT_PRELUDE = """
import gc, importlib, sys, weakref
import numpy as np
import torch

def reimport(name):
    # Drops the module from sys.modules and imports it again; the old module
    # object must then be freed: the module keeps no reference to itself.
    old = weakref.ref(importlib.import_module(name))
    del sys.modules[name]
    gc.collect()
    module = importlib.import_module(name)
    gc.collect()
    assert old() is None, "the module dropped from sys.modules is still alive"
    return module
"""


def run_after_reimport(body):
    """Runs `body` (Python, using reimport(name)) in a child interpreter."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    script = REIMPORT_PRELUDE + textwrap.dedent(body) + "\nprint('OK')\n"
    done = subprocess.run([sys.executable, "-c", script], cwd=root, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.endswith("OK\n"), (done.returncode, done.stderr[-3000:])


@pytest.fixture
def rng():
    return np.random.default_rng(0)


def layer_with(rng, n_in, n_out):
    layer = Linear(n_in, n_out)
    layer.init_weights(rng.standard_normal((n_out, n_in)), rng.standard_normal(n_out))
    return layer


def test_worked_example():
    layer = Linear(2, 3)
    layer.init_weights(np.array([[1.0, 2], [3, 4], [5, 6]]), np.array([1.0, 0, -1]))
    np.testing.assert_array_equal(layer.forward([[1, 1]]), [[4, 7, 10]])
    dLdA = layer.backward(np.array([[1.0, 1, 1]]))
    np.testing.assert_array_equal(dLdA, [[9, 12]])
    np.testing.assert_array_equal(layer.dLdW, np.ones((3, 2)))
    np.testing.assert_array_equal(layer.dLdb, [1, 1, 1])
    assert dLdA is layer.dLdA


def test_fresh_layer_is_zero_and_has_no_cache():
    layer = Linear(4, 3)
    assert layer.W.shape == (3, 4) and layer.W.dtype == np.float64 and not layer.W.any()
    assert layer.b.shape == (3,) and layer.b.dtype == np.float64 and not layer.b.any()
    for name in ("A", "N", "ones", "dLdA", "dLdW", "dLdb", "in_features", "out_features"):
        assert not hasattr(layer, name)
    out = layer.forward(np.ones((2, 5, 4)))
    assert out.shape == (2, 5, 3) and not out.any()


@pytest.mark.parametrize("lead", [(), (1,), (7,), (2, 3), (2, 3, 4)])
def test_gradients_match_autograd(rng, lead):
    layer = layer_with(rng, 5, 3)
    A = rng.standard_normal(lead + (5,))
    G = rng.standard_normal(lead + (3,))
    Z = layer.forward(A)
    dLdA = layer.backward(G)

    rows = int(np.prod(lead)) if lead else 1
    assert layer.N == rows and layer.ones.shape == (rows, 1) and layer.ones.dtype == np.float64
    assert Z.shape == lead + (3,) and dLdA.shape == A.shape
    assert layer.dLdW.shape == (3, 5) and layer.dLdb.shape == (3,)

    tA = torch.tensor(A, requires_grad=True)
    tW = torch.tensor(layer.W, requires_grad=True)
    tb = torch.tensor(layer.b, requires_grad=True)
    tZ = torch.nn.functional.linear(tA, tW, tb)
    (tZ * torch.tensor(G)).sum().backward()
    np.testing.assert_allclose(Z, tZ.detach().numpy(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(dLdA, tA.grad.numpy(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(layer.dLdW, tW.grad.numpy(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(layer.dLdb, tb.grad.numpy(), rtol=1e-12, atol=1e-12)


def test_gradients_match_finite_differences(rng):
    layer = layer_with(rng, 3, 2)
    A = rng.standard_normal((2, 2, 3))
    G = rng.standard_normal((2, 2, 2))
    layer.forward(A)
    dLdA = layer.backward(G)
    loss = lambda: float((layer.forward(A) * G).sum())
    np.testing.assert_allclose(dLdA, numeric_grad(loss, A), atol=1e-7)
    dLdW, dLdb = layer.dLdW.copy(), layer.dLdb.copy()
    np.testing.assert_allclose(dLdW, numeric_grad(loss, layer.W), atol=1e-7)
    np.testing.assert_allclose(dLdb, numeric_grad(loss, layer.b), atol=1e-7)


def test_ones_gradient_sums_rows(rng):
    layer = layer_with(rng, 4, 3)
    A = rng.standard_normal((2, 5, 4))
    layer.forward(A)
    layer.backward(np.ones((2, 5, 3)))
    np.testing.assert_allclose(layer.dLdb, np.full(3, 10.0))
    np.testing.assert_allclose(layer.dLdW, np.tile(A.reshape(-1, 4).sum(0), (3, 1)))


@pytest.mark.parametrize(
    "A_dtype, W_dtype, b",
    [
        (np.float64, np.float64, [0.5, -0.0, 2.0]),
        (np.float64, np.float64, np.array([1, 0, -1], dtype=np.int64)),
        (np.float64, np.float64, np.array([0.25, -1.5, 3.0], dtype=np.float32)),
        (np.float64, np.float64, np.array([True, False, True])),
        (np.float32, np.float32, np.array([0.25, -1.5, 3.0], dtype=np.float32)),
        (np.int64, np.int64, np.array([1, 2, 3])),
        (np.float64, np.float64, np.array([[0.5], [-0.0], [2.0]])),
    ],
)
def test_output_is_exactly_the_product_with_the_column_of_ones(rng, A_dtype, W_dtype, b):
    # The bias enters as ones (N, 1) . b_row (1, out): the result must be that
    # very sum, bit for bit and in its dtype (float64 also for other inputs).
    W = (rng.standard_normal((3, 4)) * 4).astype(W_dtype)
    A = (rng.standard_normal((2, 5, 4)) * 4).astype(A_dtype)
    A[0, 0] = 0  # a zero row meets the -0.0 bias
    layer = Linear(4, 3)
    layer.init_weights(W, b)
    Z = layer.forward(A)
    b_row = np.reshape(b, (1, -1))
    expected = (A.reshape(-1, 4) @ W.T + np.ones((10, 1)) @ b_row).reshape(2, 5, -1)
    assert Z.dtype == expected.dtype == np.float64
    np.testing.assert_array_equal(Z, expected)
    assert np.array_equal(np.signbit(Z), np.signbit(expected))


def test_input_is_copied_and_lists_are_accepted():
    layer = Linear(2, 2)
    layer.init_weights(np.eye(2), np.zeros(2))
    A = np.array([[1.0, 2.0]])
    layer.forward(A)
    assert layer.A is not A
    A[0, 0] = 100.0
    layer.backward(np.ones((1, 2)))
    np.testing.assert_array_equal(layer.dLdW, [[1, 2], [1, 2]])

    layer.forward([[3, 4], [5, 6]])
    assert isinstance(layer.A, np.ndarray) and layer.A.shape == (2, 2)


def test_init_weights_keeps_the_callers_arrays():
    layer = Linear(2, 2)
    W, b = np.eye(2), np.zeros(2)
    assert layer.init_weights(W, b) is None
    assert layer.W is W and layer.b is b
    W[0, 1] = 1.0
    b[1] = 5.0
    np.testing.assert_array_equal(layer.forward(np.array([1.0, 2.0])), [3, 7])


def test_backward_uses_the_current_weight():
    layer = Linear(2, 2)
    layer.init_weights(np.eye(2), np.zeros(2))
    layer.forward(np.array([[1.0, 2.0]]))
    layer.init_weights(2 * np.eye(2), np.zeros(2))
    np.testing.assert_array_equal(layer.backward(np.array([[1.0, 1.0]])), [[2, 2]])


def test_bias_column_and_vector_agree(rng):
    W, b = rng.standard_normal((3, 2)), rng.standard_normal(3)
    A = rng.standard_normal((4, 2))
    G = rng.standard_normal((4, 3))
    outs = []
    for bias in (b, b.reshape(3, 1), b.reshape(1, 3)):
        layer = Linear(2, 3)
        layer.init_weights(W, bias)
        outs.append(layer.forward(A))
        layer.backward(G)
        assert layer.dLdb.shape == (3,)
    np.testing.assert_array_equal(outs[0], outs[1])
    np.testing.assert_array_equal(outs[0], outs[2])


def test_single_vector_input(rng):
    layer = layer_with(rng, 4, 3)
    Z = layer.forward(rng.standard_normal(4))
    assert Z.shape == (3,) and layer.N == 1
    assert layer.backward(np.ones(3)).shape == (4,)


def test_backward_before_forward_writes_nothing():
    layer = Linear(2, 3)
    with pytest.raises(AttributeError):
        layer.backward(np.ones((1, 3)))
    assert not hasattr(layer, "dLdA") and not hasattr(layer, "dLdW")


def test_forward_errors_keep_the_new_cache():
    layer = Linear(3, 2)
    with pytest.raises(ValueError):
        layer.forward(np.ones((4, 5)))  # width 5, weight expects 3
    assert layer.A.shape == (4, 5) and layer.N == 4 and layer.ones.shape == (4, 1)
    with pytest.raises(ValueError):
        layer.forward(np.ones((0, 3)))  # no rows: the output's last axis is undefined
    assert layer.A.shape == (0, 3) and layer.N == 0


@pytest.mark.parametrize("bad", [np.ones((4, 3)), np.ones((5, 2)), np.ones((2, 3, 2))])
def test_mismatched_gradient_writes_no_gradient(bad):
    layer = Linear(3, 2)
    layer.forward(np.ones((4, 3)))
    with pytest.raises(ValueError):
        layer.backward(bad)
    assert not hasattr(layer, "dLdA") and not hasattr(layer, "dLdW") and not hasattr(layer, "dLdb")
