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

from .gorvath import SpeechEmbedding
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


class EncoderDecoderTransformer(nn.Module):
    """Speech recogniser: speech front-end, Transformer encoder with a CTC head,
    Transformer decoder over the shifted target ids.

    forward(feats (batch, T, input_dim) float, targets_shifted (batch, L) int64,
            feat_lengths (batch) int64, target_lengths (batch) int64)
        -> (logits (batch, L, num_classes),
            attention maps {"layer{i}_enc_self": (batch, S, S),
                            "layer{i}_dec_self": (batch, L, L),
                            "layer{i}_dec_cross": (batch, L, S)},
            CTC inputs {"log_probs": (S, batch, num_classes) float32,
                        "lengths": (batch) int64})
    encode(feats, feat_lengths)
        -> (encoder output (batch, S, d_model), source padding mask (batch, S),
            encoder attention maps, CTC inputs)
    score(x (rows, l) int64, encoder_output, pad_mask_src) -> logits (rows, num_classes)
        of the next id; when x holds several beams per utterance (rows =
        batch × beams, the beams of utterance b in consecutive rows) each
        encoder row serves its utterance's beams.

    S is the front-end's output length (T shortened by ``time_reduction``).
    ``max_len`` bounds both S and L (the size of the shared positional table).
    The layer lists ``enc_layers`` and ``dec_layers`` are read at every call,
    so they can be replaced by lists of some of their layers; ``dropout`` is
    the model's own dropout after the embeddings; ``num_saltrevo`` and
    ``num_pellogen`` hold the layer counts. The CTC blank is the class that the
    caller's CTC loss names (the tokenizer's pad id).
    """

    def __init__(self, *, input_dim, num_classes, time_reduction=6, reduction_method="lstm",
                 d_model=256, num_heads=4, d_ff=1024, num_encoder_layers=4,
                 num_decoder_layers=4, dropout=0.1, max_len=1024):
        super().__init__()
        self.input_dim = input_dim
        self.num_classes = num_classes
        self.d_model = d_model
        self.max_len = max_len
        self.num_saltrevo = num_encoder_layers
        self.num_pellogen = num_decoder_layers
        self.source_embedding = SpeechEmbedding(input_dim, d_model, time_reduction,
                                                reduction_method, dropout)
        self.target_embedding = nn.Embedding(num_classes, d_model)
        self.positional_encoding = PositionalEncoding(d_model, max_len)
        self.dropout = nn.Dropout(dropout)
        self.enc_layers = nn.ModuleList(
            SelfAttentionEncoderLayer(d_model, num_heads, d_ff, dropout)
            for _ in range(num_encoder_layers))
        self.encoder_norm = nn.LayerNorm(d_model)
        self.ctc_head = nn.Linear(d_model, num_classes)
        self.dec_layers = nn.ModuleList(
            CrossAttentionDecoderLayer(d_model, num_heads, d_ff, dropout)
            for _ in range(num_decoder_layers))
        self.decoder_norm = nn.LayerNorm(d_model)
        self.final_linear = nn.Linear(d_model, num_classes)
        self.min_frames = self._shortest_accepted_input()

    def _shortest_accepted_input(self, limit=1 << 14):
        """Fewest frames from which the front-end makes at least one output frame.

        The recurrent stage cannot pack an item that its pooling shortens to
        nothing, so shorter (or empty) items are fed at this length instead.
        """
        frames = torch.arange(1, limit)
        produced = self.source_embedding.calculate_downsampled_length(frames)
        enough = torch.nonzero(produced >= 1)
        if enough.numel() == 0:
            raise ValueError(f"the speech front-end needs more than {limit} frames per item")
        return int(frames[enough[0, 0]])

    def encode(self, feats, feat_lengths):
        feat_lengths = feat_lengths.to(device=feats.device, dtype=torch.long)
        if feats.size(1) < self.min_frames:
            feats = F.pad(feats, (0, 0, 0, self.min_frames - feats.size(1)))
        x, lengths = self.source_embedding(feats, feat_lengths.clamp(min=self.min_frames))
        width = x.size(1)
        lengths = lengths.to(device=x.device, dtype=torch.long).clamp(0, width)
        # An empty utterance has no frames to align a CTC target with.
        lengths = lengths.masked_fill(feat_lengths == 0, 0)
        pad_mask_src = padding_mask(lengths, width)

        x = self.dropout(self.positional_encoding(x))
        maps = {}
        for i, layer in enumerate(self.enc_layers):
            x, weights = layer(x, key_padding_mask=pad_mask_src)
            maps[f"layer{i + 1}_enc_self"] = weights.detach()
        x = self.encoder_norm(x)
        # CTC log-probabilities in float32 also under 16-bit autocast.
        log_probs = torch.log_softmax(self.ctc_head(x).float(), dim=-1).transpose(0, 1)
        return x, pad_mask_src, maps, {"log_probs": log_probs, "lengths": lengths}

    def _decode(self, targets, encoder_output, pad_mask_src, target_lengths):
        length = targets.size(1)
        x = self.dropout(self.positional_encoding(self.target_embedding(targets)))
        pad = None if target_lengths is None else padding_mask(target_lengths.to(targets.device),
                                                               length)
        causal = causal_mask(length, targets.device)
        maps = {}
        for i, layer in enumerate(self.dec_layers):
            x, self_weights, cross_weights = layer(
                x, encoder_output, dec_key_padding_mask=pad, enc_key_padding_mask=pad_mask_src,
                attn_mask=causal)
            maps[f"layer{i + 1}_dec_self"] = self_weights.detach()
            maps[f"layer{i + 1}_dec_cross"] = cross_weights.detach()
        return self.decoder_norm(x), maps

    def forward(self, feats, targets_shifted, feat_lengths, target_lengths=None):
        encoder_output, pad_mask_src, maps, ctc_inputs = self.encode(feats, feat_lengths)
        hidden, decoder_maps = self._decode(targets_shifted, encoder_output, pad_mask_src,
                                            target_lengths)
        maps.update(decoder_maps)
        return self.final_linear(hidden), maps, ctc_inputs

    def score(self, x, encoder_output, pad_mask_src):
        """Next-id logits for the last position of every row of ``x``."""
        rows, batch = x.size(0), encoder_output.size(0)
        if rows != batch:
            if batch == 0 or rows % batch:
                raise ValueError(f"{rows} id rows cannot be spread over {batch} encoder rows")
            beams = rows // batch
            encoder_output = encoder_output.repeat_interleave(beams, dim=0)
            pad_mask_src = pad_mask_src.repeat_interleave(beams, dim=0)
        hidden, _ = self._decode(x, encoder_output, pad_mask_src, None)
        return self.final_linear(hidden[:, -1])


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
