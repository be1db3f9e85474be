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

Step-by-step scoring. A search calls ``score`` with rows that grow by one id
per step. Inside a search of ``tessarin.decoding.tavimoor`` (which publishes
the rows' parents and a per-search store through ``current_search()``),
``score`` keeps, per model, the rows it scored last and every decoder layer's
self-attention keys and values for them, and for the speech model the
cross-attention keys and values of the encoder output, computed once per
search and shared by the beams of an utterance. A later call then computes only
the new position: it gathers the kept keys and values by the rows' parents
(beam search reorders its rows) and attends over them. It does so only when it
can prove that the kept state is the state of these rows: the same model in
evaluation mode without gradients, autocast or hooks, the same parameter
objects unchanged in place, an encoder output and padding mask equal to the
kept copies, the previous step of the same search, and rows whose ids, all but
the last, equal the kept rows picked by their parents. Otherwise (or outside a search) the rows are scored again from
their first position. Everything kept lives in the search's store and goes with
the search.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from ..decoding.tavimoor import current_search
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


def _tensor_version(t):
    """In-place change counter of a tensor; None for inference tensors, which keep none."""
    try:
        return t._version
    except RuntimeError:
        return None


def _follows_stepwise(module):
    """True when ``module`` may be replaced by the step-by-step arithmetic: it
    runs in evaluation mode and no forward hook would miss a call."""
    return not (module.training or module._forward_hooks or module._forward_pre_hooks)


def _attention_weights(mha):
    """(in_proj weight, in_proj bias, out_proj weight, out_proj bias, heads) of a
    batch-first ``nn.MultiheadAttention`` whose arithmetic the stepwise path
    repeats; None for any other kind or configuration."""
    if (not isinstance(mha, nn.MultiheadAttention) or not mha.batch_first
            or not mha._qkv_same_embed_dim or mha.bias_k is not None or mha.bias_v is not None
            or mha.add_zero_attn or mha.in_proj_weight is None):
        return None
    return (mha.in_proj_weight, mha.in_proj_bias, mha.out_proj.weight, mha.out_proj.bias,
            mha.num_heads)


class _DecoderState:
    """What one model keeps between the steps of one search.

    ``weights`` are the decoder's parameters and buffers with their change
    counters when the state was made, ``context`` a copy of the encoder output
    and padding mask it attends to (speech model only). ``rows``
    (rows, length) are the ids it scored last, at search step ``step``;
    ``keys``/``values`` hold per decoder layer the self-attention
    keys and values of those positions, (rows, heads, capacity, head_dim) with
    the first ``length`` positions filled; ``source`` holds per layer the
    cross-attention keys, values and padding bias of the encoder output (speech
    model only), one row per utterance.
    """

    __slots__ = ("model", "weights", "step", "rows", "length", "keys", "values", "source",
                 "context")


class _StepwiseScoring:
    """Step-by-step ``score`` for the two models (see the module docstring).

    A subclass provides ``target_embedding``, ``positional_encoding``,
    ``dropout``, ``dec_layers``, ``decoder_norm`` and ``final_linear``; the
    context of a call is None for a decoder-only model, else the encoder output
    and source padding mask that its layers attend to.
    """

    def _stepwise_plan(self, x, context):
        """Per-layer weights for the stepwise path, or None when the path cannot
        stand in for the full one."""
        if (torch.is_grad_enabled() or x.dim() != 2 or x.dtype != torch.long
                or x.size(0) == 0 or x.size(1) == 0 or _autocast_enabled()):
            return None
        module_hooks = torch.nn.modules.module
        if module_hooks._global_forward_hooks or module_hooks._global_forward_pre_hooks:
            return None
        top = [self.target_embedding, self.positional_encoding, self.dropout, self.decoder_norm,
               self.final_linear]
        for module in top + list(self.dec_layers):
            if not all(_follows_stepwise(m) for m in module.modules()):
                return None
        pe = getattr(self.positional_encoding, "pe", None)
        if not isinstance(pe, torch.Tensor) or pe.dim() != 3 or x.size(1) > pe.size(1):
            return None
        layers = []
        for layer in self.dec_layers:
            try:
                parts = [_attention_weights(layer.self_attn.mha), layer.self_attn.norm,
                         layer.ffn.norm, layer.ffn.ffn]
                if context is not None:
                    parts += [_attention_weights(layer.cross_attn.mha), layer.cross_attn.norm]
            except AttributeError:
                return None
            if any(part is None for part in parts):
                return None
            layers.append(parts)
        if not layers:
            return None
        weight = layers[0][0][0]
        if x.device != weight.device:
            return None
        if context is not None:
            encoder_output, pad_mask_src = context
            if (not isinstance(encoder_output, torch.Tensor) or encoder_output.dim() != 3
                    or encoder_output.dtype != weight.dtype or encoder_output.device != x.device
                    or not isinstance(pad_mask_src, torch.Tensor)
                    or pad_mask_src.dtype != torch.bool
                    or pad_mask_src.shape != encoder_output.shape[:2]
                    or encoder_output.size(0) == 0 or x.size(0) % encoder_output.size(0)):
                return None
        return layers

    def _weights(self):
        """The parameters and buffers of the decoder path with their in-place
        change counters; None when a counter is missing (a model built in
        inference mode), since changes could then go unnoticed."""
        tensors = tuple(t for module in (self.target_embedding, self.positional_encoding,
                                         self.dec_layers, self.decoder_norm, self.final_linear)
                        for t in (*module.parameters(), *module.buffers()))
        versions = tuple(_tensor_version(t) for t in tensors)
        if None in versions:
            return None
        return tensors, versions, torch.is_inference_mode_enabled()

    def _score_stepwise(self, x, context=None):
        """Next-id logits (rows, num_classes) from the kept state of the running
        search, or None when the rows must be scored in full."""
        search = current_search()
        if search is None:
            return None
        layers = self._stepwise_plan(x, context)
        if layers is None:
            return None
        weights = self._weights()
        if weights is None:
            return None
        key = ("tessarin.model", id(self))
        state = search.store.pop(key, None)
        parents = search.parents
        if self._extends(state, x, weights, search.step, context, parents):
            if parents is not None:
                state.keys = [_pick_rows(k, state.length, parents) for k in state.keys]
                state.values = [_pick_rows(v, state.length, parents) for v in state.values]
            new_ids, start = x[:, -1:], x.size(1) - 1
        else:
            state = self._fresh_state(x, layers, weights, context)
            new_ids, start = x, 0
        hidden = self._run_positions(layers, state, new_ids, start)
        # Copies: the caller may reuse its tensors in place after the call.
        state.rows, state.step = x.clone(), search.step
        search.store[key] = state
        return self.final_linear(self.decoder_norm(hidden[:, -1]))

    def _extends(self, state, x, weights, step, context, parents):
        """True when ``x`` is the kept rows, picked by ``parents``, each with one
        more id, scored by the same weights over the same encoder output."""
        if (state is None or state.model is not self or state.step != step - 1
                or state.rows.shape != (x.size(0), x.size(1) - 1)
                or state.rows.device != x.device):
            return False
        tensors, versions, inference = weights
        kept_tensors, kept_versions, kept_inference = state.weights
        if (inference != kept_inference or versions != kept_versions
                or len(tensors) != len(kept_tensors)
                or any(a is not b for a, b in zip(tensors, kept_tensors))):
            return False
        if context is not None and not all(torch.equal(a, b)
                                           for a, b in zip(context, state.context)):
            return False
        rows = state.rows
        if parents is not None:
            if (not isinstance(parents, torch.Tensor) or parents.dtype != torch.long
                    or parents.shape != (x.size(0),) or parents.device != x.device):
                return False
            if bool((parents < 0).any()) or bool((parents >= rows.size(0)).any()):
                return False
            rows = rows.index_select(0, parents)
        return torch.equal(rows, x[:, :-1])

    def _fresh_state(self, x, layers, weights, context):
        state = _DecoderState()
        state.model, state.weights = self, weights
        # The encoder output is compared by value at every step: an inference
        # tensor changed in place would keep its identity and tell no version.
        state.context = None if context is None else tuple(t.clone() for t in context)
        state.length = 0
        rows, d_model = x.size(0), layers[0][0][0].size(1)
        capacity = max(16, 2 * x.size(1))
        state.keys, state.values = [], []
        for parts in layers:
            heads = parts[0][4]
            shape = (rows, heads, capacity, d_model // heads)
            weight = parts[0][0]
            state.keys.append(torch.empty(shape, dtype=weight.dtype, device=weight.device))
            state.values.append(torch.empty(shape, dtype=weight.dtype, device=weight.device))
        state.source = None
        if context is not None:
            encoder_output, pad_mask_src = context
            bias = torch.zeros(pad_mask_src.shape, dtype=encoder_output.dtype,
                               device=encoder_output.device)
            bias = bias.masked_fill(pad_mask_src, float("-inf"))[:, None, None, :]
            state.source = []
            for parts in layers:
                w_in, b_in, _, _, heads = parts[4]
                d = w_in.size(1)
                k = F.linear(encoder_output, w_in[d:2 * d], None if b_in is None else b_in[d:2 * d])
                v = F.linear(encoder_output, w_in[2 * d:], None if b_in is None else b_in[2 * d:])
                state.source.append((_split_heads(k, heads), _split_heads(v, heads), bias))
        return state

    def _run_positions(self, layers, state, ids, start):
        """Hidden states (rows, n, d_model) of positions start..start+n-1 of every
        row, given the kept keys and values of the positions before them."""
        rows, n = ids.shape
        end = start + n
        h = self.target_embedding(ids) + self.positional_encoding.pe[:, start:end]
        causal = None
        if n > 1:
            causal = torch.ones(n, end, dtype=torch.bool, device=ids.device).triu(start + 1)
        for i, parts in enumerate(layers):
            (w_in, b_in, w_out, b_out, heads), norm, ffn_norm, ffn = parts[:4]
            d = w_in.size(1)
            qkv = F.linear(norm(h), w_in, b_in).view(rows, n, 3, heads, d // heads)
            q, k, v = qkv.permute(2, 0, 3, 1, 4)
            keys, values = self._append(state, i, k, v, end)
            attended = _attend(q * (1.0 / math.sqrt(d // heads)), keys, values, mask=causal)
            h = h + F.linear(attended.transpose(1, 2).reshape(rows, n, d), w_out, b_out)
            if state.source is not None:
                h = h + self._attend_source(parts[4], parts[5], state.source[i], h)
            h = h + ffn(ffn_norm(h))
        state.length = end
        return h

    @staticmethod
    def _append(state, i, k, v, end):
        """Writes positions up to ``end`` into layer i's buffers (doubling them
        when full) and returns views of every kept position."""
        start = end - k.size(2)
        if end > state.keys[i].size(2):
            for buffers in (state.keys, state.values):
                kept = buffers[i]
                grown = kept.new_empty(kept.size(0), kept.size(1), 2 * end, kept.size(3))
                grown[:, :, :start] = kept[:, :, :start]
                buffers[i] = grown
        keys, values = state.keys[i], state.values[i]
        keys[:, :, start:end] = k
        values[:, :, start:end] = v
        return keys[:, :, :end], values[:, :, :end]

    @staticmethod
    def _attend_source(weights, norm, source, h):
        """Cross-attention of the positions ``h`` (rows, n, d_model) over the
        encoder output; rows are the consecutive beams of each utterance."""
        w_in, b_in, w_out, b_out, heads = weights
        keys, values, bias = source
        batch, rows, n, d = keys.size(0), h.size(0), h.size(1), h.size(2)
        beams, head_dim = rows // batch, d // heads
        q = F.linear(norm(h), w_in[:d], None if b_in is None else b_in[:d])
        # (batch, heads, beams * n, head_dim): the beams of an utterance share its keys.
        q = q.view(batch, beams, n, heads, head_dim).permute(0, 3, 1, 2, 4)
        q = q.reshape(batch, heads, beams * n, head_dim)
        attended = _attend(q * (1.0 / math.sqrt(head_dim)), keys, values, bias=bias)
        attended = attended.view(batch, heads, beams, n, head_dim).permute(0, 2, 3, 1, 4)
        return F.linear(attended.reshape(rows, n, d), w_out, b_out)


def _attend(q, keys, values, mask=None, bias=None):
    """softmax(q keys^T, masked where ``mask`` is true, plus ``bias``) values,
    for scaled queries (..., m, head_dim). With one query (m == 1) a batched
    matrix product would be one tiny product per row and head, each paying the
    thread pool's start-up; broadcast products and sums are one operation each."""
    one = q.size(-2) == 1
    weights = (q * keys).sum(-1).unsqueeze(-2) if one else torch.matmul(q, keys.transpose(-1, -2))
    if mask is not None:
        weights = weights.masked_fill(mask, float("-inf"))
    if bias is not None:
        weights = weights + bias
    weights = weights.softmax(dim=-1)
    return (weights.transpose(-1, -2) * values).sum(-2, keepdim=True) if one else torch.matmul(weights, values)


def _pick_rows(buffer, length, parents):
    """A buffer like ``buffer`` whose row r holds the first ``length`` positions
    of row ``parents[r]``; only the filled positions are copied."""
    picked = buffer.new_empty(buffer.shape)
    torch.index_select(buffer[:, :, :length], 0, parents, out=picked[:, :, :length])
    return picked


def _split_heads(t, heads):
    """(batch, S, d_model) -> (batch, heads, S, d_model / heads)."""
    batch, length, d = t.shape
    return t.view(batch, length, heads, d // heads).transpose(1, 2).contiguous()


def _autocast_enabled():
    try:
        return torch.is_autocast_enabled("cpu") or torch.is_autocast_enabled("cuda")
    except TypeError:  # before PyTorch 2.4 the queries take no device
        return torch.is_autocast_enabled() or torch.is_autocast_cpu_enabled()


class EncoderDecoderTransformer(_StepwiseScoring, nn.Module):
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
    Within a search, ``score`` computes only the new position of each row when
    it can reuse what it kept from the previous step (module docstring).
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
        logits = self._score_stepwise(x, (encoder_output, pad_mask_src))
        if logits is not None:
            return logits
        if rows != batch:
            beams = rows // batch
            encoder_output = encoder_output.repeat_interleave(beams, dim=0)
            pad_mask_src = pad_mask_src.repeat_interleave(beams, dim=0)
        hidden, _ = self._decode(x, encoder_output, pad_mask_src, None)
        return self.final_linear(hidden[:, -1])


class DecoderOnlyTransformer(_StepwiseScoring, nn.Module):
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
        logits = self._score_stepwise(x)
        if logits is not None:
            return logits
        hidden, _ = self._hidden(x, None)
        return self.final_linear(hidden[:, -1])
