"""The model classes: result shapes, masking, score against forward, the inputs
the trainers and the model summary feed them, and short training runs."""
import copy

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from tessarin.decoding.tavimoor import SequenceGenerator
from tessarin.model import DecoderOnlyTransformer, EncoderDecoderTransformer

V = 11
FEATS = 8


def lm(**kw):
    args = dict(num_classes=V, d_model=16, num_heads=2, d_ff=32, num_layers=2, dropout=0.0,
                max_len=24)
    args.update(kw)
    return DecoderOnlyTransformer(**args)


def ids(batch, length, seed=0):
    return torch.randint(3, V, (batch, length), generator=torch.Generator().manual_seed(seed))


# ---------------------------------------------------------------- language model


def test_lm_forward_results():
    torch.manual_seed(0)
    model = lm()
    x = ids(3, 9)
    logits, maps = model(x, target_lengths=torch.tensor([9, 5, 1]))
    assert logits.shape == (3, 9, V) and logits.dtype == torch.float32
    assert logits.view(-1, V).data_ptr() == logits.data_ptr()
    assert list(maps) == ["layer1_dec_self", "layer2_dec_self"]
    for weights in maps.values():
        assert weights.shape == (3, 9, 9)
        torch.testing.assert_close(weights.sum(-1), torch.ones(3, 9))
        # Causal: no query attends to a later key.
        assert torch.all(weights.triu(1) == 0)
    assert model(x, torch.tensor([9, 5, 1]))[0].shape == (3, 9, V)  # lengths by position


def test_lm_later_tokens_never_change_earlier_logits():
    torch.manual_seed(0)
    model = lm().eval()
    x = ids(2, 10)
    base, _ = model(x)
    for t in range(10):
        changed = x.clone()
        changed[:, t] = (changed[:, t] + 1 - 3) % (V - 3) + 3
        logits, _ = model(changed)
        torch.testing.assert_close(logits[:, :t], base[:, :t])
        assert not torch.allclose(logits[:, t:], base[:, t:])


def test_lm_padding_leaves_the_valid_positions_as_the_item_alone():
    torch.manual_seed(0)
    model = lm().eval()
    x = ids(2, 8)
    x[1, 5:] = 0
    batched, _ = model(x, target_lengths=torch.tensor([8, 5]))
    alone, _ = model(x[1:, :5], target_lengths=torch.tensor([5]))
    torch.testing.assert_close(batched[1, :5], alone[0], rtol=1e-5, atol=1e-5)


def test_lm_score_is_the_last_row_of_forward():
    torch.manual_seed(0)
    model = lm().eval()
    x = ids(4, 7)
    torch.testing.assert_close(model.score(x), model(x)[0][:, -1])


def test_lm_accepts_the_summary_input_and_trains_through_zero_lengths():
    torch.manual_seed(0)
    model = lm(dropout=0.1)
    x = torch.zeros(4, model.max_len, dtype=torch.long)
    logits, maps = model(x, torch.zeros(4, dtype=torch.long))
    assert logits.shape == (4, 24, V) and len(maps) >= 1
    logits.sum().backward()
    assert all(torch.isfinite(p.grad).all() for p in model.parameters())
    with pytest.raises(ValueError, match="exceeds the maximum length 24"):
        model(torch.zeros(1, 25, dtype=torch.long))


def test_lm_runs_under_cpu_bfloat16_autocast():
    torch.manual_seed(0)
    model = lm(dropout=0.1)
    x = ids(2, 6)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        logits, _ = model(x, target_lengths=torch.tensor([6, 3]))
        loss = F.cross_entropy(logits.float().view(-1, V), x.view(-1))
    loss.backward()
    assert torch.isfinite(loss)


def test_lm_state_round_trips():
    torch.manual_seed(0)
    model = lm().eval()
    other = lm().eval()
    other.load_state_dict(model.state_dict())
    x = ids(2, 5)
    torch.testing.assert_close(other(x)[0], model(x)[0])
    torch.testing.assert_close(copy.deepcopy(model)(x)[0], model(x)[0])
    names = [n for n, _ in model.named_parameters()]
    assert names[0] == "target_embedding.weight" and names[-1] == "final_linear.bias"
    assert any(n.startswith("dec_layers.1.self_attn.mha.") for n in names)


def test_lm_learns_a_toy_sequence():
    """Each id is the previous one plus one (wrapping over the ordinary ids)."""
    torch.manual_seed(0)
    model = lm(d_model=32, d_ff=64, dropout=0.1)
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    start = torch.randint(0, V - 3, (32, 1))
    seqs = (start + torch.arange(13)) % (V - 3) + 3
    inputs, golden = seqs[:, :-1], seqs[:, 1:]
    lengths = torch.full((32,), 12)

    def loss():
        logits, _ = model(inputs, target_lengths=lengths)
        return F.cross_entropy(logits.reshape(-1, V), golden.reshape(-1))

    first = loss().item()
    for _ in range(60):
        opt.zero_grad()
        value = loss()
        value.backward()
        opt.step()
    assert value.item() < 0.3 * first


# ---------------------------------------------------------------- speech model


def asr(**kw):
    args = dict(input_dim=FEATS, num_classes=V, time_reduction=2, reduction_method="lstm",
                d_model=16, num_heads=2, d_ff=32, num_encoder_layers=2, num_decoder_layers=2,
                dropout=0.0, max_len=200)
    args.update(kw)
    return EncoderDecoderTransformer(**args)


def speech(batch, frames, seed=0):
    return torch.randn(batch, frames, FEATS, generator=torch.Generator().manual_seed(seed))


def test_asr_forward_results():
    torch.manual_seed(0)
    model = asr()
    feats, targets = speech(3, 40), ids(3, 7)
    feat_lengths, target_lengths = torch.tensor([40, 31, 9]), torch.tensor([7, 4, 1])
    logits, maps, ctc = model(feats, targets, feat_lengths, target_lengths)
    assert logits.shape == (3, 7, V)
    assert logits.view(-1, V).data_ptr() == logits.data_ptr()
    assert list(maps) == ["layer1_enc_self", "layer2_enc_self", "layer1_dec_self",
                          "layer1_dec_cross", "layer2_dec_self", "layer2_dec_cross"]
    assert maps["layer1_enc_self"].shape == (3, 20, 20)
    assert maps["layer2_dec_self"].shape == (3, 7, 7)
    assert maps["layer2_dec_cross"].shape == (3, 7, 20)
    assert torch.all(maps["layer1_dec_self"].triu(1) == 0)
    # Padded encoder frames get no attention.
    assert torch.all(maps["layer1_dec_cross"][2, :, 4:] == 0)

    assert set(ctc) == {"log_probs", "lengths"}
    assert ctc["log_probs"].shape == (20, 3, V) and ctc["log_probs"].dtype == torch.float32
    torch.testing.assert_close(ctc["log_probs"].exp().sum(-1), torch.ones(20, 3))
    assert ctc["lengths"].dtype == torch.long
    assert ctc["lengths"].tolist() == [20, 15, 4]
    assert torch.equal(ctc["lengths"],
                       model.source_embedding.calculate_downsampled_length(feat_lengths))


def test_asr_encode_returns_output_mask_maps_and_ctc_inputs():
    torch.manual_seed(0)
    model = asr().eval()
    encoded = model.encode(speech(2, 30), torch.tensor([30, 12]))
    assert len(encoded) == 4
    output, mask = encoded[0], encoded[1]
    assert output.shape == (2, 15, 16)
    assert mask.dtype == torch.bool
    assert mask.tolist() == [[False] * 15, [False] * 6 + [True] * 9]


@pytest.mark.parametrize("method,reduction", [("lstm", 2), ("lstm", 6), ("conv", 2),
                                              ("both", 4)])
def test_asr_padding_leaves_each_item_as_if_alone(method, reduction):
    torch.manual_seed(0)
    model = asr(reduction_method=method, time_reduction=reduction).eval()
    feats, targets = speech(2, 48), ids(2, 6)
    feats[1, 30:] = 7.0  # padding content must not matter
    targets[1, 4:] = 0
    batched, _, ctc = model(feats, targets, torch.tensor([48, 30]), torch.tensor([6, 4]))
    alone, _, ctc_alone = model(feats[1:, :30], targets[1:, :4], torch.tensor([30]),
                                torch.tensor([4]))
    torch.testing.assert_close(batched[1, :4], alone[0], rtol=1e-4, atol=1e-5)
    n = int(ctc_alone["lengths"][0])
    assert int(ctc["lengths"][1]) == n
    torch.testing.assert_close(ctc["log_probs"][:n, 1], ctc_alone["log_probs"][:, 0],
                               rtol=1e-4, atol=1e-5)


def test_asr_later_targets_never_change_earlier_logits():
    torch.manual_seed(0)
    model = asr().eval()
    feats, targets, lengths = speech(2, 24), ids(2, 6), torch.tensor([24, 20])
    base = model(feats, targets, lengths, torch.tensor([6, 6]))[0]
    changed = targets.clone()
    changed[:, 3] = (changed[:, 3] - 2) % (V - 3) + 3
    logits = model(feats, changed, lengths, torch.tensor([6, 6]))[0]
    torch.testing.assert_close(logits[:, :3], base[:, :3])
    assert not torch.allclose(logits[:, 3:], base[:, 3:])


def test_asr_score_is_the_last_row_of_forward_also_for_beam_rows():
    torch.manual_seed(0)
    model = asr().eval()
    feats, lengths = speech(2, 30), torch.tensor([30, 17])
    output, mask, _, _ = model.encode(feats, lengths)
    x = ids(2, 5)
    full = model(feats, x, lengths, torch.tensor([5, 5]))[0]
    torch.testing.assert_close(model.score(x, output, mask), full[:, -1], rtol=1e-5, atol=1e-5)
    # Three beams per utterance: rows 0-2 belong to utterance 0, rows 3-5 to 1.
    beams = ids(6, 5, seed=1)
    scores = model.score(beams, output, mask)
    assert scores.shape == (6, V)
    for r in range(6):
        b = r // 3
        torch.testing.assert_close(scores[r], model.score(beams[r:r + 1], output[b:b + 1],
                                                          mask[b:b + 1])[0],
                                   rtol=1e-5, atol=1e-5)
    with pytest.raises(ValueError, match="cannot be spread"):
        model.score(ids(5, 3), output, mask)


def test_asr_decodes_through_the_sequence_generator():
    torch.manual_seed(0)
    model = asr().eval()
    feats, lengths = speech(2, 30), torch.tensor([30, 17])
    output, mask, _, _ = model.encode(feats, lengths)

    class Tok:
        pad_id, sos_id, eos_id = 0, 1, 2

    gen = SequenceGenerator(score_fn=lambda x: model.score(x, output, mask), tokenizer=Tok(),
                            max_length=8, device="cpu")
    prompts = torch.full((2, 1), 1)
    with torch.inference_mode():
        greedy, g_scores = gen.generate_greedy(prompts)
        beams, b_scores = gen.generate_beam(prompts, beam_width=4)
        one, one_scores = gen.generate_beam(prompts, beam_width=1)
    assert beams.shape[:2] == (2, 4) and b_scores.shape == (2, 4)
    assert torch.equal(one[:, 0], greedy)
    torch.testing.assert_close(one_scores[:, 0], g_scores)
    assert torch.all(b_scores[:, 0] >= g_scores - 1e-5)


def test_asr_accepts_the_summary_input():
    torch.manual_seed(0)
    model = asr(time_reduction=6)
    feats = torch.randn(2, 1000, FEATS)
    targets = torch.randint(0, V, (2, 100))
    feat_lengths = torch.randint(500, 1000, (2,))
    target_lengths = torch.randint(50, 100, (2,))
    logits, maps, ctc = model(feats, targets, feat_lengths, target_lengths)
    assert logits.shape == (2, 100, V) and ctc["log_probs"].shape == (166, 2, V)


@pytest.mark.parametrize("method,reduction", [("lstm", 6), ("conv", 6), ("both", 6)])
def test_asr_trains_through_empty_and_very_short_items(method, reduction):
    torch.manual_seed(0)
    model = asr(reduction_method=method, time_reduction=reduction, dropout=0.1)
    feats, targets = speech(4, 40), ids(4, 5)
    feat_lengths = torch.tensor([40, 0, 1, 3])
    target_lengths = torch.tensor([5, 0, 2, 5])
    logits, maps, ctc = model(feats, targets, feat_lengths, target_lengths)
    assert ctc["lengths"][1] == 0 and torch.all(ctc["lengths"] <= ctc["log_probs"].size(0))
    loss = F.cross_entropy(logits.reshape(-1, V), targets.reshape(-1), ignore_index=0)
    loss = loss + nn.CTCLoss(blank=0, zero_infinity=True)(ctc["log_probs"], targets,
                                                            ctc["lengths"], target_lengths)
    loss.backward()
    assert torch.isfinite(logits).all() and torch.isfinite(loss)
    assert all(torch.isfinite(p.grad).all() for p in model.parameters() if p.grad is not None)
    # Even a batch narrower than the front-end's window is accepted.
    logits, _, ctc = model(speech(2, 2), targets[:2], torch.tensor([2, 0]), target_lengths[:2])
    assert torch.isfinite(logits).all() and ctc["log_probs"].size(0) >= 1


@pytest.mark.parametrize("method", ["conv", "both"])
def test_asr_gradients_stay_finite_with_convolutional_front_ends(method):
    # The platform's convolution backward has been seen to return NaN weight
    # gradients now and then; many small steps make such a fault show.
    for seed in range(25):
        torch.manual_seed(seed)
        model = asr(reduction_method=method, time_reduction=6, dropout=0.1)
        targets = ids(4, 5, seed)
        logits, _, _ = model(speech(4, 40, seed), targets, torch.tensor([40, 40, 33, 40]),
                             torch.tensor([5, 5, 2, 5]))
        F.cross_entropy(logits.reshape(-1, V), targets.reshape(-1)).backward()
        for name, p in model.named_parameters():
            assert p.grad is None or torch.isfinite(p.grad).all(), (seed, name)


def test_asr_forward_runs_exactly_the_listed_layers():
    torch.manual_seed(0)
    model = asr(num_encoder_layers=3, num_decoder_layers=3).eval()
    feats, targets = speech(1, 20), ids(1, 4)
    args = (feats, targets, torch.tensor([20]), torch.tensor([4]))
    full = model(*args)[0]
    enc, dec = list(model.enc_layers), list(model.dec_layers)
    model.enc_layers = nn.ModuleList([enc[2], enc[0]])
    model.dec_layers = nn.ModuleList([dec[1]])
    logits, maps, _ = model(*args)
    assert list(maps) == ["layer1_enc_self", "layer2_enc_self", "layer1_dec_self",
                          "layer1_dec_cross"]
    assert not torch.allclose(logits, full)
    names = {n.split(".")[0] + "." + n.split(".")[1] for n in model.state_dict()
             if n.startswith(("enc_layers", "dec_layers"))}
    assert names == {"enc_layers.0", "enc_layers.1", "dec_layers.0"}
    model.enc_layers, model.dec_layers = nn.ModuleList(enc), nn.ModuleList(dec)
    torch.testing.assert_close(model(*args)[0], full)


def test_asr_dropout_module_rate_takes_effect():
    torch.manual_seed(0)
    model = asr(dropout=0.0).train()
    assert isinstance(model.dropout, nn.Dropout)
    assert model.num_saltrevo == 2 and model.num_pellogen == 2
    args = (speech(1, 20), ids(1, 4), torch.tensor([20]), torch.tensor([4]))
    first, second = model(*args)[0], model(*args)[0]
    torch.testing.assert_close(first, second)
    model.dropout.p = 0.5
    assert not torch.allclose(model(*args)[0], first)


def test_asr_runs_under_cpu_bfloat16_autocast():
    torch.manual_seed(0)
    model = asr(dropout=0.1)
    targets = ids(2, 5)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        logits, _, ctc = model(speech(2, 24), targets, torch.tensor([24, 16]),
                               torch.tensor([5, 3]))
        loss = F.cross_entropy(logits.float().reshape(-1, V), targets.reshape(-1))
        loss = loss + F.ctc_loss(ctc["log_probs"], targets, ctc["lengths"], torch.tensor([5, 3]),
                                 zero_infinity=True)
    loss.backward()
    assert torch.isfinite(loss) and ctc["log_probs"].dtype == torch.float32


def test_asr_state_round_trips():
    torch.manual_seed(0)
    model = asr().eval()
    other = asr().eval()
    other.load_state_dict(model.state_dict())
    args = (speech(2, 20), ids(2, 4), torch.tensor([20, 11]), torch.tensor([4, 2]))
    torch.testing.assert_close(other(*args)[0], model(*args)[0])
    torch.testing.assert_close(copy.deepcopy(model)(*args)[0], model(*args)[0])
    prefixes = [n.split(".")[0] for n, _ in model.named_parameters()]
    assert list(dict.fromkeys(prefixes)) == [
        "source_embedding", "target_embedding", "enc_layers", "encoder_norm", "ctc_head",
        "dec_layers", "decoder_norm", "final_linear"]


def test_asr_learns_a_toy_task():
    """Each token is spoken as 6 frames of its own feature pattern."""
    torch.manual_seed(0)
    model = asr(d_model=32, d_ff=64, dropout=0.1)
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    patterns = torch.randn(V, FEATS)
    tokens = torch.randint(3, V, (16, 4))
    feats = patterns[tokens].repeat_interleave(6, dim=1) + 0.1 * torch.randn(16, 24, FEATS)
    shifted = torch.cat([torch.ones(16, 1, dtype=torch.long), tokens], 1)
    golden = torch.cat([tokens, torch.full((16, 1), 2)], 1)
    feat_lengths, target_lengths = torch.full((16,), 24), torch.full((16,), 5)
    ctc_loss = nn.CTCLoss(blank=0, zero_infinity=True)

    def loss():
        logits, _, ctc = model(feats, shifted, feat_lengths, target_lengths)
        return (F.cross_entropy(logits.reshape(-1, V), golden.reshape(-1))
                + 0.3 * ctc_loss(ctc["log_probs"], golden, ctc["lengths"], target_lengths))

    first = loss().item()
    for _ in range(40):
        opt.zero_grad()
        value = loss()
        value.backward()
        opt.step()
    assert value.item() < 0.5 * first
