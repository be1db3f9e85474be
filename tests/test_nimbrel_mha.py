"""nimbrel.nn.nestaric.MultiHeadAttention: projections, heads, masks, gradients."""
import numpy as np
import pytest
import torch

from nimbrel.nn.linear import Linear
from nimbrel.nn.nestaric import MultiHeadAttention
from nimbrel.nn.rennacor import ScaledDotProductAttention

from test_nimbrel_linear import numeric_grad, run_after_reimport


@pytest.fixture
def rng():
    return np.random.default_rng(0)


def random_weights(rng, E):
    params = []
    for _ in range(4):
        params += [rng.standard_normal((E, E)) / np.sqrt(E), rng.standard_normal(E) * 0.5]
    return params


def built(rng, E, H):
    mha = MultiHeadAttention(E, H)
    mha.init_weights(*random_weights(rng, E))
    return mha


def torch_reference(mha, query, key, value, kpm, am, G):
    """Output, input gradients and projection gradients from torch.nn.MultiheadAttention."""
    E = mha.embed_dim
    ref = torch.nn.MultiheadAttention(E, mha.num_heads, batch_first=True, dtype=torch.float64)
    with torch.no_grad():
        ref.in_proj_weight.copy_(torch.tensor(np.concatenate([mha.q_proj.W, mha.k_proj.W, mha.v_proj.W])))
        ref.in_proj_bias.copy_(torch.tensor(np.concatenate([mha.q_proj.b, mha.k_proj.b, mha.v_proj.b])))
        ref.out_proj.weight.copy_(torch.tensor(mha.out_proj.W))
        ref.out_proj.bias.copy_(torch.tensor(mha.out_proj.b))
    q, k, v = (torch.tensor(a, requires_grad=True) for a in (query, key, value))
    as_mask = lambda m: None if m is None else torch.tensor(np.asarray(m) != 0)
    out, _ = ref(q, k, v, key_padding_mask=as_mask(kpm), attn_mask=as_mask(am), need_weights=False)
    (out * torch.tensor(G)).sum().backward()
    wg, bg = ref.in_proj_weight.grad.numpy(), ref.in_proj_bias.grad.numpy()
    params = {
        "q_proj": (wg[:E], bg[:E]), "k_proj": (wg[E:2 * E], bg[E:2 * E]), "v_proj": (wg[2 * E:], bg[2 * E:]),
        "out_proj": (ref.out_proj.weight.grad.numpy(), ref.out_proj.bias.grad.numpy()),
    }
    return out.detach().numpy(), (q.grad.numpy(), k.grad.numpy(), v.grad.numpy()), params


def make_masks(rng, N, L, S, kind):
    kpm = am = None
    if kind in ("key", "both", "ints"):
        kpm = np.zeros((N, S), dtype=bool)
        kpm[:, -1] = True
        kpm[0, 1] = True
    if kind in ("pair", "both", "ints"):
        am = rng.random((L, S)) < 0.3
        am[:, 0] = False  # every query keeps one key
    if kind == "ints":
        kpm, am = kpm.astype(np.int64), am.astype(np.int64)
    return kpm, am


CASES = [
    # (N, L, S, E, H, masks)
    (2, 5, 5, 8, 2, None),
    (2, 5, 5, 8, 2, "key"),
    (2, 5, 5, 8, 2, "pair"),
    (2, 4, 6, 8, 4, "both"),
    (3, 3, 7, 12, 3, "ints"),
    (2, 4, 3, 6, 1, "both"),
]


@pytest.mark.parametrize("N, L, S, E, H, masks", CASES)
def test_matches_torch_multihead_attention(rng, N, L, S, E, H, masks):
    mha = built(rng, E, H)
    query, key, value = rng.standard_normal((N, L, E)), rng.standard_normal((N, S, E)), rng.standard_normal((N, S, E))
    kpm, am = make_masks(rng, N, L, S, masks)
    out = mha.forward(query, key, value, kpm, am)
    G = rng.standard_normal((N, L, E))
    grads = mha.backward(G)
    want_out, want_grads, want_params = torch_reference(mha, query, key, value, kpm, am, G)

    assert isinstance(grads, tuple) and len(grads) == 3
    np.testing.assert_allclose(out, want_out, rtol=1e-10, atol=1e-12)
    for got, want, like in zip(grads, want_grads, (query, key, value)):
        assert got.shape == like.shape
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    for name, (dW, db) in want_params.items():
        layer = getattr(mha, name)
        np.testing.assert_allclose(layer.dLdW, dW, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(layer.dLdb, db, rtol=1e-9, atol=1e-12)
    assert (mha.N, mha.L, mha.S, mha.E) == (N, L, S, E)


@pytest.mark.parametrize("masks", [None, "both"])
def test_gradients_match_finite_differences(rng, masks):
    N, L, S, E, H = 2, 3, 4, 4, 2
    mha = built(rng, E, H)
    query, key, value = rng.standard_normal((N, L, E)), rng.standard_normal((N, S, E)), rng.standard_normal((N, S, E))
    kpm, am = make_masks(rng, N, L, S, masks)
    G = rng.standard_normal((N, L, E))
    mha.forward(query, key, value, kpm, am)
    d_query, d_key, d_value = mha.backward(G)
    dWk, dbo = mha.k_proj.dLdW.copy(), mha.out_proj.dLdb.copy()

    probe = MultiHeadAttention(E, H)
    probe.init_weights(mha.q_proj.W, mha.q_proj.b, mha.k_proj.W, mha.k_proj.b,
                       mha.v_proj.W, mha.v_proj.b, mha.out_proj.W, mha.out_proj.b)
    loss = lambda: float((probe.forward(query, key, value, kpm, am) * G).sum())
    for got, x in ((d_query, query), (d_key, key), (d_value, value), (dWk, mha.k_proj.W), (dbo, mha.out_proj.b)):
        np.testing.assert_allclose(got, numeric_grad(loss, x), atol=1e-7)


def test_construction():
    mha = MultiHeadAttention(8, 2)
    assert list(vars(mha)) == ["embed_dim", "num_heads", "attention", "q_proj", "k_proj", "v_proj", "out_proj"]
    assert mha.embed_dim == 8 and mha.num_heads == 2
    assert isinstance(mha.attention, ScaledDotProductAttention)
    layers = [mha.q_proj, mha.k_proj, mha.v_proj, mha.out_proj]
    assert len({id(layer) for layer in layers}) == 4
    for layer in layers:
        assert isinstance(layer, Linear)
        assert layer.W.shape == (8, 8) and not layer.W.any() and layer.b.shape == (8,) and not layer.b.any()
    for name in ("N", "L", "S", "E"):
        assert not hasattr(mha, name)


@pytest.mark.parametrize("args, error, message", [
    ((10, 4), ValueError, "embed_dim must be divisible by num_heads"),
    ((10, 0), ZeroDivisionError, None),
])
def test_constructor_errors_set_nothing(args, error, message):
    with pytest.raises(error) as info:
        MultiHeadAttention(*args)
    if message is not None:
        assert str(info.value) == message
    obj = MultiHeadAttention.__new__(MultiHeadAttention)
    with pytest.raises(error):
        obj.__init__(*args)
    assert vars(obj) == {}


def test_init_weights_hands_each_pair_to_its_layer(rng):
    mha = MultiHeadAttention(4, 2)
    params = random_weights(rng, 4)
    assert mha.init_weights(*params) is None
    for i, name in enumerate(("q_proj", "k_proj", "v_proj", "out_proj")):
        layer = getattr(mha, name)
        assert layer.W is params[2 * i] and layer.b is params[2 * i + 1]


def test_split_and_concat_heads(rng):
    mha = MultiHeadAttention(6, 3)
    mha.N = 2
    x = rng.standard_normal((2, 5, 6))
    heads = mha._split_heads(x)
    assert heads.shape == (2, 3, 5, 2)
    for h in range(3):
        np.testing.assert_array_equal(heads[:, h], x[:, :, 2 * h:2 * h + 2])
    np.testing.assert_array_equal(mha._concat_heads(heads), x)
    assert mha._concat_heads(heads).shape == (2, 5, 6)


def test_merge_masks(rng):
    mha = MultiHeadAttention(4, 2)
    mha.N, mha.L, mha.S = 2, 3, 4
    kpm = np.array([[0, 0, 1, 1], [1, 0, 0, 0]], dtype=bool)
    am = np.triu(np.ones((3, 4), dtype=bool), 1)

    assert mha._merge_masks(None, None) is None

    keys = mha._merge_masks(kpm, None)
    assert keys.shape == (2, 2, 3, 4) and keys.dtype == np.bool_ and keys.flags.writeable
    np.testing.assert_array_equal(keys, np.broadcast_to(kpm[:, None, None, :], (2, 2, 3, 4)))

    pairs = mha._merge_masks(None, am)
    np.testing.assert_array_equal(pairs, np.broadcast_to(am, (2, 2, 3, 4)))

    both = mha._merge_masks(kpm, am)
    assert both.dtype == np.bool_ and both.shape == (2, 2, 3, 4)
    np.testing.assert_array_equal(both, np.broadcast_to(kpm[:, None, None, :] | am, (2, 2, 3, 4)))

    ints = mha._merge_masks(kpm.astype(np.int64) * 3, am.astype(np.int8))
    np.testing.assert_array_equal(ints, both)
    assert ints.dtype == np.bool_
    assert mha._merge_masks(kpm.astype(float), None).dtype == np.bool_


def test_no_masks_equal_all_false_masks(rng):
    N, L, S, E = 2, 3, 4, 6
    mha = built(rng, E, 3)
    query, key = rng.standard_normal((N, L, E)), rng.standard_normal((N, S, E))
    a = mha.forward(query, key, key)
    b = mha.forward(query, key, key, np.zeros((N, S), dtype=bool), np.zeros((L, S), dtype=bool))
    np.testing.assert_array_equal(a, b)


def test_identity_projections_give_attention_over_the_split_inputs(rng):
    N, L, S, E, H = 2, 3, 5, 6, 2
    mha = MultiHeadAttention(E, H)
    mha.init_weights(*([np.eye(E), np.zeros(E)] * 4))
    query, key, value = rng.standard_normal((N, L, E)), rng.standard_normal((N, S, E)), rng.standard_normal((N, S, E))
    am = np.triu(np.ones((L, S), dtype=bool), 3)
    out = mha.forward(query, key, value, None, am)
    split = lambda x: x.reshape(N, x.shape[1], H, -1).transpose(0, 2, 1, 3)
    expected = ScaledDotProductAttention().forward(split(query), split(key), split(value), am)
    np.testing.assert_allclose(out, expected.transpose(0, 2, 1, 3).reshape(N, L, E), rtol=1e-14)


def test_backward_refers_to_the_latest_forward(rng):
    mha = built(rng, 4, 2)
    a, b = rng.standard_normal((1, 2, 4)), rng.standard_normal((2, 3, 4))
    mha.forward(a, a, a)
    mha.forward(b, b, b)
    grads = mha.backward(np.ones((2, 3, 4)))
    assert [g.shape for g in grads] == [(2, 3, 4)] * 3


@pytest.mark.parametrize("dtype, masks", [(np.int64, None), (np.int32, "both"), (np.uint8, "ints")])
def test_integer_inputs_and_weights(rng, dtype, masks):
    N, L, S, E, H = 2, 3, 4, 4, 2
    mha = MultiHeadAttention(E, H)
    mha.init_weights(*(rng.integers(-2, 3, shape) for shape in [(E, E), (E,)] * 4))
    query, key, value = (rng.integers(0, 4, (N, n, E)).astype(dtype) for n in (L, S, S))
    kpm, am = make_masks(rng, N, L, S, masks)
    out = mha.forward(query, key, value, kpm, am)
    G = rng.standard_normal((N, L, E))
    grads = mha.backward(G)
    as_float = lambda a: a.astype(np.float64)
    want_out, want_grads, want_params = torch_reference(mha, *map(as_float, (query, key, value)), kpm, am, G)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, want_out, rtol=1e-10, atol=1e-12)
    for got, want in zip(grads, want_grads):
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    for name, (dW, db) in want_params.items():
        np.testing.assert_allclose(getattr(mha, name).dLdW, dW, rtol=1e-9, atol=1e-12)


def test_backward_before_forward():
    with pytest.raises(AttributeError):
        MultiHeadAttention(4, 2).backward(np.ones((1, 2, 4)))


@pytest.mark.parametrize("query, key, value, kpm", [
    (np.ones((2, 3, 5)), np.ones((2, 4, 5)), np.ones((2, 4, 5)), None),       # width is not E
    (np.ones((2, 3, 4)), np.ones((2, 4, 4)), np.ones((2, 5, 4)), None),       # keys and values differ
    (np.ones((2, 3, 4)), np.ones((2, 4, 4)), np.ones((2, 4, 4)), np.ones((2, 3))),  # mask of the wrong length
])
def test_shape_errors_come_from_numpy(query, key, value, kpm):
    mha = MultiHeadAttention(4, 2)
    with pytest.raises(ValueError):
        mha.forward(query, key, value, kpm)
    assert (mha.N, mha.L, mha.S, mha.E) == (query.shape[0], query.shape[1], key.shape[1], query.shape[2])


REIMPORT_CASES = {
    "linear": """
        m = reimport("nimbrel.nn.linear")
        layer = m.Linear(3, 2)
        layer.init_weights(np.ones((2, 3)), np.arange(2.0))
        np.testing.assert_array_equal(layer.forward(np.ones((4, 3))), [[3.0, 4.0]] * 4)
    """,
    # The softmax is a global name of the module, read at construction.
    "rennacor": """
        m = reimport("nimbrel.nn.rennacor")
        class Uniform(m.Softmax):
            def forward(self, x):
                return np.full(np.shape(x), 1.0 / np.shape(x)[-1])
        m.Softmax = Uniform
        attention = m.ScaledDotProductAttention()
        assert type(attention.softmax) is Uniform
        out = attention.forward(np.eye(2), np.eye(2), np.array([[1.0], [3.0]]))
        np.testing.assert_array_equal(out, [[2.0], [2.0]])
    """,
    # So are the affine layer and the attention of the multi-head attention.
    "nestaric": """
        m = reimport("nimbrel.nn.nestaric")
        made = []
        class Linear(m.Linear):
            def __init__(self, *args):
                made.append(args)
                super().__init__(*args)
        class Attention(m.ScaledDotProductAttention):
            pass
        m.Linear, m.ScaledDotProductAttention = Linear, Attention
        mha = m.MultiHeadAttention(4, 2)
        assert made == [(4, 4)] * 4 and type(mha.attention) is Attention
        q = np.ones((1, 2, 4))
        assert mha.forward(q, q, q).shape == (1, 2, 4)
        assert [g.shape for g in mha.backward(q)] == [(1, 2, 4)] * 3
    """,
}


@pytest.mark.parametrize("body", REIMPORT_CASES.values(), ids=REIMPORT_CASES.keys())
def test_modules_survive_reimport_and_read_their_new_namespace(body):
    run_after_reimport(body)
