"""Token-by-token search over a next-token score function: greedy search, beam
search and sampling, plus the clean-up of generated id rows.

The generator knows nothing about models. It hands the id rows generated so far,
(rows, length) int64, to ``score_fn`` and reads back next-token scores
(rows, vocabulary). Scores may be logits or log-probabilities: every search
turns them into log-probabilities itself (after the repeat penalty and the
temperature), and the score of a sequence is the sum of the log-probabilities
of the ids it appended.

Incremental scoring. ``score_fn`` always receives the full rows, so any scorer
works. While a search runs, it also publishes a ``SearchState`` that a model's
scorer may read through ``current_search()``: which row of the previous
``score_fn`` call each row of the current call extends (beam search reorders
its rows at every step), and a ``store`` where scorers keep what they computed
for the earlier positions (the models of ``tessarin.model`` keep their
attention keys and values there). The state lives exactly as long as one
search: it is published when the search starts and dropped when it ends, so
nothing a scorer keeps there (an encoder output, for one) outlives the search.
What it tells is a hint, not a promise: a scorer checks that the rows it is
given extend the rows it keeps before it reuses anything.
"""
import contextlib
import contextvars

import torch

__all__ = ["SequenceGenerator", "SearchState", "current_search", "post_process_sequence"]

_running = contextvars.ContextVar("tessarin_running_search", default=None)


class SearchState:
    """What a running search tells its scorers, valid during one ``score_fn`` call.

    ``step``: how many ``score_fn`` calls the search has made, this one
    included (1 at the first call).
    ``parents``: None when row r of this call extends row r of the previous
    call (or at the first call); else a (rows,) int64 tensor: row r extends
    row ``parents[r]`` of the previous call by one id.
    ``store``: a dict owned by the scorers for the rest of the search; each
    scorer picks keys that no other scorer uses.
    """

    __slots__ = ("step", "parents", "store")

    def __init__(self):
        self.step = 0
        self.parents = None
        self.store = {}


def current_search():
    """The ``SearchState`` of the search running in this thread or task, or None."""
    return _running.get()


class SequenceGenerator:
    """Extends prompts (batch, P) of token ids up to ``max_length`` ids in all,
    the prompt included.

    ``score_fn`` is read at every search step, so a caller may replace it
    between searches (the speech trainer installs one per batch). A row that
    appends the tokenizer's ``eos_id`` is finished: it takes the ``pad_id`` at
    every later position and its score stops changing. A search ends when every
    row is finished or the rows reach ``max_length``, so the returned width may
    be shorter than ``max_length``.
    """

    # Scorers may reuse their work across the steps of a search only through the
    # published SearchState; benchmarks and tests switch it off on an instance
    # to time and check full recomputation.
    _publish_search = True

    def __init__(self, *, score_fn, tokenizer, max_length, device):
        self.score_fn = score_fn
        self.tokenizer = tokenizer
        self.max_length = max_length
        self.device = device

    # -- searches -------------------------------------------------------------

    @torch.no_grad()
    def generate_greedy(self, prompts, temperature=1.0, repeat_penalty=1.0):
        """Appends the most likely id at every step.

        Returns (sequences (batch, L) int64 beginning with the prompts,
        scores (batch) float32).
        """
        _check_positive("temperature", temperature)
        _check_positive("repeat_penalty", repeat_penalty)
        return self._extend(prompts, temperature, repeat_penalty,
                            lambda log_probs: log_probs.max(dim=-1))

    @torch.no_grad()
    def generate_sample(self, prompts, temperature=1.0, top_k=0, top_p=1.0):
        """Draws every appended id from the temperature-scaled distribution,
        restricted to the ``top_k`` most likely ids (0: no restriction) and then
        to the smallest set of most likely ids whose probability reaches
        ``top_p`` (a value outside (0, 1): no restriction).

        The score of a drawn id is its log-probability before the top-k/top-p
        restriction, so a draw with ``top_k`` 1 is scored exactly as greedy
        search scores the same id. Draws use the tensor library's default
        random generator of the prompts' device (seed it for repeatable runs).
        """
        _check_positive("temperature", temperature)
        if top_k < 0:
            raise ValueError(f"top_k must be 0 (off) or positive, got {top_k}")

        def pick(log_probs):
            kept = _restrict(log_probs, top_k, top_p)
            ids = torch.multinomial(kept.softmax(dim=-1), 1).squeeze(1)
            return log_probs.gather(1, ids[:, None]).squeeze(1), ids

        return self._extend(prompts, temperature, 1.0, pick)

    @torch.no_grad()
    def generate_beam(self, prompts, beam_width, temperature=1.0, repeat_penalty=1.0):
        """Keeps the ``beam_width`` best partial sequences of every prompt,
        ranked by their summed log-probabilities.

        All beams of all prompts are scored together: ``score_fn`` receives
        (batch × beam_width, length) rows, the beams of prompt b at rows
        b·beam_width to (b + 1)·beam_width − 1. Returns (sequences
        (batch, beam_width, L) int64, scores (batch, beam_width) float32), the
        beams of each prompt best first. Finished beams stay in the ranking with
        their final score, so a short finished hypothesis competes with longer
        ones on its total log-probability.
        """
        _check_positive("temperature", temperature)
        _check_positive("repeat_penalty", repeat_penalty)
        if int(beam_width) != beam_width or beam_width < 1:
            raise ValueError(f"beam_width must be a positive integer, got {beam_width}")
        width = int(beam_width)
        seqs = self._prompts(prompts)
        batch = seqs.size(0)
        pad_id, eos_id = self.tokenizer.pad_id, self.tokenizer.eos_id

        seqs = seqs.repeat_interleave(width, dim=0)
        # Every beam starts as the same prompt: only beam 0 may expand at the
        # first step, or the beams would be copies of one another.
        scores = torch.full((batch, width), float("-inf"), device=seqs.device)
        scores[:, 0] = 0.0
        done = torch.zeros(batch * width, dtype=torch.bool, device=seqs.device)
        first_row = torch.arange(batch, device=seqs.device)[:, None] * width

        with self._search() as search:
            while seqs.size(1) < self.max_length and not bool(done.all()):
                log_probs = self._next_log_probs(seqs, temperature, repeat_penalty, search)
                vocab = log_probs.size(1)
                if bool(done.any()):
                    # A finished beam continues only with padding, at no cost.
                    ended = torch.full((vocab,), float("-inf"), device=seqs.device)
                    ended[pad_id] = 0.0
                    log_probs = torch.where(done[:, None], ended, log_probs)
                candidates = (scores.reshape(-1, 1) + log_probs).view(batch, width * vocab)
                scores, flat = candidates.topk(width, dim=-1)
                parent = (first_row + torch.div(flat, vocab, rounding_mode="floor")).view(-1)
                ids = (flat % vocab).view(-1)
                seqs = torch.cat([seqs[parent], ids[:, None]], dim=1)
                done = done[parent] | (ids == eos_id)
                search.parents = parent
        # The width is spelled out: an empty batch leaves nothing to infer it from.
        return seqs.view(batch, width, seqs.size(1)), scores

    # -- shared machinery -----------------------------------------------------

    @contextlib.contextmanager
    def _search(self):
        """Publishes a fresh SearchState for the duration of one search."""
        search = SearchState()
        if not self._publish_search:
            yield search
            return
        token = _running.set(search)
        try:
            yield search
        finally:
            _running.reset(token)
            # Whatever a scorer kept goes with the search, also if a caller
            # still holds this state object.
            search.store.clear()

    def _prompts(self, prompts):
        prompts = torch.as_tensor(prompts)
        if prompts.dim() != 2 or prompts.size(1) == 0:
            raise ValueError("prompts must be a (batch, length) tensor of ids with length >= 1, "
                             f"got shape {tuple(prompts.shape)}")
        return prompts.to(device=self.device, dtype=torch.long)

    def _next_log_probs(self, seqs, temperature, repeat_penalty, search):
        """Log-probabilities (rows, vocabulary) of the next id of every row."""
        search.step += 1
        try:
            logits = self.score_fn(seqs)
        finally:
            # The reordering of this step is told once: the next step's rows
            # extend these in order unless the search says otherwise.
            search.parents = None
        if logits.dim() != 2 or logits.size(0) != seqs.size(0):
            raise ValueError(f"score_fn must return (rows, vocabulary) scores for {seqs.size(0)} "
                             f"rows, got shape {tuple(logits.shape)}")
        logits = logits.float()
        if repeat_penalty != 1.0:
            # Ids already in a row become less likely: positive scores are
            # divided by the penalty, negative ones multiplied (once per id).
            seen = logits.gather(1, seqs)
            seen = torch.where(seen > 0, seen / repeat_penalty, seen * repeat_penalty)
            logits = logits.scatter(1, seqs, seen)
        if temperature != 1.0:
            logits = logits / temperature
        return torch.log_softmax(logits, dim=-1)

    def _extend(self, prompts, temperature, repeat_penalty, pick):
        """One id per row and step; ``pick(log_probs)`` -> (log-prob, id) per row."""
        seqs = self._prompts(prompts)
        batch = seqs.size(0)
        pad_id, eos_id = self.tokenizer.pad_id, self.tokenizer.eos_id
        scores = torch.zeros(batch, device=seqs.device)
        done = torch.zeros(batch, dtype=torch.bool, device=seqs.device)
        with self._search() as search:
            while seqs.size(1) < self.max_length and not bool(done.all()):
                log_probs = self._next_log_probs(seqs, temperature, repeat_penalty, search)
                step_scores, ids = pick(log_probs)
                ids = ids.masked_fill(done, pad_id)
                scores = scores + step_scores.masked_fill(done, 0.0)
                seqs = torch.cat([seqs, ids[:, None]], dim=1)
                done = done | (ids == eos_id)
        return seqs, scores

def _check_positive(name, value):
    if not value > 0:
        raise ValueError(f"{name} must be positive, got {value}")


def _restrict(log_probs, top_k, top_p):
    """Sets the log-probabilities outside the top-k / nucleus sets to -inf."""
    vocab = log_probs.size(-1)
    if 0 < top_k < vocab:
        kth = log_probs.topk(int(top_k), dim=-1).values[:, -1:]
        log_probs = log_probs.masked_fill(log_probs < kth, float("-inf"))
    if 0 < top_p < 1:
        ordered, order = log_probs.sort(dim=-1, descending=True)
        probs = ordered.softmax(dim=-1)
        # Drop an id when the more likely ids alone already reach top_p; the
        # most likely id is always kept.
        drop = (probs.cumsum(dim=-1) - probs) >= top_p
        drop[:, 0] = False
        log_probs = log_probs.masked_fill(torch.zeros_like(drop).scatter(1, order, drop),
                                          float("-inf"))
    return log_probs


def post_process_sequence(seqs, tokenizer):
    """Id rows -> list of 1-D id tensors, one per row in order: each row is cut
    before its first ``eos_id`` and its ``pad_id`` entries are removed.

    ``seqs`` is a (rows, length) tensor (a single 1-D row is accepted too);
    the returned tensors stay on its device.
    """
    seqs = torch.as_tensor(seqs)
    if seqs.dim() == 1:
        seqs = seqs.unsqueeze(0)
    if seqs.dim() != 2:
        raise ValueError(f"expected a (rows, length) tensor of ids, got shape {tuple(seqs.shape)}")
    before_eos = (seqs == tokenizer.eos_id).long().cumsum(dim=1) == 0
    keep = before_eos & (seqs != tokenizer.pad_id)
    return [row[mask] for row, mask in zip(seqs, keep)]


# Callers reach it through a generator as well: generator.post_process_sequence(seqs, tokenizer).
SequenceGenerator.post_process_sequence = staticmethod(post_process_sequence)
