"""SequenceGenerator searches and post_process_sequence, driven by small score
functions whose answers are known in advance."""
import math

import pytest
import torch

from tessarin.decoding.tavimoor import SequenceGenerator, current_search, post_process_sequence

PAD, SOS, EOS = 0, 1, 2


class Tok:
    pad_id, sos_id, eos_id = PAD, SOS, EOS


def bigram(vocab=7, seed=0):
    """Score function whose logits depend on the last id of each row only."""
    table = torch.randn(vocab, vocab, generator=torch.Generator().manual_seed(seed)) * 2
    return lambda x: table[x[:, -1]]


def generator(score_fn, max_length=8):
    return SequenceGenerator(score_fn=score_fn, tokenizer=Tok(), max_length=max_length,
                             device="cpu")


def prompts(*rows):
    return torch.tensor(rows, dtype=torch.long)


def plain_greedy(score_fn, row, max_length):
    """Argmax loop over one row, one id at a time."""
    seq, total = list(row), 0.0
    while len(seq) < max_length:
        log_probs = torch.log_softmax(score_fn(torch.tensor([seq])).float(), -1)[0]
        nxt = int(log_probs.argmax())
        seq.append(nxt)
        total += float(log_probs[nxt])
        if nxt == EOS:
            break
    return seq, total


def test_result_shapes_and_types():
    gen = generator(bigram(), max_length=6)
    p = prompts([SOS, 3], [SOS, 4], [SOS, 5])
    for seqs, scores in (gen.generate_greedy(p), gen.generate_sample(p, top_k=3)):
        assert seqs.dtype == torch.long and scores.dtype == torch.float32
        assert seqs.shape[0] == 3 and seqs.shape[1] <= 6 and scores.shape == (3,)
        assert torch.equal(seqs[:, :2], p)
    seqs, scores = gen.generate_beam(p, beam_width=4)
    assert seqs.dtype == torch.long and scores.dtype == torch.float32
    assert seqs.shape[:2] == (3, 4) and seqs.shape[2] <= 6 and scores.shape == (3, 4)
    assert torch.equal(seqs[:, :, :2], p[:, None, :].expand(3, 4, 2))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_greedy_equals_plain_argmax_loop(seed):
    score_fn = bigram(seed=seed)
    p = prompts([SOS, 3], [SOS, 6], [SOS, 4])
    seqs, scores = generator(score_fn, max_length=9).generate_greedy(p)
    for b in range(3):
        want, total = plain_greedy(score_fn, p[b].tolist(), 9)
        got = seqs[b].tolist()
        assert got[:len(want)] == want
        assert all(t == PAD for t in got[len(want):])
        assert scores[b].item() == pytest.approx(total, abs=1e-5)


@pytest.mark.parametrize("temperature,penalty", [(1.0, 1.0), (0.7, 1.0), (1.0, 1.5), (1.6, 1.2)])
def test_beam_width_one_equals_greedy(temperature, penalty):
    gen = generator(bigram(seed=3), max_length=10)
    p = prompts([SOS, 3], [SOS, 5])
    g_seqs, g_scores = gen.generate_greedy(p, temperature=temperature, repeat_penalty=penalty)
    b_seqs, b_scores = gen.generate_beam(p, beam_width=1, temperature=temperature,
                                         repeat_penalty=penalty)
    assert torch.equal(b_seqs[:, 0], g_seqs)
    torch.testing.assert_close(b_scores[:, 0], g_scores)


# After SOS: a (0.6) or b (0.4); after a: c (0.4), EOS (0.3), b (0.3); after b
# or c: EOS for sure. Greedy takes a, c, EOS (0.24); the best sequence is b, EOS (0.4).
A, B, C = 3, 4, 5
TREE = {SOS: {A: 0.6, B: 0.4}, A: {C: 0.4, EOS: 0.3, B: 0.3}, B: {EOS: 1.0}, C: {EOS: 1.0}}


def tree_score(x):
    out = torch.full((x.size(0), 6), -30.0)
    for r, last in enumerate(x[:, -1].tolist()):
        for tok, p in TREE.get(last, {EOS: 1.0}).items():
            out[r, tok] = math.log(p)
    return out


def test_beam_beats_greedy_on_a_crafted_score_function():
    gen = generator(tree_score, max_length=6)
    p = prompts([SOS])
    g_seqs, g_scores = gen.generate_greedy(p)
    assert g_seqs[0].tolist() == [SOS, A, C, EOS]
    assert g_scores[0].item() == pytest.approx(math.log(0.24), abs=1e-4)
    b_seqs, b_scores = gen.generate_beam(p, beam_width=2)
    assert b_seqs[0, 0].tolist()[:3] == [SOS, B, EOS]
    assert b_scores[0, 0].item() == pytest.approx(math.log(0.4), abs=1e-4)
    assert b_scores[0, 0] > g_scores[0]
    assert b_scores[0, 0] >= b_scores[0, 1]


def test_beam_scores_are_sorted_sums_of_log_probs():
    score_fn = bigram(seed=5)
    seqs, scores = generator(score_fn, max_length=7).generate_beam(prompts([SOS, 3]),
                                                                   beam_width=3, temperature=0.8)
    assert torch.all(scores[0, :-1] >= scores[0, 1:])
    for w in range(3):
        row = seqs[0, w].tolist()
        total = 0.0
        for t in range(2, len(row)):
            if row[t - 1] == EOS:
                break
            lp = torch.log_softmax(score_fn(torch.tensor([row[:t]])) / 0.8, -1)[0]
            total += float(lp[row[t]])
        assert scores[0, w].item() == pytest.approx(total, abs=1e-4)


def test_beam_scores_all_rows_in_one_call_per_step_and_rows_stay_independent():
    score_fn = bigram(seed=7)
    calls = []

    def counting(x):
        calls.append(tuple(x.shape))
        return score_fn(x)

    p = prompts([SOS, 3], [SOS, 6])
    seqs, scores = generator(counting, max_length=7).generate_beam(p, beam_width=3)
    # One call per appended position, each with every beam of every prompt.
    assert len(calls) == seqs.shape[2] - 2
    assert [c[0] for c in calls] == [6] * len(calls)
    for b in range(2):
        alone, alone_scores = generator(score_fn, max_length=7).generate_beam(p[b:b + 1],
                                                                             beam_width=3)
        width = alone.shape[2]
        assert torch.equal(seqs[b, :, :width], alone[0])
        assert torch.all(seqs[b, :, width:] == PAD)
        torch.testing.assert_close(scores[b], alone_scores[0])


def test_sampling_with_top_k_one_equals_greedy():
    gen = generator(bigram(seed=2), max_length=9)
    p = prompts([SOS, 3], [SOS, 4], [SOS, 6])
    g = gen.generate_greedy(p, temperature=1.3)
    torch.manual_seed(0)
    s = gen.generate_sample(p, temperature=1.3, top_k=1, top_p=1.0)
    assert torch.equal(s[0], g[0])
    torch.testing.assert_close(s[1], g[1])


FIXED = torch.log(torch.tensor([1e-9, 1e-9, 1e-9, 0.5, 0.3, 0.15, 0.05]))


@pytest.mark.parametrize("top_k,top_p,allowed", [
    (0, 1.0, {3, 4, 5, 6}),
    (3, 1.0, {3, 4, 5}),
    (0, 0.7, {3, 4}),
    (0, 0.85, {3, 4, 5}),
    (2, 0.9, {3, 4}),
    (0, 0.0, {3, 4, 5, 6}),  # 0 switches the nucleus off
])
def test_sampling_draws_only_from_the_top_k_and_nucleus_sets(top_k, top_p, allowed):
    gen = generator(lambda x: FIXED.expand(x.size(0), -1), max_length=2)
    torch.manual_seed(0)
    seqs, scores = gen.generate_sample(torch.full((400, 1), SOS), top_k=top_k, top_p=top_p)
    assert set(seqs[:, 1].tolist()) == allowed
    # A draw is scored by its log-probability under the unrestricted distribution.
    torch.testing.assert_close(scores, torch.log_softmax(FIXED, -1)[seqs[:, 1]])


def test_eos_finishes_a_row_pads_it_and_ends_the_search():
    # Row with last id 3 ends at once; row with last id 4 walks 5, 6 and then ends.
    nxt = {3: EOS, 4: 5, 5: 6, 6: EOS}

    def score_fn(x):
        out = torch.zeros(x.size(0), 7)
        for r, last in enumerate(x[:, -1].tolist()):
            out[r, nxt.get(last, EOS)] = 10.0
        return out

    gen = generator(score_fn, max_length=20)
    p = prompts([SOS, 3], [SOS, 4])
    seqs, scores = gen.generate_greedy(p)
    assert seqs.tolist() == [[SOS, 3, EOS, PAD, PAD], [SOS, 4, 5, 6, EOS]]
    step = float(torch.log_softmax(torch.tensor([0, 0, 10.0, 0, 0, 0, 0]), -1)[2])
    torch.testing.assert_close(scores, torch.tensor([step, 3 * step]))
    # Beam search runs until every beam has ended; its best beams are greedy's.
    b_seqs, _ = gen.generate_beam(p, beam_width=2)
    assert b_seqs[:, 0, :5].tolist() == seqs.tolist()
    assert torch.all(b_seqs[:, 0, 5:] == PAD)


@pytest.mark.parametrize("search", ["greedy", "beam", "sample"])
def test_max_length_counts_the_prompt(search):
    calls = []
    gen = generator(lambda x: calls.append(1) or torch.zeros(x.size(0), 7).index_fill(1,
                    torch.tensor([4]), 5.0), max_length=5)
    run = {"greedy": lambda p: gen.generate_greedy(p),
           "beam": lambda p: gen.generate_beam(p, beam_width=2),
           "sample": lambda p: gen.generate_sample(p)}[search]
    seqs, _ = run(prompts([SOS, 3, 3]))
    assert seqs.shape[-1] == 5 and len(calls) == 2
    # A prompt as long as max_length comes back unchanged, without a score call.
    calls.clear()
    seqs, scores = run(prompts([SOS, 3, 3, 3, 3]))
    assert seqs.shape[-1] == 5 and not calls
    assert scores.reshape(-1)[0].item() == 0.0


def test_repeat_penalty_discourages_ids_already_in_the_row():
    # Id 3 is always the favourite, id 4 close behind.
    logits = torch.tensor([-5.0, -5.0, -5.0, 2.0, 1.5, -1.0, -1.0])
    gen = generator(lambda x: logits.expand(x.size(0), -1), max_length=5)
    plain, _ = gen.generate_greedy(prompts([SOS]))
    assert plain[0].tolist() == [SOS, 3, 3, 3, 3]
    penalised, _ = gen.generate_greedy(prompts([SOS]), repeat_penalty=2.0)
    # 3 (2.0 -> 1.0) loses to 4 (1.5); then 4 (0.75) loses to 3 (1.0) as well;
    # then both are penalised and 3 leads again.
    assert penalised[0].tolist() == [SOS, 3, 4, 3, 3]


def test_score_fn_is_read_at_every_search():
    gen = SequenceGenerator(score_fn=None, tokenizer=Tok(), max_length=3, device="cpu")
    gen.score_fn = lambda x: torch.zeros(x.size(0), 7).index_fill(1, torch.tensor([5]), 9.0)
    assert gen.generate_greedy(prompts([SOS]), temperature=1.0)[0].tolist() == [[SOS, 5, 5]]
    gen.score_fn = lambda x: torch.zeros(x.size(0), 7).index_fill(1, torch.tensor([6]), 9.0)
    assert gen.generate_greedy(prompts([SOS]))[0].tolist() == [[SOS, 6, 6]]


@pytest.mark.parametrize("call,message", [
    (lambda g, p: g.generate_greedy(p, temperature=0.0), "temperature"),
    (lambda g, p: g.generate_beam(p, beam_width=0), "beam_width"),
    (lambda g, p: g.generate_sample(p, top_k=-1), "top_k"),
    (lambda g, p: g.generate_greedy(p[0]), "prompts"),
])
def test_invalid_arguments_are_rejected(call, message):
    with pytest.raises(ValueError, match=message):
        call(generator(bigram()), prompts([SOS, 3]))


def test_post_process_cuts_at_the_first_eos_and_drops_padding():
    seqs = torch.tensor([[SOS, 3, 4, EOS, 5, EOS, PAD],
                         [SOS, 3, PAD, PAD, PAD, PAD, PAD],
                         [EOS, 3, 3, 3, 3, 3, 3],
                         [SOS, 6, 5, 4, 3, 6, 5]])
    out = post_process_sequence(seqs, Tok())
    assert isinstance(out, list) and all(t.dim() == 1 and t.dtype == torch.long for t in out)
    assert [t.tolist() for t in out] == [[SOS, 3, 4], [SOS, 3], [], [SOS, 6, 5, 4, 3, 6, 5]]
    assert [t.tolist() for t in post_process_sequence(seqs[0], Tok())] == [[SOS, 3, 4]]


@pytest.mark.parametrize("search,want_seqs,want_scores", [
    ("greedy", (0, 3), (0,)),
    ("sample", (0, 3), (0,)),
    ("beam", (0, 4, 3), (0, 4)),
])
def test_an_empty_batch_of_prompts_gives_empty_results(search, want_seqs, want_scores):
    calls = []
    gen = generator(lambda x: calls.append(x) or torch.zeros(x.size(0), 7), max_length=6)
    p = torch.zeros(0, 3, dtype=torch.long)
    seqs, scores = {"greedy": lambda: gen.generate_greedy(p),
                    "sample": lambda: gen.generate_sample(p, top_k=2),
                    "beam": lambda: gen.generate_beam(p, beam_width=4)}[search]()
    assert seqs.shape == want_seqs and seqs.dtype == torch.long
    assert scores.shape == want_scores and scores.dtype == torch.float32
    assert not calls


def recording(score_fn, log):
    """Wraps a score function; logs each call's rows and the published search state."""
    def fn(x):
        search = current_search()
        parents = None if search.parents is None else search.parents.clone()
        log.append((x.clone(), search.step, parents, search))
        return score_fn(x)
    return fn


@pytest.mark.parametrize("search", ["greedy", "sample", "beam"])
def test_each_step_tells_which_earlier_row_every_row_extends(search):
    # With EOS likely, finished rows keep being scored with padding appended.
    log = []
    gen = generator(recording(bigram(seed=4), log), max_length=9)
    p = prompts([SOS, 3], [SOS, 6], [SOS, 4])
    torch.manual_seed(0)
    {"greedy": lambda: gen.generate_greedy(p), "sample": lambda: gen.generate_sample(p),
     "beam": lambda: gen.generate_beam(p, beam_width=3)}[search]()
    assert len(log) >= 3
    assert [entry[1] for entry in log] == list(range(1, len(log) + 1))
    assert log[0][2] is None
    assert all(entry[3] is log[0][3] for entry in log)  # one state for the whole search
    reordered = False
    for (before, _, _, _), (after, _, parents, _) in zip(log, log[1:]):
        picked = before if parents is None else before[parents]
        assert torch.equal(after[:, :-1], picked)
        reordered |= parents is not None and not torch.equal(parents, torch.arange(len(parents)))
    assert reordered == (search == "beam")


def test_search_state_exists_only_while_a_search_runs():
    assert current_search() is None
    log = []
    gen = generator(recording(bigram(), log), max_length=9)
    gen.generate_beam(prompts([SOS, 3]), beam_width=2)
    first = log[-1][3]
    assert current_search() is None
    gen.generate_greedy(prompts([SOS, 3]))
    assert log[-1][3] is not first and log[-1][2] is None

    def failing(x):
        if current_search().step == 3:
            raise RuntimeError("scorer broke")
        return torch.zeros(x.size(0), 7)

    # A failing scorer leaves no search behind either.
    with pytest.raises(RuntimeError, match="scorer broke"):
        generator(failing, max_length=9).generate_beam(prompts([SOS, 3]), beam_width=2)
    assert current_search() is None


def test_searches_keep_no_scorer_state_once_they_end():
    kept = []

    def keeping(x):
        current_search().store.setdefault("mine", []).append(x)
        kept.append(current_search())
        return bigram()(x)

    gen = generator(keeping, max_length=6)
    gen.generate_beam(prompts([SOS, 3]), beam_width=2)
    assert kept and all(not state.store for state in kept)


def test_a_search_without_published_state_leaves_scorers_on_their_own():
    seen = []
    gen = generator(lambda x: seen.append(current_search()) or bigram()(x), max_length=6)
    gen._publish_search = False
    gen.generate_beam(prompts([SOS, 3]), beam_width=2)
    gen.generate_greedy(prompts([SOS, 3]))
    assert seen and all(state is None for state in seen)
