"""The model classes: result shapes, masking, score against forward, the inputs
the trainers and the model summary feed them, and short training runs."""
import copy

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from tessarin.model import DecoderOnlyTransformer

V = 11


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
