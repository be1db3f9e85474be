"""Model classes and sequence generator against plain references.

- DecoderOnlyTransformer / EncoderDecoderTransformer training step (forward,
  loss, backward) against the same computation written directly with torch.nn
  modules and functional masks (batch 16, d_model 256, 4 heads, d_ff 1024,
  4 + 4 layers, dropout 0.1; LM length 128; speech 400 frames of 80 bins with
  "lstm" reduction 4, 60 target positions).
- Greedy search against a bare argmax loop over the same score function.
- Beam search (8 beams, all beams of all prompts scored in one call per step)
  against beam search that scores each beam separately.
  (These two time the search machinery: the models score in full there.)
- Recognition with 10 beams on a batch of 16 utterances of 200 to 400 frames
  (the demo recogniser's size), and greedy generation of 200 characters after
  10 prompts of 20 ids by the demo language model: the models scoring only the
  new position at every step against scoring every row from its start. Both
  models are untrained, so EOS is suppressed and every search runs its full
  length; the ids found must be the same either way.
- The compiled single-query attention of stepwise decoding (100 rows, 1,024
  kept positions, 4 heads of 48) against the tensor operations it replaces and
  against one read of the same kept keys and values; and beam search with 10
  beams over 10 prompts to 600 ids with it against the same search with the
  tensor operations.
- Beam search with 10 beams over 10 prompts against greedy search over 100
  prompts (the same 100 rows per step) of the language model of
  examples/configs/lm_passages.yaml (d_model 192, 4 heads, d_ff 768, 4 layers,
  max_len 1024, the tokenizer's 99 ids), both with repeat penalty 1.2, to 600
  and to 1,024 ids. The model is untrained and EOS is suppressed, so both
  searches run their full length.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

from common import interleaved, report

from tessarin.decoding.tavimoor import SequenceGenerator
from tessarin.model import DecoderOnlyTransformer, EncoderDecoderTransformer

B, D, H, DFF, LAYERS, P, V = 16, 256, 4, 1024, 4, 0.1, 64


class Tok:
    pad_id, sos_id, eos_id = 0, 1, 2


def lm_reference_step(model, ids, lengths):
    """The language model's forward pass with the masks built inline."""
    def run():
        length = ids.size(1)
        x = model.dropout(model.target_embedding(ids) + model.positional_encoding.pe[:, :length])
        pad = torch.arange(length)[None] >= lengths[:, None]
        pad[:, 0] = False
        causal = torch.ones(length, length, dtype=torch.bool).triu(1)
        for layer in model.dec_layers:
            x, _ = layer(x, key_padding_mask=pad, attn_mask=causal)
        logits = F.linear(F.layer_norm(x, (D,), model.decoder_norm.weight, model.decoder_norm.bias),
                          model.final_linear.weight, model.final_linear.bias)
        F.cross_entropy(logits.reshape(-1, V), ids.reshape(-1)).backward()
    return run


def lm_step(model, ids, lengths):
    def run():
        logits, _ = model(ids, target_lengths=lengths)
        F.cross_entropy(logits.reshape(-1, V), ids.reshape(-1)).backward()
    return run


def asr_step(model, batch):
    feats, targets, feat_lengths, target_lengths = batch
    ctc = nn.CTCLoss(zero_infinity=True)

    def run():
        logits, _, ctc_in = model(feats, targets, feat_lengths, target_lengths)
        loss = F.cross_entropy(logits.reshape(-1, V), targets.reshape(-1))
        loss = loss + 0.3 * ctc(ctc_in["log_probs"], targets, ctc_in["lengths"], target_lengths)
        loss.backward()
    return run


def asr_reference_step(model, batch):
    """The speech model's forward pass written out with the same modules."""
    feats, targets, feat_lengths, target_lengths = batch
    ctc = nn.CTCLoss(zero_infinity=True)

    def run():
        x, lengths = model.source_embedding(feats, feat_lengths)
        width = x.size(1)
        src_pad = torch.arange(width)[None] >= lengths[:, None]
        x = model.dropout(x + model.positional_encoding.pe[:, :width])
        for layer in model.enc_layers:
            x, _ = layer(x, key_padding_mask=src_pad)
        enc = model.encoder_norm(x)
        log_probs = model.ctc_head(enc).log_softmax(-1).transpose(0, 1)
        length = targets.size(1)
        y = model.dropout(model.target_embedding(targets) + model.positional_encoding.pe[:, :length])
        tgt_pad = torch.arange(length)[None] >= target_lengths[:, None]
        causal = torch.ones(length, length, dtype=torch.bool).triu(1)
        for layer in model.dec_layers:
            y, _, _ = layer(y, enc, dec_key_padding_mask=tgt_pad, enc_key_padding_mask=src_pad,
                            attn_mask=causal)
        logits = model.final_linear(model.decoder_norm(y))
        loss = F.cross_entropy(logits.reshape(-1, V), targets.reshape(-1))
        loss = loss + 0.3 * ctc(log_probs, targets, lengths, target_lengths)
        loss.backward()
    return run


def bare_greedy(score_fn, prompts, max_length):
    seqs = prompts
    while seqs.size(1) < max_length:
        seqs = torch.cat([seqs, score_fn(seqs).argmax(-1, keepdim=True)], 1)
    return seqs


def beam_per_beam(score_fn, prompts, width, max_length):
    """Beam search that calls the score function once per beam and step."""
    batch = prompts.size(0)
    beams = [[(prompts[b], 0.0)] for b in range(batch)]
    for _ in range(max_length - prompts.size(1)):
        for b in range(batch):
            cands = []
            for seq, total in beams[b]:
                lp = torch.log_softmax(score_fn(seq[None]).float(), -1)[0]
                top, idx = lp.topk(width)
                cands += [(torch.cat([seq, i.view(1)]), total + float(t)) for t, i in zip(top, idx)]
            beams[b] = sorted(cands, key=lambda c: -c[1])[:width]
    return beams


def main():
    torch.manual_seed(0)
    lm = DecoderOnlyTransformer(num_classes=V, d_model=D, num_heads=H, d_ff=DFF,
                                num_layers=LAYERS, dropout=P, max_len=128)
    ids = torch.randint(3, V, (B, 128))
    lengths = torch.randint(64, 129, (B,))
    t_ours, t_ref = interleaved(lm_step(lm, ids, lengths), lm_reference_step(lm, ids, lengths))
    report("DecoderOnlyTransformer fwd+bwd", t_ours, t_ref, 1.05)

    asr = EncoderDecoderTransformer(input_dim=80, num_classes=V, time_reduction=4,
                                    reduction_method="lstm", d_model=D, num_heads=H, d_ff=DFF,
                                    num_encoder_layers=LAYERS, num_decoder_layers=LAYERS,
                                    dropout=P, max_len=512)
    batch = (torch.randn(B, 400, 80), torch.randint(3, V, (B, 60)),
             torch.randint(200, 401, (B,)), torch.randint(30, 61, (B,)))
    t_ours, t_ref = interleaved(asr_step(asr, batch), asr_reference_step(asr, batch), rounds=3)
    report("EncoderDecoderTransformer fwd+bwd", t_ours, t_ref, 1.05)

    lm.eval()
    prompts = torch.randint(3, V, (B, 8))
    gen = SequenceGenerator(score_fn=lm.score, tokenizer=Tok(), max_length=48, device="cpu")
    gen._publish_search = False
    with torch.inference_mode():
        t_ours, t_ref = interleaved(lambda: gen.generate_greedy(prompts),
                                    lambda: bare_greedy(lm.score, prompts, 48), rounds=3)
    report("greedy search (48 ids)", t_ours, t_ref, 1.10)

    small = prompts[:2]
    gen.max_length = 16
    with torch.inference_mode():
        t_ours, t_ref = interleaved(lambda: gen.generate_beam(small, beam_width=8),
                                    lambda: beam_per_beam(lm.score, small, 8, 16), rounds=3,
                                    inner=1)
    report("beam search, 8 beams (vs per-beam calls)", t_ours, t_ref, 0.5)

    stepwise_decoding()
    kept_attention()
    beam_against_greedy()


def searches(score_fn, max_length, search):
    """(stepwise, full) callables running the same search on ``score_fn``."""
    def make(stepwise):
        gen = SequenceGenerator(score_fn=score_fn, tokenizer=Tok(), max_length=max_length,
                                device="cpu")
        gen._publish_search = stepwise

        def run():
            with torch.inference_mode():
                return search(gen)
        return run
    stepwise, full = make(True), make(False)
    a, b = stepwise(), full()
    if not (torch.equal(a[0], b[0]) and torch.allclose(a[1], b[1], rtol=1e-4, atol=1e-3)):
        raise AssertionError("stepwise scoring found other hypotheses than full recomputation")
    return stepwise, full


def stepwise_decoding():
    vocab = 99  # the character tokenizer's
    torch.manual_seed(0)
    asr = EncoderDecoderTransformer(input_dim=80, num_classes=vocab, time_reduction=6,
                                    reduction_method="conv", d_model=144, num_heads=4, d_ff=576,
                                    num_encoder_layers=3, num_decoder_layers=2, dropout=0.1,
                                    max_len=1024).eval()
    lm = DecoderOnlyTransformer(num_classes=vocab, d_model=192, num_heads=4, d_ff=768,
                                num_layers=3, dropout=0.1, max_len=256).eval()
    with torch.no_grad():
        for model in (asr, lm):
            model.final_linear.bias[Tok.eos_id] = -1e4

    feats = torch.randn(B, 400, 80)
    feat_lengths = torch.randint(200, 401, (B,))
    with torch.inference_mode():
        output, mask, _, _ = asr.encode(feats, feat_lengths)
    sos = torch.full((B, 1), Tok.sos_id)
    ours, ref = searches(lambda x: asr.score(x, output, mask), 60,
                         lambda gen: gen.generate_beam(sos, beam_width=10))
    t_ours, t_ref = interleaved(ours, ref, rounds=3, inner=1)
    report("recognition, 10 beams (vs full rescoring)", t_ours, t_ref, 0.25)

    prompts = torch.randint(3, vocab, (10, 20))
    ours, ref = searches(lm.score, 220, lambda gen: gen.generate_greedy(prompts))
    t_ours, t_ref = interleaved(ours, ref, rounds=3, inner=1)
    report("LM greedy, 200 chars (vs full rescoring)", t_ours, t_ref, 0.25)


def passages_lm():
    """The language model of examples/configs/lm_passages.yaml, untrained, with
    EOS suppressed so that every search runs its full length."""
    from tessarin.data.tokenizer import QvTokenizer

    tokenizer = QvTokenizer()
    torch.manual_seed(0)
    lm = DecoderOnlyTransformer(num_classes=tokenizer.vocab_size, d_model=192, num_heads=4,
                                d_ff=768, num_layers=4, dropout=0.1, max_len=1024).eval()
    with torch.no_grad():
        lm.final_linear.bias[tokenizer.eos_id] = -1e4
    return lm, tokenizer


def kept_attention():
    import tessarin.model.transformers as transformers

    rows, length, heads, head_dim = 100, 1024, 4, 48
    d = heads * head_dim
    keys, values = torch.randn(rows, length, d), torch.randn(rows, length, d)
    q = torch.randn(rows, d) / head_dim ** 0.5
    work = torch.empty(rows, length, heads, head_dim)

    def compiled():
        return transformers._attend_kept(q, keys, values, length, heads)

    def tensor_ops():
        split = (rows, length, heads, head_dim)
        return transformers._attend_one(q.view(rows, 1, heads, head_dim), keys.view(split),
                                        values.view(split), work)

    def one_read():
        return keys.sum(), values.sum()

    torch.testing.assert_close(compiled(), tensor_ops().reshape(rows, d), rtol=1e-4, atol=1e-5)
    t_ours, t_ref = interleaved(compiled, tensor_ops)
    report("kept attention 100x1024 (vs tensor ops)", t_ours, t_ref, 0.5)
    t_ours, t_ref = interleaved(compiled, one_read)
    report("kept attention (vs one read of K and V)", t_ours, t_ref, 1.5)

    lm, tokenizer = passages_lm()
    prompts = torch.randint(3, tokenizer.vocab_size, (10, 10))
    gen = SequenceGenerator(score_fn=lm.score, tokenizer=tokenizer, max_length=600, device="cpu")
    compiled_attention = transformers._compiled_attention

    def beam(compiled):
        def run():
            transformers._compiled_attention = compiled_attention if compiled else (lambda k: False)
            try:
                with torch.inference_mode():
                    return gen.generate_beam(prompts, beam_width=10, repeat_penalty=1.2)
            finally:
                transformers._compiled_attention = compiled_attention
        return run

    # The untrained model's beams tie to within float rounding (scores of about
    # -2,000 a few 1e-4 apart), so the two may part hundreds of ids in; the
    # scores they reach must still agree.
    a, b = beam(True)(), beam(False)()
    if not torch.allclose(a[1], b[1], rtol=1e-3):
        raise AssertionError("the compiled attention reached other scores than the tensor ops")
    t_ours, t_ref = interleaved(beam(True), beam(False), rounds=3, inner=1)
    report("LM beam 10x10, 600 ids (vs tensor ops)", t_ours, t_ref, 0.8)


def beam_against_greedy():
    lm, tokenizer = passages_lm()
    prompts = torch.randint(3, tokenizer.vocab_size, (100, 10))
    for length, rounds in ((600, 3), (1024, 1)):
        gen = SequenceGenerator(score_fn=lm.score, tokenizer=tokenizer, max_length=length,
                                device="cpu")

        def beam():
            with torch.inference_mode():
                seqs, _ = gen.generate_beam(prompts[:10], beam_width=10, repeat_penalty=1.2)
            assert seqs.size(-1) == length

        def greedy():
            with torch.inference_mode():
                seqs, _ = gen.generate_greedy(prompts, repeat_penalty=1.2)
            assert seqs.size(-1) == length

        t_beam, t_greedy = interleaved(beam, greedy, rounds=rounds, inner=1)
        report(f"LM beam 10x10 vs greedy 100, {length} ids", t_beam, t_greedy, 1.5)


if __name__ == "__main__":
    main()
