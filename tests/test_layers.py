"""Transformer layers checked against the same computation written with
torch.nn.functional, plus their parameter layout, mask routing and the
positional table; for every model module (the speech front-end included) the
initial weights against the same construction in torch.nn, and re-import."""
import copy
import math
import os
import pickle
import subprocess
import sys

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from tessarin.model.gorvath import Conv2DSubsampling, SpeechEmbedding, StackedBLSTMEmbedding
from tessarin.model.marrowit import CrossAttentionLayer, FeedForwardLayer, SelfAttentionLayer
from tessarin.model.pellogen import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer
from tessarin.model.quistral import PositionalEncoding
from tessarin.model.saltrevo import SelfAttentionEncoderLayer

D, H, DFF = 8, 2, 16


def ref_mha(mha, q_in, kv_in, key_padding_mask=None, attn_mask=None):
    """Multi-head attention from the raw parameters; weights averaged over heads."""
    w, b = mha.in_proj_weight, mha.in_proj_bias
    q = F.linear(q_in, w[:D], b[:D])
    k = F.linear(kv_in, w[D:2 * D], b[D:2 * D])
    v = F.linear(kv_in, w[2 * D:], b[2 * D:])
    B, Lq, Lk = q.shape[0], q.shape[1], k.shape[1]

    def heads(t):
        return t.view(B, -1, H, D // H).transpose(1, 2)

    scores = heads(q) @ heads(k).transpose(-1, -2) / math.sqrt(D // H)
    if attn_mask is not None:
        scores = scores.masked_fill(attn_mask.view(1, 1, Lq, Lk), float("-inf"))
    if key_padding_mask is not None:
        scores = scores.masked_fill(key_padding_mask.view(B, 1, 1, Lk), float("-inf"))
    p = scores.softmax(-1)
    out = (p @ heads(v)).transpose(1, 2).reshape(B, Lq, D)
    return F.linear(out, mha.out_proj.weight, mha.out_proj.bias), p.mean(1)


def ref_self(layer, x, kpm=None, am=None):
    xn = F.layer_norm(x, (D,), layer.norm.weight, layer.norm.bias)
    out, w = ref_mha(layer.mha, xn, xn, kpm, am)
    return x + out, w


def ref_cross(layer, x, y, kpm=None, am=None):
    xn = F.layer_norm(x, (D,), layer.norm.weight, layer.norm.bias)
    out, w = ref_mha(layer.mha, xn, y, kpm, am)
    return x + out, w


def ref_ffn(layer, x):
    xn = F.layer_norm(x, (D,), layer.norm.weight, layer.norm.bias)
    l0, l3 = layer.ffn[0], layer.ffn[3]
    return x + F.linear(F.gelu(F.linear(xn, l0.weight, l0.bias)), l3.weight, l3.bias)


def causal(n):
    return torch.triu(torch.ones(n, n, dtype=torch.bool), diagonal=1)


def padding(lengths, n):
    return torch.arange(n)[None, :] >= torch.tensor(lengths)[:, None]


def close(a, b):
    torch.testing.assert_close(a, b, rtol=1e-5, atol=1e-5)


MASKS = [
    pytest.param(None, None, id="no-masks"),
    pytest.param([5, 3], None, id="padding"),
    pytest.param(None, "causal", id="causal"),
    pytest.param([5, 2], "causal", id="both"),
]


def make_masks(kpm, am, n=5):
    return (None if kpm is None else padding(kpm, n)), (None if am is None else causal(n))


@pytest.mark.parametrize("kpm,am", MASKS)
def test_sublayers_match_functional(seeded, kpm, am):
    x, y = torch.randn(2, 5, D), torch.randn(2, 5, D)
    kpm, am = make_masks(kpm, am)
    sa, ca, ff = SelfAttentionLayer(D, H).eval(), CrossAttentionLayer(D, H).eval(), FeedForwardLayer(D, DFF).eval()
    for got, want in [
        (sa(x, key_padding_mask=kpm, attn_mask=am), ref_self(sa, x, kpm, am)),
        (ca(x, y, key_padding_mask=kpm, attn_mask=am), ref_cross(ca, x, y, kpm, am)),
    ]:
        assert isinstance(got, tuple) and len(got) == 2
        close(got[0], want[0])
        close(got[1], want[1])
    out = ff(x)
    assert isinstance(out, torch.Tensor)
    close(out, ref_ffn(ff, x))


def test_cross_attention_other_length_and_raw_keys(seeded):
    x, y = torch.randn(3, 4, D), torch.randn(3, 7, D)
    ca = CrossAttentionLayer(D, H).eval()
    out, w = ca(x, y, key_padding_mask=padding([7, 5, 1], 7))
    assert out.shape == (3, 4, D) and w.shape == (3, 4, 7)
    close(w.sum(-1), torch.ones(3, 4))
    assert torch.all(w[1, :, 5:] == 0) and torch.all(w[2, :, 1:] == 0)
    # Keys come from the raw y, queries from norm(x): with shared parameters,
    # cross(x, x) differs from self(x).
    sa = SelfAttentionLayer(D, H).eval()
    sa.load_state_dict(ca.state_dict())
    assert not torch.allclose(ca(x, x)[0], sa(x)[0])


@pytest.mark.parametrize("cls,args", [(SelfAttentionLayer, (D, H)), (FeedForwardLayer, (D, DFF))])
def test_residual_uses_raw_input(seeded, cls, args):
    # The block sees only norm(x), which a constant shift leaves unchanged: the
    # output moves by exactly the shift.
    layer = cls(*args).eval()
    x = torch.randn(2, 5, D)
    first = lambda r: r[0] if isinstance(r, tuple) else r  # noqa: E731
    close(first(layer(x + 3.0)), first(layer(x)) + 3.0)


PARAMS = {
    SelfAttentionLayer: ["mha.in_proj_weight", "mha.in_proj_bias", "mha.out_proj.weight",
                         "mha.out_proj.bias", "norm.weight", "norm.bias"],
    FeedForwardLayer: ["ffn.0.weight", "ffn.0.bias", "ffn.3.weight", "ffn.3.bias", "norm.weight", "norm.bias"],
}
PARAMS[CrossAttentionLayer] = PARAMS[SelfAttentionLayer]


def prefixed(prefix, names):
    return [f"{prefix}.{n}" for n in names]


LAYOUTS = [
    (SelfAttentionLayer(D, H), PARAMS[SelfAttentionLayer]),
    (CrossAttentionLayer(D, H), PARAMS[CrossAttentionLayer]),
    (FeedForwardLayer(D, DFF), PARAMS[FeedForwardLayer]),
    (SelfAttentionEncoderLayer(D, H, DFF),
     prefixed("self_attn", PARAMS[SelfAttentionLayer]) + prefixed("ffn", PARAMS[FeedForwardLayer])),
    (SelfAttentionDecoderLayer(D, H, DFF),
     prefixed("self_attn", PARAMS[SelfAttentionLayer]) + prefixed("ffn", PARAMS[FeedForwardLayer])),
    (CrossAttentionDecoderLayer(D, H, DFF),
     prefixed("self_attn", PARAMS[SelfAttentionLayer]) + prefixed("cross_attn", PARAMS[SelfAttentionLayer])
     + prefixed("ffn", PARAMS[FeedForwardLayer])),
]


@pytest.mark.parametrize("layer,names", LAYOUTS, ids=lambda v: type(v).__name__ if not isinstance(v, list) else "")
def test_parameter_names_order_and_pickling(layer, names):
    assert [n for n, _ in layer.named_parameters()] == names
    assert list(layer.state_dict()) == names
    for twin in (pickle.loads(pickle.dumps(layer)), copy.deepcopy(layer)):
        assert type(twin) is type(layer)
        for a, b in zip(twin.state_dict().values(), layer.state_dict().values()):
            assert torch.equal(a, b)


def test_dropout_rates_reach_every_child():
    assert SelfAttentionLayer(D, H).dropout.p == 0.0 and FeedForwardLayer(D, DFF).ffn[2].p == 0.0
    for layer in (SelfAttentionEncoderLayer(D, H, DFF), SelfAttentionDecoderLayer(D, H, DFF),
                  CrossAttentionDecoderLayer(D, H, DFF)):
        rates = {m.p for m in layer.modules() if isinstance(m, torch.nn.Dropout)}
        rates |= {m.dropout for m in layer.modules() if isinstance(m, torch.nn.MultiheadAttention)}
        assert rates == {0.1}
    mha = CrossAttentionDecoderLayer(D, H, DFF, 0.25).cross_attn.mha
    assert (mha.dropout, mha.batch_first, mha.embed_dim, mha.num_heads) == (0.25, True, D, H)


@pytest.mark.parametrize("cls,reference", [(SelfAttentionLayer, ref_self), (FeedForwardLayer, ref_ffn)])
def test_training_mode_without_dropout_is_the_plain_computation(seeded, cls, reference):
    # With the default rate 0.0 no dropout acts in training mode either: every
    # call equals the computation without dropout.
    layer = cls(D, H if cls is SelfAttentionLayer else DFF).train()
    x = torch.randn(2, 5, D)
    for _ in range(2):
        got, want = layer(x), reference(layer, x)
        if isinstance(got, tuple):
            close(got[0], want[0])
            close(got[1], want[1])
        else:
            close(got, want)


@pytest.mark.parametrize("kpm,am", MASKS)
def test_encoder_and_self_decoder_compose_sublayers(seeded, kpm, am):
    x = torch.randn(2, 5, D)
    kpm, am = make_masks(kpm, am)
    enc = SelfAttentionEncoderLayer(D, H, DFF).eval()
    out, w = enc(x, key_padding_mask=kpm)
    mid, w_ref = ref_self(enc.self_attn, x, kpm)
    close(out, ref_ffn(enc.ffn, mid))
    close(w, w_ref)

    dec = SelfAttentionDecoderLayer(D, H, DFF).eval()
    out, w = dec(x, key_padding_mask=kpm, attn_mask=am)
    mid, w_ref = ref_self(dec.self_attn, x, kpm, am)
    close(out, ref_ffn(dec.ffn, mid))
    close(w, w_ref)


@pytest.mark.parametrize("kpm,am", MASKS)
@pytest.mark.parametrize("enc_lengths", [None, [7, 4]])
def test_cross_decoder_routes_masks(seeded, kpm, am, enc_lengths):
    x, enc_out = torch.randn(2, 5, D), torch.randn(2, 7, D)
    kpm, am = make_masks(kpm, am)
    ekpm = None if enc_lengths is None else padding(enc_lengths, 7)
    dec = CrossAttentionDecoderLayer(D, H, DFF).eval()
    out, w_self, w_cross = dec(x, enc_out, dec_key_padding_mask=kpm, enc_key_padding_mask=ekpm, attn_mask=am)
    mid, ws = ref_self(dec.self_attn, x, kpm, am)
    mid, wc = ref_cross(dec.cross_attn, mid, enc_out, ekpm, None)
    close(out, ref_ffn(dec.ffn, mid))
    close(w_self, ws)
    close(w_cross, wc)
    assert w_self.shape == (2, 5, 5) and w_cross.shape == (2, 5, 7)


class Returns(nn.Module):
    """Stands in for an attention sub-layer that returns `count` values."""

    def __init__(self, count):
        super().__init__()
        self.count = count

    def forward(self, x, *args, **kwargs):
        return (x,) * self.count


@pytest.mark.parametrize("count,message", [
    (3, "too many values to unpack (expected 2)"), (1, "not enough values to unpack (expected 2, got 1)")])
@pytest.mark.parametrize("layer,child,args", [
    (SelfAttentionEncoderLayer(D, H, DFF), "self_attn", 1), (SelfAttentionDecoderLayer(D, H, DFF), "self_attn", 1),
    (CrossAttentionDecoderLayer(D, H, DFF), "self_attn", 2), (CrossAttentionDecoderLayer(D, H, DFF), "cross_attn", 2)],
    ids=["encoder", "self-decoder", "cross-decoder-self", "cross-decoder-cross"])
def test_attention_result_must_be_a_pair(layer, child, args, count, message):
    layer = copy.deepcopy(layer)
    setattr(layer, child, Returns(count))
    with pytest.raises(ValueError) as info:
        layer(*[torch.randn(1, 3, D)] * args)
    assert str(info.value) == message


def test_no_attn_mask_means_no_causal_restriction(seeded):
    for layer in (SelfAttentionEncoderLayer(D, H, DFF).eval(), SelfAttentionDecoderLayer(D, H, DFF).eval()):
        x = torch.randn(1, 4, D)
        x2 = x.clone()
        x2[0, -1] += torch.randn(D)
        assert not torch.allclose(layer(x)[0][0, 0], layer(x2)[0][0, 0])


def test_positional_table_matches_independent_float32():
    d, n = 6, 50
    pe = PositionalEncoding(d, n)
    assert list(pe.state_dict()) == ["pe"] and list(pe.parameters()) == []
    table = pe.pe
    assert table.shape == (1, n, d) and table.dtype == torch.float32
    pos = torch.arange(n, dtype=torch.float32)[:, None]
    freq = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-(math.log(10000.0) / d)))
    want = torch.stack([torch.sin(pos * freq), torch.cos(pos * freq)], dim=-1).reshape(n, d)
    assert torch.equal(table[0], want)
    assert torch.equal(table[0, 0], torch.tensor([0.0, 1.0] * 3))
    assert table.abs().max() <= 1.0


def test_positional_table_is_float32_under_double_default():
    old = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64)
    try:
        assert PositionalEncoding(4, 3).pe.dtype == torch.float32
    finally:
        torch.set_default_dtype(old)


def test_positional_forward_and_limits():
    pe = PositionalEncoding(4, 10)
    x = torch.randn(3, 10, 4)
    out = pe(x)
    close(out, x + pe.pe)
    assert pe(torch.zeros(2, 0, 4)).shape == (2, 0, 4)
    assert pe(torch.zeros(1, 3, 4, dtype=torch.bfloat16)).dtype == torch.float32
    with pytest.raises(ValueError, match=r"^Sequence length 11 exceeds the maximum length 10$"):
        pe(torch.zeros(1, 11, 4))


def test_positional_odd_width_warns_then_fails(capsys):
    with pytest.raises(RuntimeError):
        PositionalEncoding(5, 3)
    assert capsys.readouterr().out == "Warning: d_model=5 is odd. Positional Encoding assumes d_model is even.\n"
    with pytest.raises(ZeroDivisionError):
        PositionalEncoding(0, 3)


def test_positional_pickles():
    pe = PositionalEncoding(4, 6)
    assert torch.equal(pickle.loads(pickle.dumps(pe)).pe, pe.pe)
    assert torch.equal(copy.deepcopy(pe).pe, pe.pe)


def test_layers_train_end_to_end(seeded):
    # Gradients flow through every parameter of a stacked layer.
    dec = CrossAttentionDecoderLayer(D, H, DFF, dropout=0.0)
    out, _, _ = dec(torch.randn(2, 5, D), torch.randn(2, 6, D), attn_mask=causal(5))
    out.sum().backward()
    assert all(p.grad is not None and torch.isfinite(p.grad).all() for p in dec.parameters())


# ---------------------------------------------------------------- construction order
# Every class that creates modules draws its initial weights exactly as the
# same construction written in Python with torch.nn: children built one after
# another in their documented order, with the same random draws.

def ref_module(**children):
    module = torch.nn.Module()
    for name, child in children.items():
        setattr(module, name, child)
    return module


def ref_attention(d, h, p):
    return ref_module(mha=nn.MultiheadAttention(embed_dim=d, num_heads=h, dropout=p, batch_first=True),
                      norm=nn.LayerNorm(d), dropout=nn.Dropout(p))


def ref_feed_forward(d, d_ff, p):
    return ref_module(ffn=nn.Sequential(nn.Linear(d, d_ff), nn.GELU(), nn.Dropout(p), nn.Linear(d_ff, d)),
                      norm=nn.LayerNorm(d), dropout=nn.Dropout(p))


def ref_positional(d, n):
    module = nn.Module()
    position = torch.arange(n).unsqueeze(1)
    div_term = torch.exp(torch.arange(0, d, 2).float() * (-(math.log(10000.0) / d)))
    pe = torch.zeros(n, d)
    pe[:, 0::2] = torch.sin(position * div_term)
    pe[:, 1::2] = torch.cos(position * div_term)
    module.register_buffer("pe", pe.unsqueeze(0).float())
    return module


def ref_conv(in_dim, out_dim, p, strides, k=3):
    conv = nn.Sequential(nn.Conv2d(1, out_dim, k, stride=(strides[0], 1)), nn.GELU(),
                         nn.Conv2d(out_dim, out_dim, k, stride=(strides[1], 1)), nn.GELU())
    return ref_module(conv=conv, linear_out=nn.Linear((in_dim - 2 * (k - 1)) * out_dim, out_dim),
                      dropout=nn.Dropout(p))


def ref_blstm(in_dim, hidden, out_dim, pools, p):
    def lstm(width):
        return nn.LSTM(input_size=width, hidden_size=hidden // 2, num_layers=1, batch_first=True,
                       bidirectional=True)

    return ref_module(blstm1=lstm(in_dim), blstm2=lstm(hidden),
                      pool1=nn.MaxPool1d(kernel_size=pools[0], stride=pools[0], padding=0, dilation=1),
                      pool2=nn.MaxPool1d(kernel_size=pools[1], stride=pools[1], padding=0, dilation=1),
                      linear_embed=nn.Linear(hidden, out_dim), dropout=nn.Dropout(p))


CONSTRUCTIONS = [
    pytest.param(lambda: PositionalEncoding(D, 12), lambda: ref_positional(D, 12), id="PositionalEncoding"),
    pytest.param(lambda: SelfAttentionLayer(D, H, 0.2), lambda: ref_attention(D, H, 0.2), id="SelfAttentionLayer"),
    pytest.param(lambda: CrossAttentionLayer(D, H), lambda: ref_attention(D, H, 0.0), id="CrossAttentionLayer"),
    pytest.param(lambda: FeedForwardLayer(D, DFF, 0.2), lambda: ref_feed_forward(D, DFF, 0.2), id="FeedForwardLayer"),
    pytest.param(lambda: SelfAttentionEncoderLayer(D, H, DFF),
                 lambda: ref_module(self_attn=ref_attention(D, H, 0.1), ffn=ref_feed_forward(D, DFF, 0.1)),
                 id="SelfAttentionEncoderLayer"),
    pytest.param(lambda: SelfAttentionDecoderLayer(D, H, DFF, 0.3),
                 lambda: ref_module(self_attn=ref_attention(D, H, 0.3), ffn=ref_feed_forward(D, DFF, 0.3)),
                 id="SelfAttentionDecoderLayer"),
    pytest.param(lambda: CrossAttentionDecoderLayer(D, H, DFF),
                 lambda: ref_module(self_attn=ref_attention(D, H, 0.1), cross_attn=ref_attention(D, H, 0.1),
                                    ffn=ref_feed_forward(D, DFF, 0.1)),
                 id="CrossAttentionDecoderLayer"),
    pytest.param(lambda: Conv2DSubsampling(12, 4, 0.1, 6), lambda: ref_conv(12, 4, 0.1, (3, 2)),
                 id="Conv2DSubsampling"),
    pytest.param(lambda: Conv2DSubsampling(12, 4, kernel_size=5), lambda: ref_conv(12, 4, 0.0, (2, 1), k=5),
                 id="Conv2DSubsampling-kernel5"),
    pytest.param(lambda: StackedBLSTMEmbedding(6, 8, 5, 4), lambda: ref_blstm(6, 8, 5, (2, 2), 0.1),
                 id="StackedBLSTMEmbedding"),
    pytest.param(lambda: SpeechEmbedding(12, 4, 6, "conv", 0.1),
                 lambda: ref_module(cnn=ref_conv(12, 4, 0.1, (3, 2))), id="SpeechEmbedding-conv"),
    pytest.param(lambda: SpeechEmbedding(12, 4, 6, "lstm", 0.1),
                 lambda: ref_module(blstm=ref_blstm(12, 4, 4, (3, 2), 0.1)), id="SpeechEmbedding-lstm"),
    pytest.param(lambda: SpeechEmbedding(12, 4, 6, "both", 0.1),
                 lambda: ref_module(cnn=ref_conv(12, 4, 0.1, (2, 1)), blstm=ref_blstm(4, 4, 4, (3, 1), 0.1)),
                 id="SpeechEmbedding-both"),
]


def leaves(module):
    return [(name, repr(m)) for name, m in module.named_modules() if name and not list(m.children())]


@pytest.mark.parametrize("build,reference", CONSTRUCTIONS)
def test_initial_weights_equal_the_torch_nn_construction(build, reference):
    torch.manual_seed(11)
    got = build()
    rng_after_got = torch.get_rng_state()
    torch.manual_seed(11)
    want = reference()
    rng_after_want = torch.get_rng_state()
    assert leaves(got) == leaves(want)
    assert list(got.state_dict()) == list(want.state_dict())
    for (name, a), b in zip(got.state_dict().items(), want.state_dict().values()):
        assert torch.equal(a, b), name
    assert torch.equal(rng_after_got, rng_after_want)  # no draw more or less


@pytest.mark.parametrize("args,exc", [
    ((4, 2**64), OverflowError), ((2**64, 4), OverflowError), ((4.0, 3), TypeError), ((4, 3.0), TypeError)])
def test_positional_sizes_are_checked_integers(args, exc):
    with pytest.raises(exc):
        PositionalEncoding(*args)


# ---------------------------------------------------------------- re-import
# A model module dropped from sys.modules and imported again is a new module
# object over the same classes: they keep working, and a collaborator patched
# in the new module's namespace is the one they use.

REIMPORT = {
    "tessarin.model.quistral": """
pe = new.PositionalEncoding(4, 6)
assert torch.equal(pe(torch.zeros(1, 3, 4)), pe.pe[:, :3])
assert torch.equal(pickle.loads(pickle.dumps(pe)).pe, pe.pe)
""",
    "tessarin.model.marrowit": """
class Norm(torch.nn.LayerNorm):
    pass
fake = types.ModuleType("nn")
fake.__dict__.update(vars(torch.nn))
fake.LayerNorm = Norm
new.nn = fake
for layer in (new.SelfAttentionLayer(4, 2), new.CrossAttentionLayer(4, 2), new.FeedForwardLayer(4, 8)):
    assert type(layer.norm) is Norm
    assert pickle.loads(pickle.dumps(layer)).norm.weight.shape == (4,)
out, w = new.SelfAttentionLayer(4, 2)(torch.randn(1, 3, 4))
assert out.shape == (1, 3, 4) and w.shape == (1, 3, 3)
""",
    "tessarin.model.saltrevo": """
class Recorded(new.FeedForwardLayer):
    pass
new.FeedForwardLayer = Recorded
layer = new.SelfAttentionEncoderLayer(4, 2, 8)
assert type(layer.ffn) is Recorded
out, w = layer(torch.randn(2, 3, 4))
assert out.shape == (2, 3, 4) and w.shape == (2, 3, 3)
""",
    "tessarin.model.pellogen": """
class Recorded(new.CrossAttentionLayer):
    pass
new.CrossAttentionLayer = Recorded
layer = new.CrossAttentionDecoderLayer(4, 2, 8)
assert type(layer.cross_attn) is Recorded
out, ws, wc = layer(torch.randn(2, 3, 4), torch.randn(2, 5, 4))
assert out.shape == (2, 3, 4) and ws.shape == (2, 3, 3) and wc.shape == (2, 3, 5)
assert new.SelfAttentionDecoderLayer(4, 2, 8)(torch.randn(1, 2, 4))[0].shape == (1, 2, 4)
""",
    "tessarin.model.gorvath": """
calls = []
new.summary = lambda model, **kw: calls.append(type(model).__name__)
real = new.get_inputs
new.get_inputs = lambda d, t, b: real(d, t, 1)
new.test_gorvath_conv()
assert calls == ["SpeechEmbedding"], calls  # then the lengths, tensor([497.]), are printed
emb = new.SpeechEmbedding(8, 4, 2, "both")
out, lengths = emb(torch.randn(2, 20, 8), torch.tensor([20, 15]))
assert lengths.tolist() == emb.calculate_downsampled_length(torch.tensor([20, 15])).tolist()
""",
}

REIMPORT_SCRIPT = """
import gc, importlib, pickle, sys, types
import torch
name = sys.argv[1]
old = importlib.import_module(name)
del sys.modules[name]
new = importlib.import_module(name)
assert new is not old and sys.modules[name] is new
del old
gc.collect()
"""


@pytest.mark.parametrize("name", sorted(REIMPORT))
def test_module_imported_again_works_and_reads_its_new_namespace(name):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, "-c", REIMPORT_SCRIPT + REIMPORT[name] + "print('ok')", name],
                          cwd=root, env=dict(os.environ, PYTHONPATH=root), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("ok\n")
