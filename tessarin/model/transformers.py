"""The two Transformer models of the toolkit, stacked from its own layers.

``EncoderDecoderTransformer`` recognises speech: a speech front-end, a
pre-norm self-attention encoder with a CTC head, and a pre-norm
cross-attention decoder. ``DecoderOnlyTransformer`` is the language model: a
pre-norm causal self-attention decoder. The layers are pre-norm and end
without a normalisation, so each stack is followed by a ``LayerNorm``.

Masks follow ``nn.MultiheadAttention``: True marks a key that may not be
attended to. Padding masks never mask a row's first position, even for an item
of length 0: a query whose keys were all masked would get a softmax over
nothing (NaN), and the NaN would spread into the whole batch through the
gradients. Positions past an item's length carry no meaning either way.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

from .pellogen import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer
from .quistral import PositionalEncoding
from .saltrevo import SelfAttentionEncoderLayer

__all__ = ["EncoderDecoderTransformer", "DecoderOnlyTransformer"]


def padding_mask(lengths, width):
    """(batch, width) bool, True past each length; position 0 always stays open."""
    positions = torch.arange(width, device=lengths.device)
    mask = positions[None, :] >= lengths.to(torch.long)[:, None]
    if width > 0:
        mask[:, 0] = False
    return mask


def causal_mask(length, device):
    """(length, length) bool, True above the diagonal: no query sees a later key."""
    return torch.ones(length, length, dtype=torch.bool, device=device).triu(1)


class DecoderOnlyTransformer(nn.Module):
    """Causal Transformer language model.

    forward(ids (batch, T) int64, target_lengths (batch) int64 = None)
        -> (logits (batch, T, num_classes), {"layer{i}_dec_self": (batch, T, T)})
    score(x (rows, T) int64) -> logits (rows, num_classes) of the next id.

    ``max_len`` is the longest sequence the model takes (the size of its
    positional table). Attention maps are averaged over heads and detached.
    """

    def __init__(self, *, num_classes, d_model=256, num_heads=4, d_ff=1024, num_layers=4,
                 dropout=0.1, max_len=512):
        super().__init__()
        self.num_classes = num_classes
        self.d_model = d_model
        self.max_len = max_len
        self.num_layers = num_layers
        self.target_embedding = nn.Embedding(num_classes, d_model)
        self.positional_encoding = PositionalEncoding(d_model, max_len)
        self.dropout = nn.Dropout(dropout)
        self.dec_layers = nn.ModuleList(
            SelfAttentionDecoderLayer(d_model, num_heads, d_ff, dropout) for _ in range(num_layers))
        self.decoder_norm = nn.LayerNorm(d_model)
        self.final_linear = nn.Linear(d_model, num_classes)

    def _hidden(self, ids, target_lengths):
        length = ids.size(1)
        x = self.dropout(self.positional_encoding(self.target_embedding(ids)))
        pad = None if target_lengths is None else padding_mask(target_lengths.to(ids.device), length)
        causal = causal_mask(length, ids.device)
        maps = {}
        for i, layer in enumerate(self.dec_layers):
            x, weights = layer(x, key_padding_mask=pad, attn_mask=causal)
            maps[f"layer{i + 1}_dec_self"] = weights.detach()
        return self.decoder_norm(x), maps

    def forward(self, ids, target_lengths=None):
        x, maps = self._hidden(ids, target_lengths)
        return self.final_linear(x), maps

    def score(self, x):
        """Next-id logits for the last position of every row of ``x``."""
        hidden, _ = self._hidden(x, None)
        return self.final_linear(hidden[:, -1])
