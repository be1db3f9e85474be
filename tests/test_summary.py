"""The shared model summary (csrc/common/summary.h): torchinfo when importable,
else the built-in table. A small probe module compiled from C++ exposes it."""
import os
import sys
import types

import pytest
import torch
import torch.nn as nn
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

from conftest import compile_probe

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROBE = r"""
#include "common/summary.h"
namespace tc = tessarin_common;

PYBIND11_MODULE(summary_probe, m) {
  m.attr("builtin") = tc::builtin_summary();
  m.def("chosen", []() { return tc::summary_function(); });
  m.def("call", [](py::object model, py::kwargs kw) { return tc::model_summary(model, kw); });
}
"""


@pytest.fixture(scope="module")
def probe():
    return compile_probe("summary_probe", PROBE)


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(3, 4)
        self.act = nn.GELU()

    def forward(self, x):
        return self.act(self.proj(x))


class Tiny(nn.Module):
    """Nested children, a packed LSTM (tuple output), a frozen layer, an unused one."""

    def __init__(self):
        super().__init__()
        self.block = Block()
        self.rnn = nn.LSTM(4, 2, batch_first=True)
        self.head = nn.Linear(2, 5, bias=False)
        self.head.weight.requires_grad_(False)
        self.unused = nn.Dropout(0.5)
        self.seen = []

    def forward(self, x, lengths, scale=1.0):
        self.seen.append((x.dtype, x.shape, lengths.dtype, x.device, torch.is_grad_enabled(), scale))
        h = self.block(x)
        packed = pack_padded_sequence(h, lengths.cpu(), batch_first=True, enforce_sorted=False)
        out, _ = self.rnn(packed)
        out, _ = pad_packed_sequence(out, batch_first=True, total_length=x.shape[1])
        return self.head(out) * scale, lengths


def tiny_inputs():
    return torch.randn(2, 6, 3), torch.tensor([6, 4])


FULL_TABLE = """\
=========================================================================
Layer (type)          Output Shape                                Param #
=========================================================================
Tiny                  ([2, 6, 5], [2])                                 --
  block (Block)       [2, 6, 4]                                        --
    proj (Linear)     [2, 6, 4]                                        16
    act (GELU)        [2, 6, 4]                                        --
  rnn (LSTM)          (packed [10, 2], ([1, 2, 2], [1, 2, 2]))         64
  head (Linear)       [2, 6, 5]                                        10
  unused (Dropout)    --                                               --
=========================================================================
Total params: 90
Trainable params: 80
Non-trainable params: 10
========================================================================="""


def test_table_text_and_totals(probe, capsys):
    model = Tiny()
    result = probe.builtin(model, input_data=list(tiny_inputs()))
    assert str(result) == FULL_TABLE
    assert repr(result) == FULL_TABLE
    assert (result.total_params, result.trainable_params, result.non_trainable_params) == (
        sum(p.numel() for p in model.parameters()),
        sum(p.numel() for p in model.parameters() if p.requires_grad), 10)
    # Printed by default, exactly once, as torchinfo does.
    assert capsys.readouterr().out == FULL_TABLE + "\n"
    assert all(ord(c) < 128 for c in FULL_TABLE)


def test_depth_limit_rolls_hidden_parameters_up(probe):
    text = str(probe.builtin(Tiny(), input_data=list(tiny_inputs()), depth=1, verbose=0))
    rows = [line.split() for line in text.splitlines()[3:8]]
    assert rows[1][:2] == ["block", "(Block)"] and rows[1][-1] == "16"
    assert "proj" not in text and "Total params: 90" in text
    text0 = str(probe.builtin(Tiny(), depth=0, verbose=0))
    assert text0.splitlines()[3].split() == ["Tiny", "--", "90"]


@pytest.mark.parametrize("depth,verbose,printed", [
    (2**70, 0, False), (3, 2**70, True), (2**64, False, False), (True, None, True)])
def test_depth_and_verbose_take_any_python_integer(probe, capsys, depth, verbose, printed):
    result = probe.builtin(Tiny(), input_data=list(tiny_inputs()), depth=depth, verbose=verbose)
    if depth is not True:
        assert str(result) == FULL_TABLE
    assert capsys.readouterr().out == (str(result) + "\n" if printed else "")


def test_negative_depth_is_refused(probe):
    with pytest.raises(ValueError, match="depth must not be negative"):
        probe.builtin(Tiny(), depth=-2**70, verbose=0)


@pytest.mark.parametrize("mode_setup", ["train", "eval", "mixed"])
def test_forward_keeps_mode_device_and_runs_without_grad(probe, mode_setup):
    model = Tiny()
    if mode_setup == "eval":
        model.eval()
    elif mode_setup == "mixed":
        model.block.eval()
    before = {name: m.training for name, m in model.named_modules()}
    params_before = [p.clone() for p in model.parameters()]
    probe.builtin(model, input_data=list(tiny_inputs()), verbose=0)
    assert {name: m.training for name, m in model.named_modules()} == before
    assert model.seen[-1][4] is False and torch.is_grad_enabled()
    assert all(torch.equal(a, b) for a, b in zip(params_before, model.parameters()))
    assert all(p.grad is None for p in model.parameters())
    assert all(not m._forward_hooks for m in model.modules())


def test_explicit_mode_switches_for_the_pass_only(probe):
    model = Tiny()
    model.block.eval()
    modes = []
    model.block.register_forward_pre_hook(lambda m, i: modes.append(m.training))
    probe.builtin(model, input_data=list(tiny_inputs()), mode="train", verbose=0)
    assert modes == [True] and model.training and not model.block.training


def test_hooks_and_mode_restored_when_forward_fails(probe):
    model = Tiny()
    with pytest.raises(RuntimeError):
        probe.builtin(model, input_data=[torch.randn(2, 6, 7), torch.tensor([6, 4])], mode="eval",
                      verbose=0)
    assert all(not m._forward_hooks for m in model.modules())
    assert all(m.training for m in model.modules()) and torch.is_grad_enabled()


class Stateful(nn.Module):
    """Dropout and batch statistics: what a pass in training mode draws and
    changes. Records each module's mode and the grad mode during the pass."""

    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(3, 4)
        self.norm = nn.BatchNorm1d(4)
        self.drop = nn.Dropout(0.5)
        self.seen = []

    def forward(self, x, lengths):
        self.seen.append(({name: m.training for name, m in self.named_modules()}, torch.is_grad_enabled()))
        h = self.norm(self.proj(x).transpose(1, 2)).transpose(1, 2)
        return self.drop(h), lengths


@pytest.mark.parametrize("mode, during", [
    (None, "eval"),      # torchinfo's default
    ("eval", "eval"),
    ("train", "train"),
    ("same", "same"),    # each module's own flag, the frozen norm included
])
def test_mode_of_the_pass(probe, mode, during):
    model = Stateful()
    model.norm.eval()
    before = {name: m.training for name, m in model.named_modules()}
    probe.builtin(model, input_data=[torch.randn(2, 6, 3), torch.tensor([6, 4])], mode=mode, verbose=0)
    expected = before if during == "same" else {name: during == "train" for name in before}
    assert model.seen == [(expected, False)]
    assert {name: m.training for name, m in model.named_modules()} == before


@pytest.mark.parametrize("given", ["input_size", "input_data"])
def test_default_pass_leaves_model_gradients_and_generator_as_they_were(probe, given):
    model = Stateful()
    model(torch.randn(2, 6, 3), None)[0].sum().backward()
    grads = {name: p.grad for name, p in model.named_parameters()}
    grad_values = {name: g.clone() for name, g in grads.items()}
    state = {name: t.clone() for name, t in model.state_dict().items()}
    graphs = []
    model.proj.register_forward_hook(lambda m, i, out: graphs.append((out.requires_grad, out.grad_fn)))
    inputs = [torch.randn(2, 6, 3), torch.tensor([6, 4])]

    torch.manual_seed(5)
    if given == "input_size":
        probe.builtin(model, input_size=[(2, 6, 3), (2,)], dtypes=[torch.float32, torch.long], verbose=0)
    else:
        probe.builtin(model, input_data=inputs, verbose=0)
    after = torch.get_rng_state()
    # Only the inputs made from sizes are drawn; dropout draws nothing.
    torch.manual_seed(5)
    if given == "input_size":
        torch.rand(2, 6, 3), torch.rand(2)
    assert torch.equal(after, torch.get_rng_state())
    assert graphs == [(False, None)] and torch.is_grad_enabled()
    # Batch statistics, weights and gradients are the model's own.
    assert all(torch.equal(t, state[name]) for name, t in model.state_dict().items())
    assert all(p.grad is grads[name] and torch.equal(p.grad, grad_values[name])
               for name, p in model.named_parameters())
    assert all(m.training for m in model.modules())


def test_input_size_with_dtypes_builds_inputs(probe):
    model = Tiny()
    seen_lengths = []
    model.register_forward_pre_hook(lambda m, inp: seen_lengths.append(inp[1].clone()))
    # Lengths are made as rand cast to int64, i.e. zeros: the packing would
    # reject them, so give the pass a model that only looks at shapes.
    model.forward = lambda x, lengths: (model.block(x), lengths)
    result = probe.builtin(model, input_size=[(2, 6, 3), (2,)], dtypes=[torch.float32, torch.long],
                           verbose=0)
    assert seen_lengths[0].dtype == torch.long and seen_lengths[0].shape == (2,)
    assert torch.equal(seen_lengths[0], torch.zeros(2, dtype=torch.long))
    assert "([2, 6, 4], [2])" in str(result)
    # One shape alone is one input; batch_dim inserts a batch axis.
    one = probe.builtin(model.block, input_size=(6, 3), batch_dim=0, verbose=0)
    assert str(one).splitlines()[3].split()[1:4] == ["[1,", "6,", "4]"]
    with pytest.raises(ValueError, match="one entry per input size"):
        probe.builtin(model, input_size=[(2, 6, 3), (2,)], dtypes=[torch.long], verbose=0)


@pytest.mark.parametrize("form", ["tensor", "tuple", "dict"])
def test_input_data_forms_and_forward_kwargs(probe, form):
    model = Tiny()
    x, lengths = tiny_inputs()
    if form == "tensor":
        result = probe.builtin(model.block, input_data=x, verbose=0)
        assert "[2, 6, 4]" in str(result)
        return
    data = (x, lengths) if form == "tuple" else {"x": x, "lengths": lengths}
    probe.builtin(model, input_data=data, scale=2.0, verbose=0)
    assert model.seen[-1][5] == 2.0


def test_rejects_ambiguous_or_unsupported_settings(probe):
    model = Tiny()
    with pytest.raises(ValueError, match="Only one of input_data and input_size"):
        probe.builtin(model, input_data=list(tiny_inputs()), input_size=[(2, 6, 3)], verbose=0)
    with pytest.raises(TypeError, match="col_names"):
        probe.builtin(model, col_names=["output_size"], verbose=0)


def test_torchinfo_preferred_when_importable(probe, monkeypatch):
    calls = []
    fake = types.ModuleType("torchinfo")
    fake.summary = lambda model, **kw: calls.append((model, kw)) or "fake table"
    monkeypatch.setitem(sys.modules, "torchinfo", fake)
    assert probe.chosen() is fake.summary
    model = Tiny()
    assert probe.call(model, input_size=[(1, 2)]) == "fake table"
    assert calls == [(model, {"input_size": [(1, 2)]})]
    monkeypatch.setitem(sys.modules, "torchinfo", None)  # makes the import fail
    assert probe.chosen().__name__ == "summary" and probe.chosen() is not fake.summary


# ------------------------------------------------------------------ width


@pytest.fixture(autouse=True)
def terminal_width(monkeypatch):
    """A fixed terminal width: the table fits the terminal's, which COLUMNS
    names; 120 columns is what the summary uses without a terminal."""
    monkeypatch.setenv("COLUMNS", "120")


def real_models():
    from tessarin.model import DecoderOnlyTransformer, EncoderDecoderTransformer

    torch.manual_seed(0)
    speech = EncoderDecoderTransformer(input_dim=80, num_classes=40, time_reduction=6, reduction_method="conv",
                                       d_model=32, num_heads=4, d_ff=64, num_encoder_layers=6,
                                       num_decoder_layers=2, dropout=0.0, max_len=1024)
    speech_inputs = [torch.randn(2, 1000, 80), torch.randint(0, 40, (2, 100)), torch.randint(500, 1000, (2,)),
                     torch.randint(50, 100, (2,))]
    text = DecoderOnlyTransformer(num_classes=40, d_model=32, num_heads=4, d_ff=64, num_layers=6, dropout=0.0,
                                  max_len=64)
    text_inputs = [torch.randint(0, 40, (2, 64)), torch.tensor([64, 30])]
    return {"speech": (speech, speech_inputs), "text": (text, text_inputs)}


def logical_rows(table):
    """(layer, output shape without spaces, parameter count) per layer, a
    shape's continuation lines joined to its row, then the totals lines: what
    the table says, not how it is laid out."""
    lines = table.splitlines()
    shape_column = lines[1].index("Output Shape")
    rows = []
    for line in lines[3:-5]:
        if not line[:shape_column].strip():
            rows[-1][1] += line.strip().replace(" ", "")
            continue
        shape, params = line[shape_column:].rsplit(None, 1)
        rows.append([line[:shape_column].rstrip(), shape.replace(" ", ""), params])
    return rows, lines[-4:-1]


@pytest.mark.parametrize("kind", ["speech", "text"])
@pytest.mark.parametrize("columns", [120, 80])
def test_real_models_fit_the_terminal_with_their_content_unchanged(probe, monkeypatch, kind, columns):
    model, inputs = real_models()[kind]
    monkeypatch.setenv("COLUMNS", "100000")
    wide = str(probe.builtin(model, input_data=inputs, verbose=0))
    monkeypatch.setenv("COLUMNS", str(columns))
    table = str(probe.builtin(model, input_data=inputs, verbose=0))
    assert max(len(line) for line in table.splitlines()) <= columns
    if kind == "speech":  # its top row lists every attention map the model returns
        assert max(len(line) for line in wide.splitlines()) > 400
    assert logical_rows(table) == logical_rows(wide)
    # Every module still has its row, with its own parameter count in the last column.
    lines = table.splitlines()
    for name, module in model.named_modules():
        if name and name.count(".") < 3:
            label = f"{name.rsplit('.', 1)[-1]} ({type(module).__name__})"
            row = next(line for line in lines if line.strip().startswith(label))
            own = sum(p.numel() for p in (module.parameters() if name.count(".") == 2
                                          else module.parameters(recurse=False)))
            assert row.split()[-1] == (f"{own:,}" if own else "--")
    total = sum(p.numel() for p in model.parameters())
    assert f"Total params: {total:,}" in lines
    # A tensor shape is never cut across lines at these widths.
    for line in lines:
        assert line.count("[") == line.count("]")


def test_long_shapes_continue_below_their_row(probe, monkeypatch):
    class Many(nn.Module):
        def forward(self, x):
            return {f"map{i}": x for i in range(12)}

    monkeypatch.setenv("COLUMNS", "60")
    assert str(probe.builtin(Many(), input_data=torch.zeros(2, 3), verbose=0)) == """\
============================================================
Layer (type)    Output Shape                         Param #
============================================================
Many            {map0: [2, 3], map1: [2, 3],              --
                map2: [2, 3], map3: [2, 3],
                map4: [2, 3], map5: [2, 3],
                map6: [2, 3], map7: [2, 3],
                map8: [2, 3], map9: [2, 3],
                map10: [2, 3], map11: [2, 3]}
============================================================
Total params: 0
Trainable params: 0
Non-trainable params: 0
============================================================"""


# ------------------------------------------------------------ trainers


def trainer_class():
    from test_fenwold import Trainer

    return Trainer


def model_with_dropout(kind):
    """A real model in training mode with dropout, gradients from one
    backward pass, and the inputs its summary is made from, drawn as the
    trainer draws them."""
    from tessarin.model import DecoderOnlyTransformer, EncoderDecoderTransformer

    torch.manual_seed(0)
    if kind == "text":
        model = DecoderOnlyTransformer(num_classes=12, d_model=8, num_heads=2, d_ff=16, num_layers=2,
                                       dropout=0.3, max_len=16)
        model(torch.randint(0, 12, (2, 5)), torch.tensor([5, 3]))[0].sum().backward()

        def draws():
            return [torch.rand(3, 16), torch.rand(3)]
        return model, {"batch_size": 3}, draws
    model = EncoderDecoderTransformer(input_dim=8, num_classes=12, time_reduction=6, reduction_method="conv",
                                      d_model=8, num_heads=2, d_ff=16, num_encoder_layers=1,
                                      num_decoder_layers=1, dropout=0.3, max_len=256)
    logits, _, ctc = model(torch.randn(2, 40, 8), torch.randint(0, 12, (2, 4)), torch.tensor([40, 30]),
                           torch.tensor([4, 2]))
    (logits.sum() + ctc["log_probs"].sum()).backward()

    def draws():
        return [torch.randn(3, 1000, 8), torch.randint(0, 12, (3, 100)), torch.randint(500, 1000, (3,)),
                torch.randint(50, 100, (3,))]
    return model, {"batch_size": 3, "num_feats": 8}, draws


@pytest.mark.parametrize("kind", ["text", "speech"])
def test_trainer_summary_leaves_model_gradients_and_generator_as_they_were(tmp_path, monkeypatch, capsys, kind):
    from tessarin.trainers import fenwold

    monkeypatch.chdir(tmp_path)
    (tmp_path / "run.yaml").write_text("training:\n  use_wandb: false\n")
    model, data, draws = model_with_dropout(kind)
    grads = [(p.grad, p.grad.clone()) for p in model.parameters()]
    state = {name: t.clone() for name, t in model.state_dict().items()}

    torch.manual_seed(7)
    trainer = trainer_class()(model, None, {"training": {}, "data": data}, "run", "run.yaml", "cpu")
    after = torch.get_rng_state()
    torch.manual_seed(7)
    inputs = draws()
    # The generator moved by the example inputs' draws alone.
    assert torch.equal(after, torch.get_rng_state())
    assert all(m.training for m in model.modules()) and torch.is_grad_enabled()
    assert all(torch.equal(t, state[name]) for name, t in model.state_dict().items())
    assert all(p.grad is g and torch.equal(p.grad, copy) for p, (g, copy) in zip(model.parameters(), grads))
    # The pass's mode changes nothing of the text.
    if kind == "text":
        inputs = [x.long() for x in inputs]
    in_training = str(fenwold.summary(model, input_data=inputs, mode="train", verbose=0))
    assert (trainer.expt_root / "model_arch.txt").read_text() == in_training
