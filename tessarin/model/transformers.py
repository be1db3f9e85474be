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
``score`` keeps, per model, every decoder layer's self-attention keys and
values of the rows it scored last, and for the speech model the
cross-attention keys and values of the encoder output, computed once per
search and shared by the beams of an utterance. A later call then computes only
the new position and attends over the kept keys and values.

Keys and values stay where they were written. Each kept row has a slot; a row
that continues a parent takes over the parent's slot, and only when several
rows continue one parent (beam search) does each further one take a slot that
no row continues, copying the parent's keys and values from the first position
where the two slots' ids differ, which for beams of one prompt is seldom far
back. The new position's attention over the kept keys and values is one
compiled pass per row (``pellogen._attend_one``, for float32 and bfloat16 on
the CPU; other types and devices use tensor operations), so a step reads the
kept keys and values once and writes little.

Reuse happens only when the kept state is provably the state of these rows:
the same model in evaluation mode without gradients, autocast or hooks, the
same modules and parameter objects, unchanged in place (the model's structure
is walked once per search and compared by identity and change counter at every
step), an encoder output and padding mask equal to the kept copies, the
previous step of the same search, and rows whose ids, all but the last, equal
the ids kept in the slots of their parents (for the speech model, parents among
the beams of the same utterance). Otherwise (or outside a search) the rows are
scored again from their first position. Everything kept lives in the search's
store and goes with the search.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F

from ..decoding.tavimoor import current_search
from .gorvath import SpeechEmbedding
from .pellogen import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer
from .pellogen import _attend_one as _attend_kept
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


def _members(module):
    """Identities of a module's children, parameters and buffers, in order."""
    return tuple(map(id, (*module._modules.values(), *module._parameters.values(),
                          *module._buffers.values())))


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


class _DecoderPath:
    """The decoder's modules and weights as the stepwise path uses them, taken
    once by a walk over every module and parameter, with what a later step
    needs to tell cheaply that none of it changed.

    ``layers`` holds per decoder layer (self-attention weights, its norm, the
    feed-forward norm, the feed-forward block) and, for the speech model,
    (cross-attention weights, its norm); ``pe`` is the positional table.
    ``holds()`` compares the identities of every module's children,
    parameters and buffers, the modes and hooks of the modules and the change
    counters of the tensors with what they were when the path was taken.
    """

    __slots__ = ("layers", "pe", "top", "modules", "tensors", "versions", "inference")

    @classmethod
    def of(cls, model, cross):
        """The path of ``model`` as it is now, or None when the stepwise
        arithmetic cannot stand in for the layers' own forward."""
        walked = []
        for module in (model.target_embedding, model.positional_encoding, model.dropout,
                       model.decoder_norm, model.final_linear, model.dec_layers):
            walked.extend(module.modules())
        if not all(_follows_stepwise(m) for m in walked):
            return None
        pe = getattr(model.positional_encoding, "pe", None)
        if not isinstance(pe, torch.Tensor) or pe.dim() != 3:
            return None
        layers = []
        for layer in model.dec_layers:
            try:
                parts = [_attention_weights(layer.self_attn.mha), layer.self_attn.norm,
                         layer.ffn.norm, layer.ffn.ffn]
                if cross:
                    parts += [_attention_weights(layer.cross_attn.mha), layer.cross_attn.norm]
            except AttributeError:
                return None
            if any(part is None for part in parts):
                return None
            layers.append(parts)
        if not layers:
            return None
        # The parameters and buffers with their change counters; a missing
        # counter (a model built in inference mode) could hide a change.
        tensors = tuple(t for m in walked for t in (*m._parameters.values(), *m._buffers.values())
                        if t is not None)
        versions = tuple(_tensor_version(t) for t in tensors)
        if None in versions:
            return None
        path = cls()
        path.layers, path.pe, path.tensors, path.versions = layers, pe, tensors, versions
        path.inference = torch.is_inference_mode_enabled()
        path.top = tuple(map(id, model._modules.values()))
        path.modules = tuple((m, _members(m)) for m in walked)
        return path

    def holds(self, model):
        """True when ``model`` still has this path: the same modules, parameter
        and buffer objects, unchanged in place, in evaluation mode without
        hooks, and the same inference mode (kept tensors made in inference
        mode cannot be written outside it)."""
        if (torch.is_inference_mode_enabled() != self.inference
                or tuple(map(id, model._modules.values())) != self.top):
            return False
        for m, members in self.modules:
            if (m.training or m._forward_hooks or m._forward_pre_hooks
                    or _members(m) != members):
                return False
        return all(t._version == v for t, v in zip(self.tensors, self.versions))


class _DecoderState:
    """What one model keeps between the steps of one search.

    Kept rows live in slots: ``keys``/``values`` hold per decoder layer the
    self-attention keys and values, (slots, capacity, d_model) with the first
    ``length`` positions filled, and ``ids`` (slots, capacity) the ids they
    were computed from. ``slots`` (rows,) says which slot holds row r
    of the last call, None when row r is in slot r. ``work`` is scratch space
    for the attention products where the compiled single-query attention
    cannot run (made on first use), ``context`` a copy of the encoder output and
    padding mask (speech model only) and ``source`` per layer the
    cross-attention keys, values and padding bias of the encoder output, one
    row per utterance; the beams of an utterance occupy its consecutive slots.
    ``step`` is the search step of the last call.
    """

    __slots__ = ("model", "path", "step", "length", "ids", "slots", "keys", "values", "work",
                 "source", "context")


class _StepwiseScoring:
    """Step-by-step ``score`` for the two models (see the module docstring).

    A subclass provides ``target_embedding``, ``positional_encoding``,
    ``dropout``, ``dec_layers``, ``decoder_norm`` and ``final_linear``; the
    context of a call is None for a decoder-only model, else the encoder output
    and source padding mask that its layers attend to.
    """

    def _score_stepwise(self, x, context=None):
        """Next-id logits (rows, num_classes) from the kept state of the running
        search, or None when the rows must be scored in full."""
        search = current_search()
        if search is None or not _stepwise_allowed(x):
            return None
        key = ("tessarin.model", id(self))
        state = search.store.pop(key, None)
        if state is not None and state.model is self and state.path.holds(self):
            path = state.path
        else:
            state, path = None, _DecoderPath.of(self, context is not None)
            if path is None:
                return None
        if not self._fits(x, context, path):
            return None
        follows, sources = (False, None) if state is None else self._follows(state, x, context,
                                                                            search)
        if follows:
            if search.parents is not None:
                self._assign_slots(state, sources)
            ids, start = x[:, -1:], x.size(1) - 1
        else:
            state = None  # what it kept goes before the new buffers are made
            state = self._fresh_state(x, path, context)
            ids, start = x, 0
        slots = state.slots
        if slots is not None:
            # Computed slot by slot; row r's results come from slot slots[r].
            ids = ids.new_empty(ids.shape).index_copy_(0, slots, ids)
        hidden = self._run_positions(state, ids, start)[:, -1]
        if slots is not None:
            hidden = hidden.index_select(0, slots)
        state.step = search.step
        search.store[key] = state
        return self.final_linear(self.decoder_norm(hidden))

    def _fits(self, x, context, path):
        """True when the kept-state arithmetic applies to these inputs."""
        weight = path.layers[0][0][0]
        if x.size(1) > path.pe.size(1) or x.device != weight.device:
            return False
        if context is not None:
            encoder_output, pad_mask_src = context
            if (not isinstance(encoder_output, torch.Tensor) or encoder_output.dim() != 3
                    or encoder_output.dtype != weight.dtype or encoder_output.device != x.device
                    or not isinstance(pad_mask_src, torch.Tensor)
                    or pad_mask_src.dtype != torch.bool
                    or pad_mask_src.shape != encoder_output.shape[:2]
                    or encoder_output.size(0) == 0 or x.size(0) % encoder_output.size(0)):
                return False
        return True

    @staticmethod
    def _follows(state, x, context, search):
        """(True, sources) when ``x`` is the kept rows, picked by the search's
        parents, each with one more id, over the same encoder output; sources
        (rows,) are then the slots the rows continue (None: row r is in slot r).
        (False, None) otherwise."""
        rows, length = state.ids.size(0), state.length
        if (state.step != search.step - 1 or tuple(x.shape) != (rows, length + 1)
                or x.device != state.ids.device):
            return False, None
        # The encoder output is compared by value: an inference tensor changed
        # in place keeps its identity and tells no version.
        if context is not None and not all(torch.equal(a, b)
                                           for a, b in zip(context, state.context)):
            return False, None
        sources, parents = state.slots, search.parents
        if parents is not None:
            if (not isinstance(parents, torch.Tensor) or parents.dtype != torch.long
                    or parents.shape != (rows,) or parents.device != x.device
                    or bool(((parents < 0) | (parents >= rows)).any())):
                return False, None
            if context is not None:
                # The kept positions of a beam attended to its own utterance.
                beams = rows // context[0].size(0)
                own = torch.arange(rows, device=x.device)
                if not torch.equal(torch.div(parents, beams, rounding_mode="floor"),
                                   torch.div(own, beams, rounding_mode="floor")):
                    return False, None
            sources = parents if sources is None else sources.index_select(0, parents)
        kept = state.ids[:, :length]
        if sources is not None:
            kept = kept.index_select(0, sources)
        if not torch.equal(kept, x[:, :-1]):
            return False, None
        return True, sources

    @staticmethod
    def _assign_slots(state, sources):
        """Row r continues the kept row in slot sources[r]. The first row to
        continue a slot takes it over, so its keys and values stay where they
        were written; every further row continuing the same slot takes a slot
        that no row continues, into which the source's keys and values are
        copied from the first position where the two slots' ids differ: beams
        of one prompt share much of their past, so this moves a small part of
        what reordering every row would."""
        rows, length = sources.numel(), state.length
        ordered, order = torch.sort(sources, stable=True)
        repeated = ordered[1:] == ordered[:-1]
        if not bool(repeated.any()):
            state.slots = sources
            return
        movers = order[1:][repeated]
        continued = torch.zeros(rows, dtype=torch.bool, device=sources.device)
        continued[sources] = True
        # Ascending like the movers' sources: a slot goes to a row of the same
        # prompt, whose beams keep to their prompt's consecutive slots.
        free = (~continued).nonzero().squeeze(1)
        origins = sources.index_select(0, movers)
        differ = state.ids[free, :length] != state.ids[origins, :length]
        first = torch.where(differ.any(1), differ.to(torch.uint8).argmax(1),
                            torch.full_like(free, length))
        counts = length - first
        total = int(counts.sum())
        if total:
            # One flat (slot, position) index per copied position.
            capacity = state.ids.size(1)
            starts = (counts.cumsum(0) - counts).repeat_interleave(counts)
            positions = (first.repeat_interleave(counts) - starts
                         + torch.arange(total, device=sources.device))
            to = free.repeat_interleave(counts) * capacity + positions
            source = origins.repeat_interleave(counts) * capacity + positions
            for buffer in (*state.keys, *state.values, state.ids):
                flat = buffer.view(rows * capacity, -1)
                flat.index_copy_(0, to, flat.index_select(0, source))
        state.slots = sources.index_copy(0, movers, free)

    def _fresh_state(self, x, path, context):
        state = _DecoderState()
        state.model, state.path, state.slots, state.length = self, path, None, 0
        state.context = None if context is None else tuple(t.clone() for t in context)
        rows, weight = x.size(0), path.layers[0][0][0]
        d_model = weight.size(1)
        capacity = min(path.pe.size(1), max(16, 2 * x.size(1)))
        state.keys = [weight.new_empty(rows, capacity, d_model) for _ in path.layers]
        state.values = [weight.new_empty(rows, capacity, d_model) for _ in path.layers]
        state.ids = torch.empty(rows, capacity, dtype=torch.long, device=x.device)
        state.work = None
        state.source = None
        if context is not None:
            encoder_output, pad_mask_src = context
            bias = torch.zeros(pad_mask_src.shape, dtype=encoder_output.dtype,
                               device=encoder_output.device)
            bias = bias.masked_fill(pad_mask_src, float("-inf"))[:, None, None, :]
            state.source = []
            for parts in path.layers:
                w_in, b_in, _, _, heads = parts[4]
                d = w_in.size(1)
                k = F.linear(encoder_output, w_in[d:2 * d], None if b_in is None else b_in[d:2 * d])
                v = F.linear(encoder_output, w_in[2 * d:], None if b_in is None else b_in[2 * d:])
                state.source.append((_split_heads(k, heads), _split_heads(v, heads), bias))
        return state

    def _run_positions(self, state, ids, start):
        """Hidden states (slots, n, d_model) of positions start..start+n-1 of
        every slot, given the kept keys and values of the positions before
        them; ``ids`` (slots, n) are in slot order."""
        rows, n = ids.shape
        end = start + n
        _reserve(state, end)
        state.ids[:, start:end] = ids
        h = self.target_embedding(ids) + state.path.pe[:, start:end]
        causal = None
        if n > 1:
            causal = torch.ones(n, end, dtype=torch.bool, device=ids.device).triu(start + 1)
        capacity = state.ids.size(1)
        for i, parts in enumerate(state.path.layers):
            (w_in, b_in, w_out, b_out, heads), norm, ffn_norm, ffn = parts[:4]
            d = w_in.size(1)
            head_dim = d // heads
            q, k, v = F.linear(norm(h), w_in, b_in).view(rows, n, 3, d).unbind(2)
            keys, values = state.keys[i], state.values[i]
            keys[:, start:end] = k
            values[:, start:end] = v
            q = q * (1.0 / math.sqrt(head_dim))
            if n == 1 and _compiled_attention(keys):
                # One pass over each row's kept keys and values.
                attended = _attend_kept(q.view(rows, d), keys, values, end, heads)
            else:
                q = q.view(rows, n, heads, head_dim)
                keys = keys[:, :end].view(rows, end, heads, head_dim)
                values = values[:, :end].view(rows, end, heads, head_dim)
                if n == 1:
                    if state.work is None:
                        state.work = keys.new_empty(rows * capacity * d)
                    work = state.work.view(rows, capacity, heads, head_dim)
                    attended = _attend_one(q, keys, values, work)
                else:
                    attended = _attend(q.transpose(1, 2), keys.transpose(1, 2),
                                       values.transpose(1, 2), mask=causal).transpose(1, 2)
            h = h + F.linear(attended.reshape(rows, n, d), w_out, b_out)
            if state.source is not None:
                h = h + self._attend_source(parts[4], parts[5], state.source[i], h)
            h = h + ffn(ffn_norm(h))
        state.length = end
        return h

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


def _stepwise_allowed(x):
    """What rules out reuse whatever the model: gradients, autocast, global
    forward hooks, rows that are not a non-empty (rows, length) id matrix."""
    if (torch.is_grad_enabled() or x.dim() != 2 or x.dtype != torch.long
            or x.size(0) == 0 or x.size(1) == 0 or _autocast_enabled()):
        return False
    module_hooks = torch.nn.modules.module
    return not (module_hooks._global_forward_hooks or module_hooks._global_forward_pre_hooks)


def _reserve(state, end):
    """Makes room for ``end`` positions: the buffers grow by half (never past
    the positional table), so the kept state stays within 1.5 times what the
    rows need at their final length, and the copies add up to a few times that."""
    capacity = state.ids.size(1)
    if end <= capacity:
        return
    grown = min(state.path.pe.size(1), max(end, capacity + capacity // 2))
    filled = state.length
    for buffers in (state.keys, state.values):
        for i in range(len(buffers)):
            kept = buffers[i]
            buffers[i] = kept.new_empty(kept.size(0), grown, kept.size(2))
            buffers[i][:, :filled] = kept[:, :filled]
            del kept
    ids = state.ids.new_empty(state.ids.size(0), grown)
    ids[:, :filled] = state.ids[:, :filled]
    state.ids = ids
    state.work = None  # remade at the new size if it is used


def _compiled_attention(keys):
    """True when the compiled single-query attention takes these kept keys:
    float32 or bfloat16 on the CPU."""
    return keys.device.type == "cpu" and keys.dtype in (torch.float32, torch.bfloat16)


def _attend_one(q, keys, values, work):
    """softmax(q keys^T) values for one scaled query per row and head: q
    (rows, 1, heads, head_dim), keys and values (rows, length, heads,
    head_dim) -> (rows, heads, head_dim). Broadcast products and sums: a
    batched matrix product would be one tiny product per row and head, each
    paying the start-up of a BLAS call. The products go to ``work`` (rows,
    >= length, heads, head_dim), which the search keeps: a fresh tensor of the
    keys' size at every layer and step would be memory that the system hands
    out, and zeroes, anew each time, which costs several times the arithmetic."""
    products = work[:, :keys.size(1)]
    weights = torch.mul(q, keys, out=products).sum(-1).softmax(1)
    return torch.mul(weights.unsqueeze(-1), values, out=products).sum(1)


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
