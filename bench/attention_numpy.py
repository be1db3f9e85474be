"""Forward + backward of nimbrel's MultiHeadAttention against the same
computation written directly in NumPy: the same affine layers (input copy,
bias through the column of ones), the same merged mask and in-place scaling,
with a textbook softmax.

Size: batch 8, lengths 128, embed 256, 8 heads, float64, with a key padding
mask and a causal attention mask.

Both sides run on the same BLAS. Unless OMP_NUM_THREADS is set, it is limited
to 4 threads: the per-head products are small, and on a shared machine a full
OpenMP team spends more time waiting for busy cores than computing, which
drowns the comparison in noise.
"""
import os

os.environ.setdefault("OMP_NUM_THREADS", "4")

import numpy as np  # noqa: E402  (after the thread setting, which BLAS reads on load)

from common import interleaved, report  # noqa: E402

from nimbrel.nn.nestaric import MultiHeadAttention  # noqa: E402

N, L, E, H = 8, 128, 256, 8
D = E // H


class PlainLinear:
    """The affine layer, step for step, in plain NumPy."""

    def __init__(self, W, b):
        self.W, self.b = W, b

    def forward(self, A):
        self.A = np.array(A)
        A2 = self.A.reshape(-1, self.A.shape[-1])
        self.N = A2.shape[0]
        self.ones = np.ones((self.N, 1))
        Z = A2 @ self.W.T + self.ones @ self.b.reshape(1, -1)
        return Z.reshape(*self.A.shape[:-1], -1)

    def backward(self, dLdZ):
        dZ = dLdZ.reshape(-1, dLdZ.shape[-1])
        self.dLdA = (dZ @ self.W).reshape(self.A.shape)
        self.dLdW = dZ.T @ self.A.reshape(-1, self.A.shape[-1])
        self.dLdb = (dZ.T @ self.ones).reshape(-1)
        return self.dLdA


class PlainAttention:
    """Scaled dot-product attention with a textbook softmax, in plain NumPy."""

    def forward(self, Q, K, V, mask=None):
        self.V, self.K, self.Q = V, K, Q
        scores = Q @ K.swapaxes(-1, -2)
        scores /= np.sqrt(K.shape[-1])
        if mask is not None:
            scores = np.where(mask, -1e10, scores)
        e = np.exp(scores - scores.max(-1, keepdims=True))
        self.weights = e / e.sum(-1, keepdims=True)
        return self.weights @ V

    def backward(self, d_out):
        P = self.weights
        d_V = P.swapaxes(-1, -2) @ d_out
        d_P = d_out @ self.V.swapaxes(-1, -2)
        d_scores = P * (d_P - (d_P * P).sum(-1, keepdims=True))
        d_scores = d_scores / np.sqrt(self.K.shape[-1])
        return d_scores @ self.K, d_scores.swapaxes(-1, -2) @ self.Q, d_V


class PlainMHA:
    """Multi-head attention with a manual backward, in plain NumPy."""

    def __init__(self, params):
        self.q_proj, self.k_proj, self.v_proj, self.out_proj = (
            PlainLinear(params[i], params[i + 1]) for i in range(0, 8, 2))
        self.attention = PlainAttention()

    def split(self, x):
        return x.reshape(self.N, x.shape[1], H, -1).transpose(0, 2, 1, 3)

    def join(self, x):
        return x.transpose(0, 2, 1, 3).reshape(self.N, x.shape[2], -1)

    def forward(self, query, key, value, key_padding_mask, attn_mask):
        self.N, self.L, self.S = query.shape[0], query.shape[1], key.shape[1]
        q = self.split(self.q_proj.forward(query))
        k = self.split(self.k_proj.forward(key))
        v = self.split(self.v_proj.forward(value))
        full = (self.N, H, self.L, self.S)
        mask = np.logical_or(np.broadcast_to(key_padding_mask[:, None, None, :], full),
                             np.broadcast_to(attn_mask[None, None], full))
        return self.out_proj.forward(self.join(self.attention.forward(q, k, v, mask)))

    def backward(self, d_out):
        d = self.split(self.out_proj.backward(d_out))
        d_q, d_k, d_v = self.attention.backward(d)
        return (self.q_proj.backward(self.join(d_q)), self.k_proj.backward(self.join(d_k)),
                self.v_proj.backward(self.join(d_v)))


def main():
    rng = np.random.default_rng(0)
    params = []
    for _ in range(4):
        params += [rng.standard_normal((E, E)) / np.sqrt(E), rng.standard_normal(E) * 0.1]
    x = rng.standard_normal((N, L, E))
    mem = rng.standard_normal((N, L, E))
    pad = np.zeros((N, L), dtype=bool)
    pad[:, -16:] = True
    causal = np.triu(np.ones((L, L), dtype=bool), 1)
    d_out = rng.standard_normal((N, L, E))

    ours = MultiHeadAttention(E, H)
    ours.init_weights(*params)
    plain = PlainMHA(params)

    def run_ours():
        ours.forward(x, mem, mem, pad, causal)
        return ours.backward(d_out)

    def run_plain():
        plain.forward(x, mem, mem, pad, causal)
        return plain.backward(d_out)

    # Both compute the same thing before either is timed.
    for a, b in zip(run_ours(), run_plain()):
        assert np.allclose(a, b, atol=1e-10)
    for name in ("q_proj", "k_proj", "v_proj", "out_proj"):
        for grad in ("dLdW", "dLdb"):
            assert np.allclose(getattr(getattr(ours, name), grad),
                               getattr(getattr(plain, name), grad), atol=1e-10)

    t_ours, t_plain = interleaved(run_ours, run_plain, rounds=21, inner=3)
    return report("MultiHeadAttention fwd+bwd (float64)", t_ours, t_plain, 1.0)


if __name__ == "__main__":
    main()
