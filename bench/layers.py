"""Forward + backward of each Transformer layer class against the same stack
built directly from torch.nn modules in Python.

Size: batch 16, length 200, d_model 256, 4 heads, d_ff 1024, dropout 0.1.
"""
import torch
import torch.nn as nn

from common import interleaved, report

from tessarin.model.marrowit import CrossAttentionLayer, FeedForwardLayer, SelfAttentionLayer
from tessarin.model.pellogen import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer
from tessarin.model.saltrevo import SelfAttentionEncoderLayer

B, T, D, H, DFF, P = 16, 200, 256, 4, 1024, 0.1


class PySelf(nn.Module):
    def __init__(self):
        super().__init__()
        self.mha = nn.MultiheadAttention(embed_dim=D, num_heads=H, dropout=P, batch_first=True)
        self.norm = nn.LayerNorm(D)
        self.dropout = nn.Dropout(P)

    def forward(self, x, key_padding_mask=None, attn_mask=None):
        xn = self.norm(x)
        out, w = self.mha(query=xn, key=xn, value=xn, key_padding_mask=key_padding_mask,
                          attn_mask=attn_mask, need_weights=True, average_attn_weights=True)
        return x + self.dropout(out), w


class PyCross(PySelf):
    def forward(self, x, y, key_padding_mask=None, attn_mask=None):
        out, w = self.mha(query=self.norm(x), key=y, value=y, key_padding_mask=key_padding_mask,
                          attn_mask=attn_mask, need_weights=True, average_attn_weights=True)
        return x + self.dropout(out), w


class PyFFN(nn.Module):
    def __init__(self):
        super().__init__()
        self.ffn = nn.Sequential(nn.Linear(D, DFF), nn.GELU(), nn.Dropout(P), nn.Linear(DFF, D))
        self.norm = nn.LayerNorm(D)
        self.dropout = nn.Dropout(P)

    def forward(self, x):
        return x + self.dropout(self.ffn(self.norm(x)))


class PyEnc(nn.Module):
    def __init__(self):
        super().__init__()
        self.self_attn, self.ffn = PySelf(), PyFFN()

    def forward(self, x, key_padding_mask=None, attn_mask=None):
        x, w = self.self_attn(x, key_padding_mask=key_padding_mask, attn_mask=attn_mask)
        return self.ffn(x), w


class PyCrossDec(nn.Module):
    def __init__(self):
        super().__init__()
        self.self_attn, self.cross_attn, self.ffn = PySelf(), PyCross(), PyFFN()

    def forward(self, x, enc, dec_key_padding_mask=None, enc_key_padding_mask=None, attn_mask=None):
        x, ws = self.self_attn(x, key_padding_mask=dec_key_padding_mask, attn_mask=attn_mask)
        x, wc = self.cross_attn(x, enc, key_padding_mask=enc_key_padding_mask, attn_mask=None)
        return self.ffn(x), ws, wc


def step(layer, args, kwargs):
    def run():
        out = layer(*args, **kwargs)
        first = out[0] if isinstance(out, tuple) else out
        first.sum().backward()
    return run


def main():
    torch.manual_seed(0)
    x = torch.randn(B, T, D, requires_grad=True)
    enc = torch.randn(B, T, D)
    pad = torch.zeros(B, T, dtype=torch.bool)
    pad[:, -20:] = True
    causal = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    cases = [
        ("SelfAttentionLayer", SelfAttentionLayer(D, H, P), PySelf(), (x,), {"key_padding_mask": pad}),
        ("CrossAttentionLayer", CrossAttentionLayer(D, H, P), PyCross(), (x, enc), {"key_padding_mask": pad}),
        ("FeedForwardLayer", FeedForwardLayer(D, DFF, P), PyFFN(), (x,), {}),
        ("SelfAttentionEncoderLayer", SelfAttentionEncoderLayer(D, H, DFF, P), PyEnc(), (x,),
         {"key_padding_mask": pad}),
        ("SelfAttentionDecoderLayer", SelfAttentionDecoderLayer(D, H, DFF, P), PyEnc(), (x,),
         {"attn_mask": causal}),
        ("CrossAttentionDecoderLayer", CrossAttentionDecoderLayer(D, H, DFF, P), PyCrossDec(), (x, enc),
         {"attn_mask": causal, "enc_key_padding_mask": pad}),
    ]
    worst = 0.0
    for name, ours, ref, args, kwargs in cases:
        ref.load_state_dict(ours.state_dict())
        t_ours, t_ref = interleaved(step(ours, args, kwargs), step(ref, args, kwargs))
        worst = max(worst, report(name + " fwd+bwd", t_ours, t_ref, 1.05))
    return worst


if __name__ == "__main__":
    main()
