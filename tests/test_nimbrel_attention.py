"""nimbrel.nn.rennacor.ScaledDotProductAttention and its Softmax companion."""
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

from nimbrel.nn.activation import Softmax
from nimbrel.nn.rennacor import ScaledDotProductAttention

from test_nimbrel_linear import numeric_grad


@pytest.fixture
def rng():
    return np.random.default_rng(0)


class RecordingSoftmax(Softmax):
    """A Softmax that keeps what it was given and counts its calls."""

    def __init__(self, dim=-1):
        super().__init__(dim=dim)
        self.inputs, self.forwards, self.backwards = [], 0, 0

    def forward(self, x):
        self.forwards += 1
        self.inputs.append(np.array(x))
        return super().forward(x)

    def backward(self, g):
        self.backwards += 1
        return super().backward(g)


def torch_attention(Q, K, V, mask, G):
    """Output and (dQ, dK, dV) of the same computation through autograd."""
    tQ, tK, tV = (torch.tensor(a, requires_grad=True) for a in (Q, K, V))
    scores = tQ @ tK.transpose(-1, -2) / np.sqrt(K.shape[-1])
    if mask is not None:
        scores = scores.masked_fill(torch.tensor(np.asarray(mask) != 0), -1e10)
    out = torch.softmax(scores, dim=-1) @ tV
    (out * torch.tensor(G)).sum().backward()
    return out.detach().numpy(), tQ.grad.numpy(), tK.grad.numpy(), tV.grad.numpy()


# ---------------------------------------------------------------- Softmax

def test_softmax_rows_are_distributions_even_for_huge_scores():
    x = np.array([[1000.0, 1001.0, 999.0], [-5.0, 0.0, 5.0]])
    y = Softmax(dim=-1).forward(x)
    np.testing.assert_allclose(y.sum(-1), 1.0)
    np.testing.assert_allclose(y, torch.softmax(torch.tensor(x), -1).numpy(), rtol=1e-12)


def test_softmax_fully_masked_row_is_uniform():
    x = np.array([[-1e10, -1e10, -1e10, -1e10], [0.0, -1e10, 1.0, -1e10]])
    y = Softmax(dim=-1).forward(x)
    assert np.isfinite(y).all()
    np.testing.assert_allclose(y[0], 0.25)
    assert y[1, 1] == 0.0 and y[1, 3] == 0.0


@pytest.mark.parametrize("dim", [-1, 0, 1])
def test_softmax_backward_matches_autograd(rng, dim):
    x = rng.standard_normal((3, 4, 5))
    g = rng.standard_normal((3, 4, 5))
    sm = Softmax(dim=dim)
    y = sm.forward(x)
    dx = sm.backward(g)
    tx = torch.tensor(x, requires_grad=True)
    ty = torch.softmax(tx, dim)
    (ty * torch.tensor(g)).sum().backward()
    np.testing.assert_allclose(y, ty.detach().numpy(), rtol=1e-12)
    np.testing.assert_allclose(dx, tx.grad.numpy(), atol=1e-12)
    assert dx.shape == x.shape


# ---------------------------------------------------------------- attention

def test_worked_example():
    Q = np.array([[1.0, 0.0]])
    K = np.array([[1.0, 0.0], [0.0, 1.0]])
    V = np.array([[1.0, 2.0], [3.0, 4.0]])
    att = ScaledDotProductAttention()
    att.softmax = RecordingSoftmax(dim=-1)
    out = att.forward(Q, K, V)
    np.testing.assert_allclose(att.softmax.inputs[0], [[0.7071, 0.0]], atol=5e-5)
    np.testing.assert_allclose(att.attention_scores, [[0.6698, 0.3302]], atol=5e-5)
    np.testing.assert_allclose(out, [[1.6605, 2.6605]], atol=5e-5)

    out = att.forward(Q, K, V, np.array([[False, True]]))
    assert att.softmax.inputs[1][0, 1] == -1e10
    np.testing.assert_array_equal(att.attention_scores, [[1.0, 0.0]])
    np.testing.assert_array_equal(out, [[1.0, 2.0]])


def test_construction():
    att = ScaledDotProductAttention()
    assert att.eps == 1e10 and isinstance(att.eps, float)
    assert isinstance(att.softmax, Softmax) and att.softmax.dim == -1
    assert list(vars(att)) == ["eps", "softmax"]


CASES = {
    # name: (Q shape, K shape, V shape, mask shape or None)
    "2d": ((3, 4), (5, 4), (5, 2), None),
    "2d masked": ((3, 4), (5, 4), (5, 2), (3, 5)),
    "batch heads": ((2, 3, 4, 6), (2, 3, 5, 6), (2, 3, 5, 7), None),
    "full mask": ((2, 3, 4, 6), (2, 3, 5, 6), (2, 3, 5, 7), (2, 3, 4, 5)),
    "key padding mask": ((2, 3, 4, 6), (2, 3, 5, 6), (2, 3, 5, 7), (2, 1, 1, 5)),
    "pair mask": ((2, 3, 4, 6), (2, 3, 5, 6), (2, 3, 5, 7), (4, 5)),
    "extra axis": ((2, 2, 3, 4, 6), (2, 2, 3, 5, 6), (2, 2, 3, 5, 3), (2, 1, 3, 4, 5)),
    "same length": ((2, 4, 6), (2, 4, 6), (2, 4, 6), (4, 4)),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_gradients_match_autograd(rng, case):
    q_shape, k_shape, v_shape, m_shape = case
    Q, K, V = (rng.standard_normal(s) for s in (q_shape, k_shape, v_shape))
    mask = None if m_shape is None else rng.random(m_shape) < 0.3
    att = ScaledDotProductAttention()
    out = att.forward(Q, K, V, mask)
    G = rng.standard_normal(out.shape)
    grads = att.backward(G)
    expected = torch_attention(Q, K, V, mask, G)
    np.testing.assert_allclose(out, expected[0], rtol=1e-10, atol=1e-12)
    for got, want, like in zip(grads, expected[1:], (Q, K, V)):
        assert got.shape == like.shape
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


def test_gradients_match_finite_differences(rng):
    Q, K, V = rng.standard_normal((2, 3, 4)), rng.standard_normal((2, 5, 4)), rng.standard_normal((2, 5, 3))
    mask = np.zeros((3, 5), dtype=bool)
    mask[0, 1] = mask[2, 4] = True
    G = rng.standard_normal((2, 3, 3))
    att = ScaledDotProductAttention()
    att.forward(Q, K, V, mask)
    dQ, dK, dV = att.backward(G)
    loss = lambda: float((ScaledDotProductAttention().forward(Q, K, V, mask) * G).sum())
    np.testing.assert_allclose(dQ, numeric_grad(loss, Q), atol=1e-7)
    np.testing.assert_allclose(dK, numeric_grad(loss, K), atol=1e-7)
    np.testing.assert_allclose(dV, numeric_grad(loss, V), atol=1e-7)


@pytest.mark.parametrize("m_shape", [(4, 5), (2, 1, 1, 5), (2, 3, 4, 5)])
def test_masked_scores_reach_the_softmax_as_minus_eps(rng, m_shape):
    Q, K, V = rng.standard_normal((2, 3, 4, 6)), rng.standard_normal((2, 3, 5, 6)), rng.standard_normal((2, 3, 5, 2))
    mask = rng.random(m_shape) < 0.4
    att = ScaledDotProductAttention()
    att.softmax = RecordingSoftmax()
    att.forward(Q, K, V, mask)
    seen = att.softmax.inputs[0]
    full = np.broadcast_to(mask, seen.shape)
    assert (seen[full] == -1e10).all()
    np.testing.assert_allclose(seen[~full], (Q @ K.swapaxes(-1, -2) / np.sqrt(6))[~full], rtol=1e-15)


def test_mask_kinds_give_identical_results(rng):
    # Boolean, 0/1 integer, float and non-contiguous masks must all select the
    # same positions, down to the last bit of every result.
    Q, K, V = rng.standard_normal((2, 3, 4, 6)), rng.standard_normal((2, 3, 5, 6)), rng.standard_normal((2, 3, 5, 2))
    mask = rng.random((2, 3, 4, 5)) < 0.4
    G = rng.standard_normal((2, 3, 4, 2))
    kinds = [mask, mask.astype(np.int64), mask.astype(np.float32),
             np.asfortranarray(mask), mask[:, :, :, ::-1].copy()[:, :, :, ::-1], mask.tolist()]
    results = []
    for m in kinds:
        att = ScaledDotProductAttention()
        out = att.forward(Q, K, V, m)
        results.append((out, att.attention_scores) + att.backward(G))
    for other in results[1:]:
        for a, b in zip(results[0], other):
            np.testing.assert_array_equal(a, b)


def test_no_mask_equals_all_false_mask(rng):
    Q, K, V = rng.standard_normal((2, 4, 3)), rng.standard_normal((2, 5, 3)), rng.standard_normal((2, 5, 3))
    a = ScaledDotProductAttention().forward(Q, K, V)
    b = ScaledDotProductAttention().forward(Q, K, V, np.zeros((4, 5), dtype=bool))
    np.testing.assert_array_equal(a, b)


def test_eps_is_read_at_every_masked_forward(rng):
    att = ScaledDotProductAttention()
    att.softmax = RecordingSoftmax()
    att.eps = 5.0
    att.forward(np.ones((1, 2)), np.ones((3, 2)), np.ones((3, 1)), np.array([[True, False, False]]))
    assert att.softmax.inputs[0][0, 0] == -5.0


@pytest.mark.parametrize("d_k, divisor", [(64, 8.0), (1, 1.0), (4, 2.0)])
def test_scores_are_scaled_by_the_root_of_the_key_width(rng, d_k, divisor):
    Q, K = rng.standard_normal((3, d_k)), rng.standard_normal((4, d_k))
    att = ScaledDotProductAttention()
    att.softmax = RecordingSoftmax()
    att.forward(Q, K, rng.standard_normal((4, 2)))
    np.testing.assert_allclose(att.softmax.inputs[0], Q @ K.T / divisor, rtol=1e-15)


def test_fully_masked_row_stays_finite(rng):
    Q, K, V = rng.standard_normal((3, 4)), rng.standard_normal((5, 4)), rng.standard_normal((5, 2))
    mask = np.zeros((3, 5), dtype=bool)
    mask[1] = True
    att = ScaledDotProductAttention()
    out = att.forward(Q, K, V, mask)
    np.testing.assert_allclose(att.attention_scores[1], 0.2)
    np.testing.assert_allclose(out[1], V.mean(0))
    assert all(np.isfinite(g).all() for g in att.backward(np.ones((3, 2))))


def test_caches_the_callers_arrays_and_calls_softmax_once(rng):
    Q, K, V = rng.standard_normal((2, 3, 4)), rng.standard_normal((2, 5, 4)), rng.standard_normal((2, 5, 6))
    att = ScaledDotProductAttention()
    sm = att.softmax = RecordingSoftmax()
    att.forward(Q, K, V)
    assert att.Q is Q and att.K is K and att.V is V
    assert att.attention_scores.shape == (2, 3, 5)
    weights = att.attention_scores.copy()
    dQ, dK, dV = att.backward(np.ones((2, 3, 6)))
    assert (dQ.shape, dK.shape, dV.shape) == (Q.shape, K.shape, V.shape)
    assert (sm.forwards, sm.backwards) == (1, 1)
    np.testing.assert_array_equal(att.attention_scores, weights)  # backward changed nothing
    # In-place changes to the caller's arrays reach the backward.
    V *= 2
    np.testing.assert_allclose(att.backward(np.ones((2, 3, 6)))[0], 2 * dQ)


def test_uniform_weights_spread_the_gradient_evenly(rng):
    L, S = 3, 4
    att = ScaledDotProductAttention()
    att.forward(np.zeros((L, 2)), rng.standard_normal((S, 2)), rng.standard_normal((S, 5)))
    np.testing.assert_allclose(att.attention_scores, 1 / S)
    np.testing.assert_allclose(att.backward(np.ones((L, 5)))[2], L / S)


def test_float32_inputs_stay_float32(rng):
    Q, K, V = (rng.standard_normal((2, 3, 4)).astype(np.float32) for _ in range(3))
    att = ScaledDotProductAttention()
    out = att.forward(Q, K, V, np.eye(3, dtype=bool))
    assert out.dtype == np.float32 and att.attention_scores.dtype == np.float32


INTEGER_CASES = {
    # name: (dtype of Q and K, dtype of V, mask shape or None)
    "int64": (np.int64, np.int64, None),
    "int32 masked": (np.int32, np.float64, (4, 5)),
    "uint8": (np.uint8, np.int16, (2, 1, 1, 5)),
    "bool": (np.bool_, np.float32, (4, 5)),
}


@pytest.mark.parametrize("case", INTEGER_CASES.values(), ids=INTEGER_CASES.keys())
def test_integer_queries_and_keys_are_promoted(rng, case):
    # Integer scores are divided as the plain NumPy expression divides them:
    # into a new floating-point array.
    qk_type, v_type, m_shape = case
    Q = rng.integers(0, 3, (2, 3, 4, 6)).astype(qk_type)
    K = rng.integers(0, 3, (2, 3, 5, 6)).astype(qk_type)
    V = rng.integers(-2, 3, (2, 3, 5, 2)).astype(v_type)
    mask = None if m_shape is None else rng.random(m_shape) < 0.3
    att = ScaledDotProductAttention()
    out = att.forward(Q, K, V, mask)

    scores = np.matmul(Q, np.swapaxes(K, -1, -2)) / np.sqrt(6)
    if mask is not None:
        scores = np.where(mask, -1e10, scores)
    weights = Softmax(dim=-1).forward(scores)
    np.testing.assert_array_equal(att.attention_scores, weights)
    np.testing.assert_array_equal(out, np.matmul(weights, V))
    assert out.dtype == np.matmul(weights, V).dtype

    G = rng.standard_normal(out.shape)
    grads = att.backward(G)
    assert [g.shape for g in grads] == [Q.shape, K.shape, V.shape]
    if qk_type is not np.bool_:  # a product of booleans is a logical one, not a count
        expected = torch_attention(*(a.astype(np.float64) for a in (Q, K, V)), mask, G)
        np.testing.assert_allclose(out, expected[0], rtol=1e-10, atol=1e-12)
        for got, want in zip(grads, expected[1:]):
            np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


def test_backward_before_forward():
    with pytest.raises(AttributeError):
        ScaledDotProductAttention().backward(np.ones((2, 2)))


def test_failing_forwards_keep_the_previous_weights(rng):
    att = ScaledDotProductAttention()
    att.forward(rng.standard_normal((2, 3)), rng.standard_normal((4, 3)), rng.standard_normal((4, 2)))
    weights = att.attention_scores

    Q = np.ones((2, 3))
    with pytest.raises(ValueError):  # a key with a single axis has no transpose
        att.forward(Q, np.ones(3), np.ones((3, 2)))
    assert att.Q is Q and att.attention_scores is weights
    with pytest.raises(ValueError):  # a mask that does not broadcast
        att.forward(np.ones((2, 3)), np.ones((4, 3)), np.ones((4, 2)), np.ones((3, 4), dtype=bool))
    assert att.attention_scores is weights


def test_module_needs_the_softmax():
    code = (
        "import sys, types\n"
        "sys.modules['nimbrel.nn.activation'] = types.ModuleType('nimbrel.nn.activation')\n"
        "try:\n"
        "    import nimbrel.nn.rennacor\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
    )
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True)
    assert out.stdout.startswith("ImportError"), out.stdout + out.stderr
