"""The convolutional stage's fast path: its kernels, its exactness against the
stage's own modules (outputs and gradients, float32 and bfloat16 under
autocast, every instruction set this CPU runs), and the conditions under which
the modules run instead."""
import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

import tessarin.model.gorvath as gorvath
from tessarin.model.gorvath import Conv2DSubsampling

ISAS = gorvath._kernel_isas()


@pytest.fixture(params=ISAS)
def isa(request):
    previous = gorvath._kernel_isa(request.param)
    yield request.param
    gorvath._kernel_isa(previous)


def fused_nodes(out):
    """Names of the fast path's nodes in the graph behind `out`."""
    seen, stack, names = set(), [out.grad_fn], []
    while stack:
        fn = stack.pop()
        if fn is None or fn in seen:
            continue
        seen.add(fn)
        if getattr(getattr(fn, "_forward_cls", None), "__module__", None) == gorvath.__name__:
            names.append(fn.name())
        stack.extend(f for f, _ in fn.next_functions)
    return names


def run(stage, x, fast, bf16, seed=5):
    """Output, parameter gradients and the fast path's node names of one
    forward and backward with a fixed random output gradient."""
    stage._fast_path = fast
    stage.zero_grad(set_to_none=True)
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
        out, lengths = stage(x, torch.full((x.size(0),), x.size(1)))
    grad = torch.randn(out.shape, generator=torch.Generator().manual_seed(seed))
    (out.float() * grad).sum().backward()
    grads = {n: p.grad.clone() for n, p in stage.named_parameters() if p.grad is not None}
    return out.detach(), grads, fused_nodes(out)


def assert_within_rounding(got, want, bf16, what, exact=None):
    """Equal up to the rounding of the type the values were computed in,
    relative to the largest magnitude of the tensor: float32 arithmetic
    (sums of many terms included), or one to two bfloat16 steps.

    With ``exact`` (the float32 computation), a bfloat16 result further from
    ``want`` than that also passes when it strays no further from ``exact``
    than ``want`` does: how PyTorch's own bfloat16 kernels round depends on
    the CPU (oneDNN's weight gradients of a convolution stray several steps
    from float32 on CPUs without AVX-512, where the fast path's do not)."""
    got, want = got.float(), want.float()
    scale = want.abs().max().item() or 1.0
    tol = 2.0 ** -6 if bf16 else 2.0 ** -16
    err = (got - want).abs().max().item()
    if err > tol * scale and bf16 and exact is not None:
        stray = (got - exact).abs().max().item()
        want_stray = (want - exact).abs().max().item()
        assert stray <= want_stray, (f"{what}: max difference {err:.3g} at scale {scale:.3g}, "
                                     f"{stray:.3g} from float32 against the modules' {want_stray:.3g}")
        return
    assert err <= tol * scale, f"{what}: max difference {err:.3g} at scale {scale:.3g}"


# ---------------------------------------------------------------- GELU kernels

SPECIAL = [0.0, -0.0, 1e-40, -1e-40, 1e-30, -1e-30, 0.5, -0.5, 3.0, -3.0, 5.6, -5.6, 5.66, -5.66, 10.0, -10.0,
           80.0, -80.0, 1.7e38, 1.71e38, 3e38, -3e38, float("inf"), float("-inf"), float("nan")]


def same_values(got, want):
    """Equal, with NaN equal to NaN."""
    nan = torch.isnan(want)
    return torch.equal(torch.isnan(got), nan) and torch.equal(got[~nan], want[~nan])


def gelu_reference(x):
    x = x.double()
    cdf = 0.5 * torch.special.erfc(-x / 2 ** 0.5)
    pdf = torch.exp(-0.5 * x * x) / (2 * torch.pi) ** 0.5
    return x * cdf, cdf + x * pdf


def test_gelu_kernels_are_the_exact_gelu_in_float32(isa):
    x = torch.cat([torch.linspace(-12, 12, 100_003), torch.tensor(SPECIAL)])
    value, slope = gelu_reference(x)
    got, got_slope = gorvath._gelu(x), gorvath._gelu_backward(torch.ones_like(x), x)
    want, want_slope = F.gelu(x), torch.ops.aten.gelu_backward(torch.ones_like(x), x)
    # NaN exactly where the running PyTorch's GELU gives NaN (NaN in, -inf in; inf in for the slope).
    # Versions differ at +inf and from 2^127 on (1.13: inf, x; 2.6: NaN, inf): the kernel follows the running one.
    assert torch.equal(torch.isnan(got), torch.isnan(want))
    assert torch.equal(torch.isnan(got_slope), torch.isnan(want_slope))
    odd = ~torch.isfinite(x)
    assert same_values(got[odd], want[odd]) and same_values(got_slope[odd], want_slope[odd])
    finite = torch.isfinite(value) & torch.isfinite(got)
    # Within a unit in the last place of the input's magnitude, as PyTorch's own
    # erf-based GELU is: 1 + erf(x / sqrt 2) is only known to that absolute
    # accuracy where it is small.
    ulp = torch.finfo(torch.float32).eps * x.abs().clamp(min=1.0)
    assert ((got.double() - value).abs() <= ulp)[finite].all()
    assert ((got_slope.double() - slope).abs() <= 2 * torch.finfo(torch.float32).eps)[torch.isfinite(slope)].all()
    assert torch.equal(got[torch.isinf(want) | torch.isinf(got)], want[torch.isinf(want) | torch.isinf(got)])


def same_bits(got, want):
    """Bit for bit, but for the payload of NaNs."""
    nan = torch.isnan(want)
    return torch.equal(torch.isnan(got), nan) and torch.equal(got[~nan].view(torch.int16),
                                                              want[~nan].view(torch.int16))


def test_gelu_kernels_give_pytorchs_bfloat16_results_bit_for_bit(isa):
    every = torch.arange(65536, dtype=torch.int32).to(torch.int16).view(torch.bfloat16)
    assert same_bits(gorvath._gelu(every), F.gelu(every))
    for seed in range(3):
        grad = (torch.randn(65536, generator=torch.Generator().manual_seed(seed))
                * 10.0 ** torch.randint(-6, 6, (65536,), generator=torch.Generator().manual_seed(seed))).bfloat16()
        assert same_bits(gorvath._gelu_backward(grad, every), torch.ops.aten.gelu_backward(grad, every))


@pytest.mark.parametrize("n", [1, 3, 15, 16, 17, 100, 40_000])
def test_gelu_kernels_cover_every_length(n):
    # Lengths around the vector width and the per-task grain; the tail lanes
    # must be computed and nothing written past the end.
    gen = torch.Generator().manual_seed(n)
    head = torch.randn(n + 8, generator=gen)[:n]
    grad = torch.randn(n, generator=gen)
    # PyTorch's own scalar tail may round a bfloat16 result one step off its
    # vector body, so one step is allowed there.
    for t, rtol in ((head, 1e-6), (head.bfloat16(), 2 ** -8)):
        torch.testing.assert_close(gorvath._gelu(t), F.gelu(t), rtol=rtol, atol=1e-6)
        g = grad.to(t.dtype)
        torch.testing.assert_close(gorvath._gelu_backward(g, t), torch.ops.aten.gelu_backward(g, t),
                                   rtol=rtol, atol=1e-6)


# ---------------------------------------------------------------- exactness

# (batch, frames, bins, channels, time reduction, kernel size)
SHAPES = {
    "demo width, reduction 6": (2, 60, 80, 128, 6, 3),
    "batch 1, fewest frames for strides (3, 2)": (1, 9, 80, 16, 6, 3),
    "fewest frames for strides (4, 3)": (2, 11, 12, 8, 12, 3),
    "odd frames, bins and channels": (3, 41, 13, 20, 4, 3),
    "channels below one vector": (2, 17, 9, 3, 2, 3),
    "reduction 1": (2, 12, 7, 5, 1, 3),
    "reduction 3": (2, 25, 10, 16, 3, 3),
    "reduction 8": (2, 40, 10, 17, 8, 3),
    "kernel 5": (2, 30, 14, 10, 2, 5),
    "kernel 2": (2, 15, 6, 9, 4, 2),
}


def assert_fast_path_equals_the_modules(shape, bf16, seed):
    B, T, bins, C, reduction, k = shape
    torch.manual_seed(seed)
    stage = Conv2DSubsampling(bins, C, 0.0, reduction, k)
    x = torch.randn(B, T, bins)
    out, grads, nodes = run(stage, x, True, bf16)
    want_out, want_grads, _ = run(stage, x, False, bf16)
    exact_out, exact_grads, _ = run(stage, x, False, False)
    assert sorted(set(nodes)) == ["_ConvGeluFunctionBackward", "_GeluFunctionBackward"]
    assert out.dtype == want_out.dtype and out.shape == want_out.shape
    assert_within_rounding(out, want_out, bf16, "output", exact_out)
    assert grads.keys() == want_grads.keys() == dict(stage.named_parameters()).keys()
    for name in grads:
        assert grads[name].dtype == torch.float32
        assert_within_rounding(grads[name], want_grads[name], bf16, name, exact_grads[name])


@pytest.mark.parametrize("bf16", [False, True], ids=["float32", "bfloat16"])
@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_fast_path_equals_the_modules(shape, bf16):
    assert_fast_path_equals_the_modules(shape, bf16, seed=0)


@pytest.mark.parametrize("bf16", [False, True], ids=["float32", "bfloat16"])
def test_fast_path_equals_the_modules_with_every_instruction_set(isa, bf16):
    for shape in [(2, 33, 11, 20, 6, 3), (1, 20, 9, 7, 2, 4)]:
        assert_fast_path_equals_the_modules(shape, bf16, seed=1)


def test_bfloat16_fast_path_is_as_close_to_float32_as_the_modules():
    # An independent yardstick: against the float32 computation, the fast
    # path's bfloat16 results err no more than the modules' own.
    torch.manual_seed(2)
    stage = Conv2DSubsampling(40, 32, 0.0, 4)
    x = torch.randn(4, 50, 40)
    exact_out, exact_grads, _ = run(stage, x, False, False)
    fast_out, fast_grads, _ = run(stage, x, True, True)
    mod_out, mod_grads, _ = run(stage, x, False, True)
    for name, exact in [("output", exact_out)] + list(exact_grads.items()):
        fast = fast_out if name == "output" else fast_grads[name]
        mod = mod_out if name == "output" else mod_grads[name]
        fast_err = (fast.float() - exact).abs().mean().item()
        mod_err = (mod.float() - exact).abs().mean().item()
        assert fast_err <= 1.2 * mod_err + 1e-7, (name, fast_err, mod_err)


def test_padded_items_match_the_items_alone_on_the_fast_path():
    torch.manual_seed(3)
    stage = Conv2DSubsampling(16, 8, 0.0, 6).eval()
    lengths = torch.tensor([50, 37, 21])
    batch = torch.zeros(3, 50, 16)
    items = [torch.randn(1, int(n), 16) for n in lengths]
    for i, item in enumerate(items):
        batch[i, : item.size(1)] = item[0]
    with torch.no_grad():
        out, out_lengths = stage(batch, lengths)
        for i, item in enumerate(items):
            alone, _ = stage(item, lengths[i:i + 1])
            n = int(out_lengths[i])
            torch.testing.assert_close(out[i, :n], alone[0, :n])


def test_frozen_weights_get_no_gradient_and_the_rest_are_unchanged():
    torch.manual_seed(4)
    stage = Conv2DSubsampling(12, 6, 0.0, 4)
    x = torch.randn(2, 30, 12)
    _, want, _ = run(stage, x, False, False)
    for name in ("conv.0.weight", "conv.0.bias"):
        stage.get_parameter(name).requires_grad_(False)
    _, got, nodes = run(stage, x, True, False)
    assert nodes and "conv.0.weight" not in got and "conv.0.bias" not in got
    for name in got:
        assert_within_rounding(got[name], want[name], False, name)


def test_weight_gradients_do_not_depend_on_the_thread_count():
    torch.manual_seed(5)
    stage = Conv2DSubsampling(20, 24, 0.0, 2)
    x = torch.randn(4, 90, 20)
    threads = torch.get_num_threads()
    try:
        results = []
        for n in (1, 3, 8):
            torch.set_num_threads(n)
            results.append(run(stage, x, True, True)[1])
    finally:
        torch.set_num_threads(threads)
    for other in results[1:]:
        for name in ("conv.0.weight", "conv.0.bias"):
            assert torch.equal(other[name], results[0][name])


@pytest.mark.parametrize("bf16", [False, True], ids=["float32", "bfloat16"])
def test_second_derivatives_follow_the_modules(bf16):
    torch.manual_seed(6)
    stage = Conv2DSubsampling(10, 4, 0.0, 2)
    x = torch.randn(2, 16, 10)
    results = []
    for fast in (True, False):
        stage._fast_path = fast
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
            out, _ = stage(x, torch.tensor([16, 16]))
        params = list(stage.parameters())
        first = torch.autograd.grad(out.float().square().sum(), params, create_graph=True)
        penalty = sum(g.float().square().sum() for g in first)
        try:
            results.append(torch.autograd.grad(penalty, params))
        except RuntimeError as exc:  # PyTorch 1.13's bfloat16 convolutions cannot do this
            results.append(str(exc))
    if isinstance(results[1], str):
        assert results[0] == results[1]
        return
    for got, want in zip(*results):
        assert_within_rounding(got, want, bf16, "second derivative")


def test_inference_mode_gives_the_training_graph_output():
    torch.manual_seed(7)
    stage = Conv2DSubsampling(12, 8, 0.0, 6).eval()
    x = torch.randn(2, 40, 12)
    with torch.inference_mode():
        fast, _ = stage(x, torch.tensor([40, 40]))
        stage._fast_path = False
        modules, _ = stage(x, torch.tensor([40, 40]))
    assert_within_rounding(fast, modules, False, "output")


# ---------------------------------------------------------------- fallback

def conv_subclass(stage):
    class Conv(nn.Conv2d):
        pass
    old = stage.conv[0]
    new = Conv(1, old.out_channels, old.kernel_size, stride=old.stride)
    new.load_state_dict(old.state_dict())
    stage.conv[0] = new


def reflect_padding(stage):
    stage.conv[2] = nn.Conv2d(8, 8, 3, stride=stage.conv[2].stride, padding=1, padding_mode="reflect")
    stage.linear_out = nn.Linear(8 * 12, 8)  # F' = 12 once the second convolution pads


FALLBACKS = {
    "switched off": lambda s, x: setattr(s, "_fast_path", False),
    "forward hook on the stage": lambda s, x: s.register_forward_hook(lambda *a: None),
    "forward pre-hook on the first convolution": lambda s, x: s.conv[0].register_forward_pre_hook(lambda *a: None),
    "forward hook on a GELU": lambda s, x: s.conv[3].register_forward_hook(lambda *a: None),
    "backward hook on linear_out": lambda s, x: s.linear_out.register_full_backward_hook(lambda *a: None),
    "tanh GELU": lambda s, x: s.conv.__setitem__(1, nn.GELU(approximate="tanh")),
    "a subclass of Conv2d": lambda s, x: conv_subclass(s),
    "padding on the first convolution": lambda s, x: setattr(s.conv[0], "padding", (1, 0)),
    "reflect padding on the second convolution": lambda s, x: reflect_padding(s),
    "float64": lambda s, x: s.double(),
    "input that needs its gradient": lambda s, x: x.requires_grad_(True),
}


@pytest.mark.parametrize("change", FALLBACKS.values(), ids=FALLBACKS.keys())
def test_the_modules_run_where_the_fast_path_cannot_stand_in(change):
    torch.manual_seed(8)
    stage = Conv2DSubsampling(14, 8, 0.0, 4)
    x = torch.randn(2, 30, 14)
    change(stage, x)
    if next(stage.parameters()).dtype == torch.float64:
        x = x.detach().double()
    out, _ = stage(x, torch.tensor([30, 30]))
    assert fused_nodes(out) == []
    out.sum().backward()


def test_the_modules_run_under_a_global_hook():
    stage = Conv2DSubsampling(14, 8, 0.0, 4)
    calls = []
    handle = nn.modules.module.register_module_forward_hook(lambda m, i, o: calls.append(type(m).__name__))
    try:
        out, _ = stage(torch.randn(2, 30, 14), torch.tensor([30, 30]))
    finally:
        handle.remove()
    assert fused_nodes(out) == [] and "Conv2d" in calls and "GELU" in calls


class RecordingFunctions(torch.overrides.TorchFunctionMode):
    def __init__(self):
        super().__init__()
        self.calls = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.calls.append(getattr(func, "__name__", str(func)))
        return func(*args, **(kwargs or {}))


class RecordingDispatch(torch.utils._python_dispatch.TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.calls = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.calls.append(str(func))
        return func(*args, **(kwargs or {}))


def test_operations_seen_from_python_run_the_modules():
    # Either kind of mode sees the GELUs.
    stage = Conv2DSubsampling(14, 8, 0.0, 4)
    lengths = torch.tensor([30, 30])
    with RecordingFunctions() as mode:
        stage(torch.randn(2, 30, 14), lengths)
    assert "gelu" in mode.calls
    with RecordingDispatch() as mode:
        stage(torch.randn(2, 30, 14), lengths)
    assert any("gelu" in call for call in mode.calls)


def test_forward_mode_tangents_come_from_the_modules():
    import torch.autograd.forward_ad as fwAD
    torch.manual_seed(9)
    stage = Conv2DSubsampling(14, 8, 0.0, 4)
    x, tangent = torch.randn(2, 30, 14), torch.randn(2, 30, 14)
    results = []
    for fast in (True, False):
        stage._fast_path = fast
        with fwAD.dual_level():
            out, _ = stage(fwAD.make_dual(x, tangent), torch.tensor([30, 30]))
            results.append(fwAD.unpack_dual(out).tangent)
    torch.testing.assert_close(results[0], results[1])


def test_bfloat16_weights_without_autocast_run_the_modules():
    stage = Conv2DSubsampling(14, 8, 0.0, 4).to(torch.bfloat16)
    out, _ = stage(torch.randn(2, 30, 14).bfloat16(), torch.tensor([30, 30]))
    assert fused_nodes(out) == [] and out.dtype == torch.bfloat16


@pytest.mark.parametrize("frames,bins", [(8, 14), (30, 20), (2, 14)],
                         ids=["too few frames", "other feature width", "shorter than the kernel"])
def test_inputs_the_modules_reject_raise_their_errors(frames, bins):
    stage = Conv2DSubsampling(14, 8, 0.0, 6)
    x = torch.randn(2, frames, bins)
    errors = []
    for fast in (True, False):
        stage._fast_path = fast
        with pytest.raises(RuntimeError) as info:
            stage(x, torch.tensor([frames, frames]))
        errors.append(str(info.value))
    assert errors[0] == errors[1]


class Frames(nn.Module):
    def __init__(self, stage):
        super().__init__()
        self.stage = stage

    def forward(self, x):
        return self.stage(x, x.new_full((x.size(0),), x.size(1), dtype=torch.long))[0]


def test_tracing_records_the_modules():
    model = Frames(Conv2DSubsampling(14, 8, 0.0, 4)).eval()
    x = torch.randn(2, 30, 14)
    traced = torch.jit.trace(model, (x,))
    graph = str(traced.inlined_graph)
    assert "aten::gelu" in graph and "aten::_convolution" in graph
    torch.testing.assert_close(traced(x), model(x))
