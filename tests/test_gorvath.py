"""Speech front-end: convolutional subsampling, stacked BLSTM embedding, the
speech embedding that chains them, their closed-form lengths and self-checks."""
import math
import os
import subprocess
import sys

import pytest
import torch
import torch.nn.functional as F

import tessarin.model.gorvath as gorvath
from tessarin.model.gorvath import Conv2DSubsampling, SpeechEmbedding, StackedBLSTMEmbedding

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLASSES = [Conv2DSubsampling, StackedBLSTMEmbedding, SpeechEmbedding]


def make(cls):
    """An instance of each front-end class, small enough to be cheap."""
    return {Conv2DSubsampling: lambda: Conv2DSubsampling(8, 2),
            StackedBLSTMEmbedding: lambda: StackedBLSTMEmbedding(8, 4, 4),
            SpeechEmbedding: lambda: SpeechEmbedding(8, 4)}[cls]()


# ---------------------------------------------------------------- closest_factors

FACTORS = {1: (1, 1), 2: (2, 1), 3: (3, 1), 4: (2, 2), 5: (5, 1), 6: (3, 2), 8: (4, 2), 9: (3, 3),
           12: (4, 3), 24: (6, 4), 97: (97, 1)}


@pytest.mark.parametrize("cls", CLASSES)
def test_closest_factors(cls):
    obj = make(cls)
    assert {n: tuple(obj.closest_factors(n)) for n in FACTORS} == FACTORS
    for n in range(1, 101):
        big, small = obj.closest_factors(n)
        assert big * small == n and big >= small
        # the divisor nearest the square root: no divisor lies strictly between
        assert not any(n % d == 0 for d in range(small + 1, math.isqrt(n) + 1))


def py_closest_factors(n):
    """The factor rule in plain Python."""
    factor = int(math.sqrt(n))
    while n % factor != 0:
        factor -= 1
    other = n // factor
    return (factor, other) if factor >= other else (other, factor)


def py_conv_length(length, k, stride1, stride2):
    for stride in (stride1, stride2):
        length = (length - (k - 1) - 1) // stride + 1
    return length


def outcome(call, *args):
    try:
        return call(*args)
    except Exception as exc:  # noqa: BLE001 - the kind is what is compared
        return type(exc)


@pytest.mark.parametrize("n", [2**70, 2**64, 10**30, (2**40 + 15)**2, 6.0, 12, 0, -4, 2**1100, True],
                         ids=["2**70", "2**64", "10**30", "square", "6.0", "12", "0", "-4", "2**1100", "True"])
def test_closest_factors_behave_as_python_integers(n):
    want = outcome(py_closest_factors, n)
    got = outcome(make(SpeechEmbedding).closest_factors, n)
    if isinstance(want, tuple):
        got = tuple(got)
        assert [type(v) for v in got] == [type(v) for v in want]
    assert got == want


@pytest.mark.parametrize("length,stride1,stride2", [
    (1000, 2**64, 1), (2**70, 2, 1), (-2**66, 3, 2**65), (1000.0, 2**64, 1), (1000, 2, 0)])
def test_conv_lengths_of_numbers_behave_as_python(length, stride1, stride2):
    stage = Conv2DSubsampling(12, 2)
    assert outcome(stage.calculate_downsampled_length, length, stride1, stride2) == \
        outcome(py_conv_length, length, 3, stride1, stride2)


@pytest.mark.parametrize("call", [
    lambda: Conv2DSubsampling(12, 2).calculate_downsampled_length(torch.tensor([1000]), 2**64, 1),
    lambda: Conv2DSubsampling(12, 2).calculate_downsampled_length(torch.tensor([1000]), 2, -2**63 - 1),
    lambda: StackedBLSTMEmbedding(8, 4, 4).calculate_pool_output_length(
        torch.tensor([9]), {"padding": 0, "dilation": 1, "kernel_size": 2, "stride": 2**64}),
    lambda: StackedBLSTMEmbedding(8, 4, 4).calculate_pool_output_length(
        torch.tensor([9]), {"padding": 2**63, "dilation": 1, "kernel_size": 2, "stride": 2}),
])
def test_tensor_lengths_with_out_of_range_integers_overflow(call):
    with pytest.raises(OverflowError):
        call()


@pytest.mark.parametrize("reduction,exc", [(0, ZeroDivisionError), (-4, ValueError)])
def test_conv_stage_rejects_non_positive_reduction_through_the_factor_rule(reduction, exc):
    with pytest.raises(exc):
        Conv2DSubsampling(80, 4, time_reduction=reduction)


# ---------------------------------------------------------------- convolutional stage

@pytest.mark.parametrize("reduction,strides,first,second", [
    (1, (1, 1), 998, 996), (2, (2, 1), 499, 497), (3, (3, 1), 333, 331), (4, (2, 2), 499, 249),
    (6, (3, 2), 333, 166), (8, (4, 2), 250, 124), (12, (4, 3), 250, 83)])
def test_conv_lengths_table(reduction, strides, first, second):
    stage = Conv2DSubsampling(12, 2, time_reduction=reduction)
    assert (stage.time_stride1, stage.time_stride2) == strides
    # after the first convolution alone: one stride, then the identity (k - 1 frames lost)
    assert stage.calculate_downsampled_length(1000, strides[0], 1) == first - 2
    assert stage.calculate_downsampled_length(1000, *strides) == second
    out, lengths = stage(torch.randn(2, 1000, 12), torch.tensor([1000, 1000]))
    assert out.shape == (2, second, 2) and lengths.tolist() == [second, second]


def test_conv_stage_structure_and_parameter_names():
    stage = Conv2DSubsampling(80, 6)
    assert [n for n, _ in stage.named_parameters()] == [
        "conv.0.weight", "conv.0.bias", "conv.2.weight", "conv.2.bias", "linear_out.weight",
        "linear_out.bias"]
    assert list(stage.state_dict()) == [n for n, _ in stage.named_parameters()]
    c0, g1, c2, g3 = stage.conv
    assert (c0.in_channels, c0.out_channels, c0.kernel_size, c0.stride, c0.padding) == (1, 6, (3, 3), (2, 1), (0, 0))
    assert (c2.in_channels, c2.out_channels, c2.stride) == (6, 6, (1, 1))
    assert g1.approximate == "none" and type(g3).__name__ == "GELU"
    assert (stage.linear_out.in_features, stage.linear_out.out_features) == (76 * 6, 6)
    assert stage.calculate_downsampled_length(80, 1, 1) == 76
    wide = Conv2DSubsampling(80, 3, 0.2, 2, 5)
    assert wide.conv[0].kernel_size == (5, 5) and wide.linear_out.in_features == 72 * 3
    assert wide.dropout.p == 0.2 and wide.kernel_size == 5
    out, lengths = wide(torch.randn(1, 1000, 80), torch.tensor([1000]))
    assert out.shape == (1, 494, 3) and lengths.tolist() == [494]


@pytest.mark.parametrize("lengths,expected", [
    (torch.tensor([1000, 7, 6, 5, 1]), torch.tensor([497, 1, 0, 0, -2])),
    (torch.tensor([1000, 7], dtype=torch.int32), torch.tensor([497, 1], dtype=torch.int32)),
    (torch.tensor([1000.0, 8.0]), torch.tensor([497.0, 1.0])),
    (1000.0, 497.0), (1000, 497)])
def test_conv_lengths_keep_type_and_floor_below_receptive_field(lengths, expected):
    got = Conv2DSubsampling(12, 2).calculate_downsampled_length(lengths, 2, 1)
    if torch.is_tensor(expected):
        assert got.dtype == expected.dtype and torch.equal(got, expected)
    else:
        assert type(got) is type(expected) and got == expected


def test_conv_flattening_is_channel_major():
    torch.manual_seed(0)
    stage = Conv2DSubsampling(9, 3, time_reduction=2).eval()
    x = torch.randn(2, 20, 9)
    # independent computation of the convolution maps (B, C, T2, F')
    w0, b0, w2, b2 = (p.detach() for p in list(stage.conv.parameters()))
    maps = F.gelu(F.conv2d(F.gelu(F.conv2d(x.unsqueeze(1), w0, b0, stride=(2, 1))), w2, b2, stride=(1, 1)))
    f_prime = 9 - 4
    channel, bin_ = 2, 3
    with torch.no_grad():
        stage.linear_out.weight.zero_()
        stage.linear_out.bias.zero_()
        stage.linear_out.weight[1, channel * f_prime + bin_] = 1.0
    out, _ = stage(x, torch.tensor([20, 20]))
    torch.testing.assert_close(out[:, :, 1], maps[:, channel, :, bin_])
    assert torch.count_nonzero(out[:, :, [0, 2]]) == 0


# ---------------------------------------------------------------- BLSTM stage

@pytest.mark.parametrize("reduction,strides,after_pool1,final", [
    (1, (1, 1), 1000, 1000), (2, (2, 1), 500, 500), (4, (2, 2), 500, 250), (6, (3, 2), 333, 166),
    (5, (5, 1), 200, 200)])
def test_blstm_lengths_table(reduction, strides, after_pool1, final):
    stage = StackedBLSTMEmbedding(5, 4, 3, time_reduction=reduction)
    assert (stage.stride1, stage.stride2) == strides
    full = torch.tensor([1000, 1000])
    assert stage.calculate_pool_output_length(full, stage.pool1_params).tolist() == [after_pool1] * 2
    assert stage.calculate_downsampled_length(full).tolist() == [final] * 2
    out, lengths = stage(torch.randn(2, 1000, 5), full.float())
    assert out.shape == (2, final, 3) and lengths.dtype == torch.int64 and lengths.tolist() == [final] * 2


def test_blstm_structure_and_parameter_names():
    stage = StackedBLSTMEmbedding(80, 256, 128, time_reduction=6, dropout=0.25)
    assert stage.pool1_params == {"kernel_size": 3, "stride": 3, "padding": 0, "dilation": 1}
    assert list(stage.pool1_params) == ["kernel_size", "stride", "padding", "dilation"]
    assert stage.pool2_params == {"kernel_size": 2, "stride": 2, "padding": 0, "dilation": 1}
    assert list(stage._modules) == ["blstm1", "blstm2", "pool1", "pool2", "linear_embed", "dropout"]
    for lstm, width in [(stage.blstm1, 80), (stage.blstm2, 256)]:
        assert (lstm.input_size, lstm.hidden_size, lstm.num_layers) == (width, 128, 1)
        assert lstm.batch_first and lstm.bidirectional and lstm.bias and lstm.dropout == 0
    assert (stage.pool1.kernel_size, stage.pool1.stride, stage.pool1.ceil_mode) == (3, 3, False)
    assert (stage.linear_embed.in_features, stage.linear_embed.out_features) == (256, 128)
    assert stage.dropout.p == 0.25 and StackedBLSTMEmbedding(8, 4, 4).dropout.p == 0.1
    names = [n for n, _ in stage.named_parameters()]
    suffixes = ["weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"]
    expected = [f"blstm{i}.{s}{r}" for i in (1, 2) for r in ("", "_reverse") for s in suffixes]
    assert names == expected + ["linear_embed.weight", "linear_embed.bias"]


@pytest.mark.parametrize("missing", ["padding", "dilation", "kernel_size", "stride"])
def test_pool_length_names_first_missing_key(missing):
    stage = StackedBLSTMEmbedding(8, 4, 4)
    params = {k: v for k, v in stage.pool1_params.items() if k != missing}
    with pytest.raises(KeyError) as info:
        stage.calculate_pool_output_length(torch.tensor([9]), params)
    assert info.value.args == (missing,)


def test_pool_length_floors_negative_numerators_and_float_input():
    stage = StackedBLSTMEmbedding(8, 4, 4)
    params = {"padding": 0, "dilation": 1, "kernel_size": 3, "stride": 2}
    got = stage.calculate_pool_output_length(torch.tensor([0.0, 1.0, 2.0, 7.9]), params)
    # floor((L - 3) / 2) + 1 -> -0.5 ... floor toward -inf
    assert got.dtype == torch.int64 and got.tolist() == [-1, 0, 0, 3]


def blstm_reference(stage, x, length):
    """One item, unpadded, through the same weights with plain calls."""
    h, _ = stage.blstm1(x[None, :length])
    h = F.max_pool1d(h.transpose(1, 2), stage.stride1).transpose(1, 2)
    h, _ = stage.blstm2(h)
    h = F.max_pool1d(h.transpose(1, 2), stage.stride2).transpose(1, 2)
    return stage.linear_embed(h)[0]


def test_blstm_packs_so_padding_never_reaches_the_lstm():
    torch.manual_seed(1)
    stage = StackedBLSTMEmbedding(6, 8, 5, time_reduction=6).eval()
    x = torch.randn(3, 40, 6)
    lengths = torch.tensor([25, 40, 13])  # unsorted, and narrower than the padded width
    x[0, 25:] = 1e3  # garbage in the padding must not matter
    out, new_lengths = stage(x, lengths)
    assert out.shape == (3, 6, 5) and new_lengths.tolist() == [4, 6, 2]
    with torch.no_grad():
        for i, length in enumerate(lengths.tolist()):
            ref = blstm_reference(stage, x[i], length)
            torch.testing.assert_close(out[i, :new_lengths[i]], ref)


def test_blstm_rejects_a_length_that_pools_to_zero():
    stage = StackedBLSTMEmbedding(6, 4, 4, time_reduction=6)
    lengths = torch.tensor([1000, 2])
    assert stage.calculate_downsampled_length(lengths).tolist() == [166, 0]
    with pytest.raises(RuntimeError):
        stage(torch.randn(2, 1000, 6), lengths)
    # 7 and 5 still pack: the second pooling leaves the last item empty
    out, got = stage(torch.randn(3, 1000, 6), torch.tensor([1000, 7, 5]))
    assert got.tolist() == [166, 1, 0] and out.shape == (3, 166, 4)


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
def test_blstm_lengths_stay_on_their_device():
    stage = StackedBLSTMEmbedding(6, 4, 4).cuda()
    _, lengths = stage(torch.randn(2, 20, 6, device="cuda"), torch.tensor([20, 10], device="cuda"))
    assert lengths.device.type == "cuda" and lengths.dtype == torch.int64


# ---------------------------------------------------------------- speech embedding

@pytest.mark.parametrize("reduction,method,conv_strides,pools,frames", [
    (6, "lstm", None, (3, 2), 166), (6, "conv", (3, 2), None, 166), (6, "both", (2, 1), (3, 1), 165),
    (2, "lstm", None, (2, 1), 500), (2, "conv", (2, 1), None, 497), (2, "both", (1, 1), (2, 1), 498),
    (4, "both", (2, 1), (2, 1), 248), (8, "both", (2, 1), (2, 2), 124), (5, "both", (1, 1), (5, 1), 199)])
def test_embedding_lengths_table(reduction, method, conv_strides, pools, frames):
    emb = SpeechEmbedding(10, 4, reduction, method)
    cnn, blstm = emb.cnn, emb.blstm
    assert (None if cnn is None else (cnn.time_stride1, cnn.time_stride2)) == conv_strides
    assert (None if blstm is None else (blstm.stride1, blstm.stride2)) == pools
    full = torch.tensor([1000])
    assert emb.calculate_downsampled_length(full).tolist() == [frames]
    out, lengths = emb(torch.randn(1, 1000, 10), full)
    assert out.shape == (1, frames, 4) and lengths.tolist() == [frames]


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
def test_closed_form_equals_forward_for_random_lengths(method):
    gen = torch.Generator().manual_seed({"conv": 1, "lstm": 2, "both": 3}[method])
    emb = SpeechEmbedding(7, 4, 6, method)
    for _ in range(4):
        width = int(torch.randint(30, 90, (1,), generator=gen))
        lengths = torch.randint(12, width + 1, (5,), generator=gen)
        for given in (lengths, lengths.to(torch.int32), lengths.float()):
            _, got = emb(torch.randn(5, width, 7), given)
            predicted = emb.calculate_downsampled_length(given)
            assert got.dtype == predicted.dtype and torch.equal(got, predicted)
            expected_dtype = given.dtype if method == "conv" else torch.int64
            assert got.dtype == expected_dtype


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
def test_padded_item_matches_the_item_alone_in_eval_mode(method):
    torch.manual_seed(2)
    emb = SpeechEmbedding(9, 6, 4, method, dropout=0.3).eval()
    x = torch.randn(2, 60, 9)
    lengths = torch.tensor([60, 37])
    with torch.no_grad():
        out, new_lengths = emb(x, lengths)
        alone, alone_lengths = emb(x[1:, :37], lengths[1:])
    n = int(new_lengths[1])
    assert alone_lengths.tolist() == [n] and alone.shape[1] == n
    torch.testing.assert_close(out[1, :n], alone[0])


def test_embedding_structure_defaults_and_parameter_order():
    emb = SpeechEmbedding(80, 256)
    assert (emb.embedding_dim, emb.reduction_method, emb.cnn) == (256, "lstm", None)
    assert "cnn" not in emb._modules and emb.blstm.blstm1.input_size == 80
    assert (emb.blstm.stride1, emb.blstm.stride2, emb.blstm.dropout.p) == (3, 2, 0.0)
    both = SpeechEmbedding(80, 16, 6, "both", 0.2)
    assert both.blstm.blstm1.input_size == 16 and both.blstm.linear_embed.out_features == 16
    assert both.cnn.dropout.p == 0.2 and both.blstm.dropout.p == 0.2
    names = [n for n, _ in both.named_parameters()]
    assert names[:6] == ["cnn.conv.0.weight", "cnn.conv.0.bias", "cnn.conv.2.weight", "cnn.conv.2.bias",
                         "cnn.linear_out.weight", "cnn.linear_out.bias"]
    assert all(n.startswith("blstm.") for n in names[6:]) and "blstm.linear_embed.bias" == names[-1]
    conv = SpeechEmbedding(80, 16, 6, "conv")
    assert conv.blstm is None and all(n.startswith("cnn.") for n in conv.state_dict())


@pytest.mark.parametrize("args,kwargs,message", [
    ((0, 256), {"dropout": 1.5, "reduction_method": "x"}, "All dimension values must be positive"),
    ((80, -1), {}, "All dimension values must be positive"),
    ((80, 256, 0), {}, "All dimension values must be positive"),
    ((80, 256), {"dropout": 1.0, "reduction_method": "x"}, "Dropout rate must be between 0 and 1"),
    ((80, 256), {"dropout": -0.1}, "Dropout rate must be between 0 and 1"),
    ((80, 256), {"dropout": float("nan")}, "Dropout rate must be between 0 and 1"),
    ((80, 256), {"reduction_method": "LSTM"}, "reduction_method must be 'conv', 'lstm', or 'both'"),
    ((80, 256), {"reduction_method": None}, "reduction_method must be 'conv', 'lstm', or 'both'"),
])
def test_embedding_constructor_checks_in_order(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        SpeechEmbedding(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("args,message", [
    ((8, 0, 4, 2, 2.0), "All dimension values must be positive"),
    ((8, 4, 4, -1), "All dimension values must be positive"),
    ((8, 4, 4, 2, 1.0), "Dropout rate must be between 0 and 1"),
    ((8, 4, 4, 2, float("nan")), "Dropout rate must be between 0 and 1"),
])
def test_blstm_constructor_checks_in_order(args, message):
    with pytest.raises(ValueError) as info:
        StackedBLSTMEmbedding(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("rate", [0.0, 0.999])
def test_dropout_bounds_accepted(rate):
    assert SpeechEmbedding(80, 8, dropout=rate).blstm.dropout.p == rate


# ---------------------------------------------------------------- self-checks

def test_get_inputs():
    x, lengths = gorvath.get_inputs(80, 1000, 10)
    assert x.shape == (10, 1000, 80) and x.dtype == torch.get_default_dtype()
    assert lengths.dtype == torch.float32 and lengths.tolist() == [1000.0] * 10


@pytest.fixture
def recorder(monkeypatch):
    """Records the summary calls instead of running a second forward pass."""
    calls = []
    monkeypatch.setattr(gorvath, "summary", lambda model, **kw: calls.append((model, kw)) or "stats")
    return calls


@pytest.fixture
def one_item(monkeypatch):
    """Shrinks the self-check batch to one item, keeping 80 bins x 1000 frames."""
    asked = []
    real = gorvath.get_inputs

    def get_inputs(input_dim, max_length, batch_size):
        asked.append((input_dim, max_length, batch_size))
        return real(input_dim, max_length, 1)

    monkeypatch.setattr(gorvath, "get_inputs", get_inputs)
    return asked


def test_lstm_self_check_prints_ten_int_lengths(recorder, capsys):
    gorvath.test_gorvath_lstm()
    (model, kw), = recorder
    assert type(model) is SpeechEmbedding and model.reduction_method == "lstm"
    assert model.blstm.dropout.p == 0.1 and model.embedding_dim == 256
    assert list(kw) == ["input_data"] and len(kw["input_data"]) == 2
    assert kw["input_data"][0].shape == (10, 1000, 80)
    assert capsys.readouterr().out == str(torch.full((10,), 500, dtype=torch.int64)) + "\n"


@pytest.mark.parametrize("check,reduction,method,printed", [
    ("test_gorvath_conv", 2, "conv", torch.tensor([497.0])),
    ("test_gorvath_conv", 1, "conv", torch.tensor([996.0])),
    ("test_gorvath_both", 2, "both", torch.tensor([498])),
    ("test_gorvath_both", 6, "both", torch.tensor([165])),
    ("test_gorvath_lstm", 6, "lstm", torch.tensor([166])),
])
def test_self_checks_print_lengths(recorder, one_item, capsys, check, reduction, method, printed):
    getattr(gorvath, check)(reduction)
    assert one_item == [(80, 1000, 10)]
    (model, kw), = recorder
    assert model.reduction_method == method
    assert capsys.readouterr().out == str(printed) + "\n"


def test_self_check_construction_error_prints_nothing(recorder, capsys):
    with pytest.raises(ValueError, match="^All dimension values must be positive$"):
        gorvath.test_gorvath_lstm(0)
    assert recorder == [] and capsys.readouterr().out == ""


def test_self_check_with_builtin_summary_prints_table_then_lengths(monkeypatch, one_item, capsys):
    if "torchinfo" in sys.modules:
        pytest.skip("torchinfo installed: the module uses it")
    gorvath.test_gorvath_lstm()
    out = capsys.readouterr().out
    table, lengths = out.rsplit("=\n", 1)
    assert lengths == "tensor([500])\n"
    assert "SpeechEmbedding" in table and "blstm1 (LSTM)" in table
    assert "Total params: " + format(sum(p.numel() for p in SpeechEmbedding(80, 256, 2).parameters()), ",") in table


SCRIPT = """
import sys, torch
import tessarin.model.gorvath as g
print(getattr(g.summary, "__module__", None) == "torchinfo", "torchinfo" in sys.modules)
"""


@pytest.mark.parametrize("with_torchinfo", [True, False])
def test_summary_comes_from_torchinfo_when_importable(tmp_path, with_torchinfo):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), ROOT]))
    if with_torchinfo:
        (tmp_path / "torchinfo.py").write_text("def summary(model, **kwargs):\n    return 'fake'\n")
    else:
        # shadow any installed torchinfo with one that cannot be imported
        (tmp_path / "torchinfo.py").write_text("raise ImportError('not here')\n")
    done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True,
                          cwd=str(tmp_path), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{with_torchinfo} {with_torchinfo}\n"
