"""Step-by-step scoring of the two models inside the generator's searches.

Every search runs twice on the same fixed models and inputs: as the trainers
run it, where the models reuse the keys and values of earlier positions, and
with the generator's search state switched off, where every step scores the
rows from their first position through the layers' own forward. Ids must be
identical and scores equal within float tolerance, also when a scorer changes
the model, its weights, the encoder output or the rows in the middle of a
search (nothing kept may then be reused).
"""
import contextvars
import copy

import pytest
import torch
import torch.nn as nn

from brisvane_support import TOKENIZER, bars, data, loader, make_trainer, tiny_model, workdir  # noqa: F401
from tessarin.decoding.tavimoor import SequenceGenerator, current_search
from tessarin.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from tessarin.model import pellogen
from tessarin.model.pellogen import _attend_one as _attend_kept
from tessarin.trainers import brisvane

V, FEATS, PAD, SOS, EOS = 11, 8, 0, 1, 2
MAX_LENGTH = 14


class Tok:
    pad_id, sos_id, eos_id = PAD, SOS, EOS


def fill(model, seed):
    """Draws every parameter from its own generator, in parameter-name order, so
    the fixture does not depend on how construction draws its weights. Large
    decoder weights make the scores depend strongly on the ids; the EOS bias
    lets some rows end after a few ids while others run to the limit."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.dim() == 1:
                base = 1.0 if name.endswith("norm.weight") else 0.0
                p.copy_(base + 0.1 * torch.randn(p.shape, generator=gen))
            else:
                gain = 3.0 if name.startswith(("dec_layers", "final_linear")) else 1.0
                p.copy_(torch.randn(p.shape, generator=gen) * gain / p.size(-1) ** 0.5)
        model.final_linear.bias[PAD] = -5.0
        model.final_linear.bias[EOS] = 0.0
    return model.eval()


@pytest.fixture(scope="module")
def models():
    asr = fill(EncoderDecoderTransformer(
        input_dim=FEATS, num_classes=V, time_reduction=2, reduction_method="lstm", d_model=16,
        num_heads=2, d_ff=32, num_encoder_layers=2, num_decoder_layers=2, dropout=0.0,
        max_len=200), seed=0)
    lm = fill(DecoderOnlyTransformer(num_classes=V, d_model=16, num_heads=2, d_ff=32,
                                     num_layers=2, dropout=0.0, max_len=40), seed=10)
    feats = torch.randn(4, 30, FEATS, generator=torch.Generator().manual_seed(1))
    # Padded encoder frames: the utterances are 30, 22, 13 and 6 frames long.
    lengths = torch.tensor([30, 22, 13, 6])
    with torch.inference_mode():
        output, mask, _, _ = asr.encode(feats, lengths)
    other = torch.randn(4, 30, FEATS, generator=torch.Generator().manual_seed(3))
    with torch.inference_mode():
        other_output, _, _, _ = asr.encode(other, lengths)
    return {"asr": asr, "lm": lm, "output": output, "mask": mask, "other_output": other_output,
            "lm_prompts": torch.randint(3, V, (4, 3), generator=torch.Generator().manual_seed(2)),
            "sos_prompts": torch.full((4, 1), SOS)}


def scorer(kind, m):
    asr, lm, output, mask = m["asr"], m["lm"], m["output"], m["mask"]
    if kind == "asr":
        return (lambda x: asr.score(x, output, mask)), m["sos_prompts"]
    if kind == "lm":
        return lm.score, m["lm_prompts"]
    # Shallow fusion as the speech trainer does it: both models in one scorer.
    return (lambda x: asr.score(x, output, mask) + 0.5 * lm.score(x)), m["sos_prompts"]


SEARCHES = {
    "greedy": lambda g, p: g.generate_greedy(p),
    "greedy_penalty": lambda g, p: g.generate_greedy(p, temperature=0.8, repeat_penalty=1.3),
    "beam": lambda g, p: g.generate_beam(p, beam_width=3),
    "beam_penalty": lambda g, p: g.generate_beam(p, beam_width=4, temperature=1.2,
                                                 repeat_penalty=1.2),
    "sample": lambda g, p: g.generate_sample(p, top_k=4),
    "beam_long": lambda g, p: g.generate_beam(p, beam_width=4, repeat_penalty=1.1),
}


def run(score_fn, prompts, search, stepwise, inference=True, max_length=MAX_LENGTH):
    gen = SequenceGenerator(score_fn=score_fn, tokenizer=Tok(), max_length=max_length,
                            device="cpu")
    gen._publish_search = stepwise
    torch.manual_seed(5)
    with torch.inference_mode(inference):
        return SEARCHES[search](gen, prompts)


def assert_same(got, want):
    assert torch.equal(got[0], want[0])
    torch.testing.assert_close(got[1], want[1], rtol=1e-5, atol=1e-4)


# (rows, capacity, length, heads, head_dim, dtype): head widths below, at and
# between the vector widths, one position, all positions, odd sizes.
KERNEL_CASES = [
    (1, 1, 1, 1, 1, torch.float32),
    (3, 9, 7, 2, 5, torch.float32),
    (5, 40, 33, 3, 20, torch.float32),
    (4, 300, 300, 4, 48, torch.float32),
    (2, 70, 64, 1, 64, torch.float32),
    (20, 12, 1, 4, 16, torch.float32),
    (2, 20, 17, 2, 24, torch.bfloat16),
    (3, 64, 50, 4, 48, torch.bfloat16),
]


@pytest.fixture(params=pellogen._kernel_isas())
def isa(request):
    """Each instruction set this CPU runs, in turn."""
    previous = pellogen._kernel_isa(request.param)
    yield request.param
    pellogen._kernel_isa(previous)


@pytest.mark.parametrize("rows,capacity,length,heads,head_dim,dtype", KERNEL_CASES)
def test_compiled_single_query_attention(isa, rows, capacity, length, heads, head_dim, dtype):
    """The compiled attention over kept keys and values against softmax(q k^T) v
    in float64 over the first ``length`` positions; the positions past them
    hold NaN and must not be read. bfloat16 inputs are widened exactly, so the
    result is the float64 one rounded once to bfloat16."""
    gen = torch.Generator().manual_seed(rows * 1000 + length)
    d = heads * head_dim
    q = torch.randn(rows, d, generator=gen).to(dtype)
    keys = torch.full((rows, capacity, d), float("nan"), dtype=dtype)
    values = torch.full((rows, capacity, d), float("nan"), dtype=dtype)
    keys[:, :length] = torch.randn(rows, length, d, generator=gen).to(dtype)
    values[:, :length] = torch.randn(rows, length, d, generator=gen).to(dtype)

    got = _attend_kept(q, keys, values, length, heads)
    split = lambda t: t.double().view(rows, -1, heads, head_dim).transpose(1, 2)  # noqa: E731
    weights = (split(q[:, None]) @ split(keys[:, :length]).transpose(-1, -2)).softmax(-1)
    want = (weights @ split(values[:, :length])).transpose(1, 2).reshape(rows, d)
    assert got.dtype == dtype and got.shape == (rows, d)
    if dtype == torch.float32:
        torch.testing.assert_close(got.double(), want, rtol=1e-5, atol=1e-6)
    else:
        torch.testing.assert_close(got, want.to(dtype), rtol=2 ** -7, atol=1e-3)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("heads", [1, 3])
def test_compiled_single_query_attention_splits_any_rows_over_any_threads(threads, heads):
    """No rows, and fewer rows than threads (a row's heads then split over
    tasks, unevenly for 3 heads), on one thread and on several."""
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        assert _attend_kept(torch.empty(0, 2 * heads), torch.empty(0, 3, 2 * heads),
                            torch.empty(0, 3, 2 * heads), 2, heads).shape == (0, 2 * heads)
        q, keys, values = torch.randn(2, 2 * heads), torch.randn(2, 5, 2 * heads), torch.randn(2, 5, 2 * heads)
        split = lambda t: t.view(2, -1, heads, 2).transpose(1, 2)  # noqa: E731
        weights = (split(q[:, None]) @ split(keys).transpose(-1, -2)).softmax(-1)
        want = (weights @ split(values)).transpose(1, 2).reshape(2, 2 * heads)
        torch.testing.assert_close(_attend_kept(q, keys, values, 5, heads), want)
    finally:
        torch.set_num_threads(before)


@pytest.mark.parametrize("change,message", [
    (lambda q, k, v: (q.double(), k.double(), v.double(), 3), "float32 or bfloat16"),
    (lambda q, k, v: (q, k.bfloat16(), v.bfloat16(), 3), "share their dtype"),
    (lambda q, k, v: (q, k, v, 0), "outside 1..5"),
    (lambda q, k, v: (q, k, v, 6), "outside 1..5"),
    (lambda q, k, v: (q[:1], k, v, 3), "rows or width"),
    (lambda q, k, v: (q, k, v[:, :4], 3), "expected q"),
    (lambda q, k, v: (q, k.transpose(1, 2).contiguous().transpose(1, 2), v, 3), "contiguous"),
])
def test_compiled_single_query_attention_rejects_bad_input(change, message):
    q, keys, values = torch.randn(2, 6), torch.randn(2, 5, 6), torch.randn(2, 5, 6)
    with pytest.raises(RuntimeError, match=message):
        _attend_kept(*change(q, keys, values), 2)


def widths_embedded(model):
    """Records the number of positions the model embeds at every call."""
    log = []
    embed = model.target_embedding

    def forward(ids):
        log.append(ids.size(1))
        return nn.Embedding.forward(embed, ids)

    embed.forward = forward
    return log


@pytest.mark.parametrize("kind,search,inference", [
    ("asr", "greedy", True),
    ("asr", "beam", True),
    ("asr", "beam_penalty", False),
    ("lm", "greedy", True),
    ("lm", "greedy_penalty", False),
    ("lm", "beam_penalty", True),
    ("lm", "sample", True),
    ("fusion", "greedy", True),
    ("fusion", "beam_penalty", True),
])
def test_searches_find_what_full_recomputation_finds(models, kind, search, inference):
    m = {**models, "asr": copy.deepcopy(models["asr"]), "lm": copy.deepcopy(models["lm"])}
    score_fn, prompts = scorer(kind, m)
    full = run(score_fn, prompts, search, stepwise=False, inference=inference)
    logs = [widths_embedded(m[name]) for name in ("asr", "lm")]
    got = run(score_fn, prompts, search, stepwise=True, inference=inference)
    assert_same(got, full)

    # The fixture is one where rows end at different steps, so finished rows
    # are scored with padding while others go on.
    seqs = full[0].reshape(-1, full[0].size(-1))
    is_eos = torch.cat([seqs == EOS, torch.ones_like(seqs[:, :1], dtype=torch.bool)], dim=1)
    ends = is_eos.long().argmax(dim=1)
    assert int(ends.min()) < int(ends.max())
    # Each model embedded the prompt once, then one new position per step.
    steps = full[0].size(-1) - prompts.size(1)
    for log in logs:
        assert log in ([], [prompts.size(1)] + [1] * (steps - 1))
    assert sum(bool(log) for log in logs) == (2 if kind == "fusion" else 1)


@pytest.fixture(scope="module")
def long_models():
    """Models as in ``models`` with room for 300 ids, whose EOS bias is set per
    case: -> {"asr", "lm", "output", "mask", "lm_prompts", "sos_prompts"} for
    three utterances of 30, 17 and 9 frames and three prompts."""
    feats = torch.randn(3, 30, FEATS, generator=torch.Generator().manual_seed(1))

    def build(asr_eos, lm_eos):
        asr = fill(EncoderDecoderTransformer(
            input_dim=FEATS, num_classes=V, time_reduction=2, reduction_method="lstm",
            d_model=16, num_heads=2, d_ff=32, num_encoder_layers=2, num_decoder_layers=2,
            dropout=0.0, max_len=320), seed=0)
        lm = fill(DecoderOnlyTransformer(num_classes=V, d_model=16, num_heads=2, d_ff=32,
                                         num_layers=2, dropout=0.0, max_len=320), seed=10)
        with torch.no_grad():
            asr.final_linear.bias[EOS] = asr_eos
            lm.final_linear.bias[EOS] = lm_eos
        with torch.inference_mode():
            output, mask, _, _ = asr.encode(feats, torch.tensor([30, 17, 9]))
        return {"asr": asr, "lm": lm, "output": output, "mask": mask,
                "lm_prompts": torch.randint(3, V, (3, 3), generator=torch.Generator().manual_seed(2)),
                "sos_prompts": torch.full((3, 1), SOS)}
    return build


def kept_bytes(model):
    """Bytes of the self-attention state ``model`` keeps in the running search."""
    state = current_search().store[("tessarin.model", id(model))]
    kept = (*state.keys, *state.values, state.work, state.ids)
    return sum(t.numel() * t.element_size() for t in kept if t is not None)


# EOS biases (speech model, language model) under which some beams end with
# EOS early, others later, and at least one runs for hundreds of steps.
LONG_CASES = {"lm": (0.0, -5.0), "asr": (-1.0, 0.0), "fusion": (-2.0, -2.0)}


@pytest.mark.parametrize("kind", list(LONG_CASES))
def test_long_beam_searches_find_what_full_recomputation_finds(long_models, kind):
    """Beam search over hundreds of steps, in which beams merge (several
    continue one parent), others die out, and beams finish with EOS and stay
    in the ranking while the rest go on."""
    m = long_models(*LONG_CASES[kind])
    score_fn, prompts = scorer(kind, m)
    full = run(score_fn, prompts, "beam_long", stepwise=False, max_length=300)

    used = [name for name in ("asr", "lm") if kind in (name, "fusion")]
    logs = [widths_embedded(m[name]) for name in used]
    trace = {"parents": [], "ratio": 0.0}

    def traced(x):
        parents = current_search().parents
        trace["parents"].append(None if parents is None else parents.clone())
        logits = score_fn(x)
        # Float32 keys and values of every decoder layer for these rows.
        trace["ratio"] = max(kept_bytes(m[name]) / (2 * len(m[name].dec_layers) * x.numel()
                                                    * m[name].d_model * 4) for name in used)
        return logits

    got = run(traced, prompts, "beam_long", stepwise=True, max_length=300)
    assert_same(got, full)

    length = full[0].size(-1)
    assert length >= 250
    rows = full[0].reshape(-1, length)
    ends = torch.where((rows == EOS).any(1), (rows == EOS).int().argmax(1), torch.tensor(length))
    assert int(ends.min()) < length - 100  # a beam finished long before the search ended
    children = [torch.bincount(p, minlength=p.numel()) for p in trace["parents"] if p is not None]
    merges = [int((c >= 2).sum()) for c in children]
    assert sum(merges) > length // 4  # beams merge (and so others die out) all along
    for log in logs:
        assert log == [prompts.size(1)] + [1] * (length - prompts.size(1) - 1)
    # What a search keeps for its rows stays within twice their keys and values.
    assert trace["ratio"] <= 2.0


def full_scores(model, x, context):
    """Scores from the layers' own forward: the model outside any search."""
    return contextvars.Context().run(lambda: model.score(x, *context))


# Kept keys and values of each dtype: float32 and bfloat16 take the compiled
# single-query attention, float64 the tensor-operation fallback.
DTYPES = [torch.float32, torch.bfloat16, torch.float64]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("kind", ["lm", "asr"])
def test_kept_rows_follow_any_parents(models, kind, dtype):
    """Rows that continue earlier rows in any pattern (several continuing one,
    some continuing none, lineages apart since the first step meeting again,
    rows in order again) are scored as full recomputation scores them, with
    one new position per step.

    In bfloat16 the two round differently, so each is held against the same
    model computed in float32 (the bfloat16 weights widened): the stepwise
    scores may stray from it at most half as far again as the layers' own
    bfloat16 forward does."""
    m = {**models, "asr": copy.deepcopy(models["asr"]).to(dtype),
         "lm": copy.deepcopy(models["lm"]).to(dtype)}
    model = m[kind]
    reference = copy.deepcopy(model)
    beams, utterances = 3, m["output"].size(0)
    context = () if kind == "lm" else (m["output"].to(dtype), m["mask"])
    low = dtype == torch.bfloat16
    if low:
        wide = copy.deepcopy(model).float()
        wide_context = tuple(t.float() if t.is_floating_point() else t for t in context)
    strays = {"stepwise": 0.0, "layers": 0.0}
    rows = beams * utterances
    gen = torch.Generator().manual_seed(6)
    x = torch.randint(3, V, (rows, 2), generator=gen)
    log = widths_embedded(model)
    steps = 36 if kind == "lm" else 60
    generator = SequenceGenerator(score_fn=None, tokenizer=Tok(), max_length=100, device="cpu")
    with torch.inference_mode(), generator._search() as search:
        for step in range(1, steps + 1):
            search.step = step
            got, want = model.score(x, *context), full_scores(reference, x, context)
            if low:
                exact = full_scores(wide, x, wide_context)
                for name, scores in (("stepwise", got), ("layers", want)):
                    stray = float((scores.float() - exact).abs().max())
                    strays[name] = max(strays[name], stray)
            else:
                tolerance = 1e-9 if dtype == torch.float64 else 1e-5
                torch.testing.assert_close(got, want, rtol=tolerance, atol=10 * tolerance)
            if step % 7 == 0:
                parents = None  # rows continue in order
            elif step < 10:
                parents = torch.arange(rows)  # every row a lineage of its own for a while
            elif kind == "lm":
                parents = torch.randint(0, rows, (rows,), generator=gen)
            else:
                # A beam continues a beam of its own utterance.
                own = torch.randint(0, beams, (rows,), generator=gen)
                parents = torch.arange(rows) // beams * beams + own
            search.parents = parents
            kept = x if parents is None else x[parents]
            x = torch.cat([kept, torch.randint(3, V, (rows, 1), generator=gen)], dim=1)
    assert log == [2] + [1] * (steps - 1)
    assert strays["stepwise"] <= 1.5 * strays["layers"], strays


def switching(when, change, undo=None):
    """A scorer wrapper that calls ``change()`` before the step ``when`` and
    ``undo()`` two steps later."""
    def wrap(inner):
        calls = [0]

        def score_fn(x):
            calls[0] += 1
            if calls[0] == when:
                change()
            if undo is not None and calls[0] == when + 2:
                undo()
            return inner(x)
        return score_fn
    return wrap


def perturbations(m):
    """Name -> (score function, prompts): scorers that change something in the
    middle of a search. Each is built fresh, on its own copies of the models."""
    asr, lm, output, mask = m["asr"], m["lm"], m["output"], m["mask"]
    other_asr = copy.deepcopy(asr)
    with torch.no_grad():
        other_asr.dec_layers[0].self_attn.mha.in_proj_weight.mul_(1.5)
    sos, lm_prompts = m["sos_prompts"], m["lm_prompts"]
    holder = {"model": asr, "output": output}

    def by_holder(x):
        return holder["model"].score(x, holder["output"], mask)

    def scale_weights():
        with torch.no_grad():
            lm.dec_layers[1].self_attn.mha.in_proj_weight.mul_(1.5)

    def replace_weight():
        # A new parameter object of the same shape, with a fresh change counter.
        layer = lm.dec_layers[0].self_attn.mha
        with torch.inference_mode(False):
            layer.in_proj_weight = nn.Parameter(layer.in_proj_weight.detach() * 1.5)

    def change_output_in_place():
        output.mul_(1.5)

    def drop_layer():
        lm.dec_layers = nn.ModuleList(list(lm.dec_layers)[:1])

    hooks = []

    def add_hook():
        hooks.append(lm.decoder_norm.register_forward_hook(lambda mod, inp, out: out * 1.5))

    def reorder(x):
        # The scorer sees the rows in reverse order and turns its answer back.
        return lm.score(x.flip(0)).flip(0)

    def edit_first_id(x):
        x = x.clone()
        if x.size(1) > 4:
            x[:, 1] = 5
        return lm.score(x)

    def twice(x):
        return lm.score(x) - 0.5 * lm.score(x[:, :-1]) if x.size(1) > 1 else lm.score(x)

    return {
        "another model": (switching(3, lambda: holder.update(model=other_asr))(by_holder), sos),
        "another encoder output": (
            switching(3, lambda: holder.update(output=m["other_output"]))(by_holder), sos),
        "encoder output changed in place": (
            switching(3, change_output_in_place)(lambda x: asr.score(x, output, mask)), sos),
        "weights changed in place": (switching(3, scale_weights)(lm.score), lm_prompts),
        "weight replaced": (switching(3, replace_weight)(lm.score), lm_prompts),
        "layer list replaced": (switching(3, drop_layer)(lm.score), lm_prompts),
        "hook added, then removed": (
            switching(3, add_hook, lambda: hooks.pop().remove())(lm.score), lm_prompts),
        "training mode for two steps": (
            switching(3, lm.train, lm.eval)(lm.score), lm_prompts),
        "rows reordered by the scorer": (reorder, lm_prompts),
        "rows edited by the scorer": (edit_first_id, lm_prompts),
        "two calls per step": (twice, lm_prompts),
    }


@pytest.mark.parametrize("name", [
    "another model", "another encoder output", "encoder output changed in place",
    "weights changed in place", "weight replaced", "layer list replaced",
    "hook added, then removed", "training mode for two steps", "rows reordered by the scorer",
    "rows edited by the scorer", "two calls per step"])
@pytest.mark.parametrize("search", ["greedy", "beam"])
def test_nothing_kept_is_reused_once_it_no_longer_fits(models, name, search):
    def fresh():
        m = {**models, "asr": copy.deepcopy(models["asr"]), "lm": copy.deepcopy(models["lm"]),
             "output": models["output"].clone()}
        # Dropout makes the training-mode steps differ from evaluation steps.
        for module in m["lm"].modules():
            if isinstance(module, nn.Dropout):
                module.p = 0.3
        return perturbations(m)[name]

    full = run(*fresh(), search, stepwise=False)
    got = run(*fresh(), search, stepwise=True)
    assert full[0].size(-1) > 5  # the change happened mid-search
    assert_same(got, full)


@pytest.mark.parametrize("setting", ["grad enabled", "training mode", "forward hook",
                                     "outside a search", "global forward hook", "autocast"])
def test_full_recomputation_where_reuse_is_not_safe(models, setting):
    lm = copy.deepcopy(models["lm"])
    log = widths_embedded(lm)
    undo = []

    def score_fn(x):
        if setting == "grad enabled":
            with torch.enable_grad():
                return lm.score(x)
        if setting == "autocast":
            with torch.autocast("cpu", dtype=torch.bfloat16):
                return lm.score(x)
        return lm.score(x)

    if setting == "training mode":
        lm.train()
    elif setting == "forward hook":
        undo.append(lm.dec_layers[0].ffn.register_forward_hook(lambda *a: None))
    elif setting == "global forward hook":
        undo.append(nn.modules.module.register_module_forward_hook(lambda *a: None))
    try:
        prompts = models["lm_prompts"]
        if setting == "outside a search":
            for width in range(prompts.size(1), 8):
                lm.score(torch.randint(3, V, (2, width)))
            want = list(range(prompts.size(1), 8))
        else:
            seqs, _ = run(score_fn, prompts, "beam", stepwise=True, inference=False)
            want = list(range(prompts.size(1), seqs.size(-1)))
    finally:
        for handle in undo:
            handle.remove()
    assert log == want


def test_the_encoder_output_does_not_outlive_the_search(models):
    import gc
    import weakref

    asr = models["asr"]
    feats = torch.randn(2, 20, FEATS, generator=torch.Generator().manual_seed(9))
    with torch.inference_mode():
        output, mask, _, _ = asr.encode(feats, torch.tensor([20, 11]))
        gen = SequenceGenerator(score_fn=lambda x: asr.score(x, output, mask), tokenizer=Tok(),
                                max_length=8, device="cpu")
        gen.generate_beam(torch.full((2, 1), SOS), beam_width=3)
    refs = [weakref.ref(output), weakref.ref(mask)]
    del output, mask, gen
    gc.collect()
    assert all(ref() is None for ref in refs)


@pytest.mark.parametrize("beam_width", [1, 3])
def test_recognition_with_shallow_fusion_through_the_trainer(workdir, data, bars, monkeypatch,
                                                              beam_width):
    """The speech trainer's own score function, inside its inference mode: each
    step embeds one new position per model, and the results are those of full
    recomputation."""
    trainer = make_trainer(workdir, model=fill(tiny_model(), seed=0))
    lm = fill(DecoderOnlyTransformer(num_classes=TOKENIZER.vocab_size, d_model=16, num_heads=2,
                                     d_ff=32, num_layers=2, dropout=0.0, max_len=40), seed=10)
    settings = {"num_batches": None, "beam_width": beam_width, "lm_model": lm, "lm_weight": 0.5}
    batches = loader(data["dev"], batch_size=3)

    class FullRecomputation(SequenceGenerator):
        _publish_search = False

    monkeypatch.setattr(brisvane, "SequenceGenerator", FullRecomputation)
    want = trainer.recognize(batches, settings, "full", 12)
    monkeypatch.setattr(brisvane, "SequenceGenerator", SequenceGenerator)
    logs = [widths_embedded(trainer.model), widths_embedded(lm)]
    got = trainer.recognize(batches, settings, "stepwise", 12)

    assert [(r["target"], r["generated"]) for r in got] == [
        (r["target"], r["generated"]) for r in want]
    assert [r["score"] for r in got] == pytest.approx([r["score"] for r in want], abs=1e-4)
    assert len({r["generated"] for r in want}) > 1
    for log in logs:
        assert len(log) > len(batches) and set(log) == {1}
